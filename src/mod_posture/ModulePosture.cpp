/*
 * Runs both ends of the posture link and, in the posture processes, drives the posture engine. A
 * relay mode listens, launches the user posture process, gives each accepted connection a place as
 * user or elevated, and passes messages on. An engine mode connects to the relay, turns commands
 * into engine calls and sends the results of the engine's callbacks back. Both share process-wide
 * state, so a process has one link, and the mode stored at set-up decides which messages a channel
 * may bring. A timer and a process watch cover the time between a launch and the connection that
 * should follow.
 */
#include "mod_posture/ModulePosture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "libDownloaderPlugin/DownloaderPluginHelper.h"
#include "libcommon/eventloop/eventloop.h"
#include "libcommon/qx_child.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_process.h"
#include "libcommoncpp/UserLoginMonitor.h"
#include "libcommoncpp/UserSession.h"
#include "libposture/Posture.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/StoragePath.h"
#include "mod_posture/SessionPolicy.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "module/LinkPeer.h"
#include "module/PostureLauncher.h"

// Payloads of MSG_SP_RECYCLE_POSTURE. The relay passes soft_reset on to the posture process, but
// acts on terminate itself and sends an empty payload in its place.
const std::string kPostureSoftReset = "soft_reset";
const std::string kPostureTerminate = "terminate";

namespace {

// Relays listen and engines connect: mode 1 pairs with mode 2 on port 60013, mode 5 with mode 3 on
// port 60012.
constexpr uint32_t kRelayWisp = 1;
constexpr uint32_t kEngineWisp = 2;
constexpr uint32_t kEngineFull = 3;
constexpr uint32_t kRelayAgent = 5;

// Keeps the destination class and the destination sub-unit of a type: 0x07170003 becomes
// 0x07100000, which is work for the elevated process.
constexpr uint32_t kSubUnitMask = 0x0FF00000;
constexpr uint32_t kPostureUnit0 = 0x07000000;
constexpr uint32_t kPostureUnit1 = 0x07100000;

constexpr uint32_t kMaxSoftResets = 10;

// The posture link of this process.
struct PostureLink {
    uint32_t runMode = 0;
    ipc_channel* server = nullptr;
    ipc_channel* user = nullptr;      // the client channel in a posture process
    ipc_channel* elevated = nullptr;
    // Set while this link holds the log-on listener, so that posture_ipc_close gives the reference
    // back just once.
    bool loginRegistered = false;
};

PostureLink g_link;
// Written by the constructor and process-wide, because the link filters and the static engine
// callbacks have no object to ask.
bool g_elevated = false;
uint32_t g_softResets = 0;
// Filled by remediationCB or from an answer of the elevated process; sendRemediationUpdateMessage
// sends whatever stands here.
TavMsgRemediationUpdate g_lastRemediation;
// Holds the policy that elevated work is checked against. It is filled from a start message and
// cleared by each recycle.
SessionPolicy g_sessionPolicy;  // relay mode

void ipc_svr_cb(void* argument, int event, ipc_channel* channel);
void ipc_con_cb(void* argument, int event, ipc_channel* channel);

bool is_relay(uint32_t mode) { return mode == kRelayWisp || mode == kRelayAgent; }

// Four bits each: 0x07170003 gives 7 for the destination and 7 for the source.
uint32_t dest_class(uint32_t type) { return (type >> 24) & 0xF; }
uint32_t src_class(uint32_t type) { return (type >> 16) & 0xF; }

// ---- what each end takes from the link --------------------------------------

// Sent by a posture process's posture module: its results to the state
// machines (MSG_PS_*), work for the elevated process (MSG_PE_*, from the
// user posture process) and the elevated process's answers (MSG_EP_*).
bool from_user_posture(uint32_t t)
{
    if (src_class(t) != TAV_MODULE_POSTURE)
        return false;
    // Sub-unit 0 is the user process and 1 the elevated one. Only the direction 0 to 1 passes
    // here, so the user process cannot send answers in the elevated one's name.
    return dest_class(t) == TAV_MODULE_SM ||
           (dest_class(t) == TAV_MODULE_POSTURE && msgDestSubUnit(t) == 1 && msgSrcSubUnit(t) == 0);
}

bool from_elevated_posture(uint32_t t)
{
    if (src_class(t) != TAV_MODULE_POSTURE)
        return false;
    return dest_class(t) == TAV_MODULE_SM ||
           (dest_class(t) == TAV_MODULE_POSTURE && msgDestSubUnit(t) == 0 && msgSrcSubUnit(t) == 1);
}

// Sent by the relay to a posture process.
bool to_posture_process(uint32_t t)
{
    // Both kinds of posture process have to take this message: an elevated one that has been given
    // the user's place learns of it this way and ends.
    if (t == MSG_PP_CHECK_IF_NOT_ELEVATED)
        return true;
    // An elevated process takes work from the user process and nothing from the state machines
    // directly.
    if (g_elevated)  // its work: MSG_PE_*
        return dest_class(t) == TAV_MODULE_POSTURE && msgDestSubUnit(t) == 1 && src_class(t) == TAV_MODULE_POSTURE &&
               msgSrcSubUnit(t) == 0;
    if (dest_class(t) != TAV_MODULE_POSTURE || msgDestSubUnit(t) != 0)
        return false;
    if (src_class(t) == TAV_MODULE_SM)  // MSG_SP_*
        return true;
    // The elevated process's answers, relayed to the user posture process.
    return g_link.runMode == kEngineFull && src_class(t) == TAV_MODULE_POSTURE && msgSrcSubUnit(t) == 1;
}

// A relay chooses the filter by the place the connection holds, not by what the message says of
// its sender. A channel in neither place gets nothing through.
bool link_accepts(const ipc_channel* channel, uint32_t type)
{
    if (!is_relay(g_link.runMode))
        return to_posture_process(type);
    if (channel == g_link.user)
        return from_user_posture(type);
    if (channel == g_link.elevated)
        return from_elevated_posture(type);
    return false;
}

// ---- the user log-on notification ---------------------------------------------

UserLoginMonitor* g_loginMonitor = nullptr;

// A reference on the process's log-on listener with the module's callback
// registered; neither failure fails the set-up.
bool register_user_login()
{
    const char* fn = "posture_ipc_setup";
    UserLoginMonitor* monitor = UserLoginMonitor::GetInstance();
    if (!monitor) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create UserLoginMonitor instance");
        return false;
    }
    if (monitor->RegisterCallback(&ModulePosture::userLoginMonitorCallback, nullptr) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to register for user login event");
        // Gives back the reference that GetInstance took; release_user_login would not do it, as
        // g_loginMonitor is still unset.
        UserLoginMonitor::ReleaseInstance();
        return false;
    }
    g_loginMonitor = monitor;
    return true;
}

