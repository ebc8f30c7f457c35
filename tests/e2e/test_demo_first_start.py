"""The first minutes of `make run`, on a fresh demo installation in a temporary folder.

scripts/run itself lays out the folder, registers without a webserver, starts the real agent and
pushes the demo settings (scripts/demo-push); then one discovery run with the real collector. The
screen output holds no error line, the log no error line besides those about the missing
webserver, the stored record a valid value for every setting, and the run raises no alert
about unmatched filesystems.
"""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

import dashboard_support as ds

BIN = os.environ.get("ARDENTIS_BIN", "")
SONDREL = os.environ.get("SONDREL_BIN", "")
SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "change-me-admin"  # the demo configuration's

pytestmark = pytest.mark.skipif(
    not BIN or not os.path.exists(BIN) or not SONDREL or not os.path.exists(SONDREL),
    reason="ARDENTIS_BIN and SONDREL_BIN must be built")

# The demo has no webserver. Registration writes two error lines about it, and each discovery run
# one when it finds the webserver unreachable for the upload of its files: error level by design.
REGISTRATION_ERRORS = ("selfRegister - Failed to reach the webserver http://127.0.0.1:1 ",
                       "Make sure that component can reach the Webserver API endpoint.")
UPLOAD_ERROR = "discoveryDataFile - Failed to reach the webserver http://127.0.0.1:1 "

