#include "liblutav/Roles.h"

#include <new>

#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "SM/ModuleSM.h"
#include "libkite/NetworkModule.h"
#include "mod_agent/ModuleAgent.h"
#include "mod_posture/ModulePosture.h"
#include "mod_uac/ModuleUac.h"
#include "mod_ui/ModuleUI.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/HttpConnection.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/Target.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "module/TavMsg.h"
#include "sm_helper/SMHelper.h"

namespace {

// One module of a role: its slot, its class name and how it is made.
struct Creator {
    int slot;
    const char* className;
    Module* (*make)(bool elevated);
};

Module* ui(bool) { return new (std::nothrow) ModuleUI(); }
Module* state_machines(bool) { return new (std::nothrow) ModuleSM(); }
Module* timers(bool) { return new (std::nothrow) SMHelper(); }
Module* network(bool) { return new (std::nothrow) NetworkModule(); }
Module* web_network(bool) { return new (std::nothrow) ModuleWebClientNetwork(); }
Module* agent(bool) { return new (std::nothrow) ModuleAgent(); }
Module* posture(bool elevated) { return new (std::nothrow) ModulePosture(elevated); }
Module* elevation(bool) { return new (std::nothrow) ModuleUac(); }

const Creator kUI = {SLOT_UI, "ModuleUI", ui};
const Creator kSM = {SLOT_SM, "ModuleSM", state_machines};
const Creator kTimers = {SLOT_SM_TIMERS, "SMHelper", timers};
const Creator kNetwork = {SLOT_NETWORK, "NetworkModule", network};
const Creator kWebNetwork = {SLOT_NETWORK, "ModuleWebClientNetwork", web_network};
const Creator kAgent = {SLOT_AGENT, "ModuleAgent", agent};
const Creator kPosture = {SLOT_POSTURE, "ModulePosture", posture};
const Creator kUac = {SLOT_ELEVATION, "ModuleUac", elevation};

void delete_modules(Module** slots) {
    for (int i = 0; i < MODULE_SLOT_COUNT; ++i) {
        delete slots[i];
        slots[i] = nullptr;
    }
}

// Creates the modules in slot order; on a failure the ones made so far go.
int create_modules(Module** slots, std::initializer_list<const Creator*> creators, bool elevated) {
    for (const Creator* c : creators) {
        slots[c->slot] = c->make(elevated);
        if (slots[c->slot] == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "createModules", "Failed to create %s", c->className);
            delete_modules(slots);
            return -1;
        }
    }
    return 0;
}

// False (after the warning) when another process holds the role's guard.
bool first_instance(CFirstInstance*& guard, const char* suffix, const char* executable) {
    bool first = false;
    guard = new (std::nothrow) CFirstInstance(&first, suffix);
    if (guard == nullptr) return true;  // no guard: counts as the first
    if (!first)
        QX_LOG(QX_LOG_WARN, "BaseRole::prerun", "Another %s instance is running", executable);
    return first;
}

// Registers the router (once per process) and initialises the modules.
void start_modules(Module** slots, BaseRole* role, int run_mode) {
    if (GlobalUtil::getInstance() == nullptr) GlobalUtil::init(new GlobalUtilImpl(slots, role, run_mode));
    for (int i = 0; i < MODULE_SLOT_COUNT; ++i)
        if (slots[i] != nullptr) slots[i]->initialize();
}

}  // namespace

// ---- AgentRole ----

AgentRole::AgentRole() : BaseRole("lukovaagent") {
    std::string l10n = StoragePath::GetL10nPath();
    qx_bindtextdomain("Lumeno", l10n.c_str());
    qx_textdomain("Lumeno");
}

AgentRole::~AgentRole() { qx_unbind_textdomains(); }

int AgentRole::createModules() {
    return create_modules(m_modules, {&kUI, &kSM, &kTimers, &kNetwork, &kAgent, &kPosture}, false);
}

int AgentRole::prerun() {
    if ((m_result = createModules()) != 0) return m_result;
    start_modules(m_modules, this, 5);
    return m_result;
}

void AgentRole::postrun() { delete_modules(m_modules); }

// ---- WebClientRole ----

WebClientRole::WebClientRole(bool stealth) : BaseRole(""), m_stealth(stealth) {
    QX_LOG(QX_LOG_INFO, "WebClientRole::WebClientRole", "Wisp Stealth mode %d", stealth ? 1 : 0);
    SetStealthWispAgent(stealth);
}

WebClientRole::~WebClientRole() {
    delete_modules(m_modules);
    delete m_guard;
}

int WebClientRole::createModules() {
    return create_modules(m_modules, {&kUI, &kSM, &kTimers, &kWebNetwork, &kPosture}, false);
}

