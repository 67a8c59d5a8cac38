// The posture engine's record of one logical disk, as the disk-encryption
// check sees it; kept in sets ordered by the drive name.
#pragma once

#include <cstdint>
#include <string>

enum LogicalDiskFlags : uint32_t {
    LOGICAL_DISK_INTERNAL = 1,    // a local fixed disk not on the USB bus
    LOGICAL_DISK_READONLY = 2,
    LOGICAL_DISK_NETWORK = 4,
    LOGICAL_DISK_REMOVABLE = 8,   // removable media, compact disc, or on the USB bus
    LOGICAL_DISK_DISKIMAGE = 16,
};

struct LogicalDiskInfo {
    // Both texts start as the given identifier.
    explicit LogicalDiskInfo(const std::string& id) : driveName(id), volumeName(id) {}

    std::string driveName;   // the device identifier (a mount point here)
    std::string volumeName;
    uint32_t flags = 0;

    // Byte order of the drive name.
    bool operator<(const LogicalDiskInfo& other) const { return driveName < other.driveName; }
};
