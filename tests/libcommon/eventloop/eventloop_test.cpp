// The loop on real threads, eventfds and sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/eventloop/CEvent.h"
#include "libcommon/eventloop/CEventLoop.h"
#include "libcommon/eventloop/eventloop.h"
#include "libcommon/eventloop/loop_harness.h"
#include "support/log_records.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A callback that runs a lambda.
struct Hook {
    std::function<void(int kind, loop_event* ev)> fn;
};

void hook_cb(void* arg, int kind, loop_event* ev)
{
    static_cast<Hook*>(arg)->fn(kind, ev);
}

struct SocketPair {
    int a = -1, b = -1;
    SocketPair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~SocketPair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    void closeB()
    {
        close(b);
        b = -1;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// One callback per turn

TEST_F(LoopTest, ImmediatesRunFirstOnePerTurnInQueueOrder)
{
    std::vector<std::string> seen;
    SocketPair sp;
    ASSERT_EQ(write(sp.b, "x", 1), 1);
    Hook onRead{[&](int kind, loop_event* ev) {
        seen.push_back("read" + std::to_string(kind));
        event_delete(ev);
        event_loop_abort();
    }};
    loop_event* rd = event_loop_add_event(hook_cb, &onRead, sp.a);
    ASSERT_NE(rd, nullptr);
    event_set_flag(rd, EV_READ);

    Hook second{[&](int kind, loop_event*) { seen.push_back("i2:" + std::to_string(kind)); }};
    // The first immediate queues a third: it must wait behind the second.
    Hook third{[&](int, loop_event*) { seen.push_back("i3"); }};
    Hook first{[&](int kind, loop_event* ev) {
        seen.push_back("i1:" + std::to_string(kind));
        EXPECT_EQ(ev->fd, 0);
        event_loop_add_immediate(hook_cb, &third);
    }};
    ASSERT_NE(event_loop_add_immediate(hook_cb, &first), nullptr);
    ASSERT_NE(event_loop_add_immediate(hook_cb, &second), nullptr);

    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"i1:0", "i2:0", "i3", "read1"}));
}

TEST_F(LoopTest, AbortEndsTheLoopAtTheEndOfTheTurnForGood)
{
    int ran = 0;
    Hook stopper{[&](int, loop_event*) {
        ++ran;
        event_loop_abort();
    }};
    Hook later{[&](int, loop_event*) { ++ran; }};
    event_loop_add_immediate(hook_cb, &stopper);
    event_loop_add_immediate(hook_cb, &later);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(ran, 1);  // the second immediate would have needed another turn
    // The stop flag is never cleared: the loop does not run again.
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(ran, 1);
}

TEST(LoopLifetime, AbortBeforeRunAndWithoutLoop)
{
    EXPECT_EQ(event_loop_abort(), -1);
    EXPECT_EQ(event_loop_run(), -1);
    EXPECT_EQ(event_loop_add_immediate([](void*, int, loop_event*) {}, nullptr), nullptr);
    ASSERT_EQ(event_loop_init(), 0);
    EXPECT_EQ(event_loop_init(), -1);  // one loop per process
    EXPECT_EQ(event_loop_abort(), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(event_loop_run(), 0);
    EXPECT_LT(Clock::now() - t0, 1s);
    event_loop_free();
}

// ---------------------------------------------------------------------------
// Other threads

TEST_F(LoopTest, CrossThreadPostWakesAWaitingLoopAtOnce)
{
    std::atomic<int64_t> postedAt{0};
    int64_t ranAt = 0;
    Hook onPost{[&](int kind, loop_event*) {
        EXPECT_EQ(kind, EV_IMMEDIATE);
        ranAt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        event_loop_abort();
    }};
    // Nothing else to do for a minute: only the post can end the wait.
    Hook never{[&](int, loop_event*) { ADD_FAILURE() << "guard timer fired"; event_loop_abort(); }};
    ASSERT_NE(event_loop_add_timer(hook_cb, &never, 60000), nullptr);

    std::thread poster([&] {
        std::this_thread::sleep_for(100ms);  // the loop is in its wait by now
        postedAt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        event_loop_add_immediate(hook_cb, &onPost);
    });
    EXPECT_EQ(run_loop_guarded(), 0);
    poster.join();
    ASSERT_NE(ranAt, 0);
    EXPECT_LT(ranAt - postedAt.load(), 50000) << "wake-up took " << (ranAt - postedAt.load()) << " us";
}

TEST_F(LoopTest, PostsFromManyThreadsArriveCompleteAndInEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPosts = 2000;
    struct Post {
        int thread;
        int seq;
        std::vector<int>* last;
        int* total;
    };
    std::vector<int> last(kThreads, -1);
    int total = 0;
    bool ordered = true;
    static bool* s_ordered;
    s_ordered = &ordered;
    auto cb = [](void* arg, int, loop_event*) {
        std::unique_ptr<Post> p(static_cast<Post*>(arg));
        if ((*p->last)[p->thread] + 1 != p->seq)
            *s_ordered = false;
        (*p->last)[p->thread] = p->seq;
        if (++*p->total == kThreads * kPosts)
            event_loop_abort();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                ASSERT_NE(event_loop_add_immediate(cb, new Post{t, i, &last, &total}), nullptr);
        });
    EXPECT_EQ(run_loop_guarded(), 0);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(total, kThreads * kPosts);
    EXPECT_TRUE(ordered);
}

