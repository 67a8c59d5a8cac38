// The USB storage condition over the described machine of tests/peers/machine
// (a USB stick and a USB hard disk among its volumes): the scan, and
// listening on the posture thread's event loop for arrivals that the kernel
// really reports: a device event written to sysfs, and a volume mounted from a
// loop device in the test's own mount namespace.
#include "libposture/CheckUSB.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/qx_clock.h"
#include "libposture/PostureInfo.h"
#include "libposture/checks/check_support.h"
#include "support/log_records.h"
#include "support/machine_tree.h"
#include "support/processes.h"

namespace {

const char kNoUsbMounts[] =
    "21 1 0:20 / /proc rw,nosuid - proc proc rw\n"
    "24 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "25 24 254:2 / /boot ro,relatime shared:2 - ext4 /dev/vda2 ro\n"
    "29 24 11:0 / /media/cdrom ro,nosuid,nodev - iso9660 /dev/sr0 ro\n"
    "30 24 0:52 / /mnt/share rw,relatime - nfs4 fileserver:/export rw,vers=4.2\n";
const char kStickMounted[] = "27 24 8:17 / /media/my\\040stick rw,nosuid,nodev - vfat /dev/sdc1 rw\n";

size_t entries(const char* folder)
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) n += !e.path().empty();
    return n;
}

size_t threads()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
}

// One run of the loop (a loop runs once: an abort ends it for good) through a
// list of steps: each step's action, then a wait until its condition holds,
// asked on every turn of a short timer. Whether each wait was met in time.
struct Step {
    std::function<void()> action;
    std::function<bool()> done;
    int ms = 5000;
};

std::vector<bool> run_steps(std::vector<Step> steps)
{
    struct Run {
        std::vector<Step> steps;
        size_t at = 0;
        bool started = false;
        uint64_t end = 0;
        std::vector<bool> met;
    } run{std::move(steps), 0, false, 0, {}};
    loop_event* timer = event_loop_add_timer(
        [](void* arg, int, loop_event*) {
            auto* r = static_cast<Run*>(arg);
            for (;;) {
                if (r->at == r->steps.size()) {
                    event_loop_abort();
                    return;
                }
                Step& step = r->steps[r->at];
                if (!r->started) {
                    r->started = true;
                    r->end = qx_tick_count_ms() + static_cast<uint64_t>(step.ms);
                    if (step.action) step.action();
                    return;  // the loop turns before the first look
                }
                bool done = step.done();
                if (!done && qx_tick_count_ms() <= r->end) return;
                r->met.push_back(done);
                ++r->at;
                r->started = false;
            }
        },
        &run, 10);
    if (timer == nullptr) return {};
    event_loop_run();
    event_delete(timer);
    return run.met;
}

// A real "add" event from the kernel, for a block device of this machine.
bool kernel_add_event()
{
    DIR* d = opendir("/sys/class/block");
    if (d == nullptr) return false;
    std::string name;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') {
            name = e->d_name;
            break;
        }
    closedir(d);
    if (name.empty()) return false;
    std::ofstream out("/sys/class/block/" + name + "/uevent");
    out << "add";
    out.flush();
    return static_cast<bool>(out);
}

std::string usb_policy(int requirements)
{
    std::string xml = "<dovivuzededar><version>1</version>";
    for (int i = 1; i <= requirements; ++i)
        xml += "<package><id>" + std::to_string(i) + "</id><name>USB " + std::to_string(i) +
               "</name><type>14</type><check><id>u" + std::to_string(i) +
               "</id><category>11</category><type>1101</type></check></package>";
    return xml + "</dovivuzededar>";
}

std::vector<int> g_changed;
void onChange(int id, void*) { g_changed.push_back(id); }

class UsbCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree_.ok());
        lktest::capture_log();
        g_changed.clear();
        // Threads that a runtime starts with the first thread of the process
        // (a sanitizer's) are there before any count is taken.
        std::thread([] {}).join();
    }
    void TearDown() override
    {
        info_.reset();
        event_loop_free();
        qx_log_free();
    }

    void mounts(const std::string& text) { lktest::write_file(tree_ / "/proc/self/mountinfo", text); }

    // The requirements of a dynamic-listen pass, each checked once.
    void listen(int requirements)
    {
        ASSERT_EQ(event_loop_init(), 0);
        info_ = std::make_unique<PostureInfo>(onChange, nullptr);
        info_->checkMode = POSTURE_DYNAMIC_LISTEN;
        ASSERT_TRUE(info_->PopulateData(usb_policy(requirements), false));
        ASSERT_EQ(info_->rqmtList.size(), static_cast<size_t>(requirements));
        bool done = false;
        while (!done) EXPECT_TRUE(info_->checkNextRqmt(done, true));
    }

    lktest::MachineTree tree_;
    std::unique_ptr<PostureInfo> info_;
};

TEST_F(UsbCheck, TheScanFindsStickAndHardDiskByTheirBus)
{
    auto check = lktest::make_check({11, "1101", "", "", "", "", ""});
    ASSERT_NE(dynamic_cast<CheckUSB*>(check.get()), nullptr);
    EXPECT_TRUE(check->isDynamic());
    EXPECT_EQ(check->run(), 0);
    EXPECT_EQ(CheckUSB::usbDrives(), (std::list<std::string>{"/media/my stick", "/mnt/usbdisk"}));

    mounts(kNoUsbMounts);
    EXPECT_EQ(check->run(), 1);
    EXPECT_TRUE(CheckUSB::usbDrives().empty());
    mounts(std::string(kNoUsbMounts) + "28 24 8:1 / /mnt/usbdisk rw,relatime - ext4 /dev/sdb1 rw\n");
    EXPECT_EQ(check->run(), 0);  // a fixed disk on the USB bus counts
    EXPECT_EQ(CheckUSB::usbDrives(), (std::list<std::string>{"/mnt/usbdisk"}));

    std::filesystem::remove(tree_ / "/proc/self/mountinfo");
    EXPECT_EQ(check->run(), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "GetLogicalDrives failed, last error: 0x2"));

    auto wrong = lktest::make_check({11, "1201", "", "", "", "", ""});
    EXPECT_EQ(wrong->run(), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Unexpected check type ctApplicationInstalled for USB condition"));
}

// An ordinary account may open no device node (0660 root:disk), and sees the
// USB volumes all the same; a deauthorized stick counts as blocked for it too.
TEST_F(UsbCheck, AnOrdinaryAccountSeesTheUsbVolumes)
{
    for (const char* node : {"/dev/sdb1", "/dev/sdc1", "/dev/vda1", "/dev/vda2"}) {
        ASSERT_EQ(chown((tree_ / node).c_str(), 0, 6), 0);
        ASSERT_EQ(chmod((tree_ / node).c_str(), 0660), 0);
    }
    for (bool stickBlocked : {false, true}) {
        if (stickBlocked)
            lktest::write_file(tree_ / "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/authorized", "0\n");
        LK_IN_CHILD({
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return "cannot drop";
            auto check = lktest::make_check({11, "1101", "", "", "", "", ""});
            if (check->run() != 0) return "no USB volume seen";
            std::list<std::string> expected{"/mnt/usbdisk"};
            if (!stickBlocked) expected.push_front("/media/my stick");
            if (CheckUSB::usbDrives() != expected) return "other USB volumes";
            return "";
        });
    }
}

