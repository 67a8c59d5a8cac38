// Directory walks, creation, copy, removal and the bounded sub-directory search.
//
// The recursive operations go down the tree by descriptor (openat with
// O_NOFOLLOW), so an entry that is, or is swapped for, a link is never
// entered: a link to a folder outside the tree is removed or copied as a link,
// and a link loop ends.
#include "libcommon/qx_errors.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_file_internal.h"
#include "libcommon/qx_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qx_file_detail;

namespace {

// Directory trees are handled as snapshots: list_dir reads a whole folder into a sorted vector,
// and the public calls step through that vector or recurse over it. An open walk lives behind the
// find pointer of qx_dir until qx_directory_close, with no descriptor held between calls. The
// recursive helpers take an open descriptor plus the matching path text; the descriptor does the
// work, while the text bounds the depth and names folders in the search's log. Results are 0 for
// success or yes and -1 for failure or no.
enum class Kind : unsigned char { File, Dir, Link, Other };

// The kind is what the entry was when listed and may be stale when used, so the recursive code
// opens or stats the name again without following links before it goes in.
struct Entry {
    std::string name;
    Kind kind;
};

// The index names the current entry. It starts at 0, so the first entry is already current after
// opening, before any read.
struct Walk {
    std::vector<Entry> entries;
    size_t index = 0;
};

// O_DIRECTORY makes the open fail on anything but a folder. A link in the last component is still
// followed unless the caller adds O_NOFOLLOW.
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_dot(const std::string& n)
{
    return n == "." || n == "..";
}

Kind kind_of_mode(mode_t m)
{
    if (S_ISDIR(m))
        return Kind::Dir;
    if (S_ISLNK(m))
        return Kind::Link;
    if (S_ISREG(m))
        return Kind::File;
    return Kind::Other;
}

// Only ASCII letters change, so the order does not depend on the locale. Folding goes to upper
// case, which places '_' (95) after the letters: "ab" sorts before "a_" because 'B' is 66.
int fold(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// "." and ".." first, then by name without case, then by bytes.
bool listed_before(const Entry& a, const Entry& b)
{
    bool da = is_dot(a.name), db = is_dot(b.name);
    if (da != db)
        return da;
    // Two equal names must give false here, as std::sort requires a strict order.
    if (da)
        return a.name.size() < b.name.size();
    size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = fold(static_cast<unsigned char>(a.name[i]));
        int cb = fold(static_cast<unsigned char>(b.name[i]));
        if (ca != cb)
            return ca < cb;
    }
    // One name is a prefix of the other, ignoring case: "log" comes before "log1".
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    // Only names that differ in case, or not at all, get this far: "README" precedes "readme"
    // because 'R' is 82 and 'r' is 114.
    return a.name < b.name;
}

// Reads every entry of an open directory, classified without following links.
bool list_dir(int dfd, std::vector<Entry>& out)
{
    // closedir will close the descriptor given to fdopendir, while the caller still needs dfd for
    // its openat and unlinkat calls, so a duplicate is handed over.
    int fd = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        qx_save_last_error();
        return false;
    }
    DIR* d = fdopendir(fd);
    if (!d) {
        qx_save_last_error();
        close(fd);
        return false;
    }
    // A duplicate shares its read position with dfd; without the rewind, an earlier reading of dfd
    // would leave entries out.
    rewinddir(d);
    out.clear();
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) {
                qx_save_last_error();
                closedir(d);
                return false;
            }
            break;
        }
        Kind kind;
        switch (e->d_type) {
        case DT_DIR: kind = Kind::Dir; break;
        case DT_LNK: kind = Kind::Link; break;
        case DT_REG: kind = Kind::File; break;
        // Some file systems do not report a type, so the entry itself is examined. If that fails
        // it stays in the list as Other: a copy skips it, a removal still tries to unlink it.
        case DT_UNKNOWN: {
            struct stat st;
            kind = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of_mode(st.st_mode)
                                                                          : Kind::Other;
            break;
        }
        default: kind = Kind::Other; break;
        }
        out.push_back({e->d_name, kind});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), listed_before);
    return true;
}

// Joins folder and name for the next level; false when the result would be
// longer than a path may be, which also bounds the depth of every recursion.
bool join(const std::string& folder, const std::string& name, std::string& out)
{
    // The root already ends in a separator, so "/" and "etc" give "/etc". The result is filled in
    // even when it is too long, and match_in logs it in that case.
    out = folder;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out.size() < QX_PATH_MAX;
}

