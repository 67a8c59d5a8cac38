#!/usr/bin/python3
"""A user-interface program for the console: it connects to the agent's
user-interface link, prints what the session shows as lines, and answers the
questions the way its options say.

    ui_console.py [--port 60010] [--policy accept|reject] [--cert accept|reject]
                  [--save-to DIR] [--retry N] [--wait SECONDS] [--no-remediate]

Lines (one per message, flushed at once):
    status: <text> | <detail> (<progress>%)       a step status
    verdict: access granted | access denied: ...  the session's outcome
    policy server: <name>, compliance module: <version>
    popup: <text> [<label>=<value>, ...]          a pop-up, then
    answer: <label>                               the button it presses
    action: update requirement <id>               the user starts an update
    slide-up: <text>                              a passing notice
    notification: <title>: <description>          the notification window
    certificate: <server>: <problems> -> accept|reject
    requirement: <name>: <status>                 the full requirement list
    products: <name> <version>, ...               the security products found

Answers: the usage policy as --policy says (default accept); an untrusted
certificate as --cert says (default reject; accept also imports it); a file
to save goes into --save-to (default: not saved, the download is cancelled);
a failed remediation is retried --retry times (default 1), then cancelled or
skipped; a requirement that waits for the user to update it is updated
(unless --no-remediate). Notices are not answered.

Lines "action <number> [<step>]" on standard input (when it is no terminal)
send the user's action of that number (3 cancel, 11 scan again, ...).

On SIGINT or SIGTERM it sends the user's exit action (the session exits and
the agent service ends with it), waits for the link to close (at most
--wait seconds, default 30) and ends.
"""
import argparse
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tav_payload  # noqa: E402

MSG_SU_STEP_STATUS = 0x04092064
MSG_SU_RMD_LIST = 0x04092065
MSG_SU_POPUP = 0x04092066
MSG_SU_AVASLIST = 0x04092067
MSG_SU_CERT_REQUEST = 0x04090068
MSG_SU_FULL_POSTURE_LIST = 0x0409206A
MSG_SU_NOTIFICATION_DATA = 0x0409206C
MSG_US_POPUP_REPLY = 0x09240064
MSG_US_ACTION = 0x09240065
MSG_US_CERT_REPLY = 0x09040066

RECEIVED = {
    MSG_SU_STEP_STATUS: "TavMsgStepStatus",
    MSG_SU_RMD_LIST: "TavMsgRemediationList",
    MSG_SU_POPUP: "TavMsgPopup",
    MSG_SU_AVASLIST: "TavMsgProductList",
    MSG_SU_CERT_REQUEST: "TavMsgCertRequest",
    MSG_SU_FULL_POSTURE_LIST: "TavMsgRemediationList",
    MSG_SU_NOTIFICATION_DATA: "TavMsgNotification",
}

# Step statuses that only carry time or clear the line.
QUIET_STATUSES = (14, 16)
# Step statuses that name something.
NAMES = {12: "policy server", 13: "compliance module"}
# Pop-up styles that only tell.
NOTICES = (2, 3, 4, 8, 9, 13)


