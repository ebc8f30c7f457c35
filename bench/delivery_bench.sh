#!/usr/bin/env bash
# Integrator deliveries: one evaluation pass of 250 processes handed to two integrators (nginx
# answering at once, a Python server answering after 5 s), then the post rate to the fast one
# against wrk posting the same body to the same nginx (the anchor). Figures, not pass/fail.
set -euo pipefail
dir=${1:-build-bench}
bin="$dir/bin/delivery_pass"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "delivery_bench: $tool not installed (scripts/install-deps)"; exit 0; }
done
[ -x "$bin" ] || { echo "delivery_bench: $bin not built"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -n "${slow_pid:-}" ] && kill "$slow_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fast_port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  log_format arrival '\$msec';
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$fast_port backlog=4096;
    access_log $work/fast.log arrival;
    location /integrator/ { client_body_buffer_size 64k; default_type text/plain; return 200 'ok'; }
  }
  server {
    listen 127.0.0.1:$((fast_port + 1));
    access_log off;
    location /integrator/ { client_body_buffer_size 64k; default_type text/plain; return 200 'ok'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
: >"$work/fast.log"

# The slow integrator: answers every post after 5 s.
python3 tests/ardentis/registration/fake_webserver.py "$work/slow.log" \
  '{"/integrator/": {"status": 200, "body": "ok", "delay": 5}}' >"$work/slow.port" &
slow_pid=$!
for _ in $(seq 600); do [ -s "$work/slow.port" ] && break; sleep 0.1; done
slow_port=$(head -1 "$work/slow.port")
: >"$work/slow.log"

"$bin" "127.0.0.1:$fast_port" "$work/fast.log" "127.0.0.1:$slow_port" "$work/slow.log" \
  >"$work/pass.tsv"
cat "$work/pass.tsv" >&2
body_file=$(awk -F'\t' '$1=="delivery_body_file" {print $2}' "$work/pass.tsv")

# The anchor: wrk on one thread posting the same body to an nginx server of the same kind.
cat >"$work/post.lua" <<LUA
local f = io.open("$body_file", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-token"
LUA
anchor=$(wrk -t1 -c64 -d5s -s "$work/post.lua" \
  "http://127.0.0.1:$((fast_port + 1))/integrator/data2integratorDisco" |
  awk '/Requests\/sec/ {print $2}')
rm -f "$body_file"
rate=$(awk -F'\t' '$1=="delivery_rate_per_s" {print $2}' "$work/pass.tsv")
echo "delivery: agent ${rate} posts/s, wrk anchor ${anchor} posts/s" >&2
if [ -n "${BENCH_RESULTS:-}" ]; then
  grep -v '^delivery_body_file' "$work/pass.tsv" >>"$BENCH_RESULTS"
  echo -e "delivery_anchor_per_s\t$anchor" >>"$BENCH_RESULTS"
fi
