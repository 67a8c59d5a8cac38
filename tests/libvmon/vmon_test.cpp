// The gateway probes against a gateway in a peer namespace joined by a veth
// pair: the peer's kernel answers echo and ARP requests (and drops an echo
// request whose checksum is wrong), or a Python peer answers as a test needs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "libvmon/vmon.h"
#include "support/log_records.h"
#include "support/net_harness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set during static initialisation, before main runs. SetUp and the last test assert it ahead of
// their first ip command, so a failed isolation ends the test before any link or route is changed.
const bool kIsolated = nettest::isolate();

// Builds a shell command that polls at most 200 times, 0.02 s apart. After about four seconds it
// exits with 1, so a link that never comes up fails the setup step instead of hanging it.
std::string wait_up(const std::string& link)
{
    return "for i in $(seq 200); do ip -o link show " + link +
           " | grep -q 'state UP' && exit 0; sleep 0.02; done; exit 1";
}

// A field of the peer kernel's ICMP counters (/proc/net/snmp).
long peer_icmp(const std::string& field)
{
    // The kernel prints two lines that start with "Icmp: ", first the field names and then the
    // values in the same order. The lines are split into two lists and matched by position.
    // "IcmpMsg:" lines don't match the search text because of the colon.
    const std::string text = nettest::output("ip netns exec peer cat /proc/net/snmp");
    std::vector<std::string> names, values;
    size_t at = 0;
    for (int line = 0; (at = text.find("Icmp: ", at)) != std::string::npos; ++line, at += 6) {
        const size_t end = text.find('\n', at);
        std::vector<std::string>& out = line == 0 ? names : values;
        std::string rest = text.substr(at + 6, end - at - 6);
        for (size_t p = 0; p <= rest.size();) {
            size_t q = rest.find(' ', p);
            // The last word has no space after it. Taking the end of the text instead puts p one
            // past the size, which ends the loop.
            if (q == std::string::npos)
                q = rest.size();
            out.push_back(rest.substr(p, q - p));
            p = q + 1;
        }
        if (line == 1)
            break;
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == field)
            return std::stol(values[i]);
    // No counter is negative, so -1 marks an unknown field or output without the two lines.
    return -1;
}

// The Python gateway of data/icmp_peer.py, in the peer namespace.
class IcmpPeer {
public:
    // Blocks until the script prints "ready" or its output ends. If the spawn fails nobody holds
    // the write end any more, so the read ends at once and ready() is false.
    explicit IcmpPeer(const std::vector<std::string>& modes)
    {
        int out[2];
        // Close-on-exec keeps both original descriptors out of the child. The copy that dup2 makes
        // on descriptor 1 doesn't inherit the flag, so that one stays open as standard output.
        if (pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = LUKOVA_TEST_DATA "/icmp_peer.py";
        std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", "peer", "/usr/bin/python3", script};
        args.insert(args.end(), modes.begin(), modes.end());
        // These pointers lead into the strings of args, so args must be complete before the loop
        // and stay unchanged until the spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's write end has to go before the read below: while it is open, fgets would
        // never see the end of the output of a script that died early.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[64] = {};
        ready_ = in && fgets(line, sizeof line, in) && std::string(line) == "ready\n";
        if (in)
            fclose(in);
    }
    ~IcmpPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaping the child leaves no zombie and makes sure the old peer is gone before the
            // next case starts its own.
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class Vmon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kIsolated);
        // The order matters: the kernel takes a default route only when its gateway is reachable
        // over a link that is up and has a matching address, so the route comes last.
        ASSERT_TRUE(nettest::run({
            "ip netns add peer",
            "ip -n peer link set lo up",
            "ip link add vm0 type veth peer name vm0p netns peer",
            "ip -n peer addr add 10.30.0.1/24 dev vm0p",
            "ip -n peer link set vm0p up",
            "ip addr add 10.30.0.2/24 dev vm0",
            "ip link set vm0 up",
            wait_up("vm0"),
            "ip route add default via 10.30.0.1",
        }));
        loop_ = std::make_unique<net::LoopThread>();
        // Log capture is switched on in the loop's thread, the same one in which logged() later
        // looks the records up.
        v_ = loop_->call([this] {
            lktest::capture_log();
            return vmon_new(record, &events_);
        });
        ASSERT_NE(v_, nullptr);
    }
    void TearDown() override
    {
        // The probe is freed in the loop's thread while that thread still runs; only then may the
        // loop be destroyed.
        loop_->call([this] {
            vmon_free(v_);
            return 0;
        });
        loop_.reset();
        nettest::sh("ip link del vm0 2>/dev/null; ip link del vm1 2>/dev/null; ip netns del peer 2>/dev/null");
    }

    struct Event {
        int kind;
        int64_t error;  // the probe's error word with VMON_ERROR
        Clock::time_point at;
    };
    static void record(void* context, int event, vmon* v)
    {
        int64_t error = 0;
        // Either probe can raise VMON_ERROR. A pending error on the ping event means the ping
        // raised it; otherwise the ARP probe's word is taken. It is read here, inside the
        // callback, so that it belongs to this event.
        if (event == VMON_ERROR)
            error = v->ping && event_get_error(v->ping->event) != 0 ? vmon_ping_error(v) : vmon_arp_error(v);
        static_cast<net::Journal<Event>*>(context)->add({event, error, Clock::now()});
    }

    // Runs one probe function in the loop's thread and returns its result code to the test thread.
    int call(int (*fn)(vmon*, int64_t), int64_t arg)
    {
        return loop_->call([&] { return fn(v_, arg); });
    }

    // The next event, or -1 when none comes in time.
    int next(std::chrono::milliseconds limit = 5s)
    {
        events_.wait([](const std::vector<Event>& e) { return !e.empty(); }, limit);
        std::vector<Event> e = events_.entries();
        // The whole journal is emptied although only the first event is returned. A test should
        // therefore take the event of one request before it sends the next.
        events_.clear();
        return e.empty() ? -1 : e.front().kind;
    }

    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    std::unique_ptr<net::LoopThread> loop_;
    vmon* v_ = nullptr;
    net::Journal<Event> events_;
};

