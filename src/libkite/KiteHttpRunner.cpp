#include "libkite/KiteHttpRunner.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/libat/at_simple.h"
#include "libcommon/qx_clock.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserLoginMonitor.h"
#include "libcommoncpp/UserSession.h"
#include "libkite/HttpHandler.h"
#include "libkite/WexPluginMgr.h"
#include "libnetmon/NwStateMonitor.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/HttpConnection.h"
#include "libtavcommon/ServerRecordManager.h"
#include "libtavcommon/Target.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "platform/named_event.h"

#ifndef LUKOVA_DEFAULT_DISCOVERY_HOST
#define LUKOVA_DEFAULT_DISCOVERY_HOST "discovery.lumeno.invalid"
#endif

namespace {

const char kResumeEventName[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-SysResumeEvent}";
const char kDefaultPort[] = "8905";
const int64_t kSoonMs = 100;

// First-stage probes of the current round that have not reported yet.
int32_t g_pending = 0;

std::string translated(const char* text) { return qx_gettext_locale(text, GetLULocale().c_str()); }

const std::string& text_no_scan_on_wifi() {
    static const std::string text = translated("System scan not required on current Wi-Fi.");
    return text;
}

const std::string& text_no_connectivity() {
    static const std::string text = translated("Limited or no connectivity.");
    return text;
}

uint64_t config_ms(int key, uint64_t unit, uint64_t fallback) {
    int value = 0;
    if (ConfigData().GetConfigData(key, &value) < 0 || value < 0) return fallback;
    return static_cast<uint64_t>(value) * unit;
}

std::string config_text(int key) {
    std::string text;
    ConfigData().GetConfigData(key, &text);
    return text;
}

// A route's gateway, empty for a route on the link.
std::string gateway_of(const qx_net_route* route) {
    if (!route || !route->next_hop) return {};
    const std::string hop = route->next_hop;
    if (hop == "0.0.0.0" || hop == "::") return {};
    return hop;
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// An IPv4 route to everywhere (no destination, or 0.0.0.0); any IPv6 route.
bool counts_as_default(const qx_net_route* route) {
    if (route->family != QX_NET_FAMILY_INET) return true;
    const std::string destination = text_or_empty(route->destination);
    return destination.empty() || destination == "0.0.0.0";
}

// The adapter's gateway route of the family: the one of the lowest metric
// (the first of equal ones) among those that have a gateway.
const qx_net_route* gateway_route(const qx_net_adapter* adapter, uint32_t family) {
    const qx_net_route* best = nullptr;
    for (qx_dlist* n = adapter->routes; n; n = n->next) {
        auto* r = static_cast<const qx_net_route*>(n->data);
        if (!r || r->family != family || gateway_of(r).empty() || !counts_as_default(r)) continue;
        if (!best || r->metric < best->metric) best = r;
    }
    return best;
}

std::string join_descriptions(const std::list<Target*>& list) {
    std::string out;
    for (const Target* t : list) {
        if (!out.empty()) out += ", ";
        out += t->toString();
    }
    return out;
}

void* probe_task(void* argument) {
    static_cast<Target*>(argument)->Probe();
    return nullptr;
}

// From here on the target is the worker's until its task reports the end.
int spawn_probe(ats_callback callback, Target* target, uint64_t limitMs) {
    target->startedAs = target->toString();
    return ats_spawn(callback, probe_task, target, limitMs);
}

}  // namespace

const char* KiteHttpRunner::defaultDiscoveryHost() { return LUKOVA_DEFAULT_DISCOVERY_HOST; }

int32_t KiteHttpRunner::pendingProbes() { return g_pending; }

KiteHttpRunner::KiteHttpRunner() {
    discovery_mutex_open();
    cert_mutex_open();
}

KiteHttpRunner::~KiteHttpRunner() {
    uninitialize();
    wex.reset();
    ServerRecordManager::ReleaseInstance();
    deleteList(firstStage);
    deleteList(secondStage);
    // Probes that ran past their limit may still be at work and take the
    // mutexes: they stay for the life of the process.
}

// ---- start and end ------------------------------------------------------------

int32_t KiteHttpRunner::initialize() {
    const char* fn = "KiteHttpRunner::initialize";
    wex.reset(new (std::nothrow) WexPluginMgr());
    if (!wex) return -1;
    wex->loadPlugin();

    resumeEvent = plat::named_event_open(kResumeEventName);
    if (!resumeEvent) {
        qx_set_last_error(errno);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "%s", "OpenEvent.");
        return -1;
    }
    if (!plat::named_event_reset(resumeEvent)) {
        qx_set_last_error(errno);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "%s", "ResetEvent.");
    }
    resumeLoopEvent = event_loop_add_event(&KiteHttpRunner::sysResumeEvent_callback, this,
                                           plat::named_event_fd(resumeEvent));
    if (resumeLoopEvent) event_set_flag(resumeLoopEvent, EV_WIN);

    int error = 0;
    monitor = new (std::nothrow) NwStateMonitor(&error);
    if (!monitor || monitor->RegisterCallback(&KiteHttpRunner::onNetworkState, this) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create Network State monitor");
        delete monitor;
        monitor = nullptr;
        return -1;
    }

    UserLoginMonitor* login = UserLoginMonitor::GetInstance();
    if (!login) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create UserLoginMonitor instance");
    } else if (login->RegisterCallback(&KiteHttpRunner::UserLoginMonitorCallback, this) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to register for user login event");
        UserLoginMonitor::ReleaseInstance();
    } else {
        QX_LOG(QX_LOG_INFO, fn, "Registered for user login event");
        loginRegistered = true;
    }

    resetBackoff();
    roundTimer = event_loop_add_timer(&KiteHttpRunner::timer_callback, this, kSoonMs);
    return roundTimer ? 0 : -1;
}

