#!/usr/bin/env bash
# What a newcomer waits for: a cold configure and build of the test tree (the configuration of
# `make test`) in a temporary build folder, with the compiler cache off. Prints the wall time, the
# CPU time of every compiler run added up (and of the links), and the five slowest units by CPU
# time. Every compile and link goes through a launcher that notes its CPU time, so the figures do
# not depend on what else the machine runs; the wall time does. JOBS sets the parallelism
# (default: the number of cores).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d /tmp/ardentis-build-time-XXXXXX)
trap 'rm -rf "$work"' EXIT
log="$work/units.tsv"
: >"$log"

# The launcher: runs the command, then appends "<user>\t<system>\t<kind>\t<output file>" (the
# times as `times` prints them: "1m2.345s").
cat >"$work/timed" <<'SH'
#!/usr/bin/env bash
kind=compile
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
"$@"
rc=$?
# `times` prints the shell's own times, then its children's: "1m2.345s 0m0.678s". It must run
# in this shell (a subshell has no children yet), so it writes to a file.
times >"$BUILD_TIME_LOG.$$"
read -r u s < <(tail -n 1 "$BUILD_TIME_LOG.$$")
rm -f "$BUILD_TIME_LOG.$$"
case "$out" in *.o | *.gch) ;; *) kind=link ;; esac
printf '%s\t%s\t%s\t%s\n' "$u" "$s" "$kind" "$out" >>"$BUILD_TIME_LOG"
exit $rc
SH
chmod +x "$work/timed"

export BUILD_TIME_LOG="$log" CCACHE_DISABLE=1
start=$(date +%s.%N)
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON \
  -DARDENTIS_SANITIZE=address -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed" \
  -DCMAKE_C_COMPILER_LAUNCHER="$work/timed" -DCMAKE_CXX_LINKER_LAUNCHER="$work/timed" \
  >"$work/configure.log"
cmake --build "$work/build" -j "$jobs" >"$work/build.log" || {
  tail -n 40 "$work/build.log"
  exit 1
}
end=$(date +%s.%N)

python3 - "$log" "$start" "$end" "$jobs" <<'PY'
import os, sys
log, start, end, jobs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
units, links = [], []


def seconds(t):  # "1m2.345s"
    m, s = t.rstrip("s").split("m")
    return int(m) * 60 + float(s)


for line in open(log):
    u, s, kind, out = line.rstrip("\n").split("\t")
    (units if kind == "compile" else links).append((seconds(u) + seconds(s), out))
wall = end - start
compile_cpu = sum(c for c, _ in units)
link_cpu = sum(c for c, _ in links)
print(f"build_time: cold configure and build of the test tree, {jobs} jobs, no compiler cache")
print(f"build_time: wall {wall / 60:.1f} min ({wall:.0f} s)")
print(f"build_time: compile CPU {compile_cpu:.0f} s over {len(units)} units, "
      f"link CPU {link_cpu:.0f} s over {len(links)} links")
print("build_time: five slowest units (CPU s):")
for cpu, out in sorted(units, reverse=True)[:5]:
    name = out.split("CMakeFiles/", 1)[-1]
    print(f"  {cpu:7.1f}  {name}")
if os.environ.get("BENCH_RESULTS"):
    with open(os.environ["BENCH_RESULTS"], "a") as f:
        f.write("build_cold_wall_s\t%f\n" % wall)
        f.write("build_compile_cpu_s\t%f\n" % compile_cpu)
        f.write("build_link_cpu_s\t%f\n" % link_cpu)
PY
