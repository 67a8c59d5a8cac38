// The one numbering of states, events and action results that both state
// machines (discovery and posture) share, with the names their log lines use.
// The values are fixed: the transition tables of both machines are written in
// them.
#pragma once

#include <cstdint>

// States: 0 to 29 belong to the posture machine, 30 to 40 to the discovery
// machine. 21, 32 and 41 have no name; 41 is the table cursor's start value,
// outside both ranges. X(name, value)
#define SM_STATE_LIST(X) \
    X(PM_INIT,                        0) \
    X(PM_WAIT_LOGINPKT_RSP,           1) \
    X(PM_CHECK,                       2) \
    X(PM_REMEDIATE,                   3) \
    X(PM_REMEDIATE_WAIT,              4) \
    X(PM_AUDIT,                       5) \
    X(PM_SND_POSTURE_RESP,            6) \
    X(PM_NW_POLICY,                   7) \
    X(PM_NW_CONFIG,                   8) \
    X(PM_WAIT_POSTURE_RSP,            9) \
    X(PM_WAIT_POSTURE_RSP_PRA,       10) \
    X(PM_INTERFACE_CHG,              11) \
    X(PM_TERM,                       12) \
    X(PM_LOGOUT,                     13) \
    X(PM_LOGOUT_CMPL,                14) \
    X(PM_LOGOUT_FAIL,                15) \
    X(PM_ERROR_TERM,                 16) \
    X(PM_WAIT_PRA_RESP,              17) \
    X(PM_MAND_REBOOT,                18) \
    X(PM_POSTURE_FAIL,               19) \
    X(PM_GRACE_PERIOD,               20) \
    X(PM_POSTURE_RUNNING,            22) \
    X(PM_TIMEOUT_POSTURE,            23) \
    X(PM_TIMEOUT_PRA,                24) \
    X(PM_TIMEOUT_IPCFG_VLAN,         25) \
    X(PM_POSTURE_WITH_UI_ACTION,     26) \
    X(PM_UNTRUSTED_CERT,             27) \
    X(PM_POSTURE_STAGE,              28) \
    X(PM_EXIT,                       29) \
    X(KT_KITE_RUNNING,               30) \
    X(KT_UNTRUSTED_CERT,             31) \
    X(KT_UNKNOWN,                    33) \
    X(KT_SEARCHING,                  34) \
    X(KT_HANDSHAKE,                  35) \
    X(KT_INVOKE_DOWNLOADER,          36) \
    X(KT_UPGRADE,                    37) \
    X(KT_BLOCKED,                    38) \
    X(KT_FAILOPEN,                   39) \
    X(KT_AUTHORIZED,                 40) \
    X(CUR_STATE,                     42)

enum SMState : uint32_t {
#define SM_STATE_ENUM(name, value) name = value,
    SM_STATE_LIST(SM_STATE_ENUM)
#undef SM_STATE_ENUM
};

