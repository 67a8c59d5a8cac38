// Every test runs inside scripts/jail: the only interface is loopback and the
// kernel knows no route, so nothing a test sends can leave the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

TEST(Jail, OnlyLoopbackAddresses)
{
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int seen = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        EXPECT_STREQ(a->ifa_name, "lo");
        EXPECT_TRUE(a->ifa_flags & IFF_LOOPBACK);
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            EXPECT_EQ(ntohl(in->sin_addr.s_addr) >> 24, 127u);
            ++seen;
        }
    }
    freeifaddrs(list);
    EXPECT_EQ(seen, 1) << "loopback must be up with 127.0.0.1";
}

TEST(Jail, NoRoutes)
{
    std::ifstream v4("/proc/net/route");
    std::string line;
    int lines = 0;
    while (std::getline(v4, line))
        ++lines;
    EXPECT_EQ(lines, 1) << "only the header of /proc/net/route may remain";

    // `ip route` prints nothing when the main table is empty.
    FILE* p = popen("ip -4 route show table main 2>&1; ip -6 route show table main 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    // The IPv6 loopback route is local-table only; main must be empty apart
    // from the ::1 entry that the kernel adds for lo.
    EXPECT_EQ(out.find("default"), std::string::npos) << out;
    EXPECT_EQ(out.find("via"), std::string::npos) << out;
}

TEST(Jail, OutsideAddressUnreachable)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);   // TEST-NET-1
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    close(s);
}
