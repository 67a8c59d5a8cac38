/*
 * Carries messages from the user posture process to the agent service over a local IPC channel,
 * and in the service acts on them. The free functions own the channels and keep their state in one
 * process-wide structure, while the class works through its message queue. In the service a frame
 * is read in a channel callback, filtered by its type and posted, and handleMessage does the work.
 * In the posture process handleMessage sends each queued message on the link, with one held back
 * across a reconnect. Set-up comes before any send, because it records the mode that the callbacks
 * and the send decide by.
 */
#include "mod_agent/ModuleAgent.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <cstdlib>
#include <string>
#include <vector>

#include "PhoneHome/PhoneHomeUtils.h"
#include "libcommoncpp/CFileMonitor.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libnetmon/NwStateMonitor.h"
#include "libtavcommon/StoragePath.h"
#include "libvmon/VlanMonitorSvc.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/LinkPeer.h"
#include "module/PostureLauncher.h"

namespace {

// Values of the run mode. Any other nonzero mode gets no channel, and agent_ipc_setup still
// answers 0 for it.
constexpr uint32_t kPostureProcess = 3;
constexpr uint32_t kAgentService = 5;

// Settings keys whose switches the user interface shows.
constexpr int32_t kKeyStealthMode = 9;
constexpr int32_t kKeyEnableRescanButton = 11;

// Serves both ends: the service fills server and connections, the posture process fills client.
// Those three own their channels.
struct AgentLink {
    uint32_t runMode = 0;
    ipc_channel* server = nullptr;
    std::vector<ipc_channel*> connections;  // agent service, in order of arrival
    ipc_channel* client = nullptr;          // posture process
    // Borrowed from client or connections, so it has to be cleared when that channel is freed.
    ipc_channel* send = nullptr;
    // There is one slot: a further message that finds no channel replaces the one held.
    bool pending = false;
    TavMsg pendingMessage;
};

AgentLink g_agent;

// The switches as the profile monitor last saw them.
bool g_lastStealth = false;
bool g_lastRescan = false;

void ipc_svr_cb(void* argument, int event, ipc_channel* channel);
void ipc_con_cb(void* argument, int event, ipc_channel* channel);
void ipc_client_cb(void* argument, int event, ipc_channel* channel);

// What the user posture process sends the service: MSG_PA_*.
bool from_posture_process(uint32_t type)
{
    // Bits 24 to 27 name the destination class, bits 16 to 19 the source class: 0x0B070001 gives
    // 0xB and 7.
    return ((type >> 24) & 0xF) == TAV_MODULE_AGENT && ((type >> 16) & 0xF) == TAV_MODULE_POSTURE;
}

// ---- the link --------------------------------------------------------------------

void forget(ipc_channel* channel)
{
    // Drops the pointers and leaves the channel itself to the caller. A channel that is not in the
    // list changes nothing, so both ends can use this.
    auto& list = g_agent.connections;
    list.erase(std::remove(list.begin(), list.end(), channel), list.end());
    if (g_agent.client == channel)
        g_agent.client = nullptr;
    if (g_agent.send == channel)
        g_agent.send = nullptr;
}

// Frees the channel, so a caller must not touch it afterwards. The service carries on without it,
// the posture process ends.
void con_error(ipc_channel* channel)
{
    forget(channel);
    ipc_free(channel);
    if (g_agent.runMode == kAgentService) {
        // With two connections the loss of one posts nothing; the message goes out when the last
        // one has gone.
        if (g_agent.connections.empty())
            GlobalUtil::postMessage(TavMsg(MSG_PP_IPC_DISCONNECTED, ""));
        return;
    }
    // The posture process ends when it loses the service.
    QX_LOG(QX_LOG_INFO, "handle_ipc_con_error", "goodbye (pid: %d)", static_cast<int>(getpid()));
    GlobalUtil::DeferredAbort();
}

// Frames received on a connection of either end.
void receive(ipc_channel* channel)
{
    // One data event can stand for several frames, so the channel is read until no frame comes
    // back.
    for (;;) {
        ipc_frame* frame = nullptr;
        const int rc = ipc_recv(channel, &frame);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, "ipc_con_cb", "agent IPC disconnected (%d, %d)", rc, ipc_get_error(channel));
            // The channel is freed in here, so the loop has to end at once.
            con_error(channel);
            return;
        }
        if (!frame)
            return;
        TavMsg message = link_message(frame);
        // The frame belongs to this function after ipc_recv and is released whether or not the
        // message is taken.
        free(frame);
        if (g_agent.runMode == kAgentService && from_posture_process(message.type))
            GlobalUtil::postMessage(message);
        else
            link_log_dropped("agent", message);
    }
}

