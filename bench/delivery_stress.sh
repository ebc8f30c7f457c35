#!/usr/bin/env bash
# The delivery engine under load: the delay of a run's upload while three integrators and a
# flood of checks hang (descriptor limits 1,024 and 8,192; the webserver is nginx answering at
# once), and the peak resident memory of 100,000 posts of 64 KiB against a consumer that never
# reads, beside the engine's byte bound. Figures, not pass/fail.
set -euo pipefail
dir=${1:-build-bench}
bin="$dir/bin/delivery_stress"
[ -x "$bin" ] || { echo "delivery_stress: $bin not built"; exit 0; }
command -v nginx >/dev/null || { echo "delivery_stress: nginx not installed (scripts/install-deps)"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  client_max_body_size 1m;
  client_body_buffer_size 1m;
  server { listen 127.0.0.1:$port; location / { return 200 'stored'; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5
out="$work/out.tsv"
: >"$out"
for limit in 1024 8192; do
  "$bin" upload-delay "$limit" "127.0.0.1:$port" >>"$out"
done
"$bin" memory >>"$out"
cat "$out"
[ -n "${BENCH_RESULTS:-}" ] && cat "$out" >>"$BENCH_RESULTS"
exit 0
