"""Fault suite: the real agent (the test build, under AddressSanitizer) in a temporary installation
directory, with a stand-in collector that writes a prepared metrics file at once, so evaluation
passes come quickly. Killed mid-pass, broken store files, a full disk under dbs/, peers that accept
and never answer, a burst of guarded requests during discovery runs, bursts of backups, databases
created by name, torn key and certificate files, a collector that prints without end, output
files that are FIFOs or huge, and a default user deleted between two starts.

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
import ssl
import stat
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


def collectors_running():
    """Processes named "sondrel" on the host, as the agent's overlap check counts them."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                n += f.read().strip() == "sondrel"
        except OSError:
            pass
    return n


class Agent:
    """One installation directory and the agent process started in it."""

    def __init__(self, root, webserver="127.0.0.1:1", https=False, xmv_password=None):
        self.dir = os.path.join(root, "inst")
        os.makedirs(os.path.join(self.dir, "data"))
        shutil.copy2(BIN, os.path.join(self.dir, "ardentis"))
        self.port = free_port()
        self.password = "fault-admin-pass"
        self.xmv_password = xmv_password
        self.https = https
        config = {"name": "faults", "PortAPI": str(self.port), "webserver": webserver,
                  "initialAdminPassword": self.password, "processes": "fault-proc-000"}
        if xmv_password:
            config["initialAdminXMVPassword"] = xmv_password
        if https:
            config["HTTPS"] = "true"
        with open(os.path.join(self.dir, "ardentis.json"), "w") as f:
            json.dump(config, f)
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

    def collector(self, script):
        """Replaces the stand-in collector by a shell script."""
        path = os.path.join(self.dir, "sondrel")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)

    def start(self, login=True, nofile=None):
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
        if login:
            self.login("admin", self.password)

    def login(self, user, password):
        status, body = self.request("POST", "/login", auth=False,
                                    body={"username": user, "password": password})
        assert status == 200, body
        self.token = json.loads(body)["token"]

    def request(self, method, path, body=None, auth=True, timeout=60, token=None, source=None):
        """`source`: the local address the client binds to (any 127.0.0.0/8 address)."""
        bind = (source, 0) if source else None
        if self.https:
            c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                            context=ssl._create_unverified_context(),
                                            source_address=bind)
        else:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                           source_address=bind)
        try:
            headers = {"Content-Type": "application/json"}
            if auth:
                headers["Authorization"] = "Bearer " + (token or self.token)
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
            if sig == signal.SIGKILL:
                # A collector the killed agent had started lives on (and, until the system reaps
                # it, still shows in the process table): the next run would rightly be an overlap.
                deadline = time.time() + 60
                while collectors_running() and time.time() < deadline:
                    time.sleep(0.2)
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


def damaged_files(agent):
    return sorted(n for n in os.listdir(os.path.join(agent.dir, "dbs")) if ".damaged-" in n)


