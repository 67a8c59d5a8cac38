// The channel over real loopback connections with Python peers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/libipc/ipc.h"
#include "libcommon/libipc/ipc_harness.h"
#include "support/net_harness.h"

namespace {

using namespace std::chrono_literals;
using ipctest::count;
using ipctest::Ev;
using ipctest::IpcTest;
using ipctest::kServer;
using ipctest::make_frame;
using ipctest::Owner;
using ipctest::peer_frame;

// Bytes the channel has read: still buffered, or cut into queued frames.
size_t bytes_in(ipc_channel* ch)
{
    // Nothing is taken off the queue here, so a test can poll this repeatedly. A frame's length
    // counts its 8-byte header, so the sum equals the bytes sent: with 15 bytes of a 13-byte frame
    // and its successor, 13 may be queued and 2 still buffered.
    size_t n = bio_pending(ch->b);
    for (qx_dlist* d = ch->received->first; d; d = d->next)
        n += static_cast<ipc_frame*>(d->data)->length;
    return n;
}

// Empties the queue by receiving until a call returns 0 with no frame. Each frame is copied header
// and all, so it compares equal to a make_frame string, and is then freed, since a received frame
// belongs to the caller.
std::vector<std::string> take(ipc_channel* ch)
{
    std::vector<std::string> out;
    for (;;) {
        ipc_frame* f = nullptr;
        EXPECT_EQ(ipc_recv(ch, &f), 0);
        if (!f)
            return out;
        out.emplace_back(reinterpret_cast<char*>(f), f->length);
        free(f);
    }
}

// The channel of the next accepted connection. A freed channel's address may
// come back for a later one, so each connection starts with an empty journal.
ipc_channel* accepted(Owner& o)
{
    ipc_channel* ch = nullptr;
    // The scan has no break, so the latest accept in the journal wins. If the wait gives up, ch
    // stays null and goes back to the caller that way.
    EXPECT_TRUE(o.journal.wait([&](auto& evs) {
        for (const auto& e : evs)
            if (e.event == IPC_EV_ACCEPTED)
                ch = e.ch;
        return ch != nullptr;
    }));
    return ch;
}

// Two frames (13 and 8 bytes) sent in two parts, cut at every byte. After the
// first part: fewer than 5 bytes give an event with nothing new; a partial
// frame gives no event; a whole frame followed by fewer than 5 bytes is
// delivered; a whole frame followed by 5 or more bytes of the next waits.
TEST_F(IpcTest, FramesSplitAtEveryByteBoundary)
{
    Owner o;
    o.free_on_error = true;
    ipc_channel* server = open(o, kServer, IPC_MODE_SERVER);
    net::Peer peer({"idle"});
    const std::string a = make_frame(0x07110001, "hello"), b = make_frame(0x07110002, "");
    const std::string all = a + b;
    // k runs from 1 to 20 of the 21 bytes, so neither part is ever empty.
    for (size_t k = 1; k < all.size(); ++k) {
        SCOPED_TRACE("split after byte " + std::to_string(k));
        o.journal.clear();
        ASSERT_EQ(peer.cmd("connect 60012"), "ok");
        ipc_channel* conn = accepted(o);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(peer.cmd("send " + net::hex(all.data(), k)), "ok");
        // Some cuts give no event to wait for, so the arrival of the first part is seen by polling
        // the byte count, through the loop that owns the channel.
        ASSERT_TRUE(net::eventually([&] { return loop.call([&] { return bytes_in(conn) == k; }); }));

        // At k = 3 an event comes with nothing queued; at k = 15 the 13-byte frame is whole, 2
        // bytes follow, and the event finds one frame queued. At k = 18 the first frame is whole
        // too, but 5 bytes of the second are there, so no event comes yet.
        const bool eventNow = k < 5 || (k >= 13 && k < 18);
        const size_t queuedNow = k >= 13 ? 1 : 0;
        auto evs = o.journal.entries();
        ASSERT_EQ(count(evs, IPC_EV_DATA, conn), eventNow ? 1 : 0);
        if (eventNow) {
            EXPECT_EQ(evs.back().queued, queuedNow);
        }

        ASSERT_EQ(peer.cmd("send " + net::hex(all.data() + k, all.size() - k)), "ok");
        // The second part adds exactly one event wherever the cut was, and both frames are queued
        // by then.
        ASSERT_TRUE(o.journal.wait([&](auto& e) { return count(e, IPC_EV_DATA, conn) == (eventNow ? 2 : 1); }));
        EXPECT_EQ(o.journal.entries().back().queued, 2u);
        EXPECT_EQ(loop.call([&] { return take(conn); }), (std::vector<std::string>{a, b}));

        ASSERT_EQ(peer.cmd("close"), "ok");
        // The error has to be journaled before the next turn clears the journal, or it would land
        // among the next connection's events.
        ASSERT_TRUE(o.journal.wait([&](auto& e) { return count(e, IPC_EV_ERROR, conn) == 1; }));
        EXPECT_EQ(o.journal.entries().back().error, -6);
    }
    free_channel(server);
}

TEST_F(IpcTest, BurstsOfFramesArriveWholeAndInOrder)
{
    Owner o;
    o.drain = true;
    ipc_channel* server = open(o, kServer, IPC_MODE_SERVER);
    net::Peer peer({"idle"});
    ASSERT_EQ(peer.cmd("connect 60012"), "ok");
    ASSERT_EQ(peer.cmd("frames 2000 0 5"), "ok");
    ASSERT_EQ(peer.cmd("frames 300 4096 6"), "ok");
    ASSERT_EQ(peer.cmd("frames 3 700000 7"), "ok");
    // 2303 is 2000 + 300 + 3. The payloads and headers come to about 3.3 MB, hence the longer
    // limit.
    ASSERT_TRUE(o.journal.wait([&](auto&) { return o.taken().size() == 2303; }, 20s));
    const auto frames = o.taken();
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(frames[i], peer_frame(i, 0, 5)) << i;
    // The peer numbers each batch from 0 again, so only the index into frames is shifted.
    // Comparing inside ASSERT_TRUE keeps gtest from printing whole payloads when one differs.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(frames[2000 + i] == peer_frame(i, 4096, 6)) << i;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(frames[2300 + i] == peer_frame(i, 700000, 7)) << i;
    free_channel(o.conn(0));
    free_channel(server);
}

TEST_F(IpcTest, ClientSendsFramesTheEchoPeerReturns)
{
    net::Peer peer({"listen"});
    Owner o;
    o.drain = true;
    ipc_channel* client = open(o, "127.0.0.1:" + std::to_string(peer.port()), IPC_MODE_CLIENT);
    ASSERT_EQ(peer.cmd("accept"), "ok");
    // Sending starts only once the connect has been reported.
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, IPC_EV_CONNECTED) == 1; }));

    const std::vector<std::string> sent = {make_frame(1, std::string(64, 'a')), make_frame(2, std::string(4096, 'b')),
                                           make_frame(3, net::pattern(1 << 20))};
    // Posted without waiting for the answer: the peer replies only after echoing three frames, and
    // those are sent below. The reply is read later with peer.line().
    peer.post("echo_frames 3");
    loop.call([&] {
        // Lengths the peer could not take for a frame are refused unsent.
        std::string bad = make_frame(9, "xyz");
        // The length is the first 4 bytes of a frame. 7 is one less than the bare 8-byte header,
        // and the other value is one over the limit; the real buffer stays 11 bytes long in both
        // cases.
        const uint32_t small = 7, large = IPC_MAX_FRAME + 1;
        memcpy(bad.data(), &small, 4);
        EXPECT_EQ(ipc_send(client, reinterpret_cast<const ipc_frame*>(bad.data())), -3);
        memcpy(bad.data(), &large, 4);
        EXPECT_EQ(ipc_send(client, reinterpret_cast<const ipc_frame*>(bad.data())), -3);
        EXPECT_EQ(ipc_send(client, nullptr), -3);
        for (const auto& f : sent)
            EXPECT_EQ(ipc_send(client, reinterpret_cast<const ipc_frame*>(f.data())), 0);
        return 0;
    });
    ASSERT_TRUE(o.journal.wait([&](auto&) { return o.taken().size() == 3; }));
    EXPECT_EQ(peer.line(), "ok 3");
    const auto back = o.taken();
    // Had a refused frame gone out, it would have been echoed first and shifted these comparisons.
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(back[i] == sent[i]) << i;
    free_channel(client);
}

