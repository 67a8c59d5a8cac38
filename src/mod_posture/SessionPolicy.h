// What the agent lets the elevated posture process do: only the work of the
// requirements of the policy the state machines hold for the current session.
// The user posture process asks for elevated work with a requirement's own
// package text; a request whose package is not one of that policy's packages,
// byte for byte, or whose id is not that package's, is refused, so that no
// other program of the session's user can have root check or remediate
// anything of its choosing.
//
// Loop thread of the agent only.
#pragma once

#include <map>
#include <string>

class SessionPolicy {
public:
    // The session's policy as the state machines send it to the posture
    // process; it replaces the one held.
    void hold(const std::string& policy);
    // The session is over: nothing is admitted until the next policy.
    void clear();
    // Whether the elevated process may work on the requirement `id` given as
    // the package text.
    bool admits(int id, const std::string& package) const;

private:
    std::map<std::string, int> m_packages;  // package text -> requirement id
};