TEST_F(LoopTest, APostRightAfterTheLoopLookedIsNeverLeftWaiting)
{
    // One post in flight at a time, each made the moment the previous one has
    // run: the loop is then between looking for posts and its wait, over and
    // over. A post it misses there would leave it waiting for good (only the
    // guard would end the run).
    constexpr int kPosts = 20000;
    std::atomic<int> ran{0};
    auto cb = [](void* arg, int, loop_event*) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    Hook done{[&](int, loop_event*) { event_loop_abort(); }};
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) {
            ASSERT_NE(event_loop_add_immediate(cb, &ran), nullptr);
            while (ran.load() != i + 1)
                std::this_thread::yield();
        }
        event_loop_add_immediate(hook_cb, &done);
    });
    EXPECT_EQ(run_loop_guarded(30s), 0);
    poster.join();
    EXPECT_EQ(ran.load(), kPosts);
}

TEST(LoopLifetime, AnAbortWhileTheLoopResetsItsWakeEventEndsTheLoop)
{
    // Each round: a post wakes the loop, and the moment its callback runs
    // another thread aborts, which lands about when the loop resets its wake
    // event. Nothing else happens after the abort, so one the loop missed
    // would leave it waiting until the guard ends it.
    for (int round = 0; round < 3000; ++round) {
        ASSERT_EQ(event_loop_init(), 0);
        std::atomic<bool> ran{false};
        auto cb = [](void* arg, int, loop_event*) { static_cast<std::atomic<bool>*>(arg)->store(true); };
        std::thread aborter([&] {
            ASSERT_NE(event_loop_add_immediate(cb, &ran), nullptr);
            while (!ran.load())
                ;
            event_loop_abort();
        });
        EXPECT_EQ(run_loop_guarded(2s), 0);
        aborter.join();
        event_loop_free();
        if (HasFailure())
            break;
    }
}

TEST(LoopLifetime, PostsRacingTheTeardownAreDroppedNotUsedAfterFree)
{
    // Workers keep posting and aborting while the loop runs, ends and is
    // freed, several times over; every post either lands in a live loop
    // (freed with it) or finds no loop.
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    auto nop = [](void*, int, loop_event*) {};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&] {
            while (!stop) {
                if (!event_loop_add_immediate(nop, nullptr))
                    ++dropped;
                event_loop_abort();
            }
        });
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(event_loop_init(), 0);
        event_loop_run();  // ends at the first abort that reaches it
        event_loop_free();
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (auto& t : posters)
        t.join();
    EXPECT_GT(dropped.load(), 0);
}

