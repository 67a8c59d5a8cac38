/*
 * Carries requests to start or stop the elevated posture process from the posture process (run
 * mode 3) to a helper running as root (run mode 4) over a loopback link, and the helper's answers
 * back. In the posture process handleMessage launches the helper if its guard is not held,
 * connects and sends its queue; in the helper it carries out each request and answers the starts.
 * The link callbacks and the module share g_uac; a loss noted there makes the next handleMessage
 * with work connect again. initialize must come first, as it sets the run mode that picks the
 * branch.
 */
#include "mod_uac/ModuleUac.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/libipc/ipc.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_process.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "module/LinkPeer.h"
#include "module/PostureLauncher.h"
#include "platform/folders.h"

namespace {

constexpr uint32_t kPostureProcess = 3;
constexpr uint32_t kHelper = 4;

constexpr int64_t kFirstRetryMs = 250;
constexpr int64_t kLastRetryMs = 5000;

// The helper's guard, as its single-instance guard names it: the lock file
// of "Global\{c74c645c-02de-410c-9810-6d58819b9146-lukovauac.exe}" in the
// root-only folder of kernel objects (the helper runs as root).
const char kHelperGuardFile[] = "{c74c645c-02de-410c-9810-6d58819b9146-lukovauac.exe}.lock";

// State of this process's end of the link. The helper uses server and connection; the flags, the
// stored message and the retry timer are set only in the posture process, apart from the resets in
// uac_ipc_close.
struct UacLink {
    uint32_t runMode = 0;
    ipc_channel* server = nullptr;
    ipc_channel* connection = nullptr;
    bool connected = false;
    bool everConnected = false;  // of the current connection attempt
    bool lost = false;           // an established connection went: start again
    TavMsg stored;
    bool hasStored = false;
    loop_event* retry = nullptr;
    int64_t retryMs = kFirstRetryMs;
};

UacLink g_uac;

void ipc_svr_cb(void* argument, int event, ipc_channel* channel);
void ipc_con_cb(void* argument, int event, ipc_channel* channel);
void ipc_client_cb(void* argument, int event, ipc_channel* channel);

bool from_posture_process(uint32_t type)
{
    // Two four-bit fields must both match, bits 24 to 27 and bits 16 to 19; the other bits are
    // ignored. A type of 0x3A5B1234 would be read as 0xA and 0xB.
    return ((type >> 24) & 0xF) == TAV_MODULE_ELEVATION && ((type >> 16) & 0xF) == TAV_MODULE_POSTURE;
}

// The helper's answer to a start: the elevated process it started, or that
// none could be.
bool from_helper(uint32_t type)
{
    return type == MSG_EP_LAUNCHED || type == MSG_EP_LOST;
}

void cancel_retry()
{
    if (g_uac.retry) {
        event_delete(g_uac.retry);
        g_uac.retry = nullptr;
    }
}

void schedule_retry();

void retry_cb(void*, int, loop_event*)
{
    // Drops the fired timer before connecting, since uac_ipc_send takes a non-null retry as a sign
    // that an attempt is still to come.
    cancel_retry();
    if (uac_ipc_client_setup() != 0)
        schedule_retry();
}

void schedule_retry()
{
    cancel_retry();
    g_uac.retry = event_loop_add_timer(retry_cb, nullptr, g_uac.retryMs);
    // Doubled after use, so successive failures wait 250, 500, 1000, 2000, 4000 and then 5000 ms
    // each time (8000 is capped). An established connection or uac_ipc_close sets it back to 250.
    g_uac.retryMs = std::min(g_uac.retryMs * 2, kLastRetryMs);
}

void handle_ipc_con_error(ipc_channel* channel)
{
    // Ignores an error from a channel that is no longer the current one, so a late report cannot
    // free its successor.
    if (channel != g_uac.connection)
        return;
    ipc_free(g_uac.connection);
    g_uac.connection = nullptr;
    // The listener was switched off when this client was accepted; switching it on again lets the
    // next posture process in.
    if (g_uac.runMode == kHelper) {
        if (g_uac.server)
            ipc_set_active(g_uac.server, 1);
        QX_LOG(QX_LOG_INFO, "handle_ipc_con_error", "UAC ipc server up again.");
        return;
    }
    // An attempt that never connected is repeated on the timer and keeps a stored message. An
    // established link that broke is only marked lost; handleMessage starts it again when there is
    // something to send, checking first whether the helper still runs.
    if (!g_uac.everConnected) {
        QX_LOG(QX_LOG_ERROR, "handle_ipc_con_error", "connection attempt to UAC server failed. Retry..");
        schedule_retry();
        return;
    }
    g_uac.connected = false;
    g_uac.lost = true;
    QX_LOG(QX_LOG_ERROR, "handle_ipc_con_error", "connection to UAC server is lost.");
}

// Frames of either end: the helper takes the posture process's requests, the
// posture process the helper's answers to its starts.
void receive(ipc_channel* channel, const char* fn)
{
    for (;;) {
        ipc_frame* frame = nullptr;
        const int rc = ipc_recv(channel, &frame);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "UAC IPC disconnected (%d, %d)", rc, ipc_get_error(channel));
            // This can free the channel, so its error code is logged first and the loop ends here
            // without touching it again.
            handle_ipc_con_error(channel);
            return;
        }
        if (!frame)
            return;
        TavMsg message = link_message(frame);
        free(frame);
        if (g_uac.runMode == kHelper ? from_posture_process(message.type) : from_helper(message.type))
            GlobalUtil::postMessage(message);
        else
            link_log_dropped("elevation", message);
    }
}

