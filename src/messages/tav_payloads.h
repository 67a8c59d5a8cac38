// The payload structs: the vocabulary of the messages between the modules,
// the processes and the user-interface program. Each has a fixed tag and a
// fixed field list; the binary form carries no names, so the order, the names
// and the types here are what both ends of every link agree on.
//
// Decode: 0, or -1 wrong tag, -2 payload too short, -3 bytes left over; on a
// non-zero result the struct is partly filled and must be discarded.
// Encode: clears the output and writes the binary form; 0 (-1 only for a
// string or vector too long for its 32-bit length or count).
// ToText: clears the output and writes {name:value,...}; 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/tav_codec.h"

// MSG_NS_KITE_RESTART_SEARCH from a posture session that failed (the server
// could not be reached, or its session could not be started): discovery goes
// on through its back-off, so a server that fails every session is not asked
// again at once.
inline constexpr char kRestartAfterFailedSession[] = "SessionFailed";

#define TAV_PAYLOAD_OPERATIONS(T)                  \
    int Decode(const std::string& payload);        \
    int Encode(std::string& out) const;            \
    int ToText(std::string& out) const;            \
    bool operator==(const T&) const = default;

// One requirement as shown and tracked (vector element).
struct TavMsgRqmtItem {
    static constexpr uint8_t TAG = 76;

    int32_t id = 0;
    int32_t enforce = 0;
    int32_t manual = 0;
    int32_t status = 0;
    std::string name;
    std::string description;
    std::string m_strPreRemMsg;
    int32_t isDynamic = 0;
    int32_t isRemdReq = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgRqmtItem)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, id),
                               TAV_FIELD(s, enforce),
                               TAV_FIELD(s, manual),
                               TAV_FIELD(s, status),
                               TAV_FIELD(s, name),
                               TAV_FIELD(s, description),
                               TAV_FIELD(s, m_strPreRemMsg),
                               TAV_FIELD(s, isDynamic),
                               TAV_FIELD(s, isRemdReq));
    }
};

// One installed security product (vector element).
struct TavMsgProduct {
    static constexpr uint8_t TAG = 77;

    std::string id;
    std::string name;
    std::string version;
    std::string m_strVendorName;
    std::string m_strVendorId;
    std::string feature;
    std::string def_version;
    std::string def_date;

    TAV_PAYLOAD_OPERATIONS(TavMsgProduct)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, id),
                               TAV_FIELD(s, name),
                               TAV_FIELD(s, version),
                               TAV_FIELD(s, m_strVendorName),
                               TAV_FIELD(s, m_strVendorId),
                               TAV_FIELD(s, feature),
                               TAV_FIELD(s, def_version),
                               TAV_FIELD(s, def_date));
    }
};

// One user preference shown in the user interface (vector element).
struct TavMsgPreference {
    static constexpr uint8_t TAG = 80;

    int32_t Type = 0;
    std::string ID;
    std::string Text;
    int32_t Checked = 0;
    int32_t Disabled = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgPreference)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, Type),
                               TAV_FIELD(s, ID),
                               TAV_FIELD(s, Text),
                               TAV_FIELD(s, Checked),
                               TAV_FIELD(s, Disabled));
    }
};

// Operating-system facts; declared with the others and encodable, carried by no message here.
struct TavMsgOsInfo {
    static constexpr uint8_t TAG = 65;

    std::string os_type;
    std::string os_version;
    std::string os_build;
    std::string os_arch;
    uint32_t is_64bit = 0;
    std::string opswat_version;
    std::string opswat_status;

    TAV_PAYLOAD_OPERATIONS(TavMsgOsInfo)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, os_type),
                               TAV_FIELD(s, os_version),
                               TAV_FIELD(s, os_build),
                               TAV_FIELD(s, os_arch),
                               TAV_FIELD(s, is_64bit),
                               TAV_FIELD(s, opswat_version),
                               TAV_FIELD(s, opswat_status));
    }
};

