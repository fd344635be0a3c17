#!/usr/bin/python3
"""The updater under load: N copies of the headless updater program
(VLK_Update21 of a Linux build, run without DISPLAY, so it uses its terminal
front end) started at once against ONE vsftpd on loopback that requires TLS,
in three scenarios:

  current  every folder already holds the program the server offers, with
           the record of the run that installed it (made by an unmeasured
           run of each folder first, in groups of --warm-up-group)
  new      every folder needs the new program: even-numbered folders hold the
           older signed program, odd-numbered ones none
  cut      as "new", and the server cuts every tenth data connection (its
           socket destroyed, see below); every run must still end with the
           new program in place

Per scenario it prints: runs that ended right (exit code 0, the expected
outcome in the updater's log, the offered program's bytes in the folder, the
opener called once for it, no download left behind), median and 99th
percentile wall time of a run, what the server sent per run (file bytes from
its transfer log; socket bytes of its control and data connections), FTP
commands per run and after login, data connections, and the server's peak of
open connections; then whether the targets are met (current: no data
connection and at most 10 commands after login in every session; cut: every
run ends with the new program, and cuts really happened).

How the figures are taken:
  - Commands: vsftpd's protocol log (log_ftp_protocol). A session's commands
    before login are logged by one process and those after login by another,
    so "after login" is counted per process that answered "230".
  - File bytes: the "OK/FAIL DOWNLOAD ... N bytes" lines of the same log.
  - Socket bytes and data connections: `ss -E` reports every server-side
    socket of this server as it is destroyed, with its final bytes_acked
    (TLS and the cut connections' partial bytes included), so nothing is
    sampled or missed there.
  - Peak connections: the server's open sockets, sampled every --sample-ms
    over the kernel's socket diagnostics (netlink, as ss does, without a
    process per look); a peak between two samples can be missed.
  - Listen queue overflows: the machine-wide TcpExt ListenOverflows counter
    over the pass (vsftpd listens with a backlog of 32; a connection that
    finds the queue full waits for the server's next SYN-ACK, seconds later).
  - The server's sockets are told apart by port: the control port, the port
    it connects from for active-mode data connections (connect_from_port_20
    with ftp_data_port, chosen here in 5000-9999) and its passive range
    (10000-19999, see scripts/servers/start --max-clients). Neither range is
    used by the tests' servers or by outgoing connections (32768 and up), so
    no socket of another program is counted, let alone cut.
  - Cutting (scenario cut): the sampler numbers the server's data connections
    in the order it first sees them open; every tenth one is destroyed
    (SOCK_DESTROY, what `ss -K` sends: it needs root and a kernel with
    CONFIG_INET_DIAG_DESTROY) once it has sent --cut-after bytes. The
    server's socket is aborted and the updater gets a reset mid-transfer.
    A chosen connection that ends before it can be cut passes the cut on to
    the next one; the table shows the connections seen and made, the cuts and
    the passed-on cuts. Measured here: `ss -K` on loopback aborts the
    server's socket (ECONNABORTED in vsftpd, logged as FAIL DOWNLOAD) and
    the client's read ends with ECONNRESET.

Needs: root, a Linux build with VLK_Update21, VLK_UpdateConfig and the
signing fixtures (cmake --build build --target VLK_Update21 VLK_UpdateConfig
signing_fixtures), the test servers (scripts/servers/install) and iproute2's
ss. Not run in CI and not part of scripts/test.

  bench/updater_load.py [--count N] [--scenario current,new,cut|all]
                        [--build DIR] [--program FIXTURE] [--every K]
                        [--cut-after BYTES] [--max-rate BYTES] [--run-limit S] [--keep]

How long it takes on the 2-core machines: each run waits 3 s before it
connects (the updater's start timer); with N = 200 a pass takes 15-20 s and
"all" 2½ to 3½ minutes with the set-up (the "current" scenario first makes
every folder current with unmeasured runs, 20 at a time).

Every process it starts it stops by its pid; all traffic stays on
127.0.0.1; every wait is bounded.
"""
import argparse
import errno
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TARGET = "TelvQuorvelanK40.exe"
PUBLISHER = "CN=VLK Test Publisher,O=VLK Test"
USER = os.environ.get("VLK_FTP_USER", "vlkftp")
PASSWORD = os.environ.get("VLK_FTP_PASS", "vlk-test-pass")
SERVER_CA = os.path.join(os.environ.get("VLK_SERVER_ROOT", "/opt/vlk-ftp-servers"), "pki", "ca.pem")
EXPECTED_OUTCOME = {"current": "current", "new": "installed", "cut": "installed"}