TEST_F(UsbCheck, ListenersShareOneThreadAndAnArrivalFailsEachOnce)
{
    mounts(kNoUsbMounts);
    size_t before = threads();
    size_t fds = entries("/proc/self/fd");
    listen(2);
    // One listener thread for both; listening is a pass.
    EXPECT_EQ(threads(), before + 1);
    for (Rqmt* r : info_->rqmtList) EXPECT_EQ(r->result, 0);

    if (!kernel_add_event()) GTEST_SKIP() << "no device events can be made here";
    size_t threadsWhileListening = 0;
    std::vector<bool> met = run_steps({
        // An arrival without USB storage: the scan comes up empty and
        // listening goes on.
        {nullptr,
         [] { return lktest::logged(QX_LOG_DEBUG, "No USB storage after the device arrival, listening goes on"); }},
        // The stick arrives: both requirements hear of it once, and listening
        // ends.
        {[&] {
             threadsWhileListening = threads();
             mounts(std::string(kNoUsbMounts) + kStickMounted);
             EXPECT_TRUE(kernel_add_event());
         },
         [] { return g_changed.size() >= 2; }},
        // No further reports.
        {nullptr, [] { return false; }, 200},
    });
    EXPECT_EQ(met, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(threadsWhileListening, before + 1);
    // Each once, in no particular order.
    std::vector<int> changed = g_changed;
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<int>{1, 2}));
    EXPECT_EQ(CheckUSB::usbDrives(), (std::list<std::string>{"/media/my stick"}));
    for (Rqmt* r : info_->rqmtList) {
        EXPECT_EQ(r->result, 0x1000002);
        EXPECT_EQ(r->checks.front()->status, 0);
        EXPECT_EQ(r->checks.front()->dynamicCallback, nullptr);
    }
    EXPECT_EQ(threads(), before);

    // A later dynamic evaluation listens anew.
    info_.reset();
    event_loop_free();
    listen(1);
    EXPECT_EQ(threads(), before + 1);
    info_.reset();  // the last listening check gone: the listener ends with it
    EXPECT_EQ(threads(), before);
    event_loop_free();
    EXPECT_EQ(entries("/proc/self/fd"), fds);  // nothing of the listener is left open
}

TEST_F(UsbCheck, ASecondListenerJoinsWithoutAThread)
{
    mounts(kNoUsbMounts);
    size_t before = threads();
    listen(1);
    ASSERT_EQ(threads(), before + 1);
    auto other = lktest::make_check({11, "1101", "", "", "", "", ""});
    auto* usb = dynamic_cast<CheckUSB*>(other.get());
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->startUSBDynamic(), 1);
    EXPECT_EQ(threads(), before + 1);
    info_.reset();  // one listener remains
    EXPECT_EQ(threads(), before + 1);
    other.reset();
    EXPECT_EQ(threads(), before);
}

// A volume that arrives is mounted after its device's event: the mount table
// changing is an arrival too. The loop device's block device is placed on the
// USB bus in the tree's sysfs; the mount table is the process's own.
TEST_F(UsbCheck, AVolumeMountedLaterIsAnArrival)
{
    if (!lktest::private_run()) GTEST_SKIP() << "no mount namespace of our own";
    std::string image = tree_ / "/stick.img";
    int status = -1;
    lktest::run("truncate -s 4M " + lktest::shell_quote(image) + " && mkfs.ext4 -q -F " + lktest::shell_quote(image) +
                    " 2>/dev/null",
                &status);
    ASSERT_EQ(status, 0);
    std::string device = lktest::run("losetup -f --show " + lktest::shell_quote(image) + " 2>/dev/null", &status);
    if (status != 0 || device.empty()) GTEST_SKIP() << "no loop device";
    device.pop_back();
    std::string name = device.substr(device.rfind('/') + 1);
    std::string devno = lktest::read_file("/sys/class/block/" + name + "/dev");
    devno.pop_back();

    // Only the loop device is known to the tree's sysfs, so no other mount of
    // this machine can pass for a volume of the tree.
    const std::string block = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/host9/block/" + name;
    lktest::write_file(tree_ / (block + "/dev"), devno + "\n");
    lktest::write_file(tree_ / (block + "/uevent"), "DEVNAME=" + name + "\n");
    std::filesystem::remove_all(tree_ / "/sys/dev/block");
    std::filesystem::create_directories(tree_ / "/sys/dev/block");
    std::filesystem::create_directory_symlink(tree_ / block, tree_ / ("/sys/dev/block/" + devno));
    lktest::write_file(tree_ / ("/dev/" + name), "");
    std::filesystem::remove(tree_ / "/proc/self/mountinfo");
    std::filesystem::create_symlink("/proc/self/mountinfo", tree_ / "/proc/self/mountinfo");

    listen(1);
    EXPECT_TRUE(g_changed.empty());
    std::string point = tree_ / "/media/arrived";
    std::filesystem::create_directories(point);
    ASSERT_EQ(mount(device.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
    EXPECT_EQ(run_steps({{nullptr, [] { return !g_changed.empty(); }}}), std::vector<bool>{true});
    EXPECT_EQ(g_changed, std::vector<int>{1});
    EXPECT_EQ(CheckUSB::usbDrives(), std::list<std::string>{point});
    umount(point.c_str());
    lktest::run("losetup -d " + device);
}

}  // namespace
