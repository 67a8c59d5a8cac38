// The user-interface module (slot 0, message class 0x4) and the UI link: the
// server end that the separate user-interface program connects to,
// 127.0.0.1:60010 in the agent service and 127.0.0.1:60011 in the wisp agent.
// One UI at a time; while it is connected nothing else is accepted.
//
// Towards the UI it forwards the state machines' messages (most of them are
// dropped in stealth mode), builds the preference list itself and, in the
// stealth modes, answers certificate questions and pop-ups in the user's
// place. From the UI it takes the user's messages (connection, preference
// action, certificate reply, pop-up reply, action); any other type is
// logged and dropped.
//
// The UI program runs as the session's user (or root) in the agent service,
// as the wisp agent's own user in the wisp agent; a peer of another account
// is refused before anything it sends is read.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "libcommon/libipc/ipc.h"
#include "module/Module.h"
#include "module/TavMsg.h"

class ModuleUI : public Module {
public:
    ModuleUI();
    ~ModuleUI() override;

    // 0, or 1 when the link cannot be set up.
    int initialize() override;
    int uninitialize() override;
    int handleMessage() override;
};

// The UI link. setup: 0 or -1.
int ui_ipc_setup();
void ui_ipc_close();
void ui_ipc_send(const TavMsg& message);
void ui_ipc_postProcessMessage(const TavMsg& message);
// Sends the message as it is on the UI connection (nothing without one); a
// failed send drops the connection.
void send_ipc_msg(const TavMsg& message);
void send_pref_list();
void send_message_as_popup(const std::string& stepStatusPayload);
// A frame from the UI.
void post_sm_msg(const ipc_frame* frame);
void handle_internal_text(const std::string& payload);
void handle_pref_action(const std::string& payload);
void post_sm_certreply(const std::string& payload);
void post_sm_action(const std::string& payload);
// True while a UI is connected.
bool ui_ipc_connected();
