/*
 * Wraps POSIX sockets in a heap-allocated handle and turns errno values into the layer's own
 * codes. A handle starts in socket_create, socket_create_icmp or socket_accept and ends in
 * socket_close, which frees it, so the pointer is dead afterwards. In between, calls test the
 * handle with usable before they touch the descriptor. Failed system calls are reported through
 * failed(), which has to run before anything else can change errno. Bind and connect resolve their
 * address text into the handle's addr first. The start-up count stands apart: no socket call
 * consults it.
 */
#include "libcommon/libsocket/qx_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"

namespace {

std::atomic<int> g_startups{0};

// The callers' family values are the layer's own and must not reach the system unmapped:
// SOCKET_FAMILY_IPV6 is 23, while AF_INET6 is 10 on Linux. An unknown family gives -1.
int os_family(int family)
{
    switch (family) {
    case SOCKET_FAMILY_IPV4:
        return AF_INET;
    case SOCKET_FAMILY_IPV6:
        return AF_INET6;
    default:
        return -1;
    }
}

// Descriptor 0 is valid, so only negative values count as closed.
bool usable(const socket_handle* h)
{
    return h && h->sock >= 0;
}

int fd_of(const socket_handle* h)
{
    return static_cast<int>(h->sock);
}

// The last error of the thread, mapped.
int failed()
{
    return socket_errno_to_code(qx_save_last_error());
}

// Zeroed memory leaves addr and reserved cleared. On failure the descriptor is not closed here; it
// stays with the caller, which is why both create functions close it themselves.
socket_handle* new_handle(int fd, int family, int type)
{
    auto* h = static_cast<socket_handle*>(calloc(1, sizeof(socket_handle)));
    if (!h)
        return nullptr;
    h->sock = fd;
    h->family = family;
    h->type = type;
    return h;
}

// Shared family rules of bind and connect.
int check_family(const socket_handle* h, int family)
{
    // An unknown family is told apart from a mismatch: 99 gives SOCKET_ERR_GENERIC, while IPv6 on
    // an IPv4 handle gives SOCKET_ERR_INVALID_ADDRESS.
    if (os_family(family) < 0)
        return SOCKET_ERR_GENERIC;
    if (family != h->family)
        return SOCKET_ERR_INVALID_ADDRESS;
    return SOCKET_OK;
}

// Anything but a stream becomes SOCK_DGRAM, so binding a SOCKET_TYPE_RAW handle resolves its
// address with datagram hints.
int sock_type(int type)
{
    return type == SOCKET_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM;
}

}  // namespace

int socket_startup()
{
    g_startups.fetch_add(1);
    return SOCKET_OK;
}

int socket_cleanup()
{
    // The count never drops below zero, so a surplus clean-up does nothing. A failed exchange
    // reloads n: if two threads clean up at a count of 1, one takes it to 0 and the other sees 0
    // and stops. A plain fetch_sub would go to -1.
    int n = g_startups.load();
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    return SOCKET_OK;
}

int socket_startup_count()
{
    return g_startups.load();
}

int socket_errno_to_code(int err)
{
    switch (err) {
    case 0:
        return SOCKET_OK;
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL:
        return SOCKET_ERR_INVALID_ADDRESS;
    case EINVAL:
    case ENOTSOCK:
    case EPROTOTYPE:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EOPNOTSUPP:
    case EISCONN:
    case EBADF:
        return SOCKET_ERR_INVALID_PARAM;
    case EACCES:
    case EPERM:
        return SOCKET_ERR_ACCESS;
    case EADDRINUSE:
        return SOCKET_ERR_ADDR_IN_USE;
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case EPIPE:
        return SOCKET_ERR_ABORTED;
    case EINTR:
        return SOCKET_ERR_INTERRUPTED;
    case ECONNREFUSED:
        return SOCKET_ERR_REFUSED;
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EHOSTUNREACH:
        return SOCKET_ERR_UNREACHABLE;
    // EINPROGRESS is grouped with EAGAIN so that a non-blocking connect under way reads as "try
    // again". EWOULDBLOCK has no label because on Linux it equals EAGAIN, and a duplicate case
    // does not compile.
    case EAGAIN:
    case EINPROGRESS:
    case EALREADY:
        return SOCKET_ERR_AGAIN;
    default:
        return SOCKET_ERR_GENERIC;
    }
}

