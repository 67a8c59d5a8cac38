#include "liblutav/IdleModule.h"

#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"

IdleModule::IdleModule(const char* name) : m_name(name) {}

IdleModule::~IdleModule() = default;

int IdleModule::initialize() {
    QX_LOG(QX_LOG_DEBUG, "IdleModule::initialize", "%s initialized", m_name);
    return 0;
}

int IdleModule::uninitialize() { return 0; }

int IdleModule::handleMessage() {
    TavMsg message;
    while (nextMessage(&message))
        QX_LOG(QX_LOG_DEBUG, "IdleModule::handleMessage", "%s dropped %s (%zu bytes)", m_name,
               msgTypeToString(message.type), message.payload.size());
    return 0;
}
