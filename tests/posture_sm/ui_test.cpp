// The step list that drives the progress figures and the remediation order,
// and the session's messages to the user interface as they reach the
// interface's module through the router; texts through a catalogue that GNU
// msgfmt compiled.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SM/sm_router.h"
#include "libcommon/gettext/qx_gettext.h"
#include "libcommoncpp/UserSession.h"
#include "messages/tav_msg_types.h"
#include "posture_sm/Authenticator.h"
#include "support/lukova_root.h"

namespace {

TavMsgRqmtItem item(int32_t id, int32_t enforce, int32_t status, int32_t dynamic = 0)
{
    TavMsgRqmtItem i;
    i.id = id;
    i.enforce = enforce;
    i.status = status;
    i.isDynamic = dynamic;
    i.name = "R" + std::to_string(id);
    return i;
}

TavMsgPostureResult result(std::vector<TavMsgRqmtItem> items, const std::string& report = "<r/>")
{
    TavMsgPostureResult r;
    r.items = std::move(items);
    r.report = report;
    return r;
}

std::vector<int32_t> ids(const std::vector<TavMsgRqmtItem>& items)
{
    std::vector<int32_t> out;
    for (const auto& i : items)
        out.push_back(i.id);
    return out;
}

}  // namespace

using smtest::decoded;

TEST(StepListTest, ListsOrderAndVerdict)
{
    PostureStepList list;
    EXPECT_EQ(list.verdict(), VERDICT_NO_REPORT);
    list.setResult(result({item(1, RQMT_OPTIONAL, 1), item(2, RQMT_AUDIT, 1), item(3, RQMT_MANDATORY, 0),
                           item(4, RQMT_MANDATORY, 3), item(5, RQMT_OPTIONAL, 0), item(6, RQMT_MANDATORY, 1)}));
    EXPECT_EQ(ids(list.fullList()), (std::vector<int32_t>{3, 4, 6, 1, 5}));
    EXPECT_EQ(ids(list.remediationList()), (std::vector<int32_t>{4, 6, 1}));
    EXPECT_EQ(list.failingMandatory(), 2u);
    EXPECT_EQ(list.failingOptional(), 1u);
    EXPECT_TRUE(list.hasAuditItems());
    EXPECT_EQ(list.verdict(), VERDICT_MANDATORY_FAILING);
    EXPECT_EQ(list.position(6), 2);
    EXPECT_EQ(list.position(1), 1);
    EXPECT_EQ(list.position(3), 0);

    // The cursor walks the failing items; passed ones are stepped over.
    EXPECT_EQ(list.currentItem(), nullptr);
    EXPECT_EQ(list.nextRemediationItem()->id, 4);
    EXPECT_EQ(list.updateItem(6, 0, "<new/>"), 0);
    EXPECT_EQ(list.report(), "<new/>");
    EXPECT_EQ(list.nextRemediationItem()->id, 1);
    EXPECT_EQ(list.nextRemediationItem(), nullptr);
    EXPECT_EQ(list.nextRemediationItem()->id, 4);  // from the end: the first again
    EXPECT_EQ(list.updateItem(99, 0, ""), -1);
    EXPECT_EQ(list.remediationProgress(), 30 + 40 * 1 / 3);

    EXPECT_EQ(list.updateItem(4, 0, ""), 0);
    EXPECT_EQ(list.verdict(), VERDICT_OPTIONAL_FAILING);
    EXPECT_EQ(list.updateItem(1, 0, ""), 0);
    EXPECT_EQ(list.verdict(), VERDICT_COMPLIANT);

    // All passing: an empty remediation list.
    PostureStepList passing;
    passing.setResult(result({item(1, RQMT_MANDATORY, 0), item(2, RQMT_AUDIT, 0)}));
    EXPECT_EQ(passing.verdict(), VERDICT_COMPLIANT);
    EXPECT_TRUE(passing.remediationList().empty());
    EXPECT_EQ(passing.remediationProgress(), 70);
    passing.setStage(STAGE_AUDIT);
    EXPECT_EQ(passing.remediationProgress(), 90);
}