class BenchError(Exception):
    pass


def free_port(low=None, high=None):
    """A free loopback port: any (the system's choice), or one in [low, high]."""
    for _ in range(200):
        s = socket.socket()
        try:
            port = 0 if low is None else int.from_bytes(os.urandom(2), "big") % (high - low + 1) + low
            s.bind(("127.0.0.1", port))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
    raise BenchError("no free loopback port")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def percentile(values, p):
    """Nearest rank: the smallest value with at least p% of the values at or below it."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


class Server:
    """vsftpd with TLS required, started and stopped through scripts/servers."""

    def __init__(self, served, sessions, data_port, max_rate):
        out = subprocess.run(
            [os.path.join(REPO, "scripts/servers/start"), "vsftpd", served, "--tls-required",
             "--max-clients=%d" % sessions, "--data-port=%d" % data_port, "--max-rate=%d" % max_rate],
            capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise BenchError("vsftpd did not start: " + out.stderr.strip())
        fields = dict(kv.split("=", 1) for kv in out.stdout.split())
        self.port, self.pid, self.state = int(fields["port"]), int(fields["pid"]), fields["state"]
        self.data_port = data_port
        conf = open(os.path.join(self.state, "vsftpd.conf")).read()
        self.pasv = (int(re.search(r"pasv_min_port=(\d+)", conf).group(1)),
                     int(re.search(r"pasv_max_port=(\d+)", conf).group(1)))
        self.log = os.path.join(self.state, "log")

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def read_log(self, start):
        with open(self.log, "rb") as f:
            f.seek(start)
            return f.read().decode("utf-8", "replace")

    def stop(self):
        # Keeps the state folder for the last reading of the log.
        subprocess.run([os.path.join(REPO, "scripts/servers/stop"), self.state, "--keep"], timeout=60)

    def remove(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def ss_filter(self, extra_port=None):
        parts = ["sport = :%d" % self.port, "sport = :%d" % self.data_port,
                 "( sport >= :%d and sport <= :%d )" % self.pasv]
        if extra_port is not None:
            parts.append("sport = :%d" % extra_port)
        return "( " + " or ".join(parts) + " )"

    def kind(self, local_port):
        if local_port == self.port:
            return "control"
        if local_port == self.data_port or self.pasv[0] <= local_port <= self.pasv[1]:
            return "data"
        return None


SOCKET_LINE = re.compile(r"^(\S+)\s+\d+\s+\d+\s+\S+:(\d+)\s+\S+:(\d+)")


def parse_ss(text):
    """[(state, local port, peer port, bytes_acked or None)] from `ss -tniH`."""
    sockets = []
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            m = SOCKET_LINE.match(line)
            if m:
                sockets.append([m.group(1), int(m.group(2)), int(m.group(3)), None])
        elif sockets:
            m = re.search(r"bytes_acked:(\d+)", line)
            if m:
                sockets[-1][3] = int(m.group(1))
    return [tuple(s) for s in sockets]


class SockDiag:
    """The kernel's socket diagnostics over netlink (what ss uses), without a
    process per look: a sampler that forks ss under load sees a connection
    a hundred milliseconds late, by which time a transfer may be over."""

    NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY, SOCK_DESTROY = 4, 20, 21
    NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP = 0x1, 0x4, 0x300
    NLMSG_ERROR, NLMSG_DONE = 2, 3
    INET_DIAG_INFO = 2
    STATES = {1: "ESTAB", 2: "SYN-SENT", 3: "SYN-RECV", 4: "FIN-WAIT-1", 5: "FIN-WAIT-2", 6: "TIME-WAIT",
              7: "CLOSED", 8: "CLOSE-WAIT", 9: "LAST-ACK", 10: "LISTEN", 11: "CLOSING"}
    BYTES_ACKED_AT = 120  # tcpi_bytes_acked in struct tcp_info

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, self.NETLINK_SOCK_DIAG)
        self.sock.settimeout(10)
        self.seq = 0

    def close(self):
        self.sock.close()

    def _send(self, kind, flags, states, sockid=b"\0" * 48):
        self.seq += 1
        req = struct.pack("=BBBxI", socket.AF_INET, socket.IPPROTO_TCP, 1 << (self.INET_DIAG_INFO - 1), states) + sockid
        self.sock.send(struct.pack("=IHHII", 16 + len(req), kind, flags, self.seq, 0) + req)

    def open_sockets(self):
        """[(state, local port, peer port, bytes acked, id)] of every IPv4 TCP
        socket not listening and not in TIME-WAIT."""
        states = 0xFFF & ~(1 << 6) & ~(1 << 10)
        self._send(self.SOCK_DIAG_BY_FAMILY, self.NLM_F_REQUEST | self.NLM_F_DUMP, states)
        found = []
        while True:
            data = self.sock.recv(1 << 20)
            at = 0
            while at + 16 <= len(data):
                length, kind, _, seq, _ = struct.unpack_from("=IHHII", data, at)
                if length < 16:
                    raise BenchError("bad netlink message")
                if kind == self.NLMSG_DONE and seq == self.seq:
                    return found
                if kind == self.NLMSG_ERROR:
                    raise BenchError("socket diagnostics failed: error %d" % -struct.unpack_from("=i", data, at + 16)[0])
                if kind == self.SOCK_DIAG_BY_FAMILY and seq == self.seq:
                    body = at + 16
                    state = data[body + 1]
                    sockid = data[body + 4:body + 52]
                    sport, dport = struct.unpack_from("!HH", sockid)
                    acked = 0
                    attr = body + 72
                    while attr + 4 <= at + length:
                        alen, atype = struct.unpack_from("=HH", data, attr)
                        if alen < 4:
                            break
                        if atype == self.INET_DIAG_INFO and alen - 4 >= self.BYTES_ACKED_AT + 8:
                            acked = struct.unpack_from("=Q", data, attr + 4 + self.BYTES_ACKED_AT)[0]
                        attr += (alen + 3) & ~3
                    found.append((self.STATES.get(state, str(state)), sport, dport, acked, sockid))
                at += (length + 3) & ~3

    def destroy(self, sockid):
        """Aborts the socket (a reset goes to its peer); False when it was gone."""
        self._send(self.SOCK_DESTROY, self.NLM_F_REQUEST | self.NLM_F_ACK, 0xFFF, sockid)
        while True:
            data = self.sock.recv(65536)
            length, kind, _, seq, _ = struct.unpack_from("=IHHII", data, 0)
            if kind == self.NLMSG_ERROR and seq == self.seq:
                error = -struct.unpack_from("=i", data, 16)[0]
                if error in (0, errno.ENOENT):
                    return error == 0
                raise BenchError("the kernel refused to destroy a socket: %s (it needs root and "
                                 "CONFIG_INET_DIAG_DESTROY)" % os.strerror(error))


class DestroyEvents:
    """`ss -E`: every socket of the server, reported as it is destroyed, with
    its final byte count. Ready once it has reported a probe socket of its own."""

    def __init__(self, server, path):
        self.server, self.path = server, path
        probe = socket.socket()
        probe.bind(("127.0.0.1", free_port(5000, 9999)))
        probe.listen(1)
        self.probe_port = probe.getsockname()[1]
        self.out = open(path, "w")
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "ss", "-E", "-tniH", server.ss_filter(self.probe_port)],
            stdout=self.out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        # The subscription starts some time after the process: repeat the
        # probe (a connection to our own listener) until it is reported.
        deadline = time.monotonic() + 20
        try:
            while time.monotonic() < deadline:
                c = socket.create_connection(("127.0.0.1", self.probe_port), timeout=5)
                a, _ = probe.accept()
                a.close()
                c.close()
                time.sleep(0.1)
                if ":%d " % self.probe_port in open(path).read():
                    return
            raise BenchError("ss -E reported nothing; it needs root and a kernel with socket diagnostics")
        except BaseException:
            self.stop()
            raise
        finally:
            probe.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.out.close()

    def sockets(self):
        """{"control": [bytes, ...], "data": [bytes, ...]} of the server's sockets."""
        found = {"control": [], "data": []}
        for state, local, _, acked in parse_ss(open(self.path).read()):
            kind = self.server.kind(local)
            if kind is not None and state != "LISTEN":
                found[kind].append(acked or 0)
        return found


