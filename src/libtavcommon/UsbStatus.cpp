// Volume classification: where the volume's block device sits in the device
// tree and what udev recorded of it, in place of the storage bus query. Only
// what every user may read is consulted, so an ordinary user's posture
// process sees the same as the service's.
#include <cerrno>
#include <vector>

#include "libcommon/qx_log.h"
#include "libtavcommon/AgentUtils.h"
#include "platform/volumes.h"

int GetUSBStatus(const std::string& volume) {
    const char* fn = "GetUSBStatus";
    std::vector<plat::vol::LogicalDisk> disks;
    const plat::vol::LogicalDisk* disk = nullptr;
    if (plat::vol::logical_disks(disks))
        for (const auto& d : disks)
            if (d.device_id == volume && d.major != 0) disk = &d;
    if (disk == nullptr) {
        QX_LOG(QX_LOG_WARN, fn, "Error 0x%x while calling CreateFile", static_cast<unsigned>(ENOENT));
        return 2;
    }
    plat::vol::UsbState state;
    if (!plat::vol::block_usb_state(disk->major, disk->minor, state)) {
        QX_LOG(QX_LOG_ERROR, fn, "Error 0x%x while calling DeviceIoControl for Drive %s ", static_cast<unsigned>(ENOENT),
               volume.c_str());
        return 2;
    }
    if (!state.on_usb) return 2;
    if (state.blocked) {
        QX_LOG(QX_LOG_WARN, fn, "Found a blocked volume at %s ", volume.c_str());
        return 1;
    }
    QX_LOG(QX_LOG_INFO, fn, "USB device found at %s", volume.c_str());
    return 0;
}
