#!/usr/bin/env bash
# wrk against the agent's /ping and guarded /uptime, and against nginx answering the same /ping
# body on 127.0.0.1, in one run; prints requests/s, p99 latency and the ratios.
set -euo pipefail
dir=${1:-build-bench}
bin="$dir/bin/api_bench"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool not installed (scripts/install-deps)"; exit 0; }
done
[ -x "$bin" ] || { echo "http_bench: $bin not built"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -n "${srv_pid:-}" ] && kill "$srv_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ARDENTIS_SERVE_PORT=0 "$bin" >"$work/serve.out" &
srv_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
read -r port token <"$work/serve.out"

nginx_port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping { default_type "application/json; charset=utf-8"; return 200 '{"message":"pong"}'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5

run() {  # name url [header]
  local out
  if [ $# -ge 3 ]; then
    out=$(wrk -t2 -c32 -d5s --latency -H "$3" "$2")
  else
    out=$(wrk -t2 -c32 -d5s --latency "$2")
  fi
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-24s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}
nginx_rps=$(run "nginx /ping" "http://127.0.0.1:$nginx_port/ping")
ping_rps=$(run "ardentis /ping" "http://127.0.0.1:$port/ping")
uptime_rps=$(run "ardentis /uptime+token" "http://127.0.0.1:$port/uptime" "Authorization: Bearer $token")
awk -v n="$nginx_rps" -v p="$ping_rps" -v u="$uptime_rps" \
  'BEGIN { printf "ratio /ping/nginx %.2f (target >= 0.5), /uptime/nginx %.2f (target >= 0.3)\n", p/n, u/n }'
if [ -n "${BENCH_RESULTS:-}" ]; then
  awk -v n="$nginx_rps" -v p="$ping_rps" -v u="$uptime_rps" \
    'BEGIN { if (n > 0) printf "http_ping_ratio\t%f\nhttp_uptime_ratio\t%f\n", p/n, u/n }' >> "$BENCH_RESULTS"
fi