TEST_F(Vmon, BindingNeedsAnAdapterWithADefaultGateway)
{
    // vm1 is up and has an address but no default route, while "nosuch" doesn't exist at all. Both
    // must give the same code and leave nothing bound, so that the three requests below find no
    // probe.
    ASSERT_TRUE(nettest::run({
        "ip link add vm1 type veth peer name vm1p netns peer",
        "ip addr add 10.31.0.2/24 dev vm1",
        "ip link set vm1 up",
    }));
    for (const char* name : {"nosuch", "vm1"}) {
        EXPECT_EQ(loop_->call([&] { return vmon_init(v_, name); }), VMON_NO_GATEWAY) << name;
        EXPECT_EQ(v_->ping, nullptr);
        EXPECT_EQ(v_->adapter, nullptr);
        EXPECT_EQ(call(vmon_start, 100), VMON_NO_PROBE);
        EXPECT_EQ(call(vmon_ping, 100), VMON_NO_PROBE);
        EXPECT_EQ(call(vmon_arp, 100), VMON_NO_PROBE);
    }
    EXPECT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
    // A bound probe refuses a second binding, even to the same adapter, until vmon_stop releases
    // the first.
    EXPECT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_BOUND);
    EXPECT_EQ(loop_->call([&] { return vmon_stop(v_); }), VMON_OK);
    EXPECT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
}

TEST_F(Vmon, PingTheGatewaysKernel)
{
    ASSERT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
    const long echos = peer_icmp("InEchos");
    ASSERT_EQ(call(vmon_ping, 1000), VMON_OK);
    EXPECT_EQ(next(), VMON_PING_REPLY);
    // The kernel there took our requests, checksum and all, and answered them.
    EXPECT_GE(peer_icmp("InEchos"), echos + 1);
    // The counters belong to a namespace made for this test, so they start at zero and can be
    // compared as totals.
    EXPECT_EQ(peer_icmp("InCsumErrors"), 0);
    EXPECT_EQ(peer_icmp("OutEchoReps"), peer_icmp("InEchos"));

    // Each later request is one more echo.
    for (int i = 0; i < 3; ++i) {
        const long before = peer_icmp("InEchos");
        ASSERT_EQ(call(vmon_ping, 1000), VMON_OK);
        EXPECT_EQ(next(), VMON_PING_REPLY);
        EXPECT_EQ(peer_icmp("InEchos"), before + 1);
    }

    // The gateway stops answering: a time-out after the limit.
    ASSERT_TRUE(nettest::run({"ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=1"}));
    // Taken before the request, so the measured span can't come out shorter than the wait itself.
    // The check allows 290 ms for a limit of 300 ms to leave room for timer rounding.
    const auto sent = Clock::now();
    ASSERT_EQ(call(vmon_ping, 300), VMON_OK);
    EXPECT_EQ(next(), VMON_PING_TIMEOUT);
    EXPECT_GE(Clock::now() - sent, 290ms);
    // The probe is off again: no second time-out.
    EXPECT_EQ(next(700ms), -1);
}

