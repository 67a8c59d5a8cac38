#!/usr/bin/python3
"""Stands in for the serving end of the loopback links: listens on
127.0.0.1 at every port given, takes every connection and keeps it open,
reading and discarding what arrives. Prints "ready" once it listens; ends
when its standard input ends.

    link_stand_in.py PORT...
"""
import selectors
import socket
import sys


def main(ports):
    sel = selectors.DefaultSelector()
    for port in ports:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(8)
        sel.register(s, selectors.EVENT_READ, "listener")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    print("ready", flush=True)
    held = []
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                if not sys.stdin.readline():
                    return 0
            elif key.data == "listener":
                conn, _ = key.fileobj.accept()
                held.append(conn)
                sel.register(conn, selectors.EVENT_READ, "conn")
            else:
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()


if __name__ == "__main__":
    sys.exit(main([int(p) for p in sys.argv[1:]]))
