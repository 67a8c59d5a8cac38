// Starting and stopping the posture processes: the user posture process (in
// the logged-on user's session, or the wisp posture process in the wisp
// agent) and the elevated posture process. The launcher remembers the process
// of each kind, refuses a second copy while the recorded one runs, starts
// only executables signed by the maker, and stops a recorded process with a
// bounded wait.
//
// Loop thread of the agent service, the elevation helper or the wisp agent
// (and the agent's exit path after its loop has ended).
#pragma once

#include <cstdint>
#include <string>

#include "module/TavMsg.h"

// True while the recorded process of that kind runs as the same process that
// was launched, under the expected image name.
bool is_posture_process_running(bool elevated);

// 0, or -1 when a copy already runs or the launch failed.
int launch_user_posture();
int launch_elevated_posture();

// Stops the recorded process of that kind (the wait is bounded: about 21
// seconds at most) and forgets it.
void terminate_posture(bool elevated);

// The recorded process id of that kind, 0 when none.
uint32_t posture_process_id(bool elevated);

// What the user posture process that asked for the elevated one is told: the
// elevated process that runs now (just started, or started before), as
// MSG_EP_LAUNCHED "<pid> <start time>", which it watches until the process
// connects; MSG_EP_LOST when none runs.
TavMsg elevated_launch_report();
// The process of a MSG_EP_LAUNCHED payload; false when it is not one.
bool parse_elevated_launch(const std::string& payload, uint32_t* pid, uint64_t* started);
