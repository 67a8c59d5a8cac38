// What the multi-process tests of the posture link share: the agent service's
// role in the test process, writing down every message posted in it, and the
// payload helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liblutav/Roles.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "support/link_harness.h"
#include "support/processes.h"

namespace lkagent {

template <class T>
std::string encoded(const T& record)
{
    std::string out;
    record.Encode(out);
    return out;
}

template <class T>
T decoded(const TavMsg& m)
{
    T record;
    EXPECT_EQ(record.Decode(m.payload), 0) << msgTypeToString(m.type);
    return record;
}

inline std::string command(int item, const std::string& policy = "", int elevation = 1)
{
    TavMsgPostureCommand c;
    c.item = item;
    c.str = policy;
    c.isElevationAllowed = elevation;
    return encoded(c);
}

// The agent service's role, writing down every message posted in it; the
// state machines' messages are kept back from them.
class RecordingAgent : public AgentRole {
public:
    bool interceptMessage(uint32_t type, const std::string* payload) override
    {
        return m_recorder.record(type, payload);
    }
    lklink::Recorder& recorder() { return m_recorder; }

private:
    lklink::Recorder m_recorder{{TAV_MODULE_SM}};
};

// The pids of the live processes whose command line is exactly argv.
inline std::vector<pid_t> processes_with(const std::vector<std::string>& argv)
{
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (lktest::proc_strings(pid, "cmdline") == argv && lktest::stat_field(pid, 3) != "Z")
            out.push_back(pid);
    }
    return out;
}

}  // namespace lkagent
