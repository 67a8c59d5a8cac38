// The buffered socket on the real loop with Python peers on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/libbio/bio.h"
#include "support/net_harness.h"
#include "support/py_oracle.h"

namespace {

using namespace std::chrono_literals;

// One callback as the owner saw it. The error and the pending count are copied at delivery, so
// they still hold after the bio is read from or freed.
struct Ev {
    int event;
    int error;
    size_t pending;
    bool inside;  // delivered while the test was inside one of its own calls
};

// The argument handed to bio_new, so it has to outlive the bio. The loop thread fills the journal
// while the test thread waits on it; the inside flag is set and read on the loop thread, within
// loop.call, and so needs no lock.
struct Owner {
    net::Journal<Ev> journal;
    bool inside = false;
};

void owner_cb(void* argument, int event, bio* b)
{
    auto* o = static_cast<Owner*>(argument);
    o->journal.add(Ev{event, bio_get_error(b), bio_pending(b), o->inside});
}

// Adds up the comparison results, each 0 or 1; an empty journal gives 0.
int count(const std::vector<Ev>& evs, int event)
{
    int n = 0;
    for (const auto& e : evs)
        n += e.event == event;
    return n;
}

// SHA-256 of the peer's byte pattern, from Python's hashlib.
std::string pattern_digest(size_t n)
{
    // Byte i of the pattern is i % 251. 251 does not divide the usual block sizes (4096 % 251 is
    // 80), so a block lost, repeated or swapped changes the digest. The digest is 64 hex digits;
    // substr drops the newline that print adds.
    const std::string out = py_oracle::run(
        "import hashlib, sys\n"
        "n = int(sys.stdin.read())\n"
        "print(hashlib.sha256(bytes(i % 251 for i in range(n))).hexdigest())\n",
        std::to_string(n));
    return out.substr(0, 64);
}

using net::bound_port;
using net::ClosedPort;

// Works on a bare bio_buf with no socket or loop. The checks build on each other: each capacity
// depends on the bytes left by the steps before, so reordering them changes the expected numbers.
TEST(BioBuffer, GrowthRules)
{
    bio_buf b{};
    ASSERT_EQ(bio_buf_reserve(&b, 0), 0);
    EXPECT_EQ(b.capacity, 3072u);  // 1.5 times the least room
    EXPECT_EQ(b.length, 0u);
    ASSERT_EQ(bio_buf_append(&b, net::pattern(3000).data(), 3000), 0);
    EXPECT_EQ(b.capacity, 3072u);
    ASSERT_EQ(bio_buf_reserve(&b, 10), 0);  // 72 free: grows by the least room
    EXPECT_EQ(b.capacity, 3072u + 2048u);
    // 5120 - 3000 leaves 2120 bytes free, which covers both the 2000 asked for and the least room
    // of 2048.
    ASSERT_EQ(bio_buf_reserve(&b, 2000), 0);  // enough room: unchanged
    EXPECT_EQ(b.capacity, 5120u);
    // Consumed bytes at the front are reused before the buffer grows.
    bio_buf_consume(&b, 2500);
    // 500 bytes are left, starting at offset 2500. Behind them only 2120 bytes are free, but 500 +
    // 4000 = 4500 fits in 5120 once the front is reused. The content is therefore compared from
    // b.head, wherever that now lies.
    ASSERT_EQ(bio_buf_reserve(&b, 4000), 0);
    EXPECT_EQ(b.capacity, 5120u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data + b.head), b.length), net::pattern(3000).substr(2500));
    bio_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);

    // A first buffer for a large block is not refused for its slack.
    ASSERT_EQ(bio_buf_reserve(&b, 4 * 1024 * 1024), 0);
    // 1.5 times 4 MiB would be 6 MiB; the capacity stops at the limit instead, and the request
    // still succeeds.
    EXPECT_EQ(b.capacity, BIO_BUF_MAX);
    bio_buf_free(&b);
    EXPECT_EQ(bio_buf_reserve(&b, BIO_BUF_MAX + 1), -12);

    // Up to the limit, and not a byte beyond.
    const std::string block(BIO_BUF_MAX - 4096, 'x');
    ASSERT_EQ(bio_buf_append(&b, block.data(), block.size()), 0);
    EXPECT_EQ(bio_buf_reserve(&b, 4096), 0);
    EXPECT_EQ(b.capacity, BIO_BUF_MAX);
    // With BIO_BUF_MAX - 4096 bytes held, 4096 more fit exactly and 4097 are one too many. A
    // refused append takes nothing: the length stays as it was.
    EXPECT_EQ(bio_buf_append(&b, block.data(), 4097), -12);
    EXPECT_EQ(b.length, block.size());
    bio_buf_free(&b);
}

