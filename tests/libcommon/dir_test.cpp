// Directory walks, copy, removal, creation and the sub-directory search,
// checked against find and diff, with links planted out of the tree.
#include "libcommon/qx_file.h"

#include "libcommon/fs_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using fsfix::read_file;
using fsfix::run;
using fsfix::TempDir;
using fsfix::write_file;

namespace {

// A set makes the comparison independent of the order in which find and the walk list things.
// Blank lines are dropped, so empty output becomes an empty set.
std::set<std::string> lines(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty())
            out.insert(l);
    return out;
}

// Paths relative to the walked root, in the form that find prints with %P.
struct Walked {
    std::set<std::string> all, dirs, links;
};

// A recursive walk that descends whatever the walk calls a directory.
void walk(const std::string& root, const std::string& rel, Walked& w)
{
    // Each level of the recursion has its own walk state, and the parent's walk stays open while
    // the child's runs.
    qx_dir d;
    std::string here = rel.empty() ? root : root + "/" + rel;
    // A failed assertion returns from this level only; the levels above carry on.
    ASSERT_EQ(qx_directory_open(here.c_str(), &d), 0) << here;
    // Opening already delivers the first entry, so the body runs before the first read; a loop
    // that read first would lose that entry.
    do {
        std::string name = d.name;
        // Following these two names would recurse into the same folder or its parent without end.
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        w.all.insert(r);
        // These functions answer 0 for yes and -1 for no. A link is noted but not skipped here, so
        // if the library called a link to a folder a directory, the walk would enter it and the
        // results would differ from find's.
        if (qx_directory_entry_is_reparse_point(&d) == 0)
            w.links.insert(r);
        if (qx_directory_entry_is_dir(&d) == 0) {
            w.dirs.insert(r);
            walk(root, r, w);
        }
    } while (qx_directory_read(&d) == 0);
    qx_directory_close(&d);
}

// A tree with files, folders, a link to a folder outside it, a link to a file
// outside it, a link to its own root (a loop) and a dangling link.
struct PlantedTree {
    // Declared first because root and outside are built from it.
    TempDir dir;
    std::string root = dir / "tree";
    std::string outside = dir / "outside";

    PlantedTree()
    {
        // No folder is made beforehand, so the tree relies on write_file creating the missing
        // parents.
        write_file(outside + "/keep.txt", "outside data");
        write_file(outside + "/deeper/also.txt", "more");
        write_file(root + "/a.txt", "A");
        write_file(root + "/Sub/b.txt", "B");
        write_file(root + "/Sub/inner/c.bin", std::string(5000, 'c'));
        fs::create_directories(root + "/empty");
        fs::create_directory_symlink(outside, root + "/Sub/to_outside");
        fs::create_symlink(outside + "/keep.txt", root + "/file_link");
        fs::create_directory_symlink(root, root + "/Sub/inner/loop");
        fs::create_symlink(dir / "nothing", root + "/dangling");
    }

    // One file lies directly in the outside folder and one deeper, so an operation that went
    // through a link shows whether it stopped at the top or recursed.
    void expect_outside_intact() const
    {
        EXPECT_EQ(read_file(outside + "/keep.txt"), "outside data");
        EXPECT_EQ(read_file(outside + "/deeper/also.txt"), "more");
    }
};

}  // namespace

// find does not follow links by default, so it gives the expected answer: links are listed as
// links and nothing below them appears. With -mindepth 1 the root itself is left out, as the walk
// does not list it either.
TEST(Dir, WalkAgreesWithFindAndNeverEntersLinks)
{
    PlantedTree t;
    Walked w;
    walk(t.root, "", w);
    EXPECT_EQ(w.all, lines(run("find " + t.root + " -mindepth 1 -printf '%P\\n'")));
    EXPECT_EQ(w.dirs, lines(run("find " + t.root + " -mindepth 1 -type d -printf '%P\\n'")));
    EXPECT_EQ(w.links, lines(run("find " + t.root + " -mindepth 1 -type l -printf '%P\\n'")));
}

