// Host facts: the address lists on a topology built in the test's own network
// namespace (checked against `ip -j addr`), the version code over described
// operating systems, the device identifier through the product runtime, and
// the host and domain names against `hostname` and a private UTS namespace.
#include "libtavcommon/SystemInfo.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace {

using lktest::run;

// The lists as runs of equal MACs, the addresses of each run sorted (the
// order of one adapter's addresses is the platform's).
std::vector<std::string> runs(const std::string& ips, const std::string& macs) {
    // Both lists are split at commas and read in step: entry i of one belongs to entry i of the
    // other. Only neighbouring entries with the same MAC are merged, so a MAC that returns later
    // starts a new line and the order of adapters remains visible.
    std::vector<std::string> ip, mac, out;
    std::istringstream a(ips), b(macs);
    for (std::string s; std::getline(a, s, ',');) ip.push_back(s);
    for (std::string s; std::getline(b, s, ',');) mac.push_back(s);
    // A mismatch is reported but does not stop the function; the loop bounds below keep it within
    // the shorter list.
    EXPECT_EQ(ip.size(), mac.size());
    for (size_t i = 0; i < ip.size() && i < mac.size();) {
        size_t j = i;
        std::vector<std::string> group;
        while (j < mac.size() && mac[j] == mac[i]) group.push_back(ip[j++]);
        std::sort(group.begin(), group.end());
        std::string line = mac[i];
        for (const auto& g : group) line += " " + g;
        out.push_back(line);
        i = j;
    }
    return out;
}

// The same rules, applied by python to `ip -j addr`: adapters in index order
// without the loopback; a VPN adapter (by its alias) or one without MAC
// takes the first other adapter's MAC.
const char* kAddressOracle = R"PY(
import json, re, subprocess
ip = lambda *a: json.loads(subprocess.run(["ip", "-j", *a], capture_output=True, text=True, check=True).stdout)
links = ip("addr")
alias = {l["ifname"]: l.get("ifalias") for l in ip("link")}
vpn = lambda l: re.search("lumeno|vpn|ipsec|nortel|noc extranet", (alias[l["ifname"]] or l["ifname"]).lower())
mac = lambda l: l["address"].upper() if l.get("link_type") == "ether" else None
links = [l for l in links if l.get("link_type") != "loopback"]
saved = next((mac(l) for l in links if mac(l) and not vpn(l)), "00:00:00:00:00:00")
pairs = []
for l in links:
    m = mac(l) if mac(l) and not vpn(l) else saved
    ips = [a["local"] for a in l.get("addr_info", []) if a["family"] in ("inet", "inet6")]
    pairs += [(ip, m) for ip in ips] or ([("0.0.0.0", m)] if m != saved else [])
print(",".join(p[0] for p in pairs))
print(",".join(p[1] for p in pairs))
)PY";

