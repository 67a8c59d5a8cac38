// Users' credentials and acting as another user on one thread.
//
// A "token" is the credentials of a user: uid, primary gid, supplementary
// groups, account name and home folder. Impersonation sets the calling
// thread's effective uid, gid and groups through the raw system calls, so the
// thread creates files as that user and is checked as that user, while every
// other thread of the process keeps its own identity. The real and saved ids
// stay, which lets the thread change back. A thread started by an
// impersonating thread begins with its identity (the kernel copies the
// creator's credentials) and no way back, so no thread is started while
// impersonating.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string user;  // may be empty for a uid without an account
    std::string home;
};

// Something the caller closes: a token or a reference to a thread.
class Handle {
public:
    virtual ~Handle() = default;
};

class Token : public Handle {
public:
    Credentials creds;
    std::string session;  // the log-on session it was taken from, if any
};

// The thread that impersonates, for ending it later.
class ThreadHandle : public Handle {
public:
    pid_t tid = 0;
};

void close_handle(Handle* handle);

// The account's credentials from the user database; false (errno ENOENT)
// when the uid has no account.
bool credentials_of_uid(uid_t uid, Credentials& out);

// A running process's real uid and gid and its supplementary groups, with the
// account's name and home when it has one.
bool credentials_of_process(pid_t pid, Credentials& out);

// The uid that the process's log-in recorded (audit login uid, set by PAM at
// an interactive, remote or scheduled log-on); false when it has none.
bool login_uid_of_process(pid_t pid, uid_t& out);

// The pid behind a pidfd; false when it is not one or the process is gone.
bool pid_of_pidfd(int pidfd, pid_t& out);

// The calling thread takes the credentials; an earlier impersonation of the
// thread ends first. False, errno set and nothing changed, when the system
// refuses (the process lacks the right to change ids).
bool impersonate(const Credentials& creds);

// The calling thread goes back to the process's own identity. True also when
// it was not impersonating.
bool revert_to_self();

// The credentials the calling thread impersonates, or null.
const Credentials* thread_impersonation();

pid_t current_tid();

// Privileges by their Windows names, as the capabilities they stand for.
enum class PrivilegeResult {
    Enabled,       // in the effective set now, or not held at all
    UnknownName,   // no such privilege
    QueryFailed,   // the capability sets could not be read
    AdjustFailed,  // raising them failed
};

// Raises the capabilities of the privilege in the calling thread's effective
// set when the process holds them; one that is not held counts as enabled.
PrivilegeResult enable_privilege(std::u16string_view name);

}  // namespace plat
