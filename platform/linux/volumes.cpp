/*
 * Lists the mounted disks of the machine and tells for a block device whether it hangs on USB and
 * is blocked there. The mount table gives the candidates; each local one is followed by its major
 * and minor numbers into sysfs, where drive type and write protection are read. Paths are built on
 * the prefix from root_prefix, so the same code can look at a system under another root. Nothing
 * is cached between calls except the fixed set of network file system names.
 */
#include "platform/volumes.h"

#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace plat::vol {

namespace {

// Names are compared whole, so a FUSE type needs its subtype too. A type in this set is listed as
// remote, with no device lookup and no size query.
const std::set<std::string>& network_file_systems() {
    static const std::set<std::string> s = {"nfs",  "nfs4",      "cifs",       "smb3",   "smbfs",
                                            "ceph", "glusterfs", "fuse.sshfs", "afs",    "9p",
                                            "ncpfs", "coda",     "davfs",      "fuse.glusterfs"};
    return s;
}

// mountinfo writes blanks, tabs, new lines and backslashes as octal escapes.
std::string unescape_octal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. The first digit stops at 3 because "\377" is
        // already 255, the largest byte. Anything that isn't a full escape is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Compares whole items between commas, so "ro" isn't found in "errors=remount-ro".
bool has_option(const std::string& options, const char* name) {
    std::istringstream in(options);
    for (std::string o; std::getline(in, o, ',');)
        if (o == name) return true;
    return false;
}

// root is the folder of the file system that is mounted: "/" for a whole mount, something deeper
// for a bind mount or subvolume.
struct MountLine {
    uint32_t major, minor;
    std::string root, mount_point, options, fs_type, super_options;
};

// In "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the fields up to the first "rw" are fixed,
// "shared:1" is optional, and type, source and super options follow the dash. A false result may
// leave m partly filled.
bool parse_mountinfo_line(const std::string& line, MountLine& m) {
    std::istringstream in(line);
    std::string id, parent, devno;
    if (!(in >> id >> parent >> devno >> m.root >> m.mount_point >> m.options)) return false;
    // Optional fields end at a lone "-".
    std::string field;
    while (in >> field && field != "-") {
    }
    if (field != "-") return false;
    std::string source;
    if (!(in >> m.fs_type >> source)) return false;
    in >> m.super_options;
    size_t colon = devno.find(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long maj = std::strtoul(devno.c_str(), &end, 10);
    // The number must end exactly at the colon, so "8x:1" is refused. The second number must
    // likewise reach the end of the text.
    if (end != devno.c_str() + colon) return false;
    unsigned long min = std::strtoul(devno.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || errno != 0 || maj > UINT32_MAX || min > UINT32_MAX) return false;
    m.major = static_cast<uint32_t>(maj);
    m.minor = static_cast<uint32_t>(min);
    // Decoded after the split, since a decoded blank would have cut the path in two.
    m.root = unescape_octal(m.root);
    m.mount_point = unescape_octal(m.mount_point);
    return true;
}

// The form "8:1" names the entry under /sys/dev/block and, after a "b", udev's record. It is also
// the key that finds mounts of one device.
std::string dev_key(uint32_t major, uint32_t minor) {
    return std::to_string(major) + ":" + std::to_string(minor);
}

std::string parent_dir(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string base_name(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The whole disk's folder: a partition's parent.
std::string disk_dir(const std::string& dir) {
    // sysfs has a "partition" file just in a partition's folder, so .../sda/sda1 becomes .../sda
    // and a whole disk stays itself.
    struct stat st;
    if (stat((dir + "/partition").c_str(), &st) == 0) return parent_dir(dir);
    return dir;
}

DriveType block_drive_type(const std::string& dir, const std::string& fs_type) {
    std::string disk = disk_dir(dir);
    std::string v;
    // Tested before "removable", because an optical drive can report that too. A disc image file
    // system on a plain disk also counts as a CD-ROM.
    if (base_name(disk).compare(0, 2, "sr") == 0 || fs_type == "iso9660" || fs_type == "udf" ||
        (read_attr(disk + "/device/type", v) && v == "5"))
        return DRIVE_CDROM;
    if (read_attr(disk + "/removable", v) && v == "1") return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
}

bool block_read_only(const std::string& dir) {
    std::string v;
    if (read_attr(dir + "/ro", v) && v == "1") return true;
    std::string disk = disk_dir(dir);
    return disk != dir && read_attr(disk + "/ro", v) && v == "1";
}

bool mounts_root(const LogicalDisk& d) { return d.root_is_whole; }

}  // namespace

bool rooted(const std::string& path, std::string& out) {
    std::string prefix;
    if (!plat::root_prefix(prefix)) return false;
    out = prefix + path;
    return true;
}

bool read_small_file(const std::string& path, std::string& out, size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type is then checked on
    // the open descriptor, so it is that of the very file being read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ||
        S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        size_t room = limit - out.size();
        // Longer content is cut at the limit and still counts as success. With a limit of 5000, a
        // first read of 4096 bytes leaves room for 904 of the next.
        out.append(buf, std::min(room, static_cast<size_t>(n)));
        if (out.size() >= limit) break;
    }
    close(fd);
    return true;
}

bool read_attr(const std::string& path, std::string& out) {
    if (!read_small_file(path, out, 64 * 1024)) return false;
    // sysfs ends its values with a new line; without this trim "1\n" wouldn't equal "1".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r'))
        out.pop_back();
    return true;
}

std::string block_sysfs_dir(uint32_t major, uint32_t minor) {
    std::string prefix;
    if (!plat::root_prefix(prefix)) return "";
    std::string link = prefix + "/sys/dev/block/" + dev_key(major, minor);
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) return "";
    std::string dir = resolved;
    // A link that leads out of the root is not this machine's.
    if (!prefix.empty() && dir.compare(0, prefix.size() + 1, prefix + "/") != 0) return "";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    return dir;
}

namespace {

// udev's record of the device says it came over USB.
bool udev_says_usb(const std::string& prefix, uint32_t major, uint32_t minor) {
    std::string data;
    if (!read_small_file(prefix + "/run/udev/data/b" + dev_key(major, minor), data, 64 * 1024)) return false;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);)
        if (line == "E:ID_BUS=usb") return true;
    return false;
}

}  // namespace