// A failed ASSERT leaves just this function, not the calling test, which goes on with an
// incomplete topology and reports further failures.
void sh(const std::string& cmd) {
    int status = -1;
    std::string out = run(cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << cmd << ": " << out;
}

// With no ordinary adapter there is no MAC to borrow, so the tunnel's address is paired with zeros
// instead of being dropped. The namespace comes first, so that tun0 is not created among the
// host's adapters and the host's adapters are not listed.
std::string only_vpn() {
        if (unshare(CLONE_NEWNET) != 0) return "unshare";
        if (system("ip tuntap add dev tun0 mode tun && ip link set tun0 alias 'Lumeno VPN'"
                   " && ip addr add 172.16.0.2/32 dev tun0") != 0)
            return "setup";
        std::string ips, macs;
        SystemInfo::getIpAndMacList(ips, macs);
        if (ips != "172.16.0.2" || macs != "00:00:00:00:00:00") return ips + " / " + macs;
        return "";
    }

void describe_in(const lktest::LukovaRoot& root, const std::string& release) {
    lktest::write_file(root / "/etc/os-release", release);
}

// The order of the steps is the test. A description without a version must fail and leave the
// output alone while nothing is cached yet; then 7601 is read and kept, so the later 19045 must
// still give 7601. Run it in a process that has not asked for the build before.
std::string build_and_arch(const lktest::LukovaRoot& root) {
        describe_in(root, "ID=debian\n");
        std::string build = "untouched";
        if (SystemInfo::getOSBuild(build) != -1 || build != "untouched") return "build without a version";
        describe_in(root, "LUKOVA_WINDOWS_VERSION=6.1.7601\n");
        if (SystemInfo::getOSBuild(build) != 0 || build != "7601") return "build " + build;
        describe_in(root, "LUKOVA_WINDOWS_VERSION=10.0.19045\n");
        if (SystemInfo::getOSBuild(build) != 0 || build != "7601") return "cached build " + build;
        std::string arch;
        if (SystemInfo::getOSArch(arch) != 0) return "arch";
        // The output of uname keeps its newline, which is why the keys of the map end in one. A
        // machine that is not in the map skips the check.
        std::string m = lktest::run("uname -m");
        std::map<std::string, std::string> codes = {{"x86_64\n", "9"}, {"aarch64\n", "12"}, {"i686\n", "0"}};
        if (codes.count(m) && arch != codes[m]) return "arch " + arch + " for " + m;
        return "";
    }

std::string names_in_uts() {
        lktest::LukovaRoot root;
        // Has to succeed before sethostname, which would otherwise rename the host itself.
        if (unshare(CLONE_NEWUTS) != 0) return "unshare";
        std::string n = "ws01.corp.example";
        if (sethostname(n.c_str(), n.size()) != 0) return "sethostname";
        std::string host, computer, domain, user;
        SystemInfo::getHostName(host);
        SystemInfo::getComputerName(computer);
        SystemInfo::getComputerDomain(domain);
        SystemInfo::getUserDomain(user);
        // The node name is split at its first dot: the full ws01.corp.example is the host name,
        // the first label in capitals is the computer name, and the rest is the domain.
        if (host != n || computer != "WS01" || domain != "corp.example") return host + "|" + computer + "|" + domain;
        // A local account's domain is the computer.
        if (user != "WS01") return "user domain " + user;

        // A name of 28 characters without a dot: the computer name is cut to 15 characters, and
        // with no domain in the name or the resolver file the answer is "n/a".
        n = "a-very-long-workstation-name";
        sethostname(n.c_str(), n.size());
        SystemInfo::getComputerName(computer);
        SystemInfo::getComputerDomain(domain);
        if (computer != "A-VERY-LONG-WOR" || domain != "n/a") return computer + "|" + domain;
        // The domain line is chosen although the search line stands before it.
        lktest::write_file(root / "/etc/resolv.conf", "search x.example\ndomain lan.example\nnameserver 10.0.0.1\n");
        SystemInfo::getComputerDomain(domain);
        if (domain != "lan.example") return "resolver domain " + domain;
        return "";
    }

TEST(HostAddresses, ListsPairEveryAddressWithItsAdaptersMac) {
    // The commands below create adapters and addresses, so the test stops here unless the variable
    // says that it runs in the prepared namespace.
    ASSERT_EQ(getenv("LUKOVA_IN_JAIL") != nullptr, true) << "runs only in its own network namespace";
    // A VPN adapter with a MAC first, so the stand-in MAC is the next one's.
    sh("ip tuntap add dev tap3 mode tap && ip link set tap3 address 02:00:00:aa:bb:03 alias 'Corp VPN'"
       " && ip addr add 10.9.0.1/24 dev tap3");
    // The first adapter that has a MAC and is not a VPN, hence the source of the borrowed one.
    // With nodad the IPv6 address skips duplicate address detection and is usable at once.
    sh("ip tuntap add dev tap0 mode tap && ip link set tap0 address 02:00:00:aa:bb:01"
       " && ip addr add 10.1.0.5/24 dev tap0 && ip addr add 10.1.0.6/24 dev tap0"
       " && ip addr add 2001:db8::5/64 dev tap0 nodad");
    sh("ip tuntap add dev tap1 mode tap && ip link set tap1 address 02:00:00:aa:bb:02 addrgenmode none");
    // Also without addresses, but its MAC equals the borrowed one, and such an adapter is left out
    // of the lists.
    sh("ip tuntap add dev tap2 mode tap && ip link set tap2 address 02:00:00:aa:bb:01 addrgenmode none");
    sh("ip tuntap add dev tun0 mode tun && ip link set tun0 alias 'Lumeno VPN' && ip addr add 172.16.0.2/32 dev tun0");

    // The seed text shows that the call appends to both strings. It also appears in the expected
    // log line, so it may be cut off only after that check.
    std::string ips = "kept", macs = "kept";
    lktest::capture_log();
    EXPECT_EQ(SystemInfo::getIpAndMacList(ips, macs), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "MAC List=" + macs + ", IP List=" + ips +
                                                 ", saved MAC=02:00:00:AA:BB:01"));
    ASSERT_EQ(ips.compare(0, 4, "kept"), 0);  // appended to
    ips.erase(0, 4);
    macs.erase(0, 4);
    auto oracle = py_oracle::lines(py_oracle::run(kAddressOracle));
    ASSERT_EQ(oracle.size(), 2u);
    EXPECT_EQ(runs(ips, macs), runs(oracle[0], oracle[1]));
    EXPECT_EQ(runs(ips, macs), (std::vector<std::string>{"02:00:00:AA:BB:01 10.1.0.5 10.1.0.6 10.9.0.1 2001:db8::5",
                                                          "02:00:00:AA:BB:02 0.0.0.0",
                                                          "02:00:00:AA:BB:01 172.16.0.2"}));
    qx_log_free();
}

