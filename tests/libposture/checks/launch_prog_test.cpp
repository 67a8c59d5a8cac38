// The launch-program requirement with real children (copies of the child
// probe, which write their pid to a mark file) in the test's own PID
// namespace: commands signed with the openssl command line and verified by
// the crypto front end, program files signed with the build's test PKI, the
// trust entries of the registry seeded from export text, and the logged-on
// user an administrator or not by the log-in of a running process.
#include "libposture/RqmtLaunchProg.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/qx_child.h"
#include "libcommon/qx_file_verify.h"
#include "libposture/RemediationResult.h"
#include "support/crypto_install.h"
#include "support/log_records.h"
#include "support/openssl_cli.h"
#include "support/processes.h"
#include "support/reg_import.h"

namespace fs = std::filesystem;

namespace {

testpki::CryptoInstall* install = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        install = new testpki::CryptoInstall;
        ASSERT_TRUE(install->ok());
        // This process is no log-in's, whatever started the test run.
        std::ofstream("/proc/self/loginuid") << "4294967295";
    }
    void TearDown() override { delete install; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

std::string root(const std::string& rel) { return install->root() / rel; }

std::string cfg_path() { return root("/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture/KovaPostureCFG.xml"); }

// The settings file with SignatureCheck and, when given, the PublicKey body.
void settings(int signatureCheck, bool withKey)
{
    std::string body;
    std::istringstream in(testpki::read_file(testpki::dir() + "/jsonkey.pub.pem"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    lktest::write_file(cfg_path(), "<c><SignatureCheck>" + std::to_string(signatureCheck) + "</SignatureCheck>" +
                                       (withKey ? "<PublicKey>" + body + "</PublicKey>" : "") + "</c>");
}

// The server's signature of a command: SHA-256 over "id?root?path?params".
std::string sign_command(int id, const std::string& r, const std::string& p, const std::string& params)
{
    testpki::OpensslCli cli;
    bool ok = false;
    std::string sig = cli.run_on(std::to_string(id) + "?" + r + "?" + p + "?" + params,
                                 "dgst -sha256 -sign " + testpki::q(testpki::dir() + "/jsonkey.pem") +
                                     " -out {out} {in}",
                                 &ok);
    EXPECT_TRUE(ok);
    return sig;
}

// A copy of the probe: signed by the maker (its build signature), by another
// publisher of the test PKI, or not at all.
std::string program(const std::string& rel, const std::string& signer = "maker")
{
    std::string path = root(rel);
    lktest::copy_program(CHILD_PROBE, path, signer == "maker");
    if (signer != "maker" && signer != "none") {
        EXPECT_TRUE(testpki::sign(path, signer, "none"));
    }
    return path;
}

pid_t marked(const std::string& mark, int ms = 5000)
{
    pid_t pid = 0;
    lktest::wait_until([&] {
        std::string text = lktest::read_file(mark);
        pid = text.empty() ? 0 : std::atoi(text.c_str());
        return pid != 0;
    }, ms);
    return pid;
}

void end(pid_t pid)
{
    if (pid > 0 && qx_child::kill(pid) == 0) qx_child::wait(pid, nullptr, 5000);
}

// A process of the user's log-in, standing for the person at the desktop.
class LoggedOn {
public:
    explicit LoggedOn(const char* user)
    {
        passwd* pw = getpwnam(user);
        uid_t uid = pw ? pw->pw_uid : 0;
        gid_t gid = pw ? pw->pw_gid : 0;
        pid_ = fork();
        if (pid_ == 0) {
            std::string v = std::to_string(uid);
            int fd = open("/proc/self/loginuid", O_WRONLY);
            if (fd < 0 || write(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size())) _exit(101);
            close(fd);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(102);
            execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            _exit(103);
        }
        lktest::wait_until([&] { return lktest::status_line(pid_, "Name") == "sleep"; });
    }
    ~LoggedOn()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

class LaunchProg : public ::testing::Test {
protected:
    void SetUp() override
    {
        lktest::capture_log();
        settings(0, false);
        lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n"
                                "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZOVAgentStub]\n");
        rqmt_ = std::make_unique<RqmtLaunchProg>();
    }
    void TearDown() override
    {
        for (Command* c : rqmt_->cmds) end(static_cast<pid_t>(c->launchedPid));
        fs::remove_all(root("/marks"));
        qx_log_free();
    }

    // A command whose program marks the file `mark` (under /marks).
    Command* add(int id, const std::string& r, const std::string& p, const std::string& mark = "",
                 const std::string& extra = "")
    {
        auto* c = new Command;
        c->id = id;
        c->fileroot = r;
        c->filepath = p;
        if (!mark.empty()) {
            fs::create_directories(root("/marks"));
            c->fileparams = "mark=" + root("/marks/" + mark) + extra;
        }
        rqmt_->cmds.push_back(c);
        return c;
    }
    std::string mark(const std::string& name) { return root("/marks/" + name); }

    std::unique_ptr<RqmtLaunchProg> rqmt_;
};

TEST_F(LaunchProg, CommandsAreAuthenticatedWhenTheServerHasAKey)
{
    EXPECT_EQ(rqmt_->doRemediate(), REM_GENERIC_FAILURE);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "CMD list empty."));

    const std::string dir = fs::path(program("/opt/Probe/lk-probe")).parent_path();
    Command* c = add(7, dir, "/lk-probe", "a");
    // Without a key nothing is verified.
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Publickey from configuration is empty. Probably Old Kova, no need to "
                                            "verify RSA signature."));
    pid_t first = marked(mark("a"));
    EXPECT_EQ(static_cast<pid_t>(c->launchedPid), first);
    end(first);
    settings(0, true);
    c->sign = sign_command(7, dir, "/lk-probe", c->fileparams);
    fs::remove(mark("a"));
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Sign verification succeeded."));
    end(marked(mark("a")));

    // Blanks and tabs around the fields are not part of the signed text.
    const std::string params = c->fileparams;
    c->fileparams = " \t" + params + " ";
    fs::remove(mark("a"));
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    end(marked(mark("a")));
    c->fileparams = params;

    // Any field changed: nothing starts.
    std::vector<std::function<void()>> changes = {
        [&] { c->id = 8; },
        [&] { c->fileroot = dir + "/.."; },
        [&] { c->filepath = "/./lk-probe"; },
        [&] { c->fileparams = params + " exit=0"; },
        [&] { c->sign.clear(); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        Command saved = *c;
        changes[i]();
        lktest::log_records().clear();
        fs::remove(mark("a"));
        EXPECT_EQ(rqmt_->doRemediate(), REM_GENERIC_FAILURE) << i;
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Sign verification failed.")) << i;
        EXPECT_EQ(marked(mark("a"), 300), 0) << i;
        *c = saved;
    }
}

