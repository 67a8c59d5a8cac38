#include "SM/ModuleSM.h"

#include <new>

#include "SM/SMWorkQueue.h"
#include "kite_sm/SMNavKite.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "messages/tav_msg_types.h"
#include "posture_sm/SMNavPosture.h"

namespace {

void queueAndRun(SMObj* obj, uint32_t event)
{
    SMWorkQueue* queue = SMWorkQueue::getInstance();
    queue->push(WorkRequest{obj, event, 0});
    queue->run();
}

}  // namespace

ModuleSM::~ModuleSM()
{
    delete m_kiteManager;
    delete m_authenticator;
}

int ModuleSM::initialize()
{
    if (qx_path_is_wisp_agent()) {
        QX_LOG(QX_LOG_INFO, "ModuleSM::initialize",
               "Skipping KiteManager initialization for Wisp Agent");
        return 0;
    }
    m_kiteManager = new (std::nothrow) KiteManager();
    if (!m_kiteManager) {
        QX_LOG(QX_LOG_ERROR, "ModuleSM::initialize", "Unable to initialize KiteManager");
        return 1;
    }
    m_kiteManager->setPayload("");
    queueAndRun(m_kiteManager, EV_NO_EVENT);
    return 0;
}

int ModuleSM::uninitialize()
{
    return 0;
}

int ModuleSM::handleMessage()
{
    TavMsg message;
    while (nextMessage(&message)) {
        if (msgDestModule(message.type) != static_cast<int32_t>(TAV_MODULE_SM << 24))
            continue;
        switch (message.type & 0x0FF00000u) {
        case 0x09100000u:
        case 0x09300000u:
            dispatchToKite(message);
            break;
        case 0x09200000u:
            dispatchToPosture(message);
            break;
        case 0x09000000u:
            dispatchToPosture(message);
            dispatchToKite(message);
            break;
        default:
            QX_LOG(QX_LOG_ERROR, "ModuleSM::handleMessage", "Received unexpected message %s.",
                   msgTypeToString(message.type));
            break;
        }
    }
    return 0;
}

void ModuleSM::dispatchToPosture(const TavMsg& message)
{
    const uint32_t event = SMNavPosture::msgToEvent(message.type);
    if (event == EV_DUMMY) {
        QX_LOG(QX_LOG_WARN, "ModuleSM::dispatchToPosture", "Unexpected msg received (%s)",
               msgTypeToString(message.type));
        return;
    }

    if (message.type == MSG_SS_NEW_SESSION) {
        // A new session starts on a fresh object that already knows the
        // installed products.
        auto* fresh = new (std::nothrow) Authenticator();
        if (!m_authenticator) {
            m_authenticator = fresh;
        } else if (fresh) {
            fresh->setProductList(m_authenticator->getProductList());
            delete m_authenticator;
            m_authenticator = fresh;
        } else {
            QX_LOG(QX_LOG_ERROR, "ModuleSM::dispatchToPosture",
                   "Cannot create new Authenticator. Skipping new session and using old "
                   "Authenticator");
        }
    } else if (!m_authenticator) {
        // Without a posture session there is nobody to tell of an interface change.
        if (message.type == MSG_NS_INTERFACE_CHANGE)
            return;
        m_authenticator = new (std::nothrow) Authenticator();
    }
    if (!m_authenticator)
        return;

    m_authenticator->setMessageData(message.payload);
    queueAndRun(m_authenticator, event);
}

void ModuleSM::dispatchToKite(const TavMsg& message)
{
    if (!m_kiteManager)
        return;
    const uint32_t event = SMNavKite::msgToEvent(message.type);
    if (event == EV_DUMMY) {
        QX_LOG(QX_LOG_WARN, "ModuleSM::dispatchToKite", "Unexpected msg received (%s)",
               msgTypeToString(message.type));
        return;
    }
    m_kiteManager->setPayload(message.payload);
    queueAndRun(m_kiteManager, event);
}
