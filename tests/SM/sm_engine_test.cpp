// The state-machine engine driven by small machines built from tables: the
// navigation rules, the table builder's checks, the work queue, and the names
// of states and events against a transcription of their lists
// (data/sm_states.tsv, data/sm_events.tsv).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SM/SMNav.h"
#include "SM/SMWorkQueue.h"
#include "support/log_records.h"

namespace {

// What the actions did, in order: "<action>@<state>/<event>".
std::vector<std::string> g_trace;
// What each action returns next.
std::map<char, uint32_t> g_result;

template <char Name>
uint32_t act(WorkRequest* request)
{
    g_trace.push_back(std::string(1, Name) + "@" + std::to_string(request->obj->getState()) + "/" +
                      std::to_string(request->event));
    return g_result[Name];
}
constexpr SMAction A = act<'A'>;
constexpr SMAction B = act<'B'>;
constexpr SMAction C = act<'C'>;

class TestNav : public SMNav {
public:
    explicit TestNav(std::function<void(SMTable&)> rows) : SMNav(0, 29), m_rows(std::move(rows))
    {
        m_buildStatus = buildTable();
    }
    int buildTable() override
    {
        m_rows(*m_table);
        return m_table->getError();
    }

private:
    std::function<void(SMTable&)> m_rows;
};

class TestObj : public SMObj {
public:
    TestObj(SMNav* nav, uint32_t state) : SMObj(SM_KIND_POSTURE, state), m_nav(nav) {}
    SMNav* getSMNav() override { return m_nav; }

private:
    SMNav* m_nav;
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        lktest::capture_log();
        g_trace.clear();
        g_result.clear();
    }
    void TearDown() override { qx_log_free(); }

    // Runs one event on the object and returns the navigation's result.
    static uint32_t run(SMNav& nav, SMObj& obj, uint32_t event)
    {
        WorkRequest request{&obj, event, 0};
        return nav.navigate(&request);
    }
    static bool info(const std::string& text) { return lktest::logged(QX_LOG_INFO, text); }
};

using Trace = std::vector<std::string>;

// PM_WAIT_LOGINPKT_RSP (1) handles EV_LOGIN (4) with A; A's result picks the row.
void loginRows(SMTable& t)
{
    t.setCurState(PM_WAIT_LOGINPKT_RSP);
    t.addEventEntry(EV_LOGIN, A, 0, CUR_STATE, EV_CHK_LOGIN_TYPE);
    t.addResultEntry(10, PM_TERM, EV_NO_EVENT);
    t.addResultEntry(4, PM_CHECK, EV_CHK_LOGIN_TYPE);
    t.addResultEntry(SM_RC_NAV_ERROR, PM_ERROR_TERM, EV_CHK_LOGIN_TYPE);
    t.addEventEntry(EV_CHK_LOGIN_TYPE, B, 0, CUR_STATE, EV_NO_EVENT);
    t.setCurState(PM_CHECK);
    t.addEventEntry(EV_CHK_LOGIN_TYPE, C, 0, PM_AUDIT, EV_NO_EVENT);
    t.setCurState(PM_ERROR_TERM);
    t.addEventEntry(EV_CHK_LOGIN_TYPE, C, 0, CUR_STATE, EV_NO_EVENT);
}

