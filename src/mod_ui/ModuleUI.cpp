#include "mod_ui/ModuleUI.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/LocalPolicy.h"
#include "libtavcommon/Preferences.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "mod_posture/ModulePosture.h"
#include "module/GlobalUtil.h"
#include "module/LinkPeer.h"

namespace {

const char kPreferenceId[] = "KovaBlockUntrustedCerts";
const char kManualRescan[] = "ManualRescan";
constexpr int kActionRescan = 7;
constexpr int kActionExit = 14;
constexpr int kPopupStyleNotice = 9;

struct UiLink {
    ipc_channel* server = nullptr;
    ipc_channel* connection = nullptr;
};

UiLink g_ui;

void ipc_svr_cb(void* argument, int event, ipc_channel* channel);
void ipc_con_cb(void* argument, int event, ipc_channel* channel);

// Frees the UI connection; the server accepts the next UI.
void drop_connection()
{
    ipc_free(g_ui.connection);
    g_ui.connection = nullptr;
    if (g_ui.server)
        ipc_set_active(g_ui.server, 1);
}

std::string translated(const char* text)
{
    const std::string locale = GetLULocale();
    return qx_gettext_locale(text, locale.c_str());
}

// Encodes the record and posts it with the type.
template <class Record>
void gu_post_msg(uint32_t type, const Record& record)
{
    std::string payload;
    if (record.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "gu_post_msg", "Failed to encode message for %s", msgTypeToString(type));
        return;
    }
    GlobalUtil::postMessage(TavMsg(type, payload));
}

void post_empty(uint32_t type)
{
    GlobalUtil::postMessage(TavMsg(type, ""));
}

void ipc_svr_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_svr_cb";
    switch (event) {
    case IPC_EV_ACCEPTED: {
        ipc_channel* c = ipc_accept(channel, ipc_con_cb, nullptr);
        if (!c) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to accept new UI IPC connection (%d)", ipc_get_error(channel));
            return;
        }
        const std::vector<uint32_t> uids =
            qx_path_is_wisp_agent() ? std::vector<uint32_t>{getuid()} : link_session_uids();
        if (!link_peer_uid_in(c, uids, "UI") || g_ui.connection) {
            ipc_free(c);
            return;
        }
        g_ui.connection = c;
        QX_LOG(QX_LOG_INFO, fn, "New UI IPC connection");
        ipc_set_active(channel, 0);
        send_pref_list();
        post_empty(MSG_US_NEW_CONNECTION);
        return;
    }
    case IPC_EV_ERROR:
        QX_LOG(QX_LOG_ERROR, fn, "UI IPC server error %d", ipc_get_error(channel));
        return;
    case 5:
        return;
    default:
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected event in UI IPC server callback (%d)", event);
        return;
    }
}

void ipc_con_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_con_cb";
    if (event == IPC_EV_DATA) {
        for (;;) {
            ipc_frame* frame = nullptr;
            const int rc = ipc_recv(channel, &frame);
            if (rc != 0) {
                QX_LOG(QX_LOG_ERROR, fn, "UI IPC disconnected (%d, %d)", rc, ipc_get_error(channel));
                if (channel == g_ui.connection)
                    drop_connection();
                return;
            }
            if (!frame)
                return;
            post_sm_msg(frame);
            free(frame);
            // A reply that could not be sent drops the connection.
            if (channel != g_ui.connection)
                return;
        }
    }
    if (event == IPC_EV_ERROR) {
        QX_LOG(QX_LOG_ERROR, fn, "UI IPC disconnected (%d, %d)", event, ipc_get_error(channel));
        if (channel == g_ui.connection)
            drop_connection();
    }
}

}  // namespace

// ---- the link -----------------------------------------------------------------

int ui_ipc_setup()
{
    const char* fn = "ui_ipc_setup";
    g_ui.server = ipc_new(ipc_svr_cb, nullptr);
    if (!g_ui.server) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to create UI IPC server");
        return -1;
    }
    // Any program of the session's accounts (of the wisp agent's own in the
    // wisp agent), decided as each UI comes.
    if (qx_path_is_wisp_agent())
        link_set_peer(g_ui.server, {getuid()}, {});
    else
        link_set_session_peer(g_ui.server, {});
    const char* endpoint = qx_path_is_wisp_agent() ? "127.0.0.1:60011" : "127.0.0.1:60010";
    const int rc = ipc_open(g_ui.server, endpoint, IPC_MODE_SERVER);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to open UI IPC server (%d)", rc);
        ui_ipc_close();
        return -1;
    }
    return 0;
}

void ui_ipc_close()
{
    ipc_free(g_ui.connection);
    ipc_free(g_ui.server);
    g_ui.connection = g_ui.server = nullptr;
}

