// The network-access plug-in host with the signed stand-in plug-in.
#include "wex_fixture.h"

#include <vector>

namespace {

TEST_F(WexPluginTest, NotificationsOnThePluginsThreadReachTheLoopsQuestions) {
    install();
    fixture("event=wait 100\n"
            "event=system 3 1\n"
            "event=system 1 1 1\n"
            "event=system 0 1 0\n"
            "event=system 2 7\n"
            "event=system 9 1\n"
            "event=current 2\n"
            "event=state 2 1 0 0 0 CafeNet Cafe network\n");
    WexPluginMgr m;
    ASSERT_EQ(m.loadPlugin(), 0);
    EXPECT_TRUE(m.isLoaded());
    // Sampled on the loop's thread while the plug-in's thread delivers.
    std::vector<bool> seen;
    ASSERT_TRUE(run_loop([&] {
        bool now = m.isWexRunningAndEnabled();
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return now && m.isOpenWifi();
    }));
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    ASSERT_TRUE(journalled("state -> 0"));
    EXPECT_EQ(journal(),
              "create com.ostrel.lumeno.wex.api\ncast com.ostrel.lumeno.wex.api\nflag 0\nregister\n"
              "system -> 0\nsystem -> 0\nsystem -> 0\nsystem -> 0\nsystem -> 0\ncurrent -> 0\n"
              "saved null\nstate -> 0\n");

    EXPECT_EQ(m.unloadPlugin(), 0);
    EXPECT_FALSE(m.isLoaded());
    EXPECT_EQ(m.unloadPlugin(), -1);
    EXPECT_EQ(journal().substr(journal().find("state -> 0\n") + 11), "unregister\nunload\ndispose\n");
}

TEST_F(WexPluginTest, RunningAndEnabledNeedsEveryPartOfTheModule) {
    install();
    struct Case {
        const char* events;
        bool expected;
    } cases[] = {
        {"", false},
        {"event=system 1 1 1\n", true},
        {"event=system 1 1 1\nevent=system 3 0\n", false},
        {"event=system 3 0\nevent=system 3 1\nevent=system 1 1 1\n", true},
        {"event=system 1 1 0\n", false},
        {"event=system 1 0 1\n", false},
        {"event=system 1 1 1\nevent=state 1 1 0 0 0 N n\n", false},
        {"event=system 1 1 1\nevent=state 2 1 0 0 0 N n\n", true},
        // A notification whose value cannot be read changes nothing.
        {"event=system 1 1 1\nevent=system 1 0\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        fixture(std::string(c.events) + "event=current 0\n");
        WexPluginMgr m;
        ASSERT_EQ(m.loadPlugin(), 0);
        ASSERT_TRUE(journalled("current -> 0"));
        EXPECT_EQ(m.isWexRunningAndEnabled(), c.expected);
    }
    fixture("event=system 1 1\nevent=current 0\n");
    WexPluginMgr m;
    ASSERT_EQ(m.loadPlugin(), 0);
    EXPECT_TRUE(journalled("system -> -1"));
}

TEST_F(WexPluginTest, OpenWifiIsAWirelessNetworkWithoutEapOrAKnownSecureMode) {
    install();
    const std::string saved = "saved=Home 6\nsaved=Plain 0\n";
    struct Case {
        std::string state;
        std::string saved;
        bool expected;
    } cases[] = {
        {"0 0 0 0 0 Lan", "", false},  // wired
        {"0 3 0 0 0 Other", "", false},
        {"0 1 0 1 0 Corp", "", false},  // 802.1X
        {"0 1 0 0 1 Corp", "", false},
        {"0 1 0 0 0 Unknown", saved, true},  // not saved: security unknown
        {"0 1 0 0 0 Plain", saved, true},
        {"0 1 0 0 0 Home", saved, false},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (int mode : {2, 3, 6, 7, 10, 11, 13}) all.push_back({"0 1 1 0 0 S", "saved=S " + std::to_string(mode) + "\n", false});
    for (int mode : {0, 1, 4, 5, 8, 9, 12, 14}) all.push_back({"0 1 1 0 0 S", "saved=S " + std::to_string(mode) + "\n", true});
    for (const Case& c : all) {
        SCOPED_TRACE(c.state + " / " + c.saved);
        fixture(c.saved + "event=state " + c.state + " name\n");
        WexPluginMgr m;
        EXPECT_FALSE(m.isOpenWifi());  // nothing known yet
        ASSERT_EQ(m.loadPlugin(), 0);
        ASSERT_TRUE(journalled("state -> 0"));
        EXPECT_EQ(m.isOpenWifi(), c.expected);
    }
}

TEST_F(WexPluginTest, TheSavedNetworkIsLookedUpWhenTheSsidChanges) {
    install();
    // Home is secured; the same ssid again is not looked up, and a state
    // whose ssid cannot be read changes nothing.
    fixture("saved=Home 6\nsaved=Cafe 0\n"
            "event=state 0 1 0 0 0 Cafe c\n"
            "event=state 0 1 0 0 0 Home h\n"
            "event=state 0 1 0 0 0 Home h\n"
            "event=broken-state ssid\n"
            "event=broken-state media\n"
            "event=current 0\n");
    WexPluginMgr m;
    ASSERT_EQ(m.loadPlugin(), 0);
    ASSERT_TRUE(journalled("current -> 0"));
    EXPECT_FALSE(m.isOpenWifi());
    EXPECT_EQ(journal(),
              "create com.ostrel.lumeno.wex.api\ncast com.ostrel.lumeno.wex.api\nflag 0\nregister\n"
              "saved null\nsaved 80\nstate -> 0\n"
              "saved null\nsaved 80\nstate -> 0\n"
              "state -> 0\nbroken-state -> -1\nbroken-state -> -1\ncurrent -> 0\n");

    L2SavedNetwork n{};
    EXPECT_EQ(m.GetSavedNetwork("Cafe", &n), 0);
    EXPECT_STREQ(n.ssid, "Cafe");
    EXPECT_EQ(n.securityMode, 0);
    EXPECT_EQ(m.GetSavedNetwork("cafe", &n), -1);
    EXPECT_EQ(m.GetSavedNetwork("", &n), -1);
    fixture("saved=Cafe 0\nsaved_call=5\n");
    EXPECT_EQ(m.GetSavedNetwork("Cafe", &n), -1);
    fixture("");  // none saved
    EXPECT_EQ(m.GetSavedNetwork("Cafe", &n), -1);
    EXPECT_EQ(journal(), "saved null\n");
}

TEST_F(WexPluginTest, APluginThatRefusesIsGivenBack) {
    install();
    struct Case {
        const char* fixture;
        const char* log;
        const char* journal;
    } cases[] = {
        {"create=0\n", "Loaded plugin: CreatePlugin returned NULL, interface com.ostrel.lumeno.wex.api",
         "create com.ostrel.lumeno.wex.api\n"},
        {"cast=0\n", "Failed to dynamic cast the Wex plugin interface com.ostrel.lumeno.wex.api",
         "create com.ostrel.lumeno.wex.api\ncast com.ostrel.lumeno.wex.api\ndispose\n"},
        {"flag=1\n", "Failed to set flag to parse all network groups",
         "create com.ostrel.lumeno.wex.api\ncast com.ostrel.lumeno.wex.api\nflag 0\nunload\ndispose\n"},
        {"register=1\n", "Failed to register Wex plugin callback class",
         "create com.ostrel.lumeno.wex.api\ncast com.ostrel.lumeno.wex.api\nflag 0\nregister\nunregister\nunload\n"
         "dispose\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        fixture(c.fixture);
        lktest::capture_log();
        WexPluginMgr m;
        EXPECT_EQ(m.loadPlugin(), -1);
        EXPECT_FALSE(m.isLoaded());
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.log));
        EXPECT_EQ(journal(), c.journal);
        L2SavedNetwork n{};
        EXPECT_EQ(m.GetSavedNetwork("x", &n), -1);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Wex plugin is not loaded"));
    }

    // A callback that will not unregister is reported; the plug-in is still
    // given back, and so is it when the host goes away without unloading.
    fixture("unregister=1\n");
    lktest::capture_log();
    {
        WexPluginMgr m;
        ASSERT_EQ(m.loadPlugin(), 0);
        EXPECT_EQ(m.loadPlugin(), 0);
        EXPECT_EQ(m.unloadPlugin(), 0);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to un register the WEX plugin callback, success=true"));
        EXPECT_EQ(m.loadPlugin(), 0);
    }
    const std::string j = journal();
    EXPECT_EQ(j.substr(j.rfind("\nregister\n") + 10), "unregister\nunload\ndispose\n");

}

}  // namespace