// Runs the loop on its own thread. Tests touch a bio only through loop.call, follow its events
// through an Owner's journal, and drive the other end through a net::Peer. A test frees its own
// bios before it ends, because TearDown compares the number of open descriptors with the number
// before the loop started.
class BioTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The loop has to be gone before the count, or its own descriptors would show up as leaks.
        // The peers are local to the test body and are already destroyed here.
        loop.stop();
        EXPECT_EQ(net::open_fds(), m_fds) << "descriptors leaked or closed twice";
        EXPECT_EQ(socket_startup_count(), 0);
    }

    // A client bio connected to the peer's listener (the peer has accepted).
    bio* connect_to(net::Peer& peer, Owner& o)
    {
        // Returns only once the connected event is in the journal, so that event is entry 0 and
        // later events follow it. The checks are EXPECT because ASSERT returns without a value and
        // does not compile in a function that returns one.
        const std::string port = std::to_string(peer.port());
        bio* b = loop.call([&] {
            bio* nb = bio_new(&owner_cb, &o);
            EXPECT_EQ(bio_open(nb, BIO_MODE_CLIENT, SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, "127.0.0.1",
                               port.c_str()),
                      0);
            return nb;
        });
        EXPECT_EQ(peer.cmd("accept"), "ok");
        EXPECT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_CONNECTED) == 1; }));
        return b;
    }

    // Counted before the loop exists, compared after it is gone.
    int m_fds = net::open_fds();
    // Has to stay declared after m_fds: members are initialised in declaration order, and the
    // other way round the starting count would include what the loop opens.
    net::LoopThread loop;
};

TEST_F(BioTest, BurstOfOneHundredKilobytesIsOneDataEvent)
{
    Owner o;
    bio* server = loop.call([&] {
        bio* b = bio_new(&owner_cb, &o);
        EXPECT_EQ(bio_open(b, BIO_MODE_SERVER, SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, "127.0.0.1", "0"), 0);
        // Room in the kernel for the whole burst before the bio reads any of it.
        const int big = 1 << 20;
        // Set on the listener before the peer connects, because on Linux an accepted socket takes
        // its receive buffer size from the listener.
        setsockopt(static_cast<int>(bio_get_fd(b)), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        return b;
    });
    // Port "0" lets the kernel choose a free port, so the real number is read back from the
    // socket.
    const int port = loop.call([&] { return bound_port(static_cast<int>(bio_get_fd(server))); });
    net::Peer peer({"idle"});
    ASSERT_EQ(peer.cmd("connect " + std::to_string(port)), "ok");
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ACCEPTED) == 1; }));
    ASSERT_EQ(peer.cmd("burst 102400"), "ok");

    Owner c;
    // The accepted bio stays switched off until it is taken: the burst waits in the kernel.
    const int queuedFd = loop.call([&] {
        // Looks into the accept queue directly. The entry is there only between the accepted event
        // and bio_accept, which takes it out.
        return static_cast<int>(bio_get_fd(static_cast<bio*>(server->accepted->first->data)));
    });
    // Waits until all 102400 bytes are in the kernel. Taking the connection earlier could split
    // the burst over several data events and fail the count below.
    ASSERT_TRUE(net::eventually([&] {
        int n = 0;
        ioctl(queuedFd, FIONREAD, &n);
        return n == 102400;
    }));
    bio* conn = loop.call([&] { return bio_accept(server, &owner_cb, &c); });
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(c.journal.wait([](auto& e) { return !e.empty(); }));
    // The wait above ends at the first event; the pause gives a second one time to appear before
    // the entries are counted.
    std::this_thread::sleep_for(50ms);
    const auto evs = c.journal.entries();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].event, BIO_EV_DATA);
    EXPECT_EQ(evs[0].pending, 102400u);
    loop.call([&] {
        std::string got(102400, '\0');
        // With a last argument of 0 the bytes are copied but stay in the buffer; with 1 they are
        // consumed. That is why the second read still finds data and leaves 102400 - 100 = 102300.
        EXPECT_EQ(bio_read(conn, got.data(), static_cast<int>(got.size()), 0), 102400);
        EXPECT_EQ(got, net::pattern(102400));
        EXPECT_GE(conn->rbuf.capacity, 102400u);
        EXPECT_LE(conn->rbuf.capacity, BIO_BUF_MAX);
        EXPECT_EQ(bio_read(conn, got.data(), 100, 1), 100);
        EXPECT_EQ(bio_pending(conn), 102300u);
        bio_free(conn);
        bio_free(server);
        return 0;
    });
}