class Sampler(threading.Thread):
    """Samples the server's open connections; in the cut scenario it also
    destroys every `every`-th data connection once it has sent `cut_after`
    bytes (see the header)."""

    def __init__(self, server, interval, every=0, cut_after=0):
        super().__init__(daemon=True)
        self.server, self.interval, self.every, self.cut_after = server, interval, every, cut_after
        self.stop_event = threading.Event()
        self.peak = {"control": 0, "data": 0, "all": 0}
        self.seen = 0     # data connections in the order first seen
        self.cut = 0
        self.passed_on = 0
        self.errors = []
        self.samples = 0

    def run(self):
        diag = SockDiag()
        try:
            self._sample(diag)
        except Exception as e:  # reported with the figures, never lost in the thread
            self.errors.append("sampler stopped: %s" % e)
        finally:
            diag.close()

    def _sample(self, diag):
        live = set()   # (local, peer) of data connections numbered and not yet ended
        targets = {}   # (local, peer) -> socket id: chosen, not yet cut
        pending = 0    # cuts owed: a chosen connection ended before it could be cut
        while not self.stop_event.wait(self.interval):
            sockets = [s for s in diag.open_sockets() if self.server.kind(s[1]) is not None]
            self.samples += 1
            counts = {"control": 0, "data": 0}
            present = set()
            for state, local, peer, acked, sockid in sockets:
                kind = self.server.kind(local)
                counts[kind] += 1
                key = (local, peer)
                present.add(key)
                if kind != "data" or not self.every:
                    continue
                if key not in live:
                    live.add(key)
                    self.seen += 1
                    if self.seen % self.every == 0:
                        targets[key] = sockid
                    elif pending:
                        pending -= 1
                        targets[key] = sockid
                if key in targets and state == "ESTAB" and acked >= self.cut_after:
                    del targets[key]
                    if diag.destroy(sockid):
                        self.cut += 1
                    else:
                        self.passed_on += 1
                        pending += 1
                elif key in targets and state not in ("ESTAB", "SYN-SENT", "SYN-RECV"):
                    # The server has sent all and is closing: too late.
                    del targets[key]
                    self.passed_on += 1
                    pending += 1
            # A connection that has ended is forgotten: the same ports may
            # come back as a new connection, which is numbered anew.
            for key in [k for k in targets if k not in present]:
                del targets[key]
                self.passed_on += 1
                pending += 1
            live &= present
            for kind in counts:
                self.peak[kind] = max(self.peak[kind], counts[kind])
            self.peak["all"] = max(self.peak["all"], counts["control"] + counts["data"])

    def stop(self):
        self.stop_event.set()
        self.join(timeout=30)


