// Peer rules on real connections: peers of another user (run through
// setpriv as nobody) and other executables are refused, and nothing they
// send reaches the owner.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcommon/libipc/ipc.h"
#include "libcommon/libipc/ipc_harness.h"
#include "libcommon/libipc/ipc_internal.h"
#include "support/net_harness.h"

namespace {

using namespace std::chrono_literals;
using ipctest::count;
using ipctest::IpcTest;
using ipctest::kServer;
using ipctest::Owner;

// Resolves symbolic links, because the kernel reports a process by its real executable:
// /usr/bin/python3 may lead to a name such as python3.11. Empty if the path does not resolve.
std::string python_exe()
{
    char buf[PATH_MAX];
    return realpath("/usr/bin/python3", buf) ? buf : "";
}

const uint32_t kRoot[] = {0};
const uint32_t kNobody[] = {65534};

// The rule holds a pointer to the uid, so the array must outlive it; the constants above do. With
// no executables listed, the uid alone decides.
ipc_peer_rule uid_rule(const uint32_t* uid)
{
    return ipc_peer_rule{uid, 1, nullptr, 0};
}

// The peer's connection ends without a byte from us.
bool closed_by_us(net::Peer& peer)
{
    const std::string end = peer.cmd("wait_close");
    // Both endings count as a close. Closing a TCP socket that still has unread input sends a
    // reset instead of an orderly end, and the peer may have sent frames nobody read.
    return end == "eof 0" || end == "error Connection reset by peer";
}

TEST_F(IpcTest, ServerAdmittingOnlyRootRefusesAnotherUser)
{
    Owner o;
    o.drain = true;
    const ipc_peer_rule rule = uid_rule(kRoot);
    ipc_channel* server = open(o, kServer, IPC_MODE_SERVER, nullptr, &rule);

    net::Peer intruder({"idle"}, net::as_nobody());
    // Connecting and sending succeed even for a refused peer, since the kernel completes the
    // handshake for a listening socket before the server sees the connection.
    ASSERT_EQ(intruder.cmd("connect 60012"), "ok");
    ASSERT_EQ(intruder.cmd("frames 1 16 118423554"), "ok");  // 0x07110002
    // Waiting for the close also orders the test: the refusal has happened by the time the log is
    // searched.
    EXPECT_TRUE(closed_by_us(intruder));
    // Refused on its uid alone: no process was looked at.
    EXPECT_TRUE(logged("Refused IPC client on 127.0.0.1:60012: uid 65534"));
    EXPECT_FALSE(logged("pid " + std::to_string(intruder.pid())));

    // A second, admitted peer shows that the listener keeps working after a refusal.
    net::Peer root({"idle"});
    ASSERT_EQ(root.cmd("connect 60012"), "ok");
    ASSERT_EQ(root.cmd("frames 1 16 7"), "ok");
    ASSERT_TRUE(o.journal.wait([&](auto&) { return o.taken().size() == 1; }));
    const auto evs = o.journal.entries();
    EXPECT_EQ(count(evs, IPC_EV_ACCEPTED), 1);  // only root's
    // The peer numbers its frames from 0, so "frames 1 16 7" matches index 0, payload length 16
    // and type 7.
    EXPECT_TRUE(o.taken()[0] == ipctest::peer_frame(0, 16, 7));
    // Accepted channels are freed separately from the listener that produced them.
    free_channel(o.conn(0));
    free_channel(server);
}

// An entry with a slash has to match the whole path, while a bare name matches the last path
// component. That is why the /opt entry fails although its base name is right.
TEST_F(IpcTest, ServerRuleOnTheExecutable)
{
    const std::string exe = python_exe();
    const struct {
        const char* name;
        std::string allowed;
        bool admitted;
    } cases[] = {
        {"full path", exe, true},
        {"base name", exe.substr(exe.rfind('/') + 1), true},
        {"another program", "lukovaagent.exe", false},
        {"another path of the same name", "/opt/" + exe.substr(exe.rfind('/') + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owner o;
        const char* exes[] = {c.allowed.c_str()};
        // Root is admitted in each case and the peer runs as the test's own user, so the
        // executable is what makes the rows differ. The rule points into exes and c.allowed, which
        // both live until the pass ends.
        const ipc_peer_rule rule{kRoot, 1, exes, 1};
        ipc_channel* server = open(o, kServer, IPC_MODE_SERVER, nullptr, &rule);
        net::Peer peer({"idle"});
        ASSERT_EQ(peer.cmd("connect 60012"), "ok");
        ASSERT_EQ(peer.cmd("frames 2 3 1"), "ok");
        if (c.admitted) {
            ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, IPC_EV_DATA) >= 1; }));
            free_channel(o.conn(0));
        } else {
            EXPECT_TRUE(closed_by_us(peer));
            // A refused client causes no event at all, not even an accepted one; the log line is
            // its sole trace on this side.
            EXPECT_TRUE(o.journal.entries().empty());
            EXPECT_TRUE(logged("Refused IPC client"));
        }
        // Each pass listens on the same fixed port, so the server has to go before the next one
        // opens.
        free_channel(server);
    }
}

