// The security-product remediations over the signed SDK stand-ins: for each
// kind, the requirement's checks are evaluated on the fixture machine, the
// remediation runs, and the table holds its result, the SDK calls it made,
// whether the requirement passes when checked again on the machine the SDK
// changed, and the process that remediates. Terminating, blocking USB and the
// assessment library's share (its success code and the usage records of a
// failed requirement, read back by a strict bencode reader) follow.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "libopswat/Opswat.h"
#include "libposture/PostureInfo.h"
#include "libposture/RqmtOpswat.h"
#include "libposture/products/opswat_support.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "support/processes.h"
#include "support/py_oracle.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using lktest::CheckSpec;

const char kLater[] = "later than or same as";

std::string tag(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + lktest::xml_text(text) + "</" + name + ">";
}

std::string check(const CheckSpec& spec, const std::string& id = "c1") { return lktest::check_xml(spec, id); }

// The requirement of the type, read from the package's children.
std::unique_ptr<Rqmt> make_rqmt(int type, const std::string& children)
{
    const std::string xml = "<package><id>7</id><name>R</name><type>" + std::to_string(type) + "</type>" + children +
                            "</package>";
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    if (doc.Error() || doc.RootElement() == nullptr) return nullptr;
    std::unique_ptr<Rqmt> r(PostureInfo::createRqmtObj(type));
    if (r) r->populateData(doc.RootElement()->FirstChild());
    return r;
}

std::string hex(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

// "<product id> <version> <remediation> <status>" for each remediation in a
// usage record, read by the strict bencode reader of tests/libopswat/data.
std::string remediation_marks(const std::string& bencode)
{
    const std::string file = py_oracle::scratch_file(bencode);
    int status = -1;
    const std::string json = lktest::run(
        "/usr/bin/python3 " + lktest::shell_quote(std::string(LUKOVA_SOURCE_DIR) + "/tests/libopswat/data/bdecode.py") +
            " " + file + " </dev/null",
        &status);
    std::remove(file.c_str());
    return py_oracle::run(R"PY(
import json, sys
doc = json.loads(sys.stdin.read())
for lib, products in sorted(doc.get("Versions", {}).items()):
    for pid, product in sorted(products.items()):
        for version in product.get("Product-Version", []):
            for kind, r in sorted(version.get("Remediation", {}).items()):
                print(pid, version.get("Version"), kind, r.get("Remed-Status"))
)PY",
                          json);
}

struct Case {
    std::string name;
    int type;
    std::string children;  // the package's fields and checks
    int result;
    std::string calls;
    const char* after = "";  // "pass" or "fail": the requirement checked again
    int module = RQMT_MODULE_ELEVATED;
    std::string extra = "";  // further members of the machine
};

class OpswatRemediationTest : public lktest::SdkMachine {
protected:
    // Each case as "result calls | after | module" in one child.
    void expectAll(const std::vector<Case>& cases)
    {
        const std::string out = in_child([&](std::string& text) {
            for (const Case& c : cases) {
                sdk4("", c.extra);
                g_reloadOpswatProducts = g_reloadOpswatApplications = true;
                auto r = make_rqmt(c.type, c.children);
                REQUIRE(dynamic_cast<RqmtOpswat*>(r.get()) != nullptr);
                r->doCheck();
                int module = -1;
                std::string info = "kept";
                REQUIRE(r->getRemProcModuleInfo(module, info) == 0);
                REQUIRE(info == "kept");
                clear_journal();
                const int result = r->doRemediate();
                std::string line = c.name + "\t" + hex(result) + " " + calls();
                g_reloadOpswatProducts = g_reloadOpswatApplications = true;
                line += std::string(" | ") + (r->doCheck() == 0 ? "pass" : "fail") + " | " + std::to_string(module);
                text += line + "\n";
            }
            return std::string();
        });
        std::string expected;
        for (const Case& c : cases)
            expected += c.name + "\t" + hex(c.result) + " " + c.calls + " | " + c.after + " | " +
                        std::to_string(c.module) + "\n";
        EXPECT_EQ(out, expected);
    }

};

const std::string kDefsBelow = check({5, "502", kLater, "1001", "1.3", "3"});