def write_config(build, folder, port, opener):
    config = os.path.join(folder, "VLK_Update21.conf")
    r = subprocess.run(
        [os.path.join(build, "src/updater/VLK_UpdateConfig"), "--config", config, "--host", "127.0.0.1",
         "--port", str(port), "--user", USER, "--ca-file", os.path.join(build, "tests/signing-fixtures/root.pem"),
         "--publisher", PUBLISHER, "--tls-ca-file", SERVER_CA, "--opener", opener, "--password-stdin"],
        input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise BenchError("VLK_UpdateConfig failed in %s: %s" % (folder, r.stderr.strip()))
    return config


def run_all(folders, configs, outputs, limit):
    """Starts every updater at once and waits for all, at most `limit`
    seconds each; returns [(seconds, exit code or None when killed)]."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VLK_UPDATE_CONFIG")}
    procs = []
    try:
        for folder, config, output in zip(folders, configs, outputs):
            e = dict(env, VLK_UPDATE_CONFIG=config)
            with open(output, "wb") as out:
                p = subprocess.Popen([os.path.join(folder, "VLK_Update21")], env=e, cwd=folder,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            procs.append((p, time.monotonic(), os.pidfd_open(p.pid)))
        results = [None] * len(procs)
        poller = select.poll()
        by_fd = {}
        for i, (p, _, fd) in enumerate(procs):
            poller.register(fd, select.POLLIN)
            by_fd[fd] = i
        left = len(procs)
        while left:
            now = time.monotonic()
            overdue = [i for i, (p, t, _) in enumerate(procs) if results[i] is None and now - t > limit]
            for i in overdue:
                procs[i][0].kill()  # by its pid; reaped below
                procs[i][0].wait(timeout=30)
                results[i] = (now - procs[i][1], None)
                poller.unregister(procs[i][2])
                left -= 1
            for fd, _ in poller.poll(1000):
                i = by_fd[fd]
                p, t, _ = procs[i]
                code = p.wait(timeout=30)
                results[i] = (time.monotonic() - t, code)
                poller.unregister(fd)
                left -= 1
        return results
    finally:
        for p, _, fd in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
            os.close(fd)


def last_log_line(folder):
    path = os.path.join(folder, "VLK_Update21.log")
    if not os.path.exists(path):
        return ""
    lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    return lines[-1] if lines else ""


def wait_for_openers(record, folders, limit=30):
    """The opener runs detached: wait (bounded) until every folder's program
    was opened. Returns {path: times opened}."""
    want = {os.path.join(f, TARGET) for f in folders}
    deadline = time.monotonic() + limit
    while True:
        opened = {}
        if os.path.exists(record):
            for line in open(record).read().splitlines():
                opened[line] = opened.get(line, 0) + 1
        if want <= set(opened) or time.monotonic() > deadline:
            return opened
        time.sleep(0.1)


def wait_for_server_sockets(server, limit=30):
    """The server's last sockets close after the updaters end: wait
    (bounded) until none of them is open, so that every one is reported."""
    deadline = time.monotonic() + limit
    diag = SockDiag()
    try:
        while time.monotonic() < deadline:
            if not [s for s in diag.open_sockets() if server.kind(s[1]) is not None]:
                return
            time.sleep(0.1)
    finally:
        diag.close()


def listen_overflows():
    """The machine's count of connections its listening sockets had no room
    for (TcpExt ListenOverflows): the whole machine's, so other work adds to it."""
    lines = [l.split() for l in open("/proc/net/netstat") if l.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1])).get("ListenOverflows", 0)) if len(lines) == 2 else 0