TEST_F(BioTest, WritesGoOutAtOnceOrInOrderLater)
{
    net::Peer peer({"listen"});
    Owner o;
    bio* b = connect_to(peer, o);
    loop.call([&] {
        EXPECT_EQ(bio_write(b, "0123456789", 10), 0);
        EXPECT_EQ(b->wbuf.length, 0u);  // nothing kept back
        return 0;
    });
    EXPECT_EQ(peer.cmd("recv 10"), "data 30313233343536373839");

    // More than the kernel takes while the peer does not read: the rest waits
    // in the write buffer and goes out in order.
    const size_t size = 4 * 1024 * 1024;
    const std::string big = net::pattern(size);
    loop.call([&] {
        // Two writes, so that the second also has to queue behind whatever the first left. The 4
        // MiB fit in the write buffer even if the kernel takes little of them.
        EXPECT_EQ(bio_write(b, big.data(), 1000), 0);
        EXPECT_EQ(bio_write(b, big.data() + 1000, size - 1000), 0);
        EXPECT_GT(b->wbuf.length, 0u);
        return 0;
    });
    EXPECT_EQ(peer.cmd("recv_digest " + std::to_string(size)), "data 4194304 " + pattern_digest(size));
    EXPECT_TRUE(net::eventually([&] { return loop.call([&] { return b->wbuf.length == 0; }); }));
    // Interest in WRITE has to end with the last buffered byte: an idle socket is nearly always
    // writable and would keep waking the loop for nothing.
    EXPECT_EQ(loop.call([&] { return static_cast<int>(b->event->expected & WRITE); }), 0);
    loop.call([&] {
        bio_free(b);
        return 0;
    });
}

TEST_F(BioTest, PeerCloseAndResetEndInOneErrorEvent)
{
    for (const char* how : {"close", "reset"}) {
        SCOPED_TRACE(how);
        net::Peer peer({"listen"});
        Owner o;
        bio* b = connect_to(peer, o);
        ASSERT_EQ(peer.cmd(how), "ok");
        ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) >= 1; }));
        // Leaves time for a second error event, which the exact count below would catch. An
        // orderly close and a reset both report -6.
        std::this_thread::sleep_for(30ms);
        const auto evs = o.journal.entries();
        EXPECT_EQ(count(evs, BIO_EV_ERROR), 1);
        EXPECT_EQ(evs.back().error, -6);
        loop.call([&] {
            bio_free(b);
            return 0;
        });
    }
}

TEST_F(BioTest, DataBeforeACloseIsDeliveredFirst)
{
    net::Peer peer({"listen"});
    Owner o;
    bio* b = connect_to(peer, o);
    // The bio stays off while the peer sends and closes, so it finds both at once.
    loop.call([&] {
        bio_set_active(b, 0);
        return 0;
    });
    ASSERT_EQ(peer.cmd("burst 3072"), "ok");
    ASSERT_EQ(peer.cmd("close"), "ok");
    std::this_thread::sleep_for(20ms);
    loop.call([&] {
        bio_set_active(b, 1);
        return 0;
    });
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) == 1; }));
    const auto evs = o.journal.entries();
    // Entry 0 is the connected event from connect_to, entry 1 the data, and the last one the
    // error.
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(evs[1].event, BIO_EV_DATA);
    EXPECT_EQ(evs[1].pending, 3072u);
    EXPECT_EQ(evs.back().error, -6);
    loop.call([&] {
        bio_free(b);
        return 0;
    });
}

