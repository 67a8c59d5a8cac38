// The framed channel under every link between the agent's processes: a
// server or a client on an endpoint text ("127.0.0.1:60012"), frames cut out
// of the byte stream and queued for the owner, frames sent whole.
//
// On the wire a frame is its total length (header included, at least 8, at
// most IPC_MAX_FRAME), its message type, then the payload; integers are
// little-endian, with no padding and no trailer. Loop thread only.
//
// A channel may carry a peer rule: the uids and executables its peer may
// have. A server applies it to every connection it accepts, before anything
// of that connection is read; a client applies it to the listener it
// reached, as soon as the connect completes. A refused peer is closed and
// logged; nothing it sent reaches the owner.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "libcommon/libbio/bio.h"
#include "libcommon/qx_list.h"

static_assert(std::endian::native == std::endian::little, "frames are read in place as little-endian");

struct ipc_frame {
    uint32_t length;  // total length, header included
    uint32_t type;
    // the payload follows: length - 8 bytes
};

inline constexpr uint32_t IPC_FRAME_HEADER = 8;
// The largest frame a link carries. The biggest payloads are the posture
// policy (to the posture processes), the posture report and the usage records
// relayed to the agent (bencode strings of at most 512 KiB, files refused
// above 10 MiB); none of them can exceed the 5 MiB a buffered socket holds,
// and the cap leaves that buffer room for the start of the next frame.
// A longer length word closes the connection when the header arrives.
inline constexpr uint32_t IPC_MAX_FRAME = 4u * 1024 * 1024;

enum ipc_event {
    IPC_EV_DATA = 1,       // frames were received (or bytes arrived)
    IPC_EV_CONNECTED = 2,
    IPC_EV_ERROR = 3,      // error or closed; the code is in the error word
    IPC_EV_ACCEPTED = 6,   // a client was accepted: take it with ipc_accept
};

enum ipc_mode {
    IPC_MODE_SERVER = 0,
    IPC_MODE_CLIENT = 1,
};

struct ipc_channel;
using ipc_callback = void (*)(void* argument, int event, ipc_channel* channel);

// Who may be at the other end. An empty list admits any value.
// An executable with a "/" is compared as the full path of the peer's
// /proc/<pid>/exe, one without as its base name; every process holding the
// peer's socket must match. A peer whose processes cannot be seen fails an
// executable list.
//
// The uid is decided first, from the kernel's socket record alone (the list
// and uid_admitted, asked at each connection, since the accounts of a
// session change); only a peer whose uid passes costs a look at the
// processes. With sound_non_root, each process of a peer that is not root
// must also be sound (plat::process_is_sound): a user's process that runs
// the right executable with a library of its own, or under a tracer, is not
// that executable.
struct ipc_peer_rule {
    const uint32_t* uids;
    size_t uid_count;
    const char* const* exes;
    size_t exe_count;
    bool (*uid_admitted)(uint32_t uid) = nullptr;
    bool sound_non_root = false;
};

struct ipc_channel {
    bio* b;
    ipc_callback callback;
    void* argument;
    qx_queue* accepted;  // server: accepted channels not yet taken
    qx_queue* received;  // client and accepted channels: frames not yet taken

    // Our own bookkeeping.
    char* endpoint;
    int mode;
    int has_rule;
    uint32_t* rule_uids;
    size_t rule_uid_count;
    char** rule_exes;
    size_t rule_exe_count;
    bool (*rule_uid_admitted)(uint32_t uid);
    bool rule_sound_non_root;
};

ipc_channel* ipc_new(ipc_callback callback, void* argument);
// The rule for the peers of this channel (copied); null removes it. Set it
// before ipc_open. 0, -3 for a null channel, -12 when memory runs out.
int ipc_set_peer_rule(ipc_channel* channel, const ipc_peer_rule* rule);
// Mode 0 server, 1 client; anything else -3. A text without ":" gives -2; a
// local socket path ("/...") is refused by the socket layer. A client whose
// connect completes at once reports event 2 before ipc_open returns.
int ipc_open(ipc_channel* channel, const char* endpoint, int mode);
// The oldest accepted channel, given the callback and argument; null when
// none is queued.
ipc_channel* ipc_accept(ipc_channel* server, ipc_callback callback, void* argument);
// Takes the oldest received frame (null when none) and returns 0; -3 for a
// null out pointer or channel. The frame is a heap buffer of length + 1
// bytes, the last one 0; the caller frees it with free().
int ipc_recv(ipc_channel* channel, ipc_frame** frame);
// Sends the frame whole, its length read from its first word. -3 for a null
// frame or a length outside 8..IPC_MAX_FRAME; otherwise bio_write's result.
int ipc_send(ipc_channel* channel, const ipc_frame* frame);
void ipc_set_active(ipc_channel* channel, int on);
// -8 for a null channel.
int ipc_get_error(ipc_channel* channel);
void ipc_set_error(ipc_channel* channel, int code);
// Returns the old argument.
void* ipc_set_callback(ipc_channel* channel, ipc_callback callback, void* argument);
// Closes the connection; the channel stays allocated. Idempotent.
void ipc_close(ipc_channel* channel);
// Closes and frees the channel with the frames still queued, and closes and
// frees the accepted channels nobody took.
void ipc_free(ipc_channel* channel);

// Logs a refused peer at error level ("%s" of the text): at most
// IPC_REFUSALS_LOGGED lines a minute across the process, since every
// refusal of a flood of connections would otherwise be a line; the next line
// written counts the ones left out.
inline constexpr unsigned IPC_REFUSALS_LOGGED = 10;
void ipc_log_refusal(const char* function, const char* text);

enum ipc_endpoint_kind {
    IPC_ENDPOINT_LOCAL = 1,  // "/path": a local socket
    IPC_ENDPOINT_INET = 2,   // "host:port"
};
// Splits the text in place at its last ":" (host and port point into it).
// 0, or -2 for a text without ":"; -3 for a null argument.
int ipc_parse_endpoint(char* text, int* kind, char** host, char** port);