TEST_F(LoopTest, SignalsDoNotEndTheWait)
{
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no SA_RESTART: poll sees EINTR
    // Left installed: a sanitizer may hand the last signal over late, and
    // the default action would end the process.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    bool fired = false;
    Hook timer{[&](int kind, loop_event*) {
        EXPECT_EQ(kind, EV_TIMER);
        fired = true;
        event_loop_abort();
    }};
    ASSERT_NE(event_loop_add_timer(hook_cb, &timer, 300), nullptr);
    const pthread_t self = pthread_self();
    std::thread kicker([self] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(10ms);
            pthread_kill(self, SIGUSR1);
        }
    });
    auto t0 = Clock::now();
    EXPECT_EQ(run_loop_guarded(), 0);
    kicker.join();
    EXPECT_TRUE(fired);
    EXPECT_GE(Clock::now() - t0, 290ms);
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(LoopTest, IntervalZeroFiresEveryTurnAndDisarmedTimerWaitsToBeArmed)
{
    std::vector<std::string> seen;
    loop_event* disarmed = nullptr;
    int zeroFires = 0;
    Hook zero{[&](int, loop_event* ev) {
        seen.push_back("zero");
        if (++zeroFires == 3) {
            event_delete(ev);
            event_set_interval(disarmed, 10);  // arm the other one
        }
    }};
    Hook armed{[&](int kind, loop_event* ev) {
        seen.push_back("armed" + std::to_string(kind));
        event_delete(ev);
        event_loop_abort();
    }};
    disarmed = event_loop_add_timer(hook_cb, &armed, -1);
    ASSERT_NE(disarmed, nullptr);
    EXPECT_EQ(disarmed->deadline, 0);
    ASSERT_NE(event_loop_add_timer(hook_cb, &zero, 0), nullptr);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"zero", "zero", "zero", "armed4"}));
}

TEST_F(LoopTest, TimerArgumentsAreChecked)
{
    auto cb = [](void*, int, loop_event*) {};
    EXPECT_EQ(event_loop_add_timer(cb, nullptr, -2), nullptr);
    EXPECT_EQ(event_loop_add_timer(nullptr, nullptr, 10), nullptr);
    EXPECT_EQ(event_loop_add_event(cb, nullptr, -1), nullptr);
    EXPECT_EQ(event_loop_add_event(nullptr, nullptr, 0), nullptr);
    loop_event* t = event_loop_add_timer(cb, nullptr, INT64_MAX);  // far, not overflowing
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->deadline, INT64_MAX);
    event_set_interval(t, -5);  // ignored
    EXPECT_EQ(t->interval, INT64_MAX);
    EXPECT_EQ(event_get_error(nullptr), -8);
    EXPECT_EQ(event_delete(nullptr), nullptr);
}

TEST_F(LoopTest, EqualDeadlinesFireInRegistrationOrderOnePerTurn)
{
    g_fakeNow = 1'000'000;
    CEventLoop::setClockForTesting(fake_clock);
    std::vector<std::string> seen;
    struct Timer {
        std::string name;
        std::vector<std::string>* seen;
        Hook after;
    };
    std::vector<std::unique_ptr<Timer>> timers;
    int remaining = 3;
    for (const char* name : {"t1", "t2", "t3"}) {
        auto t = std::make_unique<Timer>();
        t->name = name;
        t->seen = &seen;
        t->after.fn = [&seen, &remaining, n = std::string(name)](int, loop_event*) {
            seen.push_back("after-" + n);
            if (--remaining == 0)
                event_loop_abort();
        };
        timers.push_back(std::move(t));
    }
    auto cb = [](void* arg, int kind, loop_event* ev) {
        auto* t = static_cast<Timer*>(arg);
        t->seen->push_back(t->name);
        EXPECT_EQ(kind, EV_TIMER);
        EXPECT_EQ(ev->occurred, static_cast<uint32_t>(TIMER));
        event_set_interval(ev, -1);
        // If the next timer ran in this same turn, it would come before this.
        event_loop_add_immediate(hook_cb, &t->after);
    };
    // Registered in this order, all due at the same instant.
    for (auto& t : timers)
        ASSERT_NE(event_loop_add_timer(cb, t.get(), 50), nullptr);
    g_fakeNow = 1'000'050;
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"t1", "after-t1", "t2", "after-t2", "t3", "after-t3"}));
}

