#include "sm_helper/SMHelper.h"

#include <map>
#include <string>

#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"

namespace {

// A request for 0 seconds expires at once and then once a second: a loop
// timer of period 0 would be due on every turn, and the loop, which serves
// the earliest deadline first, would serve nothing else.
constexpr int64_t kZeroSecondPeriodMs = 1000;

// Every armed timer and the request it answers. The records belong to the
// loop that was running when they were made: once that loop is gone, so are
// they, and they must not be touched.
std::map<loop_event*, TavMsgTimer>& timers()
{
    static auto* table = new std::map<loop_event*, TavMsgTimer>;
    return *table;
}
uint64_t g_timersLoop = 0;

// Forgets the records of a loop that no longer exists.
void forgetStaleTimers()
{
    if (g_timersLoop != event_loop_serial()) {
        timers().clear();
        g_timersLoop = event_loop_serial();
    }
}

template <class Pred>
void deleteTimers(Pred match)
{
    forgetStaleTimers();
    auto& table = timers();
    for (auto it = table.begin(); it != table.end();) {
        if (match(it->second)) {
            event_delete(it->first);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

SMHelper::~SMHelper()
{
    uninitialize();
}

int SMHelper::initialize()
{
    return 0;
}

int SMHelper::uninitialize()
{
    deleteTimers([](const TavMsgTimer&) { return true; });
    return 0;
}

int SMHelper::handleMessage()
{
    TavMsg message;
    while (nextMessage(&message))
        helper_handle_timer(message);
    return 0;
}

void helper_handle_timer(const TavMsg& message)
{
    TavMsgTimer request;
    const int rc = request.Decode(message.payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "helper_handle_timer", "Failed to decode timer: %d", rc);
        return;
    }
    switch (message.type) {
    case MSG_SH_P_SETUP_TIMER:
    case MSG_SH_S_SETUP_TIMER:
        helper_setup_timer(request);
        break;
    case MSG_SH_P_DEL_TIMER:
    case MSG_SH_S_DEL_TIMER:
        helper_delete_timer(request);
        break;
    default:
        break;
    }
}

void helper_setup_timer(const TavMsgTimer& request)
{
    helper_delete_timer(request);
    loop_event* timer =
        event_loop_add_timer(timer_callback, nullptr, int64_t{request.interval} * 1000);
    forgetStaleTimers();
    if (timer)
        timers()[timer] = request;
}

void helper_delete_timer(const TavMsgTimer& request)
{
    if (request.return_code == 0) {
        helper_delete_sm_timers(request.sm);
        return;
    }
    deleteTimers([&](const TavMsgTimer& t) {
        return t.sm == request.sm && t.return_code == request.return_code;
    });
}

void helper_delete_sm_timers(int32_t sm)
{
    deleteTimers([sm](const TavMsgTimer& t) { return t.sm == sm; });
}

void timer_callback(void*, int kind, loop_event* event)
{
    if (kind != EV_TIMER)
        return;
    forgetStaleTimers();
    auto it = timers().find(event);
    if (it == timers().end())
        return;
    const TavMsgTimer& request = it->second;
    if (request.interval == 0)
        event_set_interval(event, kZeroSecondPeriodMs);
    TavMsg message(request.sm == 1 ? MSG_HS_P_TIMER : MSG_HS_S_TIMER, "");
    if (request.Encode(message.payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "timer_callback", "Failed to encode %s",
               msgTypeToString(message.type));
        return;
    }
    std::string text;
    request.ToText(text);
    GlobalUtil::postMessage(message);
    QX_LOG(QX_LOG_DEBUG, "timer_callback", "%s, %s", msgTypeToString(message.type), text.c_str());
}
