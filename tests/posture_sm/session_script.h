// The scripted parts of a posture session run: the new session that discovery
// hands over, requirement items and check results as the posture process
// reports them, a posture process that answers the product query and the
// soft reset, and the policy server's answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "posture_sm/session_harness.h"
#include "posture_sm/session_support.h"

namespace session_test {

inline const char kHost[] = "127.0.0.1";
inline const char kDynUrl[] = "https://127.0.0.1:8905/auth/varlon_validate.jsp";
inline const std::string kPolicy = "<dovivuzededar><version>KOVA: 2.0</version><package><id>5</id></package></dovivuzededar>";

inline std::string newSession(bool withKey, bool pra)
{
    TavMsgNewSession s;
    s.login_mode = 3;
    s.vok_name = kHost;
    s.dyn_url = kDynUrl;
    s.session_id = "S1";
    s.posture_status = "NonCompliant";
    if (withKey)
        s.strPublicKey = env()->publicBody;
    s.pra_enabled = pra ? 1 : 0;
    return encoded(s);
}

inline TavMsgRqmtItem item(int32_t id, int32_t status, int32_t enforce = RQMT_MANDATORY)
{
    TavMsgRqmtItem i;
    i.id = id;
    i.status = status;
    i.enforce = enforce;
    i.name = "Requirement " + std::to_string(id);
    return i;
}

inline std::string checkResult(std::vector<TavMsgRqmtItem> items, const std::string& report, int32_t id = 0)
{
    TavMsgPostureResult r;
    r.id = id;
    r.items = std::move(items);
    r.report = report;
    return encoded(r);
}

// A posture process whose products and first check are given; remediations
// and re-checks as the test scripts them.
inline void standardPosture(SessionRun& run, std::function<void(const TavMsg&)> more = nullptr,
                            const std::string& sdkVersion = "4.3.1")
{
    run.posture.script = [&run, more, sdkVersion](const TavMsg& m) {
        if (m.type == MSG_SP_AV_QUERY_INFO) {
            TavMsgProductList list;
            list.opswat_sdk_version = sdkVersion;
            TavMsgProduct av;
            av.id = "1";
            av.name = "Defender";
            av.feature = "AV";
            list.products = {av};
            postTo(MSG_PS_AV_QUERY_INFO, encoded(list));
        } else if (m.type == MSG_SP_RECYCLE_POSTURE && m.payload == "soft_reset") {
            postTo(MSG_PS_READY, "soft_reset");
        } else if (more) {
            more(m);
        }
    };
}

inline void compliantCheck(const TavMsg& m, const std::string& report = "<report>compliant</report>")
{
    if (m.type != MSG_SP_START_CHK)
        return;
    TavMsgPostureResult update;
    update.id = 1;
    update.index = 0;
    update.count = 1;
    postTo(MSG_PS_CHK_UPDATE, encoded(update));
    postTo(MSG_PS_CHK_DONE, checkResult({item(1, 0)}, report));
}

inline std::string answer(const std::string& comments)
{
    return "<?xml version=\"1.0\"?>\n" + comments + "\n<answer/>";
}

}  // namespace session_test
