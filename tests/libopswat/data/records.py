#!/usr/bin/python3
"""An independent reader and writer of the "CPROD" and "CPATCH" record forms.

Each input line is one request; one answer line is printed per request:
  encode <json>   -> hex of the form the JSON describes
  decode <hex>    -> JSON of the fields the bytes hold (or "error <why>")

A product is {"kind": "prod"|"am", "version": n, "category": n, "id", "vendor_id",
"name", "vendor_name", "product_version", "signature", and for "am"
"def_version", "def_date"}; a patch is {"kind": "patch", "attributes": {...}}.
"""
import json
import struct
import sys

TEXTS = ["id", "vendor_id", "name", "vendor_name", "product_version"]


def text(s):
    b = s.encode("utf-8")
    return struct.pack("<I", len(b)) + b


def encode(d):
    if d["kind"] == "patch":
        attrs = sorted((k.encode(), v.encode()) for k, v in d["attributes"].items())
        out = b"CPATCH" + struct.pack("<I", len(attrs))
        for k, v in attrs:
            out += struct.pack("<I", len(k)) + k + struct.pack("<I", len(v)) + v
        return out
    out = b"CPROD" + struct.pack("<BI", d.get("version", 1), d["category"])
    for name in TEXTS:
        out += text(d[name])
    out += struct.pack("<i", d["signature"])
    if d["kind"] == "am":
        out += text(d["def_version"]) + struct.pack("<q", d["def_date"])
    return out


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short at %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def text(self):
        (n,) = struct.unpack("<I", self.take(4))
        return self.take(n).decode("utf-8")


def decode(data):
    r = Reader(data)
    if data.startswith(b"CPATCH"):
        r.take(6)
        (n,) = struct.unpack("<I", r.take(4))
        attrs, keys = {}, []
        for _ in range(n):
            k = r.text()
            attrs[k] = r.text()
            keys.append(k)
        if keys != sorted(keys, key=lambda k: k.encode()):
            raise ValueError("keys out of order")
        out = {"kind": "patch", "attributes": attrs}
    else:
        if r.take(5) != b"CPROD":
            raise ValueError("bad tag")
        version, category = struct.unpack("<BI", r.take(5))
        out = {"version": version, "category": category}
        for name in TEXTS:
            out[name] = r.text()
        (out["signature"],) = struct.unpack("<i", r.take(4))
        out["kind"] = "prod"
        if r.pos < len(data):
            out["kind"] = "am"
            out["def_version"] = r.text()
            (out["def_date"],) = struct.unpack("<q", r.take(8))
    if r.pos != len(data):
        raise ValueError("%d bytes left" % (len(data) - r.pos))
    return out


for line in sys.stdin:
    verb, _, arg = line.rstrip("\n").partition(" ")
    try:
        if verb == "encode":
            print(encode(json.loads(arg)).hex())
        else:
            print(json.dumps(decode(bytes.fromhex(arg)), sort_keys=True, ensure_ascii=False))
    except ValueError as e:
        print("error %s" % e)