TEST(HostAddresses, OnlyAVpnAdapterKeepsTheZeroMac) {
    LK_IN_CHILD({ return only_vpn(); });
}

class OsVersion : public ::testing::Test {
protected:
    void describe(const std::string& release) { lktest::write_file(root / "/etc/os-release", release); }
    lktest::LukovaRoot root;
};

TEST_F(OsVersion, VersionCodeOfEachPlatform) {
    // The fields after the leading 1 are platform, product type, major, minor and product.
    // Platform defaults to 2 and type to 1, so 10.0.19045 with product 48 gives 1.2.1.10.0.48.
    // Version 5.1 leaves the product empty and adds one more field: 0 for a tablet, 1 for a media
    // center, empty for neither, and the tablet wins when both are set. In the last row major and
    // minor are cut to three characters, 1234.5678 becoming 123.567.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"LUKOVA_WINDOWS_VERSION=10.0.19045\nLUKOVA_WINDOWS_PRODUCT_INFO=48\n", "1.2.1.10.0.48"},
        {"LUKOVA_WINDOWS_VERSION=6.1.7601\nLUKOVA_WINDOWS_PRODUCT_TYPE=3\nLUKOVA_WINDOWS_PRODUCT_INFO=7\n",
         "1.2.3.6.1.7"},
        {"LUKOVA_WINDOWS_VERSION=6.1.7601\n", "1.2.1.6.1."},  // no product number to ask
        {"LUKOVA_WINDOWS_VERSION=5.1.2600\n", "1.2.1.5.1.."},
        {"LUKOVA_WINDOWS_VERSION=5.1.2600\nLUKOVA_WINDOWS_TABLET_PC=1\nLUKOVA_WINDOWS_MEDIA_CENTER=1\n",
         "1.2.1.5.1..0"},
        {"LUKOVA_WINDOWS_VERSION=5.1.2600\nLUKOVA_WINDOWS_MEDIA_CENTER=1\n", "1.2.1.5.1..1"},
        {"LUKOVA_WINDOWS_VERSION=4.0.1381\n", "1.2.1.4.0."},
        {"LUKOVA_WINDOWS_VERSION=4.10.1998\nLUKOVA_WINDOWS_PLATFORM=1\n", "1.1.1.4.10."},
        {"LUKOVA_WINDOWS_VERSION=1234.5678.1\nLUKOVA_WINDOWS_PRODUCT_INFO=123456789012345678901234\n",
         "1.2.1.123.567."},
    };
    for (const auto& [release, code] : cases) {
        describe(release);
        std::string out;
        EXPECT_EQ(SystemInfo::getOSVersion(out), 0) << release;
        EXPECT_EQ(out, code) << release;
    }
    lktest::capture_log();
    // A major version of 11 gets no product code even though a product number is given. The call
    // still succeeds, with a trailing dot and a warning.
    describe("LUKOVA_WINDOWS_VERSION=11.0.22000\nLUKOVA_WINDOWS_PRODUCT_INFO=48\n");
    std::string out;
    EXPECT_EQ(SystemInfo::getOSVersion(out), 0);
    EXPECT_EQ(out, "1.2.1.11.0.");
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Unknown Windows platform. Failed to set the product code"));
    qx_log_free();

    // Without a version the code fails and leaves the output as it was, while the type does not
    // depend on the description.
    describe("ID=debian\n");
    out = "untouched";
    EXPECT_EQ(SystemInfo::getOSVersion(out), -1);
    EXPECT_EQ(out, "untouched");
    std::string type;
    EXPECT_EQ(SystemInfo::getOSType(type), 0);
    EXPECT_EQ(type, "WINDOWS");
}

