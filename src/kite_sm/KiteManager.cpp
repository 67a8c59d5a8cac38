#include "kite_sm/KiteManager.h"

#include "kite_sm/SMNavKite.h"
#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"

KiteManager::KiteManager() : SMObj(SM_KIND_KITE, KT_UNKNOWN) {}

KiteManager::~KiteManager() = default;

SMNav* KiteManager::getSMNav()
{
    return SMNavKite::getInstance();
}

void KiteManager::timerPrc(uint32_t type, int32_t code, uint32_t interval,
                           const std::string& name)
{
    TavMsgTimer request;
    request.sm = 0;
    request.return_code = code;
    request.ev_str = name;
    request.interval = interval;
    TavMsg message(type, "");
    if (request.Encode(message.payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "KiteManager::timerPrc", "Failed to encode %s",
               msgTypeToString(type));
        return;
    }
    std::string text;
    request.ToText(text);
    GlobalUtil::postMessage(message);
    QX_LOG(QX_LOG_DEBUG, "KiteManager::timerPrc", "%s, %s", msgTypeToString(type), text.c_str());
}
