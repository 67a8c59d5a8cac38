"""The posture side of the scripted policy server (http_peer.py): the form
requests of a posture session (login, reports, usage-policy answers,
reassessment, monitor report, logout) answered from a script, with the
session's cryptography done as a server does it.

A route of http_peer.py's configuration with "posture": true is handled here;
the configuration's "posture" object is the script:

    "key":     PEM path of the server's RSA private key: the client key of a
               login ("symmetric_key", RSA-OAEP) is unwrapped with it, reports
               are decrypted with it and policies encrypted under it
    "policy":  the posture policy text ("{policy}" in an answer); with a key,
               each program it names to launch is signed as a server signs it
    "answers": {kind: [answer, ...]}; kind is the request's "cm" tag, or
               "logout" for a request without one; the n-th request of a kind
               takes the n-th answer, the last one repeats
    "state":   a file where the counts of requests are kept, so that a
               server started again goes on with the next answers

An answer is an object with, all optional:
    "attrs":  [[name, value], ...]: the reply's attributes, each an XML
              comment <!--name=value--> in this order; in a value "{policy}"
              is the policy, encrypted under the session's client key with a
              fresh server IV when a key was sent ("X-KOVA-IV" then goes
              before the attribute), plain otherwise; "{policy_other_key}"
              the policy encrypted under a key the agent did not send
    "body":   a body sent as it stands instead of the attributes
    "hold":   true: no answer; the connection stays open until the client
              gives up
    "close":  true: the connection closes without an answer
    "delay":  seconds to wait before answering

Every posture request is logged as {"posture": {"kind", "fields", "report"
(the dm_report decrypted, or null), "key" (true when the login carried a
client key the server could unwrap), "t" (seconds of a monotonic clock when
it came)}} on the log of http_peer.py.
"""
import base64
import html
import json
import os
import re
import threading
import time
import urllib.parse

try:
    from cryptography.hazmat.primitives import hashes, padding
    from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.serialization import load_pem_private_key
except ImportError:  # plain sessions only
    load_pem_private_key = None


class PostureScript:
    def __init__(self, script):
        self.script = script or {}
        self.lock = threading.Lock()
        self.counts = {}
        self.state = self.script.get("state")
        if self.state and os.path.exists(self.state):
            with open(self.state) as f:
                self.counts = json.load(f)
        self.client_key = None
        self.private_key = None
        if self.script.get("key") and load_pem_private_key:
            with open(self.script["key"], "rb") as f:
                self.private_key = load_pem_private_key(f.read(), password=None)

    # ---- cryptography ----

    def unwrap(self, wrapped):
        if not self.private_key or not wrapped:
            return None
        try:
            return self.private_key.decrypt(
                base64.b64decode(wrapped),
                rsa_padding.OAEP(mgf=rsa_padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
        except Exception:
            return None

    @staticmethod
    def aes(key, iv, data, encrypt):
        cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
        if encrypt:
            padder = padding.PKCS7(128).padder()
            data = padder.update(data) + padder.finalize()
            e = cipher.encryptor()
            return e.update(data) + e.finalize()
        d = cipher.decryptor()
        plain = d.update(data) + d.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(plain) + unpadder.finalize()

    def report(self, fields):
        text = fields.get("dm_report")
        if text is None:
            return None
        iv = fields.get("dm_report_client_IV")
        try:
            data = base64.b64decode(text)
            if self.client_key and iv:
                return self.aes(self.client_key, base64.b64decode(iv), data, False).decode("utf-8", "replace")
        except Exception:
            return None
        return None

    # ---- answers ----

    def next_answer(self, kind):
        with self.lock:
            n = self.counts.get(kind, 0)
            self.counts[kind] = n + 1
            if self.state:
                with open(self.state + ".new", "w") as f:
                    json.dump(self.counts, f)
                os.replace(self.state + ".new", self.state)
        answers = self.script.get("answers", {}).get(kind) or [{"attrs": [["error", "5000"]]}]
        return answers[min(n, len(answers) - 1)]

    def signed(self, policy):
        """The policy with each program to launch signed as the server signs
        them: RSA (PKCS #1 v1.5, SHA-256) over "id?root?path?params", in the
        command's "sign" element (Base64)."""
        if not self.private_key:
            return policy

        def sign(m):
            cmd = m.group(0)
            if "<sign>" in cmd:
                return cmd
            parts = []
            for tag in ("id", "fileroot", "filepath", "fileparams"):
                found = re.search(r"<%s>(.*?)</%s>" % (tag, tag), cmd, re.S)
                parts.append(html.unescape(found.group(1)).strip() if found else "")
            signature = self.private_key.sign("?".join(parts).encode(), rsa_padding.PKCS1v15(), hashes.SHA256())
            return cmd.replace("</cmd>", "<sign>%s</sign></cmd>" % base64.b64encode(signature).decode())

        return re.sub(r"<cmd>.*?</cmd>", sign, policy, flags=re.S)

    def value(self, text):
        policy = self.signed(self.script.get("policy", ""))
        if "{policy_other_key}" in text:
            iv = os.urandom(16)
            sealed = base64.b64encode(self.aes(os.urandom(32), iv, policy.encode(), True)).decode()
            return [["X-KOVA-IV", base64.b64encode(iv).decode()]], text.replace("{policy_other_key}", sealed)
        if "{policy}" not in text:
            return [], text
        if not self.client_key:
            return [], text.replace("{policy}", policy)
        iv = os.urandom(16)
        sealed = base64.b64encode(self.aes(self.client_key, iv, policy.encode(), True)).decode()
        return [["X-KOVA-IV", base64.b64encode(iv).decode()]], text.replace("{policy}", sealed)

    def body(self, answer):
        if "body" in answer:
            return answer["body"]
        comments = []
        for name, value in answer.get("attrs", []):
            before, value = self.value(value)
            comments += before + [[name, value]]
        return ("<?xml version=\"1.0\"?>\n" + "".join("<!--%s=%s-->" % (n, v) for n, v in comments) +
                "\n<answer/>\n")

    def handle(self, body, log):
        """The route for one request body: None for no answer (hold or
        close, in the answer's "hold"/"close"), else the http_peer route."""
        fields = dict(urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True))
        kind = fields.get("cm", "logout")
        key = False
        if kind == "n71nqjyw" or "symmetric_key" in fields:
            unwrapped = self.unwrap(fields.get("symmetric_key"))
            if unwrapped:
                self.client_key = unwrapped
                key = True
        log({"posture": {"kind": kind, "fields": fields, "report": self.report(fields), "key": key,
                         "t": time.monotonic()}})
        answer = self.next_answer(kind)
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("hold") or answer.get("close"):
            return answer
        return {"status": 200, "headers": [["Content-Type", "text/xml"]], "body": self.body(answer)}
