// Crash dumps from real crashing processes, read back by a reader of our own
// format that resolves addresses with addr2line, and the bundle step run from
// the crash (the signed stand-in tool writes its zip). One program crashes
// while holding the C library's allocator lock: the handler must still finish.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/lukova_root.h"
#include "support/testpki.h"

// Declared here because POSIX leaves it to the program; run_child copies the parent's environment
// from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using lktest::read_file;
using lktest::write_file;

// The reader prints one fact per line, such as "signal 11"; the tests compare those lines as a
// whole with has_line.
const std::string kReader = std::string(LUKOVA_TEST_DATA) + "/dump_reader.py";

// What became of one child. After a timeout, signal and exit_code keep their initial values, so
// tests look at timed_out before they trust either. A child that could not be started is reported
// with timed_out set as well. The out field holds standard output and standard error together.
struct Outcome {
    bool timed_out = false;
    int signal = 0;  // the signal that ended it, or 0
    int exit_code = -1;
    pid_t pid = 0;
    std::string out;
};

// Runs the program with the extra environment, its output into a file, and
// kills it when it outlives the limit.
Outcome run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::milliseconds limit) {
    Outcome o;
    char out_name[] = "/tmp/crash-out-XXXXXX";
    // mkstemp writes the real name over the X's, so out_name must be a writable array; the same
    // name serves to read the output back. With a file instead of a pipe the child can write any
    // amount without blocking while this function only polls.
    int out = mkstemp(out_name);
    std::vector<std::string> envs;
    // Inherited sanitizer options are left out: with two entries of the same name the child's
    // getenv would normally find the first one, not the one added below.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0 && std::string(*e).rfind("TSAN_OPTIONS=", 0) != 0)
            envs.push_back(*e);
    // The sanitizers' own handlers (of whichever build) would report the
    // crash instead of ours.
    const std::string hands_off = "handle_segv=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:handle_sigbus=0";
    envs.push_back("ASAN_OPTIONS=" + hands_off + ":detect_leaks=0");
    envs.push_back("TSAN_OPTIONS=" + hands_off);
    envs.insert(envs.end(), env.begin(), env.end());
    // These arrays only borrow the strings' memory. They are filled after the last insertion into
    // envs, since a growing vector moves its strings and would leave the pointers dangling. Both
    // end in a null pointer, as the spawn call requires.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both descriptors refer to the same open file and share its offset, so the two streams land
    // one after the other instead of overwriting each other.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    // posix_spawn returns an error number rather than setting errno, and takes args[0] as a path
    // without searching PATH.
    if (posix_spawn(&o.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
        o.timed_out = true;
        return o;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs. Asking before looking at the
        // clock means that a child which ended during the last sleep counts as ended, not as timed
        // out.
        if (waitpid(o.pid, &status, WNOHANG) == o.pid) break;
        if (std::chrono::steady_clock::now() > end) {
            o.timed_out = true;
            kill(o.pid, SIGKILL);
            // The blocking wait collects the killed child, so no zombie stays and the output file
            // has no more writes from it when it is read.
            waitpid(o.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a kill the status would show our own SIGKILL, which says nothing about the crash, so
    // it is not recorded.
    if (!o.timed_out) {
        if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
        if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    }
    o.out = read_file(out_name);
    unlink(out_name);
    return o;
}

// The pattern must cover the whole file name, not a part of it. Thanks to the error code a missing
// folder gives an empty list instead of an exception. The result is sorted because a directory
// iterator promises no order.
std::vector<std::string> files_matching(const std::string& folder, const std::regex& pattern) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (std::regex_match(e.path().filename().string(), pattern)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Waits up to 200 times 50 ms, about ten seconds, because the bundle tool's files may turn up only
// after the crashed process has been waited for.
bool appears(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string dump_facts(const std::string& dump) {
    return lktest::run("/usr/bin/python3 " + lktest::shell_quote(kReader) + " " + lktest::shell_quote(dump));
}

// Matches whole lines only: the added leading newline lets the first line match too, and the
// trailing one keeps "signal 1" from matching "signal 11". A last line without a newline is not
// found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Gives each test its own machine root, so dumps and journals of one test are not seen by another.
// A test calls crash() to run the child to its end, then looks at what it left through dumps() and
// expect_bundle().
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child checks the bundle tool's signature against the product's
        // trust folder below the machine root.
        root_.mkdirs("/etc/lukova/trust");
        fs::copy_file(testpki::trust_dir() + "/ca.pem", root_ / "/etc/lukova/trust/ca.pem");
        root_.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture");
        write_file(fixture_, "journal=" + journal_ + "\ntext=crash.txt=bundled after a crash\n");
    }

    Outcome crash(const std::string& mode) {
        return run_child({CRASH_CHILD, mode}, {"LUKOVA_FERROCLI_FIXTURE=" + fixture_}, std::chrono::seconds(30));
    }
    // The dump's name is made of the program, its version and 14 digits of date and time, so it is
    // unique only to the second.
    std::vector<std::string> dumps() const {
        return files_matching(root_.runtime() + "/lukova", std::regex("crash_child_1\\.0\\.00001_\\d{14}\\.mdmp"));
    }
    // The bundle the tool wrote after the crash, checked with unzip.
    void expect_bundle() {
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(appears(journal_));
        const std::string line = read_file(journal_);
        // The zip's path is the last tab-separated field. The 2 stands for the tab itself and the
        // final newline: in "x\tab\n" the size is 5 and the tab is at 1, so 5 - 1 - 2 = 2
        // characters, "ab", are taken.
        const std::string zip = line.substr(line.rfind('\t') + 1, line.size() - line.rfind('\t') - 2);
        EXPECT_EQ(fs::path(zip).parent_path(), fs::path(kova_));
        ASSERT_TRUE(appears(zip));
        EXPECT_EQ(lktest::run("unzip -p " + lktest::shell_quote(zip) + " crash.txt"), "bundled after a crash");
    }

    // Must stay the first member: the paths below are built from it, and members are initialized
    // in the order of their declaration.
    lktest::LukovaRoot root_;
    const std::string kova_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture";
    const std::string fixture_ = root_ / "/ferrocli.fixture";
    const std::string journal_ = root_ / "/ferrocli.journal";
};

TEST_F(CrashTest, SegfaultLeavesADumpThatResolvesToTheCrashingFunction) {
    // These two times enclose the whole run of the child, so the second in the dump's name must
    // lie between them.
    const time_t before = time(nullptr);
    Outcome o = crash("segv");
    const time_t after = time(nullptr);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, SIGSEGV) << o.out;
    EXPECT_EQ(o.out, "install -2147467259\n");  // 0x80004005: no handler before ours

    std::vector<std::string> found = dumps();
    ASSERT_EQ(found.size(), 1u);
    // The name carries the local time of the crash.
    const std::string stamp = found[0].substr(found[0].size() - 19, 14);
    // The stamp was cut out by counting from the end: five characters of ".mdmp" and 14 digits
    // make 19.
    bool in_range = false;
    // The crash may fall into any second of the run, so each one is formatted and compared.
    for (time_t t = before; t <= after; ++t) {
        struct tm local {};
        localtime_r(&t, &local);
        char text[16];
        strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
        in_range = in_range || stamp == text;
    }
    EXPECT_TRUE(in_range) << stamp;
    struct stat st {};
    ASSERT_EQ(stat(found[0].c_str(), &st), 0);
    // The mask drops the file type bits. A dump can hold private data of the process, so only its
    // owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string facts = dump_facts(found[0]);
    EXPECT_TRUE(has_line(facts, "signal 11")) << facts;
    EXPECT_TRUE(has_line(facts, "code 1")) << facts;  // SEGV_MAPERR
    EXPECT_TRUE(has_line(facts, "address 0")) << facts;
    // The pid ties the dump to this very child.
    EXPECT_TRUE(has_line(facts, "pid " + std::to_string(o.pid))) << facts;
    EXPECT_TRUE(has_line(facts, "registers 23")) << facts;
    EXPECT_TRUE(has_line(facts, std::string("program ") + CRASH_CHILD + " 1.0.00001")) << facts;
    EXPECT_TRUE(has_line(facts, "pc_function lk_crash_here")) << facts;
    EXPECT_TRUE(has_line(facts, "end")) << facts;
    expect_bundle();
}

// abort() raises the signal from inside the C library, so the program counter does not lie in the
// test program's function. That is why the callers are looked up among the stack frames and not
// through pc_function.
TEST_F(CrashTest, AbortIsDumpedWithItsCallerOnTheStack) {
    Outcome o = crash("abort");
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, SIGABRT) << o.out;
    std::vector<std::string> found = dumps();
    ASSERT_EQ(found.size(), 1u);
    const std::string facts = dump_facts(found[0]);
    EXPECT_TRUE(has_line(facts, "signal 6")) << facts;
    EXPECT_TRUE(has_line(facts, "frame lk_abort_here")) << facts;
    EXPECT_TRUE(has_line(facts, "frame main")) << facts;
    expect_bundle();
}

// After the overflow there is no room left for a handler's frame on the normal stack. A handler
// running there would fault again and leave no dump.
TEST_F(CrashTest, StackOverflowIsReportedFromTheAlternateStack) {
    Outcome o = crash("overflow");
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, SIGSEGV) << o.out;
    std::vector<std::string> found = dumps();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(has_line(dump_facts(found[0]), "pc_function lk_recurse"));
}

TEST_F(CrashTest, BreakpointRunsTheBundleStepWithoutADump) {
    Outcome o = crash("trap");
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, SIGTRAP) << o.out;
    EXPECT_TRUE(dumps().empty());
    expect_bundle();
}

