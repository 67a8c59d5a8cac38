// The socket layer: a POSIX socket behind a heap handle and the layer's own
// result codes. Every socket is created close-on-exec; sends never raise
// SIGPIPE.
//
// All functions return a socket_errcode unless said otherwise. Null handles,
// a closed socket, null or empty buffers and zero lengths give
// SOCKET_ERR_INVALID_PARAM.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

enum socket_errcode {
    SOCKET_OK = 0,
    SOCKET_ERR_GENERIC = -1,
    SOCKET_ERR_INVALID_ADDRESS = -2,
    SOCKET_ERR_INVALID_PARAM = -3,
    SOCKET_ERR_ACCESS = -4,
    SOCKET_ERR_ADDR_IN_USE = -5,
    SOCKET_ERR_ABORTED = -6,  // aborted, reset, shut down; also a stream that reads 0 bytes
    SOCKET_ERR_INTERRUPTED = -7,
    SOCKET_ERR_REFUSED = -8,
    SOCKET_ERR_UNREACHABLE = -9,
    SOCKET_ERR_BAD_PEER = -10,
    SOCKET_ERR_AGAIN = -11,
    SOCKET_ERR_NO_MEMORY = -12,
};

// Address families and socket types as the callers spell them.
enum {
    SOCKET_FAMILY_IPV4 = 2,
    SOCKET_FAMILY_IPV6 = 23,
    SOCKET_TYPE_STREAM = 1,
    SOCKET_TYPE_DGRAM = 2,
    SOCKET_TYPE_RAW = 3,  // the ICMP probe socket
};

struct socket_handle {
    int64_t sock;      // the descriptor; -1 once closed
    int family;        // SOCKET_FAMILY_*
    int type;          // SOCKET_TYPE_*
    int reserved;
    sockaddr_storage addr;  // the bound, connected or accepted peer address
};
static_assert(sizeof(sockaddr_storage) == 128);

// Start-up and clean-up are kept only as a balanced use count (nothing needs
// starting here). socket_startup gives 0; socket_cleanup gives 0.
int socket_startup();
int socket_cleanup();
// The outstanding start-ups (start-ups less clean-ups).
int socket_startup_count();

int socket_create(int family, int type, socket_handle** out);
// An IPv4 ICMP socket: raw when allowed, otherwise the unprivileged ping socket.
int socket_create_icmp(socket_handle** out);
// An empty host binds the any-address.
int socket_bind(socket_handle* h, int family, const char* host, const char* port);
// An IPv6 handle takes an empty host as the any-address. A non-blocking
// connect in progress gives SOCKET_ERR_AGAIN.
int socket_connect(socket_handle* h, int family, const char* host, const char* port);
int socket_listen(socket_handle* h, int backlog);
// The new handle has the listener's family and type and the peer's address.
int socket_accept(socket_handle* listener, socket_handle** out);
// The byte count; a stream that reads 0 bytes gives SOCKET_ERR_ABORTED.
int socket_recv(socket_handle* h, void* buffer, size_t length);
// The byte count.
int socket_send(socket_handle* h, const void* buffer, size_t length);
int socket_set_nonblocking(socket_handle* h);
int socket_set_reuseaddr(socket_handle* h);
// The descriptor; -1 for none.
int64_t socket_get_fd(socket_handle* h);
// The socket's pending error, mapped.
int socket_get_error(socket_handle* h);
// Closes the descriptor and frees the handle.
int socket_close(socket_handle* h);

// The code for an errno value (0 gives 0).
int socket_errno_to_code(int err);
// The text of a code; an unknown code gives "Default string" (and a warning).
const char* socketErrCode2Str(int code);