TEST(StepListTest, StagesAndProgress)
{
    struct Case {
        const char* name;
        std::vector<TavMsgRqmtItem> items;
        std::vector<int32_t> stages;  // after each nextStage
        bool dynamic;
    } cases[] = {
        {"dynamic and audit", {item(1, RQMT_MANDATORY, 1, 1), item(2, RQMT_AUDIT, 0)}, {1, 2, 2}, true},
        {"audit only", {item(1, RQMT_MANDATORY, 1), item(2, RQMT_AUDIT, 0)}, {2, 2}, false},
        {"dynamic audit", {item(1, RQMT_AUDIT, 0, 1)}, {2}, true},
        {"plain", {item(1, RQMT_MANDATORY, 1)}, {0, 0}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PostureStepList list;
        list.setResult(result(c.items));
        for (int32_t stage : c.stages)
            EXPECT_EQ(list.nextStage(), stage);
        EXPECT_EQ(list.isDynamic(), c.dynamic);
        EXPECT_EQ(list.stage() == STAGE_DYNAMIC, c.dynamic);
    }

    PostureStepList list;
    struct Band {
        int32_t stage;
        int index, count, progress;
    } bands[] = {{0, 0, 4, 10}, {0, 2, 4, 20}, {0, 4, 4, 30}, {0, 3, 0, 10},
                 {1, 1, 3, 73}, {2, 3, 3, 80}, {3, 5, 0, 70}};
    for (const auto& b : bands) {
        list.setStage(b.stage);
        EXPECT_EQ(list.checkProgress(b.index, b.count), b.progress) << b.stage << " " << b.index;
    }
    // The monitoring request is taken in the first stage only.
    TavMsgPostureResult r = result({item(1, RQMT_MANDATORY, 0)});
    r.isMonitorReq = 1;
    list.clear();
    list.setStage(STAGE_AUDIT);
    list.setResult(r);
    EXPECT_FALSE(list.monitoringRequested());
    list.clear();
    list.setResult(r);
    EXPECT_TRUE(list.monitoringRequested());
}

TEST(SessionUITest, StepStatusesPopupsAndNotification)
{
    smtest::Recorder ui, timers, posture;
    Authenticator a;
    {
        smtest::Router router{{SLOT_UI, &ui}, {SLOT_SM_TIMERS, &timers}, {SLOT_POSTURE, &posture}};
        router.at(0, [&] {
            a.stepList.setResult(result({item(7, RQMT_MANDATORY, 3)}));
            a.sendUIStatus("Scanning system ...", "", 10, 3);  // verdict 2: not compliant
            a.sendUIStatus("", "", -1, 16);                    // not remembered
            a.resendUIStatus();
            a.authStatus = AUTH_AUTHORIZED;
            a.resendUIStatus();  // compliant now
            a.sendSlideUpUIMsg("In grace period.", 7);
            a.showPopup("Please reboot to finish the remediation process.", 2);
            TavMsgNotification n;
            n.m_strTitle = "T";
            n.m_strButtonLink = "https://help.example/";
            a.showCustomNotification(n);
            a.CustomNotificationCleanup();
            a.downloadUrl = "https://kova.example/files/fix.exe";
            a.saveAsPath = "/home/user/fix.exe";
            EXPECT_EQ(a.downloadFile(), 0);
            a.setupTimer(SM_RC_TMO_PRA, 0, "SM_RC_TMO_PRA");
            a.setupTimer(SM_RC_TMO_REM_CHECK, 2, "SM_RC_TMO_REM_CHECK");
            a.deleteTimer(0, "delete all timers (fresh login)");
        });
        router.runUntil(30);
    }

    const auto statuses = ui.of(MSG_SU_STEP_STATUS);
    ASSERT_EQ(statuses.size(), 4u);
    auto first = decoded<TavMsgStepStatus>(statuses[0]);
    EXPECT_EQ(first.Description1, "Scanning system ...");
    EXPECT_EQ(first.Progress, 10);
    EXPECT_EQ(first.Status, 3);
    EXPECT_EQ(first.Compliant, 1);
    EXPECT_EQ(first.StepNumber, -1);
    EXPECT_EQ(decoded<TavMsgStepStatus>(statuses[1]).Status, 16);
    auto again = decoded<TavMsgStepStatus>(statuses[2]);
    EXPECT_EQ(again.Description1, "Scanning system ...");  // the last real step
    EXPECT_EQ(again.Compliant, 1);
    EXPECT_EQ(decoded<TavMsgStepStatus>(statuses[3]).Compliant, 2);

    const auto popups = ui.of(MSG_SU_POPUP);
    ASSERT_EQ(popups.size(), 2u);
    auto slide = decoded<TavMsgPopup>(popups[0]);
    EXPECT_EQ(slide.Style, 9);
    EXPECT_EQ(slide.StepNumber, 7);
    EXPECT_EQ(slide.Text, "In grace period.");
    auto ok = decoded<TavMsgPopup>(popups[1]);
    EXPECT_EQ(ok.Style, 2);
    EXPECT_EQ(ok.StepNumber, -1);
    EXPECT_EQ(ok.ButtonValues, std::vector<int32_t>{1});
    EXPECT_EQ(ok.ButtonLabels, std::vector<std::string>{"OK"});

    // The notification: its texts, the requirements, then the window.
    std::vector<uint32_t> order;
    for (const auto& r : ui.received)
        if (r.message.type == MSG_SU_NOTIFICATION_DATA || r.message.type == MSG_SU_RMD_LIST ||
            r.message.type == MSG_SU_NOTIFICATION_WINDOW)
            order.push_back(r.message.type);
    EXPECT_EQ(order, (std::vector<uint32_t>{MSG_SU_NOTIFICATION_DATA, MSG_SU_RMD_LIST, MSG_SU_NOTIFICATION_WINDOW,
                                            MSG_SU_NOTIFICATION_WINDOW}));
    auto data = decoded<TavMsgNotification>(ui.of(MSG_SU_NOTIFICATION_DATA)[0]);
    EXPECT_EQ(data.m_strTitle, "T");
    EXPECT_EQ(data.m_strButtonLink, "https://help.example/");
    EXPECT_TRUE(data.m_bServertrusted);
    EXPECT_EQ(ids(decoded<TavMsgRemediationList>(ui.of(MSG_SU_RMD_LIST)[0]).Items), std::vector<int32_t>{7});
    EXPECT_EQ(ui.of(MSG_SU_NOTIFICATION_WINDOW)[0].message.payload, "Show");
    EXPECT_EQ(ui.of(MSG_SU_NOTIFICATION_WINDOW)[1].message.payload, "");
    EXPECT_FALSE(a.hasCustomNotification());

    // The posture process downloads.
    auto download = decoded<TavMsgHttpRequest>(posture.of(MSG_SP_HTTP_REQUEST).at(0));
    EXPECT_EQ(download.url, "https://kova.example/files/fix.exe");
    EXPECT_EQ(download.path, "/home/user/fix.exe");
    EXPECT_EQ(download.method, "get");
    EXPECT_EQ(download.pkt, "");

    // A timer of no time would fire on every turn of the loop: one second.
    const auto setups = timers.of(MSG_SH_P_SETUP_TIMER);
    ASSERT_EQ(setups.size(), 2u);
    auto pra = decoded<TavMsgTimer>(setups[0]);
    EXPECT_EQ(pra.sm, 1);
    EXPECT_EQ(pra.return_code, 503);
    EXPECT_EQ(pra.interval, 1u);
    EXPECT_EQ(pra.ev_str, "SM_RC_TMO_PRA");
    EXPECT_EQ(decoded<TavMsgTimer>(setups[1]).interval, 2u);
    auto all = decoded<TavMsgTimer>(timers.of(MSG_SH_P_DEL_TIMER).at(0));
    EXPECT_EQ(all.return_code, 0);
    EXPECT_EQ(all.ev_str, "delete all timers (fresh login)");
}

TEST(SessionUITest, TextsAreTranslatedBeforeTheyAreFormatted)
{
    lktest::LukovaRoot root;
    const std::string dir = root / "/l10n";
    std::filesystem::create_directories(dir + "/de/LC_MESSAGES");
    const std::string po = dir + "/de.po";
    lktest::write_file(po,
                       "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                       "msgid \"Checking requirement %d of %d.\"\nmsgstr \"Prüfe Anforderung %d von %d.\"\n\n"
                       "msgid \"OK\"\nmsgstr \"Gut\"\n\n"
                       "msgid \"Less than %d minutes left to make updates.\"\n"
                       "msgstr \"Noch %s Minuten.\"\n");
    int status = -1;
    lktest::run("msgfmt -o " + lktest::shell_quote(dir + "/de/LC_MESSAGES/Lumeno.mo") + " " +
                    lktest::shell_quote(po) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(qx_bindtextdomain("Lumeno", dir.c_str()), nullptr);
    qx_textdomain("Lumeno");
    SetLULocale("de");

    EXPECT_EQ(trf("Checking requirement %d of %d.", 2, 5), "Prüfe Anforderung 2 von 5.");
    EXPECT_EQ(tr("OK"), "Gut");
    // A translation that would read its arguments wrongly is not used.
    EXPECT_EQ(trf("Less than %d minutes left to make updates.", 10), "Less than 10 minutes left to make updates.");
    EXPECT_EQ(tr("Not in the catalogue"), "Not in the catalogue");

    smtest::Recorder ui;
    Authenticator a;
    {
        smtest::Router router{{SLOT_UI, &ui}};
        router.at(0, [&] { a.showPopup("Please reboot to finish the remediation process.", 2); });
        router.runUntil(20);
    }
    EXPECT_EQ(decoded<TavMsgPopup>(ui.of(MSG_SU_POPUP).at(0)).ButtonLabels, std::vector<std::string>{"Gut"});
    SetLULocale("");
    qx_unbind_textdomains();
    qx_textdomain("");
}