// Events. 131, 141 and 189 have no name. 22 and 23 are two events that log
// under one name: 22 starts a dynamic re-check, 23 the dynamic listener.
// X(identifier, value, name)
#define SM_EVENT_LIST(X) \
    X(EV_NO_EVENT,                               0, "EV_NO_EVENT") \
    X(EV_NEW_SESSION,                            1, "EV_NEW_SESSION") \
    X(EV_EXISTING_SESSION,                       2, "EV_EXISTING_SESSION") \
    X(EV_DEVICE_AUTHORIZED,                      3, "EV_DEVICE_AUTHORIZED") \
    X(EV_LOGIN,                                  4, "EV_LOGIN") \
    X(EV_CHK_LOGIN_TYPE,                         5, "EV_CHK_LOGIN_TYPE") \
    X(EV_GET_AV_QUERY_INFO,                      6, "EV_GET_AV_QUERY_INFO") \
    X(EV_SCAN_AV,                                7, "EV_SCAN_AV") \
    X(EV_CHK_LOGIN_STS,                          8, "EV_CHK_LOGIN_STS") \
    X(EV_GUEST_LOGIN,                            9, "EV_GUEST_LOGIN") \
    X(EV_RCV_LOGINDATA,                         10, "EV_RCV_LOGINDATA") \
    X(EV_SND_LOGIN_PKT,                         11, "EV_SND_LOGIN_PKT") \
    X(EV_CHK_PKT_TYPE,                          12, "EV_CHK_PKT_TYPE") \
    X(EV_HTTP_RES,                              13, "EV_HTTP_RES") \
    X(EV_RCVD_PKT,                              14, "EV_RCVD_PKT") \
    X(EV_MONITOR_PKT,                           15, "EV_MONITOR_PKT") \
    X(EV_CERT_REQ,                              16, "EV_CERT_REQ") \
    X(EV_CERT_RES,                              17, "EV_CERT_RES") \
    X(EV_CERT_REJECT,                           18, "EV_CERT_REJECT") \
    X(EV_RCVD_PKT_PRA,                          19, "EV_RCVD_PKT_PRA") \
    X(EV_PCS_MSG,                               20, "EV_PCS_MSG") \
    X(EV_INIT_CHECK,                            21, "EV_INIT_CHECK") \
    X(EV_INIT_DYN_CHECK,                        22, "EV_INIT_DYN_CHECK") \
    X(EV_INIT_DYN_LISTEN,                       23, "EV_INIT_DYN_CHECK") \
    X(EV_INIT_REM,                              24, "EV_INIT_REM") \
    X(EV_STAGE_TRANSIT,                         25, "EV_STAGE_TRANSIT") \
    X(EV_DO_CHECK,                              26, "EV_DO_CHECK") \
    X(EV_CHK_REM_TYPE,                          27, "EV_CHK_REM_TYPE") \
    X(EV_CHK_DELAY_TMO,                         28, "EV_CHK_DELAY_TMO") \
    X(EV_CONTINUE,                              29, "EV_CONTINUE") \
    X(EV_SINGLE_CHK_RESULT,                     30, "EV_SINGLE_CHK_RESULT") \
    X(EV_SND_SUMMARY,                           31, "EV_SND_SUMMARY") \
    X(EV_REMEDIATE,                             32, "EV_REMEDIATE") \
    X(EV_CHK_AUDIT,                             33, "EV_CHK_AUDIT") \
    X(EV_CHK_SND_SUMMARY,                       34, "EV_CHK_SND_SUMMARY") \
    X(EV_GET_REPORT,                            35, "EV_GET_REPORT") \
    X(EV_SAVE_RPT,                              36, "EV_SAVE_RPT") \
    X(EV_SND_POSTURE_RPT,                       37, "EV_SND_POSTURE_RPT") \
    X(EV_NOTIFY_USER,                           38, "EV_NOTIFY_USER") \
    X(EV_NOTIFY_REM_ERR,                        39, "EV_NOTIFY_REM_ERR") \
    X(EV_USER_ACK,                              40, "EV_USER_ACK") \
    X(EV_NW_CONFIG,                             41, "EV_NW_CONFIG") \
    X(EV_CMPL_AUTH,                             42, "EV_CMPL_AUTH") \
    X(EV_CHK4_REM,                              43, "EV_CHK4_REM") \
    X(EV_CHK4_LAST,                             44, "EV_CHK4_LAST") \
    X(EV_SKIP_REMEDIATE,                        45, "EV_SKIP_REMEDIATE") \
    X(EV_REM_CRITERIA,                          46, "EV_REM_CRITERIA") \
    X(EV_CHK_TMO,                               47, "EV_CHK_TMO") \
    X(EV_CHK4_SVR_ERR,                          48, "EV_CHK4_SVR_ERR") \
    X(EV_NOTIFY_FE,                             49, "EV_NOTIFY_FE") \
    X(EV_GET_POSTURE_RESULT,                    50, "EV_GET_POSTURE_RESULT") \
    X(EV_RESTRICTED_ACCESS,                     51, "EV_RESTRICTED_ACCESS") \
    X(EV_VISIT_NW_POLICY,                       52, "EV_VISIT_NW_POLICY") \
    X(EV_CHK_USER_ACTION,                       53, "EV_CHK_USER_ACTION") \
    X(EV_USR_ACK_LOGIN,                         54, "EV_USR_ACK_LOGIN") \
    X(EV_SCREEN_CLOSE_TMO,                      55, "EV_SCREEN_CLOSE_TMO") \
    X(EV_SESSION_TMO,                           56, "EV_SESSION_TMO") \
    X(EV_SESSION_TMO_WARN_1,                    57, "EV_SESSION_TMO_WARN_1") \
    X(EV_SESSION_TMO_WARN_2,                    58, "EV_SESSION_TMO_WARN_2") \
    X(EV_REM_CHECK_TMO,                         59, "EV_REM_CHECK_TMO") \
    X(EV_CANCEL,                                60, "EV_CANCEL") \
    X(EV_CANCEL_ACCEPTED,                       61, "EV_CANCEL_ACCEPTED") \
    X(EV_POLICY_REJECT,                         62, "EV_POLICY_REJECT") \
    X(EV_NOTIFY_CLOSE_SCR,                      63, "EV_NOTIFY_CLOSE_SCR") \
    X(EV_INTERNAL_ERR,                          64, "EV_INTERNAL_ERR") \
    X(EV_SND_LOGOUT,                            65, "EV_SND_LOGOUT") \
    X(EV_CMPL_CHK_RESULT,                       66, "EV_CMPL_CHK_RESULT") \
    X(EV_START_TMR,                             67, "EV_START_TMR") \
    X(EV_START_TMRS,                            68, "EV_START_TMRS") \
    X(EV_REPORT_REM,                            69, "EV_REPORT_REM") \
    X(EV_RCVD_IPCONFIG_RESP,                    70, "EV_RCVD_IPCONFIG_RESP") \
    X(EV_INTERFACE_CHANGE,                      71, "EV_INTERFACE_CHANGE") \
    X(EV_RETRY,                                 72, "EV_RETRY") \
    X(EV_REM_DELAY_TMO,                         73, "EV_REM_DELAY_TMO") \
    X(EV_IPCFG_TMO,                             74, "EV_IPCFG_TMO") \
    X(EV_IPCFG_VLAN_DELAY_TMO,                  75, "EV_IPCFG_VLAN_DELAY_TMO") \
    X(EV_BROWSER_CLOSED,                        76, "EV_BROWSER_CLOSED") \
    X(EV_AUTH_DONE,                             77, "EV_AUTH_DONE") \
    X(EV_TERM,                                  78, "EV_TERM") \
    X(EV_REM_RESPONSE,                          79, "EV_REM_RESPONSE") \
    X(EV_REM_AV_RESPONSE,                       80, "EV_REM_AV_RESPONSE") \
    X(EV_REM_PROXY_UP,                          81, "EV_REM_PROXY_UP") \
    X(EV_CHK_PROXY_UP,                          82, "EV_CHK_PROXY_UP") \
    X(EV_CHK_RESPONSE,                          83, "EV_CHK_RESPONSE") \
    X(EV_DEF_DATE_RESPONSE,                     84, "EV_DEF_DATE_RESPONSE") \
    X(EV_REBOOT,                                85, "EV_REBOOT") \
    X(EV_REM_USER_ACK,                          86, "EV_REM_USER_ACK") \
    X(EV_SVC_SHUTDOWN,                          87, "EV_SVC_SHUTDOWN") \
    X(EV_MAX_USER,                              88, "EV_MAX_USER") \
    X(EV_CHALLENGE,                             89, "EV_CHALLENGE") \
    X(EV_SHOW_LOGOUT,                           90, "EV_SHOW_LOGOUT") \
    X(EV_LOGOUT_SCR_TMO,                        91, "EV_LOGOUT_SCR_TMO") \
    X(EV_CMPL_LOGOUT,                           92, "EV_CMPL_LOGOUT") \
    X(EV_CMPL_LOGOUT_SUC,                       93, "EV_CMPL_LOGOUT_SUC") \
    X(EV_TERM_CONFIRM_RESP,                     94, "EV_TERM_CONFIRM_RESP") \
    X(EV_VOK_ERROR,                             95, "EV_VOK_ERROR") \
    X(EV_DISABLE_UAC_RESP,                      96, "EV_DISABLE_UAC_RESP") \
    X(EV_ENABLE_UAC_RESP,                       97, "EV_ENABLE_UAC_RESP") \
    X(EV_FILEDOWNLOAD_CMPL,                     98, "EV_FILEDOWNLOAD_CMPL") \
    X(EV_SND_PRA_REQ,                           99, "EV_SND_PRA_REQ") \
    X(EV_PRA_TMO,                              100, "EV_PRA_TMO") \
    X(EV_CHK4_PRA,                             101, "EV_CHK4_PRA") \
    X(EV_CHK4_PRA_ACTION,                      102, "EV_CHK4_PRA_ACTION") \
    X(EV_CHK4_ERROR,                           103, "EV_CHK4_ERROR") \
    X(EV_CMPL_PRA,                             104, "EV_CMPL_PRA") \
    X(EV_CHK4_CMPL,                            105, "EV_CHK4_CMPL") \
    X(EV_NW_CONFIG_DONE,                       106, "EV_NW_CONFIG_DONE") \
    X(EV_CHK4_RXMT,                            107, "EV_CHK4_RXMT") \
    X(EV_PRA_RXM_TMO,                          108, "EV_PRA_RXM_TMO") \
    X(EV_PRA_HTTP_ERR,                         109, "EV_PRA_HTTP_ERR") \
    X(EV_CHK4_EXIT,                            110, "EV_CHK4_EXIT") \
    X(EV_SND_IPCONFIG_REQ,                     111, "EV_SND_IPCONFIG_REQ") \
    X(EV_LOGIN_CMPL_FAIL,                      112, "EV_LOGIN_CMPL_FAIL") \
    X(EV_CHK_UPDATE,                           113, "EV_CHK_UPDATE") \
    X(EV_POSTURE_ERROR,                        114, "EV_POSTURE_ERROR") \
    X(EV_CHK_DONE,                             115, "EV_CHK_DONE") \
    X(EV_RMD_UPDATE,                           116, "EV_RMD_UPDATE") \
    X(EV_RMD_DONE,                             117, "EV_RMD_DONE") \
    X(EV_CHK_RMD_LIST,                         118, "EV_CHK_RMD_LIST") \
    X(EV_ADT_UPDATE,                           119, "EV_ADT_UPDATE") \
    X(EV_ADT_DONE,                             120, "EV_ADT_DONE") \
    X(EV_POSTURE_READY,                        121, "EV_POSTURE_READY") \
    X(EV_POPUP_REPLY,                          122, "EV_POPUP_REPLY") \
    X(EV_UI_ACTION,                            123, "EV_UI_ACTION") \
    X(EV_INIT_AUDIT,                           124, "EV_INIT_AUDIT") \
    X(EV_UI_RESYNC,                            125, "EV_UI_RESYNC") \
    X(EV_UI_SKIP,                              126, "EV_UI_SKIP") \
    X(EV_UI_RMD,                               127, "EV_UI_RMD") \
    X(EV_UI_RMD_DONE,                          128, "EV_UI_RMD_DONE") \
    X(EV_UI_SAVE_REPORT,                       129, "EV_UI_SAVE_REPORT") \
    X(EV_UI_RESCAN,                            130, "EV_UI_RESCAN") \
    X(EV_TIMEOUT,                              132, "EV_TIMEOUT") \
    X(EV_REDISCOVERY,                          133, "EV_REDISCOVERY") \
    X(EV_CFG_CHANGE,                           134, "EV_CFG_CHANGE") \
    X(EV_SVC_CONNECTED,                        135, "EV_SVC_CONNECTED") \
    X(LOGIN,                                   136, "LOGIN") \
    X(LOGOUT,                                  137, "LOGOUT") \
    X(EV_EXIT,                                 138, "EV_EXIT") \
    X(EV_LOGOUT,                               139, "EV_LOGOUT") \
    X(EV_ENTER,                                140, "EV_ENTER") \
    X(EV_KT_NEW_SESSION,                       142, "EV_KT_NEW_SESSION") \
    X(EV_KT_DOWNLOADER_PLUGIN_CALLBACK,        143, "EV_KT_DOWNLOADER_PLUGIN_CALLBACK") \
    X(EV_KT_INVOKE_DOWNLOADER,                 144, "EV_KT_INVOKE_DOWNLOADER") \
    X(EV_KT_INVOKE_DOWNLOADER_DONE,            145, "EV_KT_INVOKE_DOWNLOADER_DONE") \
    X(EV_KT_RCVD_PKT,                          146, "EV_KT_RCVD_PKT") \
    X(EV_KT_LOGIN_STATUS,                      147, "EV_KT_LOGIN_STATUS") \
    X(EV_KT_TMO,                               148, "EV_KT_TMO") \
    X(EV_KT_VPN_DELAY,                         149, "EV_KT_VPN_DELAY") \
    X(EV_KT_VPN_DELAY_TMO,                     150, "EV_KT_VPN_DELAY_TMO") \
    X(EV_KT_VPN_DELAY_ERROR,                   151, "EV_KT_VPN_DELAY_ERROR") \
    X(EV_KT_CHECK_VER,                         152, "EV_KT_CHECK_VER") \
    X(EV_KT_AGENT_VERSION,                     153, "EV_KT_AGENT_VERSION") \
    X(EV_KT_OPSWAT_VERSION,                    154, "EV_KT_OPSWAT_VERSION") \
    X(EV_KT_UI_CONFIRM,                        155, "EV_KT_UI_CONFIRM") \
    X(EV_KT_SRV_SPN,                           156, "EV_KT_SRV_SPN") \
    X(EV_KT_NEXT,                              157, "EV_KT_NEXT") \
    X(EV_KT_FALLBACK,                          158, "EV_KT_FALLBACK") \
    X(EV_KT_CLEAR_UI,                          159, "EV_KT_CLEAR_UI") \
    X(EV_KT_LOGIN_CHECK,                       160, "EV_KT_LOGIN_CHECK") \
    X(EV_KT_DYNAMIC_URLS,                      161, "EV_KT_DYNAMIC_URLS") \
    X(EV_KT_ENTER_FROM_UNKNOW,                 162, "EV_KT_ENTER_FROM_UNKNOW") \
    X(EV_KT_NEXT_TARGET,                       163, "EV_KT_NEXT_TARGET") \
    X(EV_POSTURE_DONE,                         164, "EV_POSTURE_DONE") \
    X(EV_NW_STATUS_CHANGE,                     165, "EV_NW_STATUS_CHANGE") \
    X(EV_HTTP_DOWNLOAD_DONE,                   166, "EV_HTTP_DOWNLOAD_DONE") \
    X(EV_HTTP_ERROR,                           167, "EV_HTTP_ERROR") \
    X(EV_US_UPDATE_AGENT_RSP,                  168, "EV_US_UPDATE_AGENT_RSP") \
    X(EV_US_UPDATE_CANCEL_RSP,                 169, "EV_US_UPDATE_CANCEL_RSP") \
    X(EV_USR_ACK_UPDATE_ERR,                   170, "EV_USR_ACK_UPDATE_ERR") \
    X(EV_US_UPDATE_OPSWAT_RSP,                 171, "EV_US_UPDATE_OPSWAT_RSP") \
    X(EV_HTTP_AGENT_DOWNLOAD_DONE,             172, "EV_HTTP_AGENT_DOWNLOAD_DONE") \
    X(EV_HTTP_AGENT_DOWNLOAD_ERROR,            173, "EV_HTTP_AGENT_DOWNLOAD_ERROR") \
    X(EV_HTTP_OPSWAT_DOWNLOAD_ERROR,           174, "EV_HTTP_OPSWAT_DOWNLOAD_ERROR") \
    X(EV_HTTP_OPSWAT_DOWNLOAD_DONE,            175, "EV_HTTP_OPSWAT_DOWNLOAD_DONE") \
    X(EV_HTTP_BRAND_DOWNLOAD_DONE,             176, "EV_HTTP_BRAND_DOWNLOAD_DONE") \
    X(EV_BRAND_INSTALL_DONE,                   177, "EV_BRAND_INSTALL_DONE") \
    X(EV_LAUNCH_INSTALLER_RESP,                178, "EV_LAUNCH_INSTALLER_RESP") \
    X(EV_WRITE_OPSWAT_RESP,                    179, "EV_WRITE_OPSWAT_RESP") \
    X(EV_START_MONITOR,                        180, "EV_START_MONITOR") \
    X(EV_MONITOR_DONE,                         181, "EV_MONITOR_DONE") \
    X(EV_USER_REM,                             182, "EV_USER_REM") \
    X(EV_NOTIFY_FAIL,                          183, "EV_NOTIFY_FAIL") \
    X(EV_START_GRACE,                          184, "EV_START_GRACE") \
    X(EV_STOP_GRACE,                           185, "EV_STOP_GRACE") \
    X(EV_CHK4_GRACE,                           186, "EV_CHK4_GRACE") \
    X(EV_START_GRACE_WARNING,                  187, "EV_START_GRACE_WARNING") \
    X(EV_END_GRACE_PHASE1,                     188, "EV_END_GRACE_PHASE1") \
    X(EV_CHK4_STEALTH_WISP,                    190, "EV_CHK4_STEALTH_WISP") \
    X(EV_RMD_DONE_BY_LUAS,                     191, "EV_RMD_DONE_BY_LUAS") \
    X(EV_INVOKE_DOWNLOADER_PLUGIN_COMPLETE,    192, "EV_INVOKE_DOWNLOADER_PLUGIN_COMPLETE") \
    X(EV_RESET,                                193, "EV_RESET") \
    X(EV_DUMMY,                                194, "EV_DUMMY")

