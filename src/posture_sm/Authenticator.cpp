#include "posture_sm/Authenticator.h"

#include "posture_sm/SMNavPosture.h"
#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"

Authenticator::Authenticator() : SMObj(SM_KIND_POSTURE, PM_INIT) {}

Authenticator::~Authenticator() = default;

SMNav* Authenticator::getSMNav()
{
    return SMNavPosture::getInstance();
}

void Authenticator::timerPrc(uint32_t type, int32_t code, uint32_t interval,
                             const std::string& name)
{
    TavMsgTimer request;
    request.sm = 1;
    request.return_code = code;
    request.ev_str = name;
    request.interval = interval;
    TavMsg message(type, "");
    if (request.Encode(message.payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::timerPrc", "Failed to encode %s",
               msgTypeToString(type));
        return;
    }
    std::string text;
    request.ToText(text);
    GlobalUtil::postMessage(message);
    QX_LOG(QX_LOG_DEBUG, "Authenticator::timerPrc", "%s, %s", msgTypeToString(type), text.c_str());
}
