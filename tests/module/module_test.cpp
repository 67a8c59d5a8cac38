// Routing between modules on the real loop, with a role of the tests' own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/eventloop/loop_harness.h"
#include "messages/tav_msg_types.h"
#include "module/BaseRole.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "module/TavMsg.h"
#include "support/log_records.h"

namespace {

// A module that writes down what it handles, and in which drain.
class RecordingModule : public Module {
public:
    // The log is borrowed and must outlive the module. Several modules may share one, and then it
    // also shows the order between them.
    explicit RecordingModule(std::vector<std::string>* log, std::string name = "m")
        : m_log(log), m_name(std::move(name))
    {
    }
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override
    {
        // Only calls that find something queued are counted, so an empty wake-up does not distort
        // the number of drains.
        if (queuedMessages() > 0)
            ++drains;
        TavMsg msg;
        // The loop runs until the queue is empty, so a message that onMessage posts to this same
        // module is handled before this call returns.
        while (nextMessage(&msg)) {
            // A record reads like "sm:MSG_PS_READY:first".
            m_log->push_back(m_name + ":" + msgTypeToString(msg.type) + ":" + msg.payload);
            if (onMessage)
                onMessage(msg);
        }
        return 0;
    }
    int drains = 0;
    std::function<void(const TavMsg&)> onMessage;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// The role owns the modules in its slots. It lets a test see or keep messages on their way and
// notice when an abort comes.
class TestRole : public BaseRole {
public:
    TestRole() : BaseRole("testrole") {}
    ~TestRole() override { deleteModules(); }
    bool interceptMessage(uint32_t type, const std::string* payload) override
    {
        intercepted.emplace_back(type, payload ? *payload : "");
        // True keeps the message from its module, false lets it go on.
        return consume;
    }
    void abort() override
    {
        // The counter is atomic because abort() may come from another thread. The hook runs before
        // the base class acts, so a test can note the abort while the loop is still up.
        ++aborts;
        if (onAbort)
            onAbort();
        BaseRole::abort();
    }
    // Does not delete the module that was in the slot; a test that replaces one has to do so
    // itself.
    void setModule(int slot, Module* m) { m_modules[slot] = m; }
    // The router works on the role's own slots, so a slot changed after this call takes effect
    // with the next message.
    void registerRouter(int runMode) { GlobalUtil::init(new GlobalUtilImpl(m_modules, this, runMode)); }
    void deleteModules()
    {
        // Each slot is cleared as it is deleted, so a second call does nothing. That matters when
        // postrun() has already called this and the destructor calls it again.
        for (Module*& m : m_modules) {
            delete m;
            m = nullptr;
        }
    }

    std::vector<std::pair<uint32_t, std::string>> intercepted;
    bool consume = false;
    std::atomic<int> aborts{0};
    std::function<void()> onAbort;
};

class RouterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        GlobalUtil::release();
        qx_log_free();
    }
};

// Runs fn as the loop's first callback, then the loop until it ends.
void run_with(const std::function<void()>& fn)
{
    // The loop takes a plain function pointer, which cannot carry captures, so the function is
    // reached through a static pointer. It stays valid because run_with() does not return before
    // the loop has ended.
    static const std::function<void()>* s;
    s = &fn;
    event_loop_add_immediate([](void*, int, loop_event*) { (*s)(); }, nullptr);
    run_loop_guarded();
}

void end_loop_soon()
{
    // A short timer is used and not an immediate abort, so that the drains scheduled by the posts
    // can run first. The callback deletes its own event, as nothing else keeps a pointer to it.
    event_loop_add_timer([](void*, int, loop_event* ev) {
        event_delete(ev);
        event_loop_abort();
    }, nullptr, 50);
}

}  // namespace

TEST_F(RouterTest, MessagesOfOneCallbackArriveLaterInOneDrainInPostingOrder)
{
    TestRole role;
    std::vector<std::string> log;
    auto* sm = new RecordingModule(&log, "sm");
    role.setModule(SLOT_SM, sm);
    role.registerRouter(5);
    sm->onMessage = [&](const TavMsg& msg) {
        // Posted while the drain runs: handled in the same drain.
        if (msg.type == MSG_PS_READY)
            GlobalUtil::postMessage(TavMsg(MSG_US_NEW_CONNECTION, "third"));
    };
    run_with([&] {
        TavMsg reused(MSG_PS_READY, "first");
        GlobalUtil::postMessage(reused);
        reused.type = MSG_US_CERT_REPLY;  // the router kept its own copy
        reused.payload = "second";
        GlobalUtil::postMessage(reused);
        EXPECT_TRUE(log.empty());  // never inside the sender's call
        // Both messages wait in the queue while the sender's callback is still running.
        EXPECT_EQ(sm->queuedMessages(), 2u);
        end_loop_soon();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"sm:MSG_PS_READY:first", "sm:MSG_US_CERT_REPLY:second",
                                             "sm:MSG_US_NEW_CONNECTION:third"}));
    // Three messages but one drain: two were queued beforehand, and the third was posted while the
    // first was being handled.
    EXPECT_EQ(sm->drains, 1);
    EXPECT_EQ(GlobalUtil::getRunMode(), 5);
}