// Runs in a child because the build, once read, stays for the life of the process and would carry
// over to other tests.
TEST_F(OsVersion, BuildAndArchitectureAreKeptOnceKnown) {
    LK_IN_CHILD({ return build_and_arch(root); });
}

TEST(DeviceIdentifier, TwoStepQuestionToTheRuntime) {
    lktest::LukovaRoot root;
    std::string fixture = root / "/luruntime.conf";
    // The fixture file does not exist yet, so the first question is answered from the machine id.
    setenv("LUKOVA_LURUNTIME_FIXTURE", fixture.c_str(), 1);
    lktest::capture_log();

    // From the machine id: its SHA-256 in upper-case hexadecimal.
    lktest::write_file(root / "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    std::string udid;
    EXPECT_EQ(SystemInfo::GetUDID(udid), 0);
    // printf adds no newline, so the expected hash covers the 32 digits alone, although the file
    // written above ends in one.
    std::string sum = run("printf %s 0123456789abcdef0123456789abcdef | sha256sum | cut -c1-64 | tr a-f A-F");
    EXPECT_EQ(udid + "\n", sum);

    // The size is asked for first, then the text. A size status of 0 already counts as an error,
    // and a failure in either step leaves the output untouched. Statuses are logged as 32-bit
    // hexadecimal: -9993 is ffffd8f7. The first row shows that UTF-8 bytes pass through unchanged.
    const std::vector<std::tuple<std::string, int, std::string, std::string>> cases = {
        {"udid=Ger\xc3\xa4t-42\n", 0, "Ger\xc3\xa4t-42", ""},
        {"udid=X\nudid_size_status=0\n", -1, "kept", "Unexpected error (0) while getting UDID"},
        {"udid=X\nudid_status=-9993\n", -1, "kept", "Error (ffffd8f7) in getting UDID"},
    };
    for (const auto& [conf, rc, text, line] : cases) {
        lktest::write_file(fixture, conf);
        // Cleared for each case, so that a line logged by an earlier one cannot satisfy the check.
        lktest::log_records().clear();
        std::string out = "kept";
        EXPECT_EQ(SystemInfo::GetUDID(out), rc) << conf;
        EXPECT_EQ(out, text) << conf;
        if (!line.empty()) {
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, line)) << conf;
        }
    }
    // No identifier at all.
    lktest::write_file(fixture, "");
    // With an empty fixture and no machine id there is nothing left to build an identifier from;
    // the logged ffffd8f6 is -9994.
    unlink((root / "/etc/machine-id").c_str());
    std::string out = "kept";
    EXPECT_EQ(SystemInfo::GetUDID(out), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Unexpected error (ffffd8f6) while getting UDID"));
    unsetenv("LUKOVA_LURUNTIME_FIXTURE");
    qx_log_free();
}

TEST(HostNames, HostNameAgreesWithHostname) {
    std::string name;
    ASSERT_EQ(SystemInfo::getHostName(name), 0);
    EXPECT_EQ(name + "\n", run("hostname"));
}

// The host name with the system call behind it refused by the kernel (a
// seccomp filter); empty when the caller got the system's error code.
std::string host_name_refused() {
    // Loads the system call number and compares it with uname. On a match the jump offset is 0 and
    // the next statement returns EACCES; otherwise one statement is skipped and the call is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_uname, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The no-new-privileges flag has to be set first, since the kernel refuses a filter from an
    // unprivileged process without it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return "no filter";
    lktest::capture_log();
    std::string name = "kept";
    const int rc = SystemInfo::getHostName(name);
    // The system's positive error code is the result here, not the -1 that other SystemInfo calls
    // give.
    if (rc != EACCES) return "result " + std::to_string(rc);
    if (name != "kept") return "the name was touched";
    if (!lktest::logged(QX_LOG_WARN, "Failed to get host name. rc=" + std::to_string(EACCES)))
        return "no warning with the code";
    return "";
}

// A seccomp filter cannot be removed once installed, so it must be confined to a child.
TEST(HostNames, AFailureGivesThePlatformsErrorCode) {
    LK_IN_CHILD({ return host_name_refused(); });
}

TEST(HostNames, ComputerNameAndDomainsFromTheNodeName) {
    LK_IN_CHILD({ return names_in_uts(); });
}

}  // namespace