bool ui_ipc_connected()
{
    return g_ui.connection != nullptr;
}

void send_ipc_msg(const TavMsg& message)
{
    if (!g_ui.connection)
        return;
    if (link_send(g_ui.connection, message) < 0) {
        QX_LOG(QX_LOG_ERROR, "send_ipc_msg", "Failed to send IPC message to UI err=%d", ipc_get_error(g_ui.connection));
        drop_connection();
    }
}

void ui_ipc_send(const TavMsg& message)
{
    if (!g_ui.connection)
        return;
    const bool stealth = IsStealthMode();
    switch (message.type) {
    case MSG_SU_STEP_STATUS:
        if (!stealth)
            send_ipc_msg(message);
        else if (IsStealthWithNotification())
            send_message_as_popup(message.payload);
        return;
    case MSG_SU_CERT_REQUEST:
    case MSG_SU_RMD_LIST:
    case MSG_SU_POPUP:
    case MSG_SU_AVASLIST:
    case MSG_SU_FULL_POSTURE_LIST:
    case MSG_SU_NOTIFICATION_WINDOW:
    case MSG_SU_NOTIFICATION_DATA:
    case MSG_SU_CLOSE_POPUPS:
        if (!stealth)
            send_ipc_msg(message);
        return;
    case MSG_SU_PREF_LIST:
        if (!stealth)
            send_pref_list();
        return;
    case MSG_AU_PROFILE_CHANGED:
        send_ipc_msg(message);
        send_pref_list();
        post_empty(MSG_US_NEW_CONNECTION);
        return;
    default:
        QX_LOG(QX_LOG_ERROR, "ui_ipc_send", "unknown message to UI (%d)", static_cast<int>(message.type));
        return;
    }
}

void ui_ipc_postProcessMessage(const TavMsg& message)
{
    if (message.type == MSG_SU_CERT_REQUEST) {
        // The untrusted server is refused.
        gu_post_msg(MSG_US_CERT_REPLY, TavMsgCertReply{});
        return;
    }
    if (message.type != MSG_SU_POPUP)
        return;
    TavMsgPopup popup;
    if (popup.Decode(message.payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "ui_ipc_postProcessMessage", "failed to decode Popup message from SM");
        return;
    }
    // The default button answers, when it names one; never a value beyond
    // those the pop-up carries.
    uint32_t buttons = popup.ButtonCount;
    if (buttons > popup.ButtonValues.size()) {
        QX_LOG(QX_LOG_WARN, "ui_ipc_postProcessMessage", "Popup names %u buttons but carries %zu values",
               popup.ButtonCount, popup.ButtonValues.size());
        buttons = static_cast<uint32_t>(popup.ButtonValues.size());
    }
    if (buttons == 0)
        return;
    TavMsgPopupReply reply;
    reply.ButtonValue = popup.ButtonValues[popup.DefaultButton < buttons ? popup.DefaultButton : 0];
    reply.StepNumber = popup.StepNumber;
    gu_post_msg(MSG_US_POPUP_REPLY, reply);
}

void send_pref_list()
{
    TavMsgPreferenceList list;
    LocalPolicy policy;
    if (policy.GetStrictCertificateTrust()) {
        QX_LOG(QX_LOG_INFO, "send_pref_list", "Strict certificate trust is enabled");
    } else {
        Preferences preferences;
        TavMsgPreference pref;
        pref.Type = 0;
        pref.ID = kPreferenceId;
        pref.Text = translated("Block connections to untrusted servers");
        pref.Checked = preferences.GetBlockUntrustedCertificates() ? 1 : 0;
        pref.Disabled = 0;
        list.PreferenceVector.push_back(pref);
    }
    std::string payload;
    if (list.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "send_pref_list", "Failed to encode preferences list");
        return;
    }
    send_ipc_msg(TavMsg(MSG_SU_PREF_LIST, payload));
}

void send_message_as_popup(const std::string& stepStatusPayload)
{
    TavMsgStepStatus status;
    if (status.Decode(stepStatusPayload) != 0) {
        QX_LOG(QX_LOG_ERROR, "send_message_as_popup", "failed to decode Step Status message from SM");
        return;
    }
    if (status.ErrorMessage != 1)
        return;
    TavMsgPopup popup;
    popup.Style = kPopupStyleNotice;
    popup.StepNumber = -1;
    popup.DefaultButton = 0;
    popup.ButtonCount = 0;
    popup.Text = status.Description1 + "\n" + status.Description2;
    std::string payload;
    if (popup.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "send_message_as_popup", "failed to encode popup message");
        return;
    }
    send_ipc_msg(TavMsg(MSG_SU_POPUP, payload));
}

