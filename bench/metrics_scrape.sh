#!/usr/bin/env bash
# Scrape time of the agent's GET /metrics (100 watched processes, 50 connections, served by
# metrics_bench on 127.0.0.1 with a bearer token) beside node_exporter's own scrape on this host,
# in one run: 200 scrapes of each over one kept-alive connection, as Prometheus scrapes; prints
# median and p90 time and the body size. node_exporter is started here on a loopback port and
# stopped at the end.
set -euo pipefail
dir=${1:-build-bench}
bin="$dir/bin/metrics_bench"
exporter=$(command -v prometheus-node-exporter || true)
[ -x "$bin" ] || { echo "metrics_scrape: $bin not built"; exit 0; }
command -v curl >/dev/null || { echo "metrics_scrape: curl not installed"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -n "${srv_pid:-}" ] && kill "$srv_pid" 2>/dev/null || true
  [ -n "${exp_pid:-}" ] && kill "$exp_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

METRICS_SERVE_PORT=0 "$bin" >"$work/serve.out" &
srv_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
read -r port token <"$work/serve.out"

n=200
measure() {  # name url [header] -> "median_ms p90_ms bytes"
  # One -o per URL: curl sends only the first body to a single -o and the rest to stdout.
  local urls=() i
  for ((i = 0; i < n; i++)); do urls+=(-o /dev/null "$2"); done
  local hdr=()
  [ $# -ge 3 ] && hdr=(-H "$3")
  # Sorted by time first, so the median and p90 are plain line numbers (no gawk needed).
  curl -s "${hdr[@]}" -w '%{time_total} %{size_download} %{http_code}\n' "${urls[@]}" |
    sort -g |
    awk -v name="$1" '
      $3 != 200 { bad++ } { t[NR] = $1 * 1000; b = $2 }
      END {
        if (bad) { printf "%s: %d scrapes failed\n", name, bad > "/dev/stderr"; exit 1 }
        printf "%s %s %s\n", t[int((NR + 1) / 2)], t[int(NR * 0.9)], b
      }'
}

read -r a_med a_p90 a_bytes < <(measure ardentis "http://127.0.0.1:$port/metrics" \
  "Authorization: Bearer $token")
printf '%-34s median %.3f ms  p90 %.3f ms  %s bytes\n' \
  "ardentis /metrics (100 proc, 50 conn)" "$a_med" "$a_p90" "$a_bytes" >&2

e_med="" e_bytes=""
if [ -n "$exporter" ]; then
  exp_port=$((20000 + RANDOM % 20000))
  "$exporter" --web.listen-address="127.0.0.1:$exp_port" >"$work/exporter.log" 2>&1 &
  exp_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$exp_port/metrics" && break
    sleep 0.1
  done
  read -r e_med e_p90 e_bytes < <(measure node_exporter "http://127.0.0.1:$exp_port/metrics")
  printf '%-34s median %.3f ms  p90 %.3f ms  %s bytes\n' \
    "node_exporter /metrics (this host)" "$e_med" "$e_p90" "$e_bytes" >&2
  kill "$exp_pid" 2>/dev/null || true
  wait "$exp_pid" 2>/dev/null || true
  exp_pid=""
else
  echo "metrics_scrape: prometheus-node-exporter not installed (scripts/install-deps)" >&2
fi

if [ -n "${BENCH_RESULTS:-}" ]; then
  {
    printf 'metrics_scrape_ms\t%s\nmetrics_scrape_p90_ms\t%s\nmetrics_scrape_bytes\t%s\n' \
      "$a_med" "$a_p90" "$a_bytes"
    if [ -n "$e_med" ]; then
      printf 'node_exporter_scrape_ms\t%s\nnode_exporter_scrape_bytes\t%s\n' "$e_med" "$e_bytes"
    fi
  } >>"$BENCH_RESULTS"
fi