def log_figures(text):
    """Counts from the vsftpd protocol log of one pass."""
    commands = re.findall(r"\[pid (\d+)\].*FTP command: Client \"[^\"]*\", \"([^\"]*)\"", text)
    logged_in = set(re.findall(r"\[pid (\d+)\].*FTP response: Client \"[^\"]*\", \"230 ", text))
    after = {}
    for pid, _ in commands:
        if pid in logged_in:
            after[pid] = after.get(pid, 0) + 1
    for pid in logged_in:
        after.setdefault(pid, 0)
    transfers = [int(b) for b in re.findall(r"(?:OK|FAIL) DOWNLOAD: .*?, (\d+) bytes", text)]
    verbs = {}
    for _, c in commands:
        verb = c.split(" ", 1)[0].upper()
        verbs[verb] = verbs.get(verb, 0) + 1
    return {
        "sessions": len(re.findall(r"CONNECT: Client", text)),
        "commands": len(commands),
        "after_login": sorted(after.values()),
        "file_bytes": sum(transfers),
        "transfers": len(transfers),
        "failed_transfers": len(re.findall(r"FAIL DOWNLOAD", text)),
        "verbs": verbs,
    }


def prepare(args, work, scenario, server_port, served_sha):
    fixtures = os.path.join(args.build, "tests/signing-fixtures")
    master = os.path.join(work, "master")
    os.makedirs(master)
    shutil.copy2(os.path.join(args.build, "src/updater/VLK_Update21"), master)
    record = os.path.join(work, "opened.log")
    opener = os.path.join(work, "opener")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % record)
    os.chmod(opener, 0o700)
    folders, configs, outputs = [], [], []
    for i in range(args.count):
        folder = os.path.join(work, "u%04d" % i)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        # One copy of the program on disk, a link to it in every folder.
        os.link(os.path.join(master, "VLK_Update21"), os.path.join(folder, "VLK_Update21"))
        if scenario == "current" or i % 2 == 0:
            shutil.copyfile(os.path.join(fixtures, "signed-old.exe"), os.path.join(folder, TARGET))
        configs.append(write_config(args.build, folder, server_port, opener))
        folders.append(folder)
        outputs.append(os.path.join(work, "out-u%04d.txt" % i))
    return folders, configs, outputs, record


