#!/usr/bin/python3
"""A TCP peer driven line by line from its standard input.

    puppet_peer.py listen     binds 127.0.0.1 on a free port, prints "port N"
    puppet_peer.py idle       starts with no connection (use "connect")

Every command gets exactly one line of answer on standard output:

    connect PORT        -> ok | error <text>       (replaces the current connection)
    accept              -> ok                      (takes the next client of the listener)
    send HEX            -> ok | error <text>
    burst N             -> ok | error <text>       (N bytes of the pattern i % 251)
    frames N LEN TYPE   -> ok | error <text>       (N frames of LEN payload bytes, one sendall;
                                                    payload byte j of frame i is (i + j) % 256)
    frame_head LEN TYPE -> ok                      (just the 8 header bytes)
    recv N              -> data <hex> | eof <hex>  (exactly N bytes unless the stream ends)
    recv_digest N       -> data <N> <sha256> | eof <count> | error <text>
    echo_frames N       -> ok <count> | eof <count> | error <text>   (reads N frames, sends each back)
    wait_close          -> eof <bytes read before the end> | error <text>
    close               -> ok
    reset               -> ok                      (close with SO_LINGER 0: the peer sees a reset)
    shut_wr             -> ok
    quit                -> ok, then the process ends
"""
import hashlib
import socket
import struct
import sys

conn = None
listener = None


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def pattern(n):
    return bytes(i % 251 for i in range(n))


CYCLE = bytes(range(256))


def frame(i, length, mtype):
    start = i % 256
    payload = (CYCLE * (length // 256 + 2))[start:start + length]
    return struct.pack("<II", length + 8, mtype) + payload


def recv_exact(n):
    buf = bytearray()
    while len(buf) < n:
        chunk = conn.recv(min(1 << 20, n - len(buf)))
        if not chunk:
            return bytes(buf), False
        buf += chunk
    return bytes(buf), True


def drop():
    global conn
    if conn is not None:
        conn.close()
        conn = None


def main():
    global conn, listener
    if sys.argv[1] == "listen":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", int(sys.argv[2]) if len(sys.argv) > 2 else 0))
        listener.listen(16)
        out("port %d" % listener.getsockname()[1])
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "connect":
                drop()
                conn = socket.create_connection(("127.0.0.1", int(args[0])))
                out("ok")
            elif cmd == "accept":
                drop()
                conn, _ = listener.accept()
                out("ok")
            elif cmd == "send":
                conn.sendall(bytes.fromhex(args[0]))
                out("ok")
            elif cmd == "burst":
                conn.sendall(pattern(int(args[0])))
                out("ok")
            elif cmd == "frames":
                n, length, mtype = int(args[0]), int(args[1]), int(args[2])
                conn.sendall(b"".join(frame(i, length, mtype) for i in range(n)))
                out("ok")
            elif cmd == "frame_head":
                conn.sendall(struct.pack("<II", int(args[0]), int(args[1])))
                out("ok")
            elif cmd == "recv":
                data, whole = recv_exact(int(args[0]))
                out(("data " if whole else "eof ") + data.hex())
            elif cmd == "recv_digest":
                data, whole = recv_exact(int(args[0]))
                if whole:
                    out("data %d %s" % (len(data), hashlib.sha256(data).hexdigest()))
                else:
                    out("eof %d" % len(data))
            elif cmd == "echo_frames":
                count = 0
                for _ in range(int(args[0])):
                    head, whole = recv_exact(8)
                    if not whole:
                        break
                    length, _ = struct.unpack("<II", head)
                    body, whole = recv_exact(length - 8)
                    if not whole:
                        break
                    conn.sendall(head + body)
                    count += 1
                out(("ok %d" if count == int(args[0]) else "eof %d") % count)
            elif cmd == "wait_close":
                total = 0
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    total += len(chunk)
                out("eof %d" % total)
            elif cmd == "close":
                drop()
                out("ok")
            elif cmd == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                drop()
                out("ok")
            elif cmd == "shut_wr":
                conn.shutdown(socket.SHUT_WR)
                out("ok")
            elif cmd == "quit":
                out("ok")
                return
            else:
                out("error unknown command " + cmd)
        except OSError as e:
            out("error " + (e.strerror or str(e)).replace("\n", " "))


if __name__ == "__main__":
    main()