enum SMEvent : uint32_t {
#define SM_EVENT_ENUM(id, value, name) id = value,
    SM_EVENT_LIST(SM_EVENT_ENUM)
#undef SM_EVENT_ENUM
};

// Numbers the posture table uses that the name functions have no text for:
// they log as "UNDEFINED_STATE" and "Undefined Event".
constexpr uint32_t PM_MONITORING = 21;
constexpr uint32_t EV_UI_NOTIFICATION_RESCAN = 131;

// Results of actions. Any other value means only what the rows of the machine
// that returns it say.
enum SM_RC : uint32_t {
    SM_RC_SUCCESS = 0,
    SM_RC_FAILURE = 10,
    SM_RC_YES = 32,
    SM_RC_NO = 33,
    // Timer codes: a timer's identity within its machine and the result its
    // timeout action returns.
    SM_RC_TMO_SESSION = 501,
    SM_RC_TMO_PRA = 503,
    SM_RC_TMO_IPCFG = 506,
    SM_RC_TMO_VLAN_DELAY = 507,
    SM_RC_TMO_REM_CHECK = 508,
    SM_RC_TMO_SEARCHING = 509,
    SM_RC_TMO_SESSION_WARN_1 = 510,
    SM_RC_TMO_SESSION_WARN_2 = 511,
    SM_RC_TMO_MONITOR = 512,
    SM_RC_TMO_GRACE_PERIOD = 513,
    SM_RC_TMO_GRACE_NOTI_DELAY = 514,
    SM_RC_TMO_GRACE_END_WARN = 515,
    // Navigation error; an action that returns it also ends the navigation
    // (after the transition of its row).
    SM_RC_NAV_ERROR = 537,
};

// The kinds of session object.
enum SMObjKind : uint32_t {
    SM_KIND_POSTURE = 0,
    SM_KIND_KITE = 1,
};

// "UNDEFINED_STATE" for a number without a name.
const char* smStateToString(uint32_t state);
// "Undefined Event" for a number without a name.
const char* smEventToString(uint32_t event);
