// A network for runs of the real agent: the test's own namespace (the
// agent's) joined by a veth pair to a peer namespace "gw", which is the
// default gateway (10.51.0.1, the agent's side 10.51.0.2) and also holds the
// addresses of a second subnet on its loopback (10.61.0.1 to 10.61.0.3),
// reached through the gateway. The test policy server's processes run in
// "gw" on those addresses.
//
// The process must first be isolated (nettest::isolate: its own mount
// namespace, /run, /tmp and resolver), so that "ip netns", the log-on session
// files and name lookups touch only the test's files.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "support/processes.h"

namespace agentnet {

const char kGateway[] = "10.51.0.1";
const char kAgentAddress[] = "10.51.0.2";
// The second subnet's addresses, on the gateway's loopback.
const char kNode[] = "10.61.0.1";
const char kNode2[] = "10.61.0.2";
const char kNode3[] = "10.61.0.3";

inline bool up() {
    return nettest::run({
        "ip netns add gw",
        "ip -n gw link set lo up",
        "ip -n gw addr add 10.61.0.1/32 dev lo",
        "ip -n gw addr add 10.61.0.2/32 dev lo",
        "ip -n gw addr add 10.61.0.3/32 dev lo",
        "ip link add lk1 type veth peer name lk1p netns gw",
        "ip -n gw addr add 10.51.0.1/24 dev lk1p",
        "ip -n gw link set lk1p up",
        "ip addr add 10.51.0.2/24 dev lk1",
        "ip link set lk1 up",
        "ip route add default via 10.51.0.1 dev lk1 metric 100",
        "for i in $(seq 200); do ip -o link show lk1 | grep -q 'state UP' && exit 0; sleep 0.02; done; exit 1",
    });
}

inline void down() { nettest::sh("ip link del lk1 2>/dev/null; ip netns del gw 2>/dev/null"); }

// A logged-on session of the user in the private /run (root's home a
// folder of the test's own).
inline bool logged_on(uid_t uid = 0) {
    std::ofstream("/run/.lukova-private-run") << "private\n";
    if (uid == 0 && mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0) return false;
    lktest::logind_session("1", uid);
    return true;
}

}  // namespace agentnet