// A timer request of a state machine and its expiry (sm: 0 discovery, 1 posture; interval in seconds).
struct TavMsgTimer {
    static constexpr uint8_t TAG = 66;

    int32_t sm = 0;
    int32_t return_code = 0;
    std::string ev_str;
    uint32_t interval = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgTimer)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, sm),
                               TAV_FIELD(s, return_code),
                               TAV_FIELD(s, ev_str),
                               TAV_FIELD(s, interval));
    }
};

// A found policy server handed to the posture machine as a new posture session.
struct TavMsgNewSession {
    static constexpr uint8_t TAG = 67;

    uint32_t login_mode = 0;
    std::string sso_user;
    std::string vok_name;
    std::string posture_port;
    std::string posture_path;
    std::string backup_servers;
    std::string local_addr;
    std::string dyn_url;
    std::string session_id;
    std::string posture_domain;
    std::string posture_status;
    std::string strPublicKey;
    int32_t pra_enabled = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgNewSession)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, login_mode),
                               TAV_FIELD(s, sso_user),
                               TAV_FIELD(s, vok_name),
                               TAV_FIELD(s, posture_port),
                               TAV_FIELD(s, posture_path),
                               TAV_FIELD(s, backup_servers),
                               TAV_FIELD(s, local_addr),
                               TAV_FIELD(s, dyn_url),
                               TAV_FIELD(s, session_id),
                               TAV_FIELD(s, posture_domain),
                               TAV_FIELD(s, posture_status),
                               TAV_FIELD(s, strPublicKey),
                               TAV_FIELD(s, pra_enabled));
    }
};

// The server that answered discovery.
struct TavMsgRondoSession {
    static constexpr uint8_t TAG = 68;

    std::string kova_fqdn;
    std::string posture_port;
    std::string posture_path;
    std::string posture_domain;
    std::string posture_status;
    std::string session_id;
    std::string config_uri;
    std::string lupack_uri;
    std::string lupack_port;
    std::string lupack_ver;
    int32_t pra_enabled = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgRondoSession)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, kova_fqdn),
                               TAV_FIELD(s, posture_port),
                               TAV_FIELD(s, posture_path),
                               TAV_FIELD(s, posture_domain),
                               TAV_FIELD(s, posture_status),
                               TAV_FIELD(s, session_id),
                               TAV_FIELD(s, config_uri),
                               TAV_FIELD(s, lupack_uri),
                               TAV_FIELD(s, lupack_port),
                               TAV_FIELD(s, lupack_ver),
                               TAV_FIELD(s, pra_enabled));
    }
};

// Data of a session already held (decoded from the stored session data).
struct TavMsgExistingSession {
    static constexpr uint8_t TAG = 69;

    int32_t pra_enabled = 0;
    int32_t logoff_exit = 0;
    std::string vok_name;
    std::string dyn_url;
    std::string user_key;
    std::string mac_addr;
    std::string user_name;

    TAV_PAYLOAD_OPERATIONS(TavMsgExistingSession)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, pra_enabled),
                               TAV_FIELD(s, logoff_exit),
                               TAV_FIELD(s, vok_name),
                               TAV_FIELD(s, dyn_url),
                               TAV_FIELD(s, user_key),
                               TAV_FIELD(s, mac_addr),
                               TAV_FIELD(s, user_name));
    }
};

// End of a posture session, from the posture machine to the discovery machine.
struct TavMsgPostureExit {
    static constexpr uint8_t TAG = 70;

    std::string status;
    uint32_t duration = 0;
    std::string user_name;
    std::string client_mac;
    std::string user_info;
    int32_t logoff_exit = 0;
    int32_t pra_enabled = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgPostureExit)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, status),
                               TAV_FIELD(s, duration),
                               TAV_FIELD(s, user_name),
                               TAV_FIELD(s, client_mac),
                               TAV_FIELD(s, user_info),
                               TAV_FIELD(s, logoff_exit),
                               TAV_FIELD(s, pra_enabled));
    }
};

