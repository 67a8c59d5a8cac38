// The readers of /proc raced against processes that come and go: each one
// reads a process that may end (and be reaped) at any moment, also in the
// middle of the read, and must then answer "gone", never throw or abort.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/qx_child.h"
#include "libcommon/qx_list.h"
#include "libcommon/qx_process.h"
#include "platform/identity.h"
#include "platform/proc.h"

namespace {

using namespace std::chrono_literals;

// Children that end at once and are reaped at once; their pids for the readers.
class Churn {
public:
    Churn() {
        thread_ = std::thread([this] {
            while (!stop_) {
                const pid_t pid = fork();
                if (pid == 0) _exit(0);
                if (pid > 0) {
                    {
                        std::lock_guard<std::mutex> hold(lock_);
                        recent_ = pid;
                    }
                    waitpid(pid, nullptr, 0);
                    ++made_;
                }
            }
        });
    }
    ~Churn() {
        stop_ = true;
        thread_.join();
    }
    pid_t recent() {
        std::lock_guard<std::mutex> hold(lock_);
        return recent_;
    }
    int made() const { return made_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> made_{0};
    std::mutex lock_;
    pid_t recent_ = 0;
    std::thread thread_;
};

TEST(ProcRace, ReadersOfVanishingProcessesAnswerGone) {
    Churn churn;
    int exceptions = 0;
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t pid = churn.recent();
        if (pid <= 0) continue;
        try {
            std::string text;
            uint64_t ticks = 0;
            char buffer[512];
            plat::Credentials creds;
            uid_t uid = 0;
            answered += qx_child::stat_field(pid, 3, text);
            answered += qx_child::start_time(pid, &ticks);
            answered += plat::read_proc_file(pid, "stat", text);
            answered += qx_get_process_name(static_cast<uint32_t>(pid), buffer, sizeof buffer) == 0;
            answered += qx_get_process_path(static_cast<uint32_t>(pid), buffer, sizeof buffer) == 0;
            answered += qx_get_parent_pid_of(static_cast<uint32_t>(pid)) > 0;
            answered += qx_proc_exists(static_cast<uint32_t>(pid)) == 0;
            answered += plat::credentials_of_process(pid, creds);
            answered += plat::login_uid_of_process(pid, uid);
            qx_list* all = qx_get_process_list();
            qx_list_free(all, free);
        } catch (...) {
            ++exceptions;
        }
    }
    EXPECT_EQ(exceptions, 0);
    EXPECT_GT(churn.made(), 100);
    // Some reads met a live process: the readers still read.
    EXPECT_GT(answered, 0);
}

}  // namespace