# A store file cut to half its size used to be mapped as it was: SIGBUS at the first read past its
# end, at every start. Garbage and a 100-byte stub LMDB refuses itself; all three are set aside.
@pytest.mark.parametrize("damage", ["garbage", "hundred bytes", "half"])
def test_damaged_store_file_is_set_aside_and_the_agent_goes_on(agent, damage):
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    agent.stop()
    path = os.path.join(agent.dir, "dbs", "process.db")
    size = os.path.getsize(path)
    if damage == "garbage":
        with open(path, "wb") as f:
            f.write(os.urandom(256 * 1024))
    else:
        with open(path, "r+b") as f:
            f.truncate(100 if damage == "hundred bytes" else size // 2)
    agent.start()
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.request("GET", "/api/users")[0] == 200
    # A new process store takes the damaged one's place; runs are stored again.
    assert run_discovery(agent) == (200, "OK")
    assert agent.proc.poll() is None
    aside = damaged_files(agent)
    assert len(aside) == 1 and aside[0].startswith("process.db.damaged-"), aside
    # The stores are opened before the log file: the lines go to standard error, and are said
    # again in the log file once it is open.
    for log in (agent.errors(), agent.log()):
        assert "level=error msg=\"getDB - the store file %s is damaged (" % path in log
        assert "moved aside to %s" % os.path.join(agent.dir, "dbs", aside[0]) in log
    assert agent.stop() == 0
    counts = perf_counts(path)
    assert len(counts) == PROCS * len(METRICS) and set(counts.values()) == {1}
    # The next start is clean: nothing more is set aside.
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    assert agent.stop() == 0
    assert damaged_files(agent) == aside
    assert not agent.sanitizer_reports(), agent.errors()


def test_damaged_discovery_store_comes_back_from_the_newest_backup(agent):
    agent.start()
    status, body = agent.request("POST", "/api/users", body={
        "name": "kept", "group": "viewer", "password": "kept-pass", "enabled": "true"})
    assert status == 200, body
    assert agent.request("POST", "/backupDatabase")[0] == 200
    agent.stop()
    path = os.path.join(agent.dir, "dbs", "discovery.db")
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    agent.start()  # logs in as admin: the users came back with the backup
    agent.login("kept", "kept-pass")
    assert agent.request("GET", "/uptime")[0] == 200
    log = agent.errors() + agent.log()
    assert "getDB - %s restored from the backup %s" % (
        path, os.path.join(agent.dir, "dbs", "backup", "discovery_")) in log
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


def backup_files(agent):
    folder = os.path.join(agent.dir, "dbs", "backup")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_rapid_backups_make_whole_files_at_most_one_per_database_and_second(agent):
    agent.start()
    calls = [("GET", "/api/backupKV"), ("POST", "/backupDatabase")]
    replies = []
    started = time.monotonic()

    def one(i):
        method, path = calls[i % 2] if i >= 100 else calls[0]
        replies.append((path,) + agent.request(method, path, timeout=120))
    # 100 /api/backupKV calls at once, then both routes in parallel for a few seconds.
    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        list(pool.map(one, range(100)))
        deadline = time.time() + (20 if LONG else 4)
        i = 100
        while time.time() < deadline:
            list(pool.map(one, range(i, i + 40)))
            i += 40
    elapsed = time.monotonic() - started
    assert agent.proc.poll() is None, agent.errors()[-3000:]
    for path, status, body in replies:
        if path == "/api/backupKV":
            assert (status, json.loads(body)) == (200, {"code": 200, "message":
                                                        "KV store was successfully backup"})
        else:
            assert status == 200, body
    names = backup_files(agent)
    # One copy per database and second at most (four databases), every one whole, no temporary
    # file left; before the bound 100 calls left 204 files.
    per_db = {}
    for n in names:
        per_db[n.split("_")[0]] = per_db.get(n.split("_")[0], 0) + 1
    assert set(per_db) == {"discovery", "metrics", "process", "system"}, names
    assert max(per_db.values()) <= int(elapsed) + 2, (per_db, elapsed)
    assert not [n for n in names if not n.endswith(".db")], names
    import lmdb
    for n in names:
        env = lmdb.open(os.path.join(agent.dir, "dbs", "backup", n), subdir=False, readonly=True,
                        lock=False)
        with env.begin() as txn:
            keys = [split_key(k) for k, _ in txn.cursor()]
        env.close()
        if n.startswith("discovery_"):
            assert [b"user", b"admin"] in keys, n
    print("backups: %d requests in %.1f s left %d files" % (len(replies), elapsed, len(names)))
    assert agent.stop() == 0
    agent.start()
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_databases_created_by_name_are_bounded_and_few_stay_open(agent):
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    dbs = os.path.join(agent.dir, "dbs")
    existing = len([n for n in os.listdir(dbs) if n.endswith(".db")])
    before = open_descriptors(agent.proc.pid)
    replies = [agent.request("POST", "/v1/db/made-%03d/create" % i) for i in range(400)]
    after = open_descriptors(agent.proc.pid)
    made = [r for r in replies if r == (200, '"Created EXEC db done"')]
    refused = [r for r in replies if r[0] == 507]
    assert len(made) == 64 - existing and len(made) + len(refused) == 400, replies[-1]
    assert set(refused) == {(507, "handleCreateDB - Could not create DB: too many databases: dbs/ "
                                  "holds 64 database files, no request may create more")}
    assert len([n for n in os.listdir(dbs) if n.endswith(".db")]) == 64
    # Before the bound every name stayed open until a restart: 400 creates, 1,224 descriptors.
    print("descriptors: %d before, %d after 400 creates" % (before, after))
    assert after <= before + 3 * 8, (before, after)
    # The agent's own work goes on: a backup, a discovery run, /ping.
    status, body = agent.request("GET", "/api/backupKV")
    assert (status, json.loads(body)["message"]) == (200, "KV store was successfully backup")
    assert run_discovery(agent) == (200, "OK")
    t = time.monotonic()
    assert agent.request("GET", "/ping", auth=False)[0] == 200
    print("/ping after the creates: %.3f s" % (time.monotonic() - t))
    # A deleted database makes room for one more; existing ones keep answering.
    assert agent.request("DELETE", "/v1/db/made-000")[0] == 200
    assert agent.request("POST", "/v1/db/made-new/create")[0] == 200
    assert agent.request("POST", "/v1/db/made-newer/create")[0] == 507
    assert agent.request("GET", "/v1/db/made-001/buckets") == (200, "[]")
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_default_user_deleted_between_starts_comes_back_with_a_random_password(agent):
    agent.start()
    status, body = agent.request("DELETE", "/v1/db/discovery/bucket/user/some?keys=admin")
    assert status == 200, body
    agent.stop()
    agent.start(login=False)
    status, _ = agent.request("POST", "/login", auth=False,
                              body={"username": "admin", "password": agent.password})
    assert status == 401
    path = os.path.join(agent.dir, "config", "sec", "admin.initial-password")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    password = open(path).read().strip()
    assert len(password) == 24 and password != agent.password
    agent.login("admin", password)
    assert agent.request("GET", "/api/users")[0] == 200
    log = agent.log()
    assert ("level=warning msg=\"initstart - Default user admin was missing and has been "
            "recreated with a new random password written to %s\"" % path) in log
    assert password not in log
    assert agent.stop() == 0
    agent.start(login=False)
    agent.login("admin", password)
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_collector_printing_without_end_is_cut_and_the_run_goes_on(agent):
    agent.collector("head -c 50000000 /dev/zero | tr '\\0' o\n"
                    "head -c 10000000 /dev/zero | tr '\\0' e >&2\n"
                    "cp metrics.json data/sondrel.json\necho '{}' > data/alerts.json\n")
    agent.start()
    agent.push_settings(logLevel="trace")
    assert run_discovery(agent) == (200, "OK")
    assert agent.proc.poll() is None
    log = agent.log()
    assert ("output beyond 65536 bytes per stream was dropped: stdout %d bytes cut, stderr %d "
            "bytes cut" % (50000000 - 65536, 10000000 - 65536)) in log
    assert "[%d bytes cut]" % (50000000 - 65536) in log
    longest = max(len(line) for line in log.splitlines())
    assert longest < 4 * 65536, longest
    assert agent.stop() == 0
    counts = perf_counts(os.path.join(agent.dir, "dbs", "process.db"))
    assert len(counts) == PROCS * len(METRICS)
    assert not agent.sanitizer_reports(), agent.errors()


def test_collector_output_that_is_a_fifo_or_huge_is_refused_and_later_runs_go_on(agent):
    data = os.path.join(agent.dir, "data", "sondrel.json")
    agent.collector("rm -f data/sondrel.json\nmkfifo data/sondrel.json\n"
                    "echo '{}' > data/alerts.json\n")
    agent.start()
    # A read of the FIFO used to wait for a writer for ever; the next runs answered OVERLAP.
    for _ in range(2):
        assert run_discovery(agent, timeout=60) == (200, "OK")
    assert ("discoveryDataFile - Failed to read the discovery data file with err: open %s: not a "
            "regular file" % data) in agent.log()
    # Above the bound both programs share: nothing evaluated or stored, and the run says so.
    agent.collector("rm -f data/sondrel.json\ntruncate -s 1G data/sondrel.json\n"
                    "echo '{}' > data/alerts.json\n")
    assert run_discovery(agent, timeout=60) == (200, "ERROR")
    log = agent.log()
    assert ("discoveryDataFile - Failed to read the discovery data file with err: read %s: file "
            "too large (1073741824 bytes, limit " % data) in log
    assert "discoveryDataFile - nothing evaluated, stored or uploaded" in log
    agent.collector("cp metrics.json data/sondrel.json\necho '{}' > data/alerts.json\n")
    assert run_discovery(agent) == (200, "OK")
    assert agent.stop() == 0
    counts = perf_counts(os.path.join(agent.dir, "dbs", "process.db"))
    assert len(counts) == PROCS * len(METRICS) and set(counts.values()) == {1}
    assert not agent.sanitizer_reports(), agent.errors()


def test_empty_token_key_from_a_failed_first_start_is_made_anew(agent):
    agent.start()
    agent.stop()
    key = os.path.join(agent.dir, "config", "sec", "kelvoran_pelorin.key")
    # What a first start on a full disk left behind: every login answered 500 from then on.
    open(key, "w").close()
    agent.start()  # logs in
    assert agent.request("GET", "/uptime")[0] == 200
    assert ("genRSA256KeyPair - the token-signing key pair cannot be used (%s: no private key in "
            "the file): generating a new one" % key) in agent.errors()
    assert os.path.getsize(key) > 0
    assert agent.stop() == 0
    agent.start()
    assert agent.errors().count("genRSA256KeyPair") == 1
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


@pytest.mark.parametrize("torn", ["pelorin.pem", "pelorin.key"])
def test_torn_https_certificate_or_key_is_made_anew(tmp_path, torn):
    a = Agent(str(tmp_path), https=True)
    try:
        a.start()
        a.stop()
        path = os.path.join(a.dir, "config", "ssl",
                            "certificates" if torn == "pelorin.pem" else "private", torn)
        open(path, "w").close()
        a.start()
        assert a.request("GET", "/uptime")[0] == 200
        assert ("initRestClient - the certificate 'pelorin.pem' or its key 'pelorin.key' cannot "
                "be used") in a.log()
        assert os.path.getsize(path) > 0
        assert a.stop() == 0
        assert not a.sanitizer_reports(), a.errors()
    finally:
        a.stop(signal.SIGKILL)


# Hostile input: each case must leave the agent alive, say what happened in its log, lose nothing
# committed and start cleanly afterwards.

DEEP = 100000  # nesting of the reported crashes


def deep_json(key="x"):
    return '{"%s":' % key + "[" * DEEP + "]" * DEEP + "}"


def store_key(*names):
    """A composite store key: each name escaped (NUL as 0x00 0xFF) and ended by 0x00 0x01."""
    return b"".join(n.encode().replace(b"\0", b"\0\xff") + b"\0\x01" for n in names)


def store_entries(db_path, *prefix):
    """Values under a bucket path of a stopped agent's database, keyed by the rest of the key."""
    import lmdb
    env = lmdb.open(db_path, subdir=False, readonly=True, lock=False, max_dbs=0)
    out = {}
    with env.begin() as txn:
        for key, value in txn.cursor():
            parts = split_key(key)
            if parts[:len(prefix)] == [p.encode() for p in prefix] and value[:1] == b"\x01":
                out[tuple(p.decode("utf-8", "replace") for p in parts[len(prefix):])] = value[1:]
    env.close()
    return out


def store_settings_record(agent, text):
    """Stores `text` as the settings record of a stopped agent, encrypted as the agent does."""
    import lmdb
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    path = os.path.join(agent.dir, "dbs", "discovery.db")
    key = bytes.fromhex(store_entries(path, "setting")[("key",)].decode())
    nonce = os.urandom(12)
    sealed = (nonce + AESGCM(key).encrypt(nonce, text.encode(), None)).hex().encode()
    env = lmdb.open(path, subdir=False, lock=False, max_dbs=0)
    with env.begin(write=True) as txn:
        txn.put(store_key("setting", "setting"), b"\x01" + sealed)
    env.close()
    return sealed


def viewer_token(agent):
    """A token of the default viewer, whose password the first start wrote to config/sec."""
    with open(os.path.join(agent.dir, "config", "sec", "adminXMV.initial-password")) as f:
        password = f.read().strip()
    status, body = agent.request("POST", "/login", auth=False,
                                 body={"username": "adminXMV", "password": password})
    assert status == 200, body
    return json.loads(body)["token"]


def restarts_cleanly(agent):
    assert agent.proc.poll() is None, agent.errors()
    assert agent.stop() == 0
    agent.start()
    assert agent.request("GET", "/uptime")[0] == 200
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


def test_deep_settings_push_is_refused_before_it_is_stored(agent):
    agent.start()
    agent.push_settings(name="faults", processes="fault-proc-000")
    status, before = agent.request("GET", "/api/setting")
    assert status == 200 and before
    status, body = agent.request("POST", "/setsetting", body=deep_json(), token=viewer_token(agent))
    # Refused, by the body limit of the route or by the nesting bound.
    assert status in (400, 413), body
    if status == 400:
        assert ("handleSetSetting - refused a settings body that is not a JSON object: JSON nested "
                "deeper than 64 levels") in agent.log()
    assert agent.request("GET", "/api/setting") == (200, before)
    restarts_cleanly(agent)
    agent.start()
    assert agent.request("GET", "/api/setting") == (200, before)


def test_unreadable_stored_settings_record_is_set_aside_at_start(agent):
    agent.start()
    agent.stop()
    sealed = store_settings_record(agent, deep_json())
    agent.start()
    assert agent.request("GET", "/api/setting") == (200, "")
    # Said on standard error (the log file is not open yet), then in the log file.
    assert "Failure to read the settings: JSON nested deeper than 64 levels" in agent.errors()
    log = agent.log()
    assert ("initstart - The stored settings record cannot be read: moved to key "
            "setting.unreadable.") in log
    restarts_cleanly(agent)
    # Set aside once, kept as it was stored; later starts find no record.
    assert agent.log().count("The stored settings record cannot be read") == 1
    entries = store_entries(os.path.join(agent.dir, "dbs", "discovery.db"), "setting")
    aside = [v for k, v in entries.items() if k[0].startswith("setting.unreadable.")]
    assert aside == [sealed]
    assert ("setting",) not in entries


def finite_json(raw):
    def refuse(name):
        raise ValueError("not a finite number: " + name)
    return json.loads(raw, parse_constant=refuse)


def test_non_finite_automatic_level_is_refused_and_runs_go_on(agent):
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    agent.push_settings(discoPAutoThreshCri="NaN", discoPAutoThreshMaj="Inf",
                        discoCPUPAutoThreshold="true")
    log = agent.log()
    assert "handleSetSetting - Please check parameter 'discoPAutoThreshCri'" in log
    assert "handleSetSetting - Please check parameter 'discoPAutoThreshMaj'" in log
    assert run_discovery(agent) == (200, "OK")
    restarts_cleanly(agent)
    db = os.path.join(agent.dir, "dbs", "process.db")
    counts = perf_counts(db)
    assert len(counts) == PROCS * len(METRICS) and set(counts.values()) == {2}
    baselines = store_entries(db, "baseline")
    assert len(baselines) == PROCS  # the cpu baseline of every process
    for raw in baselines.values():
        doc = finite_json(raw)
        assert set(doc) == {"critical", "major", "minor"}, raw


def test_log_size_beyond_the_range_is_clamped(agent):
    agent.start()
    agent.push_settings(maxSize="17592186044416", maxBackups="3")
    agent.stop()
    agent.start()
    for _ in range(3):
        assert run_discovery(agent) == (200, "OK")
    logdir = os.path.join(agent.dir, "log")
    assert sorted(os.listdir(logdir)) == ["pelorin.log"]
    assert ("initstart - Please check parameter 'maxSize': 17592186044416 megabytes is beyond "
            "the largest log file size, 1048576 megabytes is used") in agent.log()
    restarts_cleanly(agent)


def test_collector_entries_the_store_cannot_take_are_skipped(agent):
    path = os.path.join(agent.dir, "metrics.json")
    with open(path) as f:
        doc = json.load(f)
    for name in ("", "x" * 600):
        bad = json.loads(json.dumps(doc["ProcessMetrics"][0]))
        bad["Name"] = name
        doc["ProcessMetrics"].insert(1, bad)
    with open(path, "w") as f:
        json.dump(doc, f)
    agent.start()
    assert run_discovery(agent) == (200, "OK")
    log = agent.log()
    assert "processMetricsKV - [] Failed: entry skipped, the process name is empty" in log
    assert ("Failed: entry skipped, the process name (600 bytes) makes store keys of 1225 bytes, "
            "above the limit of 511") in log
    restarts_cleanly(agent)
    counts = perf_counts(os.path.join(agent.dir, "dbs", "process.db"))
    assert len(counts) == PROCS * len(METRICS) and set(counts.values()) == {1}


def test_refresh_of_a_token_with_deeply_nested_claims_is_refused(agent):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    import base64
    agent.start()

    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    with open(os.path.join(agent.dir, "config", "sec", "kelvoran_pelorin.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    now = int(time.time())
    claims = ('{"exp":%d,"group":"admin","id":"admin","orig_iat":%d,"x":' % (now + 900, now) +
              "[" * DEEP + "]" * DEEP + "}")
    signing_input = b64(b'{"alg":"RS256","typ":"JWT"}') + "." + b64(claims.encode())
    signature = key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
    token = signing_input + "." + b64(signature)
    # In the query: one header field holds at most 64 KB.
    status, body = agent.request("GET", "/refresh_token?token=" + token, auth=False)
    assert (status, json.loads(body)) == (401, {"code": 401,
                                                "message": "token claims are not valid JSON"})
    assert agent.request("GET", "/uptime")[0] == 200
    restarts_cleanly(agent)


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


FIXED_401 = '{"code":401,"message":"incorrect Username or Password"}'


def timed_logins(agent, cases, route="/login"):
    """Sends (source, user, password) logins at once; gives (status, body, seconds) in order."""
    def one(case):
        source, user, password = case
        start = time.monotonic()
        status, body = agent.request("POST", route, auth=False, source=source,
                                     body={"username": user, "password": password})
        return status, body, time.monotonic() - start
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(cases), 12)) as pool:
        return list(pool.map(one, cases))


def test_login_table_from_several_source_addresses(tmp_path):
    """Failed logins slow down the pair and the address they came from, never a name alone: the
    right password gets in from every address that is not itself throttled, the webserver's own
    account gets in from an address throttled by the typos it relays, and every failure is the
    login's fixed 401 reply. The answers and their times are printed (pytest -s)."""
    agent = Agent(str(tmp_path), xmv_password="xmv-fault-pass")
    agent.start()
    rows = []

    def run(label, cases, route="/login", parallel=False):
        results = (timed_logins(agent, cases, route) if parallel else
                   [timed_logins(agent, [c], route)[0] for c in cases])
        for (source, user, password), (status, body, took) in zip(cases, results):
            right = password in (agent.password, agent.xmv_password)
            rows.append((label, source, user, "right" if right else "wrong", status, took))
            if status == 401:
                assert body == FIXED_401, body
        return results

    admin, xmv = agent.password, agent.xmv_password
    # One address guesses admin's password: its answers slow down (1 s, 2 s, 4 s after the third).
    r = run("guesses", [("127.0.0.2", "admin", "guess%d" % i) for i in range(6)])
    assert [s for s, _, _ in r] == [401] * 6
    assert [t >= d for (_, _, t), d in zip(r, [0, 0, 0, 1, 2, 4])] == [True] * 6
    # The right password is never refused from an address that is not throttled, that one included.
    r = run("right", [("127.0.0.3", "admin", admin), ("127.0.0.2", "admin", admin)])
    assert [s for s, _, _ in r] == [200, 200]

    # The webserver relays its users' typos (one each, 30 names): its address is throttled.
    typos = [("127.0.0.4", "user%d" % i, "typo") for i in range(29)] + [("127.0.0.4", "admin", "typo")]
    r = run("relayed typos", typos, route="/api/auth", parallel=True)
    assert all(s == 401 for s, _, _ in r)
    # Its own account, and a user who mistyped once, still get in from there.
    r = run("relay", [("127.0.0.4", "adminXMV", xmv), ("127.0.0.4", "admin", admin)],
            route="/api/auth")
    assert [s for s, _, _ in r] == [200, 200]

    # An attacker sprays 30 names at once, which throttles its address for a minute, then guesses
    # admin's password four times.
    r = run("spray", [("127.0.0.5", "name%d" % i, "spray%d" % i) for i in range(30)],
            parallel=True)
    r += run("attack", [("127.0.0.5", "admin", "attack%d" % i) for i in range(4)], parallel=True)
    assert all(s == 401 for s, _, _ in r)
    # From there the right password for admin gets the fixed failure (after a delay); from any
    # other address it gets in; adminXMV, which never failed from there, gets in there too.
    r = run("after attack", [("127.0.0.5", "admin", admin), ("127.0.0.6", "admin", admin),
                             ("127.0.0.5", "adminXMV", xmv)])
    assert [s for s, _, _ in r] == [401, 200, 200]
    assert r[0][2] >= 1

    print("\nlogin table (case, source, user, password, status, seconds):")
    for label, source, user, pw, status, took in rows:
        print("  %-14s %-10s %-9s %-5s %d %6.2f" % (label, source, user, pw, status, took))
    log = agent.log()
    assert "too many failed logins" in log
    assert not any(p in log for p in ("guess1", "spray1", "attack1", "typo", admin, xmv))
    # The counts live in memory only: a restart starts clean.
    assert agent.stop() == 0
    agent.start(login=False)
    status, _ = agent.request("POST", "/login", auth=False, source="127.0.0.5",
                              body={"username": "admin", "password": admin})
    assert status == 200
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_recovery_after_the_user_database_is_deleted(tmp_path):
    """The webserver's recovery path: any token may delete the discovery database (and with it
    the users); the token it already holds still passes, so the store can be re-initialized, and
    the logins work again afterwards."""
    agent = Agent(str(tmp_path), xmv_password="xmv-fault-pass")
    agent.start()
    old = agent.token
    status, body = agent.request("DELETE", "/v1/db/discovery")
    assert status == 200, body
    assert agent.request("GET", "/api/users/nobody") == (200, '{"code":200,"message":"User not found"}')
    status, body = agent.request("GET", "/api/reinitKV")
    assert (status, body) == (200, '{"code":200,"message":"KV store reinitialized successfully"}')
    agent.login("admin", agent.password)
    assert agent.request("GET", "/api/users")[0] == 200
    agent.login("adminXMV", agent.xmv_password)
    assert agent.request("GET", "/uptime")[0] == 200
    # The default users a re-initialization makes carry no stamp: the token the webserver holds
    # keeps working across it, as it always did.
    assert agent.request("GET", "/uptime", token=old)[0] == 200
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def test_deleted_adminXMV_comes_back_with_its_configured_password(tmp_path):
    agent = Agent(str(tmp_path), xmv_password="xmv-fault-pass")
    agent.start()
    agent.login("adminXMV", agent.xmv_password)
    xmv_token = agent.token
    agent.login("admin", agent.password)
    status, body = agent.request("DELETE", "/api/users/adminXMV")
    assert (status, body) == (200, '{"code":200,"message":"Success to delete user"}')
    assert agent.stop() == 0
    agent.start(login=False)
    # The webserver logs in as before; the token of the deleted record does not come back.
    agent.login("adminXMV", agent.xmv_password)
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.request("GET", "/uptime", token=xmv_token)[0] == 401
    assert not os.path.exists(os.path.join(agent.dir, "config", "sec", "adminXMV.initial-password"))
    assert ("initstart - Default user adminXMV was missing and has been recreated with its "
            "configured password") in agent.log()
    assert agent.xmv_password not in agent.log()
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def fd_flags(pid, fd):
    with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    return 0


def test_agent_killed_mid_run_restarts_at_once_and_its_collector_holds_nothing(agent):
    # The stand-in collector starts a sleeper (a child of its own, as the real one's helpers
    # are), notes both process ids and sleeps: the agent is killed while the run goes on.
    agent.collector("sleep 60 &\necho $$ $! > collector.pids\nwait\n")
    agent.start()
    pids_file = os.path.join(agent.dir, "collector.pids")
    run = threading.Thread(target=lambda: agent.request("GET", "/runDiscovery", timeout=120))
    run.daemon = True
    run.start()
    deadline = time.time() + 60
    while not (os.path.exists(pids_file) and open(pids_file).read().strip()):
        assert time.time() < deadline, "the collector did not start"
        time.sleep(0.05)
    collector, sleeper = (int(p) for p in open(pids_file).read().split())
    try:
        # Every descriptor the agent itself opened is close-on-exec (its listening and accepted
        # sockets are the server's side); the collector and its children hold stdin, stdout and
        # stderr only, stdin being /dev/null.
        for fd in os.listdir("/proc/%d/fd" % agent.proc.pid):
            target = os.readlink("/proc/%d/fd/%s" % (agent.proc.pid, fd))
            if int(fd) > 2 and not target.startswith("socket:"):
                assert fd_flags(agent.proc.pid, fd) & os.O_CLOEXEC, (fd, target)
        # Once the sleeper sleeps, its program has started (the dynamic loader opens files of
        # its own for a moment).
        while open("/proc/%d/syscall" % sleeper).read().split()[0] not in ("35", "230"):
            assert time.time() < deadline, "the sleeper did not start"
            time.sleep(0.01)
        for pid in (collector, sleeper):
            fds = sorted(int(f) for f in os.listdir("/proc/%d/fd" % pid))
            if pid == collector:
                # The shell keeps the script it reads open (close-on-exec, its own).
                fds = [f for f in fds if f <= 2 or not os.readlink(
                    "/proc/%d/fd/%d" % (pid, f)).endswith("/sondrel")]
            assert fds == [0, 1, 2], (pid, fds)
            assert os.readlink("/proc/%d/fd/0" % pid) == "/dev/null"

        killed = time.monotonic()
        agent.proc.send_signal(signal.SIGKILL)
        agent.proc.wait(timeout=60)
        # Restarted at once, while the orphaned collector still sleeps: the port is free.
        assert os.path.exists("/proc/%d" % collector)
        agent.start(login=False)
        restart = time.monotonic() - killed
        print("restart after SIGKILL mid-run: %.3f s" % restart)
        assert agent.request("GET", "/ping", auth=False)[0] == 200
    finally:
        for pid in (sleeper, collector):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def agent_descriptors(agent):
    return len(os.listdir("/proc/%d/fd" % agent.proc.pid))


def ping_from(agent, source):
    c = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=60,
                                   source_address=(source, 0))
    try:
        c.request("GET", "/ping")
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def test_unfinished_requests_do_not_hold_every_connection_slot(agent):
    agent.start(nofile=256)  # 128 connections, 32 of them for one address
    before = agent_descriptors(agent)
    head = (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 100\r\n\r\n")
    socks = []
    try:
        for _ in range(300):
            try:
                s = socket.create_connection(("127.0.0.1", agent.port), timeout=5)
                s.sendall(head)
            except OSError:
                continue
            socks.append(s)
        # One address holds its share of the slots at most: the others stay free.
        assert agent_descriptors(agent) - before <= 32 + 8, agent_descriptors(agent) - before
        # New clients are served, from another address at once, and from the attacking address
        # once its oldest unfinished request has had the half second every request gets to
        # arrive (after that it can be closed to make room).
        assert ping_from(agent, "127.0.0.2")[0] == 200
        time.sleep(0.6)
        assert ping_from(agent, "127.0.0.1")[0] == 200
        c = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=60,
                                       source_address=("127.0.0.2", 0))
        c.request("POST", "/login", body=json.dumps({"username": "admin",
                                                     "password": agent.password}),
                  headers={"Content-Type": "application/json"})
        assert c.getresponse().status == 200
        c.close()
        # A body that does not come is given up within seconds, long before the 120 s a
        # request has: every stalled connection is closed without an answer.
        for s in socks:
            s.settimeout(40)
            try:
                assert s.recv(4096) == b""
            except ConnectionResetError:
                pass
    finally:
        for s in socks:
            s.close()
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()