void KiteHttpRunner::uninitialize() {
    if (monitor) {
        monitor->DeRegisterCallback(&KiteHttpRunner::onNetworkState, this);
        delete monitor;
        monitor = nullptr;
    }
    if (wex) wex->unloadPlugin();
    if (resumeLoopEvent) {
        event_delete(resumeLoopEvent);
        resumeLoopEvent = nullptr;
    }
    if (resumeEvent) {
        plat::named_event_close(resumeEvent);
        resumeEvent = nullptr;
    }
    if (roundTimer) {
        event_delete(roundTimer);
        roundTimer = nullptr;
    }
    if (loginRegistered) {
        if (UserLoginMonitor* login = UserLoginMonitor::GetInstance()) {
            login->DeRegisterCallback(&KiteHttpRunner::UserLoginMonitorCallback, this);
            UserLoginMonitor::ReleaseInstance();  // the reference just taken
        }
        UserLoginMonitor::ReleaseInstance();
        loginRegistered = false;
    }
    clearRound();
}

// ---- messages and triggers --------------------------------------------------------

int32_t KiteHttpRunner::processMessage(uint32_t type, const std::string& payload) {
    const char* fn = "KiteHttpRunner::processMessage";
    switch (type) {
        case MSG_SN_NW_STATUS:
            networkMonitoring = payload == "enable";
            QX_LOG(QX_LOG_INFO, fn, "Network monitoring is %s.", networkMonitoring ? "enabled" : "disabled");
            return 0;
        case MSG_NS_KITE_RESTART_SEARCH:
            manualRescan = payload == "ManualRescan";
            // A failed session goes on with the rounds' back-off: a server
            // that answers discovery but fails every session would otherwise
            // be asked again at once, over and over.
            restartDiscovery(true, payload != kRestartAfterFailedSession);
            return 0;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "Unsupported message received %d.", static_cast<int>(type));
            return -1;
    }
}

void KiteHttpRunner::onNetworkState(void* context, int code) {
    if (context && code == 0) static_cast<KiteHttpRunner*>(context)->handleNwStatusChange();
}

void KiteHttpRunner::handleNwStatusChange() {
    const char* fn = "KiteHttpRunner::handleNwStatusChange";
    if (!networkMonitoring) {
        QX_LOG(QX_LOG_INFO, fn, "Network Change ignored");
        return;
    }
    if (monitor && monitor->GetVPNState() == NW_VPN_STATE_DISCONNECTED) {
        QX_LOG(QX_LOG_DEBUG, fn, "VPN connecting: skip discovery until connected");
        return;
    }
    QX_LOG(QX_LOG_INFO, fn, "Network Change detected");
    restartDiscovery(true);
}

void KiteHttpRunner::sysResumeEvent_callback(void* argument, int, loop_event*) {
    const char* fn = "KiteHttpRunner::sysResumeEvent_callback";
    auto* self = static_cast<KiteHttpRunner*>(argument);
    if (!self) return;
    QX_LOG(QX_LOG_INFO, fn, "System resume notification received");
    if (!plat::named_event_reset(self->resumeEvent)) {
        qx_set_last_error(errno);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "%s", "ResetEvent.");
    }
    self->handleNwStatusChange();
}