void connection_event(int event, ipc_channel* channel)
{
    // The channel last heard from becomes the one to send on. On an error con_error clears it
    // again through forget.
    g_agent.send = channel;
    if (event == IPC_EV_DATA) {
        receive(channel);
    } else if (event == IPC_EV_ERROR) {
        QX_LOG(QX_LOG_ERROR, "ipc_con_cb", "agent IPC disconnected (%d, %d)", event, ipc_get_error(channel));
        con_error(channel);
    }
}

void ipc_svr_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_svr_cb";
    if (event == IPC_EV_ACCEPTED) {
        // Binding ipc_con_cb here sends the events of the new connection there, and leaves this
        // callback to the listener.
        ipc_channel* c = ipc_accept(channel, ipc_con_cb, nullptr);
        if (!c) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to accept new client IPC connection (%d)", ipc_get_error(channel));
            return;
        }
        // A refused connection is freed on the spot, as no list holds it yet.
        if (!link_peer_uid_in(c, link_session_uids(), "agent")) {
            ipc_free(c);
            return;
        }
        g_agent.connections.push_back(c);
        QX_LOG(QX_LOG_INFO, fn, "new client IPC connection");
        // Posted on the step from none to one; a second connection makes the size 2 and posts
        // nothing.
        if (g_agent.connections.size() == 1)
            GlobalUtil::postMessage(TavMsg(MSG_PP_IPC_CONNECTED, ""));
    } else if (event == IPC_EV_ERROR) {
        QX_LOG(QX_LOG_ERROR, fn, "agent IPC server error %d", ipc_get_error(channel));
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "unexpected event in agent IPC server callback (%d)", event);
    }
}

void ipc_con_cb(void*, int event, ipc_channel* channel)
{
    connection_event(event, channel);
}

void ipc_client_cb(void*, int event, ipc_channel* channel)
{
    if (event == IPC_EV_CONNECTED) {
        g_agent.send = channel;
        if (g_agent.pending) {
            // Back through the module, which sends it on the open link.
            g_agent.pending = false;
            // The flag is already down, so another connected event cannot post the same message
            // twice.
            GlobalUtil::postMessage(g_agent.pendingMessage);
            g_agent.pendingMessage = TavMsg();
        }
        return;
    }
    connection_event(event, channel);
}

}  // namespace

// Overwrites the stored channel pointers without freeing them, so the link has to be closed before
// this is called. Returns -1 when a channel cannot be created or opened.
int agent_ipc_setup(uint32_t run_mode)
{
    const char* fn = "agent_ipc_setup";
    // Recorded before a channel opens, because the callbacks branch on it and a connection can
    // complete inside ipc_open.
    g_agent.runMode = run_mode;
    if (run_mode == kPostureProcess) {
        g_agent.client = ipc_new(ipc_client_cb, nullptr);
        if (!g_agent.client) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to create agent IPC client.");
            return -1;
        }
        link_set_peer(g_agent.client, {0}, {});  // the agent service runs as root
        // Set while the connection is still being made: from here on agent_ipc_send uses this
        // channel and no longer takes the reconnect path.
        g_agent.send = g_agent.client;
        const int rc = ipc_open(g_agent.client, "127.0.0.1:60014", IPC_MODE_CLIENT);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to connect to the agent IPC server (%d)", rc);
            // Clears send, so the next message tries to connect again. The held message is not
            // touched by the close.
            agent_ipc_close();
            return -1;
        }
        return 0;
    }
    if (run_mode == kAgentService) {
        g_agent.server = ipc_new(ipc_svr_cb, nullptr);
        if (!g_agent.server) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to create agent IPC server.");
            return -1;
        }
        // The executable is laid down here, the user ids are checked in ipc_svr_cb as each peer
        // comes.
        link_set_session_peer(g_agent.server, {StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe")});
        const int rc = ipc_open(g_agent.server, "127.0.0.1:60014", IPC_MODE_SERVER);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to open agent IPC server (%d)", rc);
            agent_ipc_close();
            return -1;
        }
        return 0;
    }
    QX_LOG(QX_LOG_ERROR, fn, "failed to setup agent IPC due to unsupported mode (%d)", static_cast<int>(run_mode));
    return 0;
}