TEST_F(LoopTest, ClockSteppingBackMovesEveryArmedDeadline)
{
    g_fakeNow = 5'000'000;
    CEventLoop::setClockForTesting(fake_clock);
    auto cb = [](void*, int, loop_event*) { ADD_FAILURE() << "timer fired"; };
    loop_event* a = event_loop_add_timer(cb, nullptr, 1000);
    loop_event* b = event_loop_add_timer(cb, nullptr, 7000);
    loop_event* off = event_loop_add_timer(cb, nullptr, -1);
    ASSERT_TRUE(a && b && off);

    Hook check{[&](int, loop_event*) {
        // This turn read the clock 60 s earlier than the previous one.
        EXPECT_EQ(a->deadline, 5'001'000 - 60'000);
        EXPECT_EQ(b->deadline, 5'007'000 - 60'000);
        EXPECT_EQ(off->deadline, 0);  // not armed, not moved
        event_loop_abort();
    }};
    Hook stepBack{[&](int, loop_event*) {
        g_fakeNow = 5'000'000 - 60'000;
        event_loop_add_immediate(hook_cb, &check);
    }};
    event_loop_add_immediate(hook_cb, &stepBack);
    EXPECT_EQ(run_loop_guarded(), 0);
}

TEST_F(LoopTest, DueTimerWithAnFdLooksAtItFirst)
{
    g_fakeNow = 2'000'000;
    CEventLoop::setClockForTesting(fake_clock);
    SocketPair sp;
    ASSERT_EQ(write(sp.b, "x", 1), 1);
    std::vector<std::pair<int, uint32_t>> seen;
    Hook owner{[&](int kind, loop_event* ev) {
        seen.emplace_back(kind, ev->occurred);
        if (kind == EV_READ) {
            event_delete(ev);
            event_loop_abort();
        }
    }};
    loop_event* ev = event_loop_add_event(hook_cb, &owner, sp.a);
    ASSERT_NE(ev, nullptr);
    event_set_interval(ev, 50);
    event_set_flag(ev, EV_READ);
    g_fakeNow = 2'000'100;  // due before any wait has seen the data
    EXPECT_EQ(run_loop_guarded(), 0);
    // The time-out callback sees READ in occurred; READ itself follows after
    // the next wait.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(static_cast<int>(EV_TIMER), static_cast<uint32_t>(READ)));
    EXPECT_EQ(seen[1].first, EV_READ);
    EXPECT_EQ(ev->deleted, 1u);
}

// ---------------------------------------------------------------------------
// Sockets

namespace {

struct SocketCase {
    const char* name;
    // Returns the fd to watch (the case owns it) and the kind to expect.
    std::function<int(std::vector<int>& fds)> setup;
    int expect;  // EV_READ or EV_WRITE
    std::vector<std::pair<int, uint32_t>> events;  // kind, error word
};

int tcp_listener(uint16_t* port)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 4), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

int tcp_connect(uint16_t port, bool nonblocking)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
    return c;
}

const std::vector<SocketCase>& socket_cases()
{
    static const std::vector<SocketCase> cases = {
        {"DataThenPeerCloseGivesReadThenErrorWithWordZero",
         [](std::vector<int>& fds) {
             int sv[2];
             socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
             EXPECT_EQ(write(sv[1], "abc", 3), 3);
             close(sv[1]);
             fds.push_back(sv[0]);
             return sv[0];
         },
         EV_READ,
         {{EV_READ, 0}, {EV_ERROR1, 0}}},
        {"PeerCloseWithoutDataGivesOnlyError",
         [](std::vector<int>& fds) {
             int sv[2];
             socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
             close(sv[1]);
             fds.push_back(sv[0]);
             return sv[0];
         },
         EV_READ,
         {{EV_ERROR1, 0}}},
        {"PendingConnectionIsRead",
         [](std::vector<int>& fds) {
             uint16_t port = 0;
             int l = tcp_listener(&port);
             fds.push_back(l);
             fds.push_back(tcp_connect(port, false));
             return l;
         },
         EV_READ,
         {{EV_READ, 0}}},
        {"ResetByPeerGivesErrorWithItsCode",
         [](std::vector<int>& fds) {
             uint16_t port = 0;
             int l = tcp_listener(&port);
             int c = tcp_connect(port, false);
             int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
             linger lg{1, 0};
             setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
             close(c);  // an abortive close sends a reset
             std::this_thread::sleep_for(20ms);
             fds.push_back(l);
             fds.push_back(s);
             return s;
         },
         EV_READ,
         {{EV_ERROR1, ECONNRESET}}},
        {"FinishedConnectIsWrite",
         [](std::vector<int>& fds) {
             uint16_t port = 0;
             int l = tcp_listener(&port);
             int c = tcp_connect(port, true);
             fds.push_back(l);
             fds.push_back(c);
             return c;
         },
         EV_WRITE,
         {{EV_WRITE, 0}}},
        {"RefusedConnectIsErrorInsteadOfWrite",
         [](std::vector<int>& fds) {
             uint16_t port = 0;
             int l = tcp_listener(&port);
             close(l);  // nobody listens on that port any more
             int c = tcp_connect(port, true);
             fds.push_back(c);
             return c;
         },
         EV_WRITE,
         {{EV_ERROR1, ECONNREFUSED}}},
    };
    return cases;
}

void PrintTo(const SocketCase& c, std::ostream* os)
{
    *os << c.name;
}

class SocketEvents : public LoopTest, public ::testing::WithParamInterface<SocketCase> {};

}  // namespace

