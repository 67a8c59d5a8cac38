#!/usr/bin/python3
"""A scripted HTTP/1.1 server (plain or TLS) for the transport tests and for
the test policy server (tests/support/policy_server.h builds its
configurations).

    http_peer.py CONFIG LOG

CONFIG is a JSON object:
    "port":   port to bind (0: a free one)
    "host":   address to bind ("127.0.0.1"; "::" or another literal address)
    "tls":    {"cert": PEM path, "key": PEM path} or absent for plain HTTP
    "listeners": [{"host", "port", "tls"}, ...] instead of the three above:
              one server on several sockets (say port 80 plain and 8905 and
              443 over TLS), sharing the routes and their state
    "routes": {path: route}; a path not listed gets 404
    "proxy":  true: answer absolute-form requests and tunnel CONNECT, as a
              forward proxy does (the tunnelled bytes are not logged)

A route is an answer, or chooses one:
    {"answers": [route, ...]}   one after the other, per path; the last one
                                stays once the others are used up
    {"cases": [{"form": {name: value, ...}, "route": route}, ...]}
                                the first case whose fields all have those
                                values in the request's form (the query and a
                                form-encoded body, decoded) answers; a case
                                without "form" matches every request
An answer is an object with, all optional:
    "status" (200), "reason" ("OK"), "headers" ([[name, value], ...]),
    "body" (text), "body_hex" (bytes), "body_file" (path), "gzip" (true:
    the body is sent gzip-compressed with Content-Encoding: gzip),
    "chunked" (true: chunked transfer coding), "no_length" (true: no
    Content-Length, the body ends with the connection), "raw_head" (the
    header block as it stands, CR LF added to each line, instead of the
    generated one), "stall_before_head" (seconds of silence first),
    "stall_before_body" (seconds of silence between the head and the body),
    "cut_body_at" (close after that many body bytes), "drop" (true: close
    the connection without answering).

A route with "posture": true answers the posture session's form requests
from the configuration's "posture" script (posture_server.py).

The server prints "port N" (of the first listener) when it listens, then
serves until killed. LOG receives one JSON line per request: {"conn",
"port" (of the listener), "method", "target", "version", "headers",
"body_hex", "t" (seconds of a monotonic clock when the request had come in),
"peer_uid" (the account owning the client's end of the connection, as the
kernel's socket table shows it; -1 when it is not there)},
and one per connection when it ends: {"conn", "closed": true, "bytes":
request bytes received, "tls_error": text or null, "t_accept", "t_sent"
(the clock when it was accepted and when its last answer had been sent, or
null)}.
"""
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import posture_server  # noqa: E402

config = json.load(open(sys.argv[1]))
posture = posture_server.PostureScript(config.get("posture"))
log_file = open(sys.argv[2], "a", buffering=1)
log_lock = threading.Lock()
counter = [0]


def log(entry):
    with log_lock:
        log_file.write(json.dumps(entry) + "\n")


def route_body(route):
    if "body_hex" in route:
        body = bytes.fromhex(route["body_hex"])
    elif "body_file" in route:
        body = open(route["body_file"], "rb").read()
    else:
        body = route.get("body", "").encode()
    if route.get("gzip"):
        body = gzip.compress(body)
    return body


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.total = 0

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            return False
        self.total += len(data)
        self.buf += data
        return True

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if not self.fill():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def form_of(target, body):
    """The request's form: the query and a form-encoded body, decoded."""
    fields = {}
    query = target.split("?", 1)[1] if "?" in target else ""
    for text in (query, body.decode("latin-1")):
        for name, value in urllib.parse.parse_qsl(text, keep_blank_values=True):
            fields.setdefault(name, value)
    return fields


# Per route (by its id), how many of its answers were given.
used = {}
used_lock = threading.Lock()


def choose(route, form):
    """The answer a route gives to a request with this form."""
    while True:
        if "cases" in route:
            for case in route["cases"]:
                if all(form.get(k) == v for k, v in case.get("form", {}).items()):
                    route = case["route"]
                    break
            else:
                return {"status": 404, "reason": "Not Found", "body": "no case"}
        elif "answers" in route:
            with used_lock:
                n = used.get(id(route), 0)
                used[id(route)] = n + 1
            answers = route["answers"]
            route = answers[min(n, len(answers) - 1)]
        else:
            return route


