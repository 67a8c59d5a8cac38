#!/usr/bin/python3
"""Checks a zip archive with python's zipfile against the files it was made of.

  zip_oracle.py <zip> <source folder or "-"> [password]

Prints one line per entry, in archive order:
  "<name> ok" when the entry is deflated, its bytes equal <source>/<name>,
  its stored CRC-32 and size are those of the bytes, and its date is the
  source file's local modification time (to the 2 seconds a zip keeps);
  otherwise "<name> bad <why>". With "-" only the archive itself is checked.
The last line is "entries <n>", or "error <why>" when the archive is unreadable.
"""
import os
import sys
import time
import zipfile
import zlib


def main():
    archive, source = sys.argv[1], sys.argv[2]
    password = sys.argv[3].encode() if len(sys.argv) > 3 else None
    try:
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            for info in infos:
                why = []
                data = z.read(info, pwd=password)
                if info.compress_type != zipfile.ZIP_DEFLATED:
                    why.append("method %d" % info.compress_type)
                if zlib.crc32(data) != info.CRC or len(data) != info.file_size:
                    why.append("crc or size")
                if password is not None and not info.flag_bits & 1:
                    why.append("not encrypted")
                if source != "-":
                    path = os.path.join(source, info.filename)
                    with open(path, "rb") as f:
                        if f.read() != data:
                            why.append("content")
                    t = time.localtime(os.stat(path).st_mtime)
                    want = (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2)
                    if info.date_time != want:
                        why.append("date %r != %r" % (info.date_time, want))
                print(info.filename + (" bad " + "; ".join(why) if why else " ok"))
            print("entries %d" % len(infos))
    except Exception as e:  # noqa: BLE001 - any failure is the answer
        print("error %s: %s" % (type(e).__name__, e))


main()
