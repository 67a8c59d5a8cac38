// Cutting frames out of the byte stream, fed straight into a channel's read
// buffer (the socket tests cover the same through real connections).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/libipc/ipc.h"
#include "libcommon/libipc/ipc_internal.h"
#include "libcommon/log_support.h"

namespace {

// The callback pushes to both vectors at once, so events[i] and errors[i] describe the same call.
struct Sink {
    std::vector<int> events;
    std::vector<int> errors;
};

// Records without calling ipc_recv, so delivered frames stay queued in the channel until take().
void sink_cb(void* argument, int event, ipc_channel* ch)
{
    auto* s = static_cast<Sink*>(argument);
    s->events.push_back(event);
    s->errors.push_back(ipc_get_error(ch));
}

// A zero length means the true total, so payload "abc" gives 3 + 8 = 11. Any other value is
// written as it stands, which lets a test send a header that disagrees with the bytes behind it.
std::string frame(uint32_t type, const std::string& payload, uint32_t length = 0)
{
    std::string f(8, '\0');
    const uint32_t len = length ? length : static_cast<uint32_t>(payload.size() + 8);
    memcpy(f.data(), &len, 4);
    memcpy(f.data() + 4, &type, 4);
    return f + payload;
}

// Takes every queued frame; each must carry its terminating zero byte.
std::vector<std::string> take(ipc_channel* ch)
{
    std::vector<std::string> out;
    for (;;) {
        // Starts non-null so that a null below proves ipc_recv wrote it for an empty queue rather
        // than leaving the pointer untouched.
        ipc_frame* f = reinterpret_cast<ipc_frame*>(1);
        EXPECT_EQ(ipc_recv(ch, &f), 0);
        if (!f)
            return out;
        // length counts the header too, so this index is the byte just past the frame and the
        // allocation must be one byte longer than length.
        EXPECT_EQ(reinterpret_cast<char*>(f)[f->length], '\0');
        // Copied by length, not as a C string, because headers and payloads may hold zero bytes.
        // The frame belongs to the caller, hence the free().
        out.emplace_back(reinterpret_cast<char*>(f), f->length);
        free(f);
    }
}

class IpcFrames : public logtest::LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, &logtest::record_callback, "test"), 0);
        // The channel keeps the address of sink, so sink has to outlive it; assigning a fresh Sink
        // resets the contents and leaves that address valid.
        ch = ipc_new_detached_for_testing(&sink_cb, &sink);
        ASSERT_NE(ch, nullptr);
    }
    void TearDown() override
    {
        ipc_free(ch);
        LoggerTest::TearDown();
    }
    // Expects 0 for malformed input as well: a bad length is reported through the error event, not
    // through this return value.
    void feed(const std::string& bytes) { ASSERT_EQ(ipc_feed_for_testing(ch, bytes.data(), bytes.size()), 0); }
    bool logged(const std::string& text)
    {
        for (const auto& m : logtest::received().messages())
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }

    Sink sink;
    ipc_channel* ch = nullptr;
};

TEST_F(IpcFrames, TwoFramesInOneReadAreOneEvent)
{
    const std::string a = frame(0x07110001, "abc"), b = frame(0x07110002, "");
    feed(a + b);
    // One event covers both frames, 11 + 8 = 19 bytes, so an owner has to call ipc_recv until it
    // gives null or it would leave b in the queue.
    EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_DATA});
    EXPECT_EQ(take(ch), (std::vector<std::string>{a, b}));
}

TEST_F(IpcFrames, FewerThanFiveBytesGiveAnEventWithNothingNew)
{
    const std::string a = frame(1, "payload");
    // Four bytes hold just the length field. The event still fires, so owners must cope with a
    // data event and an empty queue.
    feed(a.substr(0, 4));
    EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_DATA});
    EXPECT_TRUE(take(ch).empty());
    feed(a.substr(4));
    EXPECT_EQ(sink.events, (std::vector<int>{IPC_EV_DATA, IPC_EV_DATA}));
    EXPECT_EQ(take(ch), std::vector<std::string>{a});
}

TEST_F(IpcFrames, PartialFrameWaitsWithoutAnEvent)
{
    const std::string a = frame(1, "0123456789");
    // One byte more than in the test above is enough to suppress the event. The log shows the
    // expected total, 10 + 8 = 18.
    feed(a.substr(0, 5));
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(logged("partial IPC message received. expected len=18, available=5"));
    feed(a.substr(5));
    EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_DATA});
    EXPECT_EQ(take(ch), std::vector<std::string>{a});
}

