// The posture machine's transition table: every (state, event) pair the
// engine looks up compared with the rows written out as a table in a data
// file, the look-up order through included states following the file; and
// navigations where the order of the included row sets decides.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SM/sm_router.h"
#include "messages/tav_msg_types.h"
#include "posture_sm/Authenticator.h"
#include "posture_sm/PostureActions.h"
#include "posture_sm/SMNavPosture.h"
#include "posture_sm/session_support.h"
#include "support/log_records.h"

using namespace session_test;

namespace {

const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GlobalEnv);

struct Row {
    std::vector<std::string> actions;
    std::vector<SMResultEntry> results;
};
struct State {
    std::vector<uint32_t> includes;
    std::map<uint32_t, Row> rows;
};

std::map<uint32_t, State> readTable()
{
    std::ifstream in(std::string(LUKOVA_TEST_DATA) + "/posture_table.txt");
    std::map<uint32_t, State> table;
    State* cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        if (line.rfind("state ", 0) == 0) {
            std::string word;
            uint32_t n = 0;
            s >> word >> n;
            cur = &table[n];
            for (uint32_t inc; s >> inc;)
                cur->includes.push_back(inc);
            continue;
        }
        uint32_t event = 0;
        std::string bar;
        s >> event >> bar;
        Row row;
        for (std::string w; s >> w && w != "|";)
            row.actions.push_back(w);
        std::string rest;
        std::getline(s, rest);
        std::istringstream rs(rest);
        for (std::string part; std::getline(rs, part, ';');) {
            std::istringstream ps(part);
            SMResultEntry e{};
            ps >> e.result >> e.nextState >> e.nextEvent;
            row.results.push_back(e);
        }
        cur->rows[event] = row;
    }
    return table;
}

// The row the engine must find: the state's own, else the first included
// state's, depth first.
const Row* expectedRow(const std::map<uint32_t, State>& table, uint32_t state, uint32_t event)
{
    auto it = table.find(state);
    if (it == table.end())
        return nullptr;
    auto own = it->second.rows.find(event);
    if (own != it->second.rows.end())
        return &own->second;
    for (uint32_t inc : it->second.includes)
        if (const Row* r = expectedRow(table, inc, event))
            return r;
    return nullptr;
}

// The navigation's steps from the engine's log: "<state> <event>".
std::vector<std::string> steps()
{
    std::vector<std::string> out;
    for (const auto& [level, text] : lktest::log_records()) {
        for (const char* prefix : {"Cur State = ", "New State = "}) {
            if (text.rfind(prefix, 0) != 0 || text.find("Unexpected Event Rcvd") != std::string::npos)
                continue;
            const size_t comma = text.find(", ");
            std::string event = text.substr(text.find("= ", comma) + 2);
            event.erase(event.find_last_not_of(' ') + 1);
            out.push_back(text.substr(std::string(prefix).size(), comma - std::string(prefix).size()) + " " +
                          event);
        }
    }
    return out;
}

std::string timer(int32_t code)
{
    TavMsgTimer t;
    t.sm = 1;
    t.return_code = code;
    std::string out;
    t.Encode(out);
    return out;
}

std::string response(const std::string& body, int32_t type = 0)
{
    TavMsgHttpResponse r;
    r.success = 1;
    r.pkt = body;
    r.type = type;
    std::string out;
    r.Encode(out);
    return out;
}

}  // namespace

TEST(PostureTableTest, EveryLookupMatchesTheTable)
{
    SMNavPosture* nav = SMNavPosture::getInstance();
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->getBuildStatus(), 0);
    const SMTable* t = nav->getTable();
    const auto table = readTable();
    ASSERT_EQ(table.size(), 29u);  // every state but 11, which has no rows

    size_t rows = 0;
    for (const auto& [state, s] : table) {
        rows += s.rows.size();
        const auto* includes = t->getIncludedStateList(state);
        EXPECT_EQ(includes ? *includes : std::vector<uint32_t>{}, s.includes) << "state " << state;
    }
    EXPECT_EQ(rows, 161u);

    for (uint32_t state = 0; state <= 29; ++state) {
        for (uint32_t event = 0; event <= 200; ++event) {
            SCOPED_TRACE("state " + std::to_string(state) + " event " + std::to_string(event));
            const Row* want = expectedRow(table, state, event);
            const auto* got = t->getSMEntries(state, event);
            ASSERT_EQ(got != nullptr, want != nullptr);
            if (!got)
                continue;
            ASSERT_EQ(got->size(), want->actions.size());
            for (size_t i = 0; i < got->size(); ++i) {
                const char* name = smpActionName((*got)[i].action);
                ASSERT_NE(name, nullptr);
                EXPECT_EQ(name, want->actions[i]);
                const auto& results = (*got)[i].results;
                if (i + 1 < got->size()) {
                    // An earlier action's row is never looked at.
                    ASSERT_EQ(results.size(), 1u);
                    EXPECT_EQ(results[0].result, 0u);
                    EXPECT_EQ(results[0].nextState, CUR_STATE);
                    EXPECT_EQ(results[0].nextEvent, EV_DUMMY);
                    continue;
                }
                ASSERT_EQ(results.size(), want->results.size());
                for (size_t r = 0; r < results.size(); ++r) {
                    EXPECT_EQ(results[r].result, want->results[r].result);
                    EXPECT_EQ(results[r].nextState, want->results[r].nextState);
                    EXPECT_EQ(results[r].nextEvent, want->results[r].nextEvent);
                }
            }
        }
    }
    EXPECT_STREQ(smStateToString(PM_MONITORING), "UNDEFINED_STATE");
    EXPECT_STREQ(smEventToString(EV_UI_NOTIFICATION_RESCAN), "Undefined Event");
    EXPECT_STREQ(smEventToString(LOGOUT), "LOGOUT");
}