TEST_F(Vmon, AnswersOfAnotherKind)
{
    // With the kernel's own echo replies off, the replies come from the Python peer alone.
    ASSERT_TRUE(nettest::run({"ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=1"}));
    ASSERT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
    // A message the probe must pass over is followed by one it takes, of
    // the other outcome: the event tells which of the two it took, with no
    // race against the time limit.
    struct Case {
        // What the peer sends, in order. For {"foreign", "unreachable"} a probe that wrongly took
        // the first message would report a reply, while passing over it gives VMON_ERROR.
        std::vector<std::string> answers;
        int event;
    } cases[] = {
        {{"reply"}, VMON_PING_REPLY},
        {{"options"}, VMON_PING_REPLY},  // the reply lies after a longer IP header
        {{"unreachable"}, VMON_ERROR},
        {{"foreign", "unreachable"}, VMON_ERROR},
        {{"short", "unreachable"}, VMON_ERROR},
        {{"unreachable-foreign", "reply"}, VMON_PING_REPLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers.front());
        IcmpPeer peer(c.answers);
        // The peer must be listening before the request goes out, or it could miss the request and
        // the case would end in a time-out.
        ASSERT_TRUE(peer.ready());
        // The answers end the wait; the limit only bounds a probe that fails.
        ASSERT_EQ(call(vmon_ping, 4000), VMON_OK);
        EXPECT_EQ(next(), c.event);
        // A fresh probe for each case: an error leaves the socket's error behind.
        loop_->call([&] {
            vmon_stop(v_);
            return vmon_init(v_, "vm0");
        });
    }
}

TEST_F(Vmon, SendFailureIsAnError)
{
    ASSERT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
    // Address and routes vanish after the binding, so the probe is still bound but the send itself
    // has nowhere to go.
    ASSERT_TRUE(nettest::run({"ip route flush dev vm0", "ip addr flush dev vm0"}));
    EXPECT_EQ(call(vmon_ping, 500), VMON_SEND_FAILED);
    events_.wait([](const std::vector<Event>& e) { return !e.empty(); }, 2s);
    // The journal is read directly because next() gives only the kind; here the error word matters
    // too, and that the failure is reported once.
    auto seen = events_.entries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, VMON_ERROR);
    EXPECT_EQ(seen[0].error, SOCKET_ERR_UNREACHABLE);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "socket_send error -9"));
}

TEST_F(Vmon, ArpThroughTheNeighbourTable)
{
    ASSERT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
    // No entry yet: the request goes out all the same.
    ASSERT_TRUE(nettest::run({"ip neigh flush dev vm0"}));
    ASSERT_EQ(call(vmon_arp, 300), VMON_OK);
    EXPECT_EQ(next(), VMON_ARP_FOUND);
    // The address is read from the peer's own end of the link, so the check shows that the entry
    // holds the gateway's real hardware address.
    const std::string peer_mac =
        nettest::str(cJSON_GetArrayItem(nettest::json("ip -n peer -j link show vm0p").get(), 0), "address");
    auto entry = nettest::json("ip -j neigh show 10.30.0.1 dev vm0");
    ASSERT_EQ(cJSON_GetArraySize(entry.get()), 1);
    EXPECT_EQ(nettest::str(cJSON_GetArrayItem(entry.get(), 0), "lladdr"), peer_mac);

    // An entry that is there is asked for afresh.
    ASSERT_EQ(call(vmon_arp, 300), VMON_OK);
    EXPECT_EQ(next(), VMON_ARP_FOUND);

    // The gateway stops answering ARP.
    ASSERT_TRUE(nettest::run({"ip netns exec peer sysctl -qw net.ipv4.conf.vm0p.arp_ignore=8"}));
    ASSERT_EQ(call(vmon_arp, 300), VMON_SEND_FAILED);  // no answer within the wait
    EXPECT_EQ(next(), VMON_ARP_MISSING);
    EXPECT_TRUE(logged(QX_LOG_WARN, "No ARP cache entry found for 10.30.0.1"));
    EXPECT_TRUE(loop_->call([] {
        for (const auto& r : lktest::log_records())
            if (r.first == QX_LOG_WARN && r.second.rfind("SendArp: ", 0) == 0)
                return true;
        return false;
    }));
    const std::string state = nettest::output("ip neigh show 10.30.0.1 dev vm0");
    // The kernel moves an unanswered entry from INCOMPLETE to FAILED after its own retries, so
    // either state may be seen, depending on timing.
    EXPECT_TRUE(state.find("INCOMPLETE") != std::string::npos || state.find("FAILED") != std::string::npos) << state;

    // It answers again: found again, whatever the entry went through.
    ASSERT_TRUE(nettest::run({"ip netns exec peer sysctl -qw net.ipv4.conf.vm0p.arp_ignore=0"}));
    ASSERT_EQ(call(vmon_arp, 300), VMON_OK);
    EXPECT_EQ(next(), VMON_ARP_FOUND);
}