// Release and renew of the endpoint's address (op: "release", "renew" or "release_renew").
struct TavMsgIpConfigRequest {
    static constexpr uint8_t TAG = 71;

    int32_t release_delay = 0;
    int32_t renew_delay = 0;
    std::string op;
    std::string mac;

    TAV_PAYLOAD_OPERATIONS(TavMsgIpConfigRequest)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, release_delay),
                               TAV_FIELD(s, renew_delay),
                               TAV_FIELD(s, op),
                               TAV_FIELD(s, mac));
    }
};

// The status line and step shown by the user interface.
struct TavMsgStepStatus {
    static constexpr uint8_t TAG = 72;

    int32_t Status = 0;
    int32_t Compliant = 0;
    int32_t Phase = 0;
    int32_t StepNumber = 0;
    int32_t Progress = 0;
    int32_t Attention = 0;
    int32_t Cancellable = 0;
    int32_t Restartable = 0;
    int32_t ErrorMessage = 0;
    std::string Description1;
    std::string Description2;

    TAV_PAYLOAD_OPERATIONS(TavMsgStepStatus)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, Status),
                               TAV_FIELD(s, Compliant),
                               TAV_FIELD(s, Phase),
                               TAV_FIELD(s, StepNumber),
                               TAV_FIELD(s, Progress),
                               TAV_FIELD(s, Attention),
                               TAV_FIELD(s, Cancellable),
                               TAV_FIELD(s, Restartable),
                               TAV_FIELD(s, ErrorMessage),
                               TAV_FIELD(s, Description1),
                               TAV_FIELD(s, Description2));
    }
};

// A pop-up with buttons (DefaultButton is an index into ButtonValues).
struct TavMsgPopup {
    static constexpr uint8_t TAG = 73;

    int32_t Style = 0;
    int32_t StepNumber = 0;
    uint32_t DefaultButton = 0;
    uint32_t ButtonCount = 0;
    std::string Text;
    std::vector<int32_t> ButtonValues;
    std::vector<std::string> ButtonLabels;

    TAV_PAYLOAD_OPERATIONS(TavMsgPopup)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, Style),
                               TAV_FIELD(s, StepNumber),
                               TAV_FIELD(s, DefaultButton),
                               TAV_FIELD(s, ButtonCount),
                               TAV_FIELD(s, Text),
                               TAV_FIELD(s, ButtonValues),
                               TAV_FIELD(s, ButtonLabels));
    }
};

// A server certificate that failed validation, put to the user.
struct TavMsgCertRequest {
    static constexpr uint8_t TAG = 74;

    int32_t Style = 0;
    int32_t AllowCertImport = 0;
    std::string ServerName;
    std::string Destination;
    std::vector<std::string> CertProblems;

    TAV_PAYLOAD_OPERATIONS(TavMsgCertRequest)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, Style),
                               TAV_FIELD(s, AllowCertImport),
                               TAV_FIELD(s, ServerName),
                               TAV_FIELD(s, Destination),
                               TAV_FIELD(s, CertProblems));
    }
};

// A command to the posture engine (str: the policy XML for the check commands).
struct TavMsgPostureCommand {
    static constexpr uint8_t TAG = 75;

    int32_t item = 0;
    std::string str;
    int32_t isElevationAllowed = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgPostureCommand)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, item),
                               TAV_FIELD(s, str),
                               TAV_FIELD(s, isElevationAllowed));
    }
};

// Progress and result of a posture pass (id 0: the pass is complete).
struct TavMsgPostureResult {
    static constexpr uint8_t TAG = 78;

    int32_t id = 0;
    int32_t status = 0;
    int32_t index = 0;
    int32_t count = 0;
    int32_t isMonitorReq = 0;
    std::string report;
    std::vector<TavMsgRqmtItem> items;
    std::vector<TavMsgProduct> products;