void agent_ipc_send(const TavMsg& message)
{
    const char* fn = "agent_ipc_send";
    // A connection that has not sent anything yet has not set send, and losing the remembered one
    // clears it; the oldest connection is taken then.
    if (!g_agent.send && g_agent.runMode == kAgentService && !g_agent.connections.empty())
        g_agent.send = g_agent.connections.front();
    if (!g_agent.send) {
        QX_LOG(QX_LOG_ERROR, fn, "send IPC channel unknown");
        if (g_agent.runMode == kPostureProcess) {
            QX_LOG(QX_LOG_INFO, fn, "Try to connect to the service again.");
            // Kept before the new connection starts: one that completes at
            // once reports it inside the set-up and takes the message then.
            g_agent.pendingMessage = message;
            g_agent.pending = true;
            // The result is not needed: after a failure send is null again, and the next message
            // makes a new attempt.
            agent_ipc_setup(kPostureProcess);
        }
        return;
    }
    link_send(g_agent.send, message);
}

// Can run on a link that is partly built or already closed. Nothing is posted for connections
// closed here; MSG_PP_IPC_DISCONNECTED comes from con_error.
void agent_ipc_close()
{
    ipc_free(g_agent.server);
    for (ipc_channel* c : g_agent.connections)
        ipc_free(c);
    ipc_free(g_agent.client);
    g_agent.server = nullptr;
    g_agent.connections.clear();
    g_agent.client = nullptr;
    g_agent.send = nullptr;
}

size_t agent_ipc_connection_count()
{
    return g_agent.connections.size();
}

// ---- the module -----------------------------------------------------------------

ModuleAgent::ModuleAgent() : m_vlanMonitor(new VlanMonitorSvc()) {}

ModuleAgent::~ModuleAgent()
{
    uninitialize();
    delete m_vlanMonitor;
}

// Closes an old link itself but not old monitors, so a second start needs uninitialize in between.
// After a failed monitor the link stays up until uninitialize.
int ModuleAgent::initialize()
{
    const char* fn = "ModuleAgent::initialize";
    m_runMode = static_cast<uint32_t>(GlobalUtil::getRunMode());
    if (m_runMode == 0)
        return 1;
    agent_ipc_close();
    if (agent_ipc_setup(m_runMode) != 0) {
        agent_ipc_close();
        return 1;
    }
    if (m_runMode != kAgentService)
        return 0;
    // The starting values for handleProfileChange. Without them a switch that is already on would
    // be reported as changed at the first look.
    g_lastStealth = IsStealthMode();
    g_lastRescan = IsRescanButtonEnabled();
    std::string profile;
    GetKovaPostureCfgPath(profile);
    QX_LOG(QX_LOG_INFO, fn, "Monitoring %s", profile.c_str());
    m_profileMonitor = new (std::nothrow) CFileMonitor(profile, &ModuleAgent::handleProfileChange, nullptr);
    if (!m_profileMonitor) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create profile monitor");
        return 1;
    }
    m_profileMonitor->Start();
    int status = 0;
    // Null means no memory; status tells of an object that exists but did not come up. Such an
    // object is kept for uninitialize to delete.
    m_networkMonitor = new (std::nothrow) NwStateMonitor(&status);
    if (!m_networkMonitor || status != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create Network State monitor");
        return 1;
    }
    m_networkMonitor->AddVPNStateListener(&ModuleAgent::vpnStateChangeCallback, nullptr);
    // Comes after the steps that can end the set-up, so a failed start leaves the VLAN monitor
    // uninitialised.
    m_vlanMonitor->initialize();
    return 0;
}

// Can run twice, since the pointers are cleared and deleting null does nothing. The VLAN monitor
// stays until the destructor.
int ModuleAgent::uninitialize()
{
    delete m_networkMonitor;
    m_networkMonitor = nullptr;
    delete m_profileMonitor;
    m_profileMonitor = nullptr;
    agent_ipc_close();
    return 0;
}

