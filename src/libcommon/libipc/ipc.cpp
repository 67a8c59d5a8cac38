#include "libcommon/libipc/ipc.h"

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libcommon/libipc/ipc_internal.h"
#include "libcommon/qx_log.h"
#include "platform/peer_identity.h"

namespace {

void deliver(ipc_channel* ch, int event)
{
    // The owner may free the channel in its callback: nothing of it is read after.
    if (ch->callback)
        ch->callback(ch->argument, event, ch);
}

bool push(qx_queue* q, void* data)
{
    qx_queue_push(q, data);
    return q && q->last && q->last->data == data;
}

const char* endpoint_of(const ipc_channel* ch)
{
    return ch->endpoint ? ch->endpoint : "(none)";
}

void free_rule(ipc_channel* ch)
{
    for (size_t i = 0; i < ch->rule_exe_count; ++i)
        free(ch->rule_exes[i]);
    free(ch->rule_exes);
    free(ch->rule_uids);
    ch->rule_exes = nullptr;
    ch->rule_uids = nullptr;
    ch->rule_exe_count = 0;
    ch->rule_uid_count = 0;
    ch->rule_uid_admitted = nullptr;
    ch->rule_sound_non_root = false;
    ch->has_rule = 0;
}

// ---- the peer rule ----------------------------------------------------------

// Records whose uid is not a real owner's (time-wait and request sockets
// report 0, which would pass for root) or that are no connection at all.
bool peer_state_ok(int state)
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

bool exe_matches(const std::string& exe, const char* want)
{
    if (exe.empty())
        return false;
    if (strchr(want, '/'))
        return exe == want;
    const size_t slash = exe.rfind('/');
    return exe.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, want) == 0;
}

bool uid_admitted(const ipc_channel* ch, uint32_t uid)
{
    if (ch->rule_uid_count > 0) {
        bool any = false;
        for (size_t i = 0; i < ch->rule_uid_count && !any; ++i)
            any = ch->rule_uids[i] == uid;
        if (!any)
            return false;
    }
    return !ch->rule_uid_admitted || ch->rule_uid_admitted(uid);
}

bool holders_match(const ipc_channel* ch, uint32_t uid, const std::vector<plat::ProcessRef>& holders)
{
    if (ch->rule_exe_count == 0 && !ch->rule_sound_non_root)
        return true;
    if (holders.empty())
        return false;
    for (const auto& h : holders) {
        bool any = ch->rule_exe_count == 0;
        for (size_t i = 0; i < ch->rule_exe_count && !any; ++i)
            any = exe_matches(h.exe, ch->rule_exes[i]);
        if (!any)
            return false;
        if (ch->rule_sound_non_root && uid != 0 && !plat::process_is_sound(h.pid))
            return false;
    }
    return true;
}

void log_refusal(const ipc_channel* ch, const plat::PeerIdentity& peer, const char* side)
{
    const int pid = peer.holders.empty() ? -1 : peer.holders.front().pid;
    const char* exe = peer.holders.empty() || peer.holders.front().exe.empty() ? "unknown"
                                                                               : peer.holders.front().exe.c_str();
    std::string why;
    if (ch->rule_sound_non_root && pid > 0 && peer.socket.uid != 0 && !plat::process_is_sound(pid, &why))
        why = " (" + why + ")";
    char text[PATH_MAX + 256];
    snprintf(text, sizeof text, "Refused IPC %s on %s: uid %u, pid %d, executable %s%s", side, endpoint_of(ch),
             peer.socket.uid, pid, exe, why.c_str());
    ipc_log_refusal("ipc_check_peer", text);
}

bool check_peer(const ipc_channel* ch, bio* b, bool client)
{
    const int fd = static_cast<int>(bio_get_fd(b));
    const char* side = client ? "server" : "client";
    char text[512];
    plat::PeerIdentity peer;
    if (!plat::tcp_peer_socket(fd, peer.socket)) {
        snprintf(text, sizeof text, "Refused IPC %s on %s: cannot identify it (%s)", side, endpoint_of(ch),
                 strerror(errno));
        ipc_log_refusal("ipc_check_peer", text);
        return false;
    }
    // The socket record decides on the uid; only a peer that passes is
    // looked for among the processes.
    if (!peer_state_ok(peer.socket.state) || !uid_admitted(ch, peer.socket.uid)) {
        snprintf(text, sizeof text, "Refused IPC %s on %s: uid %u", side, endpoint_of(ch), peer.socket.uid);
        ipc_log_refusal("ipc_check_peer", text);
        return false;
    }
    const bool needs_holders = ch->rule_exe_count > 0 || ch->rule_sound_non_root;
    if (needs_holders && peer.socket.inode != 0)
        peer.holders = plat::socket_holders(peer.socket.inode);
    plat::PeerIdentity listener;
    const plat::PeerIdentity* seen = nullptr;
    if (client && peer.socket.inode == 0 && needs_holders && plat::tcp_listener_identity(fd, listener))
        seen = &listener;
    if (ipc_peer_admitted(ch, peer, seen, client))
        return true;
    log_refusal(ch, seen ? *seen : peer, side);
    return false;
}