TEST_F(IpcTest, PeerCloseAndResetReachTheOwnerAsErrors)
{
    for (const char* how : {"close", "reset"}) {
        SCOPED_TRACE(how);
        Owner o;
        ipc_channel* server = open(o, kServer, IPC_MODE_SERVER);
        net::Peer peer({"idle"});
        ASSERT_EQ(peer.cmd("connect 60012"), "ok");
        ipc_channel* conn = accepted(o);
        ASSERT_EQ(peer.cmd(how), "ok");
        ASSERT_TRUE(o.journal.wait([&](auto& e) { return count(e, IPC_EV_ERROR, conn) == 1; }));
        EXPECT_EQ(o.journal.entries().back().error, -6);
        // The owner does not free on error here, so the channel is still there to be freed after
        // its error event. The server goes too, because the next turn opens the same port again.
        free_channel(conn);
        free_channel(server);
    }
}

TEST_F(IpcTest, RefusedConnectLeavesNothingOpen)
{
    net::ClosedPort closed;
    Owner o;
    int rc = 1;
    ipc_channel* client = open(o, std::string("127.0.0.1:") + closed.port(), IPC_MODE_CLIENT, &rc);
    // A refused connect may show up in the open call itself or later as an event. Either way the
    // code is -8, and the channel still has to be freed.
    if (rc == 0) {
        ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, IPC_EV_ERROR) == 1; }));
        EXPECT_EQ(o.journal.entries().back().error, -8);
    } else {
        EXPECT_EQ(rc, -8);
    }
    EXPECT_EQ(count(o.journal.entries(), IPC_EV_CONNECTED), 0);
    free_channel(client);
}