void ipc_svr_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_svr_cb";
    switch (event) {
    case IPC_EV_ACCEPTED: {
        ipc_channel* c = ipc_accept(channel, ipc_con_cb, nullptr);
        if (!c) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to accept new client IPC connection (%d)", ipc_get_error(channel));
            return;
        }
        // The check needs the accepted channel, so a refused client is accepted first and then
        // freed. A second client is turned away in the same way while one is connected.
        if (!link_peer_uid_in(c, link_session_uids(), "elevation") || g_uac.connection) {
            ipc_free(c);
            return;
        }
        g_uac.connection = c;
        QX_LOG(QX_LOG_INFO, fn, "new client IPC connection");
        ipc_set_active(channel, 0);  // one posture process at a time
        return;
    }
    case IPC_EV_ERROR:
        QX_LOG(QX_LOG_ERROR, fn, "UAC IPC server error %d", ipc_get_error(channel));
        return;
    default:
        QX_LOG(QX_LOG_ERROR, fn, "unexpected event in UAC IPC server callback (%d)", event);
        return;
    }
}

void ipc_con_cb(void*, int event, ipc_channel* channel)
{
    if (event == IPC_EV_DATA) {
        receive(channel, "ipc_con_cb");
    } else if (event == IPC_EV_ERROR) {
        QX_LOG(QX_LOG_ERROR, "ipc_con_cb", "UAC IPC disconnected (%d, %d)", event, ipc_get_error(channel));
        handle_ipc_con_error(channel);
    }
}

void ipc_client_cb(void*, int event, ipc_channel* channel)
{
    const char* fn = "ipc_client_cb";
    switch (event) {
    case IPC_EV_DATA:
        receive(channel, fn);
        return;
    case IPC_EV_CONNECTED:
        g_uac.connected = true;
        g_uac.everConnected = true;
        g_uac.retryMs = kFirstRetryMs;
        QX_LOG(QX_LOG_INFO, fn, "established connection to UAC server.");
        // uac_ipc_send has already returned 0 for this message and handleMessage has taken it off
        // its queue, so this is the point where it really leaves.
        if (g_uac.hasStored) {
            QX_LOG(QX_LOG_INFO, fn, "sending the stored message now");
            if (link_send(channel, g_uac.stored) < 0)
                QX_LOG(QX_LOG_ERROR, fn, "failed to send stored message.");
            g_uac.stored = TavMsg();
            g_uac.hasStored = false;
        }
        return;
    case IPC_EV_ERROR:
        handle_ipc_con_error(channel);
        return;
    default:
        return;
    }
}

}  // namespace

// ---- the link -----------------------------------------------------------------------