TEST_F(RouterTest, DestinationClassSelectsTheSlot)
{
    // Each type is paired with the slot it must reach, and there is one type for each destination
    // class.
    const std::pair<uint32_t, int> routes[] = {
        {MSG_SU_CERT_REQUEST, SLOT_UI},           {MSG_SP_START_CHK, SLOT_POSTURE},
        {MSG_PS_READY, SLOT_SM},                  {MSG_SN_HTTP_REQUEST, SLOT_NETWORK},
        {MSG_PA_START_POSTURE_ELEVATED, SLOT_AGENT}, {MSG_SH_S_SETUP_TIMER, SLOT_SM_TIMERS},
        {MSG_PC_START_POSTURE_ELEVATED, SLOT_ELEVATION},
    };
    TestRole role;
    std::vector<std::string> log;
    // Every slot gets a module named after its number, so a message delivered to the wrong slot
    // shows up under the wrong name.
    for (int slot = 0; slot < MODULE_SLOT_COUNT; ++slot)
        role.setModule(slot, new RecordingModule(&log, std::to_string(slot)));
    role.registerRouter(3);
    run_with([&] {
        for (auto& [type, slot] : routes)
            GlobalUtil::postMessage(TavMsg(type, ""));
        end_loop_soon();
    });
    std::vector<std::string> expect;
    // The expected lines follow the posting order, so the modules must also drain in the order in
    // which they got their messages.
    for (auto& [type, slot] : routes)
        expect.push_back(std::to_string(slot) + ":" + msgTypeToString(type) + ":");
    EXPECT_EQ(log, expect);
}

TEST_F(RouterTest, AbsentModuleDropsSilentlyAndUnknownClassIsLogged)
{
    lktest::capture_log();
    TestRole role;  // an elevated posture process: network and posture only
    std::vector<std::string> log;
    role.setModule(SLOT_NETWORK, new RecordingModule(&log));
    role.setModule(SLOT_POSTURE, new RecordingModule(&log));
    role.registerRouter(3);
    run_with([&] {
        // Cleared inside the callback, so that records from starting the loop do not count against
        // the silent drop checked next.
        lktest::log_records().clear();
        GlobalUtil::postMessage(TavMsg(MSG_SU_STEP_STATUS, "x"));  // class 0x4, no UI module
        EXPECT_TRUE(lktest::log_records().empty());
        GlobalUtil::postMessage(TavMsg(0x05000001, "y"));  // class 5 serves nothing
        GlobalUtil::postMessage(TavMsg(MSG_INVALID_TYPE, "z"));
        end_loop_soon();
    });
    EXPECT_TRUE(log.empty());
    // A type without a known name is logged with this general text, while MSG_INVALID_TYPE has a
    // name of its own.
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Unroutable message Undefined message type"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Unroutable message MSG_INVALID_TYPE"));
}

TEST_F(RouterTest, InterceptorSeesEveryMessageFirstAndMayKeepIt)
{
    TestRole role;
    std::vector<std::string> log;
    role.setModule(SLOT_SM, new RecordingModule(&log));
    role.registerRouter(1);
    run_with([&] {
        GlobalUtil::postMessage(TavMsg(MSG_PS_READY, "passes"));
        // Switching this between two posts affects only the later ones, because the interceptor is
        // asked within postMessage() itself and not when the queue is drained.
        role.consume = true;
        GlobalUtil::postMessage(TavMsg(MSG_PS_READY, "kept"));
        GlobalUtil::postMessage(TavMsg(0x05000001, "kept too"));  // before any routing
        end_loop_soon();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"m:MSG_PS_READY:passes"}));
    // All three were seen although only the first was delivered, including the one whose class has
    // no slot.
    ASSERT_EQ(role.intercepted.size(), 3u);
    EXPECT_EQ(role.intercepted[1], std::make_pair(MSG_PS_READY, std::string("kept")));
}