void KiteHttpRunner::UserLoginMonitorCallback(void* context) {
    if (!context) return;
    QX_LOG(QX_LOG_INFO, "KiteHttpRunner::UserLoginMonitorCallback",
           "Start discovery as a result of user login notification");
    static_cast<KiteHttpRunner*>(context)->restartDiscovery(true);
}

void KiteHttpRunner::timer_callback(void* argument, int kind, loop_event* event) {
    const char* fn = "KiteHttpRunner::timer_callback";
    auto* self = static_cast<KiteHttpRunner*>(argument);
    if (!self) return;
    bool loggedOn = false;
    if (IsUserLoggedOn(&loggedOn) != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to obtain loggedIn user info, aborting discovery.");
        event_set_active(event, 0);
        return;
    }
    if (!loggedOn) {
        QX_LOG(QX_LOG_WARN, fn, "User is not Logged in, aborting discovery.");
        event_set_active(event, 0);
        return;
    }
    if (kind == EV_TIMER) self->startNoMntStageDiscovery();
}

// ---- back-off and restart -------------------------------------------------------------

void KiteHttpRunner::resetBackoff() {
    backoffLimit = config_ms(kCfgBackOffTimerLimit, 1000, 30000);
    periodicInterval = config_ms(kCfgPeriodicProbing, 600000, 1800000);
    interval = 5000;
    nextRoundAt = qx_tick_count_ms();
}

void KiteHttpRunner::increaseBackoffTimer() {
    const uint64_t old = interval;
    if (interval <= 8000)
        interval += 1000;
    else
        interval += interval / 2;
    if (interval > backoffLimit) interval = periodicInterval;
    if (interval == 0) {
        nextRoundAt = kNoMoreRounds;
        return;
    }
    if (old / 1000 != interval / 1000)
        QX_LOG(QX_LOG_INFO, "KiteHttpRunner::increaseBackoffTimer", "Probe interval changed from %llu sec to %llu sec.",
               static_cast<unsigned long long>(old / 1000), static_cast<unsigned long long>(interval / 1000));
    nextRoundAt = qx_tick_count_ms() + interval;
    event_set_interval(roundTimer, static_cast<int64_t>(interval));
}

void KiteHttpRunner::clearRound() {
    delete currentServer;
    currentServer = nullptr;
    // A cancelled task still reports its end: its target goes then.
    for (int handle : firstStageTasks) ats_cancel(handle);
    firstStageTasks.clear();
    g_pending = 0;
    if (mntTask > 0) ats_cancel(mntTask);
    mntTask = 0;
    deleteList(secondStage);
    mntStageRunning = false;
}

void KiteHttpRunner::restartDiscovery(bool announce, bool freshBackoff) {
    const char* fn = "KiteHttpRunner::restartDiscovery";
    QX_LOG(QX_LOG_DEBUG, fn, "Restarting Discovery");
    announceChange = announce;
    HttpHandler::clearCertAccepted();
    LegacyHeadend::ClearLegacyHeadends();
    clearRound();
    if (freshBackoff) {
        resetBackoff();
    } else if (nextRoundAt != kNoMoreRounds) {
        const uint64_t now = qx_tick_count_ms();
        QX_LOG(QX_LOG_INFO, fn, "The posture session failed; next probe in %llu sec.",
               static_cast<unsigned long long>(nextRoundAt > now ? (nextRoundAt - now + 999) / 1000 : 0));
    }
    // The first round announces the search at once and then waits for
    // nextRoundAt.
    event_set_interval(roundTimer, kSoonMs);
    event_set_active(roundTimer, 1);
}

// ---- stage one -------------------------------------------------------------------------

