/*
 * Maps incoming message types to events and holds the discovery machine's transition table as
 * static data. When the single navigator is constructed, buildTable copies that data into the
 * SMTable. At run time msgToEvent turns a message into an event, the event's row names an action,
 * and the action's result picks the next state and event. getInstance builds the navigator on
 * first use and discards one whose table failed to build.
 */
#include "kite_sm/SMNavKite.h"

#include <new>
#include <vector>

#include "kite_sm/KiteActions.h"
#include "messages/tav_msg_types.h"

namespace {

// A plain pointer without a lock, so getInstance and releaseInstance have to be called on one
// thread.
SMNavKite* g_instance = nullptr;

struct MsgEvent {
    uint32_t type;
    uint32_t event;
};

// Each message type is listed once, so the order of the rows does not matter. Events such as
// EV_ENTER, EV_KT_NEXT and EV_REDISCOVERY have no message here; in this table they arise as the
// next event of another row.
constexpr MsgEvent kMsgToEvent[] = {
    {MSG_PS_HTTP_CERT_REQUEST, EV_CERT_REQ},
    {MSG_US_CERT_REPLY, EV_CERT_RES},
    {MSG_US_NEW_CONNECTION, EV_UI_RESYNC},
    {MSG_PS_HTTP_RESPONSE, EV_KT_RCVD_PKT},
    {MSG_PS_READY, EV_POSTURE_READY},
    {MSG_NS_INTERFACE_CHANGE, EV_INTERFACE_CHANGE},
    {MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE, EV_INVOKE_DOWNLOADER_PLUGIN_COMPLETE},
    {MSG_PS_DOWNLOADER_PLUGIN_CALLBACK, EV_KT_DOWNLOADER_PLUGIN_CALLBACK},
    {MSG_SS_POSTURE_EXIT, EV_POSTURE_DONE},
    {MSG_NS_RONDO_NEW_SESSION, EV_KT_NEW_SESSION},
    {MSG_NS_RONDO_SEARCHING, EV_NW_STATUS_CHANGE},
    {MSG_HS_S_TIMER, EV_TIMEOUT},
};

struct ResultRow {
    uint32_t result;
    uint32_t nextState;
    uint32_t nextEvent;
};

// The results must not be empty, because buildTable takes the first one without checking.
struct EventRow {
    uint32_t event;
    SMAction action;
    std::vector<ResultRow> results;  // tried in order
};

// A state's own row wins over an included one. KT_HANDSHAKE answers EV_UI_RESYNC with
// SMS_resyncUI2 although the included KT_KITE_RUNNING has SMS_resyncUI for the same event.
struct StateRows {
    uint32_t state;
    std::vector<uint32_t> includes;  // looked up in order after the state's own rows
    std::vector<EventRow> rows;
};

// State 32 answers certificate prompts and answers with nothing.
const uint32_t kCertIgnored = 32;

// The machine's table, built state by state in this order. CUR_STATE keeps
// the state, EV_NO_EVENT ends the navigation.
const std::vector<StateRows>& kiteTable()
{
    // Example: in KT_UNKNOWN, EV_KT_NEW_SESSION runs SMS_newSession; 0 leads to
    // KT_INVOKE_DOWNLOADER with EV_KT_NEXT. There SMS_bypassDownloader decides: 32 goes on to
    // KT_HANDSHAKE, 33 stays and raises EV_KT_INVOKE_DOWNLOADER. That 32 is an action's result and
    // has nothing to do with the state kCertIgnored. KT_INVOKE_DOWNLOADER does not include
    // KT_KITE_RUNNING, so it needs its own rows for resync, interface change and new session.
    static const std::vector<StateRows> table = {
    {KT_KITE_RUNNING, {}, {
        {EV_UI_RESYNC, SMS_resyncUI, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_INTERFACE_CHANGE, SMS_noop, {{0, KT_UNKNOWN, EV_ENTER}}},
        {EV_NW_STATUS_CHANGE, SMS_handleNwChange, {{0, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_NEW_SESSION, SMS_noop, {{0, KT_UNKNOWN, EV_KT_NEW_SESSION}, {10, CUR_STATE, EV_NO_EVENT}}},
    }},
    {KT_UNTRUSTED_CERT, {}, {
        {EV_CERT_REQ, SMS_certReq, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CERT_RES, SMS_certRes, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {kCertIgnored, {}, {
        {EV_CERT_REQ, SMS_noop, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CERT_RES, SMS_noop, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {KT_UNKNOWN, {KT_KITE_RUNNING}, {
        {EV_REDISCOVERY, SMS_restartSearch, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_ENTER, SMS_enterUnknown, {{0, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_TIMEOUT, SMS_handleTimeout, {{SM_RC_TMO_SEARCHING, KT_SEARCHING, EV_KT_ENTER_FROM_UNKNOW}}},
        {EV_KT_NEW_SESSION, SMS_newSession, {{0, KT_INVOKE_DOWNLOADER, EV_KT_NEXT}, {10, CUR_STATE, EV_NO_EVENT}}},
    }},
    {KT_SEARCHING, {KT_KITE_RUNNING}, {
        {EV_KT_ENTER_FROM_UNKNOW, SMS_initSearching, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {KT_INVOKE_DOWNLOADER, {KT_UNTRUSTED_CERT}, {
        {EV_UI_RESYNC, SMS_resyncUI, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_NEXT, SMS_bypassDownloader, {{32, KT_HANDSHAKE, EV_KT_INVOKE_DOWNLOADER_DONE}, {33, CUR_STATE, EV_KT_INVOKE_DOWNLOADER}}},
        {EV_KT_INVOKE_DOWNLOADER, SMS_invokeDownloaderPlugin, {{0, CUR_STATE, EV_NO_EVENT}, {10, KT_UNKNOWN, EV_NO_EVENT}}},
        {EV_INVOKE_DOWNLOADER_PLUGIN_COMPLETE, SMS_invokeDownloaderPluginComplete, {{0, CUR_STATE, EV_NO_EVENT}, {10, KT_UNKNOWN, EV_NO_EVENT}, {34, KT_FAILOPEN, EV_ENTER}}},
        {EV_POSTURE_READY, SMS_invokeDownloaderPlugin, {{0, CUR_STATE, EV_NO_EVENT}, {10, KT_UNKNOWN, EV_NO_EVENT}}},
        {EV_KT_RCVD_PKT, SMS_downloadFileComplete, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_INTERFACE_CHANGE, SMS_initNwChange, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_DOWNLOADER_PLUGIN_CALLBACK, SMS_downloaderPluginCallback, {{516, KT_HANDSHAKE, EV_KT_INVOKE_DOWNLOADER_DONE}, {518, KT_UPGRADE, EV_EXIT}, {517, CUR_STATE, EV_NO_EVENT}, {519, CUR_STATE, EV_NO_EVENT}, {10, KT_UNKNOWN, EV_NO_EVENT}, {538, KT_UNKNOWN, EV_REDISCOVERY}}},
        {EV_CERT_RES, SMS_certResponseDownloadFile, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_NEW_SESSION, SMS_newSession, {{0, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
    }},
    {KT_HANDSHAKE, {KT_KITE_RUNNING, kCertIgnored}, {
        {EV_UI_RESYNC, SMS_resyncUI2, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_RCVD_PKT, SMS_noop, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_INVOKE_DOWNLOADER_DONE, SMS_newPostureSession, {{524, KT_INVOKE_DOWNLOADER, EV_KT_NEXT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_POSTURE_DONE, SMS_postureReturn, {{525, KT_AUTHORIZED, EV_KT_ENTER_FROM_UNKNOW}, {528, KT_BLOCKED, EV_ENTER}, {10, KT_UNKNOWN, EV_NO_EVENT}}},
    }},
    {KT_UPGRADE, {KT_KITE_RUNNING}, {
        {EV_EXIT, SMS_handleExit, {{0, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
    }},
    {KT_AUTHORIZED, {KT_KITE_RUNNING}, {
        {EV_UI_RESYNC, SMS_resyncUI2, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_RCVD_PKT, SMS_noop, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_ENTER_FROM_UNKNOW, SMS_enterAuthorizedFromUnknown, {{0, CUR_STATE, EV_NO_EVENT}, {10, KT_UNKNOWN, EV_ENTER}}},
    }},
    {KT_BLOCKED, {KT_KITE_RUNNING}, {
        {EV_UI_RESYNC, SMS_resyncUI2, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_KT_RCVD_PKT, SMS_noop, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_ENTER, SMS_enterBlocked, {{0, CUR_STATE, EV_NO_EVENT}, {10, KT_UNKNOWN, EV_ENTER}}},
    }},
    {KT_FAILOPEN, {}, {
        {EV_ENTER, SMS_enterFailopen, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_UI_RESYNC, SMS_resyncUI, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    };
    return table;
}

}  // namespace

SMNavKite::SMNavKite() : SMNav(KT_KITE_RUNNING, KT_AUTHORIZED)
{
    // A constructor cannot return an error, so the outcome is kept for getInstance to check.
    m_buildStatus = buildTable();
}

SMNavKite* SMNavKite::getInstance()
{
    if (!g_instance) {
        auto* nav = new (std::nothrow) SMNavKite();
        if (nav && nav->getBuildStatus() != 0) {
            delete nav;
            nav = nullptr;
        }
        // After a failure this stores null, so the caller gets null and the next call tries to
        // build again.
        g_instance = nav;
    }
    return g_instance;
}

void SMNavKite::releaseInstance()
{
    // Pointers handed out by getInstance dangle from here on. Resetting the global lets a later
    // getInstance build a new navigator.
    delete g_instance;
    g_instance = nullptr;
}

uint32_t SMNavKite::msgToEvent(uint32_t type)
{
    for (const auto& m : kMsgToEvent)
        if (m.type == type)
            return m.event;
    // No row of the table handles EV_DUMMY, so an unlisted message type matches no transition.
    return EV_DUMMY;
}

int SMNavKite::buildTable()
{
    if (!m_table)
        return SM_RC_FAILURE;
    SMTable& t = *m_table;
    for (const auto& state : kiteTable()) {
        // The calls below name no state, so they depend on the state selected here first.
        t.setCurState(state.state);
        for (uint32_t included : state.includes)
            t.addIncludedState(included);
        for (const auto& row : state.rows) {
            // The first result travels with the event entry, and the others follow through
            // addResultEntry, which names no event and so must come right after its row. The
            // SMS_bypassDownloader row becomes one addEventEntry with 32 and one addResultEntry
            // with 33.
            const ResultRow& first = row.results.front();
            t.addEventEntry(row.event, row.action, first.result, first.nextState, first.nextEvent);
            for (size_t r = 1; r < row.results.size(); ++r)
                t.addResultEntry(row.results[r].result, row.results[r].nextState, row.results[r].nextEvent);
        }
    }
    // The single calls are not checked one by one; the table's error is read once, after the last
    // row.
    return t.getError();
}