void release_user_login()
{
    if (g_loginMonitor) {
        // Taken off with the same function and context it was registered with, and before the
        // reference goes, since the monitor may not outlive that.
        g_loginMonitor->DeRegisterCallback(&ModulePosture::userLoginMonitorCallback, nullptr);
        g_loginMonitor = nullptr;
        UserLoginMonitor::ReleaseInstance();
    }
    g_link.loginRegistered = false;
}

void take_default_locale()
{
    // An empty default leaves the locale in force as it is. Both callers do this before they
    // launch the user posture process.
    const std::string locale = GetDefaultLocale();
    if (!locale.empty())
        SetLULocale(locale);
}

void send_on(ipc_channel* channel, const TavMsg& message)
{
    // An empty place is null, so callers can name a place without checking that someone is
    // connected.
    if (channel)
        link_send(channel, message);
}

// Errors of the engine side go to the state machines as plain text.
void error_report(const std::string& text)
{
    // Sends over the link, while post_local_error posts inside the relay's own process.
    QX_LOG(QX_LOG_ERROR, "ModulePosture::handleMessage", "%s", text.c_str());
    posture_ipc_send(TavMsg(MSG_PS_ERROR, text));
}

// A policy the engine refuses (cut short, malformed, too large or deep, or
// empty) is reported, never evaluated: a pass over no requirements, or over
// the previous policy's, would report a machine as examined that was not.
bool loadPolicy(Posture& engine, const std::string& policy, bool monitor)
{
    // False tells the caller to skip the check or the monitor that was to use this policy; the
    // report has gone out by then.
    if (engine.PopulateData(policy, monitor) == 0)
        return true;
    error_report(monitor ? "Failed to load the monitor policy" : "Failed to load the posture policy");
    return false;
}

void post_local_error(const char* text)
{
    GlobalUtil::postMessage(TavMsg(MSG_PS_ERROR, text));
}

// ---- starting the user posture process again --------------------------------

// A user posture process that cannot be started, or that ends before its
// link is up, is started again after a pause that doubles each time, up to
// a minute, until one has its link.
constexpr int64_t kFirstRetryMs = 1000;
constexpr int64_t kLongestRetryMs = 60000;
constexpr int64_t kWatchMs = 500;  // how often a started process is looked at

// One timer does two jobs in turn, told apart by retrying: wait for the next attempt, or look at a
// process already started. The pause outlives both and goes back to its first value in
// relaunch_stop.
struct Relaunch {
    loop_event* timer = nullptr;
    uint64_t loop = 0;      // the loop the timer belongs to
    bool retrying = false;  // the timer starts the next attempt (else it watches)
    int64_t pause = kFirstRetryMs;
};

Relaunch g_relaunch;

void relaunch_cb(void*, int kind, loop_event* timer);

// Arms the shared timer and replaces whatever it was set for.
void relaunch_in(int64_t ms, bool retrying)
{
    g_relaunch.retrying = retrying;
    // The handle is used again only in the loop it was made in. One from an earlier loop is dead,
    // so a new timer is added and the loop's serial noted with it.
    if (g_relaunch.timer && g_relaunch.loop == event_loop_serial()) {
        event_set_interval(g_relaunch.timer, ms);
        return;
    }
    g_relaunch.timer = event_loop_add_timer(relaunch_cb, nullptr, ms);
    g_relaunch.loop = event_loop_serial();
}

// The link is up, or nothing is to be started any more.
void relaunch_stop()
{
    // A timer of a loop that has gone went with it.
    if (g_relaunch.timer && g_relaunch.loop == event_loop_serial())
        event_delete(g_relaunch.timer);
    // Also puts the pause back to 1000 ms, so later trouble starts with a short wait again.
    g_relaunch = Relaunch{};
}

void retry_later(const char* fn, const char* why)
{
    QX_LOG(QX_LOG_ERROR, fn, "%s; launching it again in %lld s", why,
           static_cast<long long>(g_relaunch.pause / 1000));
    relaunch_in(g_relaunch.pause, true);
    // Doubled after use: the waits run 1, 2, 4, 8, 16 and 32 s, then 60 s, because 64000 is cut to
    // 60000.
    g_relaunch.pause = std::min(g_relaunch.pause * 2, kLongestRetryMs);
}

// Launches the user posture process and watches it until its link is up.
void start_user_posture(const char* fn)
{
    // A launch that works proves just that the process started, so it is watched as well. The
    // pause is not reset here; a process that starts and ends at once therefore still meets
    // growing waits.
    if (launch_user_posture() != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to launch lukovaposture");
        retry_later(fn, "The user posture process did not start");
        return;
    }
    relaunch_in(kWatchMs, false);
}