void KiteHttpRunner::startNoMntStageDiscovery() {
    const char* fn = "KiteHttpRunner::startNoMntStageDiscovery";
    if (announceChange) {
        const std::string payload = manualRescan ? "ManualRescan" : "";
        GlobalUtil::postMessage(TavMsg(MSG_NS_INTERFACE_CHANGE, payload));
        QX_LOG(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(MSG_NS_INTERFACE_CHANGE), "Starting HTTP Discovery");
        manualRescan = false;
        announceChange = false;
    }
    if (g_pending > 0) return;
    if (nextRoundAt == kNoMoreRounds) {
        QX_LOG(QX_LOG_INFO, fn, "Stopping HTTP discovery");
        event_set_active(roundTimer, 0);
        return;
    }
    const uint64_t now = qx_tick_count_ms();
    if (now < nextRoundAt) {
        event_set_interval(roundTimer, static_cast<int64_t>(nextRoundAt - now));
        return;
    }
    Target::refreshProbeQuery();
    if (collectNoMntTargets() != 0 || firstStage.empty()) {
        increaseBackoffTimer();
        return;
    }
    firstStageTasks.clear();
    discovery_mutex_lock();
    discovery_probe_map_clear();
    discovery_mutex_release();
    g_pending = 0;
    for (Target* target : firstStage) {
        const int handle = spawn_probe(&KiteHttpRunner::taskCallback, target, kFirstStageLimitMs);
        if (handle > 0) {
            ++g_pending;
            firstStageTasks.push_back(handle);
        } else {
            QX_LOG(QX_LOG_ERROR, fn, "Start No MnT stage discovery : Thread returned failure with code (%d), Error <%s>",
                   handle, ats_errcode2str(handle));
            delete target;
        }
    }
    firstStage.clear();
    increaseBackoffTimer();
    // Without a probe under way no answer would start the next round: the
    // timer stays armed for it.
    if (g_pending > 0) event_set_active(roundTimer, 0);
}

void KiteHttpRunner::postSearching(const std::string& text) {
    GlobalUtil::postMessage(TavMsg(MSG_NS_RONDO_SEARCHING, text));
    QX_LOG(QX_LOG_DEBUG, "KiteHttpRunner::postSearching", "%s, %s", msgTypeToString(MSG_NS_RONDO_SEARCHING),
           text.c_str());
}