TEST(Dir, EntriesAreListedDotsFirstThenWithoutCase)
{
    TempDir dir;
    for (const char* n : {"b", "C", "a2", "A", ".hidden", "_x"})
        write_file(dir / n, "");
    qx_dir d;
    ASSERT_EQ(qx_directory_open(dir.path().c_str(), &d), 0);
    EXPECT_STREQ(d.path, dir.path().c_str());
    std::vector<std::string> names;
    do
        names.push_back(d.name);
    while (qx_directory_read(&d) == 0);
    // Reading past the end must keep failing and not start again or repeat the last entry.
    EXPECT_EQ(qx_directory_read(&d), -1) << "stays at the end";
    qx_directory_close(&d);
    qx_directory_close(&d);  // a second close is harmless
    // The place of "_x" shows how case is ignored: the underscore (0x5F) comes after "Z" (0x5A)
    // but before "a" (0x61), so it is last only if letters compare as capitals.
    const std::vector<std::string> expected = {".", "..", ".hidden", "A", "a2", "b", "C", "_x"};
    EXPECT_EQ(names, expected);
}

TEST(Dir, WalkThatCannotStartLeavesNothing)
{
    TempDir dir;
    write_file(dir / "file", "x");
    std::string long_path(QX_PATH_MAX, 'a');
    // Four ways to fail: nothing there, a file in place of a folder, a path with no room left for
    // its terminator, and an empty path.
    for (const std::string& p : {dir / "missing", dir / "file", long_path, std::string()}) {
        qx_dir d;
        // Starts from a value that is not null, so the check below proves that the failed open
        // cleared the field. Later calls on the same struct then see that no walk is open.
        d.find = reinterpret_cast<void*>(1);
        EXPECT_EQ(qx_directory_open(p.c_str(), &d), -1) << p.substr(0, 40);
        EXPECT_EQ(d.find, nullptr);
        EXPECT_EQ(qx_directory_read(&d), -1);
        EXPECT_EQ(qx_directory_entry_is_dir(&d), -1);
    }
    qx_dir d;
    EXPECT_EQ(qx_directory_open(nullptr, &d), -1);
    EXPECT_EQ(qx_directory_open(dir.path().c_str(), nullptr), -1);
    EXPECT_EQ(qx_directory_read(nullptr), -1);
    EXPECT_EQ(qx_directory_entry_is_reparse_point(nullptr), -1);
    qx_directory_close(nullptr);
}

TEST(Dir, RemoveRecursiveRemovesLinksNotTheirTargets)
{
    PlantedTree t;
    ASSERT_EQ(qx_directory_remove_recursive(t.root.c_str()), 0);
    // symlink_status looks at the name itself without following it, so even a link left at this
    // place would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.root)));
    t.expect_outside_intact();
}

// A link given as the starting point is refused altogether: neither the link nor the folder behind
// it goes away.
TEST(Dir, RemoveRecursiveOfALinkRemovesNothing)
{
    PlantedTree t;
    std::string link = t.dir / "link_to_outside";
    fs::create_directory_symlink(t.outside, link);
    EXPECT_EQ(qx_directory_remove_recursive(link.c_str()), -1);
    EXPECT_TRUE(fs::is_symlink(link));
    t.expect_outside_intact();
    EXPECT_EQ(qx_directory_remove_recursive((t.dir / "missing").c_str()), -1);
    EXPECT_EQ(qx_directory_remove_recursive(nullptr), -1);
}

