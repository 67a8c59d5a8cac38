// Named manual-reset events. Every opener of the agent service's named
// events lives in the agent's own process, so a name means an event of this
// process: a registry of eventfds. A signalled event's descriptor is readable
// for every holder (poll it, or hand it to the event loop as a handle) until
// it is reset.
#pragma once

namespace plat {

struct NamedEvent;

// The event of that name, made non-signalled when it does not exist yet.
// *existed (when given) tells which; null (errno set) on failure.
NamedEvent* named_event_create(const char* name, bool* existed = nullptr);
// The existing event of that name; null (errno ENOENT) when there is none.
NamedEvent* named_event_open(const char* name);
// Each holder closes its own; the event goes with the last.
void named_event_close(NamedEvent* event);

bool named_event_set(NamedEvent* event);
bool named_event_reset(NamedEvent* event);
bool named_event_is_set(NamedEvent* event);
// Readable while the event is signalled; -1 for null.
int named_event_fd(NamedEvent* event);

}  // namespace plat