int32_t KiteHttpRunner::collectNoMntTargets() {
    const char* fn = "KiteHttpRunner::collectNoMntTargets";
    const std::string& noWifiScan = text_no_scan_on_wifi();
    const std::string& noConnectivity = text_no_connectivity();
    deleteList(firstStage);

    std::string status;
    int32_t result = 0;
    int wifi4 = 0, nonWifi4 = 0, wifi6 = 0, nonWifi6 = 0;
    bool bestIsWifi4 = false, bestIsWifi6 = false, vpn = false;
    std::string best4, best6;

    qx_dlist* adapters = qx_net_adapter_list_with_routes2(QX_NET_FAMILY_ANY, false);
    if (!adapters) {
        status = noConnectivity;
        result = -1;
    } else {
        uint32_t bestMetric4 = 0x7FFFFFFF, bestMetric6 = 0x7FFFFFFF;
        for (qx_dlist* n = adapters; n && !vpn; n = n->next) {
            auto* a = static_cast<qx_net_adapter*>(n->data);
            if (!a) continue;
            QX_LOG(QX_LOG_DEBUG, fn, "adapter %s, operStatus=%d, wifi=%s", text_or_empty(a->description),
                   static_cast<int>(a->oper_status), a->wireless ? "yes" : "no");
            if (a->oper_status != QX_NET_OPER_UP) continue;
            if (qx_net_is_vpn_adapter(a)) {
                vpn = true;
                if (const qx_net_route* r = gateway_route(a, QX_NET_FAMILY_INET)) {
                    best4 = gateway_of(r);
                    QX_LOG(QX_LOG_DEBUG, fn, "VPN: gateway %s, destination=%s, metric=%d", best4.c_str(),
                           text_or_empty(r->destination), static_cast<int>(r->metric));
                }
                if (const qx_net_route* r = gateway_route(a, QX_NET_FAMILY_INET6)) {
                    best6 = gateway_of(r);
                    QX_LOG(QX_LOG_DEBUG, fn, "VPN: v6 gateway %s, destination=%s, metric=%d", best6.c_str(),
                           text_or_empty(r->destination), static_cast<int>(r->metric));
                }
                break;
            }
            for (qx_dlist* r = a->routes; r; r = r->next) {
                auto* route = static_cast<qx_net_route*>(r->data);
                const std::string gateway = gateway_of(route);
                if (gateway.empty()) continue;
                const std::string destination = text_or_empty(route->destination);
                if (route->family == QX_NET_FAMILY_INET) {
                    if (!counts_as_default(route)) continue;
                    QX_LOG(QX_LOG_TRACE, fn, "router %s, destination=%s, metric=%d", gateway.c_str(),
                           destination.c_str(), static_cast<int>(route->metric));
                    ++(a->wireless ? wifi4 : nonWifi4);
                    if (route->metric < bestMetric4) {
                        bestMetric4 = route->metric;
                        best4 = gateway;
                        bestIsWifi4 = a->wireless != 0;
                    }
                } else if (route->family == QX_NET_FAMILY_INET6) {
                    QX_LOG(QX_LOG_TRACE, fn, "v6 route %s, destination=%s, metric=%d", gateway.c_str(),
                           destination.c_str(), static_cast<int>(route->metric));
                    ++(a->wireless ? wifi6 : nonWifi6);
                    if (route->metric < bestMetric6) {
                        bestMetric6 = route->metric;
                        best6 = gateway;
                        bestIsWifi6 = a->wireless != 0;
                    }
                }
            }
        }
        qx_net_adapter_list_free(adapters);

        const bool counted = wifi4 + nonWifi4 + wifi6 + nonWifi6 > 0;
        if (!vpn && (!counted || (best4.empty() && best6.empty()))) {
            status = noConnectivity;
            result = -3;
        } else if (!vpn &&
                   isPrimaryInterfaceNoneDot1xWifi(bestIsWifi4, bestIsWifi6, nonWifi4, wifi4, nonWifi6, wifi6)) {
            status = noWifiScan;
            result = -3;
        } else {
            if (!best4.empty()) {
                QX_LOG(QX_LOG_DEBUG, fn, "IPv4 Default gateway: %s", best4.c_str());
                addToTargetList(best4, TARGET_REDIRECTION);
            }
            if (!best6.empty()) {
                QX_LOG(QX_LOG_DEBUG, fn, "IPv6 Default gateway: %s", best6.c_str());
                addToTargetList(best6, TARGET_REDIRECTION);
            }
            addToTargetList(defaultDiscoveryHost(), TARGET_REDIRECTION);
            const std::string configured = config_text(kCfgDiscoveryHost);
            if (!configured.empty())
                addToTargetList(configured, TARGET_REDIRECTION);
            else
                QX_LOG(QX_LOG_TRACE, fn, "DiscoveryHost is not set.");
            addPreviouslyConnectedHeadendsToTargetList(TARGET_AUTH_STATUS);
            if (firstStage.empty()) {
                status = noConnectivity;
                result = -3;
            }
        }
    }

    // In stealth mode with notification only the first round says why it
    // found nothing to probe.
    if (!status.empty() && !(IsStealthWithNotification() && interval > 5000)) postSearching(status);
    if (!firstStage.empty()) {
        QX_LOG(QX_LOG_DEBUG, fn, "Probing no MNT stage targets (#%d): %s", static_cast<int>(firstStage.size()),
               join_descriptions(firstStage).c_str());
        if (vpn)
            QX_LOG(QX_LOG_DEBUG, fn, "Active VPN found");
        else
            QX_LOG(QX_LOG_DEBUG, fn,
                   "#wifi=%d, #nonWifi=%d, #wifi6=%d, #nonWifi6=%d, bestDefaultRouteIsWifi=%d, bestDefaultRoute6IsWifi=%d",
                   wifi4, nonWifi4, wifi6, nonWifi6, bestIsWifi4 ? 1 : 0, bestIsWifi6 ? 1 : 0);
    } else {
        QX_LOG(QX_LOG_DEBUG, fn,
               "No target, #wifi=%d, #nonWifi=%d, #wifi6=%d, #nonWifi6=%d, bestDefaultRouteIsWifi=%d, "
               "bestDefaultRoute6IsWifi=%d",
               wifi4, nonWifi4, wifi6, nonWifi6, bestIsWifi4 ? 1 : 0, bestIsWifi6 ? 1 : 0);
    }
    return result;
}

