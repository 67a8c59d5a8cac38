#include "libkite/NetworkModule.h"

#include "libcommon/qx_log.h"
#include "libkite/KiteHttpRunner.h"
#include "libvmon/VlanMonitorSvc.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"

namespace {

bool for_network(uint32_t type) {
    return msgDestModule(type) == static_cast<int32_t>(TAV_MODULE_NETWORK << 24);
}

}  // namespace

NetworkModule::NetworkModule() : m_runner(std::make_unique<KiteHttpRunner>()), m_handler(std::make_unique<HttpHandler>()) {}

NetworkModule::~NetworkModule() {
    HttpConnection::uninitialize();
    m_handler.reset();
    m_runner.reset();
}

int NetworkModule::initialize() {
    const char* fn = "NetworkModule::initialize";
    if (HttpConnection::initialize() != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "HttpConnection initialization failed");
        HttpConnection::uninitialize();
        return 1;
    }
    if (m_runner->initialize() != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "KiteHttpRunner initialization failed");
        m_runner->uninitialize();
        HttpConnection::uninitialize();
        return 1;
    }
    return 0;
}

int NetworkModule::uninitialize() { return 0; }

int NetworkModule::handleMessage() {
    TavMsg message;
    while (nextMessage(&message)) {
        if (!for_network(message.type)) continue;
        switch (msgDestSubUnit(message.type)) {
            case 1:
            case 4: m_runner->processMessage(message.type, message.payload); break;
            case 2: m_handler->processMessage(message); break;
            default: break;
        }
    }
    return 0;
}

ModuleWebClientNetwork::ModuleWebClientNetwork() : m_handler(std::make_unique<HttpHandler>()) {
    // The pins of the handler's connection are kept under this mutex.
    cert_mutex_open();
}

ModuleWebClientNetwork::~ModuleWebClientNetwork() {
    HttpConnection::uninitialize();
    m_handler.reset();
    cert_mutex_close();
}

int ModuleWebClientNetwork::initialize() {
    if (HttpConnection::initialize() != 0) {
        QX_LOG(QX_LOG_ERROR, "ModuleWebClientNetwork::initialize", "HttpConnection initialization failed");
        return 1;
    }
    return 0;
}

int ModuleWebClientNetwork::uninitialize() { return 0; }

int ModuleWebClientNetwork::handleMessage() {
    TavMsg message;
    while (nextMessage(&message)) {
        if (message.type == MSG_SN_IPCONFIG_REQ) {
            refreshIp(message);
        } else if (msgDestSubUnit(message.type) == 2 && for_network(message.type)) {
            m_handler->processMessage(message);
        } else {
            QX_LOG(QX_LOG_ERROR, "ModuleWebClientNetwork::handleMessage", "Unexpected msg received (%s)",
                   msgTypeToString(message.type));
        }
    }
    return 0;
}

void ModuleWebClientNetwork::refreshIp(const TavMsg& message) {
    const char* fn = "ModuleWebClientNetwork::refreshIp";
    TavMsgIpConfigRequest request;
    if (request.Decode(message.payload) != 0) return;
    QX_LOG(QX_LOG_DEBUG, fn, "Received MSG_SN_IPCONFIG_REQ message.");
    const bool refreshed = VlanMonitorSvc::RefreshIP(request.mac);
    GlobalUtil::postMessage(TavMsg(MSG_NS_IPCONFIG_RESP, refreshed ? "success" : "failure"));
    QX_LOG(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(MSG_NS_IPCONFIG_RESP), "IPConfig done");
}
