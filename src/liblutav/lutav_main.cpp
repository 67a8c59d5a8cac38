// The library's entry: the command line, the run modes and the exit path.
#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libcommon/qx_crash.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_process.h"
#include "libcommon/qx_thread.h"
#include "liblutav/Roles.h"
#include "liblutav/lutav.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/AutomatedFERROCollector.h"
#include "libtavcommon/StoragePath.h"
#include "module/PostureLauncher.h"
#include "platform/folders.h"

int RunMode = 0;
uint8_t Elevated = 0;
uint8_t StealthWisp = 0;
uint8_t EnableLog = 0;
lukova_ui_invoke UIInvoke = nullptr;

namespace {

// Ends the process from the command line, before any thread or log exists.
[[noreturn]] void leave(int status) {
    std::fflush(nullptr);
    _exit(status);
}

bool ends_with(const char* text, const char* suffix) {
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

void init_wisp_path() {
    if (qx_path_init("lukovawispagent", QX_PATH_MODE_WISP) != 0)
        QX_LOG(QX_LOG_DEBUG, "init_wisp_path", "Failed to initialize path for lukovawispagent");
}

void init_predeploy_path() {
    if (qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != 0)
        QX_LOG(QX_LOG_ERROR, "init_predeploy_path", "Failed to initialize path for Ostrel Lumeno Orbis");
}

int wisp_client_thread(void*) { return tav_run_wisp_client(); }

// A log file of the wisp processes, in their log folder (made private to the
// user when it is not there yet: the working folder is a fresh temporary one).
std::string wisp_log(const char* name) {
    const std::string folder = StoragePath::GetWispAgentLogsPath();
    if (!folder.empty() && !plat::ensure_private_dir(folder))
        std::fprintf(stderr, "Failed to create the log folder %s\n", folder.c_str());
    return StoragePath::GetWispAgentLogsPathWithFileName(name);
}

}  // namespace

extern "C" int liblukova_main(int argc, char** argv) {
    qx_crash_handler_install();
    // What the crash handler's bundle step needs, prepared while it is safe to.
    CAutomatedFERROCollector::armCrashPath();
    parse_command_line(argc, argv);
    // A user's posture process is admitted by root's processes only while no
    // other process of that user can trace it or write its memory.
    if (RunMode == RUN_MODE_POSTURE && geteuid() != 0) prctl(PR_SET_DUMPABLE, 0);
    install_signal_handlers();
    halt(run());
}

extern "C" lukova_ui_invoke SetUIInvoke(lukova_ui_invoke fn) {
    UIInvoke = fn;
    return fn;
}

void print_version() {
    std::printf("%s version (%s)\n%s\n\n", LUKOVA_DISPLAY_NAME, LUKOVA_PRODUCT_VERSION, LUKOVA_LEGAL_NOTICE);
}

void print_usage(const char* name) {
    print_version();
    std::printf("usage: %s [-h] [-v]\n\n", name);
}

void parse_command_line(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        print_usage("unknown");
        leave(-3);
    }
    const char* self = argv[0];
    if (ends_with(self, "lukovawispagent.exe")) {
        RunMode = RUN_MODE_WISP_AGENT;
    } else if (ends_with(self, "lukovaagent.exe")) {
        RunMode = RUN_MODE_AGENT;
    } else if (argc == 1) {
        print_usage(self);
        leave(0);
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr) break;
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            print_usage(self);
            leave(0);
        } else if (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--version") == 0) {
            print_version();
            leave(0);
        } else if (std::strcmp(a, "--fullposture") == 0) {
            RunMode = RUN_MODE_POSTURE;
        } else if (std::strcmp(a, "--elevated") == 0) {
            Elevated = 1;
        } else if (strcasecmp(a, "--wispposture") == 0) {
            RunMode = RUN_MODE_WISP_POSTURE;
        } else if (strcasecmp(a, "--stealthwisp") == 0) {
            StealthWisp = 1;
        } else if (strcasecmp(a, "--enablelog") == 0) {
            EnableLog = 1;
        } else if (std::strcmp(a, "--uac") == 0) {
            RunMode = RUN_MODE_UAC;
        } else if (RunMode == RUN_MODE_WISP_AGENT) {
            std::printf("Ignoring unusued argument %s\n", a);
        } else {
            print_usage(self);
            leave(0);
        }
    }
}