bool KiteHttpRunner::isPrimaryInterfaceNoneDot1xWifi(bool bestIsWifi4, bool bestIsWifi6, int nonWifi4, int wifi4,
                                                      int nonWifi6, int wifi6) {
    const char* fn = "KiteHttpRunner::isPrimaryInterfaceNoneDot1xWifi";
    if (wex && wex->isLoaded() && wex->isWexRunningAndEnabled()) {
        QX_LOG(QX_LOG_DEBUG, fn, "WEX is running and enabled.");
        if (!wex->isOpenWifi()) return false;
        if (!bestIsWifi4 && nonWifi4 > 0) {
            QX_LOG(QX_LOG_DEBUG, fn, "WEX is running and enabled. Vpn on unsecure wifi.");
            return false;
        }
        return true;
    }
    int operate = 0;
    if (ConfigData().GetConfigData(kCfgOperateOnNonDot1XWireless, &operate) >= 0 && operate == 1) {
        QX_LOG(QX_LOG_DEBUG, fn, "Operate on non-dot1x wireless");
        return false;
    }
    int count = 0;
    const int active = qx_net_wlan_dot1x_active(&count);
    if (active > 0 && ((nonWifi4 == 0 && wifi4 > 0) || (nonWifi6 == 0 && wifi6 > 0))) return true;
    if (active > 0 && (bestIsWifi4 || bestIsWifi6)) {
        QX_LOG(QX_LOG_INFO, fn, "Primary interface is non-dot1x wifi");
        return true;
    }
    int wireless = 0, dot1x = 1;
    if (qx_net_get_dot1x_state("", &wireless, &dot1x) == 0 && wireless == 1 && dot1x == 0) return true;
    return false;
}

// ---- target lists -------------------------------------------------------------------

void KiteHttpRunner::deleteList(std::list<Target*>& list) {
    for (Target* t : list) delete t;
    list.clear();
}

bool KiteHttpRunner::pushToTargetList(std::list<Target*>& list, Target* target) {
    for (const Target* t : list) {
        if (t->address == target->address && t->host == target->host && t->posturePort == target->posturePort &&
            t->statusPath == target->statusPath && t->ngDiscoveryPath == target->ngDiscoveryPath) {
            QX_LOG(QX_LOG_WARN, "KiteHttpRunner::pushToTargetList", "Discarding %s as it is already present",
                   target->toString().c_str());
            delete target;
            return false;
        }
    }
    list.push_back(target);
    return true;
}

int32_t KiteHttpRunner::addToTargetList(const std::string& value, uint32_t type) {
    const char* fn = "KiteHttpRunner::addToTargetList";
    if (type != TARGET_REDIRECTION && type != TARGET_NG_DISCOVERY) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid probe type");
        return -1;
    }
    if (value == "0.0.0.0") {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid headend IP");
        return -1;
    }
    auto* target = new (std::nothrow) Target(type);
    if (!target) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to allocate memory for target %s", value.c_str());
        return -1;
    }
    target->owner = this;
    if (type == TARGET_REDIRECTION) {
        target->address = value;
        pushToTargetList(firstStage, target);
        return 0;
    }
    target->host = Url::GetHostFromPeer(value);
    const uint16_t port = Url::GetPortFromPeer(value);
    target->posturePort = port != 0 ? std::to_string(port) : kDefaultPort;
    target->ngDiscoveryPath = "/auth/ng-discovery";
    pushToTargetList(secondStage, target);
    return 0;
}

void KiteHttpRunner::addPreviouslyConnectedHeadendsToTargetList(uint32_t type) {
    const char* fn = "KiteHttpRunner::addPreviouslyConnectedHeadendsToTargetList";
    if (type != TARGET_AUTH_STATUS && type != TARGET_NG_DISCOVERY) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid probe type");
        return;
    }
    ServerRecordManager* manager = ServerRecordManager::GetInstance();
    if (!manager || manager->getRecords().empty()) {
        QX_LOG(QX_LOG_WARN, fn, "No previously connected headends found");
        return;
    }
    for (const ServerRecord& record : manager->getRecords()) {
        // The record's file may come from the user's own folder: only a
        // server that discovery could have found is asked.
        if (!Target::isAcceptableHost(record.getPrimary()) || !Target::isValidPort(record.getPort()) ||
            record.getStatusPath().empty() || record.getStatusPath()[0] != '/' ||
            record.getNgDiscoveryPath().empty() || record.getNgDiscoveryPath()[0] != '/') {
            QX_LOG(QX_LOG_WARN, fn, "Ignoring %s", record.toString().c_str());
            continue;
        }
        auto* target = new (std::nothrow) Target(type);
        if (!target) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to allocate Target");
            return;
        }
        target->owner = this;
        target->host = record.getPrimary();
        target->posturePort = record.getPort();
        target->statusPath = record.getStatusPath();
        target->ngDiscoveryPath = record.getNgDiscoveryPath();
        std::string backups;
        for (const std::string& b : record.getBackups()) backups += (backups.empty() ? "" : ",") + b;
        if (type == TARGET_AUTH_STATUS) {
            target->backupServers = backups;
            pushToTargetList(firstStage, target);
        } else if (pushToTargetList(secondStage, target)) {
            addBackupServersToTargetList(backups, *target);
        }
    }
}

