/*
 * Finds out which local socket and which processes stand at the other end of a TCP connection, and
 * checks whether a process could have been altered from outside. The kernel is asked over netlink
 * for the socket with a given address pair, which yields its uid, inode and state; the inode is
 * then searched for among the open descriptors in /proc. The entry points taking a descriptor read
 * its two addresses and swap them, since the peer's socket sees the connection the other way
 * round. process_is_sound is separate and works from a pid alone.
 */
#include "platform/peer_identity.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// Port and address stay in network byte order, as the kernel's request wants them. The four words
// are zeroed first because an IPv4 address fills just one, and the reply is later compared over
// all four. Any family other than AF_INET is read as IPv6, so callers must have checked it.
bool fill_endpoint(const sockaddr* sa, int family, __be16& port, __be32 addr[4])
{
    if (!sa || sa->sa_family != family)
        return false;
    memset(addr, 0, 4 * sizeof(__be32));
    if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        port = in->sin_port;
        addr[0] = in->sin_addr.s_addr;
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        port = in6->sin6_port;
        memcpy(addr, &in6->sin6_addr, 16);
    }
    return true;
}

// Owns a descriptor and closes it on every return path. A negative value is allowed and means that
// the open failed; copying is disabled so that nothing is closed twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Picks the numeric entries of a /proc directory, which skips "." and ".." too. An empty string is
// no number.
bool all_digits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Looks for a descriptor whose link text equals target, such as "socket:[4711]". A process that
// has ended, or whose descriptors the caller may not list, counts as not holding it.
bool holds_socket(int pid, const std::string& target)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR* dir = opendir(path);
    if (!dir)
        return false;
    bool found = false;
    char link[PATH_MAX];
    while (dirent* e = readdir(dir)) {
        if (!all_digits(e->d_name))
            continue;
        // readlinkat does not terminate its result, so one byte is kept free for the zero written
        // below.
        const ssize_t n = readlinkat(dirfd(dir), e->d_name, link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = 0;
        if (target == link) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Fails with errno set, for instance when the socket is not connected and getpeername has no
// address to give.
bool addresses(int fd, sockaddr_storage& local, sockaddr_storage& remote)
{
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return false;
    len = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0)
        return false;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return false;
    }
    return true;
}

// Clears out first, so a failed lookup leaves no earlier identity behind. Inode 0 means that no
// open socket file is attached, so there are no holders to look for.
bool identify(const sockaddr* local, const sockaddr* remote, PeerIdentity& out)
{
    out = PeerIdentity{};
    if (!tcp_socket_info(local, remote, out.socket))
        return false;
    if (out.socket.inode != 0)
        out.holders = socket_holders(out.socket.inode);
    return true;
}

}  // namespace

// Asks for one exact socket, as the missing dump flag tells the kernel. local and remote are meant
// from the side of the socket being sought, not from the caller's. On failure errno is set, with
// ENOENT when nothing matches.
bool tcp_socket_info(const sockaddr* local, const sockaddr* remote, TcpSocketInfo& out)
{
    if (!local || !remote || (local->sa_family != AF_INET && local->sa_family != AF_INET6)) {
        errno = EINVAL;
        return false;
    }
    const int family = local->sa_family;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fill_endpoint(local, family, msg.req.id.idiag_sport, msg.req.id.idiag_src) ||
        !fill_endpoint(remote, family, msg.req.id.idiag_dport, msg.req.id.idiag_dst)) {
        errno = EINVAL;
        return false;
    }

    // A remote port of 0 cannot belong to a connection, so it marks a question about a listener.
    const bool askListener = msg.req.id.idiag_dport == 0;

    Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;

    // The buffer is read as nlmsghdr records and must have their alignment. If nothing comes
    // within the two seconds set below, recv fails and so does the lookup.
    alignas(nlmsghdr) char buf[8192];
    const timeval limit{2, 0};  // the kernel answers at once; never hang on it
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    do {
        n = recv(nl.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    if (n == 0) {
        errno = ENOENT;
        return false;
    }
    auto len = static_cast<uint32_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != 1)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // The kernel sends errors as negative errno values. An error of 0 is a bare
            // acknowledgement without a socket, hence ENOENT.
            errno = e->error ? -e->error : ENOENT;
            return false;
        }
        if (h->nlmsg_type == NLMSG_DONE) {
            errno = ENOENT;
            return false;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The record must be the one asked for, not a neighbour.
        if (r->id.idiag_sport != msg.req.id.idiag_sport || r->id.idiag_dport != msg.req.id.idiag_dport ||
            memcmp(r->id.idiag_src, msg.req.id.idiag_src, sizeof r->id.idiag_src) != 0 ||
            memcmp(r->id.idiag_dst, msg.req.id.idiag_dst, sizeof r->id.idiag_dst) != 0) {
            // A listener bound to the any-address answers for every local
            // address; only a question for a listener takes that answer.
            const bool wildcardListener = askListener && r->idiag_state == TCP_STATE_LISTEN &&
                                          r->id.idiag_sport == msg.req.id.idiag_sport;
            if (!wildcardListener)
                continue;
        }
        out.uid = r->idiag_uid;
        out.inode = r->idiag_inode;
        out.state = r->idiag_state;
        return true;
    }
    // A single-socket question has a single answer; a listener that
    // answered for a connection that is gone is no answer.
    errno = ENOENT;
    return false;
}