TEST_P(SocketEvents, KindsArriveOnePerTurnInOrder)
{
    const SocketCase& c = GetParam();
    std::vector<int> fds;
    const int fd = c.setup(fds);
    std::vector<std::pair<int, uint32_t>> seen;
    std::vector<std::string> turns;
    Hook between{[&](int, loop_event*) { turns.push_back("immediate"); }};
    Hook owner{[&](int kind, loop_event* ev) {
        seen.emplace_back(kind, ev->error);
        turns.push_back("kind" + std::to_string(kind));
        // Without reading, READ would come again; stop once the case has
        // delivered as many kinds as expected.
        event_loop_add_immediate(hook_cb, &between);
        if (seen.size() == c.events.size()) {
            event_delete(ev);
        }
    }};
    loop_event* ev = event_loop_add_event(hook_cb, &owner, fd);
    ASSERT_NE(ev, nullptr);
    event_set_flag(ev, c.expect);
    // Let the loop notice it has nothing left: a timer ends it a little later.
    Hook end{[&](int, loop_event*) { event_loop_abort(); }};
    event_loop_add_timer(hook_cb, &end, 200);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(seen, c.events);
    // Each kind had its own turn: the immediate it queued ran before the next.
    for (size_t i = 0; i + 1 < turns.size(); i += 2)
        EXPECT_EQ(turns[i + 1], "immediate") << "after " << turns[i];
    for (int f : fds)
        close(f);
}

INSTANTIATE_TEST_SUITE_P(Loop, SocketEvents, ::testing::ValuesIn(socket_cases()),
                         [](const ::testing::TestParamInfo<SocketCase>& i) { return std::string(i.param.name); });

TEST_F(LoopTest, EventDeletedInsideItsOwnCallbackIsSkippedFromThenOn)
{
    SocketPair sp;
    ASSERT_EQ(write(sp.b, "unread", 6), 6);  // stays readable
    int calls = 0;
    Hook owner{[&](int, loop_event* ev) {
        ++calls;
        EXPECT_EQ(event_delete(ev), static_cast<void*>(&owner));
        EXPECT_EQ(ev->argument, nullptr);
        EXPECT_EQ(ev->callback, &hook_cb);  // the callback pointer stays
    }};
    loop_event* ev = event_loop_add_event(hook_cb, &owner, sp.a);
    event_set_flag(ev, EV_READ);
    Hook end{[&](int, loop_event*) { event_loop_abort(); }};
    event_loop_add_timer(hook_cb, &end, 100);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(calls, 1);
}

TEST_F(LoopTest, InactiveEventIsIgnoredUntilSwitchedOn)
{
    SocketPair sp;
    ASSERT_EQ(write(sp.b, "x", 1), 1);
    int reads = 0;
    loop_event* rd = nullptr;
    Hook owner{[&](int kind, loop_event* ev) {
        EXPECT_EQ(kind, EV_READ);
        ++reads;
        event_delete(ev);
        event_loop_abort();
    }};
    rd = event_loop_add_event(hook_cb, &owner, sp.a);
    event_set_flag(rd, EV_READ);
    event_set_active(rd, 0);
    Hook on{[&](int, loop_event* ev) {
        EXPECT_EQ(reads, 0);
        event_delete(ev);
        event_set_active(rd, 1);
    }};
    event_loop_add_timer(hook_cb, &on, 50);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(reads, 1);
}

