// The posture engine in the real posture processes, driven over the real
// posture link by the agent role in this process as the posture state
// machine drives it, over a described machine (tests/peers/machine) seeded
// for the policies: a registry store imported from export text, files made
// and measured by real tools, units on systemd's manager mocked on a message
// bus that every user may reach (python3-dbusmock), a process of the
// session's user, the machine's USB stick, its hardware inventory, and
// server-evaluated conditions. The session's user is no administrator, so
// checks and remediations that need administrator rights go to the elevated
// posture process, which the agent starts. Reports are checked by xmllint
// against the structure of tests/peers/reports and read back with python's
// ElementTree; the host has a hostile name.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/agent_harness.h"
#include "libcommon/qx_process.h"
#include "libposture/PostureInfo.h"
#include "module/PostureLauncher.h"
#include "support/bus_peer.h"
#include "support/log_records.h"
#include "support/machine_tree.h"
#include "support/open_stage.h"
#include "support/processes.h"
#include "support/py_oracle.h"
#include "support/reg_import.h"
#include "support/testpki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lkagent::command;
using lkagent::decoded;
using lkagent::RecordingAgent;

const char kHostName[] = "pc-a<&'\">";
const uid_t kNobody = 65534;

// A program of the session's user, running until the test ends.
pid_t run_as_nobody(const std::string& program)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

struct Requirement {
    int id;
    std::string name;
    int type;
    std::string fields;  // further package children, as written
    std::vector<std::string> checks;
    int result;          // after the check pass
    std::string statuses;  // chk_id:chk_status of the report, in order
};

// The report's host and packages as ElementTree reads them.
const char kReader[] = R"PY(
import sys
import xml.etree.ElementTree as ET
report = ET.fromstring(sys.stdin.read())
for tag in ("key", "sys_name", "sys_user", "sys_user_domain"):
    print("%s=%s" % (tag, report.findtext(tag)))
for p in report.findall("package"):
    checks = ",".join("%s:%s" % (c.findtext("chk_id"), c.findtext("chk_status")) for c in p.findall("check"))
    print("package %s %s %s" % (p.findtext("id"), p.findtext("status"), checks))
)PY";