// Walks every process in /proc, since the kernel does not name the holders itself. Several may
// share one socket after a fork, so the result is a list, sorted by pid to make it stable. It can
// be incomplete when the caller may not read other users' descriptors.
std::vector<ProcessRef> socket_holders(uint64_t inode)
{
    std::vector<ProcessRef> out;
    if (inode == 0)
        return out;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent* e = readdir(proc)) {
        if (!all_digits(e->d_name))
            continue;
        const int pid = atoi(e->d_name);
        if (!holds_socket(pid, target))
            continue;
        ProcessRef ref;
        ref.pid = pid;
        // A failure here is ignored: the process is still listed, with an empty exe.
        process_exe(pid, ref.exe);
        out.push_back(std::move(ref));
    }
    closedir(proc);
    std::sort(out.begin(), out.end(), [](const ProcessRef& a, const ProcessRef& b) { return a.pid < b.pid; });
    return out;
}

bool process_exe(int pid, std::string& out)
{
    out.clear();
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    char link[PATH_MAX];
    const ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0)
        return false;
    out.assign(link, static_cast<size_t>(n));
    return true;
}

// Like tcp_peer_identity but without the costly search through /proc for holders.
bool tcp_peer_socket(int fd, TcpSocketInfo& out)
{
    out = TcpSocketInfo{};
    sockaddr_storage local{}, remote{};
    if (!addresses(fd, local, remote))
        return false;
    return tcp_socket_info(reinterpret_cast<sockaddr*>(&remote), reinterpret_cast<sockaddr*>(&local), out);
}

// Refuses with a short reason at the first thing that is wrong or cannot be read, so an unreadable
// entry never counts as a pass. why may be null and is left alone on success.
bool process_is_sound(int pid, std::string* why)
{
    const auto refuse = [why](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", pid);
    // Everything below is opened relative to this directory. Should the process end and its pid be
    // reused, the lookups fail instead of reaching the new process.
    Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return refuse("gone");
    Fd status(openat(dir.get(), "status", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (status.get() < 0 || fstat(status.get(), &st) != 0)
        return refuse("status unreadable");
    // The kernel hands the status file to root when a process is not dumpable, so another owner
    // means that its user may inspect it. A process running as root passes this test either way.
    if (st.st_uid != 0)
        return refuse("dumpable");
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(status.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    const size_t tracer = text.find("\nTracerPid:");
    if (tracer == std::string::npos)
        return refuse("status unreadable");
    // The 11 characters skipped are the newline, "TracerPid" and the colon; strtol passes over the
    // tab. Any pid but 0 is an attached tracer.
    if (strtol(text.c_str() + tracer + 11, nullptr, 10) != 0)
        return refuse("traced");

    FILE* maps = nullptr;
    {
        const int fd = openat(dir.get(), "maps", O_RDONLY | O_CLOEXEC);
        maps = fd < 0 ? nullptr : fdopen(fd, "r");
        // fdopen takes the descriptor over only when it succeeds, so on failure it is still ours
        // to close.
        if (!maps && fd >= 0)
            close(fd);
    }
    if (!maps)
        return refuse("mappings unreadable");
    bool sound = true;
    std::string reason;
    char line[PATH_MAX + 256];
    while (sound && fgets(line, sizeof line, maps)) {
        // start-end perms offset dev inode [name]
        char range[64] = "", perms[8] = "";
        unsigned long long inode = 0;
        int name_at = 0;
        // Three fields must convert; the skipped ones and %n are not counted. %n gives the offset
        // of the name, which is empty for an anonymous mapping.
        if (sscanf(line, "%63s %7s %*s %*s %llu %n", range, perms, &inode, &name_at) < 3) {
            sound = false;
            reason = "mappings unreadable";
            break;
        }
        if (strchr(perms, 'x') == nullptr)
            continue;
        std::string name = line + name_at;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        if (inode == 0) {
            // Only the kernel's own code may be executable without a file.
            if (name != "[vdso]" && name != "[vsyscall]") {
                sound = false;
                reason = "executable memory without a file";
            }
            continue;
        }
        // The mapped file itself, not whatever its path names now.
        std::string entry = std::string("map_files/") + range;
        struct stat file {};
        // With flags 0 the link is followed, so the checks apply to the mapped file. It must be a
        // regular file of root's that group and others cannot write; a failed lookup is refused as
        // well.
        if (fstatat(dir.get(), entry.c_str(), &file, 0) != 0 || !S_ISREG(file.st_mode) || file.st_uid != 0 ||
            (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            sound = false;
            reason = "executable mapping of " + name + " that is not root's alone";
        }
    }
    fclose(maps);
    if (!sound)
        return refuse(reason);
    return true;
}

bool tcp_peer_identity(int fd, PeerIdentity& out)
{
    sockaddr_storage local{}, remote{};
    if (!addresses(fd, local, remote))
        return false;
    // The peer's socket is bound to our remote address and connected to ours.
    return identify(reinterpret_cast<sockaddr*>(&remote), reinterpret_cast<sockaddr*>(&local), out);
}

// For a client's descriptor: finds the listener it connected to. The remote side is left all zero
// apart from its family, and that port of 0 is what makes tcp_socket_info look for a listener.
bool tcp_listener_identity(int fd, PeerIdentity& out)
{
    sockaddr_storage local{}, remote{};
    if (!addresses(fd, local, remote))
        return false;
    sockaddr_storage any{};
    any.ss_family = remote.ss_family;
    return identify(reinterpret_cast<sockaddr*>(&remote), reinterpret_cast<sockaddr*>(&any), out);
}

}  // namespace plat