// A failed send comes back from bio_write and, on a later turn, as one error
// event: never from inside the call.
TEST_F(BioTest, SendErrorIsReportedOnTheNextTurn)
{
    net::Peer peer({"listen"});
    Owner o;
    bio* b = connect_to(peer, o);
    // Switched off so that the loop does not notice the reset by reading first; the failure is
    // then found by bio_write itself.
    loop.call([&] {
        bio_set_active(b, 0);
        return 0;
    });
    ASSERT_EQ(peer.cmd("reset"), "ok");
    std::this_thread::sleep_for(20ms);
    const int rc = loop.call([&] {
        // An event raised before the flag is cleared is recorded with inside set and fails the
        // loop below. Switching the bio on again lies within the flagged span too, so it may not
        // deliver the error either.
        o.inside = true;
        const int r = bio_write(b, "x", 1);
        bio_set_active(b, 1);
        o.inside = false;
        return r;
    });
    EXPECT_EQ(rc, -6);
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) == 1; }));
    std::this_thread::sleep_for(30ms);
    const auto evs = o.journal.entries();
    EXPECT_EQ(count(evs, BIO_EV_ERROR), 1);
    for (const auto& e : evs)
        EXPECT_FALSE(e.inside) << "event " << e.event << " delivered inside bio_write";
    EXPECT_EQ(evs.back().error, -6);
    loop.call([&] {
        bio_free(b);
        return 0;
    });
}

TEST_F(BioTest, RefusedConnectLeavesNothingOpen)
{
    ClosedPort closed;
    // Counted after ClosedPort is set up, so that whatever it holds is in both counts. The second
    // count follows bio_free directly, while the loop still runs.
    const int fds = net::open_fds();
    Owner o;
    bio* b = loop.call([&] { return bio_new(&owner_cb, &o); });
    const int rc = loop.call([&] {
        return bio_open(b, BIO_MODE_CLIENT, SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, "127.0.0.1", closed.port());
    });
    // A refused connect on loopback may show at once or on a later turn. Either way the code is
    // -8; only the later form also raises an event.
    if (rc == 0) {
        ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) == 1; }));
        EXPECT_EQ(o.journal.entries().back().error, -8);
        EXPECT_EQ(count(o.journal.entries(), BIO_EV_CONNECTED), 0);
    } else {
        EXPECT_EQ(rc, -8);
    }
    loop.call([&] {
        bio_free(b);
        return 0;
    });
    EXPECT_EQ(net::open_fds(), fds);
}