// A whole frame followed by five or more bytes of the next one is held back
// until the next one completes.
TEST_F(IpcFrames, WholeFrameBeforeAPartialOneComesWithTheNextEvent)
{
    const std::string a = frame(1, "x"), b = frame(2, "yyyyyyyy");
    // Frame a is complete at 9 bytes, yet the 6 bytes of b behind it delay both. The second feed
    // brings the other 10 bytes of b.
    feed(a + b.substr(0, 6));
    EXPECT_TRUE(sink.events.empty());
    feed(b.substr(6));
    EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_DATA});
    EXPECT_EQ(take(ch), (std::vector<std::string>{a, b}));
}

TEST_F(IpcFrames, EmptyPayloadFrameIsEightBytesAndAZero)
{
    feed(frame(0x0B070003, ""));
    const auto frames = take(ch);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 8u);
}

TEST_F(IpcFrames, LengthBelowEightIsAnError)
{
    // The header claims 4 bytes, fewer than the 8 it occupies itself.
    feed(frame(1, "", 4));
    EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_ERROR});
    EXPECT_EQ(sink.errors.back(), -3);
    EXPECT_TRUE(logged("ipc packet length too small"));
    EXPECT_EQ(bio_pending(ch->b), 8u);  // left for the owner, who closes
}

TEST_F(IpcFrames, LengthAboveTheCapClosesAtTheHeader)
{
    // The first value is the smallest one refused. The second is the largest a uint32_t holds,
    // where adding even 1 would wrap to 0 and look small.
    for (uint32_t len : {IPC_MAX_FRAME + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        // Each pass needs a new channel, since the error ends the old one, and an empty sink,
        // since the events are compared as a whole.
        ipc_free(ch);
        sink = Sink{};
        ch = ipc_new_detached_for_testing(&sink_cb, &sink);
        // Just 11 bytes are fed, so the refusal rests on the header and does not wait for the
        // claimed length to arrive.
        feed(frame(1, "abc", len));
        EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_ERROR});
        EXPECT_EQ(sink.errors.back(), -3);
        EXPECT_EQ(bio_pending(ch->b), 0u);  // nothing kept of the connection
        EXPECT_EQ(ch->b->rbuf.data, nullptr);
        EXPECT_TRUE(logged("ipc packet length too large"));
        EXPECT_TRUE(take(ch).empty());
    }
}

TEST_F(IpcFrames, FrameOfExactlyTheCapIsDelivered)
{
    // The 8 header bytes bring the total to exactly IPC_MAX_FRAME, the largest length accepted.
    const std::string big = frame(7, std::string(IPC_MAX_FRAME - 8, 'p'));
    feed(big.substr(0, 1000));
    feed(big.substr(1000));
    EXPECT_EQ(sink.events, std::vector<int>{IPC_EV_DATA});
    const auto frames = take(ch);
    ASSERT_EQ(frames.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print two frames of maximum size.
    EXPECT_TRUE(frames[0] == big);
}

TEST(IpcEndpoint, Parsing)
{
    const struct {
        const char* text;
        int rc;
        int kind;
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1:60010", 0, IPC_ENDPOINT_INET, "127.0.0.1", "60010"},
        {"::1:60012", 0, IPC_ENDPOINT_INET, "::1", "60012"},  // split at the last ":"
        {"127.0.0.1:", 0, IPC_ENDPOINT_INET, "127.0.0.1", ""},
        {"/run/lukova/ui", 0, IPC_ENDPOINT_LOCAL, "/run/lukova/ui", ""},
        {"127.0.0.1", -2, 0, nullptr, nullptr},
        {"", -2, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser takes a non-const char*, so each case passes its own writable copy instead of
        // the literal.
        std::string text = c.text;
        int kind = 0;
        char* host = nullptr;
        char* port = nullptr;
        ASSERT_EQ(ipc_parse_endpoint(text.data(), &kind, &host, &port), c.rc);
        // Outputs are compared for successful rows alone; the kind, host and port of failing rows
        // are fillers.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(port, c.port);
    }
    int kind;
    char* host;
    char* port;
    // A null text has its own code, -3, distinct from the -2 for text that is no endpoint.
    EXPECT_EQ(ipc_parse_endpoint(nullptr, &kind, &host, &port), -3);
}

}  // namespace
