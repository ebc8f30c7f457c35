"""Store administration and log routes over HTTP against the real agent.

Each agent runs from a temporary installation folder with its own API port on 127.0.0.1 and its
own TMPDIR (outside the installation folder), so that the tests can check where files appear.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import zipfile

import pytest

BIN = os.environ.get("ARDENTIS_BIN", "")
ADMIN_PW = "admin-secret-1"
XMV_PW = "xmv-secret-1"

pytestmark = pytest.mark.skipif(not BIN or not os.path.exists(BIN), reason="ARDENTIS_BIN not built")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def snapshot(root):
    """Every path under root (files and folders), relative to it."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            out.add(os.path.relpath(os.path.join(dirpath, n), root))
    return out


class Agent:
    def __init__(self, root):
        self.root = str(root)
        self.dir = os.path.join(self.root, "inst")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.dir)
        os.makedirs(self.tmp)
        self.exe = os.path.join(self.dir, "ardentis")
        shutil.copy2(BIN, self.exe)
        self.port = free_port()
        with open(os.path.join(self.dir, "ardentis.json"), "w") as f:
            json.dump({"name": "agent-1", "RunUser": "", "webserver": "127.0.0.1:1",
                       "PortAPI": str(self.port), "initialAdminPassword": ADMIN_PW,
                       "initialAdminXMVPassword": XMV_PW}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ARDENTIS_SYSTEM")}
        env["TMPDIR"] = self.tmp
        self.err = open(os.path.join(self.root, "stderr"), "w")
        self.proc = subprocess.Popen([self.exe, "run"], cwd="/", env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        end = time.monotonic() + 120
        while time.monotonic() < end:
            try:
                if self.request("GET", "/ping")[0] == 200:
                    break
            except OSError:
                pass
            assert self.proc.poll() is None, "agent ended early"
            time.sleep(0.1)
        else:
            raise AssertionError("agent did not answer")
        self.admin = self.login("admin", ADMIN_PW)
        self.viewer = self.login("adminXMV", XMV_PW)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()

    def request(self, method, path, body=None, headers=None, token=None):
        """Sends the path exactly as given (no normalisation); returns status, headers, body."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in h.items():
            conn.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        conn.putheader("Content-Length", str(len(data or b"")))
        conn.endheaders(data)
        r = conn.getresponse()
        out = (r.status, r, r.read())
        conn.close()
        return out

    def login(self, user, pw):
        st, _, body = self.request("POST", "/login", {"username": user, "password": pw})
        assert st == 200, body
        return json.loads(body)["token"]

    def call(self, method, path, body=None, headers=None, token="admin"):
        tok = {"admin": self.admin, "viewer": self.viewer}.get(token, token)
        return self.request(method, path, body, headers, tok)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    a = Agent(tmp_path_factory.mktemp("admin"))
    yield a
    a.stop()


@pytest.fixture
def fresh(tmp_path):
    a = Agent(tmp_path)
    yield a
    a.stop()


def text(r):
    return r[2].decode()


def ctype(r):
    return r[1].getheader("Content-Type")


# --- store administration -----------------------------------------------------------------------

def test_stats_of_a_fresh_database(agent):
    r = agent.call("GET", "/v1/db/process/stats")
    assert r[0] == 200 and ctype(r).startswith("application/json")
    assert text(r) == '{"baseline":0,"change":0,"perf":0,"status":0}'


@pytest.mark.parametrize("method,path,status,body,kind", [
    ("GET", "/v1/db/discovery/bucket/nosuch/keys", 500, "Bucket does not exist", "text/plain"),
    ("GET", "/v1/db/discovery/bucket/nosuch/numkeys", 500, "Bucket does not exist", "text/plain"),
    ("DELETE", "/v1/db/discovery/bucket/nosuch", 500, "bucket not found", "text/plain"),
    ("GET", "/v1/db/discovery/bucket/nosuch/allJSON", 200, "[]", "text/plain"),
    ("GET", "/v1/db/discovery/bucket/nosuch/all", 200, '"[]"', "application/json"),
    ("GET", "/v1/db/discovery/bucket/user/some?keys=admin,nobody", 200, None, "application/json"),
    ("GET", "/v1/db/discovery/bucket/user/some", 400, "Must provide keys", "text/plain"),
    ("DELETE", "/v1/db/x/bucket/y/some", 400, "Must provide keys", "text/plain"),
    ("GET", "/v1/db/discovery/bucket/user/numkeys", 200, "2", "application/json"),
    ("GET", "/v1/db/discovery/bucket/user/keys", 200, '["admin","adminXMV"]', "application/json"),
    ("GET", "/v1/db/discovery/buckets", 200, '["cron","jwt","setting","user"]',
     "application/json"),
    ("GET", "/v1/db/discovery/bucket/user/key/nobody", 200, '""', "application/json"),
    ("GET", "/api/db/discovery/bucket/user/key/nobody", 200, "", "text/plain"),
    ("GET", "/haskey/discovery/admin", 200, '["user","true"]', "application/json"),
    ("GET", "/haskey/discovery/nobody", 200, '["","false"]', "application/json"),
    ("GET", "/otherhaskey/discovery/user/admin", 200, '["No bucket","false"]', "application/json"),
    ("GET", "/otherhaskey/discovery/setting/admin", 200, '["user","true"]', "application/json"),
])
def test_reply_table(agent, method, path, status, body, kind):
    r = agent.call(method, path)
    assert r[0] == status, text(r)
    assert ctype(r).startswith(kind)
    if body is not None:
        assert text(r) == body
    else:
        got = json.loads(text(r))
        assert list(got) == ["admin"] and json.loads(got["admin"])["name"] == "admin"
    # the x database asked for above must not have been created by a refused request
    assert not os.path.exists(agent.path("dbs", "x.db"))


def test_values_as_text_and_as_json(agent):
    all_json = agent.call("GET", "/v1/db/discovery/bucket/user/allJSON")
    records = json.loads(text(all_json))
    assert [u["name"] for u in records] == ["admin", "adminXMV"]
    all_quoted = agent.call("GET", "/v1/db/discovery/bucket/user/all")
    assert json.loads(text(all_quoted)) == text(all_json)
    one = agent.call("GET", "/v1/db/discovery/bucket/user/key/admin")
    obj = agent.call("GET", "/api/db/discovery/bucket/user/key/admin")
    assert json.loads(text(one)) == text(obj)
    assert json.loads(text(obj))["group"] == "admin"


def test_key_list_from_body_or_query(agent):
    for name in ("k1", "k2", "k3"):
        r = agent.call("POST", "/api/users", {"name": name, "group": "viewer", "password": "pw1",
                                               "enabled": "true"})
        assert r[0] == 200, text(r)
    # A JSON array in the body wins over the query.
    r = agent.call("GET", "/v1/db/discovery/bucket/user/some?keys=k3", body=["k1", "k2"])
    assert sorted(json.loads(text(r))) == ["k1", "k2"]
    # A body that is no array of texts leaves the query to decide.
    r = agent.call("GET", "/v1/db/discovery/bucket/user/some?keys=k3", body={"a": 1})
    assert list(json.loads(text(r))) == ["k3"]
    r = agent.call("DELETE", "/v1/db/discovery/bucket/user/some", body=["k1", "k2"])
    assert r[0] == 200 and text(r) == "Deleted keys"
    r = agent.call("DELETE", "/v1/db/discovery/bucket/user/some?keys=k3")
    assert r[0] == 200 and text(r) == "Deleted keys"
    r = agent.call("GET", "/v1/db/discovery/bucket/user/keys")
    assert json.loads(text(r)) == ["admin", "adminXMV"]


def test_database_and_bucket_lifecycle(agent):
    db = agent.path("dbs", "scratch.db")
    r = agent.call("POST", "/v1/db/scratch/create")
    assert (r[0], text(r)) == (200, '"Created EXEC db done"') and os.path.exists(db)
    r = agent.call("POST", "/v1/db/scratch/bucket/b1/create")
    assert (r[0], text(r)) == (200, '"Created Bucket"')
    assert json.loads(text(agent.call("GET", "/v1/db/scratch/stats"))) == {"b1": 0}
    r = agent.call("DELETE", "/v1/db/scratch/bucket/b1")
    assert (r[0], text(r)) == (200, "Deleted bucket")
    r = agent.call("DELETE", "/v1/db/scratch")
    assert (r[0], text(r)) == (200, "Deleted database") and not os.path.exists(db)
    r = agent.call("DELETE", "/v1/db/scratch")
    assert (r[0], text(r)) == (500, "handleDeleteDB - Could not delete DB")
    assert not os.path.exists(db)


def test_backups_and_history_reinit(agent):
    r = agent.call("POST", "/backupDatabase")
    assert (r[0], text(r)) == (200, '"Backup database done"')
    names = os.listdir(agent.path("dbs", "backup"))
    for db in ("discovery", "metrics", "process", "system"):
        assert any(re.fullmatch(db + r"_\d{4}-\d\d-\d\d_\d{6}\.db", n) for n in names), names
    r = agent.call("POST", "/reinitDatabase")
    assert (r[0], text(r)) == (200, '"Reinitialized database done"')
    assert json.loads(text(agent.call("GET", "/v1/db/system/buckets"))) == [
        "change", "perf", "status"]


@pytest.mark.parametrize("path", ["/api/backupKV", "/api/reinitKV"])
def test_admin_only_routes_refuse_other_groups(agent, path):
    before = snapshot(agent.dir)
    r = agent.call("GET", path, token="viewer")
    assert r[0] == 401
    assert text(r) == '{"code":401,"message":"You don\'t have the rights to perform this action"}'
    assert snapshot(agent.dir) == before


def test_backup_kv(agent):
    r = agent.call("GET", "/api/backupKV")
    assert (r[0], text(r)) == (200, '{"code":200,"message":"KV store was successfully backup"}')


# --- path parameters that try to leave their folders --------------------------------------------

LONG = "a" * 4000
ATTACKS = [
    # (method, path, acceptable statuses)
    ("POST", "/v1/db/..%2F..%2Fescaped/create", {404}),
    ("POST", "/v1/db/%2E%2E/create", {400}),
    ("POST", "/v1/db/../create", {400}),
    ("POST", "/v1/db/a%00b/create", {400}),
    ("POST", "/v1/db/..escaped/create", {400}),
    ("POST", "/v1/db/" + LONG + "/create", {500}),
    ("DELETE", "/v1/db/..", {400}),
    ("DELETE", "/v1/db/%2E%2E%2Fdiscovery", {404}),
    ("GET", "/v1/db/..%2Fescaped/stats", {404}),
    ("GET", "/v1/db/%2e%2e/buckets", {400}),
    ("POST", "/v1/db/%2e%2e/bucket/b/create", {400}),
    ("GET", "/haskey/../admin", {400}),
    ("GET", "/otherhaskey/a%00/user/admin", {400}),
    ("GET", "/v1/db/" + LONG + "/bucket/b/keys", {500}),
    ("GET", "/discovery/logfile/../ardentis.json", {404}),
    ("GET", "/discovery/logfile/..%2F..%2Fdbs/discovery.db", {404}),
    ("GET", "/discovery/logfile/x/..", {404}),
    ("GET", "/discovery/logfile/%2E%2E/%2E%2E", {404}),
    ("GET", "/discovery/logfile/k/a.log%00", {404}),
    ("GET", "/discovery/logfile/" + LONG + "/" + LONG, {404}),
    ("POST", "/getCertFile/..", {400}),
    ("POST", "/getCertFile/a%00b", {400}),
    ("POST", "/getCertFile/..%2F..%2Fescaped", {404}),
    ("GET", "/serverlogfiles/..%2F..%2Fescaped", {404}),
    ("GET", "/serverlogfiles/" + LONG, {200}),
]


def test_path_parameter_attacks_leave_nothing_outside(agent):
    outside = snapshot(agent.root) - {p for p in snapshot(agent.root)
                                      if p == "inst" or p.startswith("inst" + os.sep)}
    dbs_before = set(os.listdir(agent.path("dbs")))
    for method, path, statuses in ATTACKS:
        r = agent.call(method, path, body="not a certificate" if method == "POST" else None)
        assert r[0] in statuses, (path[:80], r[0], text(r)[:200])
        names_a_database = path.startswith(("/v1/db/", "/haskey/", "/otherhaskey/"))
        if r[0] == 400 and names_a_database:
            assert text(r).startswith("Invalid database name: "), text(r)
    now = snapshot(agent.root)
    assert {p for p in now if p != "inst" and not p.startswith("inst" + os.sep)} == outside
    assert set(os.listdir(agent.path("dbs"))) == dbs_before
    assert not any("escaped" in p for p in snapshot(agent.dir))
    assert os.listdir(agent.tmp) == []


# --- downloads ----------------------------------------------------------------------------------

def download_headers_ok(r, name):
    assert r[1].getheader("Content-Description") == "File Transfer"
    assert r[1].getheader("Content-Transfer-Encoding") == "binary"
    assert r[1].getheader("Content-Type") == "application/octet-stream"
    assert r[1].getheader("Content-Disposition") == "attachment; filename=" + name


def test_logs_zip_lists_the_log_folder(agent, tmp_path):
    with open(agent.path("log", "sondrel.log"), "w") as f:
        f.write("collector line\n")
    os.makedirs(agent.path("log", "old"), exist_ok=True)
    with open(agent.path("log", "old", "a.log"), "w") as f:
        f.write("old\n")
    log_size = os.path.getsize(agent.path("log", "pelorin.log"))
    r = agent.call("GET", "/serverlogfiles/logs.zip")
    assert r[0] == 200
    download_headers_ok(r, "logs.zip")
    z = tmp_path / "logs.zip"
    z.write_bytes(r[2])
    listing = subprocess.run(["unzip", "-l", str(z)], capture_output=True, text=True)
    assert listing.returncode == 0, listing.stderr
    assert "log/pelorin.log" in listing.stdout
    with zipfile.ZipFile(z) as zf:
        assert zf.namelist() == ["log/old/a.log", "log/pelorin.log", "log/sondrel.log"]
        for info in zf.infolist():
            assert info.compress_type == zipfile.ZIP_DEFLATED
            # No file time: the lowest DOS date libzip writes, not the file's modification.
            assert info.date_time[0] == 1980 and info.date_time[3:] == (0, 0, 0)
        assert zf.read("log/sondrel.log") == b"collector line\n"
    # A range of the archive: the same bytes as the whole download (the log did not grow).
    part = agent.call("GET", "/serverlogfiles/logs.zip", headers={"Range": "bytes=10-59"})
    assert os.path.getsize(agent.path("log", "pelorin.log")) == log_size
    assert part[0] == 206
    assert part[1].getheader("Content-Range") == "bytes 10-59/%d" % len(r[2])
    assert part[2] == r[2][10:60]
    # Nothing is left behind, in the installation folder or in the temporary folder.
    assert os.listdir(agent.tmp) == []
    assert not [p for p in snapshot(agent.dir) if p.endswith(".zip")]


def test_download_name_never_reaches_a_header_raw(agent):
    r = agent.call("GET", "/serverlogfiles/a%0D%0AX-Injected:%20yes%22;x.zip")
    assert r[0] == 200
    assert r[1].getheader("X-Injected") is None
    assert r[1].getheader("Content-Disposition") == (
        "attachment; filename*=UTF-8''a%0D%0AX-Injected%3A%20yes%22%3Bx.zip")


@pytest.fixture
def logfile(agent):
    os.makedirs(agent.path("data", "k", "logs"), exist_ok=True)
    with open(agent.path("data", "k", "logs", "a.log"), "wb") as f:
        f.write(b"0123456789")
    return "/discovery/logfile/k/a.log"


@pytest.mark.parametrize("headers,status,body,content_range", [
    ({}, 200, b"0123456789", None),
    ({"Range": "bytes=2-5"}, 206, b"2345", "bytes 2-5/10"),
    ({"Range": "bytes=7-"}, 206, b"789", "bytes 7-9/10"),
    ({"Range": "bytes=-3"}, 206, b"789", "bytes 7-9/10"),
    ({"Range": "bytes=5-100"}, 206, b"56789", "bytes 5-9/10"),
    ({"Range": "bytes=10-"}, 416, None, "bytes */10"),
    ({"Range": "bytes=x-y"}, 416, None, "bytes */10"),
    ({"Range": "bytes=0-1", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, b"0123456789",
     None),
    ({"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 304, b"", None),
    ({"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, b"0123456789", None),
    ({"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, 412, None, None),
    ({"If-None-Match": "*"}, 304, b"", None),
])
def test_ranges_and_conditions(agent, logfile, headers, status, body, content_range):
    r = agent.call("GET", logfile, headers=headers)
    assert r[0] == status, r[2]
    if body is not None:
        assert r[2] == body
    assert r[1].getheader("Content-Range") == content_range
    if status in (200, 206):
        download_headers_ok(r, "a.log")
        assert r[1].getheader("Accept-Ranges") == "bytes"


def test_if_range_with_the_current_date_keeps_the_range(agent, logfile):
    lm = agent.call("GET", logfile)[1].getheader("Last-Modified")
    r = agent.call("GET", logfile, headers={"Range": "bytes=0-1", "If-Range": lm})
    assert (r[0], r[2]) == (206, b"01")


def test_several_ranges_come_as_multipart(agent, logfile):
    r = agent.call("GET", logfile, headers={"Range": "bytes=0-1,8-9"})
    assert r[0] == 206
    m = re.fullmatch(r"multipart/byteranges; boundary=(\w+)", ctype(r))
    assert m
    b = m.group(1)
    assert r[2] == ("--%s\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/octet-stream"
                    "\r\n\r\n01\r\n--%s\r\nContent-Range: bytes 8-9/10\r\nContent-Type: "
                    "application/octet-stream\r\n\r\n89\r\n--%s--\r\n" % (b, b, b)).encode()


@pytest.mark.parametrize("path", ["/discovery/logfile/x/y.log", "/discovery/logfile/k/nope.log",
                                  "/discovery/logfile/k/..", "/discovery/logfile/k"])
def test_missing_log_files(agent, logfile, path):
    r = agent.call("GET", path)
    if path == "/discovery/logfile/k":  # not a route at all
        assert r[0] == 404 and json.loads(text(r))["code"] == "PAGE_NOT_FOUND"
    else:
        assert (r[0], text(r)) == (404, "File Not Found")


def test_a_folder_is_not_downloaded(agent, logfile):
    os.makedirs(agent.path("data", "k", "logs", "sub"), exist_ok=True)
    r = agent.call("GET", "/discovery/logfile/k/sub")
    assert (r[0], text(r)) == (404, "File Not Found")


def test_log_tail(agent):
    path = agent.path("log", "pelorin.log")
    with open(path, "rb") as f:
        whole = f.read()
    assert len(whole) > 40
    r = agent.call("GET", "/partServerlogfile/40")
    assert r[0] == 200 and ctype(r) == "text/plain; charset=utf-8"
    assert r[2] == whole[-40:]
    r = agent.call("GET", "/partServerlogfile/%d" % (len(whole) + 1000))
    assert r[2] == whole
    r = agent.call("GET", "/partServerlogfile/0")
    assert (r[0], r[2]) == (200, b"")
    for bad in ("abc", "-1", "1.5", "99999999999999999999"):
        r = agent.call("GET", "/partServerlogfile/" + bad)
        assert (r[0], text(r)) == (400, "Invalid byte count")


def test_log_routes_need_a_token(agent):
    for path in ("/partServerlogfile/10", "/serverlogfiles/logs.zip", "/discovery/logfile/k/a.log",
                 "/v1/db/discovery/buckets"):
        assert agent.request("GET", path)[0] == 401


def test_certificate_download_is_open(agent):
    cert = agent.path("config", "ssl", "certificates", "pelorin.pem")
    if os.path.exists(cert):
        os.remove(cert)
    r = agent.request("GET", "/getCert")
    assert (r[0], text(r)) == (404, "Certficate file Not Found")
    with open(cert, "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\n")
    r = agent.request("GET", "/getCert")
    assert r[0] == 200 and r[2] == b"-----BEGIN CERTIFICATE-----\n"
    download_headers_ok(r, "pelorin.pem")
    os.remove(cert)


# --- store re-initialization ----------------------------------------------------------------------

def test_reinit_kv(fresh):
    a = fresh
    r = a.call("POST", "/api/users", {"name": "bob", "group": "viewer", "password": "pw1",
                                      "enabled": "true"})
    assert r[0] == 200
    old_key = text(a.call("GET", "/api/db/discovery/bucket/setting/key/key"))
    os.makedirs(a.path("data", "k"), exist_ok=True)
    with open(a.path("data", "k", "f"), "w") as f:
        f.write("x")
    a.call("POST", "/v1/db/process/bucket/extra/create")

    r = a.call("GET", "/api/reinitKV")
    assert (r[0], text(r)) == (200, '{"code":200,"message":"KV store reinitialized successfully"}')

    assert not os.path.exists(a.path("data"))
    assert json.loads(text(a.call("GET", "/v1/db/discovery/buckets"))) == [
        "cron", "jwt", "setting", "user"]
    assert json.loads(text(a.call("GET", "/v1/db/metrics/buckets"))) == [
        "cpu", "loadavg", "memory", "uptime"]
    assert json.loads(text(a.call("GET", "/v1/db/discovery/bucket/user/keys"))) == [
        "admin", "adminXMV"]
    new_key = text(a.call("GET", "/api/db/discovery/bucket/setting/key/key"))
    assert re.fullmatch("[0-9a-f]{64}", new_key) and new_key != old_key
    # "process" and "system" are kept as they were.
    assert "extra" in json.loads(text(a.call("GET", "/v1/db/process/buckets")))
    # The default users log in with the installation's passwords.
    a.login("admin", ADMIN_PW)
    a.login("adminXMV", XMV_PW)
    assert a.request("POST", "/login", {"username": "bob", "password": "pw1"})[0] == 401