// Bytes written while connecting wait for the connect; when it fails, a
// later write is refused instead of waking the loop for a dead socket.
TEST_F(BioTest, WritesOfAFailedConnectAreRefused)
{
    ClosedPort closed;
    Owner o;
    bio* b = loop.call([&] {
        bio* nb = bio_new(&owner_cb, &o);
        EXPECT_EQ(bio_open(nb, BIO_MODE_CLIENT, SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, "127.0.0.1", closed.port()), 0);
        EXPECT_EQ(nb->state, BIO_CONNECTING);
        EXPECT_EQ(bio_write(nb, "early", 5), 0);
        EXPECT_EQ(nb->wbuf.length, 5u);
        return nb;
    });
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) == 1; }));
    EXPECT_EQ(o.journal.entries().back().error, -8);
    loop.call([&] {
        EXPECT_EQ(bio_write(b, "late", 4), -8);
        // Without interest in READ or WRITE the dead socket cannot wake the loop. The single
        // journal entry checked below is the connect error, so the late write added no event.
        EXPECT_EQ(b->event->expected & (READ | WRITE), 0u);
        return 0;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(o.journal.entries().size(), 1u);
    loop.call([&] {
        bio_free(b);
        return 0;
    });
}

TEST_F(BioTest, DatagramClientConnectsInsideOpen)
{
    Owner o;
    const bool inside = loop.call([&] {
        // This server has no Owner, and owner_cb uses its argument unchecked, so the test relies
        // on the server raising no event before it is freed.
        bio* server = bio_new(&owner_cb, nullptr);
        EXPECT_EQ(bio_open(server, BIO_MODE_SERVER, SOCKET_FAMILY_IPV4, SOCKET_TYPE_DGRAM, "127.0.0.1", "0"), 0);
        EXPECT_EQ(server->state, BIO_CONNECTED);
        const std::string port = std::to_string(bound_port(static_cast<int>(bio_get_fd(server))));
        bio* client = bio_new(&owner_cb, &o);
        // Connecting a datagram socket needs no answer from the other side, so the event arrives
        // before bio_open returns. An owner must therefore be ready for callbacks before it calls
        // bio_open.
        o.inside = true;
        EXPECT_EQ(bio_open(client, BIO_MODE_CLIENT, SOCKET_FAMILY_IPV4, SOCKET_TYPE_DGRAM, "127.0.0.1",
                           port.c_str()),
                  0);
        o.inside = false;
        bio_free(client);
        bio_free(server);
        const auto evs = o.journal.entries();
        return evs.size() == 1 && evs[0].event == BIO_EV_CONNECTED && evs[0].inside;
    });
    EXPECT_TRUE(inside);
}

TEST_F(BioTest, SecondCloseLeavesAReusedDescriptorAlone)
{
    net::Peer peer({"listen"});
    Owner o;
    bio* b = connect_to(peer, o);
    // All in one loop.call, so the loop cannot open a descriptor between the close and the open
    // and take the number first.
    const bool intact = loop.call([&] {
        const int fd = static_cast<int>(bio_get_fd(b));
        bio_close(b);
        // The lowest free number is the one just released.
        const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(reused, fd);
        bio_close(b);
        bio_free(b);
        // F_GETFD fails on a closed descriptor, so this shows whether the second bio_close or
        // bio_free closed a number that now belongs to /dev/null.
        const bool ok = fcntl(reused, F_GETFD) != -1;
        close(reused);
        return ok;
    });
    EXPECT_TRUE(intact);
    EXPECT_EQ(peer.cmd("wait_close"), "eof 0");
}

TEST_F(BioTest, MoreThanFiveMebibytesUnreadIsAnError)
{
    net::Peer peer({"listen"});
    Owner o;
    bio* b = connect_to(peer, o);
    // Posted without waiting for the answer: the peer may be stuck sending once the bio stops
    // reading. The answer is collected at the end, after bio_free has released the peer.
    peer.post("burst " + std::to_string(6 * 1024 * 1024));  // never read by the owner
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) == 1; }, 20s));
    const auto evs = o.journal.entries();
    EXPECT_EQ(evs.back().error, -12);
    EXPECT_LE(evs.back().pending, BIO_BUF_MAX);
    // The error comes only when the buffer is nearly full, with less than 4096 bytes of room left.
    EXPECT_GT(evs.back().pending, BIO_BUF_MAX - 4096);
    loop.call([&] {
        bio_free(b);
        return 0;
    });
    peer.line();  // the burst's own answer
}

TEST_F(BioTest, AcceptQueueInOrderAndFreedWithTheListener)
{
    Owner o;
    bio* server = loop.call([&] {
        bio* b = bio_new(&owner_cb, &o);
        EXPECT_EQ(bio_open(b, BIO_MODE_SERVER, SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, "127.0.0.1", "0"), 0);
        EXPECT_EQ(b->state, BIO_LISTENING);
        return b;
    });
    const std::string port =
        std::to_string(loop.call([&] { return bound_port(static_cast<int>(bio_get_fd(server))); }));
    net::Peer first({"idle"}), second({"idle"});
    ASSERT_EQ(first.cmd("connect " + port), "ok");
    // The second peer connects only after the first is queued, which fixes the order that the byte
    // check relies on.
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ACCEPTED) == 1; }));
    ASSERT_EQ(second.cmd("connect " + port), "ok");
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_ACCEPTED) == 2; }));
    ASSERT_EQ(first.cmd("send 01"), "ok");
    ASSERT_EQ(second.cmd("send 02"), "ok");

    Owner c;
    bio* conn = loop.call([&] { return bio_accept(server, &owner_cb, &c); });
    ASSERT_TRUE(c.journal.wait([](auto& e) { return count(e, BIO_EV_DATA) == 1; }));
    loop.call([&] {
        char byte = 0;
        EXPECT_EQ(bio_read(conn, &byte, 1, 1), 1);
        EXPECT_EQ(byte, 1);  // the oldest connection first
        bio_free(conn);
        bio_free(server);  // the second, never taken, goes with it
        return 0;
    });
    EXPECT_EQ(first.cmd("wait_close"), "eof 0");
    // Closed with its byte unread: the kernel resets it.
    EXPECT_EQ(second.cmd("wait_close"), "error Connection reset by peer");
}