// The refusal log's budget: a window of a minute.
struct RefusalBudget {
    std::mutex lock;
    std::chrono::steady_clock::time_point window{};
    unsigned written = 0;
    unsigned left_out = 0;
};

// ---- receiving --------------------------------------------------------------

void fail(ipc_channel* ch, int code)
{
    bio_set_error(ch->b, code);
    deliver(ch, IPC_EV_ERROR);
}

void cb_read(ipc_channel* ch)
{
    bio* b = ch->b;
    for (;;) {
        const size_t avail = bio_pending(b);
        if (avail < 5) {
            deliver(ch, IPC_EV_DATA);
            return;
        }
        unsigned char head[4];
        const int r = bio_read(b, head, 4, 0);
        if (r != 4) {
            fail(ch, r < 0 ? r : SOCKET_ERR_GENERIC);
            return;
        }
        uint32_t len;
        memcpy(&len, head, 4);
        if (len < IPC_FRAME_HEADER) {
            QX_LOG(QX_LOG_ERROR, "cb_read", "ipc packet length too small");
            fail(ch, SOCKET_ERR_INVALID_PARAM);
            return;
        }
        if (len > IPC_MAX_FRAME) {
            // Nothing more is read from a peer that announces such a frame.
            QX_LOG(QX_LOG_ERROR, "cb_read", "ipc packet length too large (%u)", len);
            bio_set_error(b, SOCKET_ERR_INVALID_PARAM);
            bio_close(b);
            deliver(ch, IPC_EV_ERROR);
            return;
        }
        if (len > avail) {
            QX_LOG(QX_LOG_TRACE, "cb_read", "partial IPC message received. expected len=%d, available=%d",
                   static_cast<int>(len), static_cast<int>(avail));
            return;
        }
        auto* frame = static_cast<unsigned char*>(calloc(static_cast<size_t>(len) + 1, 1));
        if (!frame) {
            QX_LOG(QX_LOG_ERROR, "cb_read", "failed to allocate memory");
            fail(ch, SOCKET_ERR_NO_MEMORY);
            return;
        }
        const int got = bio_read(b, frame, static_cast<int>(len), 1);
        if (got != static_cast<int>(len)) {
            free(frame);
            fail(ch, got < 0 ? got : SOCKET_ERR_GENERIC);
            return;
        }
        if (!push(ch->received, frame)) {
            free(frame);
            fail(ch, SOCKET_ERR_NO_MEMORY);
            return;
        }
    }
}

void ipc_bio_cb(void* argument, int event, bio* b);

void accept_client(ipc_channel* server)
{
    qx_queue* pending = server->b->accepted;
    bio* waiting = pending && pending->first ? static_cast<bio*>(pending->first->data) : nullptr;
    if (!waiting)
        return;
    // Checked while still switched off: nothing of a refused peer is read.
    if (server->has_rule && !check_peer(server, waiting, false)) {
        bio_free(static_cast<bio*>(qx_queue_pop(pending)));
        return;
    }
    ipc_channel* nc = ipc_new(server->callback, server->argument);
    if (nc)
        nc->received = qx_queue_new();
    if (!nc || !nc->received) {
        ipc_free(nc);
        fail(server, SOCKET_ERR_NO_MEMORY);
        return;
    }
    nc->mode = IPC_MODE_CLIENT;
    if (server->endpoint)
        nc->endpoint = strdup(server->endpoint);
    nc->b = bio_accept(server->b, &ipc_bio_cb, nc);
    if (!nc->b || !push(server->accepted, nc)) {
        ipc_free(nc);
        fail(server, SOCKET_ERR_NO_MEMORY);
        return;
    }
    deliver(server, IPC_EV_ACCEPTED);
}

void ipc_bio_cb(void* argument, int event, bio* b)
{
    auto* ch = static_cast<ipc_channel*>(argument);
    if (!ch)
        return;
    switch (event) {
    case BIO_EV_DATA:
        cb_read(ch);
        break;
    case BIO_EV_CONNECTED:
        if (ch->has_rule && !check_peer(ch, b, true)) {
            // Reported as an error on the next turn; nothing is read.
            bio_refuse(b, SOCKET_ERR_BAD_PEER);
            break;
        }
        deliver(ch, IPC_EV_CONNECTED);
        break;
    case BIO_EV_ACCEPTED:
        accept_client(ch);
        break;
    default:
        deliver(ch, IPC_EV_ERROR);
        break;
    }
}

}  // namespace

