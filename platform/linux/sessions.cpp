/*
 * Lists log-in sessions and answers questions about one of them by number. On a machine booted
 * with systemd the data comes from logind, otherwise from the utmp records, and both readers fill
 * the same Listed entries. No listing is kept between calls: a query by id builds the whole list
 * again and picks its entry, so two calls may see different sessions. Failures return false and
 * leave the reason in errno.
 */
#include "platform/sessions.h"

#include <pwd.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

// The utmp reader of the C library keeps its position in a static.
std::mutex utmp_mutex;

struct Listed {
    Session session;
    // Stays at -1 until an account is found.
    uid_t uid = static_cast<uid_t>(-1);
    std::string user;
    // Tells an unresolved account from a session that truly has no user name.
    bool user_known = false;
};

// Maps "12" to 12 and "c12" to 0x8000000C, so the two kinds of name never share a number. The top
// bit is the mark, hence the limit of 0x7fffffff on the digits.
bool parse_id(const std::string& name, uint32_t& id)
{
    const char* digits = name.c_str();
    uint32_t flag = 0;
    if (name.size() > 1 && name[0] == 'c') {
        digits++;
        flag = 0x80000000u;
    }
    if (!*digits)
        return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno, so it is cleared first. The isdigit test below
    // refuses a leading blank or sign, which strtoul would accept.
    errno = 0;
    unsigned long v = std::strtoul(digits, &end, 10);
    if (*end || errno || v > 0x7fffffffUL || !std::isdigit(static_cast<unsigned char>(*digits)))
        return false;
    id = flag | static_cast<uint32_t>(v);
    return true;
}

std::string take(char* text)
{
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

uint32_t logind_state(const char* name)
{
    char* cls = nullptr;
    // A session without a class is taken for a user's.
    if (sd_session_get_class(name, &cls) >= 0 && std::string(take(cls)) != "user")
        return SESSION_CONNECTED;
    char* state = nullptr;
    if (sd_session_get_state(name, &state) < 0)
        return SESSION_DOWN;
    std::string s = take(state);
    if (s == "active")
        return SESSION_ACTIVE;
    // "online" means logged in but not in the foreground; "closing" and the rest count as down.
    if (s == "online")
        return SESSION_DISCONNECTED;
    return SESSION_DOWN;
}

bool account_name(uid_t uid, std::string& out)
{
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found)
        return false;
    // pw_name points into buf, so it is copied before buf goes away.
    out = pw.pw_name;
    return true;
}

bool list_logind(std::vector<Listed>& out)
{
    char** names = nullptr;
    int n = sd_get_sessions(&names);
    if (n < 0) {
        // sd-login returns the negated error code, while callers here read errno.
        errno = -n;
        return false;
    }
    for (int i = 0; i < n; ++i) {
        Listed l;
        l.session.name = names[i];
        // Freed before the name is parsed, so skipping an entry leaks nothing.
        std::free(names[i]);
        if (!parse_id(l.session.name, l.session.id))
            continue;  // not a session name that logind gives
        l.session.state = logind_state(l.session.name.c_str());
        uid_t uid;
        if (sd_session_get_uid(l.session.name.c_str(), &uid) >= 0) {
            l.uid = uid;
            l.user_known = account_name(uid, l.user);
        }
        out.push_back(std::move(l));
    }
    std::free(names);
    // Plain numbers first, in order, then the "c" sessions.
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.session.id < b.session.id; });
    return true;
}

bool list_utmp(std::vector<Listed>& out)
{
    std::lock_guard<std::mutex> lock(utmp_mutex);
    errno = 0;
    setutxent();
    uint32_t position = 0;
    while (utmpx* u = getutxent()) {
        if (u->ut_type != USER_PROCESS)
            continue;
        Listed l;
        // Counts USER_PROCESS records only: after a boot record, the first log-in still gets 1.
        l.session.id = ++position;
        // utmp fields that fill their array have no terminating zero.
        l.session.name.assign(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
        // A record whose log-in process is gone is a session nobody holds.
        bool alive = u->ut_pid > 0 && (kill(u->ut_pid, 0) == 0 || errno == EPERM);
        // Signal 0 only probes; EPERM means the process exists under another user.
        l.session.state = alive ? SESSION_ACTIVE : SESSION_DISCONNECTED;
        l.user.assign(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
        if (l.user.empty()) {
            // No name to look up: the query succeeds with an empty user and uid -1.
            l.user_known = true;
        } else {
            passwd pw{}, *found = nullptr;
            char buf[4096];
            if (getpwnam_r(l.user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
                l.uid = pw.pw_uid;
                l.user_known = true;
            }
        }
        out.push_back(std::move(l));
    }
    endutxent();
    return true;
}

bool list_all(std::vector<Listed>& out)
{
    out.clear();
    return sd_booted() > 0 ? list_logind(out) : list_utmp(out);
}

bool find(uint32_t id, Listed& out)
{
    std::vector<Listed> all;
    if (!list_all(all))
        return false;
    for (auto& l : all)
        if (l.session.id == id) {
            out = std::move(l);
            return true;
        }
    // ENOENT marks an unknown id; a failed listing keeps its own errno.
    errno = ENOENT;
    return false;
}

}  // namespace

bool list_sessions(std::vector<Session>& out)
{
    std::vector<Listed> all;
    out.clear();
    if (!list_all(all))
        return false;
    for (auto& l : all)
        out.push_back(std::move(l.session));
    return true;
}

bool query_session_state(uint32_t id, uint32_t& state)
{
    Listed l;
    if (!find(id, l))
        return false;
    state = l.session.state;
    return true;
}

bool query_session_user(uint32_t id, std::string& user, uid_t& uid, std::string* session)
{
    Listed l;
    if (!find(id, l))
        return false;
    // The outputs are written only after this check, so a failure leaves them alone.
    if (!l.user_known) {
        errno = ENOENT;
        return false;
    }
    user = l.user;
    uid = l.uid;
    if (session)
        *session = l.session.name;
    return true;
}

}  // namespace plat