// The client checks the listener it reached: a server of another user that
// sends at once is never heard, and a frame sent while the connect is under
// way never reaches it.
TEST_F(IpcTest, ClientRefusesAListenerOfAnotherUser)
{
    const std::string early = ipctest::make_frame(7, "early");
    for (bool admitNobody : {false, true}) {
        SCOPED_TRACE(admitNobody ? "nobody admitted" : "only root admitted");
        net::Peer squatter({"listen"}, net::as_nobody());
        Owner o;
        o.drain = true;
        const ipc_peer_rule rule = uid_rule(admitNobody ? kNobody : kRoot);
        const std::string endpoint = "127.0.0.1:" + std::to_string(squatter.port());
        // Opens and sends within one call on the loop thread, so the loop cannot report the
        // connection in between. With open() followed by a second call, the frame could be sent
        // after the peer check.
        ipc_channel* client = loop.call([&] {
            ipc_channel* ch = ipc_new(&ipctest::owner_cb, &o);
            EXPECT_EQ(ipc_set_peer_rule(ch, &rule), 0);
            EXPECT_EQ(ipc_open(ch, endpoint.c_str(), IPC_MODE_CLIENT), 0);
            // The kernel has the connection by now; the owner has not been told.
            EXPECT_EQ(ipc_send(ch, reinterpret_cast<const ipc_frame*>(early.data())), 0);
            return ch;
        });
        ASSERT_EQ(squatter.cmd("accept"), "ok");
        ASSERT_EQ(squatter.cmd("frames 1 4 1"), "ok");
        if (admitNobody) {
            // The admitted pass is the control: the same early frame, 8 + 5 = 13 bytes, is held
            // until the check passes and then arrives whole.
            ASSERT_TRUE(o.journal.wait([&](auto&) { return o.taken().size() == 1; }));
            EXPECT_EQ(count(o.journal.entries(), IPC_EV_CONNECTED), 1);
            EXPECT_EQ(squatter.cmd("recv " + std::to_string(early.size())), "data " + net::hex(early.data(), early.size()));
        } else {
            ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, IPC_EV_ERROR) == 1; }));
            // Absence cannot be waited for, so this gives a stray connect or data event time to
            // show up before the journal is read.
            std::this_thread::sleep_for(30ms);
            const auto evs = o.journal.entries();
            // The error is the sole entry, so the owner was never told of a connection.
            EXPECT_EQ(evs.size(), 1u);
            EXPECT_EQ(evs.back().error, SOCKET_ERR_BAD_PEER);
            EXPECT_TRUE(o.taken().empty());
            // Also proves that the early frame was dropped, since closed_by_us() accepts no ending
            // after received bytes.
            EXPECT_TRUE(closed_by_us(squatter));
            EXPECT_TRUE(logged("Refused IPC server on 127.0.0.1:" + std::to_string(squatter.port()) +
                               ": uid 65534"));
        }
        free_channel(client);
    }
}