TEST(Dir, CopyAgreesWithDiffAndCopiesLinksAsLinks)
{
    PlantedTree t;
    std::string copy = t.dir / "copy";
    ASSERT_EQ(qx_directory_copy(t.root.c_str(), copy.c_str()), 0);
    run("diff -r --no-dereference " + t.root + " " + copy);
    // One link of each kind. A copy that followed the loop would not come to an end by itself, and
    // the dangling link has no target that could be copied.
    for (const char* l : {"Sub/to_outside", "file_link", "Sub/inner/loop", "dangling"}) {
        EXPECT_TRUE(fs::is_symlink(copy + "/" + l)) << l;
        // The targets are kept word for word, so the loop in the copy still names the original
        // root and not the copy's.
        EXPECT_EQ(fs::read_symlink(copy + "/" + l), fs::read_symlink(t.root + "/" + l)) << l;
    }
    EXPECT_EQ(read_file(copy + "/Sub/inner/c.bin"), std::string(5000, 'c'));
    t.expect_outside_intact();
}

TEST(Dir, CopyFailsWhenAnythingInTheTreeFails)
{
    PlantedTree t;
    // A nested file that cannot be written: a folder stands at its place.
    std::string copy = t.dir / "copy";
    // One failure two levels down must reach the caller as -1, even though other entries could be
    // copied.
    fs::create_directories(copy + "/Sub/b.txt");
    EXPECT_EQ(qx_directory_copy(t.root.c_str(), copy.c_str()), -1);

    // A destination that is a link is not written through.
    std::string elsewhere = t.dir / "elsewhere";
    fs::create_directories(elsewhere);
    std::string planted = t.dir / "planted";
    fs::create_directory_symlink(elsewhere, planted);
    EXPECT_EQ(qx_directory_copy(t.root.c_str(), planted.c_str()), -1);
    // The return value alone would not show whether something was written before the refusal, so
    // the folder behind the link is checked too.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    EXPECT_EQ(qx_directory_copy((t.dir / "missing").c_str(), (t.dir / "c2").c_str()), -1);
    EXPECT_EQ(qx_directory_copy(nullptr, copy.c_str()), -1);
}

