// The posture module (slot 5, message class 0x7) and the posture link.
//
// Relay mode, in the agent service (run mode 5, serving 127.0.0.1:60012) and
// the wisp agent (run mode 1, 60013): carries the posture messages between
// the state machines of its process and the posture processes. The first
// connection is the user posture process, the second (agent service only)
// its elevated twin. It also starts the user posture process: at start-up
// when a user is logged on, at a log-on, after a full recycle and after the
// user posture process has gone.
//
// Engine mode, in the posture processes (run modes 3 and 2, clients of 60012
// and 60013): each command becomes one operation of the posture engine,
// whose results go back over the link.
//
// Who may be at the other end, and which message types each end takes from
// the link:
//   agent service:  root or the session's user running the product's
//                   "lukovaposture.exe"; the second (elevated) connection
//                   root only. From the user connection the posture
//                   process's results (MSG_PS_*) and its work for the
//                   elevated process (MSG_PE_*); from the elevated one its
//                   results (MSG_PS_*, MSG_EP_*).
//   wisp agent:     its own user; MSG_PS_* and MSG_PE_*.
//   posture processes: a listener of root (the wisp posture process: of its
//                   own user). The user posture process takes MSG_SP_*,
//                   MSG_PP_CHECK_IF_NOT_ELEVATED and MSG_EP_*; the elevated
//                   one MSG_PE_* and MSG_PP_CHECK_IF_NOT_ELEVATED; the wisp
//                   posture process MSG_SP_* and MSG_PP_CHECK_IF_NOT_ELEVATED.
// When the elevated process leaves the link, the agent service tells the user
// posture process (MSG_EP_LOST), whose engine then ends the work that process
// was given.
// Anything else is logged and dropped.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "libcommon/libipc/ipc.h"
#include "messages/tav_payloads.h"
#include "module/Module.h"
#include "module/TavMsg.h"

class Posture;
class DownloaderPluginHelper;

// The recycle payloads that the posture state machine and the UI link send
// with MSG_SP_RECYCLE_POSTURE.
extern const std::string kPostureSoftReset;  // "soft_reset"
extern const std::string kPostureTerminate;  // "terminate"

class ModulePosture : public Module {
public:
    // elevated: true only in the elevated posture process (also handed to
    // SetElevatedPosture).
    explicit ModulePosture(bool elevated);
    ~ModulePosture() override;

    // 0, or 1 for run mode 0 and a link that cannot be set up.
    int initialize() override;
    int uninitialize() override;
    // 0; 1 after the elevated process found itself connected first (it ends).
    int handleMessage() override;

    // The engine's callbacks; both return 0.
    static uint32_t postureCB(TavMsgPostureResult* result, bool monitor);
    static uint32_t remediationCB(int id, int status, std::string url);
    // 0 when handled, 1 when the payload does not decode or the request does
    // not encode.
    int downloaderCallBackStatus(const std::string& payload);
    void sendProductQueryInfoMessage();
    static void sendRemediationUpdateMessage();
    // Registered for the user log-on notification: starts the user posture
    // process.
    static void userLoginMonitorCallback(void* context);

    Posture* engine() const { return m_engine; }

private:
    void relayMessage(const TavMsg& message);
    // false: stop draining (the process ends).
    bool engineMessage(const TavMsg& message);
    void commandMessage(const TavMsg& message);
    void invokeDownloader(const std::string& payload);
    void completeFileDownload(const std::string& payload);

    uint32_t m_runMode = 0;
    bool m_downloaderInvoked = false;
    Posture* m_engine;
    DownloaderPluginHelper* m_downloader = nullptr;
};

// The posture link. setup: 0 or -1.
int posture_ipc_setup(uint32_t run_mode);
void posture_ipc_send(const TavMsg& message);
void posture_ipc_close();
void posture_ipc_recycle(bool full);
void posture_ipc_con_lost(ipc_channel* channel);

// The consecutive soft resets counted by the relay (for tests and logs).
uint32_t posture_soft_reset_count();
