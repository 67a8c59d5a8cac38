#include "kite_sm/SMNavKite.h"

#include <new>

#include "messages/tav_msg_types.h"

namespace {

SMNavKite* g_instance = nullptr;

struct MsgEvent {
    uint32_t type;
    uint32_t event;
};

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

}  // namespace

SMNavKite::SMNavKite() : SMNav(KT_KITE_RUNNING, KT_AUTHORIZED)
{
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
        g_instance = nav;
    }
    return g_instance;
}

void SMNavKite::releaseInstance()
{
    delete g_instance;
    g_instance = nullptr;
}

uint32_t SMNavKite::msgToEvent(uint32_t type)
{
    for (const auto& m : kMsgToEvent)
        if (m.type == type)
            return m.event;
    return EV_DUMMY;
}

int SMNavKite::buildTable()
{
    if (!m_table)
        return SM_RC_FAILURE;
    // No rows yet: every event ends its navigation as unexpected.
    return m_table->getError();
}
