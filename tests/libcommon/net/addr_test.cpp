// IPv4 and IPv6 range and network tests, with Python's ipaddress as oracle
// for the IPv6 ranges, and the address conversions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "libcommon/qx_net.h"
#include "support/log_records.h"
#include "support/py_oracle.h"

namespace {

// Drives the range, network and conversion functions with tables of texts; none of it needs a
// network interface. The matchers answer 0 for a match and -1 for a mismatch and for bad input
// alike, so one bad-input case also looks for the log message that names the cause. Both range
// checks include their end points. The IPv6 ranges are compared with a single Python run that gets
// all combinations at once, while the other cases carry their expected results with them.
TEST(AddressTests, Ipv4Ranges)
{
    struct Case {
        const char *host, *start, *end;
        int result;
    } cases[] = {
        {"150.1.1.1", "100.0.0.0", "200.0.0.0", 0},
        {"100.0.0.0", "100.0.0.0", "200.0.0.0", 0},
        {"200.0.0.0", "100.0.0.0", "200.0.0.0", 0},
        {"99.255.255.255", "100.0.0.0", "200.0.0.0", -1},
        {"200.0.0.1", "100.0.0.0", "200.0.0.0", -1},
        // The first byte weighs most: a little-endian comparison gets these wrong.
        {"1.0.0.255", "1.0.0.0", "1.0.1.0", 0},
        {"1.0.2.0", "1.0.0.255", "1.0.1.0", -1},
        {"2.0.0.0", "1.255.255.255", "2.0.0.1", 0},
        // The parser cannot tell the broadcast address from an error.
        {"255.255.255.255", "0.0.0.0", "255.255.255.254", -1},
        {"10.0.0.1", "10.0.0.0", "255.255.255.255", -1},
        {"junk", "10.0.0.0", "10.0.0.9", -1},
        {nullptr, "10.0.0.0", "10.0.0.9", -1},
        {"10.0.0.1", "10.0.0.0", nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip_is_within_range(c.host, c.start, c.end), c.result)
            << (c.host ? c.host : "(null)") << " in " << (c.start ? c.start : "(null)") << ".."
            << (c.end ? c.end : "(null)");
}

TEST(AddressTests, Ipv4Networks)
{
    // 130 & 192 gives 128, the network's last byte; 100 & 192 gives 64, so that address is
    // outside. With all ones as the mask, a match needs the address to equal the network.
    struct Case {
        const char *address, *network, *mask;
        int result;
    } cases[] = {
        {"10.1.2.3", "10.1.0.0", "255.255.0.0", 0},
        {"10.2.2.3", "10.1.0.0", "255.255.0.0", -1},
        {"10.1.2.3", "0.0.0.0", "0.0.0.0", 0},
        {"192.168.1.130", "192.168.1.128", "255.255.255.192", 0},
        {"192.168.1.100", "192.168.1.128", "255.255.255.192", -1},
        // A mask that does not parse acts as all ones.
        {"10.1.2.3", "10.1.2.3", "junk", 0},
        {"10.1.2.3", "10.1.0.0", "junk", -1},
        {"junk", "10.1.0.0", "255.255.0.0", -1},
        {"10.1.2.3", "junk", "255.255.0.0", -1},
        {"10.1.2.3", nullptr, "255.255.0.0", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip_matches_net(c.address, c.network, c.mask), c.result)
            << (c.address ? c.address : "(null)") << " " << (c.network ? c.network : "(null)");
}

TEST(AddressTests, Ipv6RangesAgreeWithPython)
{
    // Addresses that share or differ in either 64-bit half, so every branch
    // of the comparison is taken.
    const std::vector<std::string> addresses = {
        "::",         "::1",          "::2",           "1::",          "1::1",
        "1::ffff",    "1:0:0:1::",    "2001:db8::",    "2001:db8::1",  "2001:db8::8000:0:0:1",
        "2001:db8:0:0:8000::", "2001:db8:0:1::", "ffff:ffff:ffff:ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    };
    // The questions and the library's answers are collected in the same loop order, so line i of
    // Python's output belongs to got[i]. The 14 addresses give 14 * 14 * 14 = 2744 cases, among
    // them ranges whose start lies above their end, which no address matches.
    std::ostringstream input;
    std::vector<int> got;
    for (const auto& h : addresses)
        for (const auto& s : addresses)
            for (const auto& e : addresses) {
                input << h << " " << s << " " << e << "\n";
                got.push_back(ip_is_within_range6(h.c_str(), s.c_str(), e.c_str()));
            }
    auto answers = py_oracle::lines(py_oracle::run(R"(
import ipaddress, sys
for line in sys.stdin:
    h, s, e = (ipaddress.IPv6Address(x) for x in line.split())
    print(0 if s <= h <= e else -1)
)", input.str()));
    // If Python failed or printed too little, this stops the test before answers is read past its
    // end.
    ASSERT_EQ(answers.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::to_string(got[i]), answers[i]) << "case " << i;

    EXPECT_EQ(ip_is_within_range6("2001:db8::5", "2001:db8::5", "2001:db8::5"), 0);
    lktest::capture_log();
    EXPECT_EQ(ip_is_within_range6("2001:db8::5", "bogus", "2001:db8::9"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Failed to get the numeric format of the start 'bogus'"));
    // IPv4 text is refused, not converted to a mapped address.
    EXPECT_EQ(ip_is_within_range6("10.0.0.1", "::", "ffff::"), -1);
    EXPECT_EQ(ip_is_within_range6(nullptr, "::", "ffff::"), -1);
}

TEST(AddressTests, Ipv6Networks)
{
    // The zone in fe80::1%2 plays no part in the comparison, so the masked address is fe80::. A
    // network of :: decides the result by itself: 2001:db8::1 masked with ffff:: is 2001::, yet it
    // matches.
    struct Case {
        const char *address, *network, *mask;
        int result;
    } cases[] = {
        {"2001:db8:1::5", "2001:db8:1::", "ffff:ffff:ffff::", 0},
        {"2001:db8:2::5", "2001:db8:1::", "ffff:ffff:ffff::", -1},
        {"fe80::1%2", "fe80::", "ffff:ffff:ffff:ffff::", 0},
        // The unspecified network matches everything, even an address that
        // does not parse.
        {"2001:db8::1", "::", "ffff::", 0},
        {"not an address", "::", "ffff::", 0},
        {"not an address", "2001:db8::", "ffff::", -1},
        {"2001:db8::1", "2001:db8::", "bad mask", -1},
        // A network that does not parse is no network.
        {"2001:db8::1", "bad network", "::", -1},
        {"2001:db8::1", nullptr, "::", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip_matches_net6(c.address, c.network, c.mask), c.result)
            << c.address << " " << (c.network ? c.network : "(null)") << " " << c.mask;
}

TEST(AddressTests, Conversions)
{
    // Brackets, port and zone are accepted and dropped, so the canonical text is the bare address.
    // 65535 is still taken as a port and 65536 is refused, as are an unclosed bracket, stray text
    // after the bracket and an empty zone.
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    } cases[] = {
        {"2001:db8::1", "2001:db8::1"},   {"[2001:db8::1]", "2001:db8::1"},
        {"[::1]:443", "::1"},             {"fe80::1%eth0", "fe80::1"},
        {"[fe80::2%3]:65535", "fe80::2"}, {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"10.0.0.1", nullptr},            {"[::1]:65536", nullptr},
        {"[::1]x", nullptr},              {"[::1", nullptr},
        {"fe80::1%", nullptr},            {"", nullptr},
    };
    for (const auto& c : cases) {
        uint8_t bytes[16];
        char text[64];
        if (!c.canonical) {
            EXPECT_EQ(qx_inet_pton6(c.text, bytes), -1) << c.text;
            continue;
        }
        ASSERT_EQ(qx_inet_pton6(c.text, bytes), 0) << c.text;
        // 23 selects IPv6 here; 10, the value of AF_INET6 on Linux, is refused further down.
        ASSERT_EQ(qx_inet_ntop(23, bytes, text, sizeof text), 0);
        EXPECT_STREQ(text, c.canonical);
    }
    lktest::capture_log();
    uint8_t bytes[16];
    EXPECT_EQ(qx_inet_pton6(nullptr, bytes), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Null inputs"));

    const uint8_t v4[4] = {10, 1, 2, 3};
    char text[64];
    EXPECT_EQ(qx_inet_ntop(2, v4, text, sizeof text), 0);
    EXPECT_STREQ(text, "10.1.2.3");
    // Four characters and the terminator fit into 5 bytes, and the shortened text still counts as
    // success.
    EXPECT_EQ(qx_inet_ntop(2, v4, text, 5), 0);  // cut to the buffer
    EXPECT_STREQ(text, "10.1");
    ASSERT_EQ(qx_inet_pton6("2001:db8::8000:0:0:1", bytes), 0);
    // IPv6 text is not cut: this address needs 20 characters and a terminator, so 8 bytes give an
    // error.
    EXPECT_EQ(qx_inet_ntop(23, bytes, text, 8), -1);
    EXPECT_EQ(qx_inet_ntop(10, bytes, text, sizeof text), -1);
    EXPECT_EQ(qx_inet_ntop(2, nullptr, text, sizeof text), -1);
    EXPECT_EQ(qx_inet_ntop(2, v4, nullptr, 16), -1);
    EXPECT_EQ(qx_inet_ntop(2, v4, text, 0), -1);
}

}  // namespace