TEST(ModulePost, WithoutALoopTheMessageWaitsForTheNextPost)
{
    std::vector<std::string> log;
    RecordingModule m(&log);
    // 1 means that the message was queued but no drain could be scheduled. The next post, with a
    // loop in place, returns 0, and its drain delivers both in order.
    EXPECT_EQ(Module::post(&m, TavMsg(MSG_PS_READY, "early")), 1);
    EXPECT_EQ(m.queuedMessages(), 1u);
    ASSERT_EQ(event_loop_init(), 0);
    EXPECT_EQ(Module::post(&m, TavMsg(MSG_PS_READY, "later")), 0);
    end_loop_soon();
    run_loop_guarded();
    EXPECT_EQ(log, (std::vector<std::string>{"m:MSG_PS_READY:early", "m:MSG_PS_READY:later"}));
    event_loop_free();
}

TEST_F(RouterTest, DeferredAbortTakesEffectAfterTheCurrentCallback)
{
    TestRole role;
    std::vector<std::string> log;
    auto* sm = new RecordingModule(&log);
    role.setModule(SLOT_SM, sm);
    role.registerRouter(2);
    std::vector<std::string> order;
    role.onAbort = [&] { order.push_back("abort"); };
    sm->onMessage = [&](const TavMsg&) {
        // The abort is only scheduled here. The handler must be able to finish, which is why
        // "handler returns" comes first in the list.
        EXPECT_NE(GlobalUtil::DeferredAbort(), nullptr);
        order.push_back("handler returns");
    };
    // There is no timer to end the loop this time, so only the deferred abort can make this call
    // return.
    run_with([&] { GlobalUtil::postMessage(TavMsg(MSG_PS_READY, "")); });
    EXPECT_EQ(order, (std::vector<std::string>{"handler returns", "abort"}));
}

TEST_F(RouterTest, NothingReachesADeletedModuleOrAGoneRole)
{
    TestRole role;
    std::vector<std::string> log;
    auto* sm = new RecordingModule(&log, "sm");
    auto* net = new RecordingModule(&log, "net");
    role.setModule(SLOT_SM, sm);
    role.setModule(SLOT_NETWORK, net);
    role.registerRouter(5);
    run_with([&] {
        // A drain is pending for the module when it goes.
        GlobalUtil::postMessage(TavMsg(MSG_PS_READY, "queued"));
        // The drain already scheduled must go with the module, or the loop would later call into
        // freed memory. The slot is cleared right after, before the next post looks it up and
        // before the role would delete the module again.
        delete sm;
        role.setModule(SLOT_SM, nullptr);
        GlobalUtil::postMessage(TavMsg(MSG_PS_READY, "after delete"));  // slot cleared: dropped
        GlobalUtil::postMessage(TavMsg(MSG_SN_HTTP_REQUEST, "to net"));
        end_loop_soon();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"net:MSG_SN_HTTP_REQUEST:to net"}));

    // Once the role has left the router, messages and aborts find nobody.
    GlobalUtil::unregisterRole(&role);
    GlobalUtil::postMessage(TavMsg(MSG_SN_HTTP_REQUEST, "late"));
    GlobalUtil::abortRole();
    EXPECT_EQ(role.aborts.load(), 0);
    // The module is still in its slot, so the empty queue shows that it was the router that let
    // nothing through.
    EXPECT_EQ(net->queuedMessages(), 0u);
    EXPECT_EQ(GlobalUtil::getRunMode(), 5);  // the holder itself stays
}

TEST(RouterLifetime, AbortsFromAnotherThreadRaceTheRoleGoingAway)
{
    // A signal thread keeps aborting while roles start, run, tear down and
    // are destroyed; the role registered at any moment is either whole or
    // out of the router.
    std::atomic<bool> stop{false};
    // Aborts without a pause, so that they fall into every phase of a role's life over the 30
    // rounds.
    std::thread signals([&] {
        while (!stop)
            GlobalUtil::abortRole();
    });
    for (int round = 0; round < 30; ++round) {
        struct Role : TestRole {
            int prerun() override
            {
                setModule(SLOT_SM, new RecordingModule(&log));
                registerRouter(5);
                GlobalUtil::postMessage(TavMsg(MSG_PS_READY, ""));
                return 0;
            }
            // The modules must go here, while log still exists: as a member of Role it is
            // destroyed before the base class destructor runs.
            void postrun() override { deleteModules(); }
            std::vector<std::string> log;
        };
        auto* role = new Role;
        EXPECT_EQ(role->run(), 0);  // ends at the first abort
        delete role;
    }
    stop = true;
    // The thread is joined before the release, so that no abort can still be using the router
    // while it is taken down.
    signals.join();
    GlobalUtil::release();
}
