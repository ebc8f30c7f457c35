#!/usr/bin/env bash
# Idle footprint: the agent (Release build, fresh installation directory, default settings) and
# Prometheus node_exporter (Debian's prometheus-node-exporter, started by hand on 127.0.0.1) side
# by side over the same idle window (IDLE_SECONDS, default 300): mean resident memory and CPU time
# used in the window. Nothing scrapes either of them.
set -euo pipefail
dir=${1:-build-bench}
seconds=${IDLE_SECONDS:-300}
agent_bin="$dir/bin/ardentis"
[ -x "$agent_bin" ] || { echo "idle_footprint: $agent_bin not built"; exit 0; }
exporter=/usr/bin/prometheus-node-exporter
if [ ! -x "$exporter" ]; then
  echo "idle_footprint: installing prometheus-node-exporter (benchmark peer only)"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
    prometheus-node-exporter >/dev/null || { echo "idle_footprint: peer not installable"; exit 0; }
  # The package may start its own service; the measured peer is the one started below.
fi
work=$(mktemp -d)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "${peer_pid:-}" ] && kill "$peer_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$agent_bin" "$dir/bin/sondrel" "$work/"
api_port=$((20000 + RANDOM % 20000))
peer_port=$((api_port + 1))
cat >"$work/ardentis.json" <<JSON
{"name": "idle-bench", "PortAPI": "$api_port", "initialAdminPassword": "idle-bench-pass",
 "webserver": "127.0.0.1:1"}
JSON
(cd "$work" && exec ./ardentis run >/dev/null 2>&1) &
agent_pid=$!
"$exporter" --web.listen-address="127.0.0.1:$peer_port" >/dev/null 2>&1 &
peer_pid=$!
sleep 20  # both past their start-up
python3 - "$agent_pid" "$peer_pid" "$seconds" <<'PY'
import os, sys, time
agent, peer, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
hz = os.sysconf("SC_CLK_TCK")

def pids(root):
    """The process and its children (the agent may have a collector or a script running)."""
    out = [root]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == root:
                        out.append(int(p))
            except OSError:
                pass
    return out

def cpu(root):
    total = 0
    for p in pids(root):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / hz

def rss_kb(root):
    total = 0
    for p in pids(root):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

c0 = {agent: cpu(agent), peer: cpu(peer)}
samples = {agent: [], peer: []}
end = time.monotonic() + seconds
while time.monotonic() < end:
    for p in samples:
        samples[p].append(rss_kb(p))
    time.sleep(5)
c1 = {agent: cpu(agent), peer: cpu(peer)}
mean = {p: sum(v) / len(v) for p, v in samples.items()}
print("idle %d s: agent RSS %.1f MB, CPU %.2f s; node_exporter RSS %.1f MB, CPU %.2f s" % (
    seconds, mean[agent] / 1024, c1[agent] - c0[agent], mean[peer] / 1024, c1[peer] - c0[peer]))

# Where the agent's resident pages are: its own binary, each shared library, anonymous memory
# (heap, thread stacks), the store's memory maps.
kinds = {}
name = None
with open("/proc/%d/smaps" % agent) as f:
    for line in f:
        first = line.split()
        if first and "-" in first[0] and len(first) >= 5 and ":" not in first[0]:
            path = first[5] if len(first) > 5 else ""
            if path.endswith("/ardentis"):
                name = "agent binary"
            elif ".so" in path:
                name = os.path.basename(path).split(".so")[0]
            elif path.endswith(".db") or path.endswith(".db-lock"):
                name = "store maps"
            else:
                name = "heap, stacks, anonymous"
        elif line.startswith("Rss:") and name:
            kinds[name] = kinds.get(name, 0) + int(line.split()[1])
libs = sum(v for k, v in kinds.items()
           if k not in ("agent binary", "store maps", "heap, stacks, anonymous"))
print("agent RSS at the end by mapping: shared libraries %.1f MB, agent binary %.1f MB, "
      "heap/stacks/anonymous %.1f MB, store maps %.1f MB" % (
          libs / 1024, kinds.get("agent binary", 0) / 1024,
          kinds.get("heap, stacks, anonymous", 0) / 1024, kinds.get("store maps", 0) / 1024))
top = sorted(((v, k) for k, v in kinds.items()
              if k not in ("agent binary", "store maps", "heap, stacks, anonymous")), reverse=True)
print("  largest libraries: " + ", ".join("%s %.2f MB" % (k, v / 1024) for v, k in top[:8]))
if os.environ.get("BENCH_RESULTS"):
    with open(os.environ["BENCH_RESULTS"], "a") as f:
        f.write("idle_rss_agent_libs_kb\t%d\nidle_rss_agent_binary_kb\t%d\n" % (
            libs, kinds.get("agent binary", 0)))
        f.write("idle_rss_agent_anon_kb\t%d\n" % kinds.get("heap, stacks, anonymous", 0))
        f.write("idle_seconds\t%d\n" % seconds)
        f.write("idle_rss_agent_kb\t%f\nidle_rss_peer_kb\t%f\n" % (mean[agent], mean[peer]))
        f.write("idle_cpu_agent_s\t%f\nidle_cpu_peer_s\t%f\n" % (c1[agent] - c0[agent],
                                                                 c1[peer] - c0[peer]))
PY