// A read-only folder is copied by a user without the right to write into
// read-only folders: the copy's folders stay writable for their owner.
TEST(Dir, CopyOfAReadOnlyFolderByAPlainUser)
{
    TempDir dir;
    // Hands the folder to the user that the child becomes, as it has to create both trees inside.
    // Changing the owner needs root, so the test stops here without it.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    std::string src = dir / "src", copy = dir / "copy";
    // Runs in a child process because giving up the user id could not be undone for the tests that
    // follow. Codes from 100 on tell which preparation step failed; 1 means that the copy itself
    // did.
    int rc = fsfix::in_child([&] {
        // The group goes first: once the user id is dropped, the process no longer has the right
        // to change its group.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 100;
        if (mkdir(src.c_str(), 0755) != 0 || mkdir((src + "/ro").c_str(), 0755) != 0)
            return 101;
        FILE* f = fopen((src + "/ro/f").c_str(), "w");
        if (!f || fputs("data", f) < 0 || fclose(f) != 0)
            return 102;
        // The folder becomes read-only only after the file is in it, since afterwards this user
        // could not create the file.
        if (chmod((src + "/ro").c_str(), 0555) != 0)
            return 103;
        return qx_directory_copy(src.c_str(), copy.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(copy + "/ro/f"), "data");
}

TEST(Dir, CreateRecursiveMakesEachMissingLevel)
{
    TempDir dir;
    fs::create_directories(dir / "L1");
    write_file(dir / "L1/file", "x");
    struct Row {
        std::string path;
        int result;
    };
    // The order matters: the fourth row repeats the first and must succeed on folders that now
    // exist. Trailing and doubled slashes are accepted. A file fails both as a parent and as the
    // last level.
    const Row rows[] = {
        {dir / "L1/L2/L3", 0},
        {dir / "L1/M2/M3/", 0},
        {dir / "L1//N2", 0},
        {dir / "L1/L2/L3", 0},  // already there
        {dir / "L1/file/x", -1},
        {dir / "L1/file", -1},
        {std::string(QX_PATH_MAX, 'a'), -1},
        {"", -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qx_directory_create_recursive(r.path.c_str()), r.result) << r.path.substr(0, 60);
        if (r.result == 0) {
            EXPECT_TRUE(fs::is_directory(r.path)) << r.path;
        }
    }
    EXPECT_EQ(qx_directory_create_recursive(nullptr), -1);
}

// Unlike the recursive calls, creating a folder that exists is an error here, and so are a missing
// parent and the removal of a folder with content.
TEST(Dir, SingleLevelOperations)
{
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    EXPECT_EQ(qx_directory_create(a.c_str()), 0);
    EXPECT_EQ(qx_directory_create(a.c_str()), -1);
    EXPECT_EQ(qx_directory_create((dir / "x/y").c_str()), -1) << "the parent must exist";
    EXPECT_EQ(qx_directory_exists(a.c_str()), 0);
    write_file(dir / "f", "");
    EXPECT_EQ(qx_directory_exists((dir / "f").c_str()), -1);
    EXPECT_EQ(qx_directory_exists(""), -1);
    EXPECT_EQ(qx_directory_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(qx_directory_exists(b.c_str()), 0);
    write_file(b + "/inside", "");
    EXPECT_EQ(qx_directory_remove(b.c_str()), -1) << "not empty";
    fs::remove(b + "/inside");
    EXPECT_EQ(qx_directory_remove(b.c_str()), 0);
    EXPECT_EQ(qx_directory_exists(b.c_str()), -1);
}

TEST(Dir, SubDirSearchKeepsToDepthWidthAndTheTree)
{
    TempDir dir;
    std::string root = dir / "root";
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(dir / "outside/target");
    fs::create_directory_symlink(dir / "outside", root + "/link");
    // Makes d00 to d09, so d09 is the tenth folder in w, which the two rows about width depend on.
    for (int i = 0; i < 10; ++i)
        fs::create_directories(root + "/w/d0" + std::to_string(i));
    fs::create_directories(root + "/w/d09/t");
    write_file(root + "/a/file", "");

    struct Row {
        const char* what;
        std::string path, directory;
        int depth, dirs, result;
    };
    // Depth 0 covers the direct children. For a/b/c that puts a at 0, b at 1 and c at 2, so a
    // depth of 2 finds it and 1 does not. In the same way d09 is reached with room for ten folders
    // but not for nine.
    const Row rows[] = {
        {"within the depth", root + "/a/b/c", root, 2, 100, 0},
        {"one level too deep", root + "/a/b/c", root, 1, 100, -1},
        {"a direct child at depth 0", root + "/a", root, 0, 100, 0},
        {"only reachable through a link", dir / "outside/target", root, 10, 100, -1},
        {"the link itself names the outside", root + "/link", root, 10, 100, -1},
        {"the tenth folder with room for ten", root + "/w/d09/t", root + "/w", 5, 10, 0},
        {"the tenth folder with room for nine", root + "/w/d09/t", root + "/w", 5, 9, -1},
        {"a file is no directory", root + "/a/file", root, 10, 100, -1},
        {"a missing path", root + "/nope", root, 10, 100, -1},
        {"a missing tree", root + "/a", dir / "none", 10, 100, -1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qx_directory_is_sub_dir(r.path.c_str(), r.directory.c_str(), r.depth, r.dirs),
                  r.result)
            << r.what;

    qx_file_info info;
    ASSERT_EQ(qx_file_get_info((root + "/a/b").c_str(), &info), 0);
    // Calls the recursive step directly. The first number is the level already reached, the second
    // the deepest one allowed: 3 is past 2 and fails at once, while starting at 0 finds a/b.
    EXPECT_EQ(qx_directory_do_dirs_match(&info, root.c_str(), 3, 2, 100), -1) << "past the depth";
    EXPECT_EQ(qx_directory_do_dirs_match(&info, root.c_str(), 0, 2, 100), 0);
    EXPECT_EQ(qx_directory_do_dirs_match(nullptr, root.c_str(), 0, 2, 100), -1);
    EXPECT_EQ(qx_directory_do_dirs_match(&info, nullptr, 0, 2, 100), -1);
    EXPECT_EQ(qx_directory_is_sub_dir(nullptr, root.c_str(), 2, 100), -1);
}