// The child has a handler of its own in place here, hence "install 0" where the plain segv run
// prints an error value. The process must still end by the original signal after that handler ran.
TEST_F(CrashTest, PreviousHandlerIsCalledAfterOursAndTheProcessStillEnds) {
    Outcome o = crash("chain");
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, SIGSEGV);
    EXPECT_EQ(o.out, "install 0\nprevious ran\n");
    EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(CrashTest, WithoutTheTemporaryFolderTheDumpLiesBesideTheExecutable) {
    Outcome o = crash("nofolder");
    EXPECT_EQ(o.signal, SIGSEGV) << o.out;
    const fs::path exe(CRASH_CHILD);
    std::vector<std::string> beside = files_matching(
        exe.parent_path(), std::regex("crash_child_1\\.0\\.00001_\\d{14}\\.mdmp"));
    // Dumps of other runs may lie in this folder too, so the pid inside the dump decides. The
    // match is removed to keep the build folder from filling up.
    for (const std::string& f : beside) {
        if (has_line(dump_facts(f), "pid " + std::to_string(o.pid))) {
            fs::remove(f);
            SUCCEED();
            return;
        }
    }
    ADD_FAILURE() << "no dump of pid " << o.pid << " beside " << exe;
}

TEST_F(CrashTest, CrashesInTheSameSecondReplaceOneDump) {
    // Start just after a second begins, so both crashes fall into it.
    auto now = std::chrono::system_clock::now();
    // Rounds up to the next full second: at 10.3 s the test sleeps until 11.005 s.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
    Outcome first = crash("segv");
    Outcome second = crash("segv");
    std::vector<std::string> found = dumps();
    ASSERT_FALSE(found.empty());
    // With one file left, it must be the later crash's dump, which shows that the old content was
    // replaced and not kept.
    if (found.size() == 1) {
        EXPECT_TRUE(has_line(dump_facts(found[0]), "pid " + std::to_string(second.pid)));
    } else {
        EXPECT_EQ(found.size(), 2u);  // the second fell into the next second
    }
}