void relaunch_cb(void*, int kind, loop_event*)
{
    const char* fn = "posture_relaunch";
    if (kind != EV_TIMER)
        return;
    // Two reasons to stop: the user process has connected, or there is no listener left for it to
    // connect to.
    if (g_link.user || !g_link.server) {
        relaunch_stop();
        return;
    }
    if (g_relaunch.retrying) {
        // The timer is armed anew in here for either outcome, as a watch or as the next wait.
        start_user_posture(fn);
        return;
    }
    // A process that runs but has not connected yet is left alone and looked at again when the
    // timer next fires.
    if (!is_posture_process_running(false))
        retry_later(fn, "The user posture process ended before its link was up");
}

// A user posture process that has just left its link may still be on its
// way out; it is waited for (and stopped, when it will not end) before the
// next one starts, or the launcher would refuse to start a second copy.
void relaunch_user_posture()
{
    if (is_posture_process_running(false))
        terminate_posture(false);
    start_user_posture("posture_ipc_con_lost");
}

// ---- the elevated process on its way (engine side) --------------------------------

// The elevated posture process that the agent or the helper has started for
// this process's work (MSG_EP_LAUNCHED), watched until it connects
// (MSG_EP_READY). One that ends first will never answer: the work waiting for
// it fails as for one lost after connecting (MSG_EP_LOST).
struct LaunchWatch {
    loop_event* event = nullptr;
    uint64_t loop = 0;  // the loop the event belongs to
    int fd = -1;        // readable once the process has ended
    uint32_t pid = 0;
};

LaunchWatch g_launch;

// Can be called with nothing watched: the event is null then and the descriptor -1.
void launch_watch_stop()
{
    // The event goes before its descriptor is closed, so the loop does not keep watching a number
    // that may be given out again.
    if (g_launch.event && g_launch.loop == event_loop_serial())
        event_delete(g_launch.event);
    if (g_launch.fd >= 0)
        close(g_launch.fd);
    g_launch = LaunchWatch{};
}

void elevated_never_connected(uint32_t pid)
{
    QX_LOG(QX_LOG_ERROR, "posture_launch_watch", "The elevated posture process (%d) ended before it connected",
           static_cast<int>(pid));
    // Posted to this process's own queue, where engineMessage treats it like a loss reported over
    // the link.
    GlobalUtil::postMessage(TavMsg(MSG_EP_LOST, ""));
}

void launch_ended_cb(void*, int, loop_event*)
{
    // Read first, because launch_watch_stop resets the whole record and the log would show pid 0.
    const uint32_t pid = g_launch.pid;
    launch_watch_stop();
    elevated_never_connected(pid);
}

void launch_watch_start(const std::string& payload)
{
    // There is one watch at a time, and a new report replaces the old one even when it turns out
    // to be unreadable.
    launch_watch_stop();
    uint32_t pid = 0;
    uint64_t started = 0;
    if (!parse_elevated_launch(payload, &pid, &started)) {
        QX_LOG(QX_LOG_ERROR, "posture_launch_watch", "Unexpected elevated launch report (%s)", payload.c_str());
        return;
    }
    // The start time goes along with the pid, as a pid alone can come to mean another process.
    const int fd = qx_child::watch_end(static_cast<pid_t>(pid), started);
    // No descriptor counts as a process that has already ended, so the waiting work fails now
    // instead of waiting for a connection.
    if (fd < 0) {
        elevated_never_connected(pid);
        return;
    }
    g_launch.event = event_loop_add_event(launch_ended_cb, nullptr, fd);
    if (!g_launch.event) {
        // The descriptor has not been stored in g_launch yet, so launch_watch_stop could not close
        // it later.
        close(fd);
        return;
    }
    event_set_flag(g_launch.event, EV_WIN);
    g_launch.loop = event_loop_serial();
    g_launch.fd = fd;
    g_launch.pid = pid;
}

// ---- channel callbacks ----------------------------------------------------------

void ipc_svr_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_svr_cb";
    // The order of arrival gives the place: the first connection becomes the user process, the
    // next the elevated one. A place that falls empty goes to whoever comes next.
    switch (event) {
    case IPC_EV_ACCEPTED: {
        ipc_channel* c = ipc_accept(channel, ipc_con_cb, nullptr);
        if (!c) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to accept new posture IPC connection (%d)", ipc_get_error(channel));
            post_local_error("EV_ACCEPT");
            return;
        }
        // The agent's relay takes the session's users, the wisp relay just its own. Who does not
        // fit is turned away before being given a place.
        const std::vector<uint32_t> uids =
            g_link.runMode == kRelayAgent ? link_session_uids() : std::vector<uint32_t>{getuid()};
        if (!link_peer_uid_in(c, uids, "posture")) {
            ipc_free(c);
            return;
        }
        if (!g_link.user) {
            g_link.user = c;
            // Ends both the watch and any waiting attempt, now that the user link is up.
            relaunch_stop();
            QX_LOG(QX_LOG_INFO, fn, "Message to check if the first IPC connection is from 'lukovaposture' is sent.");
            // Coming first does not prove which process it is. The user process answers with
            // MSG_PS_READY, while an elevated one ends itself.
            send_on(c, TavMsg(MSG_PP_CHECK_IF_NOT_ELEVATED, ""));
        } else if (!g_link.elevated) {
            // The elevated posture process runs as root, nothing else.
            if (g_link.runMode == kRelayAgent && !link_peer_uid_in(c, {0}, "elevated posture")) {
                ipc_free(c);
                return;
            }
            g_link.elevated = c;
            QX_LOG(QX_LOG_INFO, fn, "New elevated posture IPC connection");
            // Posted rather than sent: it comes back through relayMessage, which passes it to the
            // user posture process, whose engine then knows that its helper is there.
            GlobalUtil::postMessage(TavMsg(MSG_EP_READY, ""));
            // With both places taken the listener is switched off. posture_ipc_recycle and
            // posture_ipc_con_lost switch it on again when a place falls empty.
            ipc_set_active(channel, 0);
        } else {
            // Both places are taken: a third connection has nothing to do.
            QX_LOG(QX_LOG_ERROR, fn, "Closing a third posture IPC connection");
            ipc_free(c);
        }
        return;
    }
    case IPC_EV_ERROR:
        QX_LOG(QX_LOG_ERROR, fn, "Posture IPC server error %d", ipc_get_error(channel));
        post_local_error("EV_ERROR");
        return;
    case 5:
        return;
    default:
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected event in posture IPC server callback (%d)", event);
        post_local_error("EV_TIMER");
        return;
    }
}