bool valid(const std::string& xml, const std::string& schema, std::string* why)
{
    int status = -1;
    *why = lktest::run("printf '%s' " + lktest::shell_quote(xml) + " | xmllint --noout --schema " +
                           lktest::shell_quote(std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/reports/" + schema) +
                           " - 2>&1",
                       &status);
    return status == 0;
}

class PostureEngineRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the agent service runs as root";
        ASSERT_TRUE(tree_.ok());
        const std::string trust = tree_ / "/etc/lukova/trust";
        fs::create_directories(trust);
        fs::copy(testpki::trust_dir(), trust, fs::copy_options::recursive);
        ASSERT_TRUE(lktest::private_run());
        // The posture processes inherit the host of the agent's loop thread.
        ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
        ASSERT_EQ(sethostname(kHostName, sizeof kHostName - 1), 0);
        setenv("TZ", "UTC", 1);
        lktest::logind_session("1", kNobody);
        seed();
        // At the system bus's place in this test's private /run.
        bus_ = std::make_unique<lktest::BusPeer>(lktest::systemd_peer(
            {"lkdemo.service=active/running", "lkstopped.service=inactive/dead"}, "/run/dbus/system_bus_socket"));
        ASSERT_FALSE(bus_->address().empty());
        guard_ = run_as_nobody(tree_ / "/opt/Guard/lk-guard.exe");

        ASSERT_EQ(lkagent::start_agent(agent_, loop_), 0);
        ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    }
    void TearDown() override
    {
        lkagent::stop_agent(agent_, loop_);
        for (pid_t pid : lkagent::processes_with({browser(), "", kHelpPage}))
            kill(pid, SIGKILL);
        if (guard_ > 0) {
            kill(guard_, SIGKILL);
            waitpid(guard_, nullptr, 0);
        }
        const std::string launched = lktest::read_file(mark());
        if (!launched.empty())
            kill(std::atoi(launched.c_str()), SIGKILL);
    }

    // The machine the policies look at.
    void seed()
    {
        lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Engine]\n"
                                "@=\"engine\"\n\"Level\"=dword:00000003\n\"Edition\"=\"Pro\"\n\n"
                                "[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n"
                                "@=\"\\\"" + browser() + "\\\" \\\"%1\\\"\"\n");
        int status = -1;
        lktest::run("mkdir -p " + q("/opt/App") + " && printf 'mode=strict\\n' > " + q("/opt/App/app.cfg") +
                        " && touch -d '2021-03-04 05:06:07 UTC' " + q("/opt/App/app.cfg"),
                    &status);
        ASSERT_EQ(status, 0);
        sha256_ = lktest::run("sha256sum " + q("/opt/App/app.cfg")).substr(0, 64);
        ASSERT_EQ(sha256_.size(), 64u);
        crc32_ = lktest::run("/usr/bin/python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
                             q("/opt/App/app.cfg"));
        while (!crc32_.empty() && crc32_.back() == '\n')
            crc32_.pop_back();
        ASSERT_FALSE(crc32_.empty());
        // A library with a version resource, by the resource compiler and linker.
        lktest::write_file(tree_ / "/build/v.rc", "1 VERSIONINFO\nFILEVERSION 7,1,0,3\nBEGIN\nEND\n");
        lktest::run("x86_64-w64-mingw32-windres --preprocessor=cpp " + q("/build/v.rc") + " -O coff -o " +
                        q("/build/v.o") + " && mkdir -p " + q("/opt/App") + " && x86_64-w64-mingw32-ld --dll -e 0 -o " +
                        q("/opt/App/app.dll") + " " + q("/build/v.o"),
                    &status);
        ASSERT_EQ(status, 0);
        lktest::copy_program(CHILD_PROBE, tree_ / "/opt/Guard/lk-guard.exe");
        lktest::copy_program(CHILD_PROBE, browser());
        lktest::copy_program(CHILD_PROBE, tree_ / "/opt/Probe/lk-probe", true);
        fs::create_directories(tree_ / "/marks");
        lktest::write_file(tree_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture/KovaPostureCFG.xml",
                           "<cfg><SignatureCheck>0</SignatureCheck></cfg>");
    }

    std::string q(const std::string& rel) const { return lktest::shell_quote(tree_ / rel); }
    std::string browser() const { return tree_ / "/opt/Browser/lk-browser"; }
    std::string mark() const { return tree_ / "/marks/started"; }
    lklink::Recorder& seen() { return agent_->recorder(); }
    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    std::string check(const std::string& id, int category, const std::string& type, const std::string& op,
                      const std::string& param, const std::string& value = "", const std::string& valueType = "")
    {
        std::string x = "<check><id>" + id + "</id><category>" + std::to_string(category) + "</category><type>" +
                        type + "</type>";
        if (!op.empty())
            x += "<operation>" + op + "</operation>";
        if (!param.empty())
            x += "<param>" + param + "</param>";
        if (!value.empty())
            x += "<value>" + value + "</value>";
        if (!valueType.empty())
            x += "<value_type>" + valueType + "</value_type>";
        return x + "</check>";
    }

    static constexpr const char* kHelpPage = "http://127.0.0.1:1/help?topic=posture";

    lktest::MachineTree tree_;
    std::string sha256_, crc32_;
    std::unique_ptr<lktest::BusPeer> bus_;
    pid_t guard_ = -1;
    std::unique_ptr<RecordingAgent> agent_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

