#!/usr/bin/python3
"""Reads a crash dump (the format documented in src/libcommon/qx_crash.h) and
prints what it holds, one fact a line:

  signal <n> / code <n> / pid <n> / tid <n> / address <hex> / time <n>
  registers <count> / pc <hex> / sp <hex>
  stack <start hex> <bytes>
  maps <bytes>
  program <path> <version>
  pc_function <name>            the function the program counter is in
  frame <name>                  for each stack word that is a return address
                                into the program's own code, innermost first
  end                           the end record was there

Addresses are resolved with addr2line (binutils) on the mapped file.
"""
import struct
import subprocess
import sys

REG_RSP, REG_RIP = 15, 16


def records(data):
    if data[:8] != b"LKCRASH\0":
        raise SystemExit("error bad magic")
    version, size = struct.unpack_from("<II", data, 8)
    if version != 1 or size != 16:
        raise SystemExit("error bad header")
    pos = size
    while pos + 8 <= len(data):
        kind, length = struct.unpack_from("<II", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise SystemExit("error cut short")
        yield kind, body
        pos += 8 + length


def parse_maps(text):
    maps = []
    for line in text.splitlines():
        parts = line.split(None, 5)
        if len(parts) < 6 or "x" not in parts[1]:
            continue
        lo, hi = (int(x, 16) for x in parts[0].split("-"))
        maps.append((lo, hi, int(parts[2], 16), parts[5]))
    return maps


def file_offset_to_vaddr(path, offset):
    """The virtual address an offset of an ELF file is loaded at (PT_LOAD)."""
    with open(path, "rb") as f:
        elf = f.read(64)
        phoff, = struct.unpack_from("<Q", elf, 32)
        phentsize, phnum = struct.unpack_from("<HH", elf, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from("<IIQQQQ", table, i * phentsize)
        if p_type == 1 and p_offset <= offset < p_offset + p_filesz:
            return offset - p_offset + p_vaddr
    return None


def resolve(maps, address, only=None):
    for lo, hi, off, path in maps:
        if lo <= address < hi and (only is None or path == only):
            vaddr = file_offset_to_vaddr(path, address - lo + off)
            if vaddr is None:
                return None
            out = subprocess.run(["addr2line", "-f", "-e", path, hex(vaddr)], capture_output=True, text=True)
            return out.stdout.splitlines()[0] if out.stdout else None
    return None


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    regs = stack = maps = None
    program = None
    for kind, body in records(data):
        if kind == 1:
            sig, code, err, pid, tid, _, addr, when, offset = struct.unpack("<6iQqq", body)
            print("signal %d\ncode %d\npid %d\ntid %d\naddress %x\ntime %d" % (sig, code, pid, tid, addr, when))
        elif kind == 2:
            machine, count = struct.unpack_from("<II", body)
            regs = struct.unpack_from("<%dQ" % count, body, 8)
            print("registers %d\npc %x\nsp %x" % (count, regs[REG_RIP], regs[REG_RSP]))
        elif kind == 3:
            start, = struct.unpack_from("<Q", body)
            stack = (start, body[8:])
            print("stack %x %d" % (start, len(body) - 8))
        elif kind == 4:
            maps = parse_maps(body.decode("utf-8", "replace"))
            print("maps %d" % len(body))
        elif kind == 5:
            path, version = body.split(b"\0")[:2]
            program = path.decode()
            print("program %s %s" % (program, version.decode()))
        elif kind == 0:
            print("end")
    if regs is not None and maps:
        print("pc_function %s" % resolve(maps, regs[REG_RIP]))
    if stack is not None and maps and program:
        start, raw = stack
        for i in range(0, len(raw) - 7, 8):
            word, = struct.unpack_from("<Q", raw, i)
            name = resolve(maps, word - 1, only=program)
            if name and name != "??":
                print("frame %s" % name)


main()
