#!/usr/bin/python3
"""What a machine tree should answer to the inventory's queries, read
without our code: the tree's files directly, and real tools where they read
such a tree (dmidecode --from-dump, lsblk --sysroot, lscpu --sysroot).

    wmi_oracle.py ROOT

Prints sections "## <key>", each followed by one line per result object:
"Name=value:kind|..." with the properties in alphabetical order (kind 0 text,
1 boolean, 2 integer).
"""
import json
import os
import re
import subprocess
import sys

root = sys.argv[1]


def p(rel):
    return os.path.join(root, rel.lstrip("/"))


def read(rel):
    with open(p(rel), encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def obj(**props):
    return "|".join("%s=%s:%d" % (k, v[0], v[1]) for k, v in sorted(props.items(), key=lambda kv: kv[0].lower()))


def text(v):
    return (v, 0)


def integer(v):
    return (str(v), 2)


def section(key, lines):
    print("## " + key)
    for line in lines:
        print(line)


# BIOS and system
section("bios", [obj(Manufacturer=text(read("sys/class/dmi/id/bios_vendor").strip()),
                     SerialNumber=text(read("sys/class/dmi/id/product_serial").strip()))])
section("model", [obj(Model=text(read("sys/class/dmi/id/product_name").strip()))])

# Memory modules, as dmidecode decodes the dump of the firmware table.
WMI_TYPES = {"Other": 1, "DRAM": 2, "EDRAM": 6, "VRAM": 7, "SRAM": 8, "RAM": 9, "ROM": 10, "Flash": 11,
             "SDRAM": 17, "DDR": 20, "DDR2": 21, "DDR2 FB-DIMM": 22, "DDR3": 24, "FBD2": 25}
UNITS = {"bytes": 1, "kB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}
out = subprocess.run(["dmidecode", "--from-dump", p("dmi.dump"), "-t", "17"], capture_output=True, text=True,
                     check=True).stdout
modules = []
for block in out.split("Memory Device")[1:]:
    size = re.search(r"^\tSize: (.*)$", block, re.M).group(1)
    mtype = re.search(r"^\tType: (.*)$", block, re.M).group(1)
    if size == "No Module Installed":
        continue
    n, unit = size.split()
    modules.append(obj(Capacity=text(str(int(n) * UNITS[unit])), MemoryType=integer(WMI_TYPES.get(mtype, 0))))
section("memory", modules)

meminfo = dict(re.findall(r"^(\w+):\s+(\d+)", read("proc/meminfo"), re.M))
section("os", [obj(FreePhysicalMemory=text(meminfo["MemAvailable"]),
                   TotalVisibleMemorySize=text(meminfo["MemTotal"]))])

# Logical disks: the mount table, with lsblk's view of the block devices.
blk = json.loads(subprocess.run(["lsblk", "--sysroot", root, "-J", "-o", "NAME,MAJ:MIN,RM,TYPE"],
                                capture_output=True, text=True, check=True).stdout)
devices = {}


def walk(nodes, parent=None):
    for n in nodes:
        devices[n["maj:min"]] = (n, parent or n)
        walk(n.get("children", []), parent or n)


walk(blk["blockdevices"])
NETWORK = {"nfs", "nfs4", "cifs", "smb3"}
mounts = []
for line in read("proc/self/mountinfo").splitlines():
    f = line.split()
    sep = f.index("-")
    unescape = lambda s: re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), s)
    mounts.append(dict(dev=f[2], root=unescape(f[3]), mp=unescape(f[4]), opts=f[5].split(","),
                       fstype=f[sep + 1], sopts=f[sep + 3].split(",")))
chosen = {}
for m in mounts:
    if m["fstype"] in NETWORK:
        chosen[m["mp"]] = m
    elif m["dev"] in devices:
        same = [k for k, c in chosen.items() if c["dev"] == m["dev"]]
        if not same:
            chosen[m["mp"]] = m
        elif m["root"] == "/" and chosen[same[0]]["root"] != "/":
            del chosen[same[0]]
            chosen[m["mp"]] = m
disks, access = [], []
for mp in sorted(chosen, key=lambda s: s.encode()):
    m = chosen[mp]
    props = dict(DeviceID=text(mp), Name=text(mp))
    if m["fstype"] in NETWORK:
        drive = 4  # never asked for its size: null values
        props["Size"] = props["FreeSpace"] = text("")
    else:
        node, disk = devices[m["dev"]]
        drive = 5 if disk["type"] == "rom" else 2 if disk["rm"] else 3
        st = os.statvfs(p(mp))
        props["Size"] = text(str(st.f_blocks * st.f_frsize))
        props["FreeSpace"] = text(str(st.f_bavail * st.f_frsize))
    props["DriveType"] = integer(drive)
    disks.append(obj(**props))
    props = dict(DeviceID=text(mp), DriveType=integer(drive),
                 Access=integer(1 if "ro" in m["opts"] or "ro" in m["sopts"] else 3))
    access.append(obj(**props))
