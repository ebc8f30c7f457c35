"""The verbs register and migrate of the built agent against a fake webserver on 127.0.0.1."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PONG = '{"message":"pong"}'


class Webserver:
    def __init__(self, tmp, routes, cert=None, key=None):
        self.log = tmp / "requests.jsonl"
        args = ["/usr/bin/python3", str(HERE / "fake_webserver.py"), str(self.log), json.dumps(routes)]
        if cert:
            args += [str(cert), str(key)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.endpoint = f"127.0.0.1:{self.port}"

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines() if l]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def agent(tmp_path):
    """A copy of the agent in its own installation directory, with a configuration file."""
    install = tmp_path / "install"
    install.mkdir()
    shutil.copy(os.environ["ARDENTIS_BIN"], install / "ardentis")

    def run(config, *args):
        (install / "ardentis.json").write_text(json.dumps(config))
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        return subprocess.run([str(install / "ardentis"), *args], capture_output=True, text=True,
                              timeout=300, cwd=install, env=env)
    run.install = install
    return run


def make_cert(tmp):
    cert, key = tmp / "ws.pem", tmp / "ws.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=webserver", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def test_register_unreachable_webserver(agent):
    ep = f"127.0.0.1:{closed_port()}"
    r = agent({"name": "web01"}, "register", ep)
    assert f"\n=> self pre-registering ardentis web01 at the webserver: {ep} / status: Failed\n" in r.stdout
    assert "Make sure that component can reach the Webserver API endpoint.\n" in r.stdout


def test_register_refuses_bad_end_point(agent):
    r = agent({}, "register", "10.0.0.5")
    assert ("Webserver endPoint '10.0.0.5' is not valid: Should be of type "
            "<ipAddress>:<portNumber>.\n") in r.stdout


def test_migrate_without_token(agent):
    r = agent({}, "migrate")
    assert r.stdout.endswith("You need to provide a JWT token to perform this action.")


@pytest.mark.parametrize("reply,status,expected", [
    ("Success", 200, "\n=> SUCCESS: To enabled communication between this component and the "
                     "webserver, you need to update that component IP/port number and reload the "
                     "webserver's certificates store."),
    ("Stored elsewhere", 201, "\n=> You need to copy this component certificate manually on the "
                              "webserver certificates folder.\n=> To enabled communication"),
    ("bad token", 401, "\n=> ERROR: sending new self-signed certificate failed with error: bad token"),
])
def test_migrate_https_sends_a_new_certificate(agent, tmp_path, reply, status, expected):
    cert, key = make_cert(tmp_path)
    ws = Webserver(tmp_path, {"/ping": {"body": PONG},
                              "/selfRegisterNewCert": {"status": status, "body": reply}}, cert, key)
    try:
        certs = agent.install / "config/ssl/certificates"
        certs.mkdir(parents=True)
        shutil.copy(cert, certs / "webserver.pem")
        old = certs / "pelorin.pem"
        old.write_text("old certificate")
        r = agent({"HTTPS": "true", "name": "web01"}, "migrate", ws.endpoint, "tok-9")
        assert expected in r.stdout, r.stdout
        new = old.read_text()
        assert new.startswith("-----BEGIN CERTIFICATE-----")
        assert oct(old.stat().st_mode & 0o777) == "0o600"
        reqs = ws.requests()
        assert [q["path"] for q in reqs] == ["/ping", "/selfRegisterNewCert/pelorin/web01"]
        sent = reqs[1]
        assert dict(sent["headers"]).get("Authorization") == "Bearer tok-9"
        assert sent["body"] == new
        assert "tok-9" not in r.stdout and "tok-9" not in r.stderr
    finally:
        ws.stop()


def test_migrate_with_configured_webserver_and_token_only(agent, tmp_path):
    cert, key = make_cert(tmp_path)
    ws = Webserver(tmp_path, {"/ping": {"body": PONG},
                              "/selfRegisterNewCert": {"body": "Success"}}, cert, key)
    try:
        certs = agent.install / "config/ssl/certificates"
        certs.mkdir(parents=True)
        shutil.copy(cert, certs / "webserver.pem")
        r = agent({"HTTPS": "true", "name": "web01", "webserver": ws.endpoint}, "migrate", "tok")
        assert "=> SUCCESS:" in r.stdout
    finally:
        ws.stop()


def test_migrate_untrusted_webserver_is_not_reached(agent, tmp_path):
    cert, key = make_cert(tmp_path)
    ws = Webserver(tmp_path, {"/ping": {"body": PONG}}, cert, key)
    try:
        r = agent({"HTTPS": "true", "name": "web01"}, "migrate", ws.endpoint, "tok")
        assert "Make sure that component can reach the Webserver API endpoint.\n" in r.stdout
    finally:
        ws.stop()


def test_migrate_http_ping_without_pong(agent, tmp_path):
    ws = Webserver(tmp_path, {"/ping": {"body": ""}})
    try:
        r = agent({"name": "web01"}, "migrate", ws.endpoint, "tok")
        assert "Make sure that component can reach the Webserver API endpoint.\n" in r.stdout
        assert not (agent.install / "config/ssl/certificates/pelorin.pem").exists()
    finally:
        ws.stop()