TEST_F(Engine, ResultOfTheActionChoosesTheRow)
{
    TestNav nav(loginRows);
    ASSERT_EQ(nav.getBuildStatus(), 0);

    struct Case {
        uint32_t resultA;
        uint32_t rc;
        uint32_t finalState;
        Trace trace;
    } cases[] = {
        // Next state 42 keeps the state; the next event runs in it.
        {0, 0, PM_WAIT_LOGINPKT_RSP, {"A@1/4", "B@1/5"}},
        // Next event 0 ends the run after the transition.
        {10, 0, PM_TERM, {"A@1/4"}},
        // The next event runs in the new state.
        {4, 0, PM_AUDIT, {"A@1/4", "C@2/5"}},
        // 537 with a row of its own: that row's transition, then the run stops.
        {SM_RC_NAV_ERROR, SM_RC_NAV_ERROR, PM_ERROR_TERM, {"A@1/4"}},
        // A result without a row: the run stops where it is.
        {33, SM_RC_NAV_ERROR, PM_WAIT_LOGINPKT_RSP, {"A@1/4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resultA);
        g_trace.clear();
        g_result['A'] = c.resultA;
        TestObj obj(&nav, PM_WAIT_LOGINPKT_RSP);
        EXPECT_EQ(run(nav, obj, EV_LOGIN), c.rc);
        EXPECT_EQ(obj.getState(), c.finalState);
        EXPECT_EQ(g_trace, c.trace);
    }
}

TEST_F(Engine, EveryStepIsLogged)
{
    TestNav nav(loginRows);
    TestObj obj(&nav, PM_WAIT_LOGINPKT_RSP);
    g_result['A'] = 4;
    ASSERT_EQ(run(nav, obj, EV_LOGIN), 0u);
    std::vector<std::string> steps;
    for (const auto& r : lktest::log_records())
        if (r.first == QX_LOG_INFO)
            steps.push_back(r.second);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "Cur State = PM_WAIT_LOGINPKT_RSP, Event = EV_LOGIN  ",
                         "New State = PM_CHECK, New Event = EV_CHK_LOGIN_TYPE  ",
                         "New State = PM_AUDIT, New Event = EV_NO_EVENT  ",
                     }));
}

TEST_F(Engine, UnexpectedResultIsLogged)
{
    TestNav nav(loginRows);
    TestObj obj(&nav, PM_WAIT_LOGINPKT_RSP);
    g_result['A'] = 77;
    EXPECT_EQ(run(nav, obj, EV_LOGIN), SM_RC_NAV_ERROR);
    EXPECT_TRUE(lktest::logged(
        QX_LOG_ERROR,
        "Result code, 77, is not expected for state, PM_WAIT_LOGINPKT_RSP, event, EV_LOGIN"));
}

TEST_F(Engine, EventZeroOnlyLogsTheState)
{
    TestNav nav(loginRows);
    TestObj obj(&nav, PM_WAIT_LOGINPKT_RSP);
    EXPECT_EQ(run(nav, obj, EV_NO_EVENT), 0u);
    EXPECT_TRUE(g_trace.empty());
    ASSERT_EQ(lktest::log_records().size(), 1u);
    EXPECT_TRUE(info("Cur State = PM_WAIT_LOGINPKT_RSP, Event = EV_NO_EVENT  "));
}

TEST_F(Engine, UnexpectedEventStopsTheRun)
{
    TestNav nav(loginRows);
    // A state with rows, but none for the event.
    TestObj obj(&nav, PM_WAIT_LOGINPKT_RSP);
    EXPECT_EQ(run(nav, obj, EV_SCAN_AV), SM_RC_NAV_ERROR);
    EXPECT_EQ(obj.getState(), PM_WAIT_LOGINPKT_RSP);
    EXPECT_TRUE(info("Cur State = PM_WAIT_LOGINPKT_RSP, Event = EV_SCAN_AV Unexpected Event Rcvd"));

    // A state without any rows says so too.
    TestObj bare(&nav, PM_INIT);
    EXPECT_EQ(run(nav, bare, EV_LOGIN), SM_RC_NAV_ERROR);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN,
                               "No action module define for state, 0 (PM_INIT), event, EV_LOGIN"));

    // A row's next event that the new state does not take: "New State" step.
    g_result['A'] = 0;
    TestNav chain([](SMTable& t) {
        t.setCurState(PM_INIT);
        t.addEventEntry(EV_LOGIN, A, 0, PM_CHECK, EV_SCAN_AV);
        t.setCurState(PM_CHECK);
        t.addEventEntry(EV_LOGIN, B, 0, CUR_STATE, EV_NO_EVENT);
    });
    TestObj moved(&chain, PM_INIT);
    EXPECT_EQ(run(chain, moved, EV_LOGIN), SM_RC_NAV_ERROR);
    EXPECT_EQ(moved.getState(), PM_CHECK);
    EXPECT_TRUE(info("New State = PM_CHECK, New Event = EV_SCAN_AV Unexpected Event Rcvd"));
}

