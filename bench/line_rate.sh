#!/usr/bin/env bash
# Bandwidth at line rate: the collector's figure for a full-speed iperf3 connection over a veth
# pair between two namespaces it makes, as a ratio to what iperf3 sent, beside the same ratio for a
# bare pcap_next_ex loop (bench/bare_capture.cpp); with a processor free and with every other
# processor busy. Needs root and iperf3 (scripts/install-deps --test). Collector runs are
# serialised with the other users of the collector by the lock.
set -euo pipefail
dir=${1:-build-bench}
if [ "$(id -u)" -ne 0 ] || ! command -v iperf3 >/dev/null; then
  echo "line_rate: needs root and iperf3; not measured"
  exit 0
fi
exec flock /tmp/sondrel-tests.lock /usr/bin/python3 "$(dirname "$0")/line_rate_bench.py" "$dir"
