#include "libposture/CheckUSB.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "libcommon/eventloop/CEvent.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_thread.h"
#include "libtavcommon/AgentUtils.h"
#include "platform/volumes.h"

namespace {

// What the listening checks share; touched on the posture thread only, except
// that the listener thread signals `arrival` and reads `stopFd`.
struct Listener {
    std::set<CheckUSB*> listening;
    // Checks whose callback the arrival handler has still to call.
    std::set<CheckUSB*> pending;
    CEvent* arrival = nullptr;
    qx_thread thread{};
    bool hasThread = false;
    int stopFd = -1;
    std::list<std::string> usbDrives;
};

Listener& state()
{
    static Listener s;
    return s;
}

// The two sources of arrivals: the kernel's device events and the mount table
// (a volume that arrives is mounted after its device event). -1 each when it
// cannot be opened; the device socket is required.
struct Sources {
    int uevents = -1;
    int mounts = -1;
};

struct ThreadArgs {
    CEvent* arrival;
    int stopFd;
    Sources sources;
    bool opened;
};

bool initWindow(Sources& src)
{
    src.uevents = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (src.uevents < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own events
    if (bind(src.uevents, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(src.uevents);
        src.uevents = -1;
        return false;
    }
    std::string mountinfo;
    if (plat::vol::rooted("/proc/self/mountinfo", mountinfo))
        src.mounts = open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return true;
}

// True for a device that arrived: a kernel "add" event.
bool readArrival(int fd)
{
    bool arrived = false;
    for (;;) {
        char buffer[8192];
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        // Events were dropped while the queue was full: one may have been an
        // arrival, so the volumes are looked at again.
        if (n < 0 && errno == ENOBUFS) {
            arrived = true;
            continue;
        }
        if (n <= 0) break;
        // Only the kernel speaks on this group.
        if (from.nl_pid != 0) continue;
        buffer[n] = 0;
        if (std::strncmp(buffer, "add@", 4) == 0) arrived = true;
    }
    return arrived;
}

int listenUSB(void* argument)
{
    const ThreadArgs args = *static_cast<ThreadArgs*>(argument);
    delete static_cast<ThreadArgs*>(argument);
    static const char* fn = "CheckUSB::listenUSB";
    const Sources src = args.sources;
    if (!args.opened) {
        QX_LOG(QX_LOG_ERROR, fn, "Couldn't create the window for listening");
        args.arrival->Notify();
        return 0;
    }
    // Listening goes on until the posture thread stops it: an arrival without
    // USB storage only re-arms the event.
    for (;;) {
        pollfd fds[3] = {{args.stopFd, POLLIN, 0}, {src.uevents, POLLIN, 0}, {src.mounts, POLLPRI, 0}};
        int n = poll(fds, src.mounts >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Error in GetMessage 0x%x", static_cast<unsigned>(errno));
            break;
        }
        if (fds[0].revents != 0) break;
        bool arrived = false;
        if (fds[1].revents & POLLIN) arrived = readArrival(src.uevents);
        if (fds[2].revents & (POLLPRI | POLLERR)) arrived = true;
        if (arrived) {
            QX_LOG(QX_LOG_DEBUG, fn, "Message received: DBT_DEVICEARRIVAL");
            args.arrival->Notify();
        }
    }
    close(src.uevents);
    if (src.mounts >= 0) close(src.mounts);
    return 0;
}

// Ends the listener: the thread has ended before its event is closed.
void stopListener()
{
    Listener& s = state();
    if (s.hasThread) {
        uint64_t one = 1;
        ssize_t w = write(s.stopFd, &one, sizeof one);
        (void)w;
        qx_thread_join(&s.thread);
        qx_thread_stop(&s.thread);
        s.hasThread = false;
    }
    if (s.stopFd >= 0) close(s.stopFd);
    s.stopFd = -1;
    delete s.arrival;  // its loop record goes with it
    s.arrival = nullptr;
}

// The volumes on the USB bus into usbDrives: 1 when there is none.
int scanVolumes()
{
    Listener& s = state();
    s.usbDrives.clear();
    std::vector<plat::vol::LogicalDisk> disks;
    if (!plat::vol::logical_disks(disks)) {
        QX_LOG(QX_LOG_ERROR, "CheckUSB::checkUSBStatic", "GetLogicalDrives failed, last error: 0x%x",
               static_cast<unsigned>(errno));
        return csFailure;
    }
    for (const plat::vol::LogicalDisk& d : disks)
        if (GetUSBStatus(d.device_id) == 0) s.usbDrives.push_back(d.device_id);
    return s.usbDrives.empty() ? csSuccess : csFailure;
}

void onArrival(void*, int, loop_event*)
{
    Listener& s = state();
    if (s.arrival == nullptr) return;
    // Re-armed before the scan, so an arrival during the scan is not lost.
    s.arrival->Reset();
    if (scanVolumes() == csSuccess) {
        QX_LOG(QX_LOG_DEBUG, "CheckUSB::onArrival", "No USB storage after the device arrival, listening goes on");
        return;
    }

    stopListener();
    s.pending = std::move(s.listening);
    s.listening.clear();
    // One at a time: a callback may destroy checks that are still pending,
    // or start listening anew.
    while (!s.pending.empty()) {
        CheckUSB* check = *s.pending.begin();
        s.pending.erase(s.pending.begin());
        check->status = csFailure;
        CheckChangeCallback callback = check->dynamicCallback;
        void* context = check->dynamicContext;
        const std::string id = check->id;  // the callback may destroy the check
        check->dynamicCallback = nullptr;
        if (callback != nullptr) callback(id, context);
    }
}

}  // namespace

CheckUSB::CheckUSB() : Check(ccUSB) {}

CheckUSB::~CheckUSB()
{
    Listener& s = state();
    s.pending.erase(this);
    if (s.listening.erase(this) != 0 && s.listening.empty()) stopListener();
}

bool CheckUSB::isDynamic() { return true; }

int CheckUSB::doCheck()
{
    if (type != ctUSBConnected) {
        QX_LOG(QX_LOG_ERROR, "CheckUSB::doCheck", "Unexpected check type %s for USB condition", typeName(type).c_str());
        return csFailure;
    }
    return dynamicCallback != nullptr ? startUSBDynamic() : checkUSBStatic();
}

int CheckUSB::checkUSBStatic() { return scanVolumes(); }

int CheckUSB::startUSBDynamic()
{
    static const char* fn = "CheckUSB::startUSBDynamic";
    Listener& s = state();
    s.listening.insert(this);
    if (s.hasThread) return csSuccess;

    int made = 0;
    s.arrival = new CEvent(&made);
    if (made != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "CreateEvent failed with error %d", errno);
        s.listening.erase(this);
        stopListener();
        return csFailure;
    }
    if (s.arrival->SetCallback(onArrival, nullptr) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create event loop event");
        s.listening.erase(this);
        stopListener();
        return csFailure;
    }
    s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The sources are open before this returns, so no arrival after it is
    // missed; the thread reads them (or reports that they could not be had).
    auto* args = new ThreadArgs{s.arrival, s.stopFd, {}, false};
    args->opened = initWindow(args->sources);
    if (s.stopFd < 0 || qx_thread_create(&s.thread, listenUSB, args) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Couldn't create thread");
        if (args->sources.uevents >= 0) close(args->sources.uevents);
        if (args->sources.mounts >= 0) close(args->sources.mounts);
        delete args;
        s.listening.erase(this);
        stopListener();
        return csFailure;
    }
    s.hasThread = true;
    return csSuccess;
}

const std::list<std::string>& CheckUSB::usbDrives() { return state().usbDrives; }