// Before the server accepts, the server's end of the connection has no open
// socket; the listener's processes are checked in its place.
TEST_F(IpcTest, ClientChecksTheListenerBeforeTheServerAccepts)
{
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "expected executable" : "another executable");
        // The server is never told to accept, so the connection stays in the listener's backlog
        // for the whole pass.
        net::Peer server({"listen"});
        const std::string exe = right ? python_exe() : "/usr/sbin/lukovaagent.exe";
        const char* exes[] = {exe.c_str()};
        const ipc_peer_rule rule{kRoot, 1, exes, 1};
        Owner o;
        ipc_channel* client = open(o, "127.0.0.1:" + std::to_string(server.port()), IPC_MODE_CLIENT, nullptr, &rule);
        // Waits for whichever event comes first, so a wrong verdict fails the comparison below
        // instead of running into a timeout.
        ASSERT_TRUE(o.journal.wait([](auto& e) { return !e.empty(); }));
        EXPECT_EQ(o.journal.entries()[0].event, right ? IPC_EV_CONNECTED : IPC_EV_ERROR);
        free_channel(client);
    }
}

// Records the kernel gives for sockets that are no live peer must not pass
// a rule, least of all for root: time-wait and request records carry uid 0.
TEST(IpcPeerRule, RecordsThatAreNoLivePeer)
{
    // Never opened and without a callback: the channel just carries the rule for the direct calls
    // to ipc_peer_admitted.
    ipc_channel* ch = ipc_new(nullptr, nullptr);
    const char* exes[] = {"python3.11"};
    const ipc_peer_rule rule{kRoot, 1, exes, 1};
    ASSERT_EQ(ipc_set_peer_rule(ch, &rule), 0);
    auto id = [](int state, uint64_t inode, std::vector<plat::ProcessRef> holders) {
        plat::PeerIdentity p;
        // The uid is 0 in every record built here, so the uid check cannot be what refuses a row;
        // state, inode and holders decide.
        p.socket = plat::TcpSocketInfo{0, inode, state};
        p.holders = std::move(holders);
        return p;
    };
    const std::vector<plat::ProcessRef> python = {{42, "/usr/bin/python3.11"}};
    // One process outside the rule is enough to refuse, because every holder of the socket can use
    // it.
    const std::vector<plat::ProcessRef> mixed = {{42, "/usr/bin/python3.11"}, {43, "/usr/bin/nc"}};
    const auto listener = id(plat::TCP_STATE_LISTEN, 7, python);
    const struct {
        const char* name;
        plat::PeerIdentity peer;
        // True when our side is the client and the record describes the server's end.
        bool client;
        bool admitted;
    } cases[] = {
        {"established", id(plat::TCP_STATE_ESTABLISHED, 9, python), false, true},
        {"time-wait", id(plat::TCP_STATE_TIME_WAIT, 0, {}), false, false},
        {"request", id(plat::TCP_STATE_NEW_SYN_RECV, 0, {}), true, false},
        {"client closed already", id(plat::TCP_STATE_FIN_WAIT2, 0, {}), false, false},
        {"shared with another program", id(plat::TCP_STATE_ESTABLISHED, 9, mixed), false, false},
        {"holders not visible", id(plat::TCP_STATE_ESTABLISHED, 9, {{42, ""}}), false, false},
        {"server not accepted yet", id(plat::TCP_STATE_ESTABLISHED, 0, {}), true, true},
    };
    // The listener is passed for all rows, but stands in just for a client whose peer record is
    // established with inode 0. The request row also has inode 0 and no holders, and is refused
    // for its state.
    for (const auto& c : cases)
        EXPECT_EQ(ipc_peer_admitted(ch, c.peer, &listener, c.client), c.admitted) << c.name;
    // With no holders to look at, the verdict depends on the listener: one of another user is
    // refused, and so is a missing one.
    auto other = listener;
    other.socket.uid = 65534;
    EXPECT_FALSE(ipc_peer_admitted(ch, id(plat::TCP_STATE_ESTABLISHED, 0, {}), &other, true));
    EXPECT_FALSE(ipc_peer_admitted(ch, id(plat::TCP_STATE_ESTABLISHED, 0, {}), nullptr, true));
    ipc_free(ch);
}

}  // namespace
