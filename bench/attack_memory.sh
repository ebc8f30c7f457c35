#!/usr/bin/env bash
# Memory under attack: the agent (Release build, fresh installation directory) and nginx (the
# peer, answering the same routes from a small configuration on 127.0.0.1) under the same two
# attacks, one after the other: a login flood (many clients posting wrong passwords, a part of
# them with 60 KiB bodies of nested brackets) and 40 stalled uploads (16 MiB announced, 1 MiB
# sent, then silence; half with a token on a route that takes large bodies). Resident memory
# (RSS, PSS, USS from /proc/<pid>/smaps_rollup) idle, at the peak of each attack and 5 s after it.
set -euo pipefail
dir=${1:-build-bench}
agent_bin="$dir/bin/ardentis"
[ -x "$agent_bin" ] || { echo "attack_memory: $agent_bin not built"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$agent_bin" "$dir/bin/sondrel" "$work/"
api_port=$((20000 + RANDOM % 20000))
peer_port=$((api_port + 1))
cat >"$work/ardentis.json" <<JSON
{"name": "attack-bench", "PortAPI": "$api_port", "initialAdminPassword": "attack-bench-pass",
 "webserver": "127.0.0.1:1"}
JSON
(cd "$work" && exec ./ardentis run >/dev/null 2>&1) &
agent_pid=$!
peer_pid=""
if command -v nginx >/dev/null; then
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  client_max_body_size 16m;
  client_body_buffer_size 16m;
  server {
    listen 127.0.0.1:$peer_port;
    location / { return 401 '{"code":401}'; }
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work"
  sleep 0.5
  # The master process forks a worker; the worker holds the request memory.
  peer_pid=$(cat "$work/nginx.pid")
fi
sleep 10  # the agent past its start-up
PYTHONPATH="$(dirname "$0")" python3 - "$agent_pid" "$api_port" "${peer_pid:-0}" "$peer_port" <<'PY'
import concurrent.futures, json, os, socket, sys, threading, time, urllib.request
from smaps import memory

agent, port, peer, peer_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def tree(root):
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

def mem(root):
    """RSS, PSS, USS in kB of the process and its children."""
    tot = {"rss": 0, "pss": 0, "uss": 0}
    for pid in tree(root):
        try:
            for k, n in memory(pid).items():
                tot[k] += n
        except OSError:  # gone meanwhile
            pass
    return tot

def watch(pids, stop, peaks):
    while not stop.is_set():
        for p in pids:
            m = mem(p)
            for k in m:
                peaks[p][k] = max(peaks[p][k], m[k])
        time.sleep(0.05)

token = json.loads(urllib.request.urlopen(urllib.request.Request(
    "http://127.0.0.1:%d/login" % port, data=json.dumps(
        {"username": "admin", "password": "attack-bench-pass"}).encode(),
    headers={"Content-Type": "application/json"})).read())["token"]

def raw(p, data, read=True):
    try:
        with socket.create_connection(("127.0.0.1", p), timeout=30) as s:
            s.sendall(data)
            if read:
                s.recv(4096)
    except OSError:
        pass

nested = b'{"username":"x","password":' + b"[" * 30000 + b"]" * 30000 + b"}"
def login_flood(p):
    def one(i):
        body = nested if i % 4 == 0 else json.dumps(
            {"username": "user%d" % (i % 50), "password": "guess%d" % i}).encode()
        raw(p, b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(one, range(3000)))

def stalled_uploads(p):
    socks = []
    for i in range(40):
        s = socket.create_connection(("127.0.0.1", p), timeout=30)
        path = b"/setsetting" if i % 2 else b"/login"
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n" if i % 2 else b""
        try:
            s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\n" + auth +
                      b"Content-Length: 16777216\r\n\r\n")
            s.sendall(b"x" * (1 << 20))
        except OSError:
            pass
        socks.append(s)
    time.sleep(3)
    for s in socks:
        s.close()

pids = [agent] + ([peer] if peer else [])
idle = {p: mem(p) for p in pids}
results = {}
for name, attack in (("login", login_flood), ("stalled", stalled_uploads)):
    for p, target_port in ((agent, port), (peer, peer_port)):
        if not p:
            continue
        peaks = {p: {"rss": 0, "pss": 0, "uss": 0}}
        stop = threading.Event()
        t = threading.Thread(target=watch, args=([p], stop, peaks))
        t.start()
        attack(target_port)
        stop.set()
        t.join()
        time.sleep(5)
        results[(name, p)] = (peaks[p], mem(p))

def fmt(m):
    return "RSS %.1f / PSS %.1f / USS %.1f MB" % (m["rss"] / 1024, m["pss"] / 1024, m["uss"] / 1024)
who = {agent: "agent", peer: "nginx"}
for p in pids:
    print("idle %-6s %s" % (who[p], fmt(idle[p])))
for (name, p), (peak, after) in results.items():
    print("%-7s %-6s peak %s; 5 s after %s" % (name, who[p], fmt(peak), fmt(after)))
out = os.environ.get("BENCH_RESULTS")
if out:
    with open(out, "a") as f:
        for p in pids:
            for k, v in idle[p].items():
                f.write("attack_idle_%s_%s_kb\t%d\n" % (who[p], k, v))
        for (name, p), (peak, after) in results.items():
            for k in peak:
                f.write("attack_%s_%s_peak_%s_kb\t%d\n" % (name, who[p], k, peak[k]))
                f.write("attack_%s_%s_after_%s_kb\t%d\n" % (name, who[p], k, after[k]))
PY
