// The identity of the other end of a loopback connection, checked against
// what `ss -tnpe` reports for the same sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "platform/peer_identity.h"
#include "support/net_harness.h"
#include "support/open_stage.h"

namespace {

struct SsEntry {
    bool found = false;
    int pid = -1;
    uint32_t uid = 0;  // ss leaves out a uid of 0
    uint64_t ino = 0;
};

// The ss line whose local and peer columns are the given ones.
SsEntry ss_entry(const std::string& options, const std::string& local, const std::string& peer)
{
    SsEntry e;
    FILE* p = popen(("ss -H " + options + " 2>/dev/null").c_str(), "r");
    if (!p)
        return e;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string state, recvq, sendq, l, r;
        in >> state >> recvq >> sendq >> l >> r;
        if (l != local || r != peer)
            continue;
        e.found = true;
        std::smatch m;
        const std::string text = line;
        // Takes the first pid in the row only, so the tests also require exactly one holder. A
        // field missing from the row keeps its default, here -1.
        if (std::regex_search(text, m, std::regex("pid=(\\d+)")))
            e.pid = std::stoi(m[1]);
        if (std::regex_search(text, m, std::regex("uid:(\\d+)")))
            e.uid = static_cast<uint32_t>(std::stoul(m[1]));
        if (std::regex_search(text, m, std::regex("ino:(\\d+)")))
            e.ino = std::stoull(m[1]);
    }
    pclose(p);
    return e;
}

// Resolves links, since the holder's exe is compared as a full path and python3 is commonly a link
// to a versioned binary. Empty when the path does not resolve.
std::string python_exe()
{
    char buf[PATH_MAX];
    return realpath("/usr/bin/python3", buf) ? buf : "";
}

// The zeroed sin_port makes the kernel choose a free port, which bound_port then reads back into
// the out parameter.
int listener_fd(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 5);
    port = net::bound_port(fd);
    return fd;
}

// Gives 0 when fd has no peer, as the address then stays zeroed.
int peer_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::string at(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

TEST(PeerIdentity, ClientOfAnAcceptedConnectionAsSsSeesIt)
{
    for (bool nobody : {false, true}) {
        SCOPED_TRACE(nobody ? "client as nobody" : "client as root");
        int port = 0;
        const int lfd = listener_fd(port);
        net::Peer peer({"idle"}, nobody ? net::as_nobody() : std::vector<std::string>{});
        // The kernel completes the handshake into the listen backlog, so the peer can answer ok
        // before accept4 runs on this same thread.
        ASSERT_EQ(peer.cmd("connect " + std::to_string(port)), "ok");
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);

        plat::PeerIdentity id;
        ASSERT_TRUE(plat::tcp_peer_identity(fd, id)) << strerror(errno);
        // The client's own row is wanted, so its port goes into the local column.
        const SsEntry ss = ss_entry("-tnpe", at(peer_port(fd)), at(port));
        ASSERT_TRUE(ss.found);
        EXPECT_EQ(id.socket.uid, ss.uid);
        EXPECT_EQ(id.socket.uid, nobody ? 65534u : 0u);
        EXPECT_EQ(id.socket.inode, ss.ino);
        EXPECT_NE(id.socket.inode, 0u);
        EXPECT_EQ(id.socket.state, plat::TCP_STATE_ESTABLISHED);
        ASSERT_EQ(id.holders.size(), 1u);
        EXPECT_EQ(id.holders[0].pid, ss.pid);
        EXPECT_EQ(id.holders[0].pid, peer.pid());
        EXPECT_EQ(id.holders[0].exe, python_exe());
        close(fd);
        close(lfd);
    }
}

