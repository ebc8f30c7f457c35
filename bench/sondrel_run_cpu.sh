#!/usr/bin/env bash
# CPU time (user + system) of one whole sondrel run without watched processes (a process list
# naming only an absent process), one-second capture interval. The pauses cost no CPU, so this is
# the collector's own work: compare it with BM_BareKernelFileReads of collector_host_bench.
set -euo pipefail
dir=${1:-build-bench}
bin=$(realpath "$dir/bin/sondrel")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data"
cat > "$tmp/data/system_thresholds.json" <<'JSON'
{"cpu_thresholds": {"minor": 90, "major": 95, "critical": 98},
 "mem_thresholds": {"minor": 90, "major": 95, "critical": 98},
 "loadAvg5min_thresholds": {"minor": 100, "major": 200, "critical": 300},
 "fs_thresholds": {"minor": 90, "major": 95, "critical": 98}}
JSON
echo "sondrel-bench-absent-process" > "$tmp/data/process_list.txt"
echo "1" > "$tmp/data/port_list.txt"
cd "$tmp"
/usr/bin/python3 - "$bin" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
r = subprocess.run([sys.argv[1], "--interval=1"], capture_output=True)
wall = time.monotonic() - start
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"sondrel run: exit {r.returncode}, wall {wall:.2f} s, CPU user {u.ru_utime*1000:.1f} ms "
      f"+ system {u.ru_stime*1000:.1f} ms = {(u.ru_utime+u.ru_stime)*1000:.1f} ms")
import os
if os.environ.get("BENCH_RESULTS"):
    with open(os.environ["BENCH_RESULTS"], "a") as f:
        f.write("sondrel_cpu_ms\t%f\n" % ((u.ru_utime + u.ru_stime) * 1000))
PY
