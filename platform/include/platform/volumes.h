// The machine's logical disks (Windows' volumes with drive letters): one per
// mounted file system that lives on a block device or across the network,
// named by its mount point.
//
// Read from $LUKOVA_ROOT/proc/self/mountinfo and the block devices' sysfs
// folders under $LUKOVA_ROOT/sys/dev/block. A block device mounted several
// times (bind mounts) is one disk: the first mount of its whole file system
// (root "/"), else its first mount. Other file systems (proc, tmpfs, overlay
// ...) are no disks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::vol {

enum DriveType : uint32_t {
    DRIVE_UNKNOWN = 0,
    DRIVE_REMOVABLE = 2,  // the disk's removable flag
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,     // nfs, cifs and other network file systems
    DRIVE_CDROM = 5,      // sr* devices, SCSI type 5, iso9660 and udf
};

struct LogicalDisk {
    std::string device_id;   // the mount point
    std::string file_system;
    uint32_t major = 0;      // 0:0 for a network file system
    uint32_t minor = 0;
    DriveType drive_type = DRIVE_UNKNOWN;
    bool read_only = false;  // mounted read-only, or the device is
    bool has_size = false;   // statvfs answered (never asked of a network disk)
    uint64_t size = 0;       // bytes
    uint64_t free = 0;       // bytes available to unprivileged users
    bool root_is_whole = false;  // the mount shows the file system's root
};

// The disks, ordered by device_id (bytes). False when the mount table cannot
// be read (or the root is invalid).
bool logical_disks(std::vector<LogicalDisk>& out);

// The sysfs folder of a block device, its links resolved (under the root).
// Empty when the device has none.
std::string block_sysfs_dir(uint32_t major, uint32_t minor);

// Where a block device sits as far as USB is concerned, from sysfs and the
// udev database ($LUKOVA_ROOT/run/udev/data), which every user may read.
struct UsbState {
    bool on_usb = false;   // below a USB device, or udev says ID_BUS=usb
    bool blocked = false;  // a USB device or interface above it is not
                           // authorized, or its interface has no driver bound
};
// False when the device has no sysfs folder.
bool block_usb_state(uint32_t major, uint32_t minor, UsbState& out);

// --- helpers shared by the readers of this layer ------------------------

// The file's text, at most limit bytes; false when it cannot be opened or read.
bool read_small_file(const std::string& path, std::string& out, size_t limit = 1 << 20);
// The same, without the trailing white space; false also for an invalid root.
bool read_attr(const std::string& path, std::string& out);
// $LUKOVA_ROOT + path ("/proc/stat" -> "<root>/proc/stat"); false for an
// invalid root.
bool rooted(const std::string& path, std::string& out);

}  // namespace plat::vol