// A client sees the listener behind its connection; the server's end of the
// connection itself has no open socket until the server accepts it.
TEST(PeerIdentity, ListenerOfAnotherUserAsSsSeesIt)
{
    net::Peer peer({"listen"}, net::as_nobody());
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(peer.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    plat::PeerIdentity listener;
    ASSERT_TRUE(plat::tcp_listener_identity(fd, listener)) << strerror(errno);
    const SsEntry ss = ss_entry("-tlnpe", at(peer.port()), "0.0.0.0:*");
    ASSERT_TRUE(ss.found);
    EXPECT_EQ(listener.socket.state, plat::TCP_STATE_LISTEN);
    EXPECT_EQ(listener.socket.uid, 65534u);
    EXPECT_EQ(listener.socket.uid, ss.uid);
    EXPECT_EQ(listener.socket.inode, ss.ino);
    ASSERT_EQ(listener.holders.size(), 1u);
    EXPECT_EQ(listener.holders[0].pid, ss.pid);
    EXPECT_EQ(listener.holders[0].exe, python_exe());

    plat::PeerIdentity child;
    // Before the accept the lookup already succeeds and gives the listener's user, but with inode
    // 0 and so without holders.
    ASSERT_TRUE(plat::tcp_peer_identity(fd, child));
    EXPECT_EQ(child.socket.uid, 65534u);
    EXPECT_EQ(child.socket.inode, 0u);
    EXPECT_TRUE(child.holders.empty());

    ASSERT_EQ(peer.cmd("accept"), "ok");
    ASSERT_TRUE(plat::tcp_peer_identity(fd, child));
    // Now the server's end is the local column, and bound_port(fd) is the client's port.
    const SsEntry accepted = ss_entry("-tnpe", at(peer.port()), at(net::bound_port(fd)));
    EXPECT_EQ(child.socket.inode, accepted.ino);
    EXPECT_NE(child.socket.inode, 0u);
    ASSERT_EQ(child.holders.size(), 1u);
    EXPECT_EQ(child.holders[0].pid, peer.pid());
    close(fd);
}

TEST(PeerIdentity, NoSuchConnection)
{
    int port = 0;
    const int lfd = listener_fd(port);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_port = htons(1);
    plat::TcpSocketInfo info;
    // Only a question for a listener takes the listener as its answer.
    EXPECT_FALSE(plat::tcp_socket_info(reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&remote), info));
    EXPECT_EQ(errno, ENOENT);
    const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    plat::PeerIdentity id;
    EXPECT_FALSE(plat::tcp_peer_identity(unconnected, id));
    // Inode 0 stands for no socket, as with the unaccepted connection above, and must match no
    // process.
    EXPECT_TRUE(plat::socket_holders(0).empty());
    close(unconnected);
    close(lfd);
}

// A process of another user as root judges it: the probe, run as nobody
// from a folder nobody may enter, with what the case adds.
TEST(PeerIdentity, AProcessIsSoundOnlyWhenNothingOfItsUserIsInIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "judging another user's process needs root";
    lktest::OpenStage stage;
    const std::string probe = stage.add(SOUND_PROBE);
    const std::string root_lib = stage.add(PRELOAD_PROBE, "root.so");
    const std::string open_lib = stage.add(PRELOAD_PROBE, "open.so");
    // Copies, not links: the files themselves get another owner or mode.
    std::filesystem::remove(open_lib);
    // Without options copy_file fails on an existing target, hence the remove before it.
    std::filesystem::copy_file(PRELOAD_PROBE, open_lib);
    chmod(open_lib.c_str(), 0777);
    const std::string user_lib = stage.path() + "/user.so";
    std::filesystem::copy_file(PRELOAD_PROBE, user_lib);
    ASSERT_EQ(chown(user_lib.c_str(), 65534, 65534), 0);

    // Each unsound case but the dumpable one passes private, so that only the property it names
    // can fail it. An empty why is found in every string, so the sound cases ask nothing of the
    // message.
    const struct {
        const char* name;
        std::vector<std::string> argv;  // after setpriv's options
        bool sound;
        const char* why;
    } cases[] = {
        {"non-dumpable", {probe, "private"}, true, ""},
        {"dumpable", {probe}, false, "dumpable"},
        {"preloaded library of the user", {"env", "LD_PRELOAD=" + user_lib, probe, "private"}, false, "user.so"},
        {"preloaded library others may write", {"env", "LD_PRELOAD=" + open_lib, probe, "private"}, false, "open.so"},
        {"preloaded library of root", {"env", "LD_PRELOAD=" + root_lib, probe, "private"}, true, ""},
        {"traced", {"/usr/bin/strace", "-qq", "-o", "/dev/null", probe, "private"}, false, "traced"},
        {"executable memory of its own", {probe, "private", "anonexec"}, false, "without a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2];
        // Close-on-exec drops the pipe ends that dup2 did not copy. Otherwise the probe would hold
        // the write end of its own input and never see it end.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The sanitizer's runtime would refuse to come after a preloaded library.
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            argv.insert(argv.end(), c.argv.begin(), c.argv.end());
            // Pointers into argv's strings, taken once argv has its final size, as growth could
            // move them.
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy of the write end gone, a child that dies early makes read return
        // 0 instead of waiting without end.
        close(out[1]);
        char buf[32] = "";
        const ssize_t n = read(out[0], buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        // The pid comes from the probe and not from fork, because under strace the forked process
        // is the tracer. The read has also waited until the probe's setup was done.
        const int probe_pid = std::atoi(buf);
        std::string why;
        EXPECT_EQ(plat::process_is_sound(probe_pid, &why), c.sound) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Ends the probe's input. After waitpid it would come too late, as the probe exits only on
        // that end.
        close(in[1]);
        close(out[0]);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_FALSE(plat::process_is_sound(999999));
}

}  // namespace
