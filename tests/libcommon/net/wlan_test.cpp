// Wireless 802.1X state and SSID from NetworkManager, answered by
// python3-dbusmock's networkmanager template on a private bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcommon/qx_net.h"
#include "support/log_records.h"

namespace {

// The peer of one scenario; its bus becomes the system bus of this process.
class NetworkManagerPeer {
public:
    explicit NetworkManagerPeer(std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                                       const_cast<char*>(LUKOVA_TEST_DATA "/nm_peer.py")};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512] = {};
        if (f && fgets(line, sizeof line, f)) {
            address_ = line;
            while (!address_.empty() && address_.back() == '\n')
                address_.pop_back();
        }
        if (f)
            fclose(f);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~NetworkManagerPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return !address_.empty(); }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// First: once the wireless interface was found it stays loaded for the process.
TEST(Wlan, NoSystemBus)
{
    lktest::capture_log();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    int count = -1;
    EXPECT_EQ(qx_net_wlan_dot1x_active(&count), -1);
    EXPECT_EQ(count, 0);
    char ssid[64];
    EXPECT_EQ(qx_net_get_ssid(ssid, sizeof ssid), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Error loading wlanapi.dll"));
}

TEST(Wlan, ConnectedNetworks)
{
    struct Case {
        std::vector<std::string> scenario;
        int dot1x;
        int count;
        int ssid_result;
        const char* ssid;
    } cases[] = {
        {{"eap", "CorpNet"}, 0, 1, 0, "CorpNet"},
        {{"psk", "HomeNet"}, 1, 1, 0, "HomeNet"},
        {{"psk", ""}, 1, 1, 0, ""},
        // The walk stops at the first EAP network; the SSID is the first
        // connected network's.
        {{"mixed", "Corp"}, 0, 2, 0, "Home"},
        {{"idle"}, 1, 0, 1, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.scenario[0]);
        NetworkManagerPeer peer(c.scenario);
        ASSERT_TRUE(peer.ready());
        int count = -1;
        EXPECT_EQ(qx_net_wlan_dot1x_active(&count), c.dot1x);
        EXPECT_EQ(count, c.count);
        char ssid[64] = "junk";
        EXPECT_EQ(qx_net_get_ssid(ssid, sizeof ssid), c.ssid_result);
        if (c.ssid_result == 0) {
            EXPECT_STREQ(ssid, c.ssid);
        }
    }
}

TEST(Wlan, SsidIsBoundedByBuffer)
{
    const std::string longest(32, 'S');
    NetworkManagerPeer peer({"psk", longest});
    ASSERT_TRUE(peer.ready());
    char buffer[40];
    EXPECT_EQ(qx_net_get_ssid(buffer, 33), 0);
    EXPECT_EQ(std::string(buffer), longest);
    EXPECT_EQ(qx_net_get_ssid(buffer, 32), 0);
    EXPECT_EQ(std::string(buffer), longest.substr(0, 31));
}

TEST(Wlan, BadArguments)
{
    lktest::capture_log();
    char buffer[31];
    EXPECT_EQ(qx_net_get_ssid(buffer, sizeof buffer), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid buffer size"));
    EXPECT_EQ(qx_net_get_ssid(nullptr, 64), -1);
    EXPECT_EQ(qx_net_wlan_dot1x_active(nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid parameter"));
    int wireless = 0, dot1x = 1;
    EXPECT_EQ(qx_net_get_dot1x_state("wlan0", &wireless, &dot1x), -1);
    EXPECT_EQ(wireless, 0);
    EXPECT_EQ(dot1x, 1);
}

TEST(Wlan, NetworkManagerNotRunning)
{
    lktest::capture_log();
    NetworkManagerPeer peer({"stopped"});
    ASSERT_TRUE(peer.ready());
    int count = -1;
    EXPECT_EQ(qx_net_wlan_dot1x_active(&count), -2);
    EXPECT_EQ(count, 0);
    char ssid[64];
    EXPECT_EQ(qx_net_get_ssid(ssid, sizeof ssid), -2);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Unable to detect security settings. Wireless Zero Configuration "
                                            "(WZC) service has not been started"));
}

}  // namespace
