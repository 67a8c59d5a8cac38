// The socket layer against the kernel and a Python peer on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libcommon/libsocket/qx_socket.h"
#include "support/net_harness.h"

namespace {

int local_port(socket_handle* h)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(static_cast<int>(socket_get_fd(h)), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool cloexec(socket_handle* h)
{
    return fcntl(static_cast<int>(socket_get_fd(h)), F_GETFD) & FD_CLOEXEC;
}

TEST(SocketCodes, ErrnoMappingAndTexts)
{
    const struct {
        int err;
        int code;
    } map[] = {
        {0, 0},           {EAFNOSUPPORT, -2}, {EADDRNOTAVAIL, -2}, {EINVAL, -3},      {ENOTSOCK, -3},
        {EISCONN, -3},    {EOPNOTSUPP, -3},   {EACCES, -4},        {EPERM, -4},       {EADDRINUSE, -5},
        {ECONNRESET, -6}, {ECONNABORTED, -6}, {EPIPE, -6},         {ESHUTDOWN, -6},   {EINTR, -7},
        {ECONNREFUSED, -8}, {ENETUNREACH, -9}, {ETIMEDOUT, -9},    {EHOSTUNREACH, -9}, {EAGAIN, -11},
        {EINPROGRESS, -11}, {ENOSPC, -1},
    };
    for (const auto& m : map)
        EXPECT_EQ(socket_errno_to_code(m.err), m.code) << strerror(m.err);

    const char* texts[] = {"Success",         "Generic Error",    "Invalid Address", "Invalid Parameter",
                           "Access Denied",   "Address in use",   "Connection Aborted", "Interrupted",
                           "Connection refused", "Host unreachable", "Bad peer",     "Try again",
                           "No Memory"};
    for (int code = 0; code >= -12; --code)
        EXPECT_STREQ(socketErrCode2Str(code), texts[-code]) << code;
    EXPECT_STREQ(socketErrCode2Str(-13), "Default string");
    EXPECT_STREQ(socketErrCode2Str(1), "Default string");
}

TEST(SocketArgs, RefusedArguments)
{
    socket_handle* h = nullptr;
    EXPECT_EQ(socket_create(1, SOCKET_TYPE_STREAM, &h), -3);  // the local-socket family
    EXPECT_EQ(socket_create(SOCKET_FAMILY_IPV4, 3, &h), -3);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, nullptr), -3);

    char byte = 0;
    EXPECT_EQ(socket_recv(nullptr, &byte, 1), -3);
    EXPECT_EQ(socket_send(nullptr, &byte, 1), -3);
    EXPECT_EQ(socket_listen(nullptr, 5), -3);
    EXPECT_EQ(socket_close(nullptr), -3);
    EXPECT_EQ(socket_get_fd(nullptr), -1);

    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, &h), 0);
    EXPECT_TRUE(cloexec(h));
    EXPECT_EQ(socket_bind(h, SOCKET_FAMILY_IPV6, "", "0"), -2);
    EXPECT_EQ(socket_bind(h, 7, "", "0"), -1);
    EXPECT_EQ(socket_bind(h, SOCKET_FAMILY_IPV4, "127.0.0.1", ""), -3);
    EXPECT_EQ(socket_bind(h, SOCKET_FAMILY_IPV4, "not an address", "0"), -3);
    EXPECT_EQ(socket_connect(h, SOCKET_FAMILY_IPV6, "::1", "80"), -2);
    EXPECT_EQ(socket_connect(h, SOCKET_FAMILY_IPV4, "", "80"), -3);
    EXPECT_EQ(socket_connect(h, SOCKET_FAMILY_IPV4, "127.0.0.1", nullptr), -3);
    EXPECT_EQ(socket_send(h, &byte, 0), -3);
    EXPECT_EQ(socket_recv(h, nullptr, 1), -3);
    EXPECT_EQ(socket_close(h), 0);
}

TEST(SocketStartup, BalancedCount)
{
    const int before = socket_startup_count();
    EXPECT_EQ(socket_startup(), 0);
    EXPECT_EQ(socket_startup(), 0);
    EXPECT_EQ(socket_startup_count(), before + 2);
    socket_cleanup();
    socket_cleanup();
    EXPECT_EQ(socket_startup_count(), before);
}

