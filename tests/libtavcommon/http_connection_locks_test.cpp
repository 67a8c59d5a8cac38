// The discovery and certificate mutexes: exclusion between threads, their
// failures and the log lines that name them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "libcommon/log_support.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/HttpConnection.h"

namespace {

// Runs the same checks over two sets of mutex functions. kOps holds them as rows of function
// pointers, so each test body is written once and the trace names the row that failed. The
// functions take no handle and answer 0 for success: the mutexes behind them are shared by the
// whole process, and so is their open or closed state. SetUp sends the log to a recording
// callback, where the tests look for lines by their start.
class HttpLocksTest : public logtest::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, logtest::record_callback, nullptr), 0);
    }
    // With position 0, rfind can match only at the start of a message. A short text such as
    // "LockCertMutex" therefore finds its line whatever details follow the name.
    bool logged(const std::string& text) {
        for (const auto& m : logtest::received().messages())
            if (m.rfind(text, 0) == 0) return true;
        return false;
    }
};

struct Ops {
    const char* name;
    int (*open)();
    int (*lock)();
    int (*release)();
    int (*close)();
    const char* lock_failure;
    const char* release_failure;
};

const Ops kOps[] = {
    {"discovery", discovery_mutex_open, discovery_mutex_lock, discovery_mutex_release,
     discovery_mutex_close, "LockDiscoveryMutex Failed.", "ReleaseDiscoveryMutex"},
    {"certificate", cert_mutex_open, cert_mutex_lock, cert_mutex_release, cert_mutex_close,
     "LockCertMutex", "ReleaseCertMutex"},
};

TEST_F(HttpLocksTest, ExcludeOtherThreadsWhileHeld) {
    for (const Ops& op : kOps) {
        SCOPED_TRACE(op.name);
        ASSERT_EQ(op.open(), 0);
        ASSERT_EQ(op.open(), 0);  // opening again keeps the one mutex
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        auto worker = [&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(op.lock(), 0);
                // The counter is raised only under the lock, so an old value other than 0 means
                // that the other thread is inside too.
                if (inside.fetch_add(1) != 0) overlaps++;
                inside.fetch_sub(1);
                ASSERT_EQ(op.release(), 0);
            }
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(op.close(), 0);
    }
}

TEST_F(HttpLocksTest, EachOwnerClosesOnlyItsOwnOpen) {
    for (const Ops& op : kOps) {
        SCOPED_TRACE(op.name);
        ASSERT_EQ(op.open(), 0);  // one owner (the network module)
        ASSERT_EQ(op.open(), 0);  // another (the wisp agent's probe)
        EXPECT_EQ(op.close(), 0);
        EXPECT_EQ(op.lock(), 0);  // the first owner's is still there
        EXPECT_EQ(op.release(), 0);
        EXPECT_EQ(op.close(), 0);
        EXPECT_NE(op.lock(), 0);  // the last close closed it
    }
}

TEST_F(HttpLocksTest, FailuresAreLoggedWithTheirNames) {
    for (const Ops& op : kOps) {
        SCOPED_TRACE(op.name);
        // Drops what SetUp and the previous row logged, so a match below comes from this row.
        logtest::received().clear();
        // Not open: taking and releasing fail.
        EXPECT_NE(op.lock(), 0);
        EXPECT_TRUE(logged(op.lock_failure));
        EXPECT_NE(op.release(), 0);
        EXPECT_TRUE(logged(op.release_failure));
        // Held by another thread: not ours to release.
        ASSERT_EQ(op.open(), 0);
        std::atomic<bool> held{false}, done{false};
        std::thread holder([&] {
            op.lock();
            // Set only after the lock call has returned, so the main thread's release is tried
            // while the mutex is taken.
            held = true;
            while (!done) std::this_thread::yield();
            op.release();
        });
        while (!held) std::this_thread::yield();
        EXPECT_NE(op.release(), 0);
        // The holder gives the mutex back only after this, and the join must come before the
        // close.
        done = true;
        holder.join();
        EXPECT_EQ(op.close(), 0);
    }
}

}  // namespace