int uac_ipc_setup(uint32_t run_mode)
{
    const char* fn = "uac_ipc_setup";
    g_uac.runMode = run_mode;
    if (run_mode == kPostureProcess)
        return 0;  // connected on the first message
    if (run_mode != kHelper) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to setup UAC IPC due to unsupported mode (%d)", static_cast<int>(run_mode));
        return 0;
    }
    g_uac.server = ipc_new(ipc_svr_cb, nullptr);
    if (!g_uac.server) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to create UAC IPC server.");
        return -1;
    }
    // Set before ipc_open, so that the restriction is in place before the first client can
    // connect.
    link_set_session_peer(g_uac.server, {StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe")});
    const int rc = ipc_open(g_uac.server, "127.0.0.1:60015", IPC_MODE_SERVER);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to open UAC IPC server (%d)", rc);
        uac_ipc_close();
        return -1;
    }
    QX_LOG(QX_LOG_INFO, fn, "UAC ipc server up and running.");
    return 0;
}

int uac_ipc_client_setup()
{
    const char* fn = "uac_ipc_client_setup";
    ipc_free(g_uac.connection);
    g_uac.connection = ipc_new(ipc_client_cb, nullptr);
    if (!g_uac.connection) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to create UAC IPC client.");
        return -1;
    }
    // The flags must be reset before ipc_open: its callback may run inside that call, and a later
    // reset would wipe out the connected state it has just set.
    g_uac.connected = false;
    g_uac.everConnected = false;
    g_uac.lost = false;
    link_set_peer(g_uac.connection, {0}, {});  // the helper runs as root
    // A connect that completes at once reports it inside ipc_open.
    ipc_channel* attempt = g_uac.connection;
    const int rc = ipc_open(attempt, "127.0.0.1:60015", IPC_MODE_CLIENT);
    if (rc != 0) {
        // An error reported inside ipc_open may already have freed the attempt and cleared
        // g_uac.connection through handle_ipc_con_error; comparing with the saved pointer avoids
        // freeing it twice.
        if (g_uac.connection == attempt) {
            ipc_free(g_uac.connection);
            g_uac.connection = nullptr;
        }
        return -1;
    }
    QX_LOG(QX_LOG_INFO, fn, "establishing connection to UAC server.");
    return 0;
}

// Returns 0 when the message was handed to the link or stored until ipc_client_cb reports the
// connection, and -1 when there is no link or the send fails. Storing happens only in the posture
// process; the helper sends at once or fails.
int uac_ipc_send(const TavMsg& message)
{
    const char* fn = "uac_ipc_send";
    const bool posture = g_uac.runMode == kPostureProcess;
    // Between two paced attempts the link counts as being made.
    const bool connecting = posture && !g_uac.connected && (g_uac.connection || g_uac.retry);
    if (!g_uac.connection && !connecting)
        return -1;
    if (connecting) {
        g_uac.stored = message;
        g_uac.hasStored = true;
        QX_LOG(QX_LOG_INFO, fn, "storing the message as connection is not established yet");
        return 0;
    }
    if (link_send(g_uac.connection, message) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to send IPC message over agent IPC tunnel.");
        return -1;
    }
    return 0;
}

void uac_ipc_close()
{
    cancel_retry();
    ipc_free(g_uac.server);
    ipc_free(g_uac.connection);
    g_uac.server = g_uac.connection = nullptr;
    g_uac.connected = g_uac.everConnected = g_uac.lost = false;
    g_uac.stored = TavMsg();
    g_uac.hasStored = false;
    g_uac.retryMs = kFirstRetryMs;
}

// Tells the state of the posture process's end only; the helper accepts its client without setting
// this flag.
bool uac_ipc_connected()
{
    return g_uac.connected;
}

// ---- the module ------------------------------------------------------------------------

ModuleUac::ModuleUac() = default;

ModuleUac::~ModuleUac()
{
    uninitialize();
}

int ModuleUac::initialize()
{
    if (!GlobalUtil::getInstance())
        return 1;
    m_runMode = static_cast<uint32_t>(GlobalUtil::getRunMode());
    uninitialize();
    if (uac_ipc_setup(m_runMode) != 0) {
        uninitialize();
        return 1;
    }
    return 0;
}

