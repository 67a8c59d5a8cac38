// What the posture machine's actions share: the session check every action
// makes first, and small senders.
#pragma once

#include <cstdint>
#include <string>

#include "SM/SMObj.h"
#include "libcommon/qx_log.h"
#include "messages/tav_payloads.h"
#include "posture_sm/Authenticator.h"

namespace posture_actions {

// The request's Authenticator; null (logged) when the request names another
// kind of session object.
Authenticator* session(WorkRequest* request);

// Decodes the current message's payload into the struct: 0, or the decoder's
// result (logged with the format, which takes one %d).
template <class T>
int decodeMessage(Authenticator* a, T& out, const char* function, const char* format)
{
    const int rc = out.Decode(a->getMessageData());
    if (rc != 0)
        qx_log(QX_LOG_ERROR, 0, __FILE__, function, __LINE__, format, rc);
    return rc;
}

// MSG_SP_* with a TavMsgPostureCommand.
bool postCommand(Authenticator* a, uint32_t type, int32_t item, const std::string& text);

// The monitor's run mark and clock.
void clearMonitorState(Authenticator* a);

// The step status and slide-up of a session warning, for the current item.
void sessionWarning(Authenticator* a, int minutes);

}  // namespace posture_actions
