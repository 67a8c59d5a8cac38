// Frame round trips per second between two processes over the IPC channel,
// beside a plain blocking TCP ping-pong of the same payload sizes.
//
// A child process answers on loopback: an IPC server on its own event loop
// that sends every frame back, and a TCP echo that returns each message.
// Run inside scripts/jail (fixed loopback ports).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/libipc/ipc.h"

namespace {

const char* kIpcEndpoint = "127.0.0.1:60012";
const uint16_t kRawPort = 60013;

std::string make_frame(size_t payload)
{
    std::string f(8 + payload, 'p');
    const uint32_t len = static_cast<uint32_t>(f.size()), type = 0x07110001;
    memcpy(f.data(), &len, 4);
    memcpy(f.data() + 4, &type, 4);
    return f;
}

// ---- the answering process ----------------------------------------------------

void echo_cb(void* argument, int event, ipc_channel* ch)
{
    if (event == IPC_EV_ACCEPTED) {
        ipc_accept(ch, &echo_cb, nullptr);
    } else if (event == IPC_EV_DATA) {
        for (ipc_frame* f = nullptr; ipc_recv(ch, &f) == 0 && f; f = nullptr) {
            ipc_send(ch, f);
            free(f);
        }
    } else if (event == IPC_EV_ERROR && ch && argument == nullptr) {
        ipc_free(ch);
    }
}

bool read_all(int fd, void* buf, size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n)
{
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

sockaddr_in raw_address()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRawPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int raw_listener()
{
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = raw_address();
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 5) != 0)
        _exit(1);
    return l;
}

// One connection at a time: a 4-byte message size, then messages of that size back.
void raw_echo_server(int l)
{
    std::string buf;
    for (;;) {
        const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        uint32_t size = 0;
        if (read_all(c, &size, 4)) {
            buf.resize(size);
            while (read_all(c, buf.data(), size) && write_all(c, buf.data(), size)) {
            }
        }
        close(c);
    }
}

pid_t g_child = -1;

void stop_child()
{
    if (g_child > 0) {
        kill(g_child, SIGKILL);
        waitpid(g_child, nullptr, 0);
        g_child = -1;
    }
}

void start_child()
{
    if (g_child > 0)
        return;
    int ready[2];
    if (pipe(ready) != 0)
        abort();
    g_child = fork();
    if (g_child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        const int l = raw_listener();
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            raw_echo_server(l);
        }
        close(l);
        if (event_loop_init() != 0)
            _exit(1);
        ipc_channel* server = ipc_new(&echo_cb, reinterpret_cast<void*>(1));
        if (ipc_open(server, kIpcEndpoint, IPC_MODE_SERVER) != 0)
            _exit(1);
        // Accepted channels take the callback with a null argument.
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        event_loop_run();
        _exit(0);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1)
        abort();
    close(ready[0]);
    atexit(stop_child);
}

// ---- the measuring process ------------------------------------------------------

struct PingPong {
    benchmark::State* state;
    const std::string* frame;
    int64_t remaining;
    bool failed = false;
};

void finish(PingPong* p, bool failed)
{
    p->failed = failed;
    p->state->PauseTiming();
    event_loop_abort();
}

void ping_cb(void* argument, int event, ipc_channel* ch)
{
    auto* p = static_cast<PingPong*>(argument);
    if (event == IPC_EV_CONNECTED) {
        p->state->ResumeTiming();
        if (ipc_send(ch, reinterpret_cast<const ipc_frame*>(p->frame->data())) != 0)
            finish(p, true);
    } else if (event == IPC_EV_DATA) {
        for (ipc_frame* f = nullptr; ipc_recv(ch, &f) == 0 && f; f = nullptr) {
            free(f);
            if (--p->remaining == 0) {
                finish(p, false);
                return;
            }
            if (ipc_send(ch, reinterpret_cast<const ipc_frame*>(p->frame->data())) != 0) {
                finish(p, true);
                return;
            }
        }
    } else if (event == IPC_EV_ERROR) {
        finish(p, true);
    }
}

void BM_IpcRoundTrip(benchmark::State& state)
{
    start_child();
    const std::string frame = make_frame(static_cast<size_t>(state.range(0)));
    while (state.KeepRunningBatch(state.max_iterations)) {
        state.PauseTiming();
        PingPong p{&state, &frame, static_cast<int64_t>(state.max_iterations)};
        event_loop_init();
        ipc_channel* ch = ipc_new(&ping_cb, &p);
        if (ipc_open(ch, kIpcEndpoint, IPC_MODE_CLIENT) != 0)
            p.failed = true;
        else
            event_loop_run();  // timed from the connect to the last answer
        ipc_free(ch);
        event_loop_free();
        if (p.failed)
            state.SkipWithError("the IPC round trips failed");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()) * 2);
}

void BM_RawTcpRoundTrip(benchmark::State& state)
{
    start_child();
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    std::string buf(size, 'p');
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = raw_address();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !write_all(fd, &size, 4)) {
        state.SkipWithError("cannot reach the TCP echo");
        close(fd);
        return;
    }
    for (auto _ : state) {
        if (!write_all(fd, buf.data(), size) || !read_all(fd, buf.data(), size)) {
            state.SkipWithError("the TCP echo failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
}

}  // namespace

BENCHMARK(BM_IpcRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawTcpRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