# How every setting that a start or a push parses must read (settings record keys).
BOOLEAN = re.compile(r"^(1|t|T|TRUE|true|True|0|f|F|FALSE|false|False)$")
INTEGER = re.compile(r"^[+-]?[0-9]+$")
REAL = re.compile(r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$")
BOOLEAN_KEYS = [
    "logCompress", "discoCPUPAutoThreshold", "discoMEMPAutoThreshold", "discoSWAPPAutoThreshold",
    "discoIostatReadPAutoThreshold", "discoIostatWritePAutoThreshold", "emailOnF", "emailOnSC",
    "slackOnF", "slackOnSC", "teamsOnF", "teamsOnSC", "pdOnF", "pdOnSC", "scriptOnF", "scriptOnSC"]
INTEGER_KEYS = ["maxBackups", "maxSize", "maxAge", "nbDaysBackup", "backupInterval",
                "discoPAutoThresholdRange", "notifyAfter"]
REAL_KEYS = ["discoCapInterval", "discoPAutoThreshCri", "discoPAutoThreshMaj",
             "discoPAutoThreshMin"] + [
    "disco%sGFixedThresh%s" % (m, l) for m in ("CPU", "MEM", "LoadAvg5min", "FS")
    for l in ("Cri", "Maj", "Min")] + [
    "disco%sPFixedThresh%s" % (m, l) for m in ("CPU", "MEM", "SWAP", "IostatRead", "IostatWrite")
    for l in ("Cri", "Maj", "Min")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class Demo:
    """scripts/run started in its own process group, its output collected line by line."""

    def __init__(self, tmp_path):
        self.dir = tmp_path / "demo"
        self.dir.mkdir()
        self.port = free_port()
        with open(os.path.join(SOURCE, "scripts", "demo-ardentis.json")) as f:
            config = json.load(f)
        config["PortAPI"] = str(self.port)
        (self.dir / "ardentis.json").write_text(json.dumps(config))
        env = dict(os.environ, DEMO_DIR=str(self.dir), DEMO_BIN_DIR=os.path.dirname(BIN))
        self.lines = []
        self.proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], cwd=tmp_path,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_output(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            if any(text in l for l in self.lines):
                return True
            time.sleep(0.2)
        return any(text in l for l in self.lines)

    def log(self):
        path = self.dir / "log" / "pelorin.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def error_lines(self):
        return [l for l in self.log().splitlines() if "level=error" in l]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.reader.join(10)


@pytest.fixture
def demo(tmp_path):
    d = Demo(tmp_path)
    try:
        yield d
    finally:
        d.stop()


def test_demo_starts_clean(demo):
    assert demo.wait_for_output("==> demo settings pushed (200", 180), \
        "\n".join(demo.lines) + "\n" + demo.log()

    # The screen: no error line.
    screen = "\n".join(demo.lines)
    for line in demo.lines:
        assert not re.search(r"error|fail|please check", line, re.IGNORECASE), screen

    # The log: only the registration's lines about the missing webserver are errors.
    for line in demo.error_lines():
        assert any(t in line for t in REGISTRATION_ERRORS), demo.log()
    assert "Please check parameter" not in demo.log()

    # The stored record: a valid value for every setting, and the demo's choices.
    status, body = call(demo.port, "POST", "/login",
                        json.dumps({"username": "admin", "password": PASSWORD}))
    assert status == 200, body
    token = json.loads(body)["token"]
    status, body = call(demo.port, "GET", "/api/setting", token=token)
    assert status == 200, body
    record = json.loads(body)
    invalid = {k: record.get(k) for k in BOOLEAN_KEYS if not BOOLEAN.match(record.get(k, ""))}
    invalid.update({k: record.get(k) for k in INTEGER_KEYS if not INTEGER.match(record.get(k, ""))})
    invalid.update({k: record.get(k) for k in REAL_KEYS if not REAL.match(record.get(k, ""))})
    assert invalid == {}, record
    assert record["notifyStatus"].lower() in ("minor", "major", "critical"), record
    assert record["state"] == "true" and record["sched"] == "1MIN", record
    assert record["discoFSGMonitored"] == "^/$", record
    processes = record["processes"].split(",")
    assert processes[0] == "ardentis", record
    assert set(processes) <= {"ardentis", "systemd-journald", "cron"}, record
    with open(demo.dir / "data" / "system_thresholds.json") as f:
        assert json.load(f)["fs_monitored"] == "^/$"

    # One discovery run (another test's collector, or the demo's own scheduled run, may be
    # running: then the agent answers OVERLAP and the run is asked for again).
    outcome = b""
    end = time.monotonic() + 300
    while time.monotonic() < end:
        status, outcome = call(demo.port, "GET", "/runDiscovery", token=token, timeout=400)
        assert status == 200
        if outcome != b"OVERLAP":
            break
        time.sleep(5)
    assert outcome == b"OK", demo.log()
    with open(demo.dir / "data" / "sondrel.json") as f:
        metrics = json.load(f)
    mounts = [fs["Mountpoint"] for fs in metrics["SystemMetrics"]["filesystems"] or []]
    assert mounts == ["/"], metrics["SystemMetrics"]
    with open(demo.dir / "data" / "alerts.json") as f:
        alerts = f.read()
    assert "No matching filesystems found" not in alerts, alerts
    for line in demo.error_lines():
        assert any(t in line for t in REGISTRATION_ERRORS + (UPLOAD_ERROR,)), demo.log()
    assert any(UPLOAD_ERROR in line for line in demo.error_lines()), demo.log()


def chromium_ports():
    """Local ports of the TCP sockets that Chromium's processes hold."""
    inodes = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("chrom"):
                    continue
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


@pytest.mark.skipif(ds.browser_missing() is not None, reason=ds.browser_missing() or "")
def test_demo_graph_shows_the_browsers_own_connection(demo):
    assert demo.wait_for_output("==> demo settings pushed (200", 180), \
        "\n".join(demo.lines) + "\n" + demo.log()
    assert any("(ports " in l and str(demo.port) in l for l in demo.lines), demo.lines
    d = ds.chromium()
    try:
        d.set_script_timeout(600)
        d.get("http://127.0.0.1:%d/ui/" % demo.port)
        d.find_element("id", "username").send_keys("admin")
        d.find_element("id", "password").send_keys(PASSWORD)
        d.find_element("css selector", "#login-form button").click()
        page_done = ("const m = document.getElementById('main'); return m.dataset.page === "
                     "arguments[0] && m.getAttribute('aria-busy') === 'false'")
        end = time.monotonic() + 60
        while not d.execute_script(page_done, "host"):
            assert time.monotonic() < end, "the host page did not finish"
            time.sleep(0.2)
        # A discovery run asked for by the browser, as a user would with the curl line the demo
        # prints: the browser's connection to the agent is open while the collector looks. (The
        # demo's own scheduled run may be going on: then the agent answers OVERLAP.) The browser's
        # ports are noted all through the run: a connection the collector saw may be closed by
        # the time the run has answered.
        browser_ports = set()
        running = threading.Event()
        running.set()

        def note_ports():
            while running.is_set():
                browser_ports.update(chromium_ports())
                time.sleep(0.05)

        watcher = threading.Thread(target=note_ports)
        watcher.start()
        try:
            outcome = d.execute_async_script("""
                const done = arguments[arguments.length - 1];
                (async () => {
                  const auth = {Authorization: 'Bearer ' + sessionStorage.getItem('ardentis.token')};
                  for (;;) {
                    const r = await fetch('/runDiscovery', {headers: auth, credentials: 'omit'});
                    const text = await r.text();
                    if (text !== 'OVERLAP') return text;
                    await new Promise((ok) => setTimeout(ok, 5000));
                  }
                })().then(done, (e) => done(String(e)));""")
        finally:
            running.clear()
            watcher.join()
        assert outcome == "OK", demo.log()
        browser_ports |= chromium_ports()
        d.execute_script("location.hash = '#/connections'")
        end = time.monotonic() + 60
        while not d.execute_script(page_done, "connections"):
            assert time.monotonic() < end, "the connections page did not finish"
            time.sleep(0.2)
        browser_ports |= chromium_ports()
        edges = d.execute_script("""return [...document.querySelectorAll('.edges tbody tr')]
            .map((r) => [...r.children].map((c) => c.textContent))""")
        agent_end = "127.0.0.1:%d" % demo.port
        theirs = [e for e in edges if e[1] == agent_end and
                  int(e[0].rsplit(":", 1)[1]) in browser_ports]
        assert theirs, (edges, browser_ports)
        # Drawn, not only listed.
        end = time.monotonic() + 30
        drawn = None
        while not drawn and time.monotonic() < end:
            drawn = d.execute_script("return document.getElementById('graph')?.dataset.drawn")
            time.sleep(0.2)
        assert drawn and int(drawn.split("/")[1]) >= 1, drawn
    finally:
        ds.close(d)