TEST_F(OpswatRemediationTest, DefinitionsPatchesAndStates)
{
    const std::string pmOff = check({9, "903", kLater, "2003", "1.0", "3"});
    const std::string patched = check({9, "902", kLater, "2002", "7.0", "3"});
    expectAll({
        {"AMDef: the failed check's product", 4, kDefsBelow, 0, "1003:11", "pass"},
        {"AMDef: every alternative", 4, check({5, "506", "", "", "1002|^3|^1.0|!|1001|^3|^9", "2"}), 0,
         "1003:12,1003:11", "fail"},
        {"AMDef: nothing failed, nothing to do", 4, check({5, "502", kLater, "1001", "1.0", "3"}), 0x300001a, "",
         "pass"},
        {"AMDef: an update that fails", 4, kDefsBelow, 0x3000012, "1003:11", "fail", 1,
         R"("errors": {"1003": -22})"},
        {"PMUpdate: the agent the path names", 11, tag("path", "2002") + patched, 0, "1013:14,1014:14", "pass"},
        {"PMUpdate: no such agent", 11, tag("path", "9999") + patched, 0x300001a, "", "fail"},
        {"PMEnable", 12, tag("path", "2003") + pmOff, 0, "1021:18", "pass"},
        {"PMActivateGUI", 13, tag("path", "2002") + pmOff, 0, "102:14", "fail"},
        {"AMEnable: the product when its version matches", 19,
         tag("productId", "1002") + tag("version", "^2\\.") +
             check({5, "503", "", "", "", "", tag("productId", "1002")}),
         0, "1005:12", "pass"},
        {"AMEnable: version not matched", 19, tag("productId", "1002") + tag("version", "^3"), 0x300001a, "D", "pass"},
        {"AMEnable: no version", 19, tag("productId", "1002"), 0x300001a, "D", "pass"},
        // A failed "some product installed" check is remediated in the
        // user's process.
        // The check after the failed one was not evaluated: it counts as failed.
        {"AMDef after a failed 505", 4, check({5, "505", "", "99", "false", "5"}) + kDefsBelow, 0, "1003:11", "fail",
         RQMT_MODULE_POSTURE},
    });
}

TEST_F(OpswatRemediationTest, FirewallsAndFolding)
{
    const std::string wallOn = check({13, "1301", "", "", "", "", tag("productId", "1003")});
    expectAll({
        {"any vendor: every firewall", 18, tag("vendorId", "any") + wallOn, 0, "1015:13,1015:17", "pass"},
        {"a vendor's firewalls", 18, tag("vendorId", "7") + tag("productId", "ANY") + wallOn, 0, "1015:13", "pass"},
        {"the named one, version matched", 18, tag("productId", "1003") + tag("version", "^2") + wallOn, 0, "1015:13",
         "pass"},
        {"the named one, version not matched", 18, tag("productId", "1003") + tag("version", "^9") + wallOn, 0x300001a,
         "", "fail"},
        {"no tags", 18, wallOn, 0x300001a, "", "fail"},
        {"not found, then access denied", 18, tag("vendorId", "ANY") + wallOn, 0x3000012, "1015:13,1015:17", "fail", 1,
         R"("errors": {"1015:13": -28, "1015:17": -22})"},
        {"a failure, then a success", 18, tag("vendorId", "ANY") + wallOn, 0, "1015:13,1015:17", "fail", 1,
         R"("errors": {"1015:13": -22})"},
        {"no support", 18, tag("vendorId", "ANY") + wallOn, 0x3000013, "1015:13,1015:17", "fail", 1,
         R"("errors": {"1015": -11})"},
        {"a general error", 18, tag("vendorId", "ANY") + wallOn, 0x3000014, "1015:13,1015:17", "fail", 1,
         R"("errors": {"1015": -1})"},
    });
}

TEST_F(OpswatRemediationTest, Applications)
{
    const std::string installed = check({12, "1201", "", "", "", "", tag("productId", "501") + tag("version", ".*")});
    expectAll({
        {"uninstall the matching version", 16, tag("productId", "501") + tag("version", "^2") + installed, 0,
         "D,40000:31", "pass"},
        {"no version matched", 16, tag("productId", "501") + tag("version", "^9") + installed, 0x300001a, "D",
         "fail"},
        {"the inventory unreadable", 16, tag("productId", "501") + tag("version", ".*") + installed, 0x300001a,
         "D,100001", "fail", 1, R"("errors": {"100001": -1})"},
        {"an uninstaller that fails", 16, tag("productId", "501") + tag("version", ".*") + installed, 0x3000012,
         "D,40000:31", "fail", 1, R"("errors": {"40000": -22})"},
        {"terminate, nothing matched", 17, tag("productId", "502") + tag("version", "^9"), 0x300001a, "D,100001",
         "pass"},
    });
}

