// The task runner on the real loop with real worker threads and children.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/eventloop/loop_harness.h"
#include "libcommon/libat/at.h"
#include "libcommon/libat/at_simple.h"

using namespace std::chrono_literals;

namespace {

// Holds a worker until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

// One job's work argument and owner context at once (ats_spawn passes the
// same pointer to both).
struct Job {
    Gate gate;
    bool blocks = false;
    intptr_t value = 0;
    std::vector<int> events;
    std::vector<intptr_t> data;  // the handle for 1 and 2, the result for 0 and 3
    int handle = 0;
    std::function<void(Job&, int event)> onEvent;
};

void* work(void* arg)
{
    auto* job = static_cast<Job*>(arg);
    if (job->blocks)
        job->gate.wait();
    return reinterpret_cast<void*>(job->value);
}

void owner(void* ctx, int event, void* data)
{
    auto* job = static_cast<Job*>(ctx);
    job->events.push_back(event);
    if (event == ATS_CANCELLED || event == ATS_TIMED_OUT)
        job->data.push_back(static_cast<intptr_t>(*static_cast<uint32_t*>(data)));
    else
        job->data.push_back(reinterpret_cast<intptr_t>(data));
    if (job->onEvent)
        job->onEvent(*job, event);
}

void abort_when_final(Job&, int event)
{
    if (event == ATS_DONE || event == ATS_DONE_AFTER_CANCEL)
        event_loop_abort();
}

class AtTest : public LoopTest {};

}  // namespace

TEST_F(AtTest, WorkDoneInTimeGivesOnlyDoneWithTheResult)
{
    Job job;
    job.value = 42;
    std::vector<std::string> after;
    job.onEvent = [&](Job& j, int event) {
        // Stay around past the time limit: a live timer would say 2 now.
        if (event == ATS_DONE) {
            EXPECT_EQ(ats_cancel(j.handle), 0);  // still registered inside the callback
            static Job* s;
            s = &j;
            event_loop_add_timer([](void*, int, loop_event* ev) {
                event_delete(ev);
                EXPECT_EQ(ats_cancel(s->handle), -1);  // gone after the done event
                event_loop_abort();
            }, nullptr, 200);
        }
    };
    job.handle = ats_spawn(owner, work, &job, 50);
    ASSERT_GT(job.handle, 0);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(job.events, (std::vector<int>{ATS_DONE}));
    EXPECT_EQ(job.data, (std::vector<intptr_t>{42}));
}

TEST_F(AtTest, ZeroLimitTimesOutOnTheNextTurnAndTheWorkerRunsOn)
{
    Job job;
    job.blocks = true;
    job.value = 7;
    job.onEvent = [](Job& j, int event) {
        if (event == ATS_CANCELLED)
            j.gate.release();  // only now may the work end
        abort_when_final(j, event);
    };
    job.handle = ats_spawn(owner, work, &job, 0);
    ASSERT_GT(job.handle, 0);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(job.events, (std::vector<int>{ATS_TIMED_OUT, ATS_CANCELLED, ATS_DONE_AFTER_CANCEL}));
    EXPECT_EQ(job.data, (std::vector<intptr_t>{job.handle, job.handle, 7}));
}

