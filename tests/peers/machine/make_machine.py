#!/usr/bin/python3
"""Builds a described machine under a root folder, the way the kernel shows
one: procfs files, sysfs folders with their links, the firmware's SMBIOS
table (and a dump of it that dmidecode reads), device nodes and a CUPS
configuration.

    make_machine.py ROOT

The machine: a virtio disk with two partitions (one mounted read-only) and
a bind mount; a USB hard disk (fixed) and a USB stick (removable) behind a
USB controller; a DVD drive with a disc; an NFS share; a composite keyboard
and mouse; a hub with a vendor-specific device below it whose serial number
holds a quote; two network printers and a local one.
"""
import os
import struct
import sys

root = sys.argv[1]


def path(rel):
    return os.path.join(root, rel.lstrip("/"))


def write(rel, text, mode=None):
    p = path(rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    if mode is not None:
        os.chmod(p, mode)


def link(rel, target_rel):
    """A relative symbolic link, so it resolves inside the root."""
    p = path(rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    os.symlink(os.path.relpath(path(target_rel), os.path.dirname(p)), p)


def attrs(rel, **values):
    for k, v in values.items():
        write(rel + "/" + k, str(v) + "\n")


for d in ("sys/block", "sys/class/block", "sys/bus/usb/devices", "sys/bus/pci", "sys/bus/scsi", "sys/dev/block"):
    os.makedirs(path(d), exist_ok=True)

# --- block devices -----------------------------------------------------------


def block(dev_dir, name, major, minor, removable=None, ro=0, partition=None):
    d = dev_dir + "/" + name
    attrs(d, dev="%d:%d" % (major, minor), ro=ro, size=2048 * 1024)
    if removable is not None:
        attrs(d, removable=removable)
    if partition is not None:
        attrs(d, partition=partition)
    t = "partition" if partition is not None else "disk"
    write(d + "/uevent", "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=%s\n" % (major, minor, name, t))
    link(d + "/subsystem", "sys/class/block")
    link("sys/dev/block/%d:%d" % (major, minor), d)
    link("sys/class/block/" + name, d)
    if partition is None:
        link("sys/block/" + name, d)
    write("dev/" + name, "")
    return d


virtio = "sys/devices/pci0000:00/0000:00:02.0/virtio1/block"
vda = block(virtio, "vda", 254, 0, removable=0)
block(vda, "vda1", 254, 1, partition=1)
block(vda, "vda2", 254, 2, partition=2)

# The USB controller and its root hub.
ctl = "sys/devices/pci0000:00/0000:00:14.0"
link(ctl + "/subsystem", "sys/bus/pci")


# The drivers that interfaces of these classes are bound to.
DRIVERS = {"08": "usb-storage", "09": "hub", "03": "usbhid", "ff": "ch341", "e0": "btusb"}


def usb_device(rel, name, vid, pid, devpath, cls="00", serial=None, product=None, maker=None, interfaces=()):
    d = rel + "/" + name
    attrs(d, idVendor=vid, idProduct=pid, busnum=1, devpath=devpath, bDeviceClass=cls,
          bNumInterfaces="%2d" % len(interfaces), authorized=1)
    for k, v in (("serial", serial), ("product", product), ("manufacturer", maker)):
        if v is not None:
            attrs(d, **{k: v})
    link(d + "/subsystem", "sys/bus/usb")
    link("sys/bus/usb/devices/" + name, d)
    for n, (icls, sub, proto, label) in enumerate(interfaces):
        iname = "%s:1.%d" % (name, n)
        i = d + "/" + iname
        attrs(i, bInterfaceNumber="%02x" % n, bInterfaceClass=icls, bInterfaceSubClass=sub,
              bInterfaceProtocol=proto, authorized=1)
        os.makedirs(path("sys/bus/usb/drivers/" + DRIVERS[icls]), exist_ok=True)
        link(i + "/driver", "sys/bus/usb/drivers/" + DRIVERS[icls])
        if label is not None:
            attrs(i, interface=label)
        link(i + "/subsystem", "sys/bus/usb")
        link("sys/bus/usb/devices/" + iname, i)
    return d


hub = usb_device(ctl, "usb1", "1d6b", "0002", "0", cls="09", serial="0000:00:14.0",
                 product="xHCI Host Controller", maker="Linux 6.1.0 xhci-hcd",
                 interfaces=[("09", "00", "00", None)])
stick = usb_device(hub, "1-1", "0781", "5581", "1", serial="4C530001230516108194", product="Ultra",
                   maker="SanDisk", interfaces=[("08", "06", "50", None)])
hdd = usb_device(hub, "1-2", "0bc2", "231a", "2", serial="na8abcde", product="Expansion",
                 maker="Seagate", interfaces=[("08", "06", "50", None)])
usb_device(hub, "1-3", "046d", "c52b", "3", product="USB Receiver", maker="Logitech",
           interfaces=[("03", "01", "01", "Keyboard"), ("03", "01", "02", None)])
hub2 = usb_device(hub, "1-4", "05e3", "0608", "4", cls="09", product="USB2.0 Hub",
                  interfaces=[("09", "00", "00", None)])
usb_device(hub2, "1-4.1", "1a86", "7523", "4.1", cls="ff", serial="AB'C1", product="Serial Bridge",
           interfaces=[("ff", "01", "02", None)])
usb_device(hub2, "1-4.2", "0a5c", "21e8", "4.2", cls="e0", serial="bad serial", product="BCM20702A0",
           interfaces=[("e0", "01", "01", None)])


def scsi_disk(usb_dir, iface, host, name, major, removable):
    sd = "%s/%s/%s/target%d:0:0/%d:0:0:0" % (usb_dir, iface, "host%d" % host, host, host)
    attrs(sd, type=0)
    link(sd + "/subsystem", "sys/bus/scsi")
    d = block(sd + "/block", name, major, 0 if name == "sdb" else 16, removable=removable)
    return d


sdc = scsi_disk(stick, "1-1:1.0", 6, "sdc", 8, 1)
block(sdc, "sdc1", 8, 17, partition=1)
sdb = scsi_disk(hdd, "1-2:1.0", 7, "sdb", 8, 0)
block(sdb, "sdb1", 8, 1, partition=1)
# What udev recorded of the USB disks.
for devno in ("8:16", "8:17", "8:0", "8:1"):
    write("run/udev/data/b" + devno, "S:disk/by-id/usb-x\nE:ID_BUS=usb\nE:ID_TYPE=disk\nG:systemd\n")

# The DVD drive on the SATA controller.
sata = "sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0"
attrs(sata, type=5)
link(sata + "/subsystem", "sys/bus/scsi")
block(sata + "/block", "sr0", 11, 0, removable=1)
link(sata + "/block/sr0/device", sata)

# --- mounts --------------------------------------------------------------------

mounts = [
    "21 1 0:20 / /proc rw,nosuid - proc proc rw",
    "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw",
    "23 1 0:5 / /dev rw,nosuid - devtmpfs udev rw,size=4000k",
    "24 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,errors=remount-ro",
    "25 24 254:2 / /boot ro,relatime shared:2 - ext4 /dev/vda2 ro",
    "26 24 254:1 /home /srv/home rw,relatime shared:1 - ext4 /dev/vda1 rw",
    "27 24 8:17 / /media/my\\040stick rw,nosuid,nodev - vfat /dev/sdc1 rw,fmask=0022",
    "28 24 8:1 / /mnt/usbdisk rw,relatime - ext4 /dev/sdb1 rw",
    "29 24 11:0 / /media/cdrom ro,nosuid,nodev - iso9660 /dev/sr0 ro",
    "30 24 0:52 / /mnt/share rw,relatime - nfs4 fileserver:/export rw,vers=4.2",
    "31 24 0:53 / /run rw,nosuid - tmpfs tmpfs rw,size=1000k",
    "32 24 0:54 / /var/lib/docker/overlay rw - overlay overlay rw,lowerdir=/a",
]
write("proc/self/mountinfo", "\n".join(mounts) + "\n")
for mp in ("/", "/boot", "/srv/home", "/media/my stick", "/mnt/usbdisk", "/media/cdrom", "/mnt/share"):
    os.makedirs(path(mp), exist_ok=True)

# --- processor, memory, load ----------------------------------------------------

cpus = []
for n in range(8):
    package, core = n // 4, (n % 4) // 2
    cpus.append("\n".join([
        "processor\t: %d" % n,
        "vendor_id\t: GenuineIntel",
        "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz  ",
        "cpu MHz\t\t: %s" % ("2394.561" if package == 0 else "1200.000"),
        "physical id\t: %d" % package,
        "siblings\t: 4",
        "core id\t\t: %d" % core,
        "cpu cores\t: 2",
        "flags\t\t: fpu vme ht",
    ]) + "\n")
write("proc/cpuinfo", "\n".join(cpus) + "\n")
attrs("sys/devices/system/cpu", possible="0-7", present="0-7", online="0-7")
for n in range(8):
    package, core = n // 4, (n % 4) // 2
    first = package * 4 + core * 2
    attrs("sys/devices/system/cpu/cpu%d/topology" % n, physical_package_id=package, core_id=core,
          die_id=0, thread_siblings_list="%d-%d" % (first, first + 1),
          core_siblings_list="%d-%d" % (package * 4, package * 4 + 3),
          thread_siblings="%02x" % (3 << first), core_cpus="%02x" % (3 << first),
          core_siblings="%02x" % (15 << (package * 4)), package_cpus="%02x" % (15 << (package * 4)))
write("proc/meminfo", "MemTotal:       16303428 kB\nMemFree:          812340 kB\n"
      "MemAvailable:    9876540 kB\nBuffers:          100000 kB\n")
write("proc/stat", "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 1000 0 500 8000 500 0 0 0 0 0\n"
      "intr 1\nctxt 2\n")

# --- firmware -------------------------------------------------------------------

attrs("sys/class/dmi/id", bios_vendor="Dell Inc.", bios_version="2.17.0", sys_vendor="Dell Inc.",
      product_name="PowerEdge R730")
write("sys/class/dmi/id/product_serial", "7XK4Q52\n", 0o400)


def memory_device(handle, size_word, mtype, locator, speed=2400, ext=0):
    strings = [locator, "BANK 0", "Samsung", "12345678", "M393A2K43BB1"]
    body = struct.pack("<BBHHHHHHBBBBBHHBBBBBIH",
                       17, 0x22, handle, 0x1000, 0xFFFE, 64, 64, size_word, 0x09, 0,
                       1, 2, mtype, 0x0080, speed, 3, 4, 0, 5, 2, ext, speed)
    assert len(body) == 0x22
    return body + b"".join(s.encode() + b"\0" for s in strings) + b"\0"


table = b"".join([
    memory_device(0x1100, 0x2000, 0x1A, "DIMM_A1"),              # 8 GiB DDR4
    memory_device(0x1101, 0x1000, 0x18, "DIMM_A2", speed=1600),  # 4 GiB DDR3
    memory_device(0x1102, 0, 0x02, "DIMM_A3", speed=0),          # empty slot
    memory_device(0x1103, 0x7FFF, 0x18, "DIMM_B1", ext=32768),   # 32 GiB DDR3
    memory_device(0x1104, 0x8200, 0x07, "SLOT_C", speed=0),      # 512 KiB RAM
    struct.pack("<BBH", 127, 4, 0xFFFF) + b"\0\0",
])
write("sys/firmware/dmi/tables/DMI", table, 0o400)
entry = bytearray(struct.pack("<5sBBBBBBBIQ", b"_SM3_", 0, 0x18, 3, 2, 0, 1, 0, len(table), 0x20))
entry[5] = (-sum(entry)) & 0xFF
write("dmi.dump", bytes(entry) + b"\0" * (0x20 - len(entry)) + table)

# --- printers -------------------------------------------------------------------

write("etc/cups/printers.conf", """# Printer configuration file for CUPS
<DefaultPrinter Office_Laser>
Info Office laser
MakeModel HP LaserJet 4250 Postscript (recommended)
DeviceURI ipp://printer1.example.invalid:631/ipp/print
State Idle
</DefaultPrinter>
<Printer Front_Desk>
MakeModel Brother HL-L2350DW
DeviceURI socket://10.0.0.9:9100
</Printer>
<Printer Local_Label>
MakeModel Zebra ZPL Label Printer
DeviceURI usb://Zebra/LP2844?serial=42A0
</Printer>
""", 0o600)