// False means that the device wasn't found in sysfs. True with on_usb unset is a real answer: the
// device is there and no sign of USB was seen.
bool block_usb_state(uint32_t major, uint32_t minor, UsbState& out) {
    out = UsbState{};
    std::string dir = block_sysfs_dir(major, minor);
    std::string prefix;
    if (dir.empty() || !plat::root_prefix(prefix)) return false;
    const std::string top = prefix + "/sys/devices";
    char resolved[PATH_MAX];
    struct stat st;
    // Climbs from the block device through its parents and stops at /sys/devices. It goes on past
    // the first USB folder, because a block may sit on the interface, the device or a hub above
    // it.
    for (std::string d = dir; d.size() > top.size() && d.compare(0, top.size(), top) == 0; d = parent_dir(d)) {
        if (realpath((d + "/subsystem").c_str(), resolved) == nullptr || base_name(resolved) != "usb") continue;
        out.on_usb = true;
        std::string v;
        if (read_attr(d + "/authorized", v) && v == "0") out.blocked = true;
        // An interface whose driver was unbound no longer passes the device on.
        if (stat((d + "/bInterfaceClass").c_str(), &st) == 0 && lstat((d + "/driver").c_str(), &st) != 0)
            out.blocked = true;
    }
    if (!out.on_usb) out.on_usb = udev_says_usb(prefix, major, minor);
    return true;
}

bool logical_disks(std::vector<LogicalDisk>& out) {
    out.clear();
    std::string path, text;
    if (!rooted("/proc/self/mountinfo", path) || !read_small_file(path, text, 16 << 20)) return false;
    std::string prefix;
    // Can't be expected to fail here, as rooted() has just got the same prefix.
    plat::root_prefix(prefix);

    std::vector<MountLine> mounts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        MountLine m;
        if (parse_mountinfo_line(line, m)) mounts.push_back(m);
    }
    // A later mount on the same point hides the earlier one.
    std::vector<MountLine> visible;
    for (size_t i = 0; i < mounts.size(); ++i) {
        bool hidden = false;
        for (size_t j = i + 1; j < mounts.size() && !hidden; ++j)
            hidden = mounts[j].mount_point == mounts[i].mount_point;
        if (!hidden) visible.push_back(mounts[i]);
    }

    std::map<std::string, size_t> by_device;  // block device -> index in out
    for (const MountLine& m : visible) {
        bool network = network_file_systems().count(m.fs_type) > 0;
        std::string dir;
        if (!network) {
            // Major 0 marks file systems with no block device of their own, such as tmpfs and
            // proc.
            if (m.major == 0) continue;
            dir = block_sysfs_dir(m.major, m.minor);
            if (dir.empty()) continue;
            std::string key = dev_key(m.major, m.minor);
            auto found = by_device.find(key);
            // One disk per device: its first whole mount, else its first mount.
            if (found != by_device.end() && (m.root != "/" || mounts_root(out[found->second]))) continue;
        }
        LogicalDisk d;
        d.device_id = m.mount_point;
        d.file_system = m.fs_type;
        d.root_is_whole = m.root == "/";
        if (network) {
            d.drive_type = DRIVE_REMOTE;
        } else {
            d.major = m.major;
            d.minor = m.minor;
            d.drive_type = block_drive_type(dir, m.fs_type);
        }
        // Any one of three makes the disk read-only: the mount, the file system or the device
        // below.
        d.read_only = has_option(m.options, "ro") || has_option(m.super_options, "ro") ||
                      (!dir.empty() && block_read_only(dir));
        // Network mounts get no size, since statvfs can block on a server that doesn't answer.
        if (!network) {
            struct statvfs vfs;
            if (statvfs((prefix + m.mount_point).c_str(), &vfs) == 0) {
                d.has_size = true;
                // Both counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000.
                // f_bavail leaves out the blocks reserved for root.
                d.size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
                d.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
            }
            std::string key = dev_key(m.major, m.minor);
            auto found = by_device.find(key);
            if (found != by_device.end()) {
                // Overwriting in place keeps the stored index right.
                out[found->second] = d;
                continue;
            }
            by_device[key] = out.size();
        }
        out.push_back(d);
    }
    // Sorting has to wait until here because by_device holds positions in out.
    std::sort(out.begin(), out.end(),
              [](const LogicalDisk& a, const LogicalDisk& b) { return a.device_id < b.device_id; });
    return true;
}

}  // namespace plat::vol
