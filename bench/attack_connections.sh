#!/usr/bin/env bash
# Connection attacks on the agent (a build's bin/ardentis in a fresh installation directory), each
# with the agent's open descriptors, resident memory (RSS, PSS, USS from smaps_rollup) and the
# time a new client waits for /ping, from the attacking address and from another one:
#   unfinished: 1,100 connections that send the headers of `POST /login` with
#               `Content-Length: 100` and never the body;
#   keep-alive: 1,000 connections that each fetch /docs/swagger-ui-bundle.js, read it whole and
#               stay open, idle.
# Usage: attack_connections.sh [build folder] (bin/ardentis in it; default build-bench).
set -euo pipefail
dir=${1:-build-bench}
agent_bin="$dir/bin/ardentis"
[ -x "$agent_bin" ] || { echo "attack_connections: $agent_bin not built"; exit 0; }
work=$(mktemp -d)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$agent_bin" "$work/"
[ -x "$dir/bin/sondrel" ] && cp "$dir/bin/sondrel" "$work/"
api_port=$((20000 + RANDOM % 20000))
cat >"$work/ardentis.json" <<JSON
{"name": "connections-bench", "PortAPI": "$api_port", "webserver": "127.0.0.1:1",
 "initialAdminPassword": "connections-bench-pass"}
JSON
# The descriptor limit of the packaged unit (LimitNOFILE), whatever the shell's is.
(cd "$work" && ulimit -n 1024 && exec ./ardentis run >/dev/null 2>&1) &
agent_pid=$!
sleep 10  # the agent past its start-up
PYTHONPATH="$(dirname "$0")" python3 - "$agent_pid" "$api_port" <<'PY'
import os, resource, socket, statistics, sys, time
from smaps import memory

agent, port = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def mem():
    return memory(agent)


def fds():
    return len(os.listdir("/proc/%d/fd" % agent))


def ping(source):
    """Seconds until /ping is answered on a new connection from `source` (None: no answer in
    130 s)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=130,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            out = b""
            while b"pong" not in out:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                out += chunk
    except OSError:
        return None
    return time.monotonic() - start


def pings(n=5):
    out = {}
    for source in ("127.0.0.1", "127.0.0.2"):
        times = [ping(source) for _ in range(n)]
        answered = [t for t in times if t is not None]
        out[source] = (statistics.median(answered) * 1000 if answered else None,
                       max(answered) * 1000 if answered else None, n - len(answered))
    return out


def snapshot():
    return {"fds": fds(), "mem": mem(), "ping": pings()}


def unfinished(n=1100):
    socks = []
    head = (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 100\r\n\r\n")
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head)
            socks.append(s)
        except OSError:
            pass
    time.sleep(2)
    return socks


def keep_alive(n=1000):
    socks = []
    req = b"GET /docs/swagger-ui-bundle.js HTTP/1.1\r\nHost: x\r\n\r\n"
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(req)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed")
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            length = int([l.split(b":")[1] for l in head.split(b"\r\n")
                          if l.lower().startswith(b"content-length:")][0])
            while len(body) < length:
                chunk = s.recv(1 << 20)
                if not chunk:
                    raise OSError("closed")
                body += chunk
            socks.append(s)
        except OSError:
            pass
    time.sleep(2)
    return socks


results = {"idle": snapshot()}
for name, attack in (("unfinished", unfinished), ("keepalive", keep_alive)):
    socks = attack()
    results[name] = snapshot()
    results[name]["held"] = len(socks)
    for s in socks:
        s.close()
    time.sleep(5)
    results[name + "_after"] = snapshot()


def fmt_ping(p):
    med, worst, lost = p
    if med is None:
        return "no answer"
    return "%.0f ms (worst %.0f ms%s)" % (med, worst, ", %d unanswered" % lost if lost else "")


for name, r in results.items():
    m = r["mem"]
    print("%-16s fds %4d  RSS %.1f / PSS %.1f / USS %.1f MB  /ping same address %s, "
          "other address %s%s" % (name, r["fds"], m["rss"] / 1024, m["pss"] / 1024,
                                  m["uss"] / 1024, fmt_ping(r["ping"]["127.0.0.1"]),
                                  fmt_ping(r["ping"]["127.0.0.2"]),
                                  "  (attack connections open: %d)" % r["held"]
                                  if "held" in r else ""))
out = os.environ.get("BENCH_RESULTS")
if out:
    with open(out, "a") as f:
        for name, r in results.items():
            f.write("conn_%s_fds\t%d\n" % (name, r["fds"]))
            for k, v in r["mem"].items():
                f.write("conn_%s_%s_kb\t%d\n" % (name, k, v))
            for source, tag in (("127.0.0.1", "same"), ("127.0.0.2", "other")):
                med = r["ping"][source][0]
                if med is not None:
                    f.write("conn_%s_ping_%s_ms\t%.1f\n" % (name, tag, med))
PY
