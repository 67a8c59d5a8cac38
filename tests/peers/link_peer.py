#!/usr/bin/python3
"""A peer of the loopback links, driven line by line from its standard input.
It speaks the link frame (u32 total length = payload + 8, u32 type, payload,
little-endian) and encodes and decodes payloads with tav_payload.py, the
second reading of the payload format.

Every command gets exactly one line of answer:

    connect PORT              -> ok | error <text>
    listen PORT               -> ok | error <text>
    accept MS                 -> ok | timeout           (the next client of the listener)
    send TYPE STRUCT JSON     -> ok | error <text>      (JSON: the struct's fields; texts as strings)
    send_raw TYPE HEX         -> ok | error <text>
    recv MS                   -> frame TYPE NAME HEX | timeout | eof
                                 NAME: the payload struct of TYPE (HEX: its text form
                                 {field:value,...}), or "-" (HEX: the raw payload)
    quiet MS                  -> quiet | frame ... | eof (nothing may arrive for MS)
    close                     -> ok
    quit                      -> ok, then the process ends
"""
import json
import os
import select
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tav_payload  # noqa: E402

# The payload struct of each type a peer may receive, by type.
RECEIVED = {
    0x04092064: "TavMsgStepStatus",
    0x04092065: "TavMsgRemediationList",
    0x04092066: "TavMsgPopup",
    0x04092067: "TavMsgProductList",
    0x04090068: "TavMsgCertRequest",
    0x04092069: "TavMsgPreferenceList",
    0x0409206A: "TavMsgRemediationList",
    0x040B0001: "TavMsgProfileStatus",
    0x09270002: "TavMsgPostureResult",
    0x09270003: "TavMsgPostureResult",
    0x09270004: "TavMsgRemediationUpdate",
    0x09270009: "TavMsgProductList",
    0x0927000A: "TavMsgPostureResult",
    0x07071002: "TavMsgPostureResult",
    0x07071003: "TavMsgRemediationUpdate",
    0x07092001: "TavMsgPostureCommand",
    0x09170002: "TavMsgPostureCommand",
    0x09170003: "TavMsgDownloaderCallback",
    0x07170001: "TavMsgPostureCommand",
}

conn = None
listener = None
buf = b""


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def default(kind):
    if kind in ("i32", "u32"):
        return 0
    if kind == "bool":
        return False
    if kind == "str":
        return b""
    return []


def value_of(kind, v):
    if kind == "str":
        return v.encode() if isinstance(v, str) else v
    if kind == "[str]":
        return [x.encode() for x in v]
    if kind.startswith("[") and kind[1:-1] in tav_payload.STRUCTS:
        return [fill(kind[1:-1], x) for x in v]
    return v


def fill(name, given):
    _, fields = tav_payload.STRUCTS[name]
    return {f: value_of(k, given[f]) if f in given else default(k) for f, k in fields}


def next_frame(ms):
    """(type, payload), None on time-out, or "eof"."""
    global buf
    deadline = ms / 1000.0
    while True:
        if len(buf) >= 8:
            length, mtype = struct.unpack("<II", buf[:8])
            if len(buf) >= length:
                payload = buf[8:length]
                buf = buf[length:]
                return mtype, payload
        ready, _, _ = select.select([conn], [], [], deadline)
        if not ready:
            return None
        try:
            chunk = conn.recv(1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            return "eof"
        buf += chunk


def show(frame):
    if frame is None:
        return "timeout"
    if frame == "eof":
        return "eof"
    mtype, payload = frame
    name = RECEIVED.get(mtype)
    if name:
        code, value = tav_payload.decode(name, payload)
        if code == 0:
            return "frame %d %s %s" % (mtype, name, tav_payload.text_struct(name, value).hex())
    return "frame %d - %s" % (mtype, payload.hex())


def send(mtype, payload):
    conn.sendall(struct.pack("<II", len(payload) + 8, mtype) + payload)


def main():
    global conn, listener, buf
    for line in sys.stdin:
        words = line.split(" ", 3)
        cmd = words[0].strip()
        try:
            if cmd == "connect":
                conn = socket.create_connection(("127.0.0.1", int(words[1])))
                buf = b""
                out("ok")
            elif cmd == "listen":
                listener = socket.socket()
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind(("127.0.0.1", int(words[1])))
                listener.listen(4)
                out("ok")
            elif cmd == "accept":
                ready, _, _ = select.select([listener], [], [], int(words[1]) / 1000.0)
                if not ready:
                    out("timeout")
                    continue
                conn, _ = listener.accept()
                buf = b""
                out("ok")
            elif cmd == "send":
                name = words[2]
                payload = tav_payload.encode(name, fill(name, json.loads(words[3])))
                send(int(words[1], 0), payload)
                out("ok")
            elif cmd == "send_raw":
                send(int(words[1], 0), bytes.fromhex(words[2].strip()) if len(words) > 2 else b"")
                out("ok")
            elif cmd == "recv":
                out(show(next_frame(int(words[1]))))
            elif cmd == "quiet":
                frame = next_frame(int(words[1]))
                out("quiet" if frame is None else show(frame))
            elif cmd == "close":
                if conn:
                    conn.close()
                conn = None
                out("ok")
            elif cmd == "quit":
                out("ok")
                return 0
            else:
                out("error unknown command")
        except (OSError, ValueError, KeyError) as e:
            out("error %s" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
