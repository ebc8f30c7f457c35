#!/usr/bin/python3
"""A stand-in for the webserver (or any HTTP peer) on 127.0.0.1, for the agent's tests.

Usage: fake_webserver.py LOGFILE ROUTES_JSON [CERT KEY]
Prints the chosen port on the first line of standard output. Every request is appended to
LOGFILE as one JSON line {"method", "path", "headers": [[name, value]...], "body" (latin-1),
"inflight" (requests being handled when it arrived, itself included)} before it is answered.
ROUTES_JSON maps a path prefix to {"status", "body", "hang", "fail_first", "delay"}: "hang" never
answers; "fail_first": N drops the connection without an answer the first N times; "delay":
seconds to wait before answering.
Unknown paths get 404.
"""
import ctypes
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Die with the test program, even when it crashes before stopping us.
ctypes.CDLL("libc.so.6").prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
log_path, routes = sys.argv[1], json.loads(sys.argv[2])
lock = threading.Lock()
counts = {}
inflight = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        global inflight
        with lock:
            inflight += 1
            now = inflight
        try:
            self.serve(now)
        finally:
            with lock:
                inflight -= 1

    def serve(self, now):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("latin-1"), "inflight": now}
        route = None
        for prefix in sorted(routes, key=len, reverse=True):
            if self.path.startswith(prefix):
                route = routes[prefix]
                break
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
            n = counts.get(self.path, 0)
            counts[self.path] = n + 1
        if route is None:
            self.answer(404, "not found")
            return
        if route.get("hang"):
            time.sleep(3600)
            return
        if n < route.get("fail_first", 0):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if route.get("delay"):
            time.sleep(route["delay"])
        self.answer(route.get("status", 200), route.get("body", ""))

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any


class Server(ThreadingHTTPServer):
    # Hundreds of connections may arrive at once (the delivery engine's tests and benchmarks).
    request_queue_size = 1024


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