def warm_up(args, folders, configs, work, served_sha):
    """The runs that make the folders current: each installs the offered
    program and records it, a group at a time."""
    for start in range(0, len(folders), args.warm_up_group):
        group = slice(start, start + args.warm_up_group)
        outs = [os.path.join(work, "warm-u%04d.txt" % i) for i in range(start, min(len(folders), start + args.warm_up_group))]
        run_all(folders[group], configs[group], outs, args.run_limit)
    bad = [f for f in folders
           if 'outcome="installed"' not in last_log_line(f) or sha256(os.path.join(f, TARGET)) != served_sha]
    if bad:
        raise BenchError("%d folders were not made current (first: %s: %s)" % (len(bad), bad[0], last_log_line(bad[0])))


def run_scenario(args, scenario):
    work = tempfile.mkdtemp(prefix="vlk-load-%s-" % scenario)
    os.chmod(work, 0o755)
    server = events = sampler = None
    try:
        served = os.path.join(work, "served")
        os.makedirs(served)
        os.chmod(served, 0o755)
        shutil.copyfile(os.path.join(args.build, "tests/signing-fixtures", args.program), os.path.join(served, TARGET))
        os.chmod(os.path.join(served, TARGET), 0o644)
        served_sha = sha256(os.path.join(served, TARGET))
        # Room for every run and a second session of each (a resumed run may log in again).
        server = Server(served, max(51, 2 * args.count + 10), free_port(5000, 9999), args.max_rate)
        folders, configs, outputs, record = prepare(args, work, scenario, server.port, served_sha)
        if scenario == "current":
            warm_up(args, folders, configs, work, served_sha)
            if os.path.exists(record):
                os.remove(record)
        before = {f: os.stat(os.path.join(f, TARGET)).st_ino for f in folders
                  if os.path.exists(os.path.join(f, TARGET))}
        log_start = server.log_size()
        events = DestroyEvents(server, os.path.join(work, "destroyed.txt"))
        every = args.every if scenario == "cut" else 0
        sampler = Sampler(server, args.sample_ms / 1000.0, every, args.cut_after)
        sampler.start()
        overflows = listen_overflows()
        started = time.monotonic()
        results = run_all(folders, configs, outputs, args.run_limit)
        elapsed = time.monotonic() - started
        overflows = listen_overflows() - overflows
        opened = wait_for_openers(record, folders)
        sampler.stop()
        wait_for_server_sockets(server)
        events.stop()
        server.stop()
        figures = log_figures(server.read_log(log_start))
        sockets = events.sockets()

        right, wrong = 0, []
        for folder, (seconds, code) in zip(folders, results):
            program = os.path.join(folder, TARGET)
            line = last_log_line(folder)
            why = None
            if code is None:
                why = "killed after %d s" % args.run_limit
            elif code != 0:
                why = "exit code %d" % code
            elif 'outcome="%s"' % EXPECTED_OUTCOME[scenario] not in line:
                why = "log: " + line
            elif not os.path.exists(program) or sha256(program) != served_sha:
                why = "the offered program is not in place"
            elif scenario == "current" and os.stat(program).st_ino != before.get(folder):
                why = "the program was replaced although it was current"
            elif opened.get(program, 0) != 1:
                why = "opened %d times" % opened.get(program, 0)
            elif any(n.endswith(".download") for n in os.listdir(folder)):
                why = "a download was left behind"
            if why is None:
                right += 1
            else:
                wrong.append("%s after %.1f s: %s" % (os.path.basename(folder), seconds, why))
        times = [s for s, _ in results]
        n = len(folders)
        return {
            "scenario": scenario, "count": n, "right": right, "wrong": wrong, "elapsed": elapsed,
            "median": statistics.median(times), "p99": percentile(times, 99), "max": max(times),
            "log": figures, "sockets": sockets, "peak": sampler.peak, "samples": sampler.samples,
            "seen": sampler.seen, "cut": sampler.cut, "passed_on": sampler.passed_on, "cut_errors": sampler.errors,
            "overflows": overflows,
            "work": work,
        }
    finally:
        if sampler is not None and sampler.is_alive():
            sampler.stop()
        if events is not None:
            events.stop()
        if server is not None:
            server.stop()
            if args.keep and os.path.exists(server.log):
                shutil.copyfile(server.log, os.path.join(work, "server.log"))
            server.remove()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def report(results, every):
    rows = [
        ("runs ended right", lambda r: "%d/%d" % (r["right"], r["count"])),
        ("wall time median (s)", lambda r: "%.2f" % r["median"]),
        ("wall time p99 (s)", lambda r: "%.2f" % r["p99"]),
        ("whole pass (s)", lambda r: "%.1f" % r["elapsed"]),
        ("file bytes sent / run", lambda r: "%.0f" % (r["log"]["file_bytes"] / r["count"])),
        ("control socket bytes / run", lambda r: "%.0f" % (sum(r["sockets"]["control"]) / r["count"])),
        ("data socket bytes / run", lambda r: "%.0f" % (sum(r["sockets"]["data"]) / r["count"])),
        ("sessions (CONNECT in the log)", lambda r: "%d" % r["log"]["sessions"]),
        ("commands / run", lambda r: "%.2f" % (r["log"]["commands"] / r["count"])),
        ("after login / session, median", lambda r: "%s" % statistics.median(r["log"]["after_login"] or [0])),
        ("after login / session, max", lambda r: "%s" % max(r["log"]["after_login"] or [0])),
        ("data connections (sockets)", lambda r: "%d" % len(r["sockets"]["data"])),
        ("transfers logged (failed)", lambda r: "%d (%d)" % (r["log"]["transfers"], r["log"]["failed_transfers"])),
        ("data connections cut", lambda r: "%d of %d seen" % (r["cut"], r["seen"]) if r["scenario"] == "cut" else "-"),
        ("cuts passed on", lambda r: "%d" % r["passed_on"] if r["scenario"] == "cut" else "-"),
        ("peak connections: control", lambda r: "%d" % r["peak"]["control"]),
        ("peak connections: data", lambda r: "%d" % r["peak"]["data"]),
        ("peak connections: all", lambda r: "%d" % r["peak"]["all"]),
        ("listen queue overflows", lambda r: "%d" % r["overflows"]),
    ]
    names = [r["scenario"] for r in results]
    width = max(len(label) for label, _ in rows) + 2
    print("\n%-*s" % (width, "") + "".join("%16s" % n for n in names))
    for label, value in rows:
        print("%-*s" % (width, label) + "".join("%16s" % value(r) for r in results))
    print()
    met = True
    for r in results:
        verbs = ", ".join("%s %d" % kv for kv in sorted(r["log"]["verbs"].items()))
        print("%s: commands seen: %s" % (r["scenario"], verbs))
        for w in r["wrong"][:10]:
            print("  wrong: " + w)
        if len(r["wrong"]) > 10:
            print("  ... and %d more" % (len(r["wrong"]) - 10))
        # The same failure in many folders, counted once per kind.
        kinds = {}
        for w in r["wrong"]:
            why = re.sub(r"/\S*/u\d{4}/", ".../", w.split(": ", 1)[1])
            why = re.sub(r"^log: \S+ ", "log: ", why)
            kinds[why] = kinds.get(why, 0) + 1
        for why, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
            print("  %4d x %s" % (n, why))
        for e in r["cut_errors"][:3]:
            print("  " + e)
        ok = r["right"] == r["count"]
        if r["scenario"] == "current":
            no_data = not r["sockets"]["data"] and r["log"]["transfers"] == 0
            few = max(r["log"]["after_login"] or [0]) <= 10
            print("  target: no data connection: %s; at most 10 commands after login: %s"
                  % ("met" if no_data else "NOT met", "met" if few else "NOT met"))
            ok = ok and no_data and few
        if r["scenario"] == "cut":
            cuts = r["cut"] >= max(1, len(r["sockets"]["data"]) // every // 2)
            print("  target: every run ends with the new program: %s; cuts made: %d of %d data connections%s"
                  % ("met" if r["right"] == r["count"] else "NOT met", r["cut"], len(r["sockets"]["data"]),
                     "" if cuts else " (too few: the cut did not happen as asked)"))
            ok = ok and cuts
        print("  all runs ended right: %s" % ("yes" if r["right"] == r["count"] else "NO"))
        met = met and ok
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=200, help="updaters started at once (default 200)")
    parser.add_argument("--scenario", default="all",
                        help="comma-separated: current, new, cut; or all (default)")
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="the Linux build folder")
    parser.add_argument("--program", default="signed-large.exe",
                        help="signing fixture the server offers (default signed-large.exe, about 3 MB)")
    parser.add_argument("--every", type=int, default=10, help="cut: every K-th data connection (default 10)")
    parser.add_argument("--cut-after", type=int, default=64 * 1024,
                        help="cut: bytes a chosen data connection has sent before it is cut (default 64 KiB)")
    parser.add_argument("--max-rate", type=int, default=0,
                        help="bytes a second the server sends per transfer, in every scenario "
                             "(default 0: no limit; when the table shows fewer data connections seen "
                             "than made, transfers ended between two samples and a limit helps)")
    parser.add_argument("--sample-ms", type=int, default=20, help="sampling interval of ss (default 20)")
    parser.add_argument("--run-limit", type=int, default=600, help="seconds after which a run is killed")
    parser.add_argument("--warm-up-group", type=int, default=20,
                        help="current: folders made current at a time before the measured pass")
    parser.add_argument("--keep", action="store_true", help="keep the work folders (printed)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    scenarios = ["current", "new", "cut"] if args.scenario == "all" else args.scenario.split(",")
    for s in scenarios:
        if s not in EXPECTED_OUTCOME:
            parser.error("unknown scenario %r (current, new, cut, all)" % s)
    if args.count < 1 or args.every < 2 or args.sample_ms < 1 or args.run_limit < 10:
        parser.error("--count >= 1, --every >= 2, --sample-ms >= 1, --run-limit >= 10")
    for need in ("src/updater/VLK_Update21", "src/updater/VLK_UpdateConfig",
                 "tests/signing-fixtures/" + args.program, "tests/signing-fixtures/signed-old.exe"):
        if not os.path.exists(os.path.join(args.build, need)):
            parser.error("%s is missing in %s: cmake --build %s --target VLK_Update21 VLK_UpdateConfig "
                         "signing_fixtures" % (need, args.build, args.build))
    if os.geteuid() != 0:
        parser.error("needs root (ss -K and vsftpd)")

    print("load run: %d updaters, scenarios %s, %s, load average %s"
          % (args.count, ", ".join(scenarios),
             "at most %d bytes/s per transfer" % args.max_rate if args.max_rate else "transfers not limited",
             " ".join(open("/proc/loadavg").read().split()[0:3])))
    results = []
    try:
        for s in scenarios:
            print("scenario %s ..." % s, flush=True)
            r = run_scenario(args, s)
            print("  done in %.0f s%s" % (r["elapsed"], " (kept: %s)" % r["work"] if args.keep else ""), flush=True)
            results.append(r)
    except BenchError as e:
        print("updater_load: %s" % e, file=sys.stderr)
        if results:
            report(results, args.every)
        return 1
    met = report(results, args.every)
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[0:3]))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
