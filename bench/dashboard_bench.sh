#!/usr/bin/env bash
# The dashboard in headless Chromium against the Release agent: first load of /ui/ (bytes and
# milliseconds on loopback) and the time to draw the seven-day process page (bench/dashboard_bench.py).
# The agent's collector is a stand-in; runs are serialised with other collector users by the lock.
# Debian's python3 carries Selenium and LMDB (scripts/install-deps).
set -euo pipefail
dir=${1:-build-bench}
exec flock /tmp/sondrel-tests.lock /usr/bin/python3 "$(dirname "$0")/dashboard_bench.py" "$dir"
