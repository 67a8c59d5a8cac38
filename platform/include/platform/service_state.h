// The state of a service, asked of systemd over D-Bus.
//
// A service name is taken as the unit "<name>.service" (a name that already
// ends in ".service" as it is). The unit's ActiveState and SubState give the
// state the service control manager would report:
//   active/running, reloading       SERVICE_RUNNING
//   active with any other sub-state SERVICE_STOPPED (a one-shot that has
//                                   exited runs no longer)
//   activating                      SERVICE_START_PENDING
//   deactivating                    SERVICE_STOP_PENDING
//   inactive, failed, anything else SERVICE_STOPPED
// The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the system's.
#pragma once

#include <cstdint>

namespace plat::svc {

// 0 with the state (platform/service.h's SERVICE_ numbers); -1 when the name
// is not a valid unit name, there is no service manager to ask, or it knows
// no such loaded unit.
int query_service_state(const char* name, uint32_t* state);

}  // namespace plat::svc