bool ipc_peer_admitted(const ipc_channel* ch, const plat::PeerIdentity& peer, const plat::PeerIdentity* listener,
                       bool client)
{
    if (!ch || !ch->has_rule)
        return true;
    if (!peer_state_ok(peer.socket.state) || !uid_admitted(ch, peer.socket.uid))
        return false;
    if (peer.socket.inode != 0)
        return holders_match(ch, peer.socket.uid, peer.holders);
    // A server's peer is a client that has closed its socket already.
    if (!client)
        return false;
    // Not yet accepted by the server: its listener's processes stand for it.
    if (ch->rule_exe_count == 0 && !ch->rule_sound_non_root)
        return true;
    if (!listener || listener->socket.state != plat::TCP_STATE_LISTEN || listener->socket.uid != peer.socket.uid)
        return false;
    return holders_match(ch, peer.socket.uid, listener->holders);
}

void ipc_log_refusal(const char* function, const char* text)
{
    static RefusalBudget budget;
    const auto now = std::chrono::steady_clock::now();
    unsigned left_out = 0;
    {
        std::lock_guard<std::mutex> hold(budget.lock);
        if (budget.written == 0 || now - budget.window >= std::chrono::minutes(1)) {
            budget.window = now;
            budget.written = 0;
        }
        if (budget.written >= IPC_REFUSALS_LOGGED) {
            ++budget.left_out;
            return;
        }
        ++budget.written;
        left_out = budget.left_out;
        budget.left_out = 0;
    }
    if (left_out)
        QX_LOG(QX_LOG_ERROR, function, "%s (and %u refusals before it not logged)", text, left_out);
    else
        QX_LOG(QX_LOG_ERROR, function, "%s", text);
}

int ipc_parse_endpoint(char* text, int* kind, char** host, char** port)
{
    if (!text || !kind || !host || !port)
        return SOCKET_ERR_INVALID_PARAM;
    if (text[0] == '/') {
        *kind = IPC_ENDPOINT_LOCAL;
        *host = text;
        *port = text + strlen(text);
        return SOCKET_OK;
    }
    char* colon = strrchr(text, ':');
    if (!colon)
        return SOCKET_ERR_INVALID_ADDRESS;
    *colon = 0;
    *kind = IPC_ENDPOINT_INET;
    *host = text;
    *port = colon + 1;
    return SOCKET_OK;
}

ipc_channel* ipc_new(ipc_callback callback, void* argument)
{
    auto* ch = static_cast<ipc_channel*>(calloc(1, sizeof(ipc_channel)));
    if (!ch)
        return nullptr;
    ch->callback = callback;
    ch->argument = argument;
    return ch;
}

int ipc_set_peer_rule(ipc_channel* ch, const ipc_peer_rule* rule)
{
    if (!ch)
        return SOCKET_ERR_INVALID_PARAM;
    free_rule(ch);
    if (!rule)
        return SOCKET_OK;
    if ((rule->uid_count && !rule->uids) || (rule->exe_count && !rule->exes))
        return SOCKET_ERR_INVALID_PARAM;
    if (rule->uid_count) {
        ch->rule_uids = static_cast<uint32_t*>(calloc(rule->uid_count, sizeof(uint32_t)));
        if (!ch->rule_uids)
            return SOCKET_ERR_NO_MEMORY;
        memcpy(ch->rule_uids, rule->uids, rule->uid_count * sizeof(uint32_t));
        ch->rule_uid_count = rule->uid_count;
    }
    ch->rule_uid_admitted = rule->uid_admitted;
    ch->rule_sound_non_root = rule->sound_non_root;
    if (rule->exe_count) {
        ch->rule_exes = static_cast<char**>(calloc(rule->exe_count, sizeof(char*)));
        if (!ch->rule_exes) {
            free_rule(ch);
            return SOCKET_ERR_NO_MEMORY;
        }
        ch->rule_exe_count = rule->exe_count;
        for (size_t i = 0; i < rule->exe_count; ++i) {
            ch->rule_exes[i] = strdup(rule->exes[i] ? rule->exes[i] : "");
            if (!ch->rule_exes[i]) {
                free_rule(ch);
                return SOCKET_ERR_NO_MEMORY;
            }
        }
    }
    ch->has_rule = 1;
    return SOCKET_OK;
}

