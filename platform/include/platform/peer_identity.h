// Who is at the other end of a local TCP connection.
//
// The kernel's socket table (NETLINK_SOCK_DIAG, inet_diag) gives the peer
// socket's owner uid, its inode and its state; the inode leads to the
// processes holding the socket (their /proc/<pid>/fd entries), and each of
// those to its executable (/proc/<pid>/exe). Processes of other users are
// seen only with the rights to read their /proc/<pid>/fd (root has them).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// TCP states as the kernel numbers them in its socket table.
enum TcpState {
    TCP_STATE_ESTABLISHED = 1,
    TCP_STATE_SYN_SENT = 2,
    TCP_STATE_SYN_RECV = 3,
    TCP_STATE_FIN_WAIT1 = 4,
    TCP_STATE_FIN_WAIT2 = 5,
    TCP_STATE_TIME_WAIT = 6,
    TCP_STATE_CLOSE = 7,
    TCP_STATE_CLOSE_WAIT = 8,
    TCP_STATE_LAST_ACK = 9,
    TCP_STATE_LISTEN = 10,
    TCP_STATE_CLOSING = 11,
    TCP_STATE_NEW_SYN_RECV = 12,
};

struct TcpSocketInfo {
    uint32_t uid = 0;
    uint64_t inode = 0;  // 0: no open socket behind the record (orphaned or not yet accepted)
    int state = 0;
};

// The kernel's record of the TCP socket bound to `local` and connected to
// `remote` (an all-zero remote, port 0, finds the socket listening at
// `local`). Both addresses of one family (AF_INET or AF_INET6). False with
// errno set when there is none or the table cannot be read.
bool tcp_socket_info(const sockaddr* local, const sockaddr* remote, TcpSocketInfo& out);

struct ProcessRef {
    int pid = -1;
    std::string exe;  // the target of /proc/<pid>/exe; empty when unreadable
};

// Every process that holds the socket with this inode (ascending pids).
std::vector<ProcessRef> socket_holders(uint64_t inode);

// The target of /proc/<pid>/exe.
bool process_exe(int pid, std::string& out);

struct PeerIdentity {
    TcpSocketInfo socket;
    std::vector<ProcessRef> holders;
};

// The kernel's record of the peer's own socket of the connected TCP socket
// fd, without looking for the processes that hold it.
bool tcp_peer_socket(int fd, TcpSocketInfo& out);
// The peer's own socket of the connected TCP socket fd, with its holders.
bool tcp_peer_identity(int fd, PeerIdentity& out);
// The socket listening at the address that the connected socket fd reached,
// with its holders.
bool tcp_listener_identity(int fd, PeerIdentity& out);

// Whether the process can be taken for what its executable is: it is not
// being traced, it is not dumpable (so no other process of its user may
// trace it or write its memory: the kernel then gives its /proc files to
// root), and every executable mapping is a file owned by root that no one
// else may write, or the kernel's own vdso. Meant for processes of other
// users, seen with root's rights. False with the reason in *why.
bool process_is_sound(int pid, std::string* why = nullptr);

}  // namespace plat
