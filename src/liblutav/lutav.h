// The library's start-up: the command line, the run modes, the agent service,
// the signals and the one exit path. Internal to the library.
#pragma once

#include <cstdint>

#include "liblutav/liblukova.h"

enum RunModeNumber : int {
    RUN_MODE_WISP_AGENT = 1,
    RUN_MODE_WISP_POSTURE = 2,
    RUN_MODE_POSTURE = 3,  // user or elevated
    RUN_MODE_UAC = 4,
    RUN_MODE_AGENT = 5,
};

// Start-up state: written before any second thread exists.
extern int RunMode;
extern uint8_t Elevated;
extern uint8_t StealthWisp;
extern uint8_t EnableLog;
extern lukova_ui_invoke UIInvoke;

// Sets RunMode and the flags; prints and ends the process for -h, -v, an
// unknown option (but in the wisp agent) and an empty argument vector.
void parse_command_line(int argc, char** argv);
// Prepares the run mode and runs it; the process's exit status.
int run();
// The one exit path of every run mode.
[[noreturn]] void halt(int status);

void print_usage(const char* name);
void print_version();

int tav_run_wisp_client();
int tav_run_wisp_posture();
int tav_run_full_posture();
int tav_run_uac();
int tav_run_agent();
void tav_stop_posture();

// Runs the agent as a service when the service manager started it as root,
// else directly on the calling thread. The agent role's result (0 after a
// run), or -3 when the service could not start it.
int become_service();

// Blocks SIGINT and SIGTERM in the calling thread (and every thread started
// after) and takes them on one thread of their own; ignores SIGPIPE.
int install_signal_handlers();
void signal_handler(int signal_number);
