// The machine's log-on sessions: systemd-logind's where the machine runs
// systemd, else the utmp records of logged-in users.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Connection states, numbered as the terminal-services states they stand for.
enum SessionState : uint32_t {
    SESSION_ACTIVE = 0,        // a user's session in the foreground, or remote
    SESSION_CONNECTED = 1,     // no interactive user (a greeter, a background session)
    SESSION_DISCONNECTED = 4,  // logged on but not in the foreground, or its login process is gone
    SESSION_DOWN = 8,          // logged out, still closing
};

struct Session {
    // logind's session name when it is a number, 0x80000000 | n for "c<n>";
    // for utmp records the position among them, from 1.
    uint32_t id = 0;
    std::string name;  // logind's session name, or the utmp line
    uint32_t state = SESSION_DISCONNECTED;
};

// The sessions in the platform's order (logind's by number). False, errno
// set, when they cannot be listed.
bool list_sessions(std::vector<Session>& out);

// Asks again for one session's state; false when the session is gone.
bool query_session_state(uint32_t id, uint32_t& state);

// The session's user and the session's name. False when the session is gone
// or its user has no account name; a utmp record may carry an empty name.
bool query_session_user(uint32_t id, std::string& user, uid_t& uid, std::string* session = nullptr);

}  // namespace plat