void KiteHttpRunner::addBackupServersToTargetList(const std::string& backups, const Target& source) {
    const char* fn = "KiteHttpRunner::addBackupServersToTargetList";
    if (source.probeType != TARGET_NG_DISCOVERY) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid probe type");
        return;
    }
    std::list<std::string> names;
    if (!backups.empty()) SplitString(backups, names, ",");
    for (const std::string& name : names) {
        // The names come from the record file: only a host that the rules
        // allow becomes a server to ask.
        if (!Target::isAcceptableHost(name)) {
            QX_LOG(QX_LOG_WARN, fn, "Ignoring backup server %s", name.c_str());
            continue;
        }
        auto* target = new (std::nothrow) Target(TARGET_NG_DISCOVERY);
        if (!target) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to allocate Target");
            return;
        }
        target->owner = this;
        target->host = name;
        target->posturePort = source.posturePort;
        target->statusPath = source.statusPath;
        target->ngDiscoveryPath = source.ngDiscoveryPath;
        pushToTargetList(secondStage, target);
    }
}

// ---- stage two ---------------------------------------------------------------------------

int32_t KiteHttpRunner::collectMntTargets() {
    const char* fn = "KiteHttpRunner::collectMntTargets";
    deleteList(secondStage);
    const std::string callHome = config_text(kCfgCallHomeList);
    if (callHome.empty()) {
        QX_LOG(QX_LOG_TRACE, fn, "Call Home list is not set in profile.");
    } else {
        std::list<std::string> items;
        SplitString(callHome, items, ",");
        for (const std::string& item : items)
            if (!item.empty()) addToTargetList(item, TARGET_NG_DISCOVERY);
    }
    addPreviouslyConnectedHeadendsToTargetList(TARGET_NG_DISCOVERY);
    if (!secondStage.empty()) {
        bool hasDefaultPort = false;
        for (const Target* t : secondStage) hasDefaultPort = hasDefaultPort || t->posturePort == kDefaultPort;
        if (!hasDefaultPort) addToTargetList(secondStage.front()->host, TARGET_NG_DISCOVERY);
    }
    addToTargetList(defaultDiscoveryHost(), TARGET_NG_DISCOVERY);
    if (secondStage.empty()) {
        QX_LOG(QX_LOG_DEBUG, fn, "No MNT Stage targets found.");
        return -1;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Probing MNT stage targets (#%d): %s", static_cast<int>(secondStage.size()),
           join_descriptions(secondStage).c_str());
    return 0;
}

void KiteHttpRunner::startMntStageDiscovery() {
    if (collectMntTargets() != 0) {
        QX_LOG(QX_LOG_DEBUG, "KiteHttpRunner::startMntStageDiscovery", "No MNT stage targets available.");
        return;
    }
    mntStageRunning = true;
    probeNextMntTarget();
}

void KiteHttpRunner::probeNextMntTarget() {
    const char* fn = "KiteHttpRunner::probeNextMntTarget";
    while (!secondStage.empty()) {
        Target* target = secondStage.front();
        secondStage.pop_front();
        const int handle = spawn_probe(&KiteHttpRunner::taskCallback, target, kSecondStageLimitMs);
        if (handle > 0) {
            mntTask = handle;
            QX_LOG(QX_LOG_DEBUG, fn, "Probing Mnt stage %s", target->startedAs.c_str());
            return;
        }
        QX_LOG(QX_LOG_ERROR, fn, "Probing next MnT target : Thread returned failure with code (%d) Error <%s>", handle,
               ats_errcode2str(handle));
        delete target;
    }
    mntTask = 0;
    mntStageRunning = false;
}

// ---- answers ---------------------------------------------------------------------------

void KiteHttpRunner::taskCallback(void* context, int outcome, void*) {
    auto* target = static_cast<Target*>(context);
    if (!target) return;
    // A released task's target goes, whether or not its runner is still there.
    if (outcome == ATS_DONE_AFTER_CANCEL) {
        delete target;
        return;
    }
    if (!target->owner) {
        QX_LOG(QX_LOG_ERROR, "KiteHttpRunner::http_discovery_callback", "Could not get KiteHttpRunner");
        return;
    }
    target->owner->http_discovery_callback(target, outcome);
}

void KiteHttpRunner::http_discovery_callback(Target* target, int outcome) {
    const char* fn = "KiteHttpRunner::http_discovery_callback";
    if (outcome == ATS_DONE_AFTER_CANCEL) {
        delete target;
        return;
    }
    // Read before the target may go.
    const bool secondStageTarget = target->probeType == TARGET_NG_DISCOVERY;
    if (outcome == ATS_DONE) {
        if (validateTarget(target) != 0) delete target;
    } else if (outcome == ATS_TIMED_OUT) {
        // The probe goes on and may be writing the target.
        QX_LOG(QX_LOG_INFO, fn, "Time out for %s", target->startedAs.c_str());
    } else {
        return;
    }

    if (secondStageTarget) {
        mntTask = 0;
        if (currentServer) {
            deleteList(secondStage);
            mntStageRunning = false;
        } else {
            probeNextMntTarget();
        }
        return;
    }
    if (currentServer) return;
    if (g_pending == 0) {
        QX_LOG(QX_LOG_WARN, fn, "Ignoring response from previous round probe");
        return;
    }
    --g_pending;
    if (g_pending > 0) {
        QX_LOG(QX_LOG_TRACE, fn, "Still %d more probe(s) to respond", g_pending);
        return;
    }
    if (!mntStageRunning) startMntStageDiscovery();
    QX_LOG(QX_LOG_INFO, fn, "Enabling next round timer");
    event_set_interval(roundTimer, kSoonMs);
    event_set_active(roundTimer, 1);
}

int32_t KiteHttpRunner::validateTarget(Target* target) {
    const char* fn = "KiteHttpRunner::validateTarget";
    if (!target) return -8;
    switch (target->status) {
        case TARGET_STATUS_LEGACY:
            postSearching(translated("Bypassing Lumeno scan.\nYour network is configured to use Ostrel TAV Agent."));
            return -1;
        case TARGET_STATUS_WISP_AGENT:
            postSearching(translated("Bypassing Lumeno scan.\nYour network is configured to use Ostrel Wisp Agent."));
            return -1;
        case TARGET_STATUS_UNAUTHORIZED:
            postSearching(translated("Unauthorized policy server.\nLimited or no network access."));
            return -1;
        case TARGET_STATUS_FOUND:
            break;
        default:
            return -8;
    }
    if (!currentServer) {
        currentServer = target;
        invokePosture();
        return 0;
    }
    const Target* current = currentServer;
    if (target->probeType <= current->probeType) {
        QX_LOG(QX_LOG_DEBUG, fn, "Ignore the PSN %s <%s>, current is from %s <%s>", target->host.c_str(),
               target->postureStatus.c_str(), current->host.c_str(), current->postureStatus.c_str());
        return -1;
    }
    if (target->host == current->host && target->postureStatus == current->postureStatus) {
        QX_LOG(QX_LOG_DEBUG, fn, "Ignore the same PSN %s <%s> discovered, current is from %s <%s>",
               target->host.c_str(), target->postureStatus.c_str(), current->host.c_str(),
               current->postureStatus.c_str());
        return -1;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Discovered a new PSN %s <%s>, changed from %s <%s>", target->host.c_str(),
           target->postureStatus.c_str(), current->host.c_str(), current->postureStatus.c_str());
    delete currentServer;
    currentServer = target;
    invokePosture();
    return 0;
}

void KiteHttpRunner::invokePosture() {
    const char* fn = "KiteHttpRunner::invokePosture";
    Target* t = currentServer;
    QX_LOG(QX_LOG_INFO, fn, "Invoking posture for %s", t->toString().c_str());
    t->SaveTargetToServerRecord();
    TavMsgRondoSession s;
    s.kova_fqdn = t->host;
    s.posture_port = t->posturePort;
    s.posture_domain = t->postureDomain;
    s.posture_status = t->postureStatus;
    s.posture_path = t->posturePath;
    s.session_id = t->sessionId;
    s.config_uri = t->configUri;
    s.lupack_uri = t->packageUri;
    s.lupack_port = t->packagePort;
    s.lupack_ver = t->packageVersion;
    s.pra_enabled = !t->praConfig.empty() && t->praConfig != "0" ? 1 : 0;
    std::string encoded, text;
    if (s.Encode(encoded) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to encode new target info");
        return;
    }
    GlobalUtil::postMessage(TavMsg(MSG_NS_RONDO_NEW_SESSION, encoded));
    s.ToText(text);
    QX_LOG(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(MSG_NS_RONDO_NEW_SESSION), text.c_str());
    event_set_active(roundTimer, 0);
}