// The handler does only async-signal-safe work: a process that crashes inside
// the C library's allocator (holding its lock) still writes its dump, starts
// the bundle tool and dies. The control shows that the lock is really held:
// a bundle step that allocates hangs there.
TEST_F(CrashTest, CrashHoldingTheAllocatorLockStillEnds) {
    // This second program takes its folders and the tool's path as arguments, so the files are
    // looked for there and not below the runtime folder.
    const std::string dumps_dir = root_ / "/dumps", bundles = root_ / "/bundles";
    root_.mkdirs("/dumps");
    root_.mkdirs("/bundles");
    // Something for the clean-up of old bundles to remove: two planted files and the new one make
    // three, and two must be left at the end.
    write_file(bundles + "/AutoFERROBundle_old1.zip", "");
    write_file(bundles + "/AutoFERROBundle_old2.zip", "");
    Outcome o = run_child({CRASH_CHILD_PLAIN, "malloc-lock", dumps_dir, bundles, testpki::standin("ferrocli.exe")},
                          {"LUKOVA_FERROCLI_FIXTURE=" + fixture_}, std::chrono::seconds(20));
    ASSERT_FALSE(o.timed_out) << "the crash handler hung";
    EXPECT_EQ(o.signal, SIGSEGV) << o.out;
    std::vector<std::string> found =
        files_matching(dumps_dir, std::regex("crash_child_plain_9\\.8\\.7_\\d{14}\\.mdmp"));
    ASSERT_EQ(found.size(), 1u);
    const std::string facts = dump_facts(found[0]);
    EXPECT_TRUE(has_line(facts, "pc_function lk_crash_here")) << facts;
    EXPECT_TRUE(has_line(facts, "end")) << facts;
    ASSERT_TRUE(appears(journal_));
    const std::string line = read_file(journal_);
    const std::string zip = line.substr(line.rfind('\t') + 1, line.size() - line.rfind('\t') - 2);
    EXPECT_EQ(fs::path(zip).parent_path(), fs::path(bundles));
    EXPECT_TRUE(appears(zip));
    EXPECT_EQ(files_matching(bundles, std::regex("AutoFERROBundle.*")).size(), 2u);  // one old one went

    // Here the timeout is the expected result, so the limit is short; run_child kills the hanging
    // child.
    Outcome control = run_child({CRASH_CHILD_PLAIN, "malloc-lock-unsafe", dumps_dir, bundles,
                                 testpki::standin("ferrocli.exe")},
                                {}, std::chrono::seconds(3));
    EXPECT_TRUE(control.timed_out) << control.out;
    // The missing message shows that the step had not got past its allocation when it was killed.
    EXPECT_EQ(control.out.find("unsafe step allocated"), std::string::npos);
}

}  // namespace
