"""The agent as a Prometheus scrape target, with real parts.

The real agent runs in a temporary installation folder with a stand-in collector that writes the
metrics file this test chooses. Its GET /metrics must pass `promtool check metrics` (and the
reference parsers of both text formats) before any run, after runs with processes present and
missing, and with hostile process names; a real Prometheus server (its own data folder, loopback,
1 s scrape interval) scrapes it with a bearer token read from a file, and its query API must show
the values of the output the agent ingested. Without a token the target is down with 401.
A collector restart (new pids, new ephemeral ports) leaves the set of series as it was. The fleet
test loads the shipped rules into Prometheus and has Alertmanager deliver the alerts of a
CRITICAL process and of capture drops to a webhook receiver on 127.0.0.1.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

BIN = os.environ.get("ARDENTIS_BIN", "")
PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
ALERTMANAGER = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
RULES = os.path.join(os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "packaging", "prometheus", "ardentis.rules.yml")
PASSWORD = "Prom-e2e-Pass1"

pytestmark = pytest.mark.skipif(not BIN or not os.path.exists(BIN), reason="ARDENTIS_BIN not built")

# Names the system hands over as they are: quotes, backslashes, a newline, bytes that are no UTF-8.
HOSTILE = [b'say "hi"', b"back\\slash\\", b"two\nlines", b"bad\xff\xfebytes", b'all"\\\n\xc3']


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=60, step=0.2):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def process(name, pid, cpu=1.0, rss=1048576, swap=0, missing=False):
    if missing:
        return {"PID": pid, "Name": name, "CPUPercent": 0, "MemInfo": None, "Swap": None,
                "IOStats": None, "Compiler": "NA", "ThresholdExceeded": "CRITICAL",
                "RootCause": "process %s is missing" % name}
    return {"PID": pid, "Name": name, "CPUPercent": cpu,
            "MemInfo": {"rss": rss, "vms": rss * 2, "hwm": 0, "data": 0, "stack": 0,
                        "locked": 0, "swap": 0},
            "Swap": swap,
            "IOStats": {"ReadBytesPerSec": 100.0, "WriteBytesPerSec": 200.0,
                        "ReadLatencyAvg": 1.5, "WriteLatencyAvg": 2.5},
            "Compiler": "C++", "ThresholdExceeded": "OK", "RootCause": ""}


def connection(proc, pid, local, lport, remote, rport, kbps, incoming):
    return {"Connection": {"fd": 3, "family": 2, "type": 1,
                           "localaddr": {"ip": local, "port": lport},
                           "remoteaddr": {"ip": remote, "port": rport},
                           "status": "ESTABLISHED", "uids": None, "pid": pid},
            "Process": proc, "Bandwidth": kbps, "IsIncoming": incoming, "Status": "ESTABLISHED"}


def output(processes, connections=()):
    """A metrics file as the collector writes it; names given as bytes are written byte for byte."""
    raw = {}
    procs = []
    for i, p in enumerate(processes):
        p = dict(p)
        if isinstance(p["Name"], bytes):
            key = "@@RAW%d@@" % i
            raw[key] = p["Name"]
            p["Name"] = key
        procs.append(p)
    doc = {
        "SystemMetrics": {
            "Displayname": "prom", "CollectTime": 1700000000000, "Uptime": 10, "BootTime": 1,
            "OS": "linux", "Platform": "debian", "PlatformVer": "12", "Hostname": "h",
            "LocalIP": "127.0.0.1",
            "cpu": {"CPUPercent": 21.5, "RootCause": "", "ThresholdExceeded": "OK"},
            "memory": {"RootCause": "", "ThresholdExceeded": "OK", "Total": 8e9, "Used": 2e9,
                       "UsedPercent": 25.0},
            "IOStats": [{"Name": "vda", "DiskReadBytesPerSec": 512.0,
                         "DiskWriteBytesPerSec": 1024.0, "DiskReadTotal": 1,
                         "DiskWriteTotal": 2}],
            "loadAvg5min": {"RootCause": "", "ThresholdExceeded": "OK", "loadAvg5min": 0.5},
            "filesystems": [{"Free": 600, "Mountpoint": "/", "Total": 1000, "Used": 400,
                             "UsedPercent": 40.0}],
            "ThresholdExceeded": "OK", "RootCause": ""},
        "NetworkMetrics": list(connections) or None,
        "ProcessMetrics": procs or None,
        "CytoscapeData": {"nodes": [], "edges": []},
    }
    text = json.dumps(doc, indent=2).encode()
    for key, name in raw.items():
        # The name as a JSON string body: escape what JSON must, keep other bytes as they are.
        body = name.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n")
        text = text.replace(key.encode(), body)
    return text


class Agent:
    """The real agent in a temporary installation folder, with a stand-in collector."""

    def __init__(self, root):
        self.dir = os.path.join(root, "inst")
        os.makedirs(os.path.join(self.dir, "data"))
        shutil.copy2(BIN, os.path.join(self.dir, "ardentis"))
        self.port = free_port()
        with open(os.path.join(self.dir, "ardentis.json"), "w") as f:
            json.dump({"name": "prom-e2e", "PortAPI": str(self.port),
                       "webserver": "127.0.0.1:1", "initialAdminPassword": PASSWORD}, f)
        # The stand-in collector copies the chosen output (and capture statistics, when there are
        # any) into data/ and ends at once.
        with open(os.path.join(self.dir, "sondrel"), "w") as f:
            f.write("#!/bin/sh\ncp next.json data/sondrel.json\necho '{}' > data/alerts.json\n"
                    "rm -f data/capture_stats.json\n"
                    "[ ! -f next_capture.json ] || cp next_capture.json data/capture_stats.json\n")
        os.chmod(os.path.join(self.dir, "sondrel"), 0o755)
        self.stderr_path = os.path.join(root, "agent.stderr")
        self.proc = None
        self.token = None

    def start(self):
        err = open(self.stderr_path, "a")
        self.proc = subprocess.Popen([os.path.join(self.dir, "ardentis"), "run"], cwd="/",
                                     stdout=subprocess.DEVNULL, stderr=err)
        err.close()

        def up():
            try:
                return self.request("GET", "/ping", auth=False, timeout=2)[0] == 200
            except OSError:
                return False
        assert wait_for(up, 120), self.log()
        status, _, body = self.request(
            "POST", "/loginComponent1Year", auth=False,
            body=json.dumps({"username": "admin", "password": PASSWORD}))
        assert status == 200, body
        self.token = json.loads(body)["token"]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def request(self, method, path, body=None, auth=True, headers=None, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Content-Type": "application/json"}
        if auth:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def feed(self, data, capture=None):
        with open(os.path.join(self.dir, "next.json"), "wb") as f:
            f.write(data)
        path = os.path.join(self.dir, "next_capture.json")
        if capture is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                json.dump(capture, f)

    def run(self):
        # Another suite's collector on this machine makes the run overlap: ask again.
        for _ in range(30):
            status, _, body = self.request("GET", "/runDiscovery", timeout=400)
            assert status == 200
            if body != b"OVERLAP":
                break
            time.sleep(2)
        assert body == b"OK", self.log()

    def scrape(self, openmetrics=False):
        headers = {"Accept": "application/openmetrics-text;version=1.0.0"} if openmetrics else {}
        status, h, body = self.request("GET", "/metrics", headers=headers)
        assert status == 200, body
        return h, body

    def log(self):
        text = open(self.stderr_path, errors="replace").read()
        path = os.path.join(self.dir, "log", "pelorin.log")
        if os.path.exists(path):
            text += open(path, errors="replace").read()
        return text


@pytest.fixture
def agent(tmp_path):
    a = Agent(str(tmp_path))
    a.start()
    yield a
    a.stop()


def check_exposition(agent):
    """Both formats of one scrape pass their checkers; returns the 0.0.4 text."""
    headers, text = agent.scrape()
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True)
    assert r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(), (
        r.stdout.decode() + r.stderr.decode() + "\n" + text.decode(errors="replace"))
    text.decode("utf-8")  # valid UTF-8 whatever the names were
    from prometheus_client.parser import text_string_to_metric_families
    list(text_string_to_metric_families(text.decode()))
    headers, om = agent.scrape(openmetrics=True)
    assert headers["Content-Type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    from prometheus_client.openmetrics.parser import \
        text_string_to_metric_families as om_families
    list(om_families(om.decode("utf-8")))
    return text.decode()


def sample(text, name, **labels):
    """Value of the one sample of `name` whose labels include `labels` (parsed, not by text)."""
    from prometheus_client.parser import text_string_to_metric_families
    found = []
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
                found.append(s.value)
    assert len(found) == 1, (name, labels, found)
    return found[0]


@pytest.mark.skipif(not PROMTOOL, reason="promtool not installed (scripts/install-deps)")
def test_exposition_passes_promtool_before_and_after_runs(agent):
    text = check_exposition(agent)
    assert sample(text, "ardentis_discovery_runs_total", outcome="OK") == 0
    assert "ardentis_watched_process_" not in text

    agent.feed(output([process("web", 100, cpu=12.5), process("web", 101, cpu=2.0),
                       process("db", -1, missing=True)],
                      [connection("web", 100, "10.0.0.5", 443, "10.0.0.9", 51000, 8.0, True)]))
    agent.run()
    text = check_exposition(agent)
    assert sample(text, "ardentis_discovery_runs_total", outcome="OK") == 1
    assert sample(text, "ardentis_discovery_collector_exit_code") == 0
    assert sample(text, "ardentis_watched_process_present", process="web") == 1
    assert sample(text, "ardentis_watched_process_present", process="db") == 0
    # The two processes of web are one series; db, missing, has none.
    assert sample(text, "ardentis_watched_process_cpu_percent", process="web") == 14.5
    assert sample(text, "ardentis_watched_process_instances", process="web") == 2
    assert "pid=" not in text
    assert 'ardentis_watched_process_cpu_percent{process="db"' not in text
    # The evaluation stored a status for each metric of web; db has none current.
    assert sample(text, "ardentis_watched_process_status_severity",
                  process="web", metric="cpu") in (0, 1, 2, 3)
    assert sample(text, "ardentis_watched_process_status_severity",
                  process="db", metric="cpu") == -1
    assert sample(text, "ardentis_connection_bandwidth_bytes_per_second",
                  process="web", direction="incoming", local_port="443") == 1000
    # The run's reachability check of the (absent) webserver went through the delivery engine.
    from prometheus_client.parser import text_string_to_metric_families
    ended = sum(s.value for f in text_string_to_metric_families(text) for s in f.samples
                if s.name == "ardentis_deliveries_total")
    assert ended >= 1
    assert sample(text, "ardentis_delivery_queue_depth") >= 0

    agent.feed(output([process(n, 200 + i) for i, n in enumerate(HOSTILE)]
                      + [process(b'gone "for" good\\\n\xff', -2, missing=True)]))
    agent.run()
    text = check_exposition(agent)
    names = {n.decode("utf-8", "replace") for n in HOSTILE}
    from prometheus_client.parser import text_string_to_metric_families
    present = {s.labels["process"]: s.value for f in text_string_to_metric_families(text)
               for s in f.samples if s.name == "ardentis_watched_process_present"}
    assert present == {**{n: 1 for n in names}, 'gone "for" good\\\n\ufffd': 0}


def series_of(text):
    """The series of a 0.0.4 scrape: (name, sorted labels) of every sample."""
    from prometheus_client.parser import text_string_to_metric_families
    return {(s.name, tuple(sorted(s.labels.items())))
            for f in text_string_to_metric_families(text) for s in f.samples}


@pytest.mark.skipif(not PROMTOOL, reason="promtool not installed (scripts/install-deps)")
def test_collector_restart_keeps_the_series(agent):
    """New pids, another worker, new ephemeral ports: the same series, only new values."""
    def run_output(pid, port, workers):
        agent.feed(output([process("web", pid + i, cpu=10.0) for i in range(workers)]
                          + [process("db", pid + 50, cpu=3.0), process("gone", -1, missing=True)],
                          [connection("web", pid, "10.0.0.5", 443, "10.0.0.9", port, 8.0, True),
                           connection("web", pid + 1, "10.0.0.5", 443, "10.0.0.8", port + 1,
                                      8.0, True),
                           connection("web", pid, "10.0.0.5", port + 2, "10.0.0.7", 5432, 4.0,
                                      False),
                           connection("db", pid + 50, "10.0.0.5", 5432, "10.0.0.5", port + 2,
                                      4.0, True)]),
                   capture={"interfaces": [{"name": "eth0", "received": 1000, "dropped": 0,
                                            "ifdropped": 0}]})
        agent.run()
        return check_exposition(agent)

    before = run_output(1000, 40000, 2)
    after = run_output(7000, 52000, 3)
    assert series_of(before) == series_of(after)
    assert sample(after, "ardentis_watched_process_instances", process="web") == 3
    assert sample(after, "ardentis_watched_process_cpu_percent", process="web") == 30
    assert sample(after, "ardentis_capture_packets_received", interface="eth0") == 1000
    # The figure the README and the report quote: series of one scrape, before and after.
    print("series before the restart: %d, after: %d" % (len(series_of(before)),
                                                        len(series_of(after))))


def start(argv, log_path, cwd):
    log = open(log_path, "w")
    proc = subprocess.Popen(argv, stdout=log, stderr=log, cwd=cwd)
    log.close()
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def query(prom_port, promql):
    url = "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
    c = http.client.HTTPConnection("127.0.0.1", prom_port, timeout=10)
    try:
        c.request("GET", url)
        r = c.getresponse()
        doc = json.loads(r.read())
    finally:
        c.close()
    assert doc["status"] == "success", doc
    return doc["data"]["result"]


def prom_get(prom_port, path):
    c = http.client.HTTPConnection("127.0.0.1", prom_port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


@pytest.mark.skipif(not PROMETHEUS, reason="prometheus not installed (scripts/install-deps)")
def test_real_prometheus_scrapes_the_agent(agent, tmp_path):
    agent.feed(output([process("e2e-web", 4242, cpu=37.5, rss=123456789, swap=3),
                       process("e2e-gone", -1, missing=True),
                       process(b"odd \"name\"\\\n\xff", 4343)],
                      [connection("e2e-web", 4242, "10.1.2.3", 443, "10.9.8.7", 55000, 12.5, True),
                       connection("e2e-web", 4242, "10.1.2.3", 40000, "10.7.7.7", 5432, 0.25,
                                  False)]))
    agent.run()

    token_file = tmp_path / "token"
    token_file.write_text(agent.token)
    token_file.chmod(0o600)
    prom_port = free_port()
    target = "127.0.0.1:%d" % agent.port
    (tmp_path / "prometheus.yml").write_text(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "scrape_configs:\n"
        "  - job_name: ardentis\n"
        "    authorization:\n"
        "      credentials_file: %s\n"
        "    static_configs:\n"
        "      - targets: ['%s']\n"
        "  - job_name: ardentis-no-token\n"
        "    static_configs:\n"
        "      - targets: ['%s']\n" % (token_file, target, target))
    prom = start([PROMETHEUS, "--config.file=%s" % (tmp_path / "prometheus.yml"),
                  "--storage.tsdb.path=%s" % (tmp_path / "prom-data"),
                  "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"],
                 tmp_path / "prometheus.log", str(tmp_path))
    try:
        def ready():
            try:
                return prom_get(prom_port, "/-/ready")[0] == 200
            except OSError:
                return False
        assert wait_for(ready, 60), (tmp_path / "prometheus.log").read_text()

        def up(job):
            r = query(prom_port, 'up{job="%s"}' % job)
            return r[0]["value"][1] if r else None
        assert wait_for(lambda: up("ardentis") == "1", 60), (
            prom_get(prom_port, "/api/v1/targets")[1].decode())
        assert wait_for(lambda: up("ardentis-no-token") == "0", 60)
        _, body = prom_get(prom_port, "/api/v1/targets")
        targets = {t["labels"]["job"]: t for t in json.loads(body)["data"]["activeTargets"]}
        assert targets["ardentis"]["health"] == "up", targets
        assert targets["ardentis-no-token"]["health"] == "down"
        assert "401" in targets["ardentis-no-token"]["lastError"], targets

        r = wait_for(lambda: query(
            prom_port, 'ardentis_watched_process_cpu_percent{job="ardentis",process="e2e-web"}'))
        assert len(r) == 1, r
        assert "pid" not in r[0]["metric"]
        assert float(r[0]["value"][1]) == 37.5
        r = query(prom_port, 'ardentis_watched_process_resident_memory_bytes{process="e2e-web"}')
        assert float(r[0]["value"][1]) == 123456789
        r = query(prom_port, 'ardentis_watched_process_swap_bytes{process="e2e-web"}')
        assert float(r[0]["value"][1]) == 3 * 1048576
        r = query(prom_port, 'ardentis_watched_process_present{process="e2e-gone"}')
        assert float(r[0]["value"][1]) == 0

        r = query(prom_port, 'ardentis_connection_bandwidth_bytes_per_second{job="ardentis"}')
        got = {(s["metric"]["process"], s["metric"]["direction"],
                s["metric"].get("local_port", ""), s["metric"].get("remote", "")):
               float(s["value"][1]) for s in r}
        # The collector's kilobits per second, in bytes per second, by the stable end.
        assert got == {("e2e-web", "incoming", "443", ""): 1562.5,
                       ("e2e-web", "outgoing", "", "10.7.7.7:5432"): 31.25}
        # Top connections by bandwidth, as the README shows.
        r = query(prom_port, "topk(1, ardentis_connection_bandwidth_bytes_per_second)")
        assert r[0]["metric"]["local_port"] == "443"

        # The hostile name reached Prometheus as one label value.
        r = query(prom_port, 'ardentis_watched_process_present{job="ardentis"}')
        assert 'odd "name"\\\n\ufffd' in {s["metric"]["process"] for s in r}
        r = query(prom_port, 'ardentis_build_info{job="ardentis"}')
        assert r[0]["metric"]["version"] == "v1.0.0"
    finally:
        stop(prom)


class WebhookReceiver:
    """Alertmanager's webhook receiver: a local HTTP server that keeps every notification."""

    def __init__(self):
        self.notifications = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with receiver.lock:
                    receiver.notifications.append((self.path, json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def alerts(self):
        with self.lock:
            return [(path, a) for path, n in self.notifications for a in n["alerts"]]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.skipif(not PROMETHEUS or not ALERTMANAGER,
                    reason="prometheus or prometheus-alertmanager not installed "
                           "(scripts/install-deps --test)")
def test_fleet_alert_reaches_alertmanager_webhook(agent, tmp_path):
    # A watched process far above the default critical CPU threshold (98 %), and a capture that
    # dropped 5 % of its packets.
    agent.feed(output([process("e2e-critical", 777, cpu=99.5), process("e2e-calm", 778, cpu=0)]),
               capture={"interfaces": [{"name": "eth0", "received": 2000, "dropped": 100,
                                        "ifdropped": 0}]})
    agent.run()
    text = check_exposition(agent)
    assert sample(text, "ardentis_watched_process_status_severity",
                  process="e2e-critical", metric="cpu") == 3
    assert sample(text, "ardentis_watched_process_status_severity",
                  process="e2e-calm", metric="cpu") == 0

    receiver = WebhookReceiver()
    token_file = tmp_path / "ardentis.token"
    token_file.write_text(agent.token)
    token_file.chmod(0o600)
    # The shipped rules with their `for:` durations in seconds instead of minutes, so that "3
    # evaluations" take 3 s at this test's 1 s evaluation interval. The expressions are as
    # shipped.
    with open(RULES) as f:
        rules = re.sub(r"(\bfor: \d+)m\b", r"\1s", f.read())
    assert "for: 3s" in rules
    (tmp_path / "ardentis.rules.yml").write_text(rules)

    am_port, prom_port = free_port(), free_port()
    target = "127.0.0.1:%d" % agent.port
    # The route of the README's "Fleet" section, its receiver pointed at the local webhook.
    (tmp_path / "alertmanager.yml").write_text(
        "route:\n"
        "  receiver: ops\n"
        "  group_by: [alertname, instance]\n"
        "  group_wait: 1s\n"
        "  group_interval: 1s\n"
        "  repeat_interval: 1h\n"
        "  routes:\n"
        "    - matchers: ['severity=\"critical\"']\n"
        "      receiver: pager\n"
        "inhibit_rules:\n"
        "  - source_matchers: ['alertname=\"ArdentisAgentDown\"']\n"
        "    target_matchers: ['alertname=~\"Ardentis.+\"']\n"
        "    equal: [instance]\n"
        "receivers:\n"
        "  - name: ops\n"
        "    webhook_configs:\n"
        "      - url: http://127.0.0.1:%d/ops\n"
        "  - name: pager\n"
        "    webhook_configs:\n"
        "      - url: http://127.0.0.1:%d/pager\n" % (receiver.port, receiver.port))
    (tmp_path / "prometheus.yml").write_text(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        "rule_files: [%s]\n"
        "alerting:\n"
        "  alertmanagers:\n"
        "    - static_configs:\n"
        "        - targets: ['127.0.0.1:%d']\n"
        "scrape_configs:\n"
        "  - job_name: ardentis\n"
        "    authorization:\n"
        "      credentials_file: %s\n"
        "    static_configs:\n"
        "      - targets: ['%s']\n" % (tmp_path / "ardentis.rules.yml", am_port, token_file,
                                       target))
    am = start([ALERTMANAGER, "--config.file=%s" % (tmp_path / "alertmanager.yml"),
                "--storage.path=%s" % (tmp_path / "am-data"),
                "--web.listen-address=127.0.0.1:%d" % am_port,
                # No gossip with other Alertmanagers: no cluster port is opened at all.
                "--cluster.listen-address=", "--log.level=warn"],
               tmp_path / "alertmanager.log", str(tmp_path))
    prom = start([PROMETHEUS, "--config.file=%s" % (tmp_path / "prometheus.yml"),
                  "--storage.tsdb.path=%s" % (tmp_path / "prom-data"),
                  "--web.listen-address=127.0.0.1:%d" % prom_port, "--log.level=warn"],
                 tmp_path / "prometheus.log", str(tmp_path))
    try:
        def fired(name, **labels):
            for path, a in receiver.alerts():
                if a["labels"].get("alertname") == name and all(
                        a["labels"].get(k) == v for k, v in labels.items()):
                    return path, a
            return None

        def logs():
            return "\n".join((tmp_path / n).read_text()
                             for n in ("prometheus.log", "alertmanager.log"))

        got = wait_for(lambda: fired("ArdentisWatchedProcessCritical", process="e2e-critical"),
                       120, 0.5)
        assert got, (logs(), receiver.alerts(),
                     prom_get(prom_port, "/api/v1/alerts")[1].decode())
        path, alert = got
        # Routed by severity to the pager receiver, with the labels the rule gave it.
        assert path == "/pager"
        assert alert["status"] == "firing"
        assert alert["labels"] == {
            "alertname": "ArdentisWatchedProcessCritical", "severity": "critical",
            "job": "ardentis", "instance": target, "process": "e2e-critical", "metric": "cpu"}
        assert alert["annotations"]["summary"] == "e2e-critical is CRITICAL on cpu (%s)" % target
        # The calm process raised nothing on cpu (its I/O latencies are the fixture's own).
        assert not fired("ArdentisWatchedProcessCritical", process="e2e-calm", metric="cpu")
        assert not fired("ArdentisWatchedProcessMajor", process="e2e-calm", metric="cpu")

        got = wait_for(lambda: fired("ArdentisCaptureDropping"), 60, 0.5)
        assert got, (logs(), receiver.alerts())
        path, alert = got
        assert path == "/ops"
        assert alert["labels"]["interface"] == "eth0"
        assert "5% of the packets on eth0" in alert["annotations"]["description"]
    finally:
        stop(prom)
        stop(am)
        receiver.close()
