// The elevation module (slot 6, message class 0xE) and the elevation link,
// 127.0.0.1:60015.
//
// In the user posture process (run mode 3) it is the way to the elevation
// helper: for the first message it starts the helper ("lukovauac.exe
// --uac", with administrator rights) unless it runs, connects to it and
// passes the message on; while the connection is being made the latest
// message waits. In the helper (run mode 4, "--uac") it serves the link, one
// posture process at a time, and starts or stops the elevated posture
// process on request. The helper lives on between its clients.
//
// A refused connection attempt is retried after a pause that grows from a
// quarter of a second to five seconds (the helper may still be starting, or
// its user still answering the elevation prompt). After an established
// connection is lost, the next message starts the link again (the helper
// first, when it is gone).
//
// Who may be at the other end: the helper takes root or the session's user
// running the product's "lukovaposture.exe", and from it only MSG_PC_*; the
// posture process takes a listener of root, and nothing from it.
//
// Loop thread only.
#pragma once

#include <cstdint>

#include "module/Module.h"
#include "module/TavMsg.h"

class ModuleUac : public Module {
public:
    ModuleUac();
    ~ModuleUac() override;

    // 0; 1 without a message router or when the link cannot be set up.
    int initialize() override;
    int uninitialize() override;
    // 0 when the queue is empty; 1 when it stops on a failure: the starts
    // queued are answered as failed (MSG_EP_LOST), any other message stays
    // (tried again at the next post).
    int handleMessage() override;

    // The helper's single-instance guard is held.
    static bool is_uacmaster_running();
    // 0, or the launcher's error.
    static int launch_uacmaster();

private:
    int failStarts();

    uint32_t m_runMode = 0;
    bool m_linkStarted = false;
};

// The elevation link: 0 or -1.
int uac_ipc_setup(uint32_t run_mode);
int uac_ipc_client_setup();
int uac_ipc_send(const TavMsg& message);
void uac_ipc_close();
// The posture process's connection is made.
bool uac_ipc_connected();