// Serves connected channels at both ends. Events other than data and errors are ignored, so an
// engine does nothing on connecting and waits for the relay's first message.
void ipc_con_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_con_cb";
    if (event == IPC_EV_DATA) {
        // Reads until no frame is left, as one event can stand for several.
        for (;;) {
            ipc_frame* frame = nullptr;
            const int rc = ipc_recv(channel, &frame);
            if (rc != 0) {
                QX_LOG(QX_LOG_ERROR, fn, "posture IPC disconnected (%d, %d)", rc, ipc_get_error(channel));
                // The channel may be freed in here, so it must not be read again.
                posture_ipc_con_lost(channel);
                return;
            }
            if (!frame)
                return;
            TavMsg message = link_message(frame);
            free(frame);
            if (link_accepts(channel, message.type))
                GlobalUtil::postMessage(message);
            else
                link_log_dropped("posture", message);
        }
    }
    if (event == IPC_EV_ERROR) {
        QX_LOG(QX_LOG_ERROR, fn, "posture IPC disconnected (%d, %d)", event, ipc_get_error(channel));
        posture_ipc_con_lost(channel);
    }
}

}  // namespace

// ---- the link ---------------------------------------------------------------------

int posture_ipc_setup(uint32_t run_mode)
{
    const char* fn = "posture_ipc_setup";
    // Stored before the first channel exists, because the filters and callbacks read it. Old
    // channels have to be closed by now, since their pointers are overwritten below.
    g_link.runMode = run_mode;
    if (is_relay(run_mode)) {
        g_link.server = ipc_new(ipc_svr_cb, nullptr);
        if (!g_link.server) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to create posture IPC server.");
            return -1;
        }
        // The user posture process is the product's own executable, the
        // session's accounts are checked as each peer comes. The wisp posture
        // process runs as the wisp agent's own user.
        if (run_mode == kRelayAgent)
            link_set_session_peer(g_link.server, {StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe")});
        else
            link_set_peer(g_link.server, {getuid()}, {});
        const char* endpoint = run_mode == kRelayWisp ? "127.0.0.1:60013" : "127.0.0.1:60012";
        const int rc = ipc_open(g_link.server, endpoint, IPC_MODE_SERVER);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to open posture IPC server (%d)", rc);
            posture_ipc_close();
            return -1;
        }
        // Outside the wisp agent a later log-on starts the posture process through this callback,
        // which matters when nobody is logged on yet.
        if (!qx_path_is_wisp_agent()) {
            g_link.loginRegistered = register_user_login();
            if (g_link.loginRegistered)
                QX_LOG(QX_LOG_INFO, fn, "Registered for user login event");
        }
        // Posture processes that already run are ended before the launch, as the launcher refuses
        // to start a second copy.
        qx_process_terminate_by_name("lukovaposture.exe");
        bool logged_on = false;
        // If this cannot be found out, it counts as nobody logged on; the set-up still succeeds
        // and launches nothing.
        if (IsUserLoggedOn(&logged_on) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to obtain the logged in user information");
            logged_on = false;
        }
        if (logged_on) {
            // A first launch that fails is tried again; the link stays open.
            take_default_locale();
            start_user_posture(fn);
        }
        return 0;
    }
    if (run_mode == kEngineWisp || run_mode == kEngineFull) {
        // In an engine the user place holds the channel to the relay, and that goes for the
        // elevated process too.
        g_link.user = ipc_new(ipc_con_cb, nullptr);
        if (!g_link.user) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to create posture IPC client.");
            return -1;
        }
        // The agent service runs as root; the wisp agent as this user. (A
        // process of another user cannot see the executable of a root
        // listener, and one of the same user gains nothing by another name.)
        link_set_peer(g_link.user, {run_mode == kEngineFull ? 0u : static_cast<uint32_t>(getuid())}, {});
        const char* endpoint = run_mode == kEngineWisp ? "127.0.0.1:60013" : "127.0.0.1:60012";
        const int rc = ipc_open(g_link.user, endpoint, IPC_MODE_CLIENT);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to connect to the posture IPC server (%d)", rc);
            posture_ipc_close();
            return -1;
        }
        return 0;
    }
    QX_LOG(QX_LOG_ERROR, fn, "Failed to setup posture IPC due to unsupported mode (%d)", static_cast<int>(run_mode));
    return 0;
}

void posture_ipc_send(const TavMsg& message)
{
    // Only the agent's relay has two processes to choose between: types that mask to 0x07100000 go
    // to the elevated one, all others to the user process. In the other modes everything goes out
    // on the user channel.
    ipc_channel* c = g_link.runMode == kRelayAgent && (message.type & kSubUnitMask) == kPostureUnit1 ? g_link.elevated
                                                                                                     : g_link.user;
    // A message for a process that is not connected is dropped.
    send_on(c, message);
}