const char* socketErrCode2Str(int code)
{
    switch (code) {
    case SOCKET_OK:
        return "Success";
    case SOCKET_ERR_GENERIC:
        return "Generic Error";
    case SOCKET_ERR_INVALID_ADDRESS:
        return "Invalid Address";
    case SOCKET_ERR_INVALID_PARAM:
        return "Invalid Parameter";
    case SOCKET_ERR_ACCESS:
        return "Access Denied";
    case SOCKET_ERR_ADDR_IN_USE:
        return "Address in use";
    case SOCKET_ERR_ABORTED:
        return "Connection Aborted";
    case SOCKET_ERR_INTERRUPTED:
        return "Interrupted";
    case SOCKET_ERR_REFUSED:
        return "Connection refused";
    case SOCKET_ERR_UNREACHABLE:
        return "Host unreachable";
    case SOCKET_ERR_BAD_PEER:
        return "Bad peer";
    case SOCKET_ERR_AGAIN:
        return "Try again";
    case SOCKET_ERR_NO_MEMORY:
        return "No Memory";
    default:
        QX_LOG_LAST_ERROR(QX_LOG_WARN, "socketErrCode2Str", "Error mapping code(%d) to string", code);
        return "Default string";
    }
}

int socket_create(int family, int type, socket_handle** out)
{
    if (!out)
        return SOCKET_ERR_INVALID_PARAM;
    *out = nullptr;
    const int af = os_family(family);
    // SOCKET_TYPE_RAW is refused here; handles of that type come from socket_create_icmp.
    if (af < 0 || (type != SOCKET_TYPE_STREAM && type != SOCKET_TYPE_DGRAM))
        return SOCKET_ERR_INVALID_PARAM;
    const int proto = type == SOCKET_TYPE_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    const int fd = socket(af, sock_type(type) | SOCK_CLOEXEC, proto);
    if (fd < 0)
        return failed();
    socket_handle* h = new_handle(fd, family, type);
    if (!h) {
        close(fd);
        return SOCKET_ERR_GENERIC;
    }
    *out = h;
    return SOCKET_OK;
}

int socket_create_icmp(socket_handle** out)
{
    if (!out)
        return SOCKET_ERR_INVALID_PARAM;
    *out = nullptr;
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    // Raw sockets need a privilege, so a refusal for lack of it falls back to the datagram ICMP
    // socket; other errors are reported as they are. The handle says SOCKET_TYPE_RAW in both
    // cases, so its type does not tell which kind was opened.
    if (fd < 0 && (errno == EPERM || errno == EACCES))
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return failed();
    socket_handle* h = new_handle(fd, SOCKET_FAMILY_IPV4, SOCKET_TYPE_RAW);
    if (!h) {
        close(fd);
        return SOCKET_ERR_GENERIC;
    }
    *out = h;
    return SOCKET_OK;
}

int socket_bind(socket_handle* h, int family, const char* host, const char* port)
{
    if (!usable(h))
        return SOCKET_ERR_INVALID_PARAM;
    int rc = check_family(h, family);
    if (rc != SOCKET_OK)
        return rc;
    if (!port || !*port)
        return SOCKET_ERR_INVALID_PARAM;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = os_family(family);
    hints.ai_socktype = sock_type(h->type);
    addrinfo* res = nullptr;
    if (getaddrinfo(host && *host ? host : nullptr, port, &hints, &res) != 0 || !res)
        return SOCKET_ERR_INVALID_PARAM;
    const socklen_t len = family == SOCKET_FAMILY_IPV4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    memset(&h->addr, 0, sizeof h->addr);
    memcpy(&h->addr, res->ai_addr, res->ai_addrlen < sizeof h->addr ? res->ai_addrlen : sizeof h->addr);
    freeaddrinfo(res);
    if (bind(fd_of(h), reinterpret_cast<sockaddr*>(&h->addr), len) != 0)
        return failed();
    return SOCKET_OK;
}

