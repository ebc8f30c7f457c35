#!/usr/bin/env bash
# Memory of GET /metrics under a hostile collector output: the agent (Release build, fresh
# installation directory, stand-in collector) ingests one output of 20,000 watched processes of
# distinct names, then is scraped once and then by 8 scrapers at the same moment. Resident memory
# (RSS, PSS, USS from /proc/<pid>/smaps_rollup, sampled every 5 ms; and the kernel's RSS high-water
# mark, VmHWM, reset before each step) after the ingest and at the peak of each step, with the
# scrape's size and time. A second argument names another ardentis binary to measure instead.
set -euo pipefail
dir=${1:-build-bench}
agent_bin=${2:-$dir/bin/ardentis}
[ -x "$agent_bin" ] || { echo "scrape_memory: $agent_bin not built"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data"
cp "$agent_bin" "$work/ardentis"
printf '#!/bin/sh\ncp metrics.json data/sondrel.json\necho "{}" > data/alerts.json\n' >"$work/sondrel"
chmod 755 "$work/sondrel"
python3 - "$work/metrics.json" <<'PY'
import json, sys
procs = [{"PID": 10000 + i, "Name": "hostile-process-name-%05d" % i, "CPUPercent": 1.5,
          "MemInfo": {"rss": 1048576}, "Swap": 0,
          "IOStats": {"ReadBytesPerSec": 1, "WriteBytesPerSec": 2, "ReadLatencyAvg": 0.5,
                      "WriteLatencyAvg": 0.5}, "RootCause": ""} for i in range(20000)]
doc = {"SystemMetrics": {"CollectTime": 1700000000000, "cpu": {"CPUPercent": 1},
                         "memory": {"UsedPercent": 10, "Used": 1, "Total": 10},
                         "loadAvg5min": {"loadAvg5min": 0.1},
                         "filesystems": [{"Mountpoint": "/", "UsedPercent": 1}]},
       "ProcessMetrics": procs, "NetworkMetrics": None}
json.dump(doc, open(sys.argv[1], "w"))
PY
api_port=$((20000 + RANDOM % 20000))
cat >"$work/ardentis.json" <<JSON
{"name": "scrape-bench", "PortAPI": "$api_port", "initialAdminPassword": "scrape-bench-pass",
 "webserver": "127.0.0.1:1"}
JSON
(cd "$work" && exec ./ardentis run >/dev/null 2>&1) &
agent_pid=$!
PYTHONPATH="$(dirname "$0")" python3 - "$agent_pid" "$api_port" <<'PY'
import json, os, sys, threading, time, urllib.request
from smaps import memory

agent, port = int(sys.argv[1]), int(sys.argv[2])
base = "http://127.0.0.1:%d" % port

def mem():
    """RSS, PSS, USS in kB."""
    return memory(agent)

def hwm():
    with open("/proc/%d/status" % agent) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

for _ in range(600):
    try:
        urllib.request.urlopen(base + "/ping", timeout=2).read()
        break
    except OSError:
        time.sleep(0.1)
token = json.loads(urllib.request.urlopen(urllib.request.Request(
    base + "/login", data=json.dumps({"username": "admin",
                                      "password": "scrape-bench-pass"}).encode(),
    headers={"Content-Type": "application/json"})).read())["token"]

def get(path, timeout=600):
    req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
    return urllib.request.urlopen(req, timeout=timeout).read()

for _ in range(30):
    outcome = get("/runDiscovery")
    if outcome != b"OVERLAP":
        break
    time.sleep(2)
assert outcome == b"OK", outcome
time.sleep(2)
after_ingest = mem()

def step(scrapers):
    # The kernel's high-water mark starts again from the present RSS.
    with open("/proc/%d/clear_refs" % agent, "w") as f:
        f.write("5")
    peak = dict(mem())
    stop = threading.Event()
    def watch():
        while not stop.is_set():
            for k, v in mem().items():
                peak[k] = max(peak[k], v)
            time.sleep(0.005)
    w = threading.Thread(target=watch)
    w.start()
    gate = threading.Barrier(scrapers)
    sizes = []
    def one():
        gate.wait()
        sizes.append(len(get("/metrics")))
    t0 = time.monotonic()
    ts = [threading.Thread(target=one) for _ in range(scrapers)]
    for t in ts: t.start()
    for t in ts: t.join()
    took = time.monotonic() - t0
    stop.set()
    w.join()
    return peak, hwm(), max(sizes), took

def fmt(m):
    return "RSS %.1f / PSS %.1f / USS %.1f MB" % (m["rss"] / 1024, m["pss"] / 1024,
                                                 m["uss"] / 1024)
print("after ingesting 20,000 processes: %s" % fmt(after_ingest))
results = {}
for n in (1, 8):
    peak, high, size, took = step(n)
    results[n] = (peak, high)
    print("%d scraper(s): peak %s; VmHWM %.1f MB (+%.1f over the ingested state); body %d bytes;"
          " %.2f s" % (n, fmt(peak), high / 1024, (high - after_ingest["rss"]) / 1024, size, took))
out = os.environ.get("BENCH_RESULTS")
if out:
    with open(out, "a") as f:
        for k, v in after_ingest.items():
            f.write("scrape_hostile_ingested_%s_kb\t%d\n" % (k, v))
        for n, (peak, high) in results.items():
            for k, v in peak.items():
                f.write("scrape_hostile_%d_peak_%s_kb\t%d\n" % (n, k, v))
            f.write("scrape_hostile_%d_hwm_kb\t%d\n" % (n, high))
PY