TEST_F(LaunchProg, AProgramStillRunningIsNotStartedAgain)
{
    const std::string dir = fs::path(program("/opt/Probe/lk-probe")).parent_path();
    Command* c = add(1, dir, "/lk-probe", "run");
    ASSERT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    pid_t pid = marked(mark("run"));
    ASSERT_GT(pid, 0);
    fs::remove(mark("run"));
    // Still running: not launched, and the result is where it started.
    EXPECT_EQ(rqmt_->doRemediate(), REM_GENERIC_FAILURE);
    EXPECT_EQ(marked(mark("run"), 300), 0);
    EXPECT_EQ(static_cast<pid_t>(c->launchedPid), pid);
    // Once it has ended it is started again.
    end(pid);
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    pid_t again = marked(mark("run"));
    EXPECT_GT(again, 0);
    EXPECT_NE(again, pid);
    EXPECT_EQ(static_cast<pid_t>(c->launchedPid), again);
}

TEST_F(LaunchProg, TheCommandListGoesOnAfterAnEmptyPathAndStopsAtAFailure)
{
    const std::string dir = fs::path(program("/opt/Probe/lk-probe")).parent_path();
    add(1, dir, "");
    EXPECT_EQ(rqmt_->doRemediate(), REM_FILE_PATH_EMPTY);
    add(2, dir, "/lk-probe", "second");
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    end(marked(mark("second")));

    rqmt_ = std::make_unique<RqmtLaunchProg>();
    add(1, dir, "/missing.exe");
    add(2, dir, "/lk-probe", "after");
    lktest::log_records().clear();
    EXPECT_EQ(rqmt_->doRemediate(), REM_FILE_NOT_FOUND);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to launch " + dir + "/missing.exe"));
    EXPECT_EQ(marked(mark("after"), 300), 0);
    EXPECT_EQ(rqmt_->cmds.front()->launchedPid, 0u);

    // A folder macro at the start of the root.
    rqmt_ = std::make_unique<RqmtLaunchProg>();
    add(1, "$SYSTEM_PROGRAMS", "/Probe/lk-probe", "macro");
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    pid_t pid = marked(mark("macro"));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(lktest::started_cmdline(pid).front(), dir + "/lk-probe");
}