TEST_F(Engine, AllActionsRunAndTheLastResultCounts)
{
    TestNav nav([](SMTable& t) {
        t.setCurState(PM_INIT);
        t.addEventEntry(EV_LOGIN, A, 0, CUR_STATE, EV_DUMMY);
        t.addActionEntry(B, 0, PM_CHECK, EV_NO_EVENT);
        t.addResultEntry(32, PM_AUDIT, EV_NO_EVENT);
    });
    g_result['A'] = 10;  // fails, and has no row for 10
    g_result['B'] = 32;
    TestObj obj(&nav, PM_INIT);
    EXPECT_EQ(run(nav, obj, EV_LOGIN), 0u);
    EXPECT_EQ(obj.getState(), PM_AUDIT);
    EXPECT_EQ(g_trace, (Trace{"A@0/4", "B@0/4"}));
}

TEST_F(Engine, IncludedStatesAnswerWhatAStateDoesNotList)
{
    // PM_CHECK includes PM_POSTURE_RUNNING then PM_TIMEOUT_POSTURE;
    // PM_POSTURE_RUNNING itself includes PM_MAND_REBOOT (searched depth first,
    // before PM_TIMEOUT_POSTURE).
    TestNav nav([](SMTable& t) {
        t.setCurState(PM_CHECK);
        t.addIncludedState(PM_POSTURE_RUNNING);
        t.addIncludedState(PM_TIMEOUT_POSTURE);
        t.addEventEntry(EV_TIMEOUT, A, 0, CUR_STATE, EV_NO_EVENT);
        t.setCurState(PM_POSTURE_RUNNING);
        t.addIncludedState(PM_MAND_REBOOT);
        t.addEventEntry(EV_TIMEOUT, B, 0, PM_TERM, EV_NO_EVENT);
        t.addEventEntry(EV_UI_RESYNC, B, 0, CUR_STATE, EV_NO_EVENT);
        t.setCurState(PM_MAND_REBOOT);
        t.addEventEntry(EV_CANCEL, C, 0, CUR_STATE, EV_NO_EVENT);
        t.setCurState(PM_TIMEOUT_POSTURE);
        t.addEventEntry(EV_UI_RESYNC, C, 0, PM_TERM, EV_NO_EVENT);
        t.addEventEntry(EV_CANCEL, A, 0, PM_TERM, EV_NO_EVENT);
        t.addEventEntry(EV_SESSION_TMO, A, 0, PM_TERM, EV_NO_EVENT);
    });
    ASSERT_EQ(nav.getBuildStatus(), 0);
    ASSERT_NE(nav.getTable()->getIncludedStateList(PM_CHECK), nullptr);
    EXPECT_EQ(*nav.getTable()->getIncludedStateList(PM_CHECK),
              (std::vector<uint32_t>{PM_POSTURE_RUNNING, PM_TIMEOUT_POSTURE}));
    EXPECT_EQ(nav.getTable()->getIncludedStateList(PM_TERM), nullptr);

    struct Case {
        uint32_t event;
        Trace trace;
        uint32_t finalState;
    } cases[] = {
        {EV_TIMEOUT, {"A@2/132"}, PM_CHECK},      // own entry wins over the included one
        {EV_UI_RESYNC, {"B@2/125"}, PM_CHECK},    // first included state wins
        {EV_CANCEL, {"C@2/60"}, PM_CHECK},        // depth first: the include's include
        {EV_SESSION_TMO, {"A@2/56"}, PM_TERM},    // second included state
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        g_trace.clear();
        TestObj obj(&nav, PM_CHECK);
        EXPECT_EQ(run(nav, obj, c.event), 0u);
        EXPECT_EQ(g_trace, c.trace);
        EXPECT_EQ(obj.getState(), c.finalState);
    }
}

