"""Outbound calls of the real agent never hold the API's request workers."""
import json
import socket
import threading
import time

from test_admin_api import ADMIN_PW, Agent, pytestmark  # noqa: F401 (skip marker)


class BlackHole:
    """Accepts connections on 127.0.0.1 and never answers on them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def test_integrator_checks_on_a_black_hole_leave_login_and_ping_free(tmp_path):
    hole = BlackHole()
    agent = Agent(tmp_path)
    try:
        body = ";".join(json.dumps({"endPointName": "hole%d" % i, "jwt": "t",
                                    "endPoint": "127.0.0.1:%d" % hole.port}) for i in range(2))
        replies = []

        def check():
            replies.append(agent.call("POST", "/checkConnectIntegrators", body, token="viewer"))

        checks = [threading.Thread(target=check) for _ in range(10)]
        for t in checks:
            t.start()
        # Every check of every request is waiting at the peer at once.
        end = time.monotonic() + 30
        while len(hole.conns) < 20 and time.monotonic() < end:
            time.sleep(0.05)
        assert len(hole.conns) >= 20

        # Meanwhile the API answers as usual, before any of the checks has.
        for _ in range(3):
            assert agent.request("GET", "/ping")[0] == 200
            agent.login("admin", ADMIN_PW)
        assert replies == []
        assert all(t.is_alive() for t in checks)

        for t in checks:
            t.join(120)
        assert len(replies) == 10
        for status, _, text in replies:
            assert status == 200
            assert text.decode() == (
                "<span uk-icon='icon: warning'></span> Failed to reach integrator <b>hole0</b><br>"
                "<span uk-icon='icon: warning'></span> Failed to reach integrator <b>hole1</b><br>")
    finally:
        agent.stop()
        hole.close()