// ---------------------------------------------------------------------------
// CEvent

TEST_F(LoopTest, CEventIsManualResetAndWakesTheLoopFromAnotherThread)
{
    CEvent ev;
    ASSERT_GE(ev.GetHandle(), 0);
    int calls = 0;
    Hook owner{[&](int kind, loop_event*) {
        EXPECT_EQ(kind, EV_WIN);
        // Until it is reset the event stays signalled and comes every turn.
        if (++calls == 3) {
            EXPECT_EQ(ev.Reset(), 0);
            event_loop_abort();
        }
    }};
    ASSERT_EQ(ev.SetCallback(hook_cb, &owner), 0);
    std::thread other([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ev.Notify(), 0);
        EXPECT_EQ(ev.Notify(), 0);  // already signalled
    });
    EXPECT_EQ(run_loop_guarded(), 0);
    other.join();
    EXPECT_EQ(calls, 3);
}

TEST_F(LoopTest, CEventSecondSetCallbackReplacesAndOutlivesTheLoop)
{
    auto ev = std::make_unique<CEvent>();
    int first = 0, second = 0;
    Hook a{[&](int, loop_event*) { ++first; }};
    Hook b{[&](int, loop_event*) {
        ++second;
        ev->Reset();
        event_loop_abort();
    }};
    ASSERT_EQ(ev->SetCallback(hook_cb, &a), 0);
    loop_event* rec = ev->GetEvent();
    ASSERT_EQ(ev->SetCallback(hook_cb, &b), 0);
    EXPECT_EQ(ev->GetEvent(), rec);  // the same registration
    ev->Notify();
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    event_loop_free();  // frees the record; the event must not touch it again
    ev.reset();
    ASSERT_EQ(event_loop_init(), 0);  // for the fixture's teardown
}

// ---------------------------------------------------------------------------
// Single steps of a loop that is not the process's

TEST(LoopSteps, RunPollWithNothingToWaitForAndSleep)
{
    bool ok = false;
    CEventLoop loop(&ok);
    ASSERT_TRUE(ok);
    auto cb = [](void*, int, loop_event*) {};
    loop_event* t = loop.addEvent(cb, nullptr, -1);
    t->expected = TIMER;  // a disarmed timer
    EXPECT_EQ(loop.runPoll(-1), -2);
    auto t0 = Clock::now();
    EXPECT_EQ(loop.runPoll(30), 0);  // no fd: a plain sleep
    EXPECT_GE(Clock::now() - t0, 29ms);
    int64_t left = 0;
    EXPECT_FALSE(loop.runTimers(&left));
    EXPECT_EQ(left, -1);
}

TEST_F(LoopTest, DebugOutputDumpsTheRecordsAndEachDelivery)
{
    lktest::capture_log();
    setenv("EVENTDEBUG", "", 1);  // any value, the empty one too
    SocketPair sp;
    ASSERT_EQ(write(sp.b, "x", 1), 1);
    Hook owner{[&](int, loop_event* ev) {
        event_delete(ev);
        event_loop_abort();
    }};
    loop_event* ev = event_loop_add_event(hook_cb, &owner, sp.a);
    event_set_flag(ev, EV_READ);
    event_set_error(ev, 5);  // marked '!' in the dump until a delivery clears it
    EXPECT_EQ(run_loop_guarded(), 0);
    unsetenv("EVENTDEBUG");

    char line[256];
    snprintf(line, sizeof line, "Event %p fd %d obj %p + !0  expected:|READ occurred:", static_cast<void*>(ev), sp.a,
             static_cast<void*>(&owner));
    char sending[64];
    snprintf(sending, sizeof sending, "sending 1 to %p", static_cast<void*>(&owner));
    bool dumped = false;
    for (const auto& [level, text] : lktest::log_records())
        if (level == QX_LOG_DEBUG && text.find(line) != std::string::npos)
            dumped = true;
    EXPECT_TRUE(dumped) << "no dump line " << line;
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, sending));
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Number of events to wait for : 2"));
    qx_log_free();
}