TEST_F(IpcTest, FrameLengthsOutsideTheLimitsEndTheConnection)
{
    Owner o;
    o.drain = true;
    ipc_channel* server = open(o, kServer, IPC_MODE_SERVER);
    net::Peer peer({"idle"});

    ASSERT_EQ(peer.cmd("connect 60012"), "ok");
    ipc_channel* conn = accepted(o);
    // A length of 4 is less than the header it stands in, so no frame could have it. The channel
    // reports -3, the code ipc_send gives for such lengths.
    ASSERT_EQ(peer.cmd("frame_head 4 1"), "ok");
    ASSERT_TRUE(o.journal.wait([&](auto& e) { return count(e, IPC_EV_ERROR, conn) == 1; }));
    EXPECT_EQ(o.journal.entries().back().error, -3);
    EXPECT_TRUE(logged("ipc packet length too small"));
    free_channel(conn);

    o.journal.clear();
    ASSERT_EQ(peer.cmd("connect 60012"), "ok");
    conn = accepted(o);
    ASSERT_EQ(peer.cmd("frame_head " + std::to_string(IPC_MAX_FRAME + 1) + " 1"), "ok");
    ASSERT_TRUE(o.journal.wait([&](auto& e) { return count(e, IPC_EV_ERROR, conn) == 1; }));
    EXPECT_EQ(o.journal.entries().back().error, -3);
    EXPECT_TRUE(logged("ipc packet length too large"));
    EXPECT_EQ(peer.cmd("wait_close"), "eof 0");  // closed by the channel itself
    free_channel(conn);

    // The largest allowed frame goes through whole.
    o.journal.clear();
    ASSERT_EQ(peer.cmd("connect 60012"), "ok");
    conn = accepted(o);
    // The payload plus the 8-byte header makes exactly IPC_MAX_FRAME, one byte less than the
    // length refused above.
    ASSERT_EQ(peer.cmd("frames 1 " + std::to_string(IPC_MAX_FRAME - 8) + " 9"), "ok");
    ASSERT_TRUE(o.journal.wait([&](auto&) { return o.taken().size() == 1; }, 20s));
    EXPECT_TRUE(o.taken()[0] == peer_frame(0, IPC_MAX_FRAME - 8, 9));
    EXPECT_EQ(count(o.journal.entries(), IPC_EV_ERROR, conn), 0);
    free_channel(conn);
    free_channel(server);
}

