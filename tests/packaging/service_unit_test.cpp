// The systemd unit of the agent service, as systemd itself reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/lukova_root.h"

namespace {

const std::string kUnit = std::string(LUKOVA_SOURCE_DIR) + "/packaging/lukovaagent.service";

TEST(ServiceUnit, SystemdAcceptsItAndItSaysWhatTheAgentNeeds) {
    // systemd-analyze checks that the executable exists: point it at a copy.
    lktest::LukovaRoot root;
    const std::string bin = root / "/opt/Ostrel/Ostrel Lumeno Orbis";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file("/bin/true", bin + "/lukovaagent.exe");
    std::string text = lktest::read_file(kUnit);
    const std::string original = "\"/opt/Ostrel/Ostrel Lumeno Orbis/lukovaagent.exe\"";
    ASSERT_NE(text.find("ExecStart=" + original), std::string::npos);
    std::string copy = text;
    copy.replace(copy.find(original), original.size(), "\"" + bin + "/lukovaagent.exe\"");
    const std::string unit = root / "/lukovaagent.service";
    lktest::write_file(unit, copy);
    int status = -1;
    std::string out = lktest::run("systemd-analyze verify " + lktest::shell_quote(unit) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");

    std::istringstream lines(text);
    int stop_timeout = -1;
    bool notify = false, mixed = false;
    for (std::string line; std::getline(lines, line);) {
        notify |= line == "Type=notify";
        mixed |= line == "KillMode=mixed";
        if (line.rfind("TimeoutStopSec=", 0) == 0) stop_timeout = std::stoi(line.substr(15));
    }
    EXPECT_TRUE(notify);
    EXPECT_TRUE(mixed);
    // Two posture processes of up to about 21 s each must be stopped first.
    EXPECT_GE(stop_timeout, 45);
}

}  // namespace