TEST_F(PostureEngineRun, APolicyIsEvaluatedRemediatedAndMonitoredThroughThePostureProcesses)
{
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Engine";
    const std::string cfg = tree_ / "/opt/App/app.cfg";
    const std::string fix = tree_ / "/opt/App/fix.cfg";
    const std::string notice = tree_ / "/opt/App/notice.txt";
    const std::string dll = tree_ / "/opt/App/app.dll";
    const int failed = 0x1000002;
    const std::vector<Requirement> policy = {
        {1, "Registry", 15, "<optional>0</optional>",
         {check("r1", 1, "101", "exists", key), check("r2", 1, "103", "equals", key + "\\Level", "3", "1")}, 0,
         "r1:1,r2:1"},
        {2, "Edition", 15, "",
         {check("r4", 1, "102", "equals", key, "engine", "2"), check("r3", 1, "103", "equals", key + "\\Edition", "Home", "2")},
         failed, "r4:1,r3:0"},
        {3, "Files", 15, "<optional>0</optional>",
         {check("f1", 2, "201", "exists", cfg), check("f2", 2, "206", "equals (ignore case)", cfg, sha256_, "2"),
          check("f3", 2, "202", "later than", cfg, "[M]01/01/2020 00:00:00", "4"),
          check("f4", 2, "204", "equals", cfg, crc32_, "1"),
          check("f5", 2, "203", "later than or same as", dll, "7.1", "3")},
         0, "f1:1,f2:1,f3:1,f4:1,f5:1"},
        {15, "Newer library", 15, "<criteria>f6 | f7</criteria>",
         {check("f6", 2, "203", "later than", dll, "8.0", "3"), check("f7", 2, "201", "does not exist", cfg)}, failed,
         "f6:0,f7:0"},
        {4, "Services", 15, "<optional>0</optional><criteria>s1 | s2</criteria>",
         {check("s1", 3, "301", "running", "lkdemo"), check("s2", 3, "301", "running", "lkstopped")}, 0,
         "s1:1,s2:-1"},
        {5, "Stopped service", 15, "<optional>0</optional>",
         {check("s4", 3, "301", "not running", "lkstopped"), check("s3", 3, "301", "running", "lkstopped")}, failed,
         "s4:1,s3:0"},
        {6, "Processes", 15, "<criteria>!p2 &amp; p1</criteria>",
         {check("p1", 4, "401", "running", "lk-guard.exe"), check("p2", 4, "401", "running", "absent.exe")}, 0,
         "p1:1,p2:0"},
        {7, "No USB storage", 14, "<optional>0</optional>", {check("u1", 11, "1101", "", "")}, failed, "u1:-1"},
        {8, "Server says", 15, "<optional>0</optional><criteria>(v1 &amp; !v0)</criteria>",
         {check("v1", 15, "1501", "", "", "1", "1"), check("v0", 15, "1501", "", "", "0", "1")}, 0, "v1:1,v0:0"},
        {9, "Audit", 15, "<optional>2</optional>", {check("a1", 2, "201", "exists", fix)}, failed, "a1:-1"},
        {10, "Patches", 11, "<optional>0</optional>", {check("pm", 9, "902", "", "")}, failed, "pm:0"},
        {11, "Fetch fix", 1, "<optional>0</optional><path>http://127.0.0.1:1/fix.cfg</path>",
         {check("x1", 2, "201", "exists", fix)}, failed, "x1:0"},
        {12, "Read the notice", 3, "<remediation_retry>2</remediation_retry><remediation_delay>1</remediation_delay>",
         {check("n1", 2, "201", "exists", notice)}, failed, "n1:0"},
        {13, "Open the help", 2, std::string("<path>") + "http://127.0.0.1:1/help?topic=posture" + "</path>",
         {check("h1", 15, "1501", "", "", "0", "1")}, failed, "h1:0"},
        {14, "Start the guard", 9,
         "<optional>0</optional><cmd><id>1</id><fileroot>" + tree_ / "/opt/Probe" +
             "</fileroot><filepath>/lk-probe</filepath><fileparams>mark=" + mark() + "</fileparams></cmd>",
         {check("g1", 2, "201", "exists", mark())}, failed, "g1:0"},
    };
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- issued for session s1 -->\n"
                       "<dovivuzededar><version>3</version><key>K&amp;1</key>";
    for (const Requirement& r : policy) {
        text += "<package><id>" + std::to_string(r.id) + "</id><name>" + r.name + "</name><description>do " +
                r.name + "</description><type>" + std::to_string(r.type) + "</type>" + r.fields;
        for (const std::string& c : r.checks)
            text += c;
        text += "</package>";
    }
    text += "</dovivuzededar>";

    // The pass: progress for each requirement of the static mode, the
    // administrator's one in the elevated process, then the report.
    loop_->post(TavMsg(MSG_SP_START_CHK, command(0, text)));
    const TavMsgPostureResult done = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_DONE, 1, 60s));
    const auto updates = seen().seen(MSG_PS_CHK_UPDATE);
    // Neither the dynamic (USB) nor the audit requirement.
    ASSERT_EQ(updates.size(), policy.size() - 2);
    EXPECT_EQ(decoded<TavMsgPostureResult>(updates.back()).count, static_cast<int>(policy.size() - 2));
    EXPECT_EQ(seen().seen(MSG_PA_START_POSTURE_ELEVATED).size(), 1u);
    ASSERT_EQ(seen().seen(MSG_PE_CHK).size(), 1u);
    EXPECT_EQ(decoded<TavMsgPostureCommand>(seen().seen(MSG_PE_CHK)[0]).item, 10);
    ASSERT_EQ(seen().seen(MSG_EP_CHK_UPDATE).size(), 1u);
    const pid_t elevated = static_cast<pid_t>(loop_->call([] { return posture_process_id(true); }));
    ASSERT_NE(elevated, 0);
    EXPECT_EQ(lktest::status_line(elevated, "Uid"), "0 0 0 0");

    ASSERT_EQ(done.items.size(), policy.size());
    std::string expected = "key=K&1\nsys_name=PC-A<&'\">\nsys_user=nobody\nsys_user_domain=PC-A<&'\">\n";
    for (size_t i = 0; i < policy.size(); ++i) {
        const Requirement& r = policy[i];
        EXPECT_EQ(done.items[i].id, r.id);
        EXPECT_EQ(done.items[i].status, r.result) << r.name;
        EXPECT_EQ(done.items[i].description, "do " + r.name);
        expected += "package " + std::to_string(r.id) + " " + (r.result == 0 ? "1" : "0") + " " + r.statuses + "\n";
    }
    // The USB requirement is dynamic and tells the user what the policy forbids.
    for (const TavMsgRqmtItem& item : done.items) {
        EXPECT_EQ(item.isDynamic, item.id == 7 ? 1 : 0) << item.id;
        EXPECT_EQ(item.m_strPreRemMsg, item.id == 7 ? "IT policy prohibits the use of USB storage devices." : "");
    }
    EXPECT_EQ(done.items[0].isRemdReq, 0);
    EXPECT_EQ(done.items[0].enforce, 0);
    std::string why;
    EXPECT_TRUE(valid(done.report, "posture_report.xsd", &why)) << why << done.report;
    EXPECT_EQ(py_oracle::run(kReader, done.report), expected);
    // The host is upper-cased before it is escaped.
    EXPECT_NE(done.report.find("<sys_name>PC-A&lt;&amp;&#39;&quot;&gt;</sys_name>"), std::string::npos);

    // The dynamic pass: the USB requirement alone, which the stick fails.
    loop_->post(TavMsg(MSG_SP_START_DYN_CHK, command(0)));
    TavMsgPostureResult dynamic = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_DONE, 2));
    EXPECT_EQ(decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_UPDATE, updates.size() + 1)).id, 7);
    EXPECT_NE(dynamic.report.find("<package><id>7</id><status>0</status><check><chk_id>u1</chk_id><chk_status>0"),
              std::string::npos)
        << dynamic.report;

    // Remediations, each as the state machine asks, then a check of it.
    auto remediation = [&](size_t n) { return decoded<TavMsgRemediationUpdate>(seen().wait_for(MSG_PS_RMD_UPDATE, n)); };
    auto recheck = [&](int id, size_t n) {
        loop_->post(TavMsg(MSG_SP_START_CHK, command(id)));
        TavMsgPostureResult r = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_UPDATE, n));
        EXPECT_EQ(r.id, id);
        return r.items.empty() ? -1 : r.items[0].status;
    };
    size_t updatesSeen = updates.size() + 1;
    // The file to fetch is handed on; once the user has it, it passes.
    loop_->post(TavMsg(MSG_SP_RMD, command(11)));
    TavMsgRemediationUpdate u = remediation(1);
    EXPECT_EQ(u.id, 11);
    EXPECT_EQ(u.status, 14);
    EXPECT_EQ(u.url, "http://127.0.0.1:1/fix.cfg");
    EXPECT_EQ(recheck(11, ++updatesSeen), failed);
    int status = -1;
    lktest::run("cp " + q("/opt/App/app.cfg") + " " + lktest::shell_quote(fix), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(recheck(11, ++updatesSeen), 0);
    // The audit pass finds the file too.
    loop_->post(TavMsg(MSG_SP_START_AUDIT, command(0)));
    TavMsgPostureResult audit = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_DONE, 3));
    EXPECT_NE(audit.report.find("<package><id>9</id><status>1</status><check><chk_id>a1</chk_id><chk_status>1"),
              std::string::npos)
        << audit.report;

    // The local check's message, tried three times a second apart.
    const auto before = std::chrono::steady_clock::now();
    loop_->post(TavMsg(MSG_SP_RMD, command(12)));
    u = remediation(2);
    EXPECT_EQ(u.id, 12);
    EXPECT_EQ(u.status, 30);
    EXPECT_EQ(u.url, "do Read the notice");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);

    // The page opens in the browser the registry names, as the session's user.
    loop_->post(TavMsg(MSG_SP_RMD, command(13)));
    u = remediation(3);
    EXPECT_EQ(u.id, 13);
    EXPECT_EQ(u.status, 0);
    std::vector<pid_t> pages;
    EXPECT_TRUE(lktest::wait_until([&] { return !(pages = lkagent::processes_with({browser(), "", kHelpPage})).empty(); }));
    if (!pages.empty()) {
        EXPECT_EQ(lktest::status_line(pages[0], "Uid"), "65534 65534 65534 65534");
    }

    // A program to launch, for a user who is no administrator: the elevated
    // process launches it (the user's process answers "launched" at once).
    loop_->post(TavMsg(MSG_SP_RMD, command(14)));
    u = remediation(4);
    EXPECT_EQ(u.id, 14);
    EXPECT_EQ(u.status, 25);
    u = remediation(5);
    EXPECT_EQ(u.id, 14);
    EXPECT_EQ(u.status, 0);
    ASSERT_EQ(seen().seen(MSG_PE_RMD).size(), 1u);
    ASSERT_TRUE(lktest::wait_until([&] { return !lktest::read_file(mark()).empty(); }));
    const pid_t launched = std::atoi(lktest::read_file(mark()).c_str());
    EXPECT_EQ(lktest::status_line(launched, "Uid"), "0 0 0 0");
    EXPECT_EQ(recheck(14, ++updatesSeen), 0);

    // Elevated work that is not the policy's, or not as the policy gives it,
    // is not relayed to the elevated process.
    std::vector<std::string> packages;
    ASSERT_TRUE(PostureInfo::PackageTexts(text, packages));
    ASSERT_EQ(packages.size(), policy.size());
    std::string launch;
    for (const std::string& p : packages)
        if (p.find("<id>14</id>") != std::string::npos)
            launch = p;
    ASSERT_FALSE(launch.empty());
    std::string changed = launch;
    changed.replace(changed.find("mark="), 5, "exit=3 mark=");
    const std::string forged = "<package><id>99</id><type>9</type><cmd><id>1</id><fileroot>/bin</fileroot>"
                               "<filepath>/sh</filepath><fileparams>-c id</fileparams></cmd></package>";
    struct Forgery {
        uint32_t type;
        int item;
        std::string package;
    } forgeries[] = {{MSG_PE_RMD, 99, forged}, {MSG_PE_RMD, 14, changed}, {MSG_PE_CHK, 13, launch},
                     {MSG_PE_RMD, 14, launch + " "}};
    for (const Forgery& f : forgeries) {
        loop_->post(TavMsg(f.type, command(f.item, f.package, 0)));
        ASSERT_TRUE(lktest::wait_until([&] {
            return logged(QX_LOG_ERROR, std::string("Refused ") + msgTypeToString(f.type) + " for requirement " +
                                            std::to_string(f.item) + ": not a requirement of the session's policy");
        }));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen().seen(MSG_EP_RMD_UPDATE).size(), 1u);
    EXPECT_EQ(seen().seen(MSG_EP_CHK_UPDATE).size(), 1u);

    // The monitor: the hardware inventory whole, then what changed.
    const std::string monitor = "<package><id>20</id><name>Inventory</name><type>15</type>"
                                "<check><id>hw</id><category>14</category><type>1401</type>"
                                "<evaluation>periodic</evaluation></check></package>";
    loop_->post(TavMsg(MSG_SP_START_MONITOR, command(0, monitor)));
    TavMsgPostureResult first = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_MONITOR_DONE, 1));
    EXPECT_TRUE(valid(first.report, "monitor_report.xsd", &why)) << why << first.report;
    EXPECT_EQ(first.report.rfind("<report><version>1000</version><package><id>20</id><status>1</status><check>"
                                 "<chk_id>hw</chk_id><diff>0</diff><device>",
                                 0),
              0u)
        << first.report;
    EXPECT_NE(first.report.find("<id>USB\\\\VID_0781&amp;PID_5581\\\\4C530001230516108194</id>"), std::string::npos);
    // The receiver gets another name.
    lktest::write_file(tree_ / "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/product", "Unifying Receiver\n");
    loop_->post(TavMsg(MSG_SP_START_MONITOR, command(0)));
    TavMsgPostureResult second = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_MONITOR_DONE, 2));
    EXPECT_TRUE(valid(second.report, "monitor_report.xsd", &why)) << why << second.report;
    EXPECT_NE(second.report.find("<chk_id>hw</chk_id><diff>1</diff>"), std::string::npos) << second.report;
    EXPECT_NE(second.report.find("<device><category>USB</category><id>USB\\\\VID_046D&amp;PID_C52B&amp;MI_01\\\\6&amp;1&amp;3"
                                 "&amp;0001</id><name>Unifying Receiver</name></device>"),
              std::string::npos)
        << second.report;
}

}  // namespace

int main(int argc, char** argv)
{
    // The session's user runs the posture program: from a checkout under a
    // folder closed to that user, it could not.
    lktest::run_from_open_stage(argv, {"lukovaposture.exe", "lukovaposture.exe.sig", "lukovauac.exe", "lukovauac.exe.sig",
                                       LUKOVA_BINARY_DIR "/standins/bin/libluruntime.so"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