TEST(PostureTableTest, IncludedRowSetsDecideInTheirOrder)
{
    smtest::Recorder ui, timers, posture, network, sm;
    smtest::Router router{{SLOT_UI, &ui},
                          {SLOT_SM_TIMERS, &timers},
                          {SLOT_POSTURE, &posture},
                          {SLOT_NETWORK, &network},
                          {SLOT_SM, &sm}};
    lktest::capture_log();
    SMNavPosture* nav = SMNavPosture::getInstance();
    ASSERT_NE(nav, nullptr);

    struct Case {
        const char* name;
        uint32_t state;
        uint32_t event;
        std::string data;
        std::function<void(Authenticator&)> prepare;
        uint32_t result;
        uint32_t endState;
        std::vector<std::string> steps;
    } cases[] = {
        {"reassessment timer during the usage policy", PM_NW_POLICY, EV_TIMEOUT, timer(SM_RC_TMO_PRA), nullptr, 0,
         PM_NW_POLICY, {"PM_NW_POLICY EV_TIMEOUT", "PM_NW_POLICY EV_NO_EVENT"}},
        {"reassessment timer after the session", PM_EXIT, EV_TIMEOUT, timer(SM_RC_TMO_PRA), nullptr, 0, PM_EXIT,
         {"PM_EXIT EV_TIMEOUT", "PM_EXIT EV_PRA_TMO", "PM_EXIT EV_NO_EVENT"}},  // no reassessment: 20
        {"remediation timer after the session", PM_EXIT, EV_TIMEOUT, timer(SM_RC_TMO_REM_CHECK), nullptr,
         SM_RC_NAV_ERROR, PM_EXIT, {"PM_EXIT EV_TIMEOUT"}},
        {"session timer while the report is due", PM_REMEDIATE, EV_TIMEOUT, timer(SM_RC_TMO_SESSION),
         [](Authenticator& a) {
             a.authInfo.userKey = "UK";
             TavMsgPostureResult r;
             r.report = "<report/>";
             a.stepList.setResult(r);
         },
         0, PM_WAIT_POSTURE_RSP,
         {"PM_REMEDIATE EV_TIMEOUT", "PM_REMEDIATE EV_SESSION_TMO", "PM_SND_POSTURE_RESP EV_SESSION_TMO",
          "PM_SND_POSTURE_RESP EV_SND_POSTURE_RPT", "PM_SND_POSTURE_RESP EV_CHK4_PRA",
          "PM_WAIT_POSTURE_RSP EV_NO_EVENT"}},
        {"a 1020 answer to the login", PM_WAIT_LOGINPKT_RSP, EV_HTTP_RES, response("<!--error=1020-->"), nullptr,
         SM_RC_NAV_ERROR, PM_WAIT_LOGINPKT_RSP,
         {"PM_WAIT_LOGINPKT_RSP EV_HTTP_RES", "PM_WAIT_LOGINPKT_RSP EV_RCVD_PKT",
          "PM_WAIT_LOGINPKT_RSP EV_CHK_LOGIN_STS", "PM_WAIT_LOGINPKT_RSP EV_CHK_PKT_TYPE"}},
        {"posture ready at the start", PM_INIT, EV_POSTURE_READY, "", nullptr, 0, PM_INIT,
         {"PM_INIT EV_POSTURE_READY", "PM_INIT EV_NO_EVENT"}},
        {"posture ready, authorised", PM_EXIT, EV_POSTURE_READY, "soft_reset",
         [](Authenticator& a) { a.authStatus = AUTH_AUTHORIZED; }, 0, PM_EXIT,
         {"PM_EXIT EV_POSTURE_READY", "PM_EXIT EV_INIT_DYN_CHECK", "PM_EXIT EV_START_MONITOR",
          "PM_EXIT EV_NO_EVENT"}},
        {"posture ready, not authorised", PM_EXIT, EV_POSTURE_READY, "", nullptr, 0, PM_EXIT,
         {"PM_EXIT EV_POSTURE_READY", "PM_EXIT EV_START_MONITOR", "PM_EXIT EV_NO_EVENT"}},
        {"an action the machine does not know", PM_CHECK, EV_UI_ACTION,
         [] {
             TavMsgAction action;
             action.Action = 4;
             std::string out;
             action.Encode(out);
             return out;
         }(),
         nullptr, 0, PM_CHECK, {"PM_CHECK EV_UI_ACTION", "PM_CHECK EV_NO_EVENT"}},
        {"audit updates have no row", PM_AUDIT, EV_ADT_UPDATE, "", nullptr, SM_RC_NAV_ERROR, PM_AUDIT,
         {"PM_AUDIT EV_ADT_UPDATE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lktest::log_records().clear();
        Authenticator a;
        a.setState(c.state);
        a.setMessageData(c.data);
        if (c.prepare)
            c.prepare(a);
        WorkRequest request{&a, c.event, 0};
        EXPECT_EQ(nav->navigate(&request), c.result);
        EXPECT_EQ(a.getState(), c.endState);
        EXPECT_EQ(steps(), c.steps);
    }
    qx_log_free();
}