def respond(sock, route):
    if route.get("drop"):
        return False
    if route.get("stall_before_head"):
        time.sleep(route["stall_before_head"])
    body = route_body(route)
    if "raw_head" in route:
        head = "".join(line + "\r\n" for line in route["raw_head"])
    else:
        lines = ["HTTP/1.1 %d %s" % (route.get("status", 200), route.get("reason", "OK"))]
        for name, value in route.get("headers", []):
            lines.append("%s: %s" % (name, value))
        if route.get("gzip"):
            lines.append("Content-Encoding: gzip")
        if route.get("chunked"):
            lines.append("Transfer-Encoding: chunked")
        elif not route.get("no_length"):
            lines.append("Content-Length: %d" % len(body))
        head = "".join(line + "\r\n" for line in lines)
    sock.sendall((head + "\r\n").encode("latin-1"))
    if route.get("head_only"):
        return False
    if route.get("stall_before_body"):
        time.sleep(route["stall_before_body"])
    if "cut_body_at" in route:
        sock.sendall(body[:route["cut_body_at"]])
        return False
    if route.get("chunked"):
        for i in range(0, len(body), 7):
            part = body[i:i + 7]
            sock.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
        sock.sendall(b"0\r\n\r\n")
    else:
        sock.sendall(body)
    return not route.get("no_length")


def tunnel(client, target):
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    t.start()
    pump(client, upstream)
    t.join()


def socket_table_address(family, host, port):
    """An address as /proc/net/tcp{,6} writes it: the address in the kernel's
    byte order (32-bit words, little-endian here), a colon, the port."""
    packed = socket.inet_pton(family, host)
    words = [packed[i:i + 4] for i in range(0, len(packed), 4)]
    return "".join("%08X" % int.from_bytes(w, "little") for w in words) + ":%04X" % port


def peer_uid(raw):
    try:
        host, port = raw.getpeername()[:2]
        table = "/proc/net/tcp6" if raw.family == socket.AF_INET6 else "/proc/net/tcp"
        wanted = socket_table_address(raw.family, host, port)
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == wanted:
                    return int(fields[7])
    except (OSError, ValueError, IndexError):
        pass
    return -1


def serve(raw, conn_id, tls, port):
    sock = raw
    uid = peer_uid(raw)
    reader = None
    tls_error = None
    t_accept = time.monotonic()
    t_sent = None
    try:
        if tls:
            sock = tls.wrap_socket(raw, server_side=True)
        reader = Reader(sock)
        while True:
            head = reader.head()
            if head is None:
                break
            request_line, *header_lines = head.split("\r\n")
            method, target, version = request_line.split(" ", 2)
            headers = [line.split(":", 1) for line in header_lines]
            headers = [[n, v.strip()] for n, v in headers]
            length = 0
            for n, v in headers:
                if n.lower() == "content-length":
                    length = int(v)
            body = reader.exact(length)
            log({"conn": conn_id, "port": port, "method": method, "target": target, "version": version,
                 "headers": headers, "body_hex": body.hex(), "t": time.monotonic(), "peer_uid": uid})
            if method == "CONNECT" and config.get("proxy"):
                tunnel(sock, target)
                break
            path = target
            if config.get("proxy") and target.startswith("http://"):
                path = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
            route = config.get("routes", {}).get(path.split("?")[0])
            if route is None:
                route = {"status": 404, "reason": "Not Found", "body": "missing"}
            route = choose(route, form_of(target, body))
            if route.get("posture"):
                route = posture.handle(body, log)
                if route.get("hold"):
                    while reader.fill():
                        pass
                    break
                if route.get("close"):
                    break
            if method == "HEAD":
                route = dict(route, head_only=True)
            keep = respond(sock, route)
            if not route.get("drop"):
                t_sent = time.monotonic()
            if not keep and method != "HEAD":
                break
    except ssl.SSLError as e:
        tls_error = str(e)
    except OSError:
        pass
    finally:
        log({"conn": conn_id, "closed": True, "bytes": reader.total if reader else 0, "tls_error": tls_error,
             "t_accept": t_accept, "t_sent": t_sent})
        try:
            sock.close()
        except OSError:
            pass


def listen(spec):
    tls = None
    if spec.get("tls"):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(spec["tls"]["cert"], spec["tls"]["key"])
    host = spec.get("host", "127.0.0.1")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, spec.get("port", 0)))
    listener.listen(16)
    return listener, tls


def accept_loop(listener, tls):
    port = listener.getsockname()[1]
    while True:
        raw, _ = listener.accept()
        with log_lock:
            counter[0] += 1
            conn_id = counter[0]
        threading.Thread(target=serve, args=(raw, conn_id, tls, port), daemon=True).start()


def main():
    specs = config.get("listeners") or [config]
    bound = [listen(spec) for spec in specs]
    print("port %d" % bound[0][0].getsockname()[1], flush=True)
    for listener, tls in bound[1:]:
        threading.Thread(target=accept_loop, args=(listener, tls), daemon=True).start()
    accept_loop(*bound[0])


main()
