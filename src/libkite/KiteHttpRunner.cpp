#include "libkite/KiteHttpRunner.h"

#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"

KiteHttpRunner::KiteHttpRunner() = default;
KiteHttpRunner::~KiteHttpRunner() = default;

int32_t KiteHttpRunner::initialize() { return 0; }
void KiteHttpRunner::uninitialize() {}

int32_t KiteHttpRunner::processMessage(uint32_t type, const std::string&) {
    QX_LOG(QX_LOG_ERROR, "KiteHttpRunner::processMessage", "Unsupported message received %d.", static_cast<int>(type));
    return -1;
}