TEST_F(Engine, BuilderRefusesBadRowsAndStaysFailed)
{
    // The same (state, event, action, result) twice.
    {
        TestNav nav([](SMTable& t) {
            t.setCurState(PM_INIT);
            EXPECT_EQ(t.addEventEntry(EV_LOGIN, A, 0, CUR_STATE, EV_NO_EVENT), 0);
            EXPECT_EQ(t.addActionEntry(B, 0, CUR_STATE, EV_NO_EVENT), 0);  // another action
            EXPECT_EQ(t.addResultEntry(0, PM_TERM, EV_NO_EVENT), 10);      // B has 0 already
            EXPECT_EQ(t.addEventEntry(EV_CANCEL, C, 0, CUR_STATE, EV_NO_EVENT), 10);
            EXPECT_EQ(t.addIncludedState(PM_TERM), 10);
        });
        EXPECT_EQ(nav.getBuildStatus(), 10);
        EXPECT_EQ(nav.getTable()->getSMEntries(PM_INIT, EV_CANCEL), nullptr);
    }

    struct Case {
        const char* what;
        std::function<int(SMTable&)> add;
        const char* warning;  // null: no warning expected
    } cases[] = {
        {"state above the range",
         [](SMTable& t) { return t.addEntry(30, EV_LOGIN, A, 0, CUR_STATE, 0); },
         "Invalid state, 30, found"},
        {"next state outside the range",
         [](SMTable& t) { return t.addEntry(PM_INIT, EV_LOGIN, A, 0, KT_UNKNOWN, 0); },
         "Invalid state, 33, found"},
        {"cursor never set", [](SMTable& t) { return t.addEventEntry(EV_LOGIN, A, 0, 0, 0); },
         "Invalid state, 41, found"},
        // CUR_STATE is a next state, never a state with entries of its own.
        {"entry for CUR_STATE",
         [](SMTable& t) { return t.addEntry(CUR_STATE, EV_LOGIN, A, 0, CUR_STATE, 0); },
         "Invalid state, 42, found"},
        {"include of a state outside the range",
         [](SMTable& t) { return t.includeState(PM_INIT, 31); }, "Invalid state, 31, found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lktest::log_records().clear();
        SMTable table(0, 29);
        EXPECT_EQ(c.add(table), 10);
        EXPECT_EQ(table.getError(), 10);
        EXPECT_TRUE(lktest::logged(QX_LOG_WARN, c.warning));
        // Nothing is added after the first failure, also a valid row.
        EXPECT_EQ(table.addEntry(PM_INIT, EV_LOGIN, A, 0, CUR_STATE, 0), 10);
        EXPECT_EQ(table.getSMEntries(PM_INIT, EV_LOGIN), nullptr);
    }

    SMTable table(KT_KITE_RUNNING, KT_AUTHORIZED);
    EXPECT_TRUE(table.isValidState(KT_KITE_RUNNING));
    EXPECT_TRUE(table.isValidState(KT_AUTHORIZED));
    EXPECT_TRUE(table.isValidState(CUR_STATE));
    EXPECT_FALSE(table.isValidState(PM_EXIT));
    EXPECT_FALSE(table.isValidState(41));
    EXPECT_EQ(table.getSMEntries(PM_EXIT, EV_LOGIN), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Invalid state, 29, found"));
}

// A navigation that queues work for another object: the queue takes it after
// the current request, in order, inside the same run.
SMObj* g_other = nullptr;
uint32_t queueTwo(WorkRequest* request)
{
    g_trace.push_back("Q@" + std::to_string(request->obj->getState()));
    SMWorkQueue::getInstance()->push({g_other, EV_CANCEL, 0});
    SMWorkQueue::getInstance()->push({g_other, EV_UI_RESYNC, 0});
    // Re-entry from inside a run returns at once; the run in progress takes them.
    EXPECT_EQ(SMWorkQueue::getInstance()->run(), 0);
    EXPECT_EQ(g_trace.size(), 1u);
    return 0;
}

class NoNavObj : public SMObj {
public:
    NoNavObj() : SMObj(SM_KIND_KITE, KT_UNKNOWN) {}
    SMNav* getSMNav() override { return nullptr; }
};

TEST_F(Engine, WorkQueueRunsQueuedWorkInOrder)
{
    TestNav nav([](SMTable& t) {
        t.setCurState(PM_INIT);
        t.addEventEntry(EV_LOGIN, queueTwo, 0, PM_CHECK, EV_NO_EVENT);
        t.setCurState(PM_TERM);
        t.addEventEntry(EV_CANCEL, A, 0, PM_EXIT, EV_NO_EVENT);
        t.setCurState(PM_EXIT);
        t.addEventEntry(EV_UI_RESYNC, B, 0, CUR_STATE, EV_NO_EVENT);
    });
    TestObj first(&nav, PM_INIT);
    TestObj other(&nav, PM_TERM);
    g_other = &other;
    SMWorkQueue* queue = SMWorkQueue::getInstance();
    ASSERT_EQ(queue, SMWorkQueue::getInstance());
    queue->push({&first, EV_LOGIN, 0});
    EXPECT_EQ(queue->run(), 0);
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(g_trace, (Trace{"Q@0", "A@12/60", "B@29/125"}));
    EXPECT_EQ(first.getState(), PM_CHECK);
    EXPECT_EQ(other.getState(), PM_EXIT);
    // A failed navigation does not stop the queue.
    g_trace.clear();
    queue->push({&first, EV_SCAN_AV, 0});
    queue->push({&other, EV_UI_RESYNC, 0});
    EXPECT_EQ(queue->run(), 0);
    EXPECT_EQ(g_trace, (Trace{"B@29/125"}));
}

TEST_F(Engine, WorkQueueDropsEverythingWithoutANavigator)
{
    TestNav nav(loginRows);
    TestObj obj(&nav, PM_WAIT_LOGINPKT_RSP);
    NoNavObj orphan;
    SMWorkQueue* queue = SMWorkQueue::getInstance();
    queue->push({&obj, EV_CHK_LOGIN_TYPE, 0});
    queue->push({&orphan, EV_KT_NEW_SESSION, 0});
    queue->push({&obj, EV_CHK_LOGIN_TYPE, 0});
    queue->push({nullptr, EV_CHK_LOGIN_TYPE, 0});
    EXPECT_EQ(queue->run(), 10);
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(g_trace, (Trace{"B@1/5"}));
    // The queue is usable again afterwards.
    queue->push({&obj, EV_CHK_LOGIN_TYPE, 0});
    EXPECT_EQ(queue->run(), 0);
    EXPECT_EQ(g_trace.size(), 2u);
}

std::map<uint32_t, std::string> loadNames(const char* file)
{
    std::map<uint32_t, std::string> names;
    std::ifstream in(std::string(LUKOVA_TEST_DATA) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        uint32_t value;
        std::string name;
        fields >> value >> name;
        names[value] = name;
    }
    return names;
}

TEST(SMNames, StatesAndEventsAsListed)
{
    const auto states = loadNames("sm_states.tsv");
    const auto events = loadNames("sm_events.tsv");
    ASSERT_EQ(states.size(), 40u);
    ASSERT_EQ(events.size(), 192u);
    for (uint32_t n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        auto s = states.find(n);
        EXPECT_STREQ(smStateToString(n), s == states.end() ? "UNDEFINED_STATE" : s->second.c_str());
        auto e = events.find(n);
        EXPECT_STREQ(smEventToString(n), e == events.end() ? "Undefined Event" : e->second.c_str());
    }
    EXPECT_STREQ(smEventToString(0xFFFFFFFFu), "Undefined Event");
    EXPECT_STREQ(smStateToString(0xFFFFFFFFu), "UNDEFINED_STATE");
}

}  // namespace
