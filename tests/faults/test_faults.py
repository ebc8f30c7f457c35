"""Fault suite: the real agent (the test build, under AddressSanitizer) in a temporary installation
directory, with a stand-in collector that writes a prepared metrics file at once, so evaluation
passes come quickly. Killed mid-pass, broken store files, a full disk under dbs/, peers that accept
and never answer, and a burst of guarded requests during discovery runs.

FAULTS_LONG=1 (make faults) runs more kill rounds and longer loads.
"""
import concurrent.futures
import http.client
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

BIN = os.environ.get("ARDENTIS_BIN", "")
LONG = os.environ.get("FAULTS_LONG") == "1"
SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PROCS = 120
METRICS = ["cpu", "mem", "swap", "iostatRead", "iostatWrite"]

pytestmark = pytest.mark.skipif(not BIN or not os.path.exists(BIN), reason="ARDENTIS_BIN not built")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metrics_document(n):
    with open(os.path.join(SOURCE, "tests", "collector", "fixtures", "sondrel_full.json")) as f:
        doc = json.load(f)
    proto = doc["ProcessMetrics"][0]
    doc["ProcessMetrics"] = []
    for i in range(n):
        p = json.loads(json.dumps(proto))
        p["PID"] = 1000 + i
        p["Name"] = "fault-proc-%03d" % i
        p["CPUPercent"] = random.random() * 100
        doc["ProcessMetrics"].append(p)
    return doc