int ModuleUac::uninitialize()
{
    uac_ipc_close();
    m_linkStarted = false;
    return 0;
}

// The helper cannot be reached: the engine waits for the elevated process of
// each start asked for, which will not come. Those starts are answered as
// failed (the engine asks again with its next work); the stops stay for the
// next attempt.
int ModuleUac::failStarts()
{
    // With start, stop, start queued, two MSG_EP_LOST are posted, the stop remains and the result
    // is 1.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->type != MSG_PC_START_POSTURE_ELEVATED) {
            ++it;
            continue;
        }
        QX_LOG(QX_LOG_ERROR, "ModuleUac::handleMessage", "No elevated posture process: the helper is not reachable");
        GlobalUtil::postMessage(TavMsg(MSG_EP_LOST, ""));
        it = m_queue.erase(it);
    }
    return 1;
}

bool ModuleUac::is_uacmaster_running()
{
    std::string folder;
    if (!plat::folder_path(plat::Folder::KernelObjects, folder))
        return false;
    const std::string path = folder + "/" + kHelperGuardFile;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The helper holds its guard exclusively for its life.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

int ModuleUac::launch_uacmaster()
{
    const char* fn = "ModuleUac::launch_uacmaster";
    QX_LOG(QX_LOG_INFO, fn, "launching UAC master process.");
    const std::string path = StoragePath::GetBinPathWithFileName(1, "lukovauac.exe");
    const char* args[] = {"--uac"};
    const int rc = qx_launch_process_as_admin(path.c_str(), 1, args, QX_MAKER_SIGNER);
    if (rc != 0)
        QX_LOG(QX_LOG_ERROR, fn, "Failed to launch UAC master process, err=%d", rc);
    return rc;
}

int ModuleUac::handleMessage()
{
    const char* fn = "ModuleUac::handleMessage";
    if (m_runMode == kPostureProcess) {
        while (!m_queue.empty()) {
            if (g_uac.lost) {
                g_uac.lost = false;
                m_linkStarted = false;
            }
            // m_linkStarted means that an attempt was begun, not that it succeeded. It keeps later
            // messages from calling uac_ipc_client_setup again, which would free the connection
            // being made.
            if (!m_linkStarted) {
                if (!is_uacmaster_running() && launch_uacmaster() != 0)
                    return failStarts();
                QX_LOG(QX_LOG_INFO, fn, "initiating IPC to UAC master process");
                if (uac_ipc_client_setup() != 0) {
                    QX_LOG(QX_LOG_ERROR, fn, "unable to establish IPC with UAC master process");
                    return failStarts();
                }
                m_linkStarted = true;
            }
            QX_LOG(QX_LOG_INFO, fn, "sending msg to UAC process");
            // A message leaves the queue only after a result of 0, so one that could not be sent
            // is still there for failStarts to sort out.
            if (uac_ipc_send(m_queue.front()) != 0)
                return failStarts();
            m_queue.pop_front();
        }
        return 0;
    }
    TavMsg message;
    while (nextMessage(&message)) {
        if (m_runMode != kHelper) {
            const std::string text = "unsupported uac mode (" + std::to_string(static_cast<int>(m_runMode)) + ")";
            uac_ipc_send(TavMsg(MSG_PS_ERROR, text));
            QX_LOG(QX_LOG_ERROR, fn, "%s", text.c_str());
            continue;
        }
        QX_LOG(QX_LOG_INFO, fn, "received msg [type=%s][size=%d]", msgTypeToString(message.type),
               static_cast<int>(message.payload.size()));
        if (message.type == MSG_PC_START_POSTURE_ELEVATED) {
            // The posture process waits for it: it is told which process
            // came, or that none did.
            launch_elevated_posture();
            // Sent after the launch because it reports the outcome; a stop gets no answer.
            uac_ipc_send(elevated_launch_report());
        } else if (message.type == MSG_PC_STOP_POSTURE_ELEVATED)
            terminate_posture(true);
    }
    return 0;
}