// A stream through its life with a real peer: accept, data, the peer's close,
// a send after the peer's reset (which must not raise SIGPIPE: the default
// action would end this test process).
TEST(SocketStream, AcceptReceiveCloseAndResetWithPythonClient)
{
    const int fds = net::open_fds();
    socket_handle* listener = nullptr;
    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, &listener), 0);
    ASSERT_EQ(socket_set_reuseaddr(listener), 0);
    ASSERT_EQ(socket_bind(listener, SOCKET_FAMILY_IPV4, "127.0.0.1", "0"), 0);
    ASSERT_EQ(socket_listen(listener, 5), 0);
    const std::string port = std::to_string(local_port(listener));
    {
        net::Peer peer({"idle"});
        ASSERT_EQ(peer.cmd("connect " + port), "ok");
        socket_handle* conn = nullptr;
        ASSERT_EQ(socket_accept(listener, &conn), 0);
        EXPECT_TRUE(cloexec(conn));
        EXPECT_EQ(conn->family, SOCKET_FAMILY_IPV4);
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&conn->addr)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

        ASSERT_EQ(peer.cmd("send 68656c6c6f"), "ok");
        char buf[16] = {};
        EXPECT_EQ(socket_recv(conn, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "hello");
        EXPECT_EQ(socket_send(conn, "pong", 4), 4);
        EXPECT_EQ(peer.cmd("recv 4"), "data 706f6e67");
        ASSERT_EQ(peer.cmd("close"), "ok");
        EXPECT_EQ(socket_recv(conn, buf, sizeof buf), -6);
        EXPECT_EQ(socket_close(conn), 0);

        ASSERT_EQ(peer.cmd("connect " + port), "ok");
        ASSERT_EQ(socket_accept(listener, &conn), 0);
        ASSERT_EQ(peer.cmd("reset"), "ok");
        usleep(20000);
        EXPECT_EQ(socket_send(conn, "x", 1), -6);
        EXPECT_EQ(socket_send(conn, "x", 1), -6);
        EXPECT_EQ(socket_close(conn), 0);
    }
    EXPECT_EQ(socket_close(listener), 0);
    EXPECT_EQ(net::open_fds(), fds);
}

TEST(SocketStream, RefusedAndNonBlockingConnect)
{
    socket_handle* probe = nullptr;
    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, &probe), 0);
    ASSERT_EQ(socket_bind(probe, SOCKET_FAMILY_IPV4, "127.0.0.1", "0"), 0);
    const std::string closed = std::to_string(local_port(probe));  // bound, never listening
    socket_handle* h = nullptr;
    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, &h), 0);
    EXPECT_EQ(socket_connect(h, SOCKET_FAMILY_IPV4, "127.0.0.1", closed.c_str()), -8);
    socket_close(h);

    net::Peer peer({"listen"});
    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, &h), 0);
    ASSERT_EQ(socket_set_nonblocking(h), 0);
    const int rc = socket_connect(h, SOCKET_FAMILY_IPV4, "127.0.0.1", std::to_string(peer.port()).c_str());
    EXPECT_TRUE(rc == 0 || rc == -11) << rc;
    ASSERT_EQ(peer.cmd("accept"), "ok");
    EXPECT_TRUE(net::eventually([&] { return socket_get_error(h) == 0; }));
    char buf[4];
    EXPECT_EQ(socket_recv(h, buf, sizeof buf), -11);  // nothing yet, and no blocking
    socket_close(h);
    socket_close(probe);
}

TEST(SocketIcmp, ProbeSocket)
{
    socket_handle* h = nullptr;
    ASSERT_EQ(socket_create_icmp(&h), 0);
    EXPECT_EQ(h->type, SOCKET_TYPE_RAW);
    EXPECT_TRUE(cloexec(h));
    int proto = 0;
    socklen_t len = sizeof proto;
    getsockopt(static_cast<int>(socket_get_fd(h)), SOL_SOCKET, SO_PROTOCOL, &proto, &len);
    EXPECT_EQ(proto, IPPROTO_ICMP);
    socket_close(h);
}

TEST(SocketDatagram, EmptyDatagramIsNotAnEnd)
{
    socket_handle* a = nullptr;
    socket_handle* b = nullptr;
    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_DGRAM, &a), 0);
    ASSERT_EQ(socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_DGRAM, &b), 0);
    ASSERT_EQ(socket_bind(a, SOCKET_FAMILY_IPV4, "127.0.0.1", "0"), 0);
    ASSERT_EQ(socket_connect(b, SOCKET_FAMILY_IPV4, "127.0.0.1", std::to_string(local_port(a)).c_str()), 0);
    ASSERT_EQ(send(static_cast<int>(socket_get_fd(b)), "", 0, 0), 0);
    char buf[8];
    EXPECT_EQ(socket_recv(a, buf, sizeof buf), 0);
    socket_close(a);
    socket_close(b);
}

}  // namespace
