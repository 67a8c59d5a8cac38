// An owner for channels on the loop thread that writes down what it sees,
// and a fixture with the loop, the logger's callback sink and the check that
// no descriptor is left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libcommon/libipc/ipc.h"
#include "libcommon/log_support.h"
#include "libcommon/qx_log.h"
#include "support/net_harness.h"

namespace ipctest {

// A snapshot taken on the loop thread. Use ch for comparing: with free_on_error the channel is
// already gone when a test reads its error entry.
struct Ev {
    int event;
    int error;
    ipc_channel* ch;
    size_t queued;  // frames waiting in the channel after the event
};

// The loop thread fills frames and conns while the test thread reads them, so both need the mutex.
// The flags are read without it and should be set before a channel is opened.
struct Owner {
    net::Journal<Ev> journal;
    bool accept = true;         // take accepted channels at once
    bool drain = false;         // take the frames at every data event
    bool free_on_error = false;  // free a channel at its error event

    std::mutex mutex;
    std::vector<std::string> frames;  // drained, in order
    std::vector<ipc_channel*> conns;  // accepted, in order

    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return frames;
    }
    // Gives null while fewer than i + 1 connections have been accepted.
    ipc_channel* conn(size_t i)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return i < conns.size() ? conns[i] : nullptr;
    }
};

inline void owner_cb(void* argument, int event, ipc_channel* ch)
{
    auto* o = static_cast<Owner*>(argument);
    if (event == IPC_EV_ACCEPTED && o->accept) {
        // The accepted channel gets the same callback and owner, so the listener and its
        // connections report into one journal.
        ipc_channel* nc = ipc_accept(ch, &owner_cb, o);
        {
            // Stored before the journal entry is added, so a test woken by that entry already
            // finds the channel through conn().
            std::lock_guard<std::mutex> hold(o->mutex);
            o->conns.push_back(nc);
        }
        o->journal.add(Ev{event, 0, nc, 0});
        return;
    }
    if (event == IPC_EV_DATA && o->drain) {
        // One data event may stand for several frames or none, so the loop runs until ipc_recv
        // leaves null.
        for (;;) {
            ipc_frame* f = nullptr;
            ipc_recv(ch, &f);
            if (!f)
                break;
            std::lock_guard<std::mutex> hold(o->mutex);
            o->frames.emplace_back(reinterpret_cast<char*>(f), f->length);
            free(f);
        }
    }
    // Comes after draining, so a waiter that sees this entry also sees its frames in taken(). It
    // reads the channel, so the freeing has to follow it.
    o->journal.add(Ev{event, ipc_get_error(ch), ch, qx_queue_length(ch->received)});
    if (event == IPC_EV_ERROR && o->free_on_error)
        ipc_free(ch);
}

// A null ch counts the event on all channels.
inline int count(const std::vector<Ev>& evs, int event, ipc_channel* ch = nullptr)
{
    int n = 0;
    for (const auto& e : evs)
        n += e.event == event && (!ch || e.ch == ch);
    return n;
}

// Frames as the peer's "frames N LEN TYPE" writes them.
inline std::string peer_frame(int i, uint32_t length, uint32_t type)
{
    std::string f(8 + length, '\0');
    const uint32_t total = length + 8;
    memcpy(f.data(), &total, 4);
    memcpy(f.data() + 4, &type, 4);
    // Each payload starts at i and rises by one modulo 256: i = 255 with length 3 gives 255, 0, 1.
    // Frames sent in a row thus differ, which exposes a swapped order.
    for (uint32_t j = 0; j < length; ++j)
        f[8 + j] = static_cast<char>((i + j) % 256);
    return f;
}

inline std::string make_frame(uint32_t type, const std::string& payload)
{
    std::string f(8, '\0');
    const uint32_t total = static_cast<uint32_t>(payload.size() + 8);
    memcpy(f.data(), &total, 4);
    memcpy(f.data() + 4, &type, 4);
    return f + payload;
}

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what an earlier test logged, since logged() searches all the recorded messages.
        loop.call([] {
            qx_log_free();
            logtest::received().clear();
            return qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, &logtest::record_callback, "test");
        });
    }
    void TearDown() override
    {
        loop.call([] { return qx_log_free(); });
        // The loop must be gone before descriptors are counted, because the starting count was
        // taken before it existed. Tests free their channels before this point.
        loop.stop();
        EXPECT_EQ(net::open_fds(), m_fds) << "descriptors leaked or closed twice";
        EXPECT_EQ(socket_startup_count(), 0);
    }

    bool logged(const std::string& text)
    {
        for (const auto& m : logtest::received().messages())
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Without rc a failed open fails the test; with rc the caller judges the code. The channel is
    // returned in both cases and must go to free_channel(). The rule is set before ipc_open so
    // that it covers the first connection.
    ipc_channel* open(Owner& o, const std::string& endpoint, int mode, int* rc = nullptr,
                      const ipc_peer_rule* rule = nullptr)
    {
        return loop.call([&] {
            ipc_channel* ch = ipc_new(&owner_cb, &o);
            if (rule) {
                EXPECT_EQ(ipc_set_peer_rule(ch, rule), 0);
            }
            const int r = ipc_open(ch, endpoint.c_str(), mode);
            if (rc)
                *rc = r;
            else
                EXPECT_EQ(r, 0) << endpoint;
            return ch;
        });
    }
    void free_channel(ipc_channel* ch)
    {
        loop.call([&] {
            ipc_free(ch);
            return 0;
        });
    }

    // Declared before loop, and members are initialized in declaration order, so the loop's own
    // descriptors are not in this count.
    int m_fds = net::open_fds();
    net::LoopThread loop;
};

inline const char* kServer = "127.0.0.1:60012";

}  // namespace ipctest
