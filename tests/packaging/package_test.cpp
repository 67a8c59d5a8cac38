// The Debian package of this build, as CPack makes it (what scripts/package
// does on a Release build), read back with dpkg-deb and unpacked into a
// throw-away machine root: every file where the folder map expects it, every
// program and library signed for the trust folder it brings (checked by the
// openssl command line), the unit as systemd reads it, and a whole posture
// run of the agent from the unpacked tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "posture_run/stage_harness.h"
#include "support/lukova_root.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kProgramDir = "/opt/Ostrel/Ostrel Lumeno Orbis";

std::string q(const std::string& s) { return lktest::shell_quote(s); }

// The package, made once for the test program.
class Package : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/lukova-deb-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        int status = -1;
        // As a packager whose files are group-writable by default (Debian's
        // umask for users with a group of their own).
        const std::string out = lktest::run(
            "umask 002 && cd " + q(LUKOVA_BINARY_DIR) + " && cpack -G DEB -B " + q(dir_) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".deb")
                file_ = e.path();
        ASSERT_FALSE(file_.empty()) << out;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static const std::string& file() { return file_; }

private:
    std::string dir_;
    static inline std::string file_;
};

[[maybe_unused]] const auto* const g_package = ::testing::AddGlobalTestEnvironment(new Package);

std::string field(const std::string& name)
{
    std::string v = lktest::run("dpkg-deb -f " + q(Package::file()) + " " + name);
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Package::file().empty());
        int status = -1;
        const std::string out = lktest::run("dpkg-deb -x " + q(Package::file()) + " " + q(root_.path()) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }
    lktest::LukovaRoot root_;
};