def read_paced(sock, rate, total_timeout):
    """Reads until the server closes, at most `rate` bytes per second on average."""
    data = b""
    start = time.monotonic()
    while time.monotonic() - start < total_timeout:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
        ahead = len(data) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    return data


def split_reply(data):
    head, _, body = data.partition(b"\r\n\r\n")
    length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
              if line.lower().startswith(b"content-length:")]
    return head, body, (length[0] if length else None)


@pytest.mark.skipif(not LONG, reason="minutes long: make faults")
def test_slow_reader_gets_the_whole_log_archive_and_a_silent_one_is_dropped(agent):
    import io
    import zipfile
    agent.start()
    noise = os.urandom(12 << 20)  # does not compress: the archive is as large
    with open(os.path.join(agent.dir, "log", "old.log"), "wb") as f:
        f.write(noise)
    request = (b"GET /serverlogfiles/logs.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               b"Authorization: Bearer " + agent.token.encode() + b"\r\n\r\n")

    def client():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.settimeout(120)
        s.connect(("127.0.0.1", agent.port))
        s.sendall(request)
        return s

    slow, silent = client(), client()
    try:
        # 64 KiB/s: over three minutes for the archive, past any limit on the whole transfer.
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            later = pool.submit(read_paced, slow, 64 << 10, 600)
            time.sleep(90)  # the silent client takes nothing for longer than the stall limit
            cut = read_paced(silent, 1 << 30, 60)
            whole = later.result()
    finally:
        slow.close()
        silent.close()
    head, body, length = split_reply(whole)
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert len(body) == length
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        assert z.read("log/old.log") == noise
    head, body, length = split_reply(cut)
    assert head.startswith(b"HTTP/1.1 200 ") and len(body) < length, (head, len(body))
    assert agent.request("GET", "/uptime")[0] == 200
    assert agent.stop() == 0
    assert not agent.sanitizer_reports(), agent.errors()
