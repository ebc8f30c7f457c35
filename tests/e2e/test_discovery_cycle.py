"""One whole discovery cycle with the real agent and the real collector.

The agent and sondrel are installed side by side in a temporary installation folder; the webserver
and one integrator are stood in by HTTP servers on 127.0.0.1 inside this test. The test pushes the
settings, registers the integrator, starts a watched process and asks for a run through the API.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

BIN = os.environ.get("ARDENTIS_BIN", "")
SONDREL = os.environ.get("SONDREL_BIN", "")
PASSWORD = "E2e-cycle-Pass1"
NAME = "e2e agent"
WATCHED = "e2ewatch"
MISSING = "e2emissing"
PROC_METRICS = ["cpu", "mem", "swap", "iostatRead", "iostatWrite"]
STATUSES = {"OK", "MINOR", "MAJOR", "CRITICAL"}

pytestmark = pytest.mark.skipif(
    not BIN or not os.path.exists(BIN) or not SONDREL or not os.path.exists(SONDREL),
    reason="ARDENTIS_BIN and SONDREL_BIN must be built")


class Recorder:
    """A real HTTP server on 127.0.0.1 that answers 200 and keeps every request."""

    def __init__(self, body=b""):
        self.requests = []
        self.lock = threading.Lock()
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                with recorder.lock:
                    recorder.requests.append((self.command, self.path, dict(self.headers), data))
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def end_point(self):
        return "127.0.0.1:%d" % self.server.server_address[1]

    def received(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def call(port, method, path, body=None, token=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def store_entries(db_file):
    """Every (path components, value) of a store file, read with the LMDB command-line dump.

    Each component of a key is escaped (0x00 -> 0x00 0xFF) and ended by 0x00 0x01; a value starts
    with the tag 0x01, a nested bucket's marker is the tag 0x00 alone.
    """
    out = subprocess.run(["mdb_dump", "-n", db_file], capture_output=True, text=True, check=True)
    lines = out.stdout.split("\n")
    start = lines.index("HEADER=END") + 1
    data = [l[1:] for l in lines[start:] if l.startswith(" ")]
    entries = {}
    for key_hex, value_hex in zip(data[0::2], data[1::2]):
        key, value = bytes.fromhex(key_hex), bytes.fromhex(value_hex)
        parts, cur, i = [], bytearray(), 0
        while i < len(key):
            if key[i] == 0 and key[i + 1] == 0x01:
                parts.append(cur.decode())
                cur = bytearray()
                i += 2
            elif key[i] == 0:
                cur.append(0)
                i += 2
            else:
                cur.append(key[i])
                i += 1
        if value[:1] == b"\x01":
            entries[tuple(parts)] = value[1:].decode()
    return entries


@pytest.fixture
def cycle(tmp_path):
    inst = tmp_path / "inst"
    inst.mkdir()
    shutil.copy2(BIN, inst / "ardentis")
    shutil.copy2(SONDREL, inst / "sondrel")
    webserver = Recorder(b"pong")
    integrator = Recorder(b"ok")
    api_port = free_port()
    (inst / "ardentis.json").write_text(json.dumps({
        "name": NAME, "RunUser": "", "PortAPI": str(api_port),
        "webserver": webserver.end_point, "initialAdminPassword": PASSWORD}))

    # The watched process lives in a folder whose path carries the collector's name: only the
    # collector itself may count as a running collector, never a process that mentions it.
    watch_dir = tmp_path / "sondrel-watched"
    watch_dir.mkdir()
    shutil.copy2("/bin/sleep", watch_dir / WATCHED)
    watched = subprocess.Popen([str(watch_dir / WATCHED), "600"])

    class Agent:
        """The agent service started with `run` from outside its folder, stopped with SIGTERM."""

        def __init__(self):
            self.proc = None
            self.err = None

        def start(self):
            self.err = open(tmp_path / "agent.stderr", "a")
            self.proc = subprocess.Popen([str(inst / "ardentis"), "run"], cwd="/",
                                         stdout=subprocess.DEVNULL, stderr=self.err)
            assert wait_for(up, 120), log()

        def stop(self):
            if self.proc is not None and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(60)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            if self.err is not None:
                self.err.close()
                self.err = None

    def log():
        path = inst / "log" / "pelorin.log"
        text = (tmp_path / "agent.stderr").read_text()
        return text + (path.read_text(errors="replace") if path.exists() else "")

    def up():
        try:
            return call(api_port, "GET", "/ping", timeout=2)[0] == 200
        except OSError:
            return False

    agent = Agent()
    try:
        agent.start()
        yield {"inst": inst, "port": api_port, "webserver": webserver, "integrator": integrator,
               "agent": agent, "log": log}
    finally:
        agent.stop()
        watched.kill()
        watched.wait()
        webserver.stop()
        integrator.stop()


def login(port):
    status, body = call(port, "POST", "/login",
                        json.dumps({"username": "admin", "password": PASSWORD}))
    assert status == 200, body
    return json.loads(body)["token"]


def test_discovery_cycle_end_to_end(cycle):
    port, inst, log = cycle["port"], cycle["inst"], cycle["log"]
    webserver, integrator = cycle["webserver"], cycle["integrator"]

    token = login(port)
    # No schedule (state "false"): the only run is the one asked for below.
    settings = {
        "name": NAME, "ip": "127.0.0.1", "webserver": webserver.end_point,
        "integratorEndPoint": "integrators", "state": "false", "sched": "0 0 1 1 *",
        "processes": WATCHED + "," + MISSING, "ports": "1", "discoCapInterval": "1",
        "logLevel": "debug", "notifyStatus": "MAJOR", "notifyAfter": "2",
        "discoCPUPFixedThreshMin": "50", "discoCPUPFixedThreshMaj": "70",
        "discoCPUPFixedThreshCri": "90",
    }
    status, body = call(port, "POST", "/setsetting", json.dumps(settings), token)
    assert status == 200, body
    item = {"endPointName": "integ1", "endPoint": integrator.end_point, "jwt": "e2e-token"}
    status, body = call(port, "POST", "/createJWT", json.dumps(item), token)
    assert status == 200, body
    # The identity a run reports under (name, address, webserver) is read at start.
    cycle["agent"].stop()
    cycle["agent"].start()
    token = login(port)

    # A collector of another test on this machine makes the run overlap: ask again later.
    outcome = b""
    for _ in range(10):
        status, outcome = call(port, "GET", "/runDiscovery", token=token, timeout=400)
        assert status == 200
        if outcome != b"OVERLAP":
            break
        time.sleep(5)
    assert outcome == b"OK", log()

    # The webserver received the reachability check and both files, byte for byte.
    with open(inst / "data" / "sondrel.json", "rb") as f:
        metrics = f.read()
    with open(inst / "data" / "alerts.json", "rb") as f:
        alerts = f.read()
    got = webserver.received()
    assert [(m, p) for m, p, _, _ in got] == [
        ("GET", "/ping"),
        ("POST", "/discoveryDataFile/pelorin/e2e%20agent/127.0.0.1"),
        ("POST", "/alertsDataFile/pelorin/e2e%20agent"),
    ], log()
    assert got[1][3] == metrics
    assert got[2][3] == alerts
    doc = json.loads(metrics)
    assert WATCHED in [p["Name"] for p in doc["ProcessMetrics"]]
    mounts = [f["Mountpoint"] for f in doc["SystemMetrics"]["filesystems"] or []]

    # The integrator receives every evaluated metric: five per watched process, one for the
    # missing one, and the host's; the posts run in the background, so wait for them.
    expected = 5 + 1 + 3 + len(mounts)
    assert wait_for(lambda: len(integrator.received()) >= expected, 120), log()
    posts = integrator.received()
    assert len(posts) == expected
    for method, path, headers, _ in posts:
        assert (method, path) == ("POST", "/integrator/data2integratorDisco")
        assert headers["Authorization"] == "Bearer e2e-token"
    bodies = [json.loads(b) for _, _, _, b in posts]
    watched_posts = sorted(b["metric"] for b in bodies if b["msg"].startswith("process %s " % WATCHED))
    assert watched_posts == sorted(PROC_METRICS)
    missing = [b for b in bodies if b["metric"] == "missing"]
    assert [(b["msg"], b["status"]) for b in missing] == [
        ("process %s is missing" % MISSING, "CRITICAL")]
    assert sorted(b["metric"] for b in bodies if b["msg"].startswith("host ")) == sorted(
        ["loadAvg5min", "cpu", "mem"] + ["fs"] * len(mounts))

    status, body = call(port, "POST", "/computeThreshold", token=token)
    assert (status, body) == (200, b'"Success: threshold computation triggered!"')

    # Stop the agent, then read its store files.
    cycle["agent"].stop()
    proc = store_entries(str(inst / "dbs" / "process.db"))
    for metric in PROC_METRICS:
        assert proc[("status", WATCHED, metric)] in STATUSES
        samples = [k for k in proc if k[:3] == ("perf", WATCHED, metric)]
        assert len(samples) == 1
        assert json.loads(proc[samples[0]])["s"] == proc[("status", WATCHED, metric)]
        assert ("change", WATCHED, metric, WATCHED) in proc
    # A missing process leaves no records.
    assert not [k for k in proc if MISSING in k]
    system = store_entries(str(inst / "dbs" / "system.db"))
    for metric in ["loadAvg5min", "cpu", "mem"]:
        assert system[("status", metric)] in STATUSES
        assert ("change", metric, metric) in system
    for mount in mounts:
        assert system[("status", "fs", mount)] in STATUSES
        assert len([k for k in system if k[:3] == ("perf", "fs", mount)]) == 1
    text = log()
    assert "discoveryDataFile - process metrics stored successfully" in text
    assert "discoveryDataFile - system metrics stored successfully" in text
    assert "discoveryDataFile - Send the alerts data file alerts.json successfully" in text