TEST_F(Vmon, TicksUntilDisarmedOrPaused)
{
    ASSERT_EQ(loop_->call([&] { return vmon_init(v_, "vm0"); }), VMON_OK);
    // Counts the ticks of one span only: the journal is cleared first, and other kinds of event
    // add nothing to the sum.
    auto ticks_within = [&](std::chrono::milliseconds span) {
        events_.clear();
        std::this_thread::sleep_for(span);
        size_t n = 0;
        for (const auto& e : events_.entries())
            n += e.kind == VMON_TICK;
        return n;
    };
    EXPECT_EQ(ticks_within(300ms), 0u);  // disarmed after binding
    ASSERT_EQ(call(vmon_start, 100), VMON_OK);
    // At 100 ms a tick, 550 ms has room for about five. Asking for three leaves slack on a busy
    // machine.
    EXPECT_GE(ticks_within(550ms), 3u);
    loop_->call([&] {
        vmon_pause(v_, 0);
        return 0;
    });
    EXPECT_EQ(ticks_within(300ms), 0u);
    loop_->call([&] {
        // Resuming needs no new vmon_start: the ticks come back with the interval set before the
        // pause.
        vmon_pause(v_, 1);
        return 0;
    });
    EXPECT_GE(ticks_within(550ms), 3u);
    ASSERT_EQ(call(vmon_start, -1), VMON_OK);
    // The result is dropped on purpose: a tick already under way when the timer was disarmed falls
    // into these 50 ms and not into the count below.
    ticks_within(50ms);
    EXPECT_EQ(ticks_within(300ms), 0u);
}

// Without the right to raw sockets the probe pings over an ICMP datagram
// socket, whose messages come without the IP header and whose requests carry
// the kernel's identifier.
TEST(VmonPingSocket, PingsWithoutRawSockets)
{
    ASSERT_TRUE(kIsolated);
    // The ping_group_range setting lets group 0 open ICMP datagram sockets. Without it the child
    // could open neither kind of socket once its capability is gone.
    ASSERT_TRUE(nettest::run({
        "ip netns add peer",
        "ip link add vm0 type veth peer name vm0p netns peer",
        "ip -n peer addr add 10.30.0.1/24 dev vm0p",
        "ip -n peer link set vm0p up",
        "ip addr add 10.30.0.2/24 dev vm0",
        "ip link set vm0 up",
        wait_up("vm0"),
        "ip route add default via 10.30.0.1",
        "sysctl -qw net.ipv4.ping_group_range='0 0'",
    }));
    const long before = peer_icmp("InEchos");
    // The capability is dropped in a child so that the test process keeps its own. The child
    // leaves through _exit on every path, which keeps it from returning into the test runner or
    // running the parent's exit handlers.
    const pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        // The current sets are read first so that only one bit changes. Version 3 splits each set
        // into two 32-bit words; CAP_NET_RAW is number 13 and so lies in the first.
        syscall(SYS_capget, &header, caps);
        for (auto* set : {&caps[0].effective, &caps[0].permitted, &caps[0].inheritable})
            *set &= ~(1u << CAP_NET_RAW);
        // Exit codes 100 to 102 tell which step failed. They stay apart from the normal ending,
        // where the exit code is the event seen.
        if (syscall(SYS_capset, &header, caps) != 0 || event_loop_init() != 0)
            _exit(100);
        struct Seen {
            int event = -1;
        } seen;
        vmon* v = vmon_new(
            [](void* context, int event, vmon*) {
                static_cast<Seen*>(context)->event = event;
                event_loop_abort();
            },
            &seen);
        if (vmon_init(v, "vm0") != VMON_OK)
            _exit(101);
        int type = 0;
        socklen_t length = sizeof type;
        // Asks the kernel for the socket's type: a raw socket would bring a reply as well, and the
        // test would then prove nothing about the datagram path.
        getsockopt(static_cast<int>(v->ping->socket->sock), SOL_SOCKET, SO_TYPE, &type, &length);
        if (type != SOCK_DGRAM || vmon_ping(v, 2000) != VMON_OK)
            _exit(102);
        event_loop_run();
        vmon_free(v);
        _exit(seen.event);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), VMON_PING_REPLY);
    EXPECT_GE(peer_icmp("InEchos"), before + 1);
    nettest::sh("ip link del vm0 2>/dev/null; ip netns del peer 2>/dev/null");
}

}  // namespace