section("disks", disks)
section("access", access)

# USB devices and their interfaces: one entity each, as the controller
# association names it.
CLASSES = {"08": "{4d36e967-e325-11ce-bfc1-08002be10318}", "09": "{36fc9e60-c465-11cf-8056-444553540000}",
           "ff": "{88bae032-5a81-49f0-bc3d-a4ff138216d6}", "e0/01/01": "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}",
           "03/01/01": "{4d36e96b-e325-11ce-bfc1-08002be10318}", "03/01/02": "{4d36e96f-e325-11ce-bfc1-08002be10318}"}
base = p("sys/bus/usb/devices")


def attr(d, name, default=""):
    try:
        with open(os.path.join(base, d, name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


def cls_of(d):
    c, s, pr = attr(d, "bInterfaceClass"), attr(d, "bInterfaceSubClass"), attr(d, "bInterfaceProtocol")
    return CLASSES.get("%s/%s/%s" % (c, s, pr)) or CLASSES[c]


entities = []
names = sorted(os.listdir(base))
for d in (n for n in names if ":" not in n):
    hw = "USB\\VID_%s&PID_%s" % (attr(d, "idVendor").upper(), attr(d, "idProduct").upper())
    serial = attr(d, "serial")
    ok = serial and all(0x20 < ord(c) < 0x7F and c not in ',"\\' for c in serial)
    bus, devpath = attr(d, "busnum"), attr(d, "devpath")
    ifaces = [n for n in names if n.startswith(d + ":")]
    hub = attr(d, "bDeviceClass") == "09"
    guid = CLASSES["09"] if hub or len(ifaces) != 1 else cls_of(ifaces[0])
    entities.append(("%s\\%s" % (hw, serial.upper() if ok else "5&%s&0&%s" % (bus, devpath)), guid,
                     attr(d, "product"), attr(d, "manufacturer")))
    if not hub and len(ifaces) > 1:
        for i in ifaces:
            num = int(attr(i, "bInterfaceNumber"), 16)
            entities.append(("%s&MI_%02X\\6&%s&%s&%04X" % (hw, num, bus, devpath, num), cls_of(i),
                             attr(i, "interface") or attr(d, "product"), attr(d, "manufacturer")))
section("usb", [e[0].replace("\\", "\\\\") for e in entities])
for e in entities:
    section("pnp " + e[0].replace("\\", "\\\\"),
            [] if e[1] == CLASSES["09"] else [obj(ClassGuid=text(e[1]), Manufacturer=text(e[3]), Name=text(e[2]))])

# Print queues whose device is reached over the network.
printers = []
for m in re.finditer(r"^<(?:Default)?Printer ([^>]+)>(.*?)^</", read("etc/cups/printers.conf"), re.M | re.S):
    uri = re.search(r"^DeviceURI (\S+)", m.group(2), re.M).group(1)
    model = re.search(r"^MakeModel (.*)$", m.group(2), re.M).group(1)
    if uri.split(":")[0] in ("ipp", "ipps", "socket", "lpd", "http", "https", "smb", "dnssd"):
        printers.append(obj(DeviceID=text(m.group(1)), DriverName=text(model), Name=text(m.group(1))))
section("printers", printers)

# Processor packages, as lscpu counts them; the clock of each package's first CPU.
cpu = {e["field"].rstrip(":"): e["data"] for e in json.loads(subprocess.run(
    ["lscpu", "--sysroot", root, "-J"], capture_output=True, text=True, check=True).stdout)["lscpu"]}
mhz = {}
for blockt in read("proc/cpuinfo").split("\n\n"):
    kv = dict((k.strip(), v.strip()) for k, v in (l.split(":", 1) for l in blockt.splitlines() if ":" in l))
    if "processor" in kv:
        mhz.setdefault(kv["physical id"], round(float(kv["cpu MHz"])))
cores = int(cpu["Core(s) per socket"])
section("cpu", [obj(Name=text(cpu["Model name"]), NumberOfCores=integer(cores),
                    NumberOfLogicalProcessors=integer(cores * int(cpu["Thread(s) per core"])),
                    CurrentClockSpeed=integer(mhz[pkg])) for pkg in sorted(mhz)][:int(cpu["Socket(s)"])])
