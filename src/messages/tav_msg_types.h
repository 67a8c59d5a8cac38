// Message types: the 32-bit type every TavMsg carries, and the catalogue of
// every type in use. The values are a wire contract (the links between the
// processes and the user-interface program exchange them as numbers), so they
// never change.
//
// Layout (bit 0 least significant):
//   28-31  0
//   24-27  destination module class     20-23  destination sub-unit
//   16-19  source module class          12-15  source sub-unit
//    0-11  number within the pair
// The name is documentation; routing uses only the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Module classes as they appear in the type's class fields.
enum TavModuleClass : uint32_t {
    TAV_MODULE_UI = 0x4,
    TAV_MODULE_POSTURE = 0x7,
    TAV_MODULE_SM = 0x9,
    TAV_MODULE_NETWORK = 0xA,
    TAV_MODULE_AGENT = 0xB,
    TAV_MODULE_SM_TIMERS = 0xC,
    TAV_MODULE_ELEVATION = 0xE,
};

// The catalogue, one line per type: X(name, value). Every other use of the
// catalogue (the constants below, the names for log lines) is generated from
// this one list.
#define TAV_MSG_CATALOGUE(X) \
    X(MSG_INVALID_TYPE,                         0x00000000) \
    X(MSG_SU_CERT_REQUEST,                      0x04090068) \
    X(MSG_SU_STEP_STATUS,                       0x04092064) \
    X(MSG_SU_RMD_LIST,                          0x04092065) \
    X(MSG_SU_POPUP,                             0x04092066) \
    X(MSG_SU_AVASLIST,                          0x04092067) \
    X(MSG_SU_PREF_LIST,                         0x04092069) \
    X(MSG_SU_FULL_POSTURE_LIST,                 0x0409206A) \
    X(MSG_SU_NOTIFICATION_WINDOW,               0x0409206B) \
    X(MSG_SU_NOTIFICATION_DATA,                 0x0409206C) \
    X(MSG_SU_CLOSE_POPUPS,                      0x0409206D) \
    X(MSG_AU_PROFILE_CHANGED,                   0x040B0001) \
    X(MSG_PP_CHECK_IF_NOT_ELEVATED,             0x07070001) \
    X(MSG_EP_READY,                             0x07071001) \
    X(MSG_EP_CHK_UPDATE,                        0x07071002) \
    X(MSG_EP_RMD_UPDATE,                        0x07071003) \
    X(MSG_EP_LOST,                              0x07071004) \
    X(MSG_EP_LAUNCHED,                          0x07071005) \
    X(MSG_SP_HTTP_CERT_RESPONSE,                0x07090005) \
    X(MSG_SP_DOWNLOADER_PLUGIN_CALLBACK,        0x07090006) \
    X(MSG_SP_INVOKE_DOWNLOADER_PLUGIN,          0x07091002) \
    X(MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD, 0x07091003) \
    X(MSG_SP_DOWNLOADER_UNLOAD,                 0x07091004) \
    X(MSG_SP_START_CHK,                         0x07092001) \
    X(MSG_SP_CANCEL,                            0x07092002) \
    X(MSG_SP_RMD,                               0x07092003) \
    X(MSG_SP_START_AUDIT,                       0x07092004) \
    X(MSG_SP_AV_QUERY_INFO,                     0x07092005) \
    X(MSG_SP_RECYCLE_POSTURE,                   0x07092006) \
    X(MSG_SP_START_DYN_CHK,                     0x07092007) \
    X(MSG_SP_START_DYN_LSN,                     0x07092008) \
    X(MSG_SP_START_MONITOR,                     0x07092009) \
    X(MSG_SP_HTTP_REQUEST,                      0x0709200A) \
    X(MSG_SP_SEND_REMED_PH_DATA,                0x0709200B) \
    X(MSG_NP_HTTP_RESPONSE,                     0x070A2001) \
    X(MSG_NP_HTTP_CERT_REQUEST,                 0x070A2002) \
    X(MSG_PE_CHK,                               0x07170001) \
    X(MSG_PE_RMD,                               0x07170002) \
    X(MSG_US_CERT_REPLY,                        0x09040066) \
    X(MSG_US_NEW_CONNECTION,                    0x09040067) \
    X(MSG_US_PREFERENCE_ACTION,                 0x09040068) \
    X(MSG_PS_HTTP_RESPONSE,                     0x09070004) \
    X(MSG_PS_HTTP_CERT_REQUEST,                 0x09070005) \
    X(MSG_PS_READY,                             0x09070008) \
    X(MSG_NS_INTERFACE_CHANGE,                  0x090A0003) \
    X(MSG_AS_IPCONFIG_RESP,                     0x090B0001) \
    X(MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE, 0x09170002) \
    X(MSG_PS_DOWNLOADER_PLUGIN_CALLBACK,        0x09170003) \
    X(MSG_SS_DOWNLOADER_PLUGIN_CALLBACK,        0x09190001) \
    X(MSG_SS_POSTURE_EXIT,                      0x09192001) \
    X(MSG_NS_RONDO_NEW_SESSION,                 0x091A1001) \
    X(MSG_NS_RONDO_SEARCHING,                   0x091A100B) \
    X(MSG_HS_S_TIMER,                           0x091C0001) \
    X(MSG_US_POPUP_REPLY,                       0x09240064) \
    X(MSG_US_ACTION,                            0x09240065) \
    X(MSG_PS_ERROR,                             0x09270001) \
    X(MSG_PS_CHK_UPDATE,                        0x09270002) \
    X(MSG_PS_CHK_DONE,                          0x09270003) \
    X(MSG_PS_RMD_UPDATE,                        0x09270004) \
    X(MSG_PS_RMD_DONE,                          0x09270005) \
    X(MSG_PS_ADT_UPDATE,                        0x09270006) \
    X(MSG_PS_ADT_DONE,                          0x09270007) \
    X(MSG_PS_AV_QUERY_INFO,                     0x09270009) \
    X(MSG_PS_MONITOR_DONE,                      0x0927000A) \
    X(MSG_SS_NEW_SESSION,                       0x09291001) \
    X(MSG_NS_IPCONFIG_RESP,                     0x092A0003) \
    X(MSG_NS_HTTP_RESPONSE,                     0x092A2001) \
    X(MSG_NS_HTTP_CERT_REQUEST,                 0x092A2002) \
    X(MSG_HS_P_TIMER,                           0x092C0001) \
    X(MSG_SN_IPCONFIG_REQ,                      0x0A092001) \
    X(MSG_PN_HTTP_REQUEST,                      0x0A270001) \
    X(MSG_PN_HTTP_CERT_RESPONSE,                0x0A270002) \
    X(MSG_SN_HTTP_REQUEST,                      0x0A290001) \
    X(MSG_SN_HTTP_CERT_RESPONSE,                0x0A290002) \
    X(MSG_SN_CLEAR_CERTIFICATES,                0x0A290003) \
    X(MSG_SN_RESET_KEEPMESAFE,                  0x0A290004) \
    X(MSG_SN_NW_STATUS,                         0x0A492001) \
    X(MSG_NS_KITE_RESTART_SEARCH,               0x0A493001) \
    X(MSG_PA_START_POSTURE_ELEVATED,            0x0B070001) \
    X(MSG_PA_STOP_POSTURE_ELEVATED,             0x0B070002) \
    X(MSG_PA_COPY_PHONEHOME_DATA,               0x0B070003) \
    X(MSG_SA_IPCONFIG_REQ,                      0x0B090001) \
    X(MSG_PP_IPC_DISCONNECTED,                  0x0B0B0004) \
    X(MSG_PP_IPC_CONNECTED,                     0x0B0B0005) \
    X(MSG_SH_S_SETUP_TIMER,                     0x0C091001) \
    X(MSG_SH_S_DEL_TIMER,                       0x0C091002) \
    X(MSG_SH_P_SETUP_TIMER,                     0x0C092001) \
    X(MSG_SH_P_DEL_TIMER,                       0x0C092002) \
    X(MSG_PC_START_POSTURE_ELEVATED,            0x0E070001) \
    X(MSG_PC_STOP_POSTURE_ELEVATED,             0x0E070002)

#define TAV_MSG_DECLARE_CONSTANT(name, value) inline constexpr uint32_t name = value;
TAV_MSG_CATALOGUE(TAV_MSG_DECLARE_CONSTANT)
#undef TAV_MSG_DECLARE_CONSTANT

struct TavMsgTypeInfo {
    uint32_t type;
    const char* name;
};

// Every catalogued type, MSG_INVALID_TYPE first, in catalogue order.
std::span<const TavMsgTypeInfo> msgTypeCatalogue();

// type & 0x0F000000 when that lies in 0x01000000..0x0E000000, else -1.
int32_t msgDestModule(uint32_t type);
// type & 0x000F0000 when that lies in 0x00010000..0x000E0000, else -1.
int32_t msgSrcModule(uint32_t type);
// The catalogue name, "MSG_INVALID_TYPE" for 0, "Undefined message type" for
// every other value (also one whose fields are valid).
const char* msgTypeToString(uint32_t type);

// The sub-unit fields, which the modules use to pick a machine or a connection.
constexpr uint32_t msgDestSubUnit(uint32_t type) { return (type >> 20) & 0xF; }
constexpr uint32_t msgSrcSubUnit(uint32_t type) { return (type >> 12) & 0xF; }
