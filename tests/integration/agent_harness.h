// What the multi-process tests of the posture link share: the agent service's
// role in the test process, writing down every message posted in it, its
// start and end, and the payload helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/qx_process.h"
#include "liblutav/Roles.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/PostureLauncher.h"
#include "support/link_harness.h"
#include "support/log_records.h"
#include "support/payloads.h"
#include "support/processes.h"

namespace lkagent {

using lktest::decoded;
using lktest::encoded;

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

// Starts the agent service's role on a loop thread of its own, as a fresh
// process would; 0 when it started.
inline int start_agent(std::unique_ptr<RecordingAgent>& agent, std::unique_ptr<lklink::LoopThread>& loop)
{
    GlobalUtil::release();
    agent = std::make_unique<RecordingAgent>();
    loop = std::make_unique<lklink::LoopThread>();
    return loop->call([&] {
        lktest::capture_log();
        return agent->prerun();
    });
}

// Ends the posture processes the agent started, then the agent, and any
// posture program or helper left over.
inline void stop_agent(std::unique_ptr<RecordingAgent>& agent, std::unique_ptr<lklink::LoopThread>& loop)
{
    if (loop)
        loop->call([] {
            for (bool elevated : {true, false})
                if (posture_process_id(elevated))
                    terminate_posture(elevated);
            return 0;
        });
    loop.reset();
    if (agent)
        agent->postrun();
    agent.reset();
    qx_process_kill_by_name("lukovauac.exe");
    qx_process_kill_by_name("lukovaposture.exe");
}

using lktest::processes_with;

}  // namespace lkagent