void posture_ipc_close()
{
    // The timer and the watch go first, so that neither acts on a link being taken down. The whole
    // function can run on a link that is half built or already closed, as failed set-ups do.
    relaunch_stop();
    launch_watch_stop();
    ipc_free(g_link.server);
    ipc_free(g_link.user);
    ipc_free(g_link.elevated);
    g_link.server = g_link.user = g_link.elevated = nullptr;
    if (g_link.loginRegistered)
        release_user_login();
}

void posture_ipc_recycle(bool full)
{
    // Both forms drop the elevated connection and let the listener accept again. The full form
    // also ends the user posture process, and starts a new one if the listener is still there.
    ipc_free(g_link.elevated);
    g_link.elevated = nullptr;
    if (g_link.server)
        ipc_set_active(g_link.server, 1);
    if (!full)
        return;
    // Freed before the process is ended, so its going is not taken for a lost link, which would
    // start a second relaunch.
    ipc_free(g_link.user);
    g_link.user = nullptr;
    terminate_posture(false);
    if (!g_link.server)
        GlobalUtil::DeferredAbort();  // "terminate": this process ends too
    else
        start_user_posture("posture_ipc_recycle");
}

void posture_ipc_con_lost(ipc_channel* channel)
{
    // An empty place is null as well and would match a null channel in the comparisons below.
    if (!channel)
        return;
    if (channel == g_link.elevated) {
        ipc_free(g_link.elevated);
        g_link.elevated = nullptr;
        if (g_link.server)
            ipc_set_active(g_link.server, 1);
        // Whatever the user posture process handed to it will not be answered.
        QX_LOG(QX_LOG_ERROR, "posture_ipc_con_lost", "The elevated posture process has left its link");
        send_on(g_link.user, TavMsg(MSG_EP_LOST, ""));
        return;
    }
    // A channel that holds neither place has no state here to clear.
    if (channel != g_link.user)
        return;
    ipc_free(g_link.user);
    g_link.user = nullptr;
    // Without a listener this is a posture process, and the lost channel was its link to the
    // agent.
    if (!g_link.server) {
        // A posture process ends when it loses the agent.
        GlobalUtil::DeferredAbort();
        return;
    }
    // The elevated process worked for the user process that has gone, so its connection goes too.
    ipc_free(g_link.elevated);
    g_link.elevated = nullptr;
    ipc_set_active(g_link.server, 1);
    relaunch_user_posture();
}

// Between 0 and 9: the reset that would make it 10 sets it back to 0.
uint32_t posture_soft_reset_count()
{
    return g_softResets;
}

// ---- the module ---------------------------------------------------------------------

ModulePosture::ModulePosture(bool elevated)
    : m_engine(new Posture(&ModulePosture::postureCB, &ModulePosture::remediationCB))
{
    // Set for the whole process before a link exists, since the filters depend on it from the
    // first message on.
    g_elevated = elevated;
    SetElevatedPosture(elevated);
}

ModulePosture::~ModulePosture()
{
    // The link closes before the engine that its messages are meant for is deleted.
    uninitialize();
    delete m_engine;
}

int ModulePosture::initialize()
{
    m_runMode = static_cast<uint32_t>(GlobalUtil::getRunMode());
    if (m_runMode == 0)
        return 1;
    // Closes an old link first, as posture_ipc_setup would overwrite its channels without freeing
    // them.
    uninitialize();
    if (posture_ipc_setup(m_runMode) != 0) {
        uninitialize();
        return 1;
    }
    return 0;
}

int ModulePosture::uninitialize()
{
    posture_ipc_close();
    return 0;
}

// Returns 1 when engineMessage asks to stop, which leaves the rest of the queue unread, and
// otherwise 0 once the queue is empty.
int ModulePosture::handleMessage()
{
    TavMsg message;
    while (nextMessage(&message)) {
        switch (m_runMode) {
        case kRelayWisp:
        case kRelayAgent:
            relayMessage(message);
            break;
        case kEngineWisp:
        case kEngineFull:
            if (!engineMessage(message))
                return 1;
            break;
        default:
            error_report("unsupported posture mode (" + std::to_string(static_cast<int>(m_runMode)) + ")");
            break;
        }
    }
    return 0;
}

namespace {

// The policy the state machines gave the posture process in this session,
// and whether the elevated work a posture process asks for is of it.
bool relay_admits(const TavMsg& message)
{
    const char* fn = "ModulePosture::relayMessage";
    // Four types carry a policy or ask for elevated work; everything else passes without being
    // decoded.
    if (message.type != MSG_SP_START_CHK && message.type != MSG_SP_START_DYN_LSN && message.type != MSG_PE_CHK &&
        message.type != MSG_PE_RMD)
        return true;
    TavMsgPostureCommand command;
    if (command.Decode(message.payload) != 0) {
        if (message.type == MSG_PE_CHK || message.type == MSG_PE_RMD) {
            QX_LOG(QX_LOG_ERROR, fn, "Refused %s that does not decode", msgTypeToString(message.type));
            return false;
        }
        return true;  // the posture process reports it
    }
    if (message.type == MSG_SP_START_CHK || message.type == MSG_SP_START_DYN_LSN) {
        // Item 0 stands for a whole policy, which becomes the one held. Another item asks for one
        // requirement to be checked again and leaves the held policy as it is.
        if (command.item == 0)
            g_sessionPolicy.hold(command.str);
        return true;
    }
    // The user posture process writes this request itself, so its number and text are put to the
    // policy that the state machines sent.
    if (g_sessionPolicy.admits(command.item, command.str))
        return true;
    QX_LOG(QX_LOG_ERROR, fn, "Refused %s for requirement %d: not a requirement of the session's policy",
           msgTypeToString(message.type), command.item);
    return false;
}

}  // namespace