    TAV_PAYLOAD_OPERATIONS(TavMsgPostureResult)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, id),
                               TAV_FIELD(s, status),
                               TAV_FIELD(s, index),
                               TAV_FIELD(s, count),
                               TAV_FIELD(s, isMonitorReq),
                               TAV_FIELD(s, report),
                               TAV_FIELD(s, items),
                               TAV_FIELD(s, products));
    }
};

// The security products found.
struct TavMsgProductList {
    static constexpr uint8_t TAG = 79;

    std::string opswat_sdk_version;
    std::vector<TavMsgProduct> products;

    TAV_PAYLOAD_OPERATIONS(TavMsgProductList)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, opswat_sdk_version), TAV_FIELD(s, products));
    }
};

// The preferences shown in the user interface.
struct TavMsgPreferenceList {
    static constexpr uint8_t TAG = 81;

    std::vector<TavMsgPreference> PreferenceVector;

    TAV_PAYLOAD_OPERATIONS(TavMsgPreferenceList)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, PreferenceVector));
    }
};

// The result of one remediation.
struct TavMsgRemediationUpdate {
    static constexpr uint8_t TAG = 82;

    int32_t id = 0;
    int32_t status = 0;
    std::string url;

    TAV_PAYLOAD_OPERATIONS(TavMsgRemediationUpdate)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, id), TAV_FIELD(s, status), TAV_FIELD(s, url));
    }
};

// The requirements shown for remediation.
struct TavMsgRemediationList {
    static constexpr uint8_t TAG = 83;

    int32_t TimeLimit = 0;
    int32_t NagOption = 0;
    std::string DomainTag;
    std::vector<TavMsgRqmtItem> Items;

    TAV_PAYLOAD_OPERATIONS(TavMsgRemediationList)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, TimeLimit),
                               TAV_FIELD(s, NagOption),
                               TAV_FIELD(s, DomainTag),
                               TAV_FIELD(s, Items));
    }
};

// A user action.
struct TavMsgAction {
    static constexpr uint8_t TAG = 84;

    int32_t Action = 0;
    int32_t StepNumber = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgAction)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, Action), TAV_FIELD(s, StepNumber));
    }
};

// The answer to a pop-up.
struct TavMsgPopupReply {
    static constexpr uint8_t TAG = 85;

    int32_t ButtonValue = 0;
    int32_t StepNumber = 0;
    std::string String;

    TAV_PAYLOAD_OPERATIONS(TavMsgPopupReply)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, ButtonValue),
                               TAV_FIELD(s, StepNumber),
                               TAV_FIELD(s, String));
    }
};

// The user's decision on a TavMsgCertRequest.
struct TavMsgCertReply {
    static constexpr uint8_t TAG = 86;

    int32_t type = 0;
    int32_t bConnect = 0;
    int32_t bImportCert = 0;
    int32_t bUnblock = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgCertReply)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, type),
                               TAV_FIELD(s, bConnect),
                               TAV_FIELD(s, bImportCert),
                               TAV_FIELD(s, bUnblock));
    }
};

// The user changed a preference.
struct TavMsgPreferenceAction {
    static constexpr uint8_t TAG = 87;

    std::string ID;
    int32_t Checked = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgPreferenceAction)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, ID), TAV_FIELD(s, Checked));
    }
};

// One HTTP exchange for the network module (path: the local file a "get" writes).
struct TavMsgHttpRequest {
    static constexpr uint8_t TAG = 88;

    std::string url;
    std::string method;
    std::string pkt;
    std::string path;
    int32_t type = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgHttpRequest)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, url),
                               TAV_FIELD(s, method),
                               TAV_FIELD(s, pkt),
                               TAV_FIELD(s, path),
                               TAV_FIELD(s, type));
    }
};

// The outcome of a TavMsgHttpRequest (type returned unchanged).
struct TavMsgHttpResponse {
    static constexpr uint8_t TAG = 89;

    int32_t success = 0;
    std::string pkt;
    int32_t type = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgHttpResponse)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, success), TAV_FIELD(s, pkt), TAV_FIELD(s, type));
    }
};