def text(b):
    return b.decode("utf-8", "replace")


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Console:
    def __init__(self, args):
        self.args = args
        self.sock = None
        self.buf = b""
        self.retries = {}
        self.leaving = False

    def connect(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.args.port), timeout=5)
                self.sock.settimeout(None)
                return True
            except OSError:
                if self.leaving or time.monotonic() > deadline:
                    return False
                time.sleep(0.2)

    def send(self, mtype, name, value):
        _, fields = tav_payload.STRUCTS[name]
        full = {}
        for field, kind in fields:
            default = 0 if kind in ("i32", "u32") else False if kind == "bool" else b"" if kind == "str" else []
            full[field] = value.get(field, default)
        payload = tav_payload.encode(name, full)
        self.sock.sendall(struct.pack("<II", len(payload) + 8, mtype) + payload)

    def frames(self):
        while True:
            while len(self.buf) >= 8:
                length, mtype = struct.unpack("<II", self.buf[:8])
                if length < 8 or len(self.buf) < length:
                    break
                payload, self.buf = self.buf[8:length], self.buf[length:]
                yield mtype, payload
            try:
                chunk = self.sock.recv(1 << 16)
            except InterruptedError:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.buf += chunk

    # ---- what the session shows ----

    def status(self, s):
        d1, d2 = text(s["Description1"]), text(s["Description2"])
        if s["Status"] in QUIET_STATUSES or not (d1 or d2):
            return
        if s["Status"] in NAMES:
            say("%s: %s" % (NAMES[s["Status"]], d1))
            return
        if s["Status"] == 4 and d2 == "Compliant.":
            say("verdict: access granted")
        elif s["Status"] == 4 and s["ErrorMessage"]:
            say("verdict: access denied: " + d1)
        line = "status: " + d1
        if d2:
            line += " | " + d2
        if s["Progress"] >= 0:
            line += " (%d%%)" % s["Progress"]
        say(line)
        # A requirement that waits for the user to update it: the user does.
        if s["Status"] == 1 and s["StepNumber"] >= 0 and s["Cancellable"] and self.args.remediate:
            say("action: update requirement %d" % s["StepNumber"])
            self.send(MSG_US_ACTION, "TavMsgAction", {"Action": 1, "StepNumber": s["StepNumber"]})

    def popup(self, p):
        body = text(p["Text"])
        if p["Style"] == 9:
            say("slide-up: " + body)
            return
        labels = [text(x) for x in p["ButtonLabels"]]
        values = p["ButtonValues"]
        buttons = ", ".join("%s=%d" % (l, v) for l, v in zip(labels, values))
        say("popup: %s [%s]" % (body.replace("\n", " "), buttons))
        if p["Style"] in NOTICES or not values:
            return
        press, string = None, b""
        if p["Style"] == 6:  # the usage policy: Accept 3, Reject 4
            press = 3 if self.args.policy == "accept" else 4
        elif p["Style"] == 7:  # a file to save: OK 1, Cancel 8
            if self.args.save_to:
                press = 1
                string = os.path.join(self.args.save_to, os.path.basename(body) or "download").encode()
            else:
                press = 8
        elif p["Style"] == 1:  # a remediation failed: Retry 2, then Cancel 8 or Skip 9
            step = p["StepNumber"]
            done = self.retries.get(step, 0)
            if done < self.args.retry and 2 in values:
                self.retries[step] = done + 1
                press = 2
            else:
                press = next((v for v in values if v in (8, 9)), values[-1])
        else:
            press = values[0]
        label = labels[values.index(press)] if press in values else str(press)
        say("answer: " + label + (" (" + text(string) + ")" if string else ""))
        self.send(MSG_US_POPUP_REPLY, "TavMsgPopupReply",
                  {"ButtonValue": press, "StepNumber": p["StepNumber"], "String": string})

    def certificate(self, c):
        accept = self.args.cert == "accept"
        problems = "; ".join(text(x) for x in c["CertProblems"])
        say("certificate: %s: %s -> %s" % (text(c["ServerName"]), problems, "accept" if accept else "reject"))
        self.send(MSG_US_CERT_REPLY, "TavMsgCertReply",
                  {"type": c["Style"], "bConnect": 1 if accept else 0, "bImportCert": 1 if accept else 0,
                   "bUnblock": 0})

    def handle(self, mtype, payload):
        name = RECEIVED.get(mtype)
        if not name:
            return
        code, value = tav_payload.decode(name, payload)
        if code != 0:
            say("error: cannot read a %s" % name)
            return
        if mtype == MSG_SU_STEP_STATUS:
            self.status(value)
        elif mtype == MSG_SU_POPUP:
            self.popup(value)
        elif mtype == MSG_SU_CERT_REQUEST:
            self.certificate(value)
        elif mtype == MSG_SU_FULL_POSTURE_LIST:
            for item in value["Items"]:
                state = "passed" if item["status"] == 0 else "failed (%#x)" % item["status"]
                say("requirement: %s: %s" % (text(item["name"]), state))
        elif mtype == MSG_SU_AVASLIST and value["products"]:
            say("products: " + ", ".join("%s %s" % (text(p["name"]), text(p["version"]))
                                         for p in value["products"]))
        elif mtype == MSG_SU_NOTIFICATION_DATA:
            say("notification: %s: %s" % (text(value["m_strTitle"]), text(value["m_strDescription"])))

    # ---- leaving ----

    def leave(self, *_):
        if self.leaving:
            return
        self.leaving = True
        if self.sock:
            say("exit: the user leaves")
            try:
                self.send(MSG_US_ACTION, "TavMsgAction", {"Action": 13, "StepNumber": -1})
            except OSError:
                pass
            signal.signal(signal.SIGALRM, lambda *_: os._exit(0))
            signal.alarm(self.args.wait)

    def commands(self):
        """Lines "action <action> [<step>]" on standard input: what the user
        does with the window's buttons (3 cancel, 11 scan again, ...)."""
        for line in sys.stdin:
            words = line.split()
            if len(words) >= 2 and words[0] == "action":
                step = int(words[2]) if len(words) > 2 else -1
                say("action: %s" % " ".join(words[1:]))
                self.send(MSG_US_ACTION, "TavMsgAction", {"Action": int(words[1]), "StepNumber": step})

    def run(self):
        signal.signal(signal.SIGINT, self.leave)
        signal.signal(signal.SIGTERM, self.leave)
        if not self.connect():
            say("error: no agent on port %d" % self.args.port)
            return 1
        say("connected to the agent")
        if not sys.stdin.isatty():
            threading.Thread(target=self.commands, daemon=True).start()
        for mtype, payload in self.frames():
            self.handle(mtype, payload)
        say("disconnected")
        return 0


def main():
    parser = argparse.ArgumentParser(description="The agent's user interface in the console.")
    parser.add_argument("--port", type=int, default=60010)
    parser.add_argument("--policy", choices=("accept", "reject"), default="accept")
    parser.add_argument("--cert", choices=("accept", "reject"), default="reject")
    parser.add_argument("--save-to", default="")
    parser.add_argument("--retry", type=int, default=1)
    parser.add_argument("--wait", type=int, default=30)
    parser.add_argument("--no-remediate", dest="remediate", action="store_false",
                        help="leave requirements that wait for the user as they are")
    return Console(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
