#include "posture_sm/SMNavPosture.h"

#include <new>

#include "messages/tav_msg_types.h"

namespace {

SMNavPosture* g_instance = nullptr;

struct MsgEvent {
    uint32_t type;
    uint32_t event;
};

constexpr MsgEvent kMsgToEvent[] = {
    {MSG_SS_NEW_SESSION, EV_NEW_SESSION},
    {MSG_PS_AV_QUERY_INFO, EV_SCAN_AV},
    {MSG_NS_HTTP_RESPONSE, EV_HTTP_RES},
    {MSG_PS_HTTP_RESPONSE, EV_HTTP_RES},
    {MSG_NS_HTTP_CERT_REQUEST, EV_CERT_REQ},
    {MSG_PS_HTTP_CERT_REQUEST, EV_CERT_REQ},
    {MSG_US_CERT_REPLY, EV_CERT_RES},
    {MSG_NS_IPCONFIG_RESP, EV_RCVD_IPCONFIG_RESP},
    {MSG_AS_IPCONFIG_RESP, EV_RCVD_IPCONFIG_RESP},
    {MSG_NS_INTERFACE_CHANGE, EV_INTERFACE_CHANGE},
    {MSG_PS_CHK_UPDATE, EV_CHK_UPDATE},
    {MSG_PS_ERROR, EV_POSTURE_ERROR},
    {MSG_PS_CHK_DONE, EV_CHK_DONE},
    {MSG_PS_RMD_UPDATE, EV_RMD_UPDATE},
    {MSG_PS_ADT_UPDATE, EV_ADT_UPDATE},
    {MSG_PS_ADT_DONE, EV_ADT_DONE},
    {MSG_PS_READY, EV_POSTURE_READY},
    {MSG_US_POPUP_REPLY, EV_POPUP_REPLY},
    {MSG_US_ACTION, EV_UI_ACTION},
    {MSG_US_NEW_CONNECTION, EV_UI_RESYNC},
    {MSG_HS_P_TIMER, EV_TIMEOUT},
    {MSG_PS_MONITOR_DONE, EV_MONITOR_DONE},
};

}  // namespace

SMNavPosture::SMNavPosture() : SMNav(PM_INIT, PM_EXIT)
{
    m_buildStatus = buildTable();
}

SMNavPosture* SMNavPosture::getInstance()
{
    if (!g_instance) {
        auto* nav = new (std::nothrow) SMNavPosture();
        if (nav && nav->getBuildStatus() != 0) {
            delete nav;
            nav = nullptr;
        }
        g_instance = nav;
    }
    return g_instance;
}

void SMNavPosture::releaseInstance()
{
    delete g_instance;
    g_instance = nullptr;
}

uint32_t SMNavPosture::msgToEvent(uint32_t type)
{
    for (const auto& m : kMsgToEvent)
        if (m.type == type)
            return m.event;
    return EV_DUMMY;
}

int SMNavPosture::buildTable()
{
    if (!m_table)
        return SM_RC_FAILURE;
    // No rows yet: every event ends its navigation as unexpected.
    return m_table->getError();
}