int open_subdir(int dfd, const char* name)
{
    int fd = openat(dfd, name, kDirOpen | O_NOFOLLOW);
    if (fd < 0)
        qx_save_last_error();
    return fd;
}

// stat follows links, so a link to a folder counts as a folder here.
bool is_directory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensure_directory(const std::string& path)
{
    if (is_directory(path.c_str()))
        return true;
    if (mkdir(path.c_str(), 0755) == 0)
        return true;
    qx_save_last_error();
    // Another process may have made the folder between the check and mkdir. That is success, but a
    // file of the same name is not.
    return errno == EEXIST && is_directory(path.c_str());
}

// Removes what the directory holds. A failed file deletion ends the removal
// with -1; the result of a nested folder shows in its parent's rmdir.
int remove_contents(int dfd, const std::string& path)
{
    // The list is complete before the first deletion, so removing entries cannot disturb the
    // reading of the directory.
    std::vector<Entry> entries;
    if (!list_dir(dfd, entries))
        return -1;
    for (const Entry& e : entries) {
        if (is_dot(e.name))
            continue;
        std::string child;
        if (!join(path, e.name, child))
            return -1;
        if (e.kind == Kind::Dir) {
            int sub = open_subdir(dfd, e.name.c_str());
            if (sub >= 0) {
                // The result is dropped so that the siblings are still removed. Whatever stays
                // behind makes the unlinkat below fail, and so each rmdir above it up to the top
                // folder, which is where the caller gets -1.
                remove_contents(sub, child);
                close(sub);
                if (unlinkat(dfd, e.name.c_str(), AT_REMOVEDIR) != 0)
                    qx_save_last_error();
                continue;
            }
            if (errno != ELOOP && errno != ENOTDIR)
                continue;
            // It became something else since it was listed: remove that itself.
        }
        if (unlinkat(dfd, e.name.c_str(), 0) != 0) {
            qx_save_last_error();
            return -1;
        }
    }
    return 0;
}