// A call of the downloader plug-in's callback.
struct TavMsgDownloaderCallback {
    static constexpr uint8_t TAG = 90;

    std::string name;
    std::string remote_url;
    std::string local_path;
    std::string reason;
    std::string status_message;
    int32_t result = 0;
    int32_t percent = 0;

    TAV_PAYLOAD_OPERATIONS(TavMsgDownloaderCallback)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, name),
                               TAV_FIELD(s, remote_url),
                               TAV_FIELD(s, local_path),
                               TAV_FIELD(s, reason),
                               TAV_FIELD(s, status_message),
                               TAV_FIELD(s, result),
                               TAV_FIELD(s, percent));
    }
};

// Identifiers of the settings keys that changed.
struct TavMsgProfileStatus {
    static constexpr uint8_t TAG = 91;

    std::vector<int32_t> profileStatus;

    TAV_PAYLOAD_OPERATIONS(TavMsgProfileStatus)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, profileStatus));
    }
};

// The first message of a user-interface connection.
struct TavMsgLocale {
    static constexpr uint8_t TAG = 92;

    std::string m_strLocale;

    TAV_PAYLOAD_OPERATIONS(TavMsgLocale)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, m_strLocale));
    }
};

// Usage data (bencode) for the agent service to write into strFilename.
struct TavMsgPhoneHomeData {
    static constexpr uint8_t TAG = 93;

    std::string strFilename;
    std::string strData;

    TAV_PAYLOAD_OPERATIONS(TavMsgPhoneHomeData)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v, TAV_FIELD(s, strFilename), TAV_FIELD(s, strData));
    }
};

// The content of a custom notification window.
struct TavMsgNotification {
    static constexpr uint8_t TAG = 94;

    std::string m_strTitle;
    std::string m_strDescription;
    std::string m_strDescriptionDetails;
    std::string m_strButtonText;
    std::string m_strButtonLink;
    bool m_bServertrusted = false;

    TAV_PAYLOAD_OPERATIONS(TavMsgNotification)

    template <class S, class V>
    static int fields(S& s, V& v)
    {
        return tav_codec::each(v,
                               TAV_FIELD(s, m_strTitle),
                               TAV_FIELD(s, m_strDescription),
                               TAV_FIELD(s, m_strDescriptionDetails),
                               TAV_FIELD(s, m_strButtonText),
                               TAV_FIELD(s, m_strButtonLink),
                               TAV_FIELD(s, m_bServertrusted));
    }
};

#undef TAV_PAYLOAD_OPERATIONS

// Every payload struct, in tag order (65 to 94).
#define TAV_PAYLOAD_STRUCTS(X) \
    X(TavMsgOsInfo) \
    X(TavMsgTimer) \
    X(TavMsgNewSession) \
    X(TavMsgRondoSession) \
    X(TavMsgExistingSession) \
    X(TavMsgPostureExit) \
    X(TavMsgIpConfigRequest) \
    X(TavMsgStepStatus) \
    X(TavMsgPopup) \
    X(TavMsgCertRequest) \
    X(TavMsgPostureCommand) \
    X(TavMsgRqmtItem) \
    X(TavMsgProduct) \
    X(TavMsgPostureResult) \
    X(TavMsgProductList) \
    X(TavMsgPreference) \
    X(TavMsgPreferenceList) \
    X(TavMsgRemediationUpdate) \
    X(TavMsgRemediationList) \
    X(TavMsgAction) \
    X(TavMsgPopupReply) \
    X(TavMsgCertReply) \
    X(TavMsgPreferenceAction) \
    X(TavMsgHttpRequest) \
    X(TavMsgHttpResponse) \
    X(TavMsgDownloaderCallback) \
    X(TavMsgProfileStatus) \
    X(TavMsgLocale) \
    X(TavMsgPhoneHomeData) \
    X(TavMsgNotification)