// Terminating goes by the processes' ids, and only a process that still runs
// the application's file is ended.
TEST_F(OpswatRemediationTest, TerminateEndsTheApplicationsOwnProcessesOnly)
{
    const std::string editor = root_ / "/opt/editor/editor";
    const pid_t mine = start("/opt/editor/editor");
    const pid_t other = start("/opt/other/other");
    auto apps = [&](const std::vector<pid_t>& pids) {
        std::string procs;
        for (pid_t p : pids)
            procs += std::string(procs.empty() ? "" : ",") + R"({"process_id": )" + std::to_string(p) +
                     R"(, "file_path": ")" + editor + R"("})";
        return R"("applications": [{"signature": 31, "product": {"id": 501, "name": "Editor"},
                  "vendor": {"id": 5, "name": "Ink"}, "version": "2.0", "running": true,
                  "running_processes": [)" +
               procs + "]}]";
    };
    const std::string running =
        check({12, "1202", "", "", "", "", tag("productId", "501") + tag("version", ".*")});
    const std::string fields = tag("productId", "501") + tag("version", "2") + running;
    // The other program's process is listed under the editor's file: spared.
    expectAll({{"kill", 17, fields, 0, "D,103:31", "fail", 1, apps({mine, other})}});
    int status = 0;
    ASSERT_EQ(waitpid(mine, &status, 0), mine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(lktest::alive(other));

    const pid_t again = start("/opt/editor/editor");
    expectAll({{"kill again", 17, fields, 0, "D,103:31", "pass", 1, apps({again})}});
    ASSERT_EQ(waitpid(again, &status, 0), again);
    EXPECT_TRUE(lktest::alive(other));
}

// USB storage is blocked in the machine root's sysfs: the USB devices below
// the volumes the failed check found lose their authorization, and the
// volumes count as blocked from then on.
TEST_F(OpswatRemediationTest, UsbBlockingDeauthorizesTheDevicesBelowTheVolumes)
{
    const std::string usb = check({11, "1101", "", "", "", ""});
    const std::string hub = root_ / "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    expectAll({
        {"no failed USB check", 14, "", 0, "D", "pass"},
        {"block both", 14, usb, 0, "D,29010,29015,29010,29015", "pass"},
    });
    EXPECT_EQ(lktest::read_file(hub + "/1-1/authorized"), "0\n");
    EXPECT_EQ(lktest::read_file(hub + "/1-2/authorized"), "0\n");
    EXPECT_EQ(lktest::read_file(hub + "/1-3/authorized"), "1\n");  // the keyboard is left alone

    // Outside a machine root the SDK blocks nothing.
    lktest::write_file(hub + "/1-1/authorized", "1\n");
    const std::string out = in_child([&](std::string& text) {
        sdk4();
        auto r = make_rqmt(14, usb);
        r->doCheck();
        REQUIRE(COpswat::GetInstance() != nullptr);
        unsetenv("LUKOVA_ROOT");
        text = hex(r->doRemediate());
        return std::string();
    });
    EXPECT_EQ(out, hex(0x3000012));
    EXPECT_EQ(lktest::read_file(hub + "/1-1/authorized"), "1\n");

    // An attribute that is a link out of the root is not written through.
    testpki::TempDir elsewhere;
    const std::string outside = elsewhere / "authorized";
    lktest::write_file(outside, "1\n");
    std::filesystem::remove(hub + "/1-1/authorized");
    std::filesystem::create_symlink(outside, hub + "/1-1/authorized");
    expectAll({{"the stick's attribute a link", 14, usb, 0x3000012, "D,29010,29015", "fail"}});
    EXPECT_EQ(lktest::read_file(outside), "1\n");
}

TEST_F(OpswatRemediationTest, WithoutAFacade)
{
    install_waapi("maker");
    expectAll({
        {"AMDef", 4, kDefsBelow, 0x3000014, "", "fail"},
        {"FWEnable", 18, tag("vendorId", "any"), 0x3000014, "", "pass"},
        {"USBBlock", 14, check({11, "1101", "", "", "", ""}), 0x3000014, "", "fail"},
    });
}

TEST_F(OpswatRemediationTest, InstructionKeys)
{
    for (auto [type, mandatory, optional, manual] :
         std::vector<std::tuple<int, const char*, const char*, const char*>>{
             {4, "rem_inst_mandatory_opswat_av", "rem_inst_optional_opswat_av", "rem_inst_auto_opswat_av"},
             {7, "rem_inst_mandatory_opswat_as", "rem_inst_optional_opswat_as", "rem_inst_auto_opswat_as"},
             {18, "rem_inst_unknown", "rem_inst_unknown", "rem_inst_unknown"}}) {
        auto r = make_rqmt(type, "");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->remInstMandatory(), mandatory);
        EXPECT_EQ(r->remInstOptional(), optional);
        EXPECT_EQ(r->remInstManual(), manual);
        EXPECT_EQ(r->severity, 4);
    }
}