// Passes on what relay_admits lets through. A recycle is handled here as well, because it changes
// the relay's own link and processes.
void ModulePosture::relayMessage(const TavMsg& message)
{
    if (message.type != MSG_SP_RECYCLE_POSTURE) {
        if (relay_admits(message))
            posture_ipc_send(message);
        return;
    }
    // Cleared for a soft reset too, so elevated work asked for afterwards needs a new start
    // message first.
    g_sessionPolicy.clear();
    // Nine soft resets in a row pass as such; the tenth is a full recycle.
    bool soft = false;
    if (message.payload == kPostureSoftReset && ++g_softResets < kMaxSoftResets)
        soft = true;
    // Resets one to nine leave soft true and the count at 1 to 9. The tenth makes it 10, which is
    // not below the limit, so soft stays false and the count starts over. Any other payload ends
    // the row as well.
    if (!soft)
        g_softResets = 0;
    // Sent while the channel is still open. An empty payload makes the posture process end,
    // soft_reset makes it answer that it is ready.
    posture_ipc_send(TavMsg(MSG_SP_RECYCLE_POSTURE, soft ? kPostureSoftReset : std::string()));
    // Closing here removes the listener, and for that reason the recycle below ends this process
    // instead of launching a new posture process.
    if (message.payload == kPostureTerminate)
        posture_ipc_close();  // the process is being shut down
    posture_ipc_recycle(!soft);
}

// Returns false in one case, an elevated process that has been given the user's place; failed or
// unknown messages still give true.
bool ModulePosture::engineMessage(const TavMsg& message)
{
    const char* fn = "ModulePosture::handleMessage";
    if (message.type == MSG_PP_CHECK_IF_NOT_ELEVATED) {
        if (g_elevated) {
            QX_LOG(QX_LOG_ERROR, fn, "elevated lukovaposture in disguise as lukovaposture. Abort ellukovaposture.");
            GlobalUtil::DeferredAbort();
            return false;
        }
        QX_LOG(QX_LOG_INFO, fn, "New posture IPC connection");
        posture_ipc_send(TavMsg(MSG_PS_READY, ""));
        return true;
    }
    // Work for the other posture process passes through the link.
    const uint32_t unit = message.type & kSubUnitMask;
    // The elevated process sends on what is meant for sub-unit 0, the user process whatever is
    // not. A type 0x07170003 thus leaves the user process over the link and is handled here in the
    // elevated one.
    if (g_elevated ? unit == kPostureUnit0 : unit != kPostureUnit0) {
        posture_ipc_send(message);
        return true;
    }
    switch (message.type) {
    case MSG_SP_INVOKE_DOWNLOADER_PLUGIN:
        invokeDownloader(message.payload);
        break;
    case MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD:
        completeFileDownload(message.payload);
        break;
    case MSG_SP_DOWNLOADER_PLUGIN_CALLBACK:
        downloaderCallBackStatus(message.payload);
        break;
    case MSG_SP_DOWNLOADER_UNLOAD:
        if (!m_downloader) {
            QX_LOG(QX_LOG_ERROR, fn, "downloaderPluginHelper is not created");
            break;
        }
        delete m_downloader;
        // Cleared so that the next invocation creates a new helper.
        m_downloader = nullptr;
        break;
    case MSG_NP_HTTP_RESPONSE:
        // MSG_NP_* messages go out on the link and MSG_SP_HTTP_* messages are posted inside this
        // process; the payload passes unchanged either way.
        posture_ipc_send(TavMsg(MSG_PS_HTTP_RESPONSE, message.payload));
        break;
    case MSG_NP_HTTP_CERT_REQUEST:
        posture_ipc_send(TavMsg(MSG_PS_HTTP_CERT_REQUEST, message.payload));
        break;
    case MSG_SP_HTTP_CERT_RESPONSE:
        GlobalUtil::postMessage(TavMsg(MSG_PN_HTTP_CERT_RESPONSE, message.payload));
        break;
    case MSG_SP_HTTP_REQUEST:
        GlobalUtil::postMessage(TavMsg(MSG_PN_HTTP_REQUEST, message.payload));
        break;
    case MSG_EP_LAUNCHED:
        // Once connected, its loss comes from the agent as MSG_EP_LOST.
        if (!m_engine->IsElevatedPostureReady())
            launch_watch_start(message.payload);
        break;
    case MSG_EP_READY:
        // The watch ends first: from now on the relay reports a loss, and a watch still running
        // would report the same one again.
        launch_watch_stop();
        m_engine->ElevatedPostureReady();
        break;
    case MSG_SP_AV_QUERY_INFO:
        sendProductQueryInfoMessage();
        break;
    case MSG_SP_RECYCLE_POSTURE:
        QX_LOG(QX_LOG_INFO, fn, "received recycle posture message, data:%s", message.payload.c_str());
        // The elevated work stops before the answer goes out, for a soft reset as well, where this
        // process lives on.
        m_engine->StopElevatedPosture();
        if (message.payload == kPostureSoftReset)
            posture_ipc_send(TavMsg(MSG_PS_READY, kPostureSoftReset));
        else
            GlobalUtil::DeferredAbort();  // the posture process ends
        break;
    case MSG_EP_CHK_UPDATE: {
        TavMsgPostureResult result;
        const int rc = result.Decode(message.payload);
        if (rc != 0) {
            error_report("Failed to decode the posture message " + std::to_string(message.type) +
                         ", err=" + std::to_string(rc));
            break;
        }
        // The elevated process's result goes into this process's engine, not straight on to the
        // relay.
        m_engine->RqmtUpdate(result.id, result.report);
        break;
    }
    case MSG_EP_RMD_UPDATE: {
        TavMsgRemediationUpdate update;
        const int rc = update.Decode(message.payload);
        if (rc != 0) {
            error_report("Failed to decode the posture message " + std::to_string(message.type) +
                         ", err=" + std::to_string(rc));
            break;
        }
        // The engine hears first that the elevated work is over. The update is then stored and
        // sent as this process's own, so MSG_EP_RMD_UPDATE comes in and MSG_PS_RMD_UPDATE goes
        // out.
        m_engine->ElevatedRemediationDone();
        g_lastRemediation = update;
        sendRemediationUpdateMessage();
        break;
    }
    case MSG_EP_LOST:
        // The message can come from the watch or over the link. Ending the watch in both cases
        // keeps one process from being reported lost twice.
        launch_watch_stop();
        m_engine->ElevatedPostureLost();
        break;
    default:
        commandMessage(message);
        break;
    }
    return true;
}