TEST_F(AtTest, CancelIsReportedOnceHoweverOftenItIsAsked)
{
    // Cancels from outside, twice, and once more from inside the cancel
    // event and from inside the time-out event: one event 1 each time.
    struct Case {
        const char* name;
        uint64_t limit;
        bool cancelFromOutside;
        std::vector<int> expect;
    };
    const Case cases[] = {
        {"cancelled by the owner", 60000, true, {ATS_CANCELLED, ATS_DONE_AFTER_CANCEL}},
        {"timed out", 20, false, {ATS_TIMED_OUT, ATS_CANCELLED, ATS_DONE_AFTER_CANCEL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        job.blocks = true;
        job.onEvent = [](Job& j, int event) {
            if (event == ATS_TIMED_OUT || event == ATS_CANCELLED) {
                EXPECT_EQ(ats_cancel(j.handle), 0);
            }
            if (event == ATS_CANCELLED)
                j.gate.release();
            abort_when_final(j, event);
        };
        job.handle = ats_spawn(owner, work, &job, c.limit);
        ASSERT_GT(job.handle, 0);
        if (c.cancelFromOutside) {
            EXPECT_EQ(ats_cancel(job.handle), 0);
            EXPECT_EQ(ats_cancel(job.handle), 0);
        }
        EXPECT_EQ(run_loop_guarded(), 0);
        EXPECT_EQ(job.events, c.expect);
        EXPECT_EQ(ats_cancel(job.handle), -1);
        event_loop_free();
        ASSERT_EQ(event_loop_init(), 0);  // the aborted loop does not run again
    }
}

TEST_F(AtTest, HandlesCountUpAndUnknownHandlesAreRefused)
{
    Job jobs[3];
    int done = 0;
    for (Job& j : jobs) {
        j.onEvent = [&done](Job&, int) {
            if (++done == 3)
                event_loop_abort();
        };
        j.handle = ats_spawn(owner, work, &j, 1000);
    }
    ASSERT_GT(jobs[0].handle, 0);
    EXPECT_EQ(jobs[1].handle, jobs[0].handle + 1);
    EXPECT_EQ(jobs[2].handle, jobs[0].handle + 2);
    EXPECT_EQ(ats_cancel(jobs[2].handle + 1), -1);  // never issued
    EXPECT_EQ(ats_cancel(0), -1);
    EXPECT_EQ(run_loop_guarded(), 0);
}

TEST(AtErrors, TextsAndRefusals)
{
    const std::pair<int, const char*> texts[] = {
        {0, "Operation succeeded."},
        {-1, "Referenced resource does not exist."},
        {-2, "Failure in a system call.  Details in the log."},
        {-3, "Operation not permitted to this user."},
        {-4, "Thread is already/still running."},
        {-5, "Exit failure."},
        {-6, "Memory allocation failure."},
        {-7, "Handle did not match with an error string."},
        {1, "Handle did not match with an error string."},
    };
    for (auto& [code, text] : texts)
        EXPECT_STREQ(ats_errcode2str(code), text) << code;

    // Without a loop there is nothing to time the job: refused before any
    // thread starts.
    Job job;
    EXPECT_EQ(ats_spawn(owner, work, &job, 10), ATS_ERR_NO_MEMORY);
    EXPECT_EQ(at_spawn(nullptr, work, nullptr, 10), -5);
    EXPECT_EQ(at_cancel(nullptr), -5);
    EXPECT_EQ(at_kill(nullptr), -5);
}

TEST_F(AtTest, JobRecordRestartsOnlyOnceFinished)
{
    struct Owner {
        std::vector<int> events;
        Gate* gate;
    } o;
    Gate gate;
    o.gate = &gate;
    at_job* job = at_new(
        [](void* ctx, int event, at_job*) {
            auto* me = static_cast<Owner*>(ctx);
            me->events.push_back(event);
            if (event == AT_DONE)
                event_loop_abort();
        },
        &o);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(at_cancel(job), -5);  // not running
    auto blocked = [](void* arg) -> void* {
        static_cast<Gate*>(arg)->wait();
        return reinterpret_cast<void*>(intptr_t{5});
    };
    ASSERT_EQ(at_spawn(job, blocked, &gate, 60000), 0);
    EXPECT_EQ(at_spawn(job, blocked, &gate, 60000), -4);
    EXPECT_EQ(at_get_arg(job), &gate);
    gate.release();
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(job->state, AT_STATE_FINISHED);
    EXPECT_EQ(job->timer, nullptr);
    EXPECT_EQ(at_get_result(job), reinterpret_cast<void*>(intptr_t{5}));

    // The finished record starts again, on a fresh loop.
    event_loop_free();
    ASSERT_EQ(event_loop_init(), 0);
    ASSERT_EQ(at_spawn(job, blocked, &gate, 60000), 0);
    EXPECT_EQ(run_loop_guarded(), 0);
    EXPECT_EQ(o.events, (std::vector<int>{AT_DONE, AT_DONE}));
    EXPECT_EQ(at_kill(job), -2);  // never by force
    at_free(job);
}

TEST(AtLifetime, WorkerEndingAfterItsLoopIsGoneTouchesNothing)
{
    // The first loop goes away while its worker is held; the worker then ends
    // while there is no loop, or while a second loop runs. Neither may reach
    // the freed timer or call the owner.
    auto* job = new Job;  // left to the worker's record: the owner is gone
    job->blocks = true;
    job->onEvent = [](Job&, int) { ADD_FAILURE() << "owner of a freed loop was called"; };
    ASSERT_EQ(event_loop_init(), 0);
    const int handle = ats_spawn(owner, work, job, 20);
    ASSERT_GT(handle, 0);
    event_loop_free();

    ASSERT_EQ(event_loop_init(), 0);
    EXPECT_EQ(ats_cancel(handle), -1);  // not this loop's job
    job->gate.release();
    event_loop_add_timer([](void*, int, loop_event*) { event_loop_abort(); }, nullptr, 200);
    EXPECT_EQ(run_loop_guarded(), 0);
    event_loop_free();
    EXPECT_TRUE(job->events.empty());
    std::this_thread::sleep_for(20ms);  // the worker has surely ended by now
    delete job;
}

// ---------------------------------------------------------------------------
// Command jobs

namespace {

struct CommandRun {
    std::vector<int> events;
    int status = -100;
};

// Runs one command job on a fresh loop to its end.
CommandRun run_command(const std::string& text, uint64_t limit)
{
    struct Seen {
        CommandRun run;
        char* line;
    } seen;
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    seen.line = line.data();
    static Seen* s;
    s = &seen;
    int h = ats_system(
        [](void* ctx, int event, void* data) {
            EXPECT_EQ(ctx, s->line);  // the owner context is the command line
            s->run.events.push_back(event);
            if (event == ATS_DONE || event == ATS_DONE_AFTER_CANCEL) {
                s->run.status = *static_cast<int*>(data);
                event_loop_abort();
            }
        },
        line.data(), limit);
    EXPECT_GT(h, 0);
    if (h > 0) {
        EXPECT_EQ(run_loop_guarded(), 0);
    }
    EXPECT_STREQ(line.data(), text.c_str());  // the caller's text is left as it was
    event_loop_free();
    EXPECT_EQ(event_loop_init(), 0);
    return seen.run;
}

}  // namespace

TEST_F(AtTest, CommandJobsReportTheExitStatus)
{
    struct Case {
        std::string line;
        uint64_t limit;
        std::vector<int> events;
        int status;
    };
    const Case cases[] = {
        {"true", 10000, {ATS_DONE}, 0},
        {"false", 10000, {ATS_DONE}, 1},
        {"sh -c \"exit 7\"", 10000, {ATS_DONE}, 7},  // the quoted blank stays in one argument
        {"/nonexistent/program", 10000, {ATS_DONE}, -1},
        {"sleep 0.3", 20, {ATS_TIMED_OUT, ATS_CANCELLED, ATS_DONE_AFTER_CANCEL}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandRun run = run_command(c.line, c.limit);
        EXPECT_EQ(run.events, c.events);
        EXPECT_EQ(run.status, c.status);
    }
}

TEST_F(AtTest, CommandChildInheritsNoHandlesNorSignalStateAndGetsEveryArgument)
{
    // An fd opened without close-on-exec, a blocked and an ignored signal on
    // the thread that starts the job (its worker inherits them).
    const int fd = dup(STDERR_FILENO);
    ASSERT_GT(fd, 2);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

    std::string many = "sh -c \"test $# -eq 300\" name";
    for (int i = 0; i < 300; ++i)
        many += " a" + std::to_string(i);
    struct Case {
        const char* what;
        std::string line;
    } const cases[] = {
        {"the fd", "test ! -e /proc/self/fd/" + std::to_string(fd)},
        {"the signal mask", "grep -q \"^SigBlk:[[:space:]]*0*$\" /proc/self/status"},
        // SIGPIPE is bit 12 of the mask: the fourth hex digit from the right is even.
        {"the ignored signal",
         "grep -Eq \"^SigIgn:[[:space:]]*[0-9a-f]*[02468ace][0-9a-f]{3}$\" /proc/self/status"},
        {"300 arguments", many},
    };
    for (const Case& c : cases) {
        const CommandRun run = run_command(c.line, 10000);
        EXPECT_EQ(run.events, (std::vector<int>{ATS_DONE})) << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
    }
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fd);
}