TEST_F(LaunchProg, SignedAndQualifiedPrograms)
{
    settings(1, false);
    std::string unsignedProbe = program("/opt/Unsigned/lk-probe", "none");
    std::string vendor = program("/opt/Vendor/lk-probe", "vendor");
    std::string maker = program("/opt/Maker/lk-probe");
    ASSERT_TRUE(testpki::openssl_verifies(vendor));

    add(1, fs::path(unsignedProbe).parent_path(), "/lk-probe", "u");
    EXPECT_EQ(rqmt_->doRemediate(), REM_FILE_NOT_SIGNED);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "The requested file to launch: " + unsignedProbe + " is not signed"));

    {
        LoggedOn user("nobody");
        rqmt_ = std::make_unique<RqmtLaunchProg>();
        add(1, fs::path(vendor).parent_path(), "/lk-probe", "v");
        EXPECT_EQ(rqmt_->doRemediate(), REM_NOT_QUALIFIED);
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "No registry configuration for requested file, use default values"));
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG,
                                   "The requested file to launch: " + vendor + " is not qualified in registry"));
        // The maker's own programs qualify without a trust entry.
        rqmt_ = std::make_unique<RqmtLaunchProg>();
        add(1, fs::path(maker).parent_path(), "/lk-probe", "m");
        EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
        end(marked(mark("m")));
    }
    {
        // An administrator at the desktop needs no qualification.
        LoggedOn admin("root");
        rqmt_ = std::make_unique<RqmtLaunchProg>();
        add(1, fs::path(vendor).parent_path(), "/lk-probe", "v");
        EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
        end(marked(mark("v")));
    }
}

TEST_F(LaunchProg, TrustEntriesOfTheRegistry)
{
    settings(1, false);
    std::string vendor = program("/opt/Vendor/lk-probe", "vendor");
    LoggedOn user("nobody");
    const std::string key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZOVAgentStub";
    const std::string cn = "\"2.5.4.3\"=\"OPSWAT, INC.\"\n";
    struct Case {
        const char* what;
        std::string entries;
        int result;
    } cases[] = {
        {"no entries", key + "]\n", REM_NOT_QUALIFIED},
        {"only a default value", key + "\\Vendor Trust\\Certificate]\n@=\"OPSWAT, Inc.\"\n", REM_NOT_QUALIFIED},
        {"the certificate alone", key + "\\Vendor Trust\\Certificate]\n" + cn, REM_SUCCESS},
        {"an entry without Trust in its name", key + "\\Vendor trust\\Certificate]\n" + cn, REM_NOT_QUALIFIED},
        {"another subject", key + "\\Vendor Trust\\Certificate]\n\"2.5.4.3\"=\"Someone Else\"\n", REM_NOT_QUALIFIED},
        {"an attribute the certificate lacks",
         key + "\\Vendor Trust\\Certificate]\n" + cn + "\"2.5.4.10\"=\"Vendor Org\"\n", REM_NOT_QUALIFIED},
        {"a company name within the file's",
         key + "\\Vendor Trust\\Certificate]\n" + cn + key + "\\Vendor Trust\\FileVersionInfo]\n\"CompanyName\"=\"Corp\"\n",
         REM_SUCCESS},
        {"the company name in other letter case",
         key + "\\Vendor Trust\\Certificate]\n" + cn + key + "\\Vendor Trust\\FileVersionInfo]\n\"CompanyName\"=\"corp\"\n",
         REM_NOT_QUALIFIED},
        {"a field of no version resource",
         key + "\\Vendor Trust\\Certificate]\n" + cn + key + "\\Vendor Trust\\FileVersionInfo]\n\"Flavour\"=\"x\"\n",
         REM_SUCCESS},
        {"a second entry that qualifies",
         key + "\\A Trust\\Certificate]\n\"2.5.4.3\"=\"Someone Else\"\n" + key + "\\B Trust\\Certificate]\n" + cn,
         REM_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n" + key.substr(0, 1) + "-" + key.substr(1) +
                                "]\n\n" + c.entries);
        rqmt_ = std::make_unique<RqmtLaunchProg>();
        add(1, fs::path(vendor).parent_path(), "/lk-probe", "t");
        EXPECT_EQ(rqmt_->doRemediate(), c.result);
        if (c.result == REM_SUCCESS) {
            end(marked(mark("t")));
        }
        fs::remove(mark("t"));
    }
}

