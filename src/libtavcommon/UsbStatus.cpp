// Volume classification: the block device behind a mount point, opened as
// Windows opens the volume, and its place in the device tree in place of the
// storage bus query.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "libcommon/qx_log.h"
#include "libtavcommon/AgentUtils.h"
#include "platform/volumes.h"

namespace {

int open_volume(const std::string& node, int flags) {
    if (node.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Non-blocking: an optical drive without a disc must not stall the caller.
    return open(node.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

int GetUSBStatus(const std::string& volume) {
    const char* fn = "GetUSBStatus";
    std::vector<plat::vol::LogicalDisk> disks;
    const plat::vol::LogicalDisk* disk = nullptr;
    if (plat::vol::logical_disks(disks))
        for (const auto& d : disks)
            if (d.device_id == volume && d.major != 0) disk = &d;
    std::string node = disk ? plat::vol::block_device_node(disk->major, disk->minor) : std::string();
    int fd = open_volume(node, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        if (e != EACCES && e != EPERM) {
            QX_LOG(QX_LOG_WARN, fn, "Error 0x%x while calling CreateFile", static_cast<unsigned>(e));
            return 2;
        }
        fd = open_volume(node, O_WRONLY);
        if (fd < 0) {
            QX_LOG(QX_LOG_WARN, fn, "Found a blocked volume at %s ", volume.c_str());
            return 1;
        }
    }
    int result = 2;
    if (plat::vol::block_sysfs_dir(disk->major, disk->minor).empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Error 0x%x while calling DeviceIoControl for Drive %s ", static_cast<unsigned>(ENOENT),
               volume.c_str());
    } else if (plat::vol::block_on_usb(disk->major, disk->minor)) {
        QX_LOG(QX_LOG_INFO, fn, "USB device found at %s", volume.c_str());
        result = 0;
    }
    close(fd);
    return result;
}