int ipc_open(ipc_channel* ch, const char* endpoint, int mode)
{
    if (!ch || !endpoint || (mode != IPC_MODE_SERVER && mode != IPC_MODE_CLIENT) || ch->b)
        return SOCKET_ERR_INVALID_PARAM;
    char* text = strdup(endpoint);
    char* shown = strdup(endpoint);
    if (!text || !shown) {
        free(text);
        free(shown);
        return SOCKET_ERR_NO_MEMORY;
    }
    free(ch->endpoint);
    ch->endpoint = shown;
    int kind = 0;
    char* host = nullptr;
    char* port = nullptr;
    int rc = ipc_parse_endpoint(text, &kind, &host, &port);
    if (rc != SOCKET_OK) {
        free(text);
        return rc;
    }
    // The queues exist before the socket can report anything.
    qx_queue** queue = mode == IPC_MODE_SERVER ? &ch->accepted : &ch->received;
    if (!*queue)
        *queue = qx_queue_new();
    ch->b = *queue ? bio_new(&ipc_bio_cb, ch) : nullptr;
    if (!ch->b) {
        free(text);
        return SOCKET_ERR_NO_MEMORY;
    }
    ch->mode = mode;
    bio* b = ch->b;
    rc = bio_open(b, mode, kind, SOCKET_TYPE_STREAM, host, port);
    free(text);
    if (rc != SOCKET_OK) {
        // Nothing was reported to the owner, so the channel is still ours.
        bio_free(b);
        ch->b = nullptr;
    }
    // After a success the owner may have freed the channel in event 2.
    return rc;
}

ipc_channel* ipc_accept(ipc_channel* server, ipc_callback callback, void* argument)
{
    if (!server)
        return nullptr;
    auto* nc = static_cast<ipc_channel*>(qx_queue_pop(server->accepted));
    if (!nc)
        return nullptr;
    nc->callback = callback;
    nc->argument = argument;
    return nc;
}

int ipc_recv(ipc_channel* ch, ipc_frame** frame)
{
    if (!ch || !frame)
        return SOCKET_ERR_INVALID_PARAM;
    *frame = static_cast<ipc_frame*>(qx_queue_pop(ch->received));
    return SOCKET_OK;
}

int ipc_send(ipc_channel* ch, const ipc_frame* frame)
{
    if (!ch || !frame)
        return SOCKET_ERR_INVALID_PARAM;
    uint32_t len;
    memcpy(&len, frame, sizeof len);
    // The peer would take any other length for a broken stream.
    if (len < IPC_FRAME_HEADER || len > IPC_MAX_FRAME)
        return SOCKET_ERR_INVALID_PARAM;
    return bio_write(ch->b, frame, len);
}

void ipc_set_active(ipc_channel* ch, int on)
{
    if (ch)
        bio_set_active(ch->b, on);
}

int ipc_get_error(ipc_channel* ch)
{
    if (!ch)
        return -8;
    return ch->b ? bio_get_error(ch->b) : 0;
}

void ipc_set_error(ipc_channel* ch, int code)
{
    if (ch)
        bio_set_error(ch->b, code);
}

void* ipc_set_callback(ipc_channel* ch, ipc_callback callback, void* argument)
{
    if (!ch)
        return nullptr;
    void* old = ch->argument;
    ch->callback = callback;
    ch->argument = argument;
    return old;
}

void ipc_close(ipc_channel* ch)
{
    if (ch)
        bio_close(ch->b);
}

void ipc_free(ipc_channel* ch)
{
    if (!ch)
        return;
    bio_free(ch->b);
    ch->b = nullptr;
    if (ch->received) {
        while (void* frame = qx_queue_pop(ch->received))
            free(frame);
        qx_queue_free(ch->received);
    }
    if (ch->accepted) {
        // Accepted channels nobody took would go on calling the owner.
        while (auto* nc = static_cast<ipc_channel*>(qx_queue_pop(ch->accepted)))
            ipc_free(nc);
        qx_queue_free(ch->accepted);
    }
    free_rule(ch);
    free(ch->endpoint);
    free(ch);
}

// ---- test entry points --------------------------------------------------------

ipc_channel* ipc_new_detached_for_testing(ipc_callback callback, void* argument)
{
    ipc_channel* ch = ipc_new(callback, argument);
    if (!ch)
        return nullptr;
    ch->received = qx_queue_new();
    ch->b = ch->received ? bio_new(&ipc_bio_cb, ch) : nullptr;
    if (!ch->b) {
        ipc_free(ch);
        return nullptr;
    }
    ch->b->state = BIO_CONNECTED;
    return ch;
}

int ipc_feed_for_testing(ipc_channel* ch, const void* data, size_t n)
{
    if (!ch || !ch->b)
        return SOCKET_ERR_INVALID_PARAM;
    const int rc = bio_buf_append(&ch->b->rbuf, data, n);
    if (rc != SOCKET_OK)
        return rc;
    ipc_bio_cb(ch, BIO_EV_DATA, ch->b);
    return SOCKET_OK;
}
