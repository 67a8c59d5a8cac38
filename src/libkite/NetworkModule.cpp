#include "libkite/NetworkModule.h"

#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"

namespace {

void not_handled(const char* function, const TavMsg& message) {
    QX_LOG(QX_LOG_DEBUG, function, "%s (%zu bytes) dropped: no handler in this build",
           msgTypeToString(message.type), message.payload.size());
}

}  // namespace

NetworkModule::NetworkModule() = default;
NetworkModule::~NetworkModule() = default;

int NetworkModule::initialize() { return 0; }
int NetworkModule::uninitialize() { return 0; }

int NetworkModule::handleMessage() {
    TavMsg message;
    while (nextMessage(&message)) {
        if (msgDestModule(message.type) != static_cast<int32_t>(TAV_MODULE_NETWORK << 24)) continue;
        switch (msgDestSubUnit(message.type)) {
            case 1:
            case 4: toRunner(message); break;
            case 2: toHttpHandler(message); break;
            default: break;
        }
    }
    return 0;
}

void NetworkModule::toRunner(const TavMsg& message) { not_handled("KiteHttpRunner::processMessage", message); }

void NetworkModule::toHttpHandler(const TavMsg& message) {
    not_handled("HttpHandler::processMessage", message);
}

ModuleWebClientNetwork::ModuleWebClientNetwork() = default;
ModuleWebClientNetwork::~ModuleWebClientNetwork() = default;

int ModuleWebClientNetwork::initialize() { return 0; }
int ModuleWebClientNetwork::uninitialize() { return 0; }

int ModuleWebClientNetwork::handleMessage() {
    TavMsg message;
    while (nextMessage(&message)) {
        if (message.type == MSG_SN_IPCONFIG_REQ) {
            refreshIp(message);
        } else if (msgDestSubUnit(message.type) == 2 &&
                   msgDestModule(message.type) == static_cast<int32_t>(TAV_MODULE_NETWORK << 24)) {
            toHttpHandler(message);
        } else {
            QX_LOG(QX_LOG_ERROR, "ModuleWebClientNetwork::handleMessage", "Unexpected msg received (%s)",
                   msgTypeToString(message.type));
        }
    }
    return 0;
}

void ModuleWebClientNetwork::toHttpHandler(const TavMsg& message) {
    not_handled("HttpHandler::processMessage", message);
}

void ModuleWebClientNetwork::refreshIp(const TavMsg& message) {
    not_handled("ModuleWebClientNetwork::refreshIp", message);
}