bool copy_file_at(int sfd, int dfd, const char* name)
{
    // O_NONBLOCK keeps the open from hanging if a fifo has taken the file's place since the
    // listing; the fstat check then turns away anything that is not a regular file.
    int in = openat(sfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) {
        qx_save_last_error();
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        qx_save_last_error();
        close(in);
        return false;
    }
    // The mask passes on the permission bits only, without set-user-id, set-group-id or sticky.
    int out = open_copy_destination_at(dfd, name, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = copy_fd(in, out);
    close(in);
    // Some file systems report a failed write only at close, so an error here fails the copy.
    if (close(out) != 0)
        ok = false;
    return ok;
}

bool copy_link_at(int sfd, int dfd, const char* name)
{
    char target[PATH_MAX];
    // readlinkat adds no terminator; one byte is kept back for it.
    ssize_t n = readlinkat(sfd, name, target, sizeof target - 1);
    if (n < 0) {
        qx_save_last_error();
        return false;
    }
    target[n] = '\0';
    // symlinkat refuses an existing name, so an earlier file or link is removed first; usually
    // there is none, hence the unchecked result. A folder is not removed by this call, and then
    // symlinkat fails and ends the copy.
    unlinkat(dfd, name, 0);
    if (symlinkat(target, dfd, name) != 0) {
        qx_save_last_error();
        return false;
    }
    return true;
}

// Copies what the source directory holds into the destination directory; any
// failure in the tree, nested folders included, ends the copy with -1.
int copy_contents(int sfd, int dfd, const std::string& spath, const std::string& dpath)
{
    std::vector<Entry> entries;
    if (!list_dir(sfd, entries))
        return -1;
    for (const Entry& e : entries) {
        if (is_dot(e.name))
            continue;
        std::string schild, dchild;
        if (!join(spath, e.name, schild) || !join(dpath, e.name, dchild))
            return -1;
        const char* name = e.name.c_str();
        switch (e.kind) {
        case Kind::Dir: {
            // A source mode of 0555 gives 0555 | 0700 = 0755, before the umask. A folder that
            // already exists keeps its mode and its other entries, so the copy merges into it.
            struct stat st;
            if (fstatat(sfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return -1;
            // The owner keeps the right to fill the copy: a read-only source
            // folder must not stop its own contents from being copied.
            if (mkdirat(dfd, name, (st.st_mode & 0777) | S_IRWXU) != 0 && errno != EEXIST) {
                qx_save_last_error();
                return -1;
            }
            int s2 = open_subdir(sfd, name);
            if (s2 < 0)
                return -1;
            // EEXIST above may also have meant a file or a link; this open refuses both.
            int d2 = open_subdir(dfd, name);
            if (d2 < 0) {
                close(s2);
                return -1;
            }
            int r = copy_contents(s2, d2, schild, dchild);
            close(s2);
            close(d2);
            if (r != 0)
                return -1;
            break;
        }
        case Kind::Link:
            if (!copy_link_at(sfd, dfd, name))
                return -1;
            break;
        case Kind::File:
            if (!copy_file_at(sfd, dfd, name))
                return -1;
            break;
        case Kind::Other:
            break;  // fifos, sockets and devices are not files to copy
        }
    }
    return 0;
}

int match_in(const qx_file_info* sought, int dfd, const std::string& path, int depth,
             int max_depth, int max_dirs)
{
    std::vector<Entry> entries;
    if (!list_dir(dfd, entries)) {
        QX_LOG(QX_LOG_DEBUG, "qx_directory_do_dirs_match", "Could not open directory '%s'",
               path.c_str());
        return -1;
    }
    // Depth-first search in listing order. The folder behind dfd is itself not compared, only the
    // folders below it.
    int result = -1;
    int examined = 0;
    for (const Entry& e : entries) {
        if (e.kind != Kind::Dir || is_dot(e.name))
            continue;
        std::string child;
        struct statx sx;
        if (!join(path, e.name, child) ||
            statx(dfd, e.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) {
            QX_LOG(QX_LOG_DEBUG, "qx_directory_do_dirs_match",
                   "Could not get information for file : '%s'", child.c_str());
            continue;
        }
        if (!S_ISDIR(sx.stx_mode))
            continue;  // swapped for a link since it was listed
        qx_file_info info;
        info_from_statx(sx, &info);
        // Identity is compared rather than path text, so a different spelling of the same folder
        // still matches.
        if (qx_file_inodes_match(&info, sought) == 0)
            return 0;

        int r;
        // The child has been compared already; the limit only stops the descent. Starting at depth
        // 0, a max_depth of 0 compares direct children only, and 1 adds their children.
        if (depth + 1 > max_depth) {
            QX_LOG(QX_LOG_WARN, "qx_directory_do_dirs_match", "Past the max depth permissible");
            r = -1;
        } else {
            int sub = open_subdir(dfd, e.name.c_str());
            if (sub < 0) {
                QX_LOG(QX_LOG_DEBUG, "qx_directory_do_dirs_match", "Could not open directory '%s'",
                       child.c_str());
                r = -1;
            } else {
                r = match_in(sought, sub, child, depth + 1, max_depth, max_dirs);
                close(sub);
            }
        }
        if (r == 0)
            return 0;
        result = r;
        // The count is per folder, not for the whole search. With max_dirs 2 and folders a, b and
        // c, c is neither compared nor entered.
        if (++examined >= max_dirs) {
            QX_LOG(QX_LOG_WARN, "qx_directory_do_dirs_match",
                   "More than %d directories in the current folder", max_dirs);
            break;
        }
    }
    return result;
}

}  // namespace

int qx_directory_open(const char* path, qx_dir* dir)
{
    if (!dir)
        return -1;
    // Cleared before anything can fail, so closing after a failed open does nothing.
    dir->find = nullptr;
    if (!path_ok(path))
        return -1;
    int dfd = open(path, kDirOpen);
    if (dfd < 0) {
        qx_save_last_error();
        return -1;
    }
    auto* walk = new Walk;
    bool ok = list_dir(dfd, walk->entries) && !walk->entries.empty();
    close(dfd);
    if (!ok) {
        delete walk;
        return -1;
    }
    snprintf(dir->path, sizeof dir->path, "%s", path);
    snprintf(dir->name, sizeof dir->name, "%s", walk->entries[0].name.c_str());
    dir->find = walk;
    return 0;
}

int qx_directory_read(qx_dir* dir)
{
    if (!dir || !dir->find)
        return -1;
    auto* walk = static_cast<Walk*>(dir->find);
    // At the end the index and name stay on the last entry, and further reads keep returning -1.
    if (walk->index + 1 >= walk->entries.size())
        return -1;
    ++walk->index;
    snprintf(dir->name, sizeof dir->name, "%s", walk->entries[walk->index].name.c_str());
    return 0;
}

void qx_directory_close(qx_dir* dir)
{
    if (!dir)
        return;
    delete static_cast<Walk*>(dir->find);
    // With the pointer cleared, a second close is harmless and later reads return -1.
    dir->find = nullptr;
}

static const Entry* current_entry(const qx_dir* dir)
{
    if (!dir || !dir->find)
        return nullptr;
    auto* walk = static_cast<const Walk*>(dir->find);
    return walk->index < walk->entries.size() ? &walk->entries[walk->index] : nullptr;
}

int qx_directory_entry_is_dir(const qx_dir* dir)
{
    const Entry* e = current_entry(dir);
    // A link to a folder is not a folder here, since the listing did not follow it.
    return (e && e->kind == Kind::Dir) ? 0 : -1;
}

int qx_directory_entry_is_reparse_point(const qx_dir* dir)
{
    const Entry* e = current_entry(dir);
    return (e && e->kind == Kind::Link) ? 0 : -1;
}

int qx_directory_exists(const char* path)
{
    return (path_ok(path) && is_directory(path)) ? 0 : -1;
}

int qx_directory_create(const char* path)
{
    if (!path_ok(path))
        return -1;
    // The parent must exist, and an existing folder is an error, unlike in
    // qx_directory_create_recursive.
    if (mkdir(path, 0755) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_directory_create_recursive(const char* path)
{
    if (!path_ok(path))
        return -1;
    if (is_directory(path))
        return 0;
    std::string p(path);
    // Every prefix that ends before a separator (not the root's own) in turn.
    for (size_t i = 1; i < p.size(); ++i) {
        // For "/a//b/c" this makes "/a" and "/a//b", passing over the second of the doubled
        // separators; the full path is made after the loop. Prefixes already made stay if a later
        // one fails.
        if (p[i] != '/' || p[i - 1] == '/')
            continue;
        if (!ensure_directory(p.substr(0, i)))
            return -1;
    }
    return ensure_directory(p) ? 0 : -1;
}

int qx_directory_remove(const char* path)
{
    if (!path_ok(path))
        return -1;
    if (rmdir(path) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_directory_rename(const char* old_path, const char* new_path)
{
    if (!path_ok(old_path) || !path_ok(new_path))
        return -1;
    // Neither path is checked to be a folder, so a file is renamed as well. A move to another file
    // system fails with EXDEV.
    if (rename(old_path, new_path) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_directory_copy(const char* source, const char* destination)
{
    if (!path_ok(source) || !path_ok(destination))
        return -1;
    int sfd = open(source, kDirOpen);
    if (sfd < 0) {
        qx_save_last_error();
        return -1;
    }
    // The result is ignored because the destination may already exist; if it could not be made,
    // the open below fails.
    qx_directory_create(destination);
    // Never copy into a link planted where the destination should be.
    int dfd = open(destination, kDirOpen | O_NOFOLLOW);
    if (dfd < 0) {
        qx_save_last_error();
        close(sfd);
        return -1;
    }
    int r = copy_contents(sfd, dfd, source, destination);
    close(sfd);
    close(dfd);
    return r;
}

int qx_directory_remove_recursive(const char* path)
{
    if (!path_ok(path))
        return -1;
    // A link given as the tree is not entered: its target is not ours to empty.
    int dfd = open(path, kDirOpen | O_NOFOLLOW);
    if (dfd < 0) {
        qx_save_last_error();
        return -1;
    }
    int r = remove_contents(dfd, path);
    close(dfd);
    if (r != 0)
        return -1;
    return qx_directory_remove(path);
}

int qx_directory_do_dirs_match(const qx_file_info* sought, const char* directory, int depth,
                               int max_depth, int max_dirs)
{
    if (!sought || !path_ok(directory))
        return -1;
    if (depth > max_depth) {
        QX_LOG(QX_LOG_WARN, "qx_directory_do_dirs_match", "Past the max depth permissible");
        return -1;
    }
    // The starting folder may be given through a link; only the levels below refuse links.
    int dfd = open(directory, kDirOpen);
    if (dfd < 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_DEBUG, "qx_directory_do_dirs_match", "Could not open directory '%s'",
               directory);
        return -1;
    }
    int r = match_in(sought, dfd, directory, depth, max_depth, max_dirs);
    close(dfd);
    return r;
}

int qx_directory_is_sub_dir(const char* path, const char* directory, int max_depth, int max_dirs)
{
    if (!path || !directory)
        return -1;
    qx_file_info info;
    if (qx_file_get_info(path, &info) != 0) {
        QX_LOG(QX_LOG_WARN, "qx_directory_is_sub_dir", "Could not get file information for : '%s'",
               path);
        return -1;
    }
    // Since the starting folder is not compared, a path naming that same folder does not count as
    // its own sub-directory.
    return qx_directory_do_dirs_match(&info, directory, 0, max_depth, max_dirs);
}