// Empties the queue and returns 0 whatever happens to a single message; failures show in the log
// or in an answer.
int ModuleAgent::handleMessage()
{
    const char* fn = "ModuleAgent::handleMessage";
    TavMsg message;
    while (nextMessage(&message)) {
        if (m_runMode == kPostureProcess) {
            QX_LOG(QX_LOG_DEBUG, fn, "Sending msg [type=%s] to agent", msgTypeToString(message.type));
            agent_ipc_send(message);
            continue;
        }
        if (m_runMode != kAgentService) {
            const std::string text = "unsupported agent mode (" + std::to_string(static_cast<int>(m_runMode)) + ")";
            QX_LOG(QX_LOG_ERROR, fn, "%s", text.c_str());
            agent_ipc_send(TavMsg(MSG_PS_ERROR, text));
            continue;
        }
        QX_LOG(QX_LOG_DEBUG, fn, "Received msg [type=%s][size=%lu]", msgTypeToString(message.type),
               static_cast<unsigned long>(message.payload.size()));
        switch (message.type) {
        case MSG_SA_IPCONFIG_REQ: {
            TavMsgIpConfigRequest request;
            if (request.Decode(message.payload) != 0)
                break;  // nothing is answered
            QX_LOG(QX_LOG_INFO, fn, "Received MSG_SA_IPCONFIG_REQ message");
            const bool refreshed = m_vlanMonitor->RefreshIP(request.mac);
            // The answer is posted inside the service, not sent on the link.
            GlobalUtil::postMessage(TavMsg(MSG_AS_IPCONFIG_RESP, refreshed ? "success" : "failure"));
            break;
        }
        case MSG_PP_IPC_CONNECTED:
        case MSG_PP_IPC_DISCONNECTED:
            m_vlanMonitor->processMessage(message.type);
            break;
        case MSG_PA_START_POSTURE_ELEVATED:
            // The user posture process waits for the process with work: it
            // is told which process came (a copy that runs already is the one
            // asked for), or that none did, and that work fails.
            if (IsServerTrusted()) {
                QX_LOG(QX_LOG_INFO, fn, "Launch an elevated posture process as requested");
                launch_elevated_posture();
                // The result of the launch is not read; the report is the message for either
                // outcome.
                GlobalUtil::postMessage(elevated_launch_report());
            } else {
                QX_LOG(QX_LOG_ERROR, fn, "Unsupported message received %s", msgTypeToString(message.type));
                GlobalUtil::postMessage(TavMsg(MSG_EP_LOST, ""));
            }
            break;
        case MSG_PA_STOP_POSTURE_ELEVATED:
            // True selects the elevated process; the posture link passes false for the user's.
            terminate_posture(true);
            break;
        case MSG_PA_COPY_PHONEHOME_DATA:
            PhoneHomeUtils::WritePhoneHomeDataToFile(message.payload);
            break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "Unsupported message received %s", msgTypeToString(message.type));
            break;
        }
    }
    return 0;
}

// Runs for a change anywhere in the file and works out what matters. Stealth going on with rescan
// unchanged gives the list {9}, both changing gives {9, 11}, and another edit leaves it empty.
void ModuleAgent::handleProfileChange(void*)
{
    TavMsgProfileStatus status;
    const bool stealth = IsStealthMode();
    if (stealth != g_lastStealth) {
        g_lastStealth = stealth;
        status.profileStatus.push_back(kKeyStealthMode);
    }
    const bool rescan = IsRescanButtonEnabled();
    if (rescan != g_lastRescan) {
        g_lastRescan = rescan;
        status.profileStatus.push_back(kKeyEnableRescanButton);
    }
    if (status.profileStatus.empty())
        return;
    std::string payload;
    if (status.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "ModuleAgent::handleProfileChange", "Failed to encode %s",
               msgTypeToString(MSG_AU_PROFILE_CHANGED));
        return;
    }
    GlobalUtil::postMessage(TavMsg(MSG_AU_PROFILE_CHANGED, payload));
}

// Hands on no VPN state; the receiver learns just that it has to search again.
void ModuleAgent::vpnStateChangeCallback(void*)
{
    QX_LOG(QX_LOG_INFO, "ModuleAgent::vpnStateChangeCallback", "VPN state change detected");
    GlobalUtil::postMessage(TavMsg(MSG_NS_KITE_RESTART_SEARCH, ""));
}
