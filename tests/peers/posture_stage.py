#!/usr/bin/python3
"""The stage of a whole posture run, inside a jail (scripts/jail --pid: a
network, PID and mount namespace of its own), as root:

  - the product installed from a build into a throw-away machine root
    (cmake --install, which signs what it installs), or already there
    (--installed: a package unpacked into the root);
  - a gateway: a veth pair into a network namespace "lkgw" where the scripted
    policy server (http_peer.py with posture_server.py) answers discovery on
    10.77.0.1:80, the posture session on 10.77.0.1:8905 and the logout on
    10.77.0.1:443 (TLS with a test CA made here, which the agent trusts);
  - a posture policy over the machine root, the agent's settings (the
    server's public key for the session's key exchange, short retries), a
    logged-on session (of root, unless the scenario names another user) as
    logind keeps it (in a private /run);
  - the agent service in the console, and the console user interface
    (ui_console.py) whose lines are this program's standard output.

    posture_stage.py --build DIR | --installed [--root DIR] [--scenario FILE] [--keep]

The scenario (JSON) replaces parts of the default run: "policy" (text;
"{root}" and "{server}" are replaced), "files" ({path under the root: text}),
"copy" ({path under the root: a file to copy there, with its ".sig"}),
"session_uid" (the logged-on user, default 0: root),
"registry" ([[key, value name, "dword"|"sz", data], ...]), "answers" (the
posture answers, as posture_server.py takes them), "serve" ({path: text},
plain files on port 80), "discovery_headers" ([[name, value], ...]),
"settings" (more elements of the agent's settings), "preferences" (elements
of the user's preferences, KovaPreferences.xml), "ui" (options of
ui_console.py), "cert" ("trusted", or "untrusted": the posture ports show a
certificate of an authority the agent does not trust).

It runs until SIGINT or SIGTERM (or until the user interface ends): the user
interface then sends the user's exit, which ends the session and the agent
service; whatever is left is stopped. With standard input not a terminal,
it reads commands: "server stop", "server start", "ui <line>" (a line for
the user interface: "action <number> [<step>]"), "ui restart" (a new user
interface, the old one killed), "quit". Its own lines
begin with "stage:"; the agent's records are in <root>/stage/agent.log, the
server's in <root>/stage/server-*.log (one JSON line per request).
The exit status is the agent's.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM_DIR = "/opt/Ostrel/Ostrel Lumeno Orbis"
DATA_DIR = "/var/lib/Ostrel/Ostrel Lumeno Orbis"
GATEWAY, ADDRESS = "10.77.0.1", "10.77.0.2"
NETNS = "lkgw"

DEFAULT_POLICY = (
    "<dovivuzededar><version>KOVA: 2.0</version><key>demo</key>"
    "<package><id>1</id><name>Application settings</name><description>The settings file is in place</description>"
    "<type>15</type><optional>0</optional>"
    "<check><id>f1</id><category>2</category><type>201</type><operation>exists</operation>"
    "<param>{root}/opt/App/app.cfg</param></check></package>"
    "<package><id>2</id><name>Engine level</name><description>The engine runs at level 3</description>"
    "<type>15</type><optional>0</optional>"
    "<check><id>r1</id><category>1</category><type>101</type><operation>exists</operation>"
    "<param>HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Demo</param></check>"
    "<check><id>r2</id><category>1</category><type>103</type><operation>equals</operation>"
    "<param>HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Demo\\Level</param><value>3</value><value_type>1</value_type>"
    "</check></package>"
    "<package><id>3</id><name>Agent running</name><description>The posture agent runs</description>"
    "<type>15</type><optional>0</optional>"
    "<check><id>p1</id><category>4</category><type>401</type><operation>running</operation>"
    "<param>lukovaagent.exe</param></check></package>"
    "<package><id>4</id><name>Security fix</name><description>The fix file is installed</description>"
    "<type>1</type><optional>0</optional><path>http://{server}/files/fix.cfg</path>"
    "<check><id>x1</id><category>2</category><type>201</type><operation>exists</operation>"
    "<param>{root}/opt/App/fix.cfg</param></check></package>"
    "</dovivuzededar>")

DEFAULT_SCENARIO = {
    "policy": DEFAULT_POLICY,
    "files": {"/opt/App/app.cfg": "mode=strict\n"},
    "registry": [["HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Demo", "Level", "dword", 3]],
    "serve": {"/files/fix.cfg": "fixed=1\n"},
    "answers": {
        "n71nqjyw": [{"attrs": [["error", "1010"], ["X-Varlon-UserKey", "UK-demo"],
                                ["X-Varlon-DM-Session-Time", "900"], ["X-Varlon-DM-Software-List", "{policy}"]]}],
        "wgw8vdl7": [{"attrs": [["error", "0"], ["X-Varlon-Session", "1"]]}],
        "r47qiw1h": [{"attrs": [["error", "0"]]}],
        "logout": [{"attrs": [["error", "0"]]}],
    },
    "ui": ["--save-to", "{root}/opt/App"],
    "settings": "",
    "cert": "trusted",
}


def say(line):
    sys.stdout.write("stage: " + line + "\n")
    sys.stdout.flush()


def run(*command, **kw):
    return subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def sh(script):
    subprocess.run(["/bin/sh", "-ec", script], check=True, stdout=subprocess.DEVNULL)


class Stage:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.root) if args.root else tempfile.mkdtemp(prefix="lukova-run-")
        self.own_root = not args.root
        self.dir = self.root + "/stage"
        self.scenario = dict(DEFAULT_SCENARIO)
        if args.scenario:
            with open(args.scenario) as f:
                self.scenario.update(json.load(f))
        self.peers = []
        self.agent = None
        self.ui = None
        self.stopping = False

    def sub(self, text):
        return text.replace("{root}", self.root).replace("{server}", GATEWAY)

    # ---- the machine root ----

    def install(self):
        os.makedirs(self.dir, exist_ok=True)
        if not self.args.installed:
            with open(self.dir + "/install.log", "w") as log:
                subprocess.run(["cmake", "--install", self.args.build, "--prefix", self.root], check=True,
                               stdout=log, stderr=subprocess.STDOUT)
        uid = self.scenario.get("session_uid", 0)
        for d, mode in (("/var/tmp", 0o1777), ("/home/user", 0o755), ("/run/user/%d" % uid, 0o700)):
            os.makedirs(self.root + d, exist_ok=True)
            os.chmod(self.root + d, mode)
        os.chown(self.root + "/run/user/%d" % uid, uid, uid)
        # The session's user reaches the machine's folders.
        os.chmod(self.root, 0o755)
        for path, source in self.scenario.get("copy", {}).items():
            full = self.root + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            shutil.copyfile(source, full)
            os.chmod(full, 0o755)
            if os.path.exists(source + ".sig"):
                shutil.copyfile(source + ".sig", full + ".sig")
        for path, text in self.scenario.get("files", {}).items():
            full = self.root + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(self.sub(text))
        self.registry(self.scenario.get("registry", []))
        kova = self.root + DATA_DIR + "/Kova Posture"
        os.makedirs(kova, exist_ok=True)
        with open(kova + "/KovaPostureCFG.xml", "w") as f:
            f.write("<cfg><PublicKey>%s</PublicKey><RetransmissionDelay>1</RetransmissionDelay>"
                    "<RetransmissionLimit>1</RetransmissionLimit>%s</cfg>\n" %
                    (self.public_body, self.sub(self.scenario.get("settings", ""))))
        if self.scenario.get("preferences"):
            with open(kova + "/KovaPreferences.xml", "w") as f:
                f.write("<KovaPreferences>%s</KovaPreferences>\n" % self.scenario["preferences"])
        with open(self.root + DATA_DIR + "/LumenoLocalPolicy.xml", "w") as f:
            f.write("<LocalPolicy><BypassDownloader>true</BypassDownloader></LocalPolicy>\n")

    def registry(self, values):
        """The values in the machine's registry store, as the agent keeps it."""
        if not values:
            return
        os.makedirs(self.root + "/var/lib/lukova", exist_ok=True)
        db = sqlite3.connect(self.root + "/var/lib/lukova/registry.db")
        db.executescript(
            "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
            " name TEXT NOT NULL, folded TEXT NOT NULL, UNIQUE(parent, folded));"
            "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
            " folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded));"
            "INSERT OR IGNORE INTO keys VALUES(1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
            " (2, 0, 'HKEY_USERS', 'HKEY_USERS');"
            "PRAGMA user_version = 1;")
        for key, name, kind, data in values:
            parts = key.split("\\")
            parent = 1 if parts[0] == "HKEY_LOCAL_MACHINE" else 2
            for part in parts[1:]:
                db.execute("INSERT OR IGNORE INTO keys(parent, name, folded) VALUES(?, ?, ?)",
                           (parent, part, part.upper()))
                parent = db.execute("SELECT id FROM keys WHERE parent = ? AND folded = ?",
                                    (parent, part.upper())).fetchone()[0]
            if kind == "dword":
                blob, code = int(data).to_bytes(4, "little"), 4
            else:
                blob, code = (str(data) + "\0").encode("utf-16-le"), 1
            db.execute("INSERT OR REPLACE INTO vals VALUES(?, ?, ?, ?, ?)", (parent, name, name.upper(), code, blob))
        db.commit()
        db.close()

    # ---- the server's keys and certificates ----

    def credentials(self):
        d = self.dir + "/server"
        os.makedirs(d, exist_ok=True)
        conf = d + "/ext.cnf"
        with open(conf, "w") as f:
            f.write("[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                    "keyUsage=critical,keyCertSign,cRLSign\n[server]\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:%s\n" % GATEWAY)
        for ca in ("ca", "rogue-ca"):
            run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "%s/%s.key" % (d, ca), "-out", "%s/%s.pem" % (d, ca), "-subj", "/CN=Lukova %s" % ca,
                "-days", "30", "-config", conf, "-extensions", "ca")
        for name, ca in (("server", "ca"), ("untrusted", "rogue-ca")):
            run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "%s/%s.key" % (d, name), "-out", "%s/%s.csr" % (d, name), "-subj", "/CN=%s" % GATEWAY,
                "-config", conf)
            run("openssl", "x509", "-req", "-in", "%s/%s.csr" % (d, name), "-CA", "%s/%s.pem" % (d, ca), "-CAkey",
                "%s/%s.key" % (d, ca), "-CAcreateserial", "-days", "30", "-extfile", conf, "-extensions", "server",
                "-out", "%s/%s.pem" % (d, name))
        run("openssl", "genrsa", "-out", d + "/posture.pem", "2048")
        pub = subprocess.run(["openssl", "rsa", "-in", d + "/posture.pem", "-pubout"], check=True,
                             capture_output=True, text=True).stdout
        self.public_body = "".join(l for l in pub.splitlines() if not l.startswith("-----"))
        self.server_dir = d

    # ---- the gateway and the policy server ----

    def network(self):
        sh("""
ip link del lk0 2>/dev/null || true
ip netns del {ns} 2>/dev/null || true
ip netns add {ns}
ip -n {ns} link set lo up
ip link add lk0 type veth peer name lk0p netns {ns}
ip -n {ns} addr add {gw}/24 dev lk0p
ip -n {ns} link set lk0p up
ip addr add {addr}/24 dev lk0
ip link set lk0 up
ip route add default via {gw} dev lk0
for i in $(seq 200); do ip -o link show lk0 | grep -q 'state UP' && exit 0; sleep 0.02; done; exit 1
""".format(ns=NETNS, gw=GATEWAY, addr=ADDRESS))

    def peer_configs(self):
        d = self.server_dir
        cert = "server" if self.scenario.get("cert", "trusted") == "trusted" else "untrusted"
        tls = {"cert": "%s/%s.pem" % (d, cert), "key": "%s/%s.key" % (d, cert)}
        script = {"key": d + "/posture.pem", "policy": self.sub(self.scenario["policy"]),
                  "answers": self.scenario["answers"]}

        def with_state(name):
            return dict(script, state="%s/server-%s.state" % (self.dir, name))
        discovery = {"status": 200, "body": "X-KOVA-PDP=%s\r\n" % GATEWAY,
                     "headers": [["X-KOVA-SessionId", "S-%d" % os.getpid()]] +
                                self.scenario.get("discovery_headers", [])}
        plain = {"/auth/discovery": discovery}
        for path, text in self.scenario.get("serve", {}).items():
            plain[path] = {"status": 200, "body": self.sub(text)}
        posture = {"posture": True}
        return [
            ("discovery", {"host": GATEWAY, "port": 80, "routes": plain}),
            ("posture", {"host": GATEWAY, "port": 8905, "tls": tls, "posture": with_state("posture"),
                         "routes": {"/auth/varlon_validate.jsp": posture}}),
            ("logout", {"host": GATEWAY, "port": 443, "tls": tls, "posture": with_state("logout"),
                        "routes": {"/auth/client_logout.jsp": posture}}),
        ]

    def start_server(self):
        for name, config in self.peer_configs():
            path = "%s/server-%s.json" % (self.dir, name)
            with open(path, "w") as f:
                json.dump(config, f)
            p = subprocess.Popen(["ip", "netns", "exec", NETNS, "/usr/bin/python3", HERE + "/http_peer.py", path,
                                  "%s/server-%s.log" % (self.dir, name)], stdout=subprocess.PIPE,
                                 stderr=open("%s/server-%s.err" % (self.dir, name), "a"), text=True)
            if not p.stdout.readline().startswith("port"):
                raise RuntimeError("the policy server (%s) did not start" % name)
            self.peers.append(p)
        say("policy server on %s (discovery :80, posture :8905, logout :443)" % GATEWAY)

    def stop_server(self):
        for p in self.peers:
            p.terminate()
        for p in self.peers:
            p.wait()
        self.peers = []
        say("policy server stopped")

    # ---- the session, the agent and the user interface ----

    @staticmethod
    def private_mounts():
        """A mount namespace of this process's own, so that what it mounts
        (a /run of its own) is seen by it and its children only."""
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
        run("mount", "--make-rprivate", "/")

    def session(self):
        marker = "/run/.lukova-private-run"
        if not os.path.exists(marker):
            run("mount", "-t", "tmpfs", "lkstage", "/run")
            open(marker, "w").write("private\n")
        shutil.rmtree("/run/systemd", ignore_errors=True)
        os.makedirs("/run/systemd/system")
        os.makedirs("/run/systemd/sessions")
        with open("/run/systemd/sessions/1", "w") as f:
            f.write("UID=%d\nUSER=x\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=tty\nCLASS=user\n"
                    "SCOPE=session-1.scope\nSERVICE=login\n" % self.scenario.get("session_uid", 0))
        # The agent's records go to its standard error, not to a log daemon
        # of the machine.
        if os.path.exists("/dev/log"):
            open(self.dir + "/no-log", "w").close()
            run("mount", "--bind", self.dir + "/no-log", "/dev/log")

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("NOTIFY_SOCKET", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "JOURNAL_STREAM")}
        env.update(LUKOVA_ROOT=self.root, HOME=self.root + "/home/user", XDG_RUNTIME_DIR=self.root + "/run/user/0",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        env.update(SSL_CERT_FILE=self.server_dir + "/ca.pem", SSL_CERT_DIR=self.server_dir + "/none")
        return env

    def start_agent(self):
        program = self.root + PROGRAM_DIR + "/lukovaagent.exe"
        self.agent = subprocess.Popen([program], env=self.environment(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=open(self.dir + "/agent.log", "w"),
                                      start_new_session=True)
        say("agent service started (pid %d); its log: %s/agent.log" % (self.agent.pid, self.dir))

    def start_ui(self):
        options = [self.sub(o) for o in self.scenario.get("ui", [])]
        ui = subprocess.Popen(["/usr/bin/python3", HERE + "/ui_console.py"] + options, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, start_new_session=True)

        def pump():
            with open(self.dir + "/ui.log", "a") as log:
                for line in ui.stdout:
                    sys.stdout.write(line)
                    sys.stdout.flush()
                    log.write(line)
                    log.flush()

        threading.Thread(target=pump, daemon=True).start()
        return ui

    def restart_ui(self):
        """A new user interface in place of the one that runs, which goes as
        when it crashes (without the user's exit): the agent takes the new
        one once the old connection is gone."""
        old, self.ui = self.ui, self.start_ui()
        old.kill()
        old.wait()

    def wait_for_ui(self, seconds):
        """Until the agent service has taken the user interface's connection
        (from then on it sends the user interface what the session shows),
        or either of them has ended."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.ui.poll() is None and self.agent.poll() is None:
            with open(self.dir + "/agent.log", errors="replace") as f:
                if "New UI IPC connection" in f.read():
                    return
            time.sleep(0.02)

    # ---- the run ----

    def commands(self):
        if sys.stdin.isatty():
            return
        for line in sys.stdin:
            word = line.strip()
            if word == "server stop":
                self.stop_server()
            elif word == "server start":
                self.start_server()
            elif word == "ui restart":
                self.restart_ui()
            elif word.startswith("ui "):
                self.ui.stdin.write(word[3:] + "\n")
                self.ui.stdin.flush()
            elif word == "quit":
                self.leave()
                return

    def leave(self, *_):
        if self.stopping:
            return
        self.stopping = True
        say("stopping")
        if self.ui and self.ui.poll() is None:
            self.ui.send_signal(signal.SIGTERM)

    def wait(self, process, seconds):
        try:
            return process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def main(self):
        signal.signal(signal.SIGINT, self.leave)
        signal.signal(signal.SIGTERM, self.leave)
        say("machine root %s" % self.root)
        self.private_mounts()
        self.credentials()
        self.install()
        self.session()
        self.network()
        self.start_server()
        # The user interface is there before the session begins, so that the
        # console shows every step of the run (one that connects later is
        # shown only the step of that moment): the discovery server holds its
        # answer, which the agent's probe waits for, until it has connected.
        discovery = self.peers[0]
        discovery.send_signal(signal.SIGSTOP)
        self.start_agent()
        self.ui = self.start_ui()
        self.wait_for_ui(30)
        discovery.send_signal(signal.SIGCONT)
        threading.Thread(target=self.commands, daemon=True).start()
        while self.ui.poll() is None and self.agent.poll() is None:
            time.sleep(0.1)
        self.leave()
        # The user's exit ends the session and the service; what is left
        # after that is stopped.
        status = self.wait(self.agent, 15)
        if status is None:
            self.agent.send_signal(signal.SIGTERM)
            status = self.wait(self.agent, 60)
        if status is None:
            self.agent.kill()
            status = self.agent.wait()
        self.wait(self.ui, 5)
        if self.ui.poll() is None:
            self.ui.kill()
        if self.peers:
            self.stop_server()
        subprocess.run(["/bin/sh", "-c", "ip link del lk0; ip netns del %s" % NETNS], stderr=subprocess.DEVNULL)
        say("agent service stopped with status %d" % status)
        if self.own_root and not self.args.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        return status if status >= 0 else 128 - status


def main():
    parser = argparse.ArgumentParser(description="A whole posture run in the jail.")
    parser.add_argument("--build", help="the build to install into the root")
    parser.add_argument("--installed", action="store_true",
                        help="the root holds the product already (an unpacked package)")
    parser.add_argument("--root")
    parser.add_argument("--scenario")
    parser.add_argument("--keep", action="store_true", help="keep the machine root it made")
    args = parser.parse_args()
    if not args.build and not args.installed:
        parser.error("--build or --installed")
    if os.environ.get("LUKOVA_IN_JAIL") != "1":
        sys.exit("posture_stage.py runs inside scripts/jail --pid")
    return Stage(args).main()


if __name__ == "__main__":
    sys.exit(main())
