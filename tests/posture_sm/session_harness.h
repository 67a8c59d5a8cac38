// A posture session run through the router on the real loop: the real
// state-machine module and timer module, a scripted policy server in the
// network module's place (the session never opens a connection: it posts
// requests and takes the answers as messages), a scripted posture process in
// the posture module's place, and a recorder for the user interface.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SM/ModuleSM.h"
#include "SM/sm_router.h"
#include "libcommoncpp/StringUtils.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "sm_helper/SMHelper.h"

namespace session_test {

using Fields = std::map<std::string, std::string>;

inline Fields formFields(const std::string& body)
{
    Fields out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos)
            out[pair.substr(0, eq)] = UrlDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

struct Request {
    TavMsgHttpRequest http;
    Fields fields;
    int64_t ms = 0;  // since the run started
    std::string cm() const
    {
        auto it = fields.find("cm");
        return it == fields.end() ? "" : it->second;
    }
};

// The success value with which a script keeps a request unanswered.
inline constexpr int32_t kHoldAnswer = INT32_MIN;

// Answers each request with the body the script gives for it (success 1,
// the request's type); the script may set another success value (0 server
// not reached, -1 certificate refused) or kHoldAnswer to answer nothing.
class FakeServer : public Module {
public:
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override
    {
        TavMsg m;
        while (nextMessage(&m)) {
            others.push_back(m);
            if (m.type != MSG_SN_HTTP_REQUEST)
                continue;
            Request r;
            if (r.http.Decode(m.payload) != 0)
                continue;
            r.fields = formFields(r.http.pkt);
            r.ms = CEventLoop::now() - smtest::g_runStart;
            requests.push_back(r);
            TavMsgHttpResponse answer;
            answer.type = r.http.type;
            answer.success = 1;
            if (script)
                answer.pkt = script(r, answer.success);
            if (answer.success == kHoldAnswer)
                continue;
            std::string payload;
            answer.Encode(payload);
            GlobalUtil::postMessage(TavMsg(MSG_NS_HTTP_RESPONSE, payload));
        }
        return 0;
    }
    std::vector<std::string> tags() const
    {
        std::vector<std::string> out;
        for (const auto& r : requests)
            out.push_back(r.fields.count("cm") ? r.cm() : "logout");
        return out;
    }
    std::function<std::string(const Request&, int32_t& success)> script;
    std::vector<Request> requests;
    std::vector<TavMsg> others;
};

// The posture process (or the agent module): answers what the session asks
// of it.
class FakePosture : public Module {
public:
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override
    {
        TavMsg m;
        while (nextMessage(&m)) {
            received.push_back(m);
            if (script)
                script(m);
        }
        return 0;
    }
    std::vector<uint32_t> types() const
    {
        std::vector<uint32_t> out;
        for (const auto& m : received)
            out.push_back(m.type);
        return out;
    }
    std::function<void(const TavMsg&)> script;
    std::vector<TavMsg> received;
};

// The state-machine module, noting the outcomes the posture machine reports
// to the discovery machine.
class ProbeSM : public ModuleSM {
public:
    // The module's own routing, message by message, so that the outcomes
    // posted while a navigation runs are seen too.
    int handleMessage() override
    {
        TavMsg m;
        while (nextMessage(&m)) {
            if (m.type == MSG_SS_POSTURE_EXIT) {
                TavMsgPostureExit e;
                if (e.Decode(m.payload) == 0)
                    exits.push_back(e);
            }
            switch (m.type & 0x0FF00000u) {
            case 0x09200000u: dispatchToPosture(m); break;
            case 0x09000000u:
                dispatchToPosture(m);
                dispatchToKite(m);
                break;
            default: dispatchToKite(m); break;
            }
        }
        return 0;
    }
    std::vector<std::string> exitStatuses() const
    {
        std::vector<std::string> out;
        for (const auto& e : exits)
            out.push_back(e.status);
        return out;
    }
    std::vector<TavMsgPostureExit> exits;
};

using lktest::encoded;

template <class T>
T decodedAs(const std::string& payload)
{
    T t;
    t.Decode(payload);
    return t;
}

inline void postTo(uint32_t type, const std::string& payload)
{
    GlobalUtil::postMessage(TavMsg(type, payload));
}

struct SessionRun {
    ProbeSM sm;
    SMHelper timers;
    FakeServer server;
    FakePosture posture;
    FakePosture agent;  // the agent module, which refreshes the IP address
    smtest::Recorder ui;

    // Runs the router for ms with the steps.
    void run(int64_t ms, const std::vector<std::pair<int64_t, std::function<void()>>>& steps)
    {
        smtest::Router router{{SLOT_SM, &sm}, {SLOT_SM_TIMERS, &timers}, {SLOT_NETWORK, &server},
                              {SLOT_POSTURE, &posture}, {SLOT_AGENT, &agent}, {SLOT_UI, &ui}};
        for (const auto& [at, step] : steps)
            router.at(at, step);
        router.runUntil(ms);
        timers.uninitialize();
    }

    std::vector<TavMsgStepStatus> statuses() const
    {
        std::vector<TavMsgStepStatus> out;
        for (const auto& r : ui.of(MSG_SU_STEP_STATUS))
            out.push_back(decodedAs<TavMsgStepStatus>(r.message.payload));
        return out;
    }
    std::vector<TavMsgPopup> popups() const
    {
        std::vector<TavMsgPopup> out;
        for (const auto& r : ui.of(MSG_SU_POPUP))
            out.push_back(decodedAs<TavMsgPopup>(r.message.payload));
        return out;
    }
    bool shown(const std::string& description1) const
    {
        for (const auto& s : statuses())
            if (s.Description1 == description1)
                return true;
        return false;
    }
};

}  // namespace session_test