TEST_F(LaunchProg, WithRootsRightsOnlyFilesOnlyRootMayChange)
{
    ASSERT_EQ(geteuid(), 0u);
    std::string shared = program("/opt/Shared/lk-probe");
    chmod(root("/opt/Shared").c_str(), 0777);
    add(1, root("/opt/Shared"), "/lk-probe", "s");
    EXPECT_EQ(rqmt_->doRemediate(), REM_NOT_QUALIFIED);
    EXPECT_EQ(marked(mark("s"), 300), 0);

    std::string owned = program("/opt/Owned/lk-probe");
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    rqmt_ = std::make_unique<RqmtLaunchProg>();
    add(1, root("/opt/Owned"), "/lk-probe", "o");
    EXPECT_EQ(rqmt_->doRemediate(), REM_NOT_QUALIFIED);

    rqmt_ = std::make_unique<RqmtLaunchProg>();
    add(1, "", "lk-probe", "r");  // a bare name, looked up nowhere
    EXPECT_EQ(rqmt_->doRemediate(), REM_NOT_QUALIFIED);

    // A link in a folder anyone may write leads to a program of root's: the
    // program itself is what starts.
    std::string good = program("/opt/Good/lk-probe");
    fs::create_symlink(good, root("/opt/Shared/link"));
    rqmt_ = std::make_unique<RqmtLaunchProg>();
    add(1, root("/opt/Shared"), "/link", "l");
    EXPECT_EQ(rqmt_->doRemediate(), REM_SUCCESS);
    pid_t pid = marked(mark("l"));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(lktest::started_cmdline(pid).front(), good);
}

TEST_F(LaunchProg, AProcessWithoutAdministratorRightsHandsTheWorkOn)
{
    add(3, "$SYSTEM_PROGRAMS", "/App/a.exe");
    add(4, "/opt", "/b <x>.exe");
    rqmt_->cmds.back()->fileparams = "-q & more";
    int module = -1;
    std::string info = "untouched";
    EXPECT_EQ(rqmt_->getRemProcModuleInfo(module, info), 0);
    EXPECT_EQ(module, RQMT_MODULE_POSTURE);
    EXPECT_EQ(info, "untouched");
    LK_IN_CHILD({
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return "cannot drop";
        int m = -1;
        std::string text = "old";
        if (rqmt_->getRemProcModuleInfo(m, text) != 0 || m != RQMT_MODULE_ELEVATED) return "not handed on";
        if (text != "<cmd_info><file_path>$SYSTEM_PROGRAMS/App/a.exe</file_path><param></param></cmd_info>"
                    "<cmd_info><file_path>/opt/b <x>.exe</file_path><param>-q & more</param></cmd_info>")
            return "info: " + text;
        return "";
    });
}

}  // namespace