// These commands share one payload format, decoded before the type is looked at. An unknown type
// is reported as unsupported only if its payload decodes.
void ModulePosture::commandMessage(const TavMsg& message)
{
    TavMsgPostureCommand command;
    const int rc = command.Decode(message.payload);
    if (rc != 0) {
        error_report("Failed to decode the posture message " + std::to_string(message.type) + ", err=" +
                     std::to_string(rc));
        return;
    }
    Posture& engine = *m_engine;
    const bool allowed = command.isElevationAllowed != 0;
    switch (message.type) {
    case MSG_SP_START_CHK:
        // Stays in force until a later command sets it again; monitor and audit commands do not,
        // and run with the last value.
        engine.elevationAllowed = allowed;
        // Item 0 loads the policy sent along and checks all of it. Item 4, for example, checks
        // requirement 4 of the policy already loaded and does not read the text.
        if (command.item == 0) {
            engine.SetCheckMode(message.type);
            if (!loadPolicy(engine, command.str, false))
                break;
            engine.CheckAll();
        } else {
            engine.CheckRqmt(command.item, false);
        }
        break;
    case MSG_SP_START_DYN_CHK:
        engine.elevationAllowed = allowed;
        // Runs over the policy already loaded; this command's text is not read.
        engine.SetCheckMode(message.type);
        engine.CheckAll();
        break;
    case MSG_SP_START_DYN_LSN:
        engine.elevationAllowed = allowed;
        engine.SetCheckMode(message.type);
        if (!loadPolicy(engine, command.str, false))
            break;
        engine.CheckAll();
        break;
    case MSG_SP_START_MONITOR:
        // Empty text means the present policy is monitored. Text that is there has to load, or the
        // monitor does not start.
        if (!command.str.empty() && !loadPolicy(engine, command.str, true))
            break;
        engine.StartMonitor();
        break;
    case MSG_SP_START_AUDIT:
        engine.SetCheckMode(message.type);
        engine.CheckAll();
        break;
    case MSG_SP_RMD:
        engine.elevationAllowed = allowed;
        engine.RemediateRqmt(command.item, false);
        break;
    case MSG_SP_SEND_REMED_PH_DATA:
        engine.SendRemedDataToPhoneHome(command.item);
        break;
    case MSG_PE_CHK:
        engine.PopulateData(command.str, false);
        // True marks work handed over by the user posture process; the commands of the state
        // machines pass false, for checks and remediation alike.
        engine.CheckRqmt(command.item, true);
        break;
    case MSG_PE_RMD:
        engine.PopulateData(command.str, false);
        engine.RemediateRqmt(command.item, true);
        break;
    default:
        error_report("unsupported posture msg type (" + std::to_string(message.type) + ")");
        break;
    }
}

// Receives the engine's check results. Returns 0 in every case, so a result that cannot be encoded
// shows in the log and nowhere else.
uint32_t ModulePosture::postureCB(TavMsgPostureResult* result, bool monitor)
{
    const char* fn = "ModulePosture::postureCB";
    if (!result)
        return 0;
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "posture callback got: lastRqmtID=(%d),XMLREPORT=(%s)", result->id,
                     result->report.c_str());
    for (const TavMsgRqmtItem& item : result->items)
        QX_LOG(QX_LOG_DEBUG, fn, "posture callback: NAME=(%s), ID=(%d), DESCRIPTION=(%s), STATUS=(%d)",
               item.name.c_str(), item.id, item.description.c_str(), item.status);
    uint32_t type = MSG_PS_CHK_DONE;
    // A monitor result keeps its own type whatever its id. Otherwise id 0 means a finished pass
    // and another id a single requirement: id 4 goes out as MSG_EP_CHK_UPDATE from the elevated
    // process and as MSG_PS_CHK_UPDATE from the user's.
    if (monitor)
        type = MSG_PS_MONITOR_DONE;
    else if (result->id != 0)
        type = g_elevated ? MSG_EP_CHK_UPDATE : MSG_PS_CHK_UPDATE;
    std::string payload;
    if (result->Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to encode %s", msgTypeToString(type));
        return 0;
    }
    posture_ipc_send(TavMsg(type, payload));
    QX_LOG(QX_LOG_DEBUG, fn, "sent %s posture message", msgTypeToString(type));
    return 0;
}

// Stores the three values first, because the function that sends them takes no arguments and reads
// the stored update.
uint32_t ModulePosture::remediationCB(int id, int status, std::string url)
{
    g_lastRemediation.id = id;
    g_lastRemediation.status = status;
    g_lastRemediation.url = url;
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "ModulePosture::remediationCB", "remediation callback got ID(%d), status(%d), remote url(%s)",
                     id, status, url.c_str());
    sendRemediationUpdateMessage();
    return 0;
}

