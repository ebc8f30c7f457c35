#!/usr/bin/env bash
# Working memory: the agent (Release build, fresh installation directory) idle and after five
# discovery runs, beside Prometheus node_exporter (Debian's prometheus-node-exporter, started by
# hand on 127.0.0.1) measured in the same run. The collector is a stand-in that copies a prepared
# metrics document of 120 processes into data/ at once, so each run is a whole evaluation pass
# (store writes, status records, integrator posts to a closed port). Resident memory as RSS, PSS
# and USS from /proc/<pid>/smaps_rollup, 5 s after the last run.
set -euo pipefail
dir=${1:-build-bench}
agent_bin="$dir/bin/ardentis"
[ -x "$agent_bin" ] || { echo "working_memory: $agent_bin not built"; exit 0; }
exporter=/usr/bin/prometheus-node-exporter
work=$(mktemp -d)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "${peer_pid:-}" ] && kill "$peer_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$agent_bin" "$work/"
mkdir -p "$work/data"
api_port=$((20000 + RANDOM % 20000))
peer_port=$((api_port + 1))
cat >"$work/ardentis.json" <<JSON
{"name": "memory-bench", "PortAPI": "$api_port", "initialAdminPassword": "memory-bench-pass",
 "webserver": "127.0.0.1:1", "processes": "bench-proc-000"}
JSON
python3 - "$PWD/tests/collector/fixtures/sondrel_full.json" "$work/metrics.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
proto = doc["ProcessMetrics"][0]
doc["ProcessMetrics"] = []
for i in range(120):
    p = json.loads(json.dumps(proto))
    p["PID"] = 1000 + i
    p["Name"] = "bench-proc-%03d" % i
    p["CPUPercent"] = (i * 7) % 100
    doc["ProcessMetrics"].append(p)
json.dump(doc, open(sys.argv[2], "w"))
PY
printf '#!/bin/sh\ncp metrics.json data/sondrel.json\necho "{}" > data/alerts.json\n' >"$work/sondrel"
chmod 755 "$work/sondrel"
(cd "$work" && exec ./ardentis run >/dev/null 2>&1) &
agent_pid=$!
peer_pid=""
if [ -x "$exporter" ]; then
  "$exporter" --web.listen-address="127.0.0.1:$peer_port" >/dev/null 2>&1 &
  peer_pid=$!
fi
sleep 15  # both past their start-up
PYTHONPATH="$(dirname "$0")" python3 - "$agent_pid" "${peer_pid:-0}" "$api_port" <<'PY'
import json, os, sys, time, urllib.request
from smaps import memory
agent, peer, port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def mem(pid):
    """RSS, PSS, USS in kB of one process."""
    return memory(pid)

def text(m):
    return "RSS %.1f / PSS %.1f / USS %.1f MB" % (m["rss"] / 1024, m["pss"] / 1024, m["uss"] / 1024)

idle, peer_idle = mem(agent), mem(peer)
token = json.loads(urllib.request.urlopen(urllib.request.Request(
    "http://127.0.0.1:%d/login" % port, data=json.dumps(
        {"username": "admin", "password": "memory-bench-pass"}).encode(),
    headers={"Content-Type": "application/json"})).read())["token"]
outcomes = []
for _ in range(5):
    r = urllib.request.urlopen(urllib.request.Request(
        "http://127.0.0.1:%d/runDiscovery" % port,
        headers={"Authorization": "Bearer " + token}), timeout=600)
    outcomes.append(r.read().decode())
time.sleep(5)
after, peer_after = mem(agent), mem(peer)
print("agent idle:               " + text(idle))
print("agent after 5 runs (%s): %s" % (",".join(outcomes), text(after)))
if peer:
    print("node_exporter idle / then: %s / %s" % (text(peer_idle), text(peer_after)))
if os.environ.get("BENCH_RESULTS"):
    with open(os.environ["BENCH_RESULTS"], "a") as f:
        for name, m in (("idle", idle), ("runs", after), ("peer_idle", peer_idle),
                        ("peer_runs", peer_after)):
            for k in ("rss", "pss", "uss"):
                f.write("workmem_%s_%s_kb\t%d\n" % (name, k, m[k]))
PY
