/*
 * Builds the rules that say who may connect and converts messages to and from frames. The two rule
 * setters go through set_rule, which packs the caller's lists into the IPC layer's C-style struct;
 * the session variant hands over a callback in place of a uid list. Once a client is accepted,
 * link_peer_uid_in compares the kernel's record of its socket with a list such as the one
 * link_session_uids returns. link_send and link_message are inverses, so they must agree on the
 * header layout.
 */
#include "module/LinkPeer.h"

#include <cstdio>
#include <cstring>

#include "libcommon/qx_log.h"
#include "libcommoncpp/UserSession.h"
#include "messages/tav_msg_types.h"
#include "platform/peer_identity.h"
#include "platform/sessions.h"

namespace {

// Socket states whose owner uid is the real owner's (the kernel reports 0 for
// time-wait and request sockets, which would pass for root).
bool live_state(int state)
{
    switch (state) {
    case plat::TCP_STATE_ESTABLISHED:
    case plat::TCP_STATE_FIN_WAIT1:
    case plat::TCP_STATE_FIN_WAIT2:
    case plat::TCP_STATE_CLOSE_WAIT:
    case plat::TCP_STATE_LAST_ACK:
    case plat::TCP_STATE_CLOSING:
        return true;
    default:
        return false;
    }
}

const char* endpoint_of(const ipc_channel* channel)
{
    return channel && channel->endpoint ? channel->endpoint : "(none)";
}

}  // namespace

std::vector<uint32_t> link_session_uids()
{
    // Root is there even when no session is found. With a session user of uid 1000 the result is
    // {0, 1000}; a root session adds nothing, so 0 is not listed twice.
    std::vector<uint32_t> uids = {0};
    uint32_t session = 0;
    std::string user;
    uid_t uid = 0;
    if (getFirstActiveSession(&session) == 0 && plat::query_session_user(session, user, uid) && uid != 0)
        uids.push_back(static_cast<uint32_t>(uid));
    return uids;
}

namespace {

int set_rule(ipc_channel* channel, const std::vector<uint32_t>& uids, const std::vector<std::string>& exes,
             bool (*uid_admitted)(uint32_t))
{
    // These pointers lead into the strings of exes, and rule points at this local array, so they
    // hold only until the function returns.
    std::vector<const char*> names;
    for (const std::string& e : exes)
        names.push_back(e.c_str());
    ipc_peer_rule rule{};
    rule.uids = uids.empty() ? nullptr : uids.data();
    rule.uid_count = uids.size();
    rule.exes = names.empty() ? nullptr : names.data();
    rule.exe_count = names.size();
    rule.uid_admitted = uid_admitted;
    // The product's own executables: a user's process running one must be
    // that program and nothing else.
    rule.sound_non_root = !exes.empty();
    return ipc_set_peer_rule(channel, &rule);
}

bool session_uid(uint32_t uid)
{
    if (uid == 0)
        return true;
    // Read again on each call, so a change of user counts without setting the rule anew.
    for (uint32_t u : link_session_uids())
        if (u == uid)
            return true;
    return false;
}

}  // namespace

int link_set_peer(ipc_channel* channel, const std::vector<uint32_t>& uids, const std::vector<std::string>& exes)
{
    return set_rule(channel, uids, exes, nullptr);
}

int link_set_session_peer(ipc_channel* channel, const std::vector<std::string>& exes)
{
    return set_rule(channel, {}, exes, &session_uid);
}

bool link_peer_uid_in(ipc_channel* channel, const std::vector<uint32_t>& uids, const char* link)
{
    const char* fn = "link_peer_uid_in";
    char text[256];
    plat::TcpSocketInfo peer;
    const int fd = channel && channel->b ? static_cast<int>(bio_get_fd(channel->b)) : -1;
    // The order matters: peer is filled by tcp_peer_socket, so its fields are read only after that
    // succeeds. A record without an inode or a live state is refused before its uid is compared.
    if (fd < 0 || !plat::tcp_peer_socket(fd, peer) || peer.inode == 0 || !live_state(peer.state)) {
        snprintf(text, sizeof text, "Refused %s client on %s: cannot identify it", link, endpoint_of(channel));
        ipc_log_refusal(fn, text);
        return false;
    }
    // An empty list matches nobody here, whereas in set_rule it sets no uid limit.
    for (uint32_t uid : uids)
        if (uid == peer.uid)
            return true;
    snprintf(text, sizeof text, "Refused %s client on %s: uid %u", link, endpoint_of(channel), peer.uid);
    ipc_log_refusal(fn, text);
    return false;
}

int link_send(ipc_channel* channel, const TavMsg& message)
{
    // Tested before the header is added, so the frame built below cannot exceed IPC_MAX_FRAME.
    if (message.payload.size() > IPC_MAX_FRAME - IPC_FRAME_HEADER)
        return -3;
    std::string frame(IPC_FRAME_HEADER + message.payload.size(), '\0');
    // The length counts the header too: a 5-byte payload gives 13. Both words are in host byte
    // order.
    const uint32_t head[2] = {static_cast<uint32_t>(frame.size()), message.type};
    std::memcpy(frame.data(), head, sizeof head);
    if (!message.payload.empty())
        std::memcpy(frame.data() + IPC_FRAME_HEADER, message.payload.data(), message.payload.size());
    return ipc_send(channel, reinterpret_cast<const ipc_frame*>(frame.data()));
}

TavMsg link_message(const ipc_frame* frame)
{
    TavMsg m;
    if (!frame)
        return m;
    m.type = frame->type;
    const char* bytes = reinterpret_cast<const char*>(frame);
    // Needs a length of at least IPC_FRAME_HEADER, or the subtraction wraps. The bytes are copied,
    // so the message outlives the frame.
    m.payload.assign(bytes + IPC_FRAME_HEADER, frame->length - IPC_FRAME_HEADER);
    return m;
}

void link_log_dropped(const char* link, const TavMsg& message)
{
    QX_LOG(QX_LOG_ERROR, "link_log_dropped", "Dropped %s (0x%08x) received on the %s link: not a message of its direction",
           msgTypeToString(message.type), message.type, link);
}