int run() {
    switch (RunMode) {
        case RUN_MODE_WISP_AGENT: {
            init_wisp_path();
            std::string log = wisp_log("lukovawispagent.log");
            if (tav_log_init(0, QX_LOG_ALL, log.c_str(), nullptr) < 0) return -3;
            int result = 0;
            qx_thread worker = {};
            const bool started = qx_thread_create(&worker, wisp_client_thread, nullptr) == 0;
            if (!started) {
                QX_LOG(QX_LOG_ERROR, "run", "Failed to create thread");
                result = -3;
            }
            if (!StealthWisp && UIInvoke != nullptr) UIInvoke();
            if (started) {
                qx_thread_join(&worker);
                qx_thread_stop(&worker);
            }
            return result;
        }
        case RUN_MODE_WISP_POSTURE: {
            init_wisp_path();
            std::string log = wisp_log("lukovawebposture.log");
            if (tav_log_init(0, QX_LOG_ALL | QX_LOG_ENCRYPT, log.c_str(), nullptr) < 0) return -3;
            return tav_run_wisp_posture();
        }
        case RUN_MODE_POSTURE: {
            init_predeploy_path();
            std::string log = Elevated ? StoragePath::GetLogPathWithFileName("ellukovaposture.log")
                                       : StoragePath::GetUserDataPathWithFileName("lukovaposture.log");
            tav_log_init(QX_LOG_ALL, QX_LOG_ALL | QX_LOG_ENCRYPT, log.c_str(),
                         Elevated ? "ellukovaposture" : "lukovaposture");
            return tav_run_full_posture();
        }
        case RUN_MODE_UAC:
            init_predeploy_path();
            tav_log_init(QX_LOG_ALL, 0, nullptr, "lukovauac");
            return tav_run_uac();
        case RUN_MODE_AGENT:
            init_predeploy_path();
            tav_log_init(QX_LOG_ALL, 0, nullptr, "lukovaagent");
            // 0 after a run; a start-up that failed is no success.
            return become_service();
        default:
            QX_LOG(QX_LOG_WARN, "run", "unsupported running mode");
            return -3;
    }
}

void halt(int status) {
    QX_LOG(QX_LOG_INFO, "halt", "goodbye (pid: %d)", static_cast<int>(getpid()));
    if (StealthWisp && EnableLog) {
        std::string zip;
        SaveWispAgentLogs(zip, true);
    }
    if (RunMode == RUN_MODE_AGENT) tav_stop_posture();
    qx_log_free();
    std::fflush(nullptr);
    // No static destructor may run while worker threads still do.
    _exit(status);
}

int tav_run_wisp_client() {
    QX_LOG(QX_LOG_DEBUG, "tav_run_wisp_client", "Lumeno wisp client started with mode %d", StealthWisp);
    WebClientRole role(StealthWisp != 0);
    return role.run();
}

int tav_run_wisp_posture() {
    QX_LOG(QX_LOG_DEBUG, "tav_run_wisp_posture", "Lumeno wisp posture started");
    WebPostureRole role;
    return role.run();
}

int tav_run_full_posture() {
    QX_LOG(QX_LOG_DEBUG, "tav_run_full_posture", "Lumeno posture started");
    FullPostureRole role(Elevated != 0);
    return role.run();
}

int tav_run_uac() {
    QX_LOG(QX_LOG_DEBUG, "tav_run_uac", "Lumeno UAC started.");
    UacRole role;
    return role.run();
}

int tav_run_agent() {
    QX_LOG(QX_LOG_DEBUG, "tav_run_agent", "Lumeno agent started");
    int result;
    {
        AgentRole role;
        result = role.run();
    }
    QX_LOG(QX_LOG_DEBUG, "tav_run_agent", "Lumeno agent stopped");
    return result;
}

void tav_stop_posture() {
    const char* fn = "tav_stop_posture";
    QX_LOG(QX_LOG_INFO, fn, "Shutting down all Kova posture processes");
    QX_LOG(QX_LOG_INFO, fn, "Killing user lukovaposture");
    terminate_posture(false);
    QX_LOG(QX_LOG_INFO, fn, "Killing elevated lukovaposture");
    terminate_posture(true);
    qx_process_kill_by_name("lukovauac.exe");
}