// Accepted channels nobody took, and frames nobody took, go with the server;
// nothing reaches the owner afterwards.
TEST_F(IpcTest, FreeingTheServerClosesWhatItQueued)
{
    Owner o;
    o.accept = false;
    ipc_channel* server = open(o, kServer, IPC_MODE_SERVER);
    net::Peer first({"idle"}), second({"idle"});
    ASSERT_EQ(first.cmd("connect 60012"), "ok");
    ASSERT_EQ(second.cmd("connect 60012"), "ok");
    ASSERT_EQ(first.cmd("frames 3 10 1"), "ok");
    ASSERT_EQ(second.cmd("frames 3 10 1"), "ok");
    // Both channels and all six frames must be queued before the server is freed, or the test
    // would not cover them.
    ASSERT_TRUE(net::eventually([&] {
        return loop.call([&] {
            size_t frames = 0, channels = 0;
            for (qx_dlist* d = server->accepted->first; d; d = d->next, ++channels)
                frames += qx_queue_length(static_cast<ipc_channel*>(d->data)->received);
            return channels == 2 && frames == 6;
        });
    }));
    free_channel(server);
    const size_t seen = o.journal.entries().size();
    // This write goes to a closed connection and may fail, so its answer is read below but not
    // checked. It can also turn the close into a reset, which is why the first peer need only see
    // some end, while the second, having sent nothing more, must see a plain end of stream.
    first.post("frames 3 10 1");
    EXPECT_EQ(second.cmd("wait_close"), "eof 0");
    first.line();
    EXPECT_NE(first.cmd("wait_close"), "timeout");
    // Leaves time for a late event to reach the journal before the count is compared.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(o.journal.entries().size(), seen);
}

void recv_on_connect(void* argument, int event, ipc_channel* ch)
{
    if (event != IPC_EV_CONNECTED)
        return;
    // Starts as a non-null pointer that is never dereferenced, so the check passes only if
    // ipc_recv itself stores null for an empty queue. The result becomes 1 or -1; 0 means the
    // callback has not run.
    ipc_frame* f = reinterpret_cast<ipc_frame*>(1);
    *static_cast<int*>(argument) = ipc_recv(ch, &f) == 0 && f == nullptr ? 1 : -1;
}

TEST_F(IpcTest, ReceivedQueueExistsWhenTheConnectIsReported)
{
    net::Peer peer({"listen"});
    int result = 0;
    ipc_channel* client = loop.call([&] {
        ipc_channel* ch = ipc_new(&recv_on_connect, &result);
        EXPECT_EQ(ipc_open(ch, ("127.0.0.1:" + std::to_string(peer.port())).c_str(), IPC_MODE_CLIENT), 0);
        return ch;
    });
    ASSERT_EQ(peer.cmd("accept"), "ok");
    EXPECT_TRUE(net::eventually([&] { return loop.call([&] { return result != 0; }); }));
    EXPECT_EQ(result, 1);
    free_channel(client);
}

TEST_F(IpcTest, EndpointsThatDoNotOpen)
{
    // The refused opens leave ch usable: the same channel opens properly further down. A missing
    // port gives -2, while a bad mode, a null argument or a local path gives -3.
    loop.call([&] {
        ipc_channel* ch = ipc_new(&ipctest::owner_cb, nullptr);
        EXPECT_EQ(ipc_open(ch, "/run/lukova/posture", IPC_MODE_SERVER), -3);  // no local sockets
        EXPECT_EQ(ipc_open(ch, "127.0.0.1", IPC_MODE_CLIENT), -2);
        EXPECT_EQ(ipc_open(ch, "127.0.0.1:60012", 2), -3);
        EXPECT_EQ(ipc_open(ch, nullptr, IPC_MODE_CLIENT), -3);
        EXPECT_EQ(ipc_open(nullptr, kServer, IPC_MODE_SERVER), -3);
        EXPECT_EQ(ipc_open(ch, kServer, IPC_MODE_SERVER), 0);
        EXPECT_EQ(ipc_open(ch, kServer, IPC_MODE_SERVER), -3);  // open already
        ipc_channel* other = ipc_new(&ipctest::owner_cb, nullptr);
        EXPECT_EQ(ipc_open(other, kServer, IPC_MODE_SERVER), -5);  // the port is taken
        ipc_free(other);
        // Closing twice and then freeing must be accepted, as an owner may close before it frees.
        ipc_close(ch);
        ipc_close(ch);
        EXPECT_EQ(ipc_get_error(nullptr), -8);
        ipc_free(ch);
        return 0;
    });
}

}  // namespace
