// What the loopback links between the processes of the system share: who may
// be at the other end of a link, and a TavMsg as a frame.
//
// The links drive root processes, so each end checks its peer before it takes
// a frame. The channel's peer rule (ipc_set_peer_rule) carries what never
// changes (the executables); the accounts of the active log-on session
// change with the user, so a server also checks the uid of each accepted
// peer against the session as it is at that moment.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libcommon/libipc/ipc.h"
#include "module/TavMsg.h"

// Root and the user of the active log-on session, read afresh: the accounts
// under which the session's programs (the user posture process, the
// user-interface program) run.
std::vector<uint32_t> link_session_uids();

// Sets the channel's peer rule from the lists (an empty list admits any
// value). A peer of one of the executables that is not root must also be a
// sound process (ipc_peer_rule). 0, or the IPC layer's error.
int link_set_peer(ipc_channel* channel, const std::vector<uint32_t>& uids, const std::vector<std::string>& exes);
// The same for a server whose peers run under root or the user of the
// active log-on session, as the session is at each connection.
int link_set_session_peer(ipc_channel* channel, const std::vector<std::string>& exes);

// True when the socket at the other end of the accepted channel belongs to
// one of the uids (the kernel's socket record alone decides). Otherwise, and
// when the peer cannot be told, logs the refusal and returns false; the
// caller frees the channel.
bool link_peer_uid_in(ipc_channel* channel, const std::vector<uint32_t>& uids, const char* link);

// The 8-byte head (payload length + 8, then the type) and the payload. -3
// (nothing sent) for a payload too long for a frame, else ipc_send's result.
int link_send(ipc_channel* channel, const TavMsg& message);

// The message of a received frame.
TavMsg link_message(const ipc_frame* frame);

// Logs a received message that does not travel in that direction on that
// link (it is dropped).
void link_log_dropped(const char* link, const TavMsg& message);