int socket_connect(socket_handle* h, int family, const char* host, const char* port)
{
    if (!usable(h))
        return SOCKET_ERR_INVALID_PARAM;
    int rc = check_family(h, family);
    if (rc != SOCKET_OK)
        return rc;
    if (!port || !*port)
        return SOCKET_ERR_INVALID_PARAM;
    const bool noHost = !host || !*host;
    // Only IPv6 may go on without a host; the lookup then yields the any-address, as in
    // socket_bind.
    if (family == SOCKET_FAMILY_IPV4 && noHost)
        return SOCKET_ERR_INVALID_PARAM;
    addrinfo hints{};
    hints.ai_family = os_family(family);
    hints.ai_socktype = SOCK_STREAM;
    if (noHost)
        hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const int g = getaddrinfo(noHost ? nullptr : host, port, &hints, &res);
    if (g != 0 || !res) {
        if (res)
            freeaddrinfo(res);
        // A temporary resolver failure is kept apart from a bad name or port, so that the caller
        // can tell when repeating the call makes sense.
        return g == EAI_AGAIN ? SOCKET_ERR_AGAIN : SOCKET_ERR_INVALID_PARAM;
    }
    memset(&h->addr, 0, sizeof h->addr);
    // Only the first address of the lookup is used; if connecting to it fails, the others are not
    // tried.
    memcpy(&h->addr, res->ai_addr, res->ai_addrlen < sizeof h->addr ? res->ai_addrlen : sizeof h->addr);
    const socklen_t len = res->ai_addrlen;
    freeaddrinfo(res);
    int r;
    do {
        r = connect(fd_of(h), reinterpret_cast<sockaddr*>(&h->addr), len);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? SOCKET_OK : failed();
}

int socket_listen(socket_handle* h, int backlog)
{
    if (!usable(h))
        return SOCKET_ERR_INVALID_PARAM;
    return listen(fd_of(h), backlog) == 0 ? SOCKET_OK : failed();
}

int socket_accept(socket_handle* listener, socket_handle** out)
{
    if (!usable(listener) || !out)
        return SOCKET_ERR_INVALID_PARAM;
    *out = nullptr;
    // Allocated before accepting, so that running out of memory leaves the connection in the
    // listener's queue instead of accepting and then losing it.
    socket_handle* h = new_handle(-1, listener->family, listener->type);
    if (!h)
        return SOCKET_ERR_NO_MEMORY;
    socklen_t len = sizeof h->addr;
    int fd;
    do {
        fd = accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&h->addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // The code is taken before free(), which could change errno.
        const int rc = failed();
        free(h);
        return rc;
    }
    h->sock = fd;
    *out = h;
    return SOCKET_OK;
}

int socket_recv(socket_handle* h, void* buffer, size_t length)
{
    if (!usable(h) || !buffer || length == 0)
        return SOCKET_ERR_INVALID_PARAM;
    // The count is returned as an int in which negative values are errors, so one call moves at
    // most INT32_MAX bytes.
    if (length > INT32_MAX)
        length = INT32_MAX;
    ssize_t n;
    do {
        n = recv(fd_of(h), buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return failed();
    // Zero bytes on a stream mean that the peer has finished sending. On a datagram socket they
    // are an empty datagram, which is returned as 0.
    if (n == 0 && h->type == SOCKET_TYPE_STREAM)
        return SOCKET_ERR_ABORTED;
    return static_cast<int>(n);
}

// May send less than length, as the result says; the caller has to send the rest itself.
int socket_send(socket_handle* h, const void* buffer, size_t length)
{
    if (!usable(h) || !buffer || length == 0)
        return SOCKET_ERR_INVALID_PARAM;
    if (length > INT32_MAX)
        length = INT32_MAX;
    ssize_t n;
    do {
        n = send(fd_of(h), buffer, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return failed();
    return static_cast<int>(n);
}

int socket_set_nonblocking(socket_handle* h)
{
    if (!usable(h))
        return SOCKET_ERR_INVALID_PARAM;
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = fcntl(fd_of(h), F_GETFL);
    if (flags < 0 || fcntl(fd_of(h), F_SETFL, flags | O_NONBLOCK) != 0)
        return failed();
    return SOCKET_OK;
}

// Has to be called before socket_bind to affect that bind.
int socket_set_reuseaddr(socket_handle* h)
{
    if (!usable(h))
        return SOCKET_ERR_INVALID_PARAM;
    const int on = 1;
    return setsockopt(fd_of(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? SOCKET_OK : failed();
}

int64_t socket_get_fd(socket_handle* h)
{
    return h ? h->sock : -1;
}

int socket_get_error(socket_handle* h)
{
    if (!usable(h))
        return SOCKET_ERR_INVALID_PARAM;
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call reports SOCKET_OK unless a new error has
    // come up. After a non-blocking connect this tells the outcome once the socket is writable. A
    // getsockopt failure is mapped the same way, so the two cannot be told apart by code.
    if (getsockopt(fd_of(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return failed();
    if (err != 0)
        qx_set_last_error(err);
    return socket_errno_to_code(err);
}

int socket_close(socket_handle* h)
{
    if (!h)
        return SOCKET_ERR_INVALID_PARAM;
    int rc = SOCKET_OK;
    if (h->sock >= 0) {
        // close() releases the descriptor even when it reports EINTR: never retry.
        if (close(fd_of(h)) != 0 && errno != EINTR)
            rc = failed();
        h->sock = -1;
    }
    free(h);
    return rc;
}