// Expects g_lastRemediation to be filled. The type depends on the process: the elevated one
// answers the user process, which reports to the state machines.
void ModulePosture::sendRemediationUpdateMessage()
{
    const uint32_t type = g_elevated ? MSG_EP_RMD_UPDATE : MSG_PS_RMD_UPDATE;
    std::string payload, text;
    if (g_lastRemediation.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "ModulePosture::sendRemediationUpdateMessage", "Failed to encode %s",
               msgTypeToString(type));
        return;
    }
    posture_ipc_send(TavMsg(type, payload));
    g_lastRemediation.ToText(text);
    QX_LOG(QX_LOG_DEBUG, "ModulePosture::sendRemediationUpdateMessage", "%s, %s", msgTypeToString(type),
           text.c_str());
}

// The list is sent even when it is empty; a failed encoding is what keeps it back.
void ModulePosture::sendProductQueryInfoMessage()
{
    TavMsgProductList list;
    Posture::GetProductQueryInfo(&list);
    std::string payload, text;
    if (list.Encode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "ModulePosture::sendProductQueryInfoMessage", "Failed to encode %s",
               msgTypeToString(MSG_PS_AV_QUERY_INFO));
        return;
    }
    posture_ipc_send(TavMsg(MSG_PS_AV_QUERY_INFO, payload));
    list.ToText(text);
    QX_LOG(QX_LOG_DEBUG, "ModulePosture::sendProductQueryInfoMessage", "%s, %s",
           msgTypeToString(MSG_PS_AV_QUERY_INFO), text.c_str());
}

// Creates the helper at first use and answers with a code in item: the constructor's status if
// that failed, the result of the invocation, or 0 while an earlier one is still running.
void ModulePosture::invokeDownloader(const std::string& payload)
{
    int result = 0;
    int status = 0;
    if (!m_downloader) {
        m_downloader = new DownloaderPluginHelper(&status);
        if (status != 0) {
            QX_LOG(QX_LOG_ERROR, "ModulePosture::handleMessage", "Failed to create downloaderPluginHelper");
            delete m_downloader;
            m_downloader = nullptr;
            // The helper is gone by now, but its status is kept as the answer.
            result = status;
        }
    }
    if (m_downloader) {
        // One invocation at a time: a second one before the plug-in has
        // reported completion answers 0 without invoking again.
        if (!m_downloaderInvoked) {
            // The flag set after this falls again in downloaderCallBackStatus, when the plug-in
            // reports InvokeDownloaderComplete.
            result = m_downloader->InvokeDownloader(payload);
            m_downloaderInvoked = true;
        }
    }
    TavMsgPostureCommand answer;
    // The general command format serves as the answer here, with just the code filled in.
    answer.item = result;
    std::string encoded;
    if (answer.Encode(encoded) != 0) {
        QX_LOG(QX_LOG_ERROR, "ModulePosture::handleMessage", "Failed to encode %s",
               msgTypeToString(MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE));
        return;
    }
    posture_ipc_send(TavMsg(MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE, encoded));
}

void ModulePosture::completeFileDownload(const std::string& payload)
{
    if (!m_downloader) {
        QX_LOG(QX_LOG_ERROR, "ModulePosture::handleMessage", "downloaderPluginHelper is not created");
        return;
    }
    TavMsgPostureCommand command;
    // A payload that does not decode is dropped without a log entry or an answer.
    if (command.Decode(payload) != 0)
        return;
    // Item is read as yes or no: 0 gives false, any other number true.
    m_downloader->CompleteFileDownload(command.item != 0);
}

// Acts on two callback names and passes the callback on to the relay for these and for all others.
// A callback that cannot be decoded, or a download request that cannot be encoded, gives 1 and is
// not passed on.
int ModulePosture::downloaderCallBackStatus(const std::string& payload)
{
    const char* fn = "ModulePosture::downloaderCallBackStatus";
    TavMsgDownloaderCallback callback;
    const int rc = callback.Decode(payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to parse downloader plugin callback data: %d", rc);
        return 1;
    }
    if (callback.name == "DownloadFile") {
        TavMsgHttpRequest request;
        request.url = callback.remote_url;
        request.method = "get";
        request.path = callback.local_path;
        request.type = 0;
        std::string encoded;
        const int erc = request.Encode(encoded);
        if (erc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to encode MSG_PN_HTTP_REQUEST: %d", erc);
            return 1;
        }
        // A download the plug-in asks for becomes a get request with the local path as its target,
        // posted as the same message that MSG_SP_HTTP_REQUEST leads to.
        GlobalUtil::postMessage(TavMsg(MSG_PN_HTTP_REQUEST, encoded));
    } else if (callback.name == "InvokeDownloaderComplete") {
        // The next MSG_SP_INVOKE_DOWNLOADER_PLUGIN may invoke the plug-in again.
        m_downloaderInvoked = false;
    }
    // Sent on as it came, not encoded again.
    posture_ipc_send(TavMsg(MSG_PS_DOWNLOADER_PLUGIN_CALLBACK, payload));
    return 0;
}

// Does not ask whether a user link is up. If one is, the timer armed by the launch stops itself
// when it first fires, as relaunch_cb finds the user place taken.
void ModulePosture::userLoginMonitorCallback(void*)
{
    take_default_locale();
    QX_LOG(QX_LOG_INFO, "ModulePosture::userLoginMonitorCallback", "Start Posture as a result of user login notification");
    start_user_posture("ModulePosture::userLoginMonitorCallback");
}