TEST_F(BioTest, IntervalGivesTimerEvents)
{
    net::Peer peer({"listen"});
    Owner o;
    bio* b = connect_to(peer, o);
    loop.call([&] {
        bio_set_interval(b, 5);
        return 0;
    });
    // Three events show that the interval repeats; -1 then switches it off.
    ASSERT_TRUE(o.journal.wait([](auto& e) { return count(e, BIO_EV_TIMER) >= 3; }));
    loop.call([&] {
        bio_set_interval(b, -1);
        bio_free(b);
        return 0;
    });
}

// The loop forgets whatever is raised during a timer callback: a send that
// fails there must still come back as an error event once the callback is over.
TEST_F(BioTest, SendErrorInsideATimerEventIsReported)
{
    struct Writer {
        Owner o;
        std::string data = std::string(16 * 1024 * 1024, 'x');  // far more than the kernel and the buffer take
        // 1 means not written yet. The results of bio_write checked here are 0 or negative, so the
        // timer branch runs just once.
        int rc = 1;
    } w;
    auto writer_cb = [](void* argument, int event, bio* b) {
        auto* self = static_cast<Writer*>(argument);
        if (event == BIO_EV_TIMER && self->rc == 1) {
            bio_set_interval(b, -1);
            self->o.inside = true;
            self->rc = bio_write(b, self->data.data(), self->data.size());
            self->o.inside = false;
        }
        // Passes on the embedded Owner, since the bio's argument is now the Writer. The timer
        // event itself is recorded only after the write has returned and the flag is cleared.
        owner_cb(&self->o, event, b);
    };
    net::Peer peer({"listen"});
    bio* b = connect_to(peer, w.o);
    loop.call([&] {
        // Callback and argument are swapped in one turn and before the timer starts, so no event
        // meets one without the other.
        b->callback = writer_cb;
        b->argument = &w;
        bio_set_interval(b, 5);
        return 0;
    });
    ASSERT_TRUE(w.o.journal.wait([](auto& e) { return count(e, BIO_EV_ERROR) == 1; }, 3s));
    const auto evs = w.o.journal.entries();
    EXPECT_EQ(loop.call([&] { return w.rc; }), -12);
    EXPECT_EQ(evs.back().error, -12);
    for (const auto& e : evs)
        EXPECT_FALSE(e.inside) << "event " << e.event << " delivered inside bio_write";
    loop.call([&] {
        bio_free(b);
        return 0;
    });
}

TEST_F(BioTest, BadArguments)
{
    loop.call([&] {
        char byte;
        EXPECT_EQ(bio_open(nullptr, 0, 2, 1, "127.0.0.1", "0"), -3);
        bio* b = bio_new(nullptr, nullptr);
        EXPECT_EQ(bio_open(b, 0, 2, 1, nullptr, "0"), -2);
        EXPECT_EQ(bio_open(b, 0, 2, 1, "127.0.0.1", nullptr), -2);
        EXPECT_EQ(bio_read(b, &byte, 0, 0), -3);
        EXPECT_EQ(bio_read(nullptr, &byte, 1, 0), -3);
        // The refused opens above leave the bio unopened but still valid: a write gets -3, an
        // accept gets null, and it is freed as usual.
        EXPECT_EQ(bio_write(b, "x", 1), -3);  // not open
        EXPECT_EQ(bio_get_error(nullptr), -8);
        EXPECT_EQ(bio_accept(b, nullptr, nullptr), nullptr);
        bio_free(b);
        return 0;
    });
}

}  // namespace