TEST_F(PackageTest, EverySignedFileWhereTheFolderMapExpectsIt)
{
    EXPECT_EQ(field("Package"), "lukova");
    const std::string depends = field("Depends");
    for (const char* library : {"libcurl4", "libssl3", "libtinyxml2.6.2v5", "libsystemd0"})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    // The maintainer scripts manage the unit.
    const std::string control = lktest::run("dpkg-deb -I " + q(Package::file()) + " postinst");
    EXPECT_NE(control.find("systemctl enable lukovaagent.service"), std::string::npos) << control;

    const std::string ca = root_ / "/etc/lukova/trust/ca.pem";
    ASSERT_TRUE(fs::exists(ca));
    struct Signed {
        const char* path;
        bool own;  // ours, with the run path of an installed file
        const char* signer;
    } files[] = {
        {"/lukovaagent.exe", true, "Ostrel, Inc."},      {"/lukovaposture.exe", true, "Ostrel, Inc."},
        {"/lukovauac.exe", true, "Ostrel, Inc."},        {"/lukovawispagent.exe", true, "Ostrel, Inc."},
        {"/liblukova.so", true, "Ostrel, Inc."},         {"/libluruntime.so", false, "Ostrel, Inc."},
        {"/luostrelcrypto.dll", false, "Ostrel, Inc."},  {"/luas.dll", false, "Ostrel, Inc."},
        {"/opswat/libwaapi.dll", false, "OPSWAT, Inc."}, {"/opswat/OESISCore.dll", false, "OPSWAT, Inc."},
        {"/Plugins/ludownloader.dll", false, "Ostrel, Inc."}, {"/Plugins/luwexapi.dll", false, "Ostrel, Inc."},
        {"/FERRO/ferrocli.exe", false, "Ostrel, Inc."},  {"/lukovaproxy.exe", false, "Ostrel, Inc."},
    };
    size_t elf = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const std::string path = root_ / (kProgramDir + f.path);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (std::string(f.path).find(".exe") != std::string::npos) {
            EXPECT_TRUE(st.st_mode & S_IXOTH);
        }
        int status = -1;
        const std::string signer = root_ / "/signer.pem";
        const std::string out =
            lktest::run("openssl cms -verify -binary -inform DER -in " + q(path + ".sig") + " -content " + q(path) +
                            " -CAfile " + q(ca) + " -purpose any -signer " + q(signer) + " -out /dev/null 2>&1",
                        &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(lktest::run("openssl x509 -noout -subject -in " + q(signer)).find(f.signer),
                  std::string::npos);
        if (f.own) {
            const std::string dynamic = lktest::run("readelf -d " + q(path));
            EXPECT_NE(dynamic.find("[$ORIGIN]"), std::string::npos) << dynamic;
            EXPECT_EQ(dynamic.find(LUKOVA_BINARY_DIR), std::string::npos) << dynamic;
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(root_ / kProgramDir))
        if (e.is_regular_file() && lktest::read_file(e.path()).compare(0, 4, "\x7f" "ELF") == 0)
            ++elf;
    EXPECT_EQ(elf, std::size(files));  // nothing unsigned besides

    EXPECT_TRUE(fs::exists(root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/LUManifestKovaCompliance.xml"));

    // systemd reads the unit; its program is the one in the program folder.
    const std::string unit = root_ / "/lib/systemd/system/lukovaagent.service";
    std::string text = lktest::read_file(unit);
    const std::string exec = "ExecStart=\"" + kProgramDir + "/lukovaagent.exe\"";
    ASSERT_NE(text.find(exec), std::string::npos) << text;
    text.replace(text.find(exec), exec.size(), "ExecStart=\"" + root_.path() + kProgramDir + "/lukovaagent.exe\"");
    const std::string copy = root_ / "/lukovaagent.service";
    lktest::write_file(copy, text);
    int status = -1;
    const std::string out = lktest::run("systemd-analyze verify " + q(copy) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

// The package's configure step, run as dpkg runs it with systemctl standing
// in for a systemd that does not run here: a first install enables and
// starts the unit (enabling also in an image being built, where systemd does
// not run), an upgrade restarts it only when the administrator left it
// enabled and never enables it again.
TEST_F(PackageTest, ConfigureEnablesOnFirstInstallAndKeepsTheAdministratorsChoice)
{
    const std::string control = root_ / "/control";
    ASSERT_EQ(system(("dpkg-deb -e " + q(Package::file()) + " " + q(control)).c_str()), 0);
    const std::string bin = root_ / "/fakebin";
    fs::create_directories(bin);
    lktest::write_file(bin + "/systemctl", R"SH(#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
case " $* " in
*" is-enabled "*) grep -qx enabled "$SYSTEMCTL_STATE" 2>/dev/null ;;
*" enable "*) echo enabled > "$SYSTEMCTL_STATE" ;;
esac
)SH");
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
    struct Case {
        const char* name;
        bool running;      // systemd runs (/run/systemd/system)
        const char* from;  // the version configured before ("": a first install)
        bool enabled;      // the unit was enabled before
        bool enables, restarts;
    } cases[] = {
        {"first install", true, "", false, true, true},
        {"first install into an image", false, "", false, true, false},
        {"upgrade of an enabled unit", true, "1.0.00000", true, false, true},
        {"upgrade of a unit the administrator disabled", true, "1.0.00000", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = root_ / "/systemctl.log", state = root_ / "/systemctl.state";
        fs::remove(log);
        lktest::write_file(state, c.enabled ? "enabled\n" : "disabled\n");
        // A /run of its own, with or without systemd's mark.
        const std::string script = std::string("mount -t tmpfs lkrun /run && ") +
                                   (c.running ? "mkdir -p /run/systemd/system && " : "") +
                                   "PATH=" + q(bin) + ":$PATH SYSTEMCTL_LOG=" + q(log) + " SYSTEMCTL_STATE=" +
                                   q(state) + " sh " + q(control + "/postinst") + " configure '" + c.from + "'";
        int status = -1;
        const std::string out = lktest::run("unshare -m sh -c " + q(script) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        const std::string calls = "\n" + lktest::read_file(log);
        auto called = [&](const char* line) { return calls.find("\n" + std::string(line) + "\n") != std::string::npos; };
        EXPECT_EQ(called("enable lukovaagent.service"), c.enables) << calls;
        EXPECT_EQ(called("restart lukovaagent.service"), c.restarts) << calls;
    }
}

// What the package puts on a machine belongs to root, no one else may change
// it (the agent runs as root what the program folder and the trust folder
// hold), and it holds no private key.
TEST_F(PackageTest, OnlyRootMayChangeWhatItInstallsAndItHoldsNoPrivateKey)
{
    std::istringstream listing(lktest::run("dpkg-deb -c " + q(Package::file())));
    size_t entries = 0;
    for (std::string line; std::getline(listing, line);) {
        std::istringstream fields(line);
        std::string mode, owner;
        fields >> mode >> owner;
        SCOPED_TRACE(line);
        ASSERT_EQ(mode.size(), 10u);
        EXPECT_EQ(owner, "root/root");
        EXPECT_EQ(mode[5], '-');  // group write
        EXPECT_EQ(mode[8], '-');  // others' write
        EXPECT_EQ(mode.find_first_of("sStT"), std::string::npos);
        ++entries;
    }
    EXPECT_GT(entries, 40u);
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(lktest::read_file(e.path()).find("PRIVATE KEY"), std::string::npos) << e.path();
        }
    }
}

// The agent from the unpacked tree runs a whole posture run (the stage of
// the scenario tests, over the unpacked root) to the same verdict.
TEST_F(PackageTest, TheUnpackedAgentRunsToAccessGranted)
{
    lkrun::Stage stage("{}", root_.path());
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    EXPECT_GE(stage.wait_for("answer: OK (" + root_.path() + "/opt/App/fix.cfg)", 1s), 0);
    EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(stage.stop(), 0);
    // It ran the unpacked programs.
    EXPECT_NE(lktest::read_file(root_ / "/stage/agent.log").find("Lumeno agent started"), std::string::npos);
}

}  // namespace