// The older generation: anti-virus definitions of a vendor's products,
// anti-spyware ones by product id.
TEST_F(OpswatRemediationTest, OlderGenerationUpdatesAntiVirusAndAntiSpyware)
{
    manifest("3.6.1");
    const std::string out = in_child([&](std::string& text) {
        auto r = make_rqmt(4, check({5, "502", kLater, "Old", "600", "3", "<param_type>0</param_type>"}));
        g_reloadOpswatProducts = true;
        r->doCheck();
        clear_journal();
        text = hex(r->doRemediate());
        REQUIRE(g_opswatV3);
        // Anti-spyware by product id.
        auto as = make_rqmt(7, check({6, "602", kLater, "44", "99", "3", "<param_type>1</param_type>"}));
        as->doCheck();
        text += " " + hex(as->doRemediate());
        for (const std::string& line : journal("invoke"))
            if (line.find(" 0,5 ") != std::string::npos) text += " updated " + line.substr(0, line.find(' '));
        return std::string();
    });
    EXPECT_EQ(out, "0x0 0x0 updated 41 updated 44");
}

// With the assessment library in charge it remediates what it knows (32,
// which a later failure does not undo), and a failed requirement's products
// go to the usage statistics, also in a process where no remediation ran.
TEST_F(OpswatRemediationTest, TheAssessmentLibrarysShare)
{
    settings("<ASMode>3</ASMode>");
    root_.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Feedwell/moduledata");
    const std::string out = in_child([&](std::string& text) {
        opswat_test::UsageRecorder agent;
        sdk4("", R"("errors": {"1015:17": -22})");
        g_reloadOpswatProducts = true;
        const std::string wallOn = check({13, "1301", "", "", "", "", tag("productId", "1003")});
        auto fw = make_rqmt(18, tag("vendorId", "any") + wallOn);
        fw->doCheck();
        agent.take();
        text += "FWEnable " + hex(fw->doRemediate()) + "\n";
        for (const auto& d : agent.take()) text += remediation_marks(d.strData);
        for (const auto& d : agent.take()) text += remediation_marks(d.strData);

        // Statistics of failed requirements: the products both sources know.
        struct {
            int type;
            std::string children;
        } failed[] = {{18, tag("vendorId", "any") + wallOn},
                      {4, kDefsBelow},
                      {11, tag("path", "2002") + check({9, "902", kLater, "2002", "7.0", "3"})},
                      {12, tag("path", "2002")}};
        for (const auto& f : failed) {
            auto r = make_rqmt(f.type, f.children);
            r->doCheck();
            agent.take();
            r->PrepareRemedDataForPhoneHome();
            text += "record " + Rqmt::remediationKindName(f.type) + "\n";
            for (const auto& d : agent.take()) text += remediation_marks(d.strData);
        }
        return std::string();
    });
    EXPECT_EQ(out,
              "FWEnable 0x20\n"
              "1003 2.1 Firewall-State-Change API-Success\n"
              "record FWEnable\n"
              "1003 2.1 Firewall-State-Change Check-Failed\n"
              "record AMDef\n"
              "1001 4.18.2 DefUpdate Check-Failed\n"
              "record PMUpdate\n"
              "2002 7.1 Patch-Management-Remediation Check-Failed\n"
              "record PMEnable\n");
}

// The statistics look at the installed generation themselves: in the
// user's process, where no remediation ran, the older SDK's anti-virus
// product is found by its vendor's name.
TEST_F(OpswatRemediationTest, StatisticsOfTheOlderGenerationInAFreshProcess)
{
    manifest("3.6.1");
    settings("<ASMode>3</ASMode>");
    root_.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Feedwell/moduledata");
    const std::string out = in_child([&](std::string& text) {
        opswat_test::UsageRecorder agent;
        REQUIRE(!g_opswatV3);
        g_reloadOpswatProducts = true;
        auto r = make_rqmt(4, check({5, "502", kLater, "Old", "600", "3", "<param_type>0</param_type>"}));
        r->doCheck();
        agent.take();
        r->PrepareRemedDataForPhoneHome();
        for (const auto& d : agent.take()) text += remediation_marks(d.strData);
        return std::string();
    });
    EXPECT_EQ(out, "41 8.0 default Check-Failed\n");
}

}  // namespace
