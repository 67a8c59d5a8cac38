// The posture processes' launcher.
#include "module/PostureLauncher.h"

#include <strings.h>
#include <sys/types.h>

#include <chrono>
#include <charconv>
#include <climits>
#include <string>
#include <thread>

#include "libcommon/qx_child.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_process.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"

namespace {

// A launched process: its id and its start time, which tells it from a later
// process that the system gives the same id.
struct Recorded {
    // 0 means that nothing is recorded.
    uint32_t pid = 0;
    uint64_t started = 0;
};

// One slot for each kind, with no lock: these are touched from a single thread only.
Recorded g_user;
Recorded g_elevated;

Recorded& recorded(bool elevated) { return elevated ? g_elevated : g_user; }

void record(bool elevated, uint32_t pid)
{
    // Built aside and stored whole, so the slot does not pair a new pid with an old start time. A
    // pid of 0 empties the slot.
    Recorded r;
    r.pid = pid;
    if (pid != 0 && !qx_child::start_time(static_cast<pid_t>(pid), &r.started))
        r.started = 0;  // gone already: it cannot be found running again
    recorded(elevated) = r;
}

// Must choose by the same test as launch_user_posture. If the two differed, a process just
// launched would fail the name check and count as gone.
const char* expected_image() { return qx_path_is_wisp_agent() ? "lukovawispagent.exe" : "lukovaposture.exe"; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Checks once a second for at most ten seconds; the seconds waited, or 0 when
// the process still runs after the tenth check.
int wait_gone(bool elevated)
{
    // The sleep comes before the check, so the earliest answer is 1 and 0 is free to mean that the
    // time ran out.
    for (int second = 1; second <= 10; ++second) {
        sleep_ms(1000);
        if (!is_posture_process_running(elevated))
            return second;
    }
    return 0;
}

}  // namespace

bool is_posture_process_running(bool elevated)
{
    // A false result leaves the record as it is; posture_process_id goes on giving the old pid
    // until the next launch or terminate_posture changes it.
    const Recorded r = recorded(elevated);
    if (r.pid == 0 || qx_proc_is_running(r.pid) != 0)
        return false;
    char name[255];
    if (qx_get_process_name(r.pid, name, sizeof name) != 0)
        return false;
    const char* expected = expected_image();
    uint64_t started = 0;
    // The pid is in use, so the name and then the start time must show that it is still the same
    // process. With pid 500 recorded at start 9000, a process 500 that started at 12000 is a later
    // one and gives false. Letter case in the name is ignored.
    if (strcasecmp(name, expected) != 0 || !qx_child::start_time(static_cast<pid_t>(r.pid), &started) ||
        started != r.started) {
        QX_LOG(QX_LOG_ERROR, "is_posture_process_running", "Posture process (%d) no longer exists, %s->%s",
               static_cast<int>(r.pid), expected, name);
        return false;
    }
    return true;
}

// Gives the recorded id without checking that the process still runs.
uint32_t posture_process_id(bool elevated) { return recorded(elevated).pid; }

TavMsg elevated_launch_report()
{
    if (!is_posture_process_running(true))
        return TavMsg(MSG_EP_LOST, "");
    // Pid 500 started at 9000 gives "500 9000", the form that parse_elevated_launch reads back.
    return TavMsg(MSG_EP_LAUNCHED, std::to_string(g_elevated.pid) + " " + std::to_string(g_elevated.started));
}

bool parse_elevated_launch(const std::string& payload, uint32_t* pid, uint64_t* started)
{
    const size_t space = payload.find(' ');
    if (space == std::string::npos)
        return false;
    const char* text = payload.data();
    const char* end = text + payload.size();
    uint32_t p = 0;
    uint64_t s = 0;
    // from_chars skips no blanks and takes no sign for unsigned types. Together with the
    // end-pointer tests below, each number must fill its part: "500 9000" passes, while "500
    // 9000", "+500 9000" and "500 9000x" fail.
    auto first = std::from_chars(text, text + space, p);
    auto second = std::from_chars(text + space + 1, end, s);
    // The upper limit lets the pid fit a signed 32-bit process id. The outputs are written only
    // after every test has passed.
    if (first.ec != std::errc() || first.ptr != text + space || second.ec != std::errc() || second.ptr != end ||
        p == 0 || p > INT32_MAX)
        return false;
    *pid = p;
    *started = s;
    return true;
}

int launch_user_posture()
{
    static const char* fn = "launch_user_posture";
    if (is_posture_process_running(false)) {
        QX_LOG(QX_LOG_ERROR, fn, "User posture process (%d) is already running", static_cast<int>(g_user.pid));
        return -1;
    }
    // The wisp agent starts its own image directly; otherwise the program is started through
    // LaunchProcessAsUser, which returns the pid through a pointer.
    if (qx_path_is_wisp_agent()) {
        const std::string path = StoragePath::GetWorkingPathWithFileName("lukovawispagent.exe");
        const char* args[] = {"--wispposture"};
        uint32_t pid = qx_launch_process_return_pid(path.c_str(), 1, args, QX_MAKER_SIGNER, 1);
        if (pid == 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to launch posture process %s", path.c_str());
            return -1;
        }
        // Reached only after a successful launch, so a failed one leaves the earlier record in
        // place.
        record(false, pid);
        QX_LOG(QX_LOG_INFO, fn, "Launch posture process (%s), PID (%d)", path.c_str(), static_cast<int>(pid));
        return 0;
    }
    const std::string path = StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe");
    QX_LOG(QX_LOG_TRACE, fn, "Posture process path %s", path.c_str());
    uint32_t pid = 0;
    if (LaunchProcessAsUser(path.c_str(), "--fullposture", QX_MAKER_SIGNER, &pid) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to launch posture process %s", path.c_str());
        return -1;
    }
    record(false, pid);
    QX_LOG(QX_LOG_TRACE, fn, "Launching user posture process (%s), PID (%d)", path.c_str(), static_cast<int>(pid));
    return 0;
}

int launch_elevated_posture()
{
    static const char* fn = "launch_elevated_posture";
    if (is_posture_process_running(true)) {
        QX_LOG(QX_LOG_ERROR, fn, "Elevated posture process (%d) is already running",
               static_cast<int>(g_elevated.pid));
        return -1;
    }
    const std::string path = StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe");
    QX_LOG(QX_LOG_TRACE, fn, "Posture process path %s", path.c_str());
    const char* args[] = {"--fullposture", "--elevated"};
    uint32_t pid = qx_launch_process_return_pid(path.c_str(), 2, args, QX_MAKER_SIGNER, 1);
    // Recorded before the result is tested: a failed launch stores pid 0 and so empties the slot,
    // unlike in launch_user_posture.
    record(true, pid);
    if (pid == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to launch elevated posture process %s", path.c_str());
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, "Launching elevated posture process (%s), PID (%d)", path.c_str(),
           static_cast<int>(pid));
    return 0;
}

// Asks, waits, then asks once more. The longest path sleeps 200 + 200 + 10 x 1000 + 200 + 10 x
// 1000 = 20600 ms, and the calling thread is blocked throughout.
void terminate_posture(bool elevated)
{
    static const char* fn = "terminate_posture";
    const uint32_t pid = recorded(elevated).pid;
    const char* image = expected_image();
    QX_LOG(QX_LOG_ERROR, fn, "Terminating  posture process (%d) ", static_cast<int>(pid));
    if (pid == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Posture process was not running");
        return;
    }
    // Gives a process that is already ending time to go, in which case no termination is
    // requested.
    sleep_ms(200);
    if (!is_posture_process_running(elevated)) {
        QX_LOG(QX_LOG_INFO, fn, "Posture process (%d) was stopped", static_cast<int>(pid));
        recorded(elevated) = Recorded{};
        return;
    }
    if (qx_process_terminate(pid) != 0)
        QX_LOG(QX_LOG_ERROR, fn, "Failed to kill posture process (%s)", image);
    sleep_ms(200);
    if (is_posture_process_running(elevated)) {
        // wait_gone returns 0 when the process outlasted the ten checks, which selects the error
        // branch.
        if (int seconds = wait_gone(elevated))
            QX_LOG(QX_LOG_WARN, fn, "Posture process (%s) stopped running in %d seconds", image, seconds);
        else
            QX_LOG(QX_LOG_ERROR, fn, "Posture process (%s) is still running", image);
    }
    // Checked again just before the second attempt, because the pid may by now belong to another
    // process.
    if (is_posture_process_running(elevated)) {
        if (qx_process_terminate(pid) != 0)
            QX_LOG(QX_LOG_ERROR, fn, "Failed to force kill posture process (%s)", image);
        sleep_ms(200);
        if (is_posture_process_running(elevated)) {
            if (int seconds = wait_gone(elevated))
                QX_LOG(QX_LOG_WARN, fn, "Posture process (%s) stopped running in %d seconds after force kill", image,
                       seconds);
            else
                QX_LOG(QX_LOG_ERROR, fn, "Posture process (%s) is still running after force kill", image);
        }
    }
    QX_LOG(QX_LOG_INFO, fn, "Stopped posture process (%d)", static_cast<int>(pid));
    // Forgotten whatever the outcome, so the next launch is not refused on account of this
    // process.
    recorded(elevated) = Recorded{};
}