class Agent:
    """One installation directory and the agent process started in it."""

    def __init__(self, root, webserver="127.0.0.1:1"):
        self.dir = os.path.join(root, "inst")
        os.makedirs(os.path.join(self.dir, "data"))
        shutil.copy2(BIN, os.path.join(self.dir, "ardentis"))
        self.port = free_port()
        self.password = "fault-admin-pass"
        with open(os.path.join(self.dir, "ardentis.json"), "w") as f:
            json.dump({"name": "faults", "PortAPI": str(self.port), "webserver": webserver,
                       "initialAdminPassword": self.password, "processes": "fault-proc-000"}, f)
        # The stand-in collector copies the prepared files into data/ and ends at once.
        with open(os.path.join(self.dir, "metrics.json"), "w") as f:
            json.dump(metrics_document(PROCS), f)
        with open(os.path.join(self.dir, "sondrel"), "w") as f:
            f.write("#!/bin/sh\ncp metrics.json data/sondrel.json\necho '{}' > data/alerts.json\n")
        os.chmod(os.path.join(self.dir, "sondrel"), 0o755)
        self.proc = None
        self.token = None
        self.stderr = os.path.join(root, "stderr.%d")
        self.starts = 0

    def start(self, nofile=None):
        self.starts += 1
        err = open(self.stderr % self.starts, "w")
        limit = None
        if nofile:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([os.path.join(self.dir, "ardentis"), "run"], cwd="/",
                                     stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit)
        err.close()
        deadline = time.time() + 90
        while True:
            try:
                if self.request("GET", "/ping", auth=False, timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            assert self.proc.poll() is None, self.errors()
            assert time.time() < deadline, "the agent did not answer"
            time.sleep(0.2)
        status, body = self.request("POST", "/login", auth=False,
                                    body={"username": "admin", "password": self.password})
        assert status == 200, body
        self.token = json.loads(body)["token"]

    def request(self, method, path, body=None, auth=True, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"}
            if auth:
                headers["Authorization"] = "Bearer " + self.token
            if body is not None and not isinstance(body, str):
                body = json.dumps(body)
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            c.close()

    def push_settings(self, **changes):
        status, record = self.request("GET", "/api/setting")
        assert status == 200, record
        # Before registration there is no stored record: the push starts from nothing.
        settings = json.loads(record) if record.strip() else {}
        settings.update(changes)
        status, body = self.request("POST", "/setsetting", body=settings)
        assert status == 200, body

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=120)
        return self.proc.returncode

    def log(self):
        path = os.path.join(self.dir, "log", "pelorin.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def errors(self):
        return "".join(open(self.stderr % i, errors="replace").read()
                       for i in range(1, self.starts + 1))

    def sanitizer_reports(self):
        text = self.errors()
        return [m for m in ("AddressSanitizer", "LeakSanitizer", "runtime error:") if m in text]


@pytest.fixture
def agent(tmp_path):
    a = Agent(str(tmp_path))
    yield a
    a.stop(signal.SIGKILL)


def perf_counts(db_path):
    """Samples per (process, metric) in the process store, read with LMDB directly."""
    import lmdb
    env = lmdb.open(db_path, subdir=False, readonly=True, lock=False, max_dbs=0)
    counts = {}
    with env.begin() as txn:
        for key, value in txn.cursor():
            parts = split_key(key)
            if len(parts) == 4 and parts[0] == b"perf" and value[:1] == b"\x01":
                counts[(parts[1], parts[2])] = counts.get((parts[1], parts[2]), 0) + 1
    env.close()
    return counts


def split_key(key):
    """Components of a composite store key (0x00 0xFF is a NUL, 0x00 0x01 ends a component)."""
    parts, cur, i = [], bytearray(), 0
    while i < len(key):
        b = key[i]
        if b == 0 and i + 1 < len(key):
            if key[i + 1] == 0x01:
                parts.append(bytes(cur))
                cur = bytearray()
            else:
                cur.append(0)
            i += 2
            continue
        cur.append(b)
        i += 1
    return parts


def run_discovery(agent, timeout=300):
    return agent.request("GET", "/runDiscovery", timeout=timeout)


def test_killed_during_evaluation_passes_keeps_every_committed_pass_whole(agent):
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    rounds = 6 if LONG else 2
    for _ in range(rounds):
        stop = threading.Event()

        def load():
            while not stop.is_set():
                try:
                    run_discovery(agent, timeout=30)
                except OSError:
                    return
        t = threading.Thread(target=load)
        t.start()
        time.sleep(random.uniform(1.0, 4.0))
        agent.stop(signal.SIGKILL)
        stop.set()
        t.join()
        agent.start()  # the store opens again
        assert agent.request("GET", "/uptime")[0] == 200

    assert run_discovery(agent) == (200, "OK")
    agent.stop()
    counts = perf_counts(os.path.join(agent.dir, "dbs", "process.db"))
    expected = {(("fault-proc-%03d" % i).encode(), m.encode()) for i in range(PROCS)
                for m in METRICS}
    assert set(counts) == expected
    # One pass writes one sample of every metric of every process, or nothing at all.
    assert len(set(counts.values())) == 1, sorted(set(counts.values()))
    assert min(counts.values()) >= 2
    assert not agent.sanitizer_reports(), agent.errors()


@pytest.mark.parametrize("damage", ["garbage", "truncated"])
def test_damaged_store_file_is_reported_and_other_routes_still_answer(agent, damage):
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    agent.stop()
    path = os.path.join(agent.dir, "dbs", "process.db")
    if damage == "garbage":
        with open(path, "wb") as f:
            f.write(os.urandom(256 * 1024))
    else:
        with open(path, "r+b") as f:
            f.truncate(100)
    agent.start()
    # Routes that do not need the process store answer as before.
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.request("GET", "/api/users")[0] == 200
    status, body = run_discovery(agent)
    assert status == 200 and body != "OK"
    assert agent.proc.poll() is None
    log = agent.log()
    assert "process" in log and ("level=error" in log or "level=fatal" in log)
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_full_disk_under_dbs_gives_errors_then_recovers(agent):
    dbs = os.path.join(agent.dir, "dbs")
    os.makedirs(dbs)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", dbs]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        agent.start()
        assert run_discovery(agent) == (200, "OK")
        filler = os.path.join(dbs, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        for _ in range(3):
            status, body = run_discovery(agent)
            assert status == 200 and body != "OK"
        assert agent.proc.poll() is None
        assert agent.request("GET", "/uptime")[0] == 200
        os.remove(filler)
        before = perf_counts(os.path.join(dbs, "process.db"))
        assert run_discovery(agent) == (200, "OK")
        after = perf_counts(os.path.join(dbs, "process.db"))
        assert all(after[k] == before[k] + 1 for k in before)
        assert agent.stop() == 0
        assert not agent.sanitizer_reports(), agent.errors()
    finally:
        agent.stop(signal.SIGKILL)
        subprocess.run(["umount", "-l", dbs])


class SilentPeer:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def test_silent_webserver_and_integrator_do_not_hold_up_evaluation(tmp_path):
    peer = SilentPeer()
    a = Agent(str(tmp_path), webserver="127.0.0.1:%d" % peer.port)
    try:
        a.start()
        # The endpoint list arrives as JSON objects separated by ";".
        status, body = a.request("POST", "/createJWT", body=json.dumps({
            "endPointName": "silent", "endPoint": "http://127.0.0.1:%d/metrics" % peer.port,
            "jwt": "t"}))
        assert status == 200, body
        # Integrator forwarding on; the webserver end point is read at start.
        a.push_settings(integratorEndPoint="on", webserver="127.0.0.1:%d" % peer.port)
        a.stop()
        a.start()
        started = time.monotonic()
        status, body = run_discovery(a, timeout=600)
        elapsed = time.monotonic() - started
        assert (status, body) == (200, "OK"), (elapsed, a.log()[-3000:])
        a.stop()
        counts = perf_counts(os.path.join(a.dir, "dbs", "process.db"))
        assert len(counts) == PROCS * len(METRICS) and set(counts.values()) == {1}
        assert peer.conns, "nothing reached the silent peers"
        assert not a.sanitizer_reports(), a.errors()
    finally:
        a.stop(signal.SIGKILL)
        peer.close()


def test_burst_of_guarded_requests_during_discovery_runs(agent):
    agent.start()
    stop = threading.Event()
    outcomes = []

    def runs():
        while not stop.is_set():
            outcomes.append(run_discovery(agent))
    t = threading.Thread(target=runs)
    t.start()
    n = 2000 if LONG else 500
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=500) as pool:
            results = list(pool.map(lambda _: agent.request("GET", "/uptime")[0], range(n)))
    finally:
        stop.set()
        t.join()
    assert results == [200] * n
    assert outcomes and all(o[0] == 200 and o[1] in ("OK", "OVERLAP") for o in outcomes)
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raw_reply(port, data, timeout=30):
    """Sends raw bytes and returns the first line of the reply ("" when the connection closes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while b"\r\n" not in out:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        return out.split(b"\r\n", 1)[0].decode("latin-1")


def test_unauthenticated_large_and_stalled_bodies_are_refused_on_the_header(agent):
    agent.start()
    # A 16 MiB login body is refused before it is read or parsed.
    nested = b"[" * (8 << 20) + b"]" * (8 << 20)
    head = b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    assert raw_reply(agent.port, head + b"Content-Length: %d\r\n\r\n" % len(nested)) == (
        "HTTP/1.1 413 Payload Too Large")
    # Forty stalled uploads, open and guarded routes: each answered at once, none held.
    socks = []
    try:
        for i in range(40):
            s = socket.create_connection(("127.0.0.1", agent.port), timeout=30)
            path = b"/login" if i % 2 else b"/setsetting"
            s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n"
                      + b"x" * 65536)
            socks.append((path, s))
        for path, s in socks:
            first = s.recv(4096).split(b"\r\n", 1)[0]
            assert first == (b"HTTP/1.1 413 Payload Too Large" if path == b"/login"
                             else b"HTTP/1.1 401 Unauthorized"), (path, first)
    finally:
        for _, s in socks:
            s.close()
    # A login in the JSON size it needs still works, and the agent is whole.
    status, body = agent.request("POST", "/login", auth=False,
                                 body={"username": "admin", "password": agent.password})
    assert status == 200, body
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_descriptor_exhaustion_neither_spins_nor_stops_the_api(agent):
    agent.start(nofile=256)
    conns = []
    try:
        # More half-sent requests than the agent has descriptors for.
        for _ in range(400):
            try:
                c = socket.create_connection(("127.0.0.1", agent.port), timeout=5)
            except OSError:
                break
            c.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n")
            conns.append(c)
        time.sleep(2)
        before = cpu_seconds(agent.proc.pid)
        time.sleep(3)
        spent = cpu_seconds(agent.proc.pid) - before
        # A spinning acceptor burns the whole window.
        assert spent < 1.5, spent
        # New clients are still served: the oldest idle connections make room for them.
        for _ in range(3):
            assert agent.request("GET", "/ping", auth=False, timeout=20)[0] == 200
        assert agent.request("GET", "/uptime", timeout=20)[0] == 200
        closed = 0
        for c in conns[:50]:
            c.settimeout(0.2)
            try:
                closed += c.recv(1) == b""
            except OSError:
                pass
        assert closed > 0, "no idle connection was closed to make room"
    finally:
        for c in conns:
            c.close()
    assert agent.proc.poll() is None
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_login_guessing_is_slowed_down_and_logged_once(agent):
    agent.start()
    statuses = [agent.request("POST", "/login", auth=False,
                              body={"username": "admin", "password": "guess%d" % i})[0]
                for i in range(12)]
    assert statuses[:6] == [401] * 6, statuses
    assert 429 in statuses[6:], statuses
    # The right password does not get in during the lockout.
    assert agent.request("POST", "/login", auth=False,
                         body={"username": "admin", "password": agent.password})[0] == 429
    time.sleep(1.5)
    log = agent.log()
    assert "too many failed logins" in log
    assert not any("guess%d" % i in log for i in range(12))
    # The lockout lives in memory only: a restart starts clean.
    agent.stop()
    agent.start()
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()