// ---- from the UI ----------------------------------------------------------------

void post_sm_msg(const ipc_frame* frame)
{
    const TavMsg message = link_message(frame);
    switch (message.type) {
    case MSG_US_CERT_REPLY:
        post_sm_certreply(message.payload);
        return;
    case MSG_US_NEW_CONNECTION:
        handle_internal_text(message.payload);
        return;
    case MSG_US_PREFERENCE_ACTION:
        handle_pref_action(message.payload);
        return;
    case MSG_US_POPUP_REPLY:
        GlobalUtil::postMessage(message);
        return;
    case MSG_US_ACTION:
        post_sm_action(message.payload);
        return;
    default:
        QX_LOG(QX_LOG_ERROR, "post_sm_msg", "Unexpected TavMsg type %d", static_cast<int>(message.type));
        return;
    }
}

void handle_internal_text(const std::string& payload)
{
    TavMsgLocale locale;
    if (locale.Decode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "handle_internal_text", "failed to parse the connection message from TavApi");
        return;
    }
    SetLULocale(locale.m_strLocale);
    send_pref_list();
    post_empty(MSG_US_NEW_CONNECTION);
}

void handle_pref_action(const std::string& payload)
{
    TavMsgPreferenceAction action;
    if (action.Decode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "handle_pref_action", "failed to parse TavMsgPreferenceAction message from UI");
        return;
    }
    if (strcasecmp(action.ID.c_str(), kPreferenceId) != 0) {
        QX_LOG(QX_LOG_ERROR, "handle_pref_action", "Received unrecognized Preference Action: %s", action.ID.c_str());
        return;
    }
    Preferences preferences;
    preferences.SetBlockUntrustedCertificates(action.Checked != 0);
    preferences.SaveXMLCfgFile();
    post_empty(MSG_SN_RESET_KEEPMESAFE);
    GlobalUtil::postMessage(TavMsg(MSG_NS_KITE_RESTART_SEARCH, kManualRescan));
}

void post_sm_certreply(const std::string& payload)
{
    TavMsgCertReply reply;
    if (reply.Decode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "post_sm_certreply", "failed to parse CertReply message from UI");
        return;
    }
    if (reply.type == 0 || (reply.type == 1 && reply.bConnect == 0)) {
        TavMsgStepStatus status;
        status.Status = 1;
        status.Compliant = 3;
        status.Phase = -1;
        status.StepNumber = -1;
        status.Progress = -1;
        status.Attention = 0;
        status.Cancellable = 0;
        status.Restartable = 1;
        status.ErrorMessage = 0;
        status.Description1 = translated("Untrusted Policy Server");
        status.Description2 = translated(reply.type == 0 && reply.bUnblock != 0 ? "Change Settings..."
                                                                                : "Cancelled by the user.");
        gu_post_msg(MSG_SU_STEP_STATUS, status);
    }
    TavMsgCertReply normalised;
    normalised.type = reply.type;
    normalised.bConnect = reply.bConnect != 0;
    normalised.bImportCert = reply.bImportCert != 0;
    normalised.bUnblock = reply.bUnblock != 0;
    gu_post_msg(MSG_US_CERT_REPLY, normalised);
}

void post_sm_action(const std::string& payload)
{
    TavMsgAction action;
    if (action.Decode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "post_sm_action", "failed to parse Action message from UI");
        return;
    }
    if (action.Action == kActionRescan) {
        post_empty(MSG_SN_RESET_KEEPMESAFE);
        GlobalUtil::postMessage(TavMsg(MSG_NS_KITE_RESTART_SEARCH, kManualRescan));
    } else if (action.Action == kActionExit) {
        GlobalUtil::postMessage(TavMsg(MSG_SP_RECYCLE_POSTURE, kPostureTerminate));
    } else {
        GlobalUtil::postMessage(TavMsg(MSG_US_ACTION, payload));
    }
}

// ---- the module -------------------------------------------------------------------

ModuleUI::ModuleUI() = default;

ModuleUI::~ModuleUI()
{
    uninitialize();
}

int ModuleUI::initialize()
{
    uninitialize();
    if (ui_ipc_setup() != 0) {
        uninitialize();
        return 1;
    }
    return 0;
}

int ModuleUI::uninitialize()
{
    ui_ipc_close();
    return 0;
}

int ModuleUI::handleMessage()
{
    TavMsg message;
    while (nextMessage(&message)) {
        ui_ipc_send(message);
        if (IsStealthMode() || IsStealthWispAgent())
            ui_ipc_postProcessMessage(message);
    }
    return 0;
}