int WebClientRole::prerun() {
    if (!first_instance(m_guard, "", "lukovaweb.exe")) return -1;
    if ((m_result = createModules()) != 0) return m_result;
    start_modules(m_modules, this, 1);
    return m_result;
}

void WebClientRole::postrun() {
    delete m_guard;
    m_guard = nullptr;
}

bool WebClientRole::interceptMessage(uint32_t type, const std::string*) {
    if (type == MSG_PS_READY && !m_postureInvoked) invokePosture();
    return false;
}

void WebClientRole::invokePosture() {
    m_postureInvoked = true;  // one posture session per process
    TavMsgNewSession session;
    discoverKova(session);
    std::string payload;
    if (session.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "WebClientRole::invokePosture", "Failed to encode new session info");
        return;
    }
    GlobalUtil::postMessage(TavMsg(MSG_SS_NEW_SESSION, payload));
    QX_LOG(QX_LOG_DEBUG, "WebClientRole::invokePosture", "%s, %s", msgTypeToString(MSG_SS_NEW_SESSION),
           "New Posture Session");
}

bool WebClientRole::discoverKova(TavMsgNewSession& session) {
    const char* fn = "WebClientRole::discoverKova";
    std::string host, session_id, port;
    if (GetKovaDiscoveryAttr(host, session_id, port) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to extract Kova discovery attributes from package name");
        return false;
    }
    Target target(TARGET_PROVISIONING);
    target.host = host;
    target.setPosturePort(port);
    target.sessionId = session_id;
    target.verifyServer = true;

    discovery_mutex_open();
    cert_mutex_open();
    target.Probe();  // synchronously, on the loop thread
    discovery_mutex_close();
    cert_mutex_close();

    if (target.status != TARGET_STATUS_FOUND && target.status != TARGET_STATUS_INVALID_CERT) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid server (or) Server not found");
        return false;
    }
    session.vok_name = target.getHost();
    session.session_id = target.getSessionId();
    session.posture_port = target.getPosturePort();
    session.posture_domain = target.getPostureDomain();
    session.posture_path = target.getPosturePath();
    session.strPublicKey = target.getPublicKey();
    session.dyn_url = Url::Generate(URL_PROTOCOL_HTTPS, target.getHost(), target.getPosturePort(),
                                    target.getPosturePath());
    session.login_mode = 3;
    session.posture_status = "unknown";
    session.pra_enabled = 0;
    return true;
}

// ---- WebPostureRole ----

WebPostureRole::WebPostureRole() : BaseRole("lukovawispagent") {
    tav_log_init_callback(QX_LOG_ALL, tav_log_redirect);
}

WebPostureRole::~WebPostureRole() {
    qx_log_set_callback(nullptr);
    delete_modules(m_modules);
    delete m_guard;
}

int WebPostureRole::createModules() { return create_modules(m_modules, {&kPosture}, false); }

int WebPostureRole::prerun() {
    if (!first_instance(m_guard, "posture", "lukovawebposture.exe")) return -1;
    if ((m_result = createModules()) != 0) return m_result;
    start_modules(m_modules, this, 2);
    return m_result;
}

void WebPostureRole::postrun() {
    delete_modules(m_modules);
    delete m_guard;
    m_guard = nullptr;
}

// ---- FullPostureRole ----

FullPostureRole::FullPostureRole(bool elevated)
    : BaseRole(elevated ? "ellukovaposture" : "lukovaposture"), m_elevated(elevated) {}

FullPostureRole::~FullPostureRole() {
    delete_modules(m_modules);
    delete m_guard;
}

int FullPostureRole::createModules() {
    if (m_elevated) return create_modules(m_modules, {&kWebNetwork, &kPosture}, true);
    return create_modules(m_modules, {&kWebNetwork, &kAgent, &kPosture, &kUac}, false);
}

int FullPostureRole::prerun() {
    if (!first_instance(m_guard, m_elevated ? "-elevated" : "", "lukovaposture.exe")) return -1;
    if ((m_result = createModules()) != 0) return m_result;
    start_modules(m_modules, this, 3);
    return m_result;
}

void FullPostureRole::postrun() {
    delete_modules(m_modules);
    delete m_guard;
    m_guard = nullptr;
}

// ---- UacRole ----

UacRole::UacRole() : BaseRole("lukovauac") {}

UacRole::~UacRole() {
    delete_modules(m_modules);
    delete m_guard;
}

int UacRole::createModules() { return create_modules(m_modules, {&kUac}, false); }

int UacRole::prerun() {
    if (!first_instance(m_guard, "", "lukovauac.exe")) return -1;
    if ((m_result = createModules()) != 0) return m_result;
    start_modules(m_modules, this, 4);
    return m_result;
}

void UacRole::postrun() {
    delete_modules(m_modules);
    delete m_guard;
    m_guard = nullptr;
}
