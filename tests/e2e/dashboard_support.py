"""The pieces the dashboard's browser tests and its benchmark share: an agent in a temporary
installation folder whose collector is a stand-in that replays prepared output files, and a headless
Chromium driven by Selenium."""
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PASSWORD = "Dash-board-Pass1"

# The flags that work on this kind of machine: no sandbox (root), no GPU, nothing that calls out.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars", "--lang=en-US"]


def browser_missing():
    """Why the browser tests cannot run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/install-deps)"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(path):
            return "%s is not installed (scripts/install-deps)" % path
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """The real agent in its own installation folder. Its `sondrel` is a stand-in that copies
    replay/sondrel.json and replay/alerts.json into data/ and ends at once."""

    def __init__(self, binary, root, https=False, name="dash"):
        self.dir = os.path.join(root, "inst")
        self.replay = os.path.join(self.dir, "replay")
        os.makedirs(os.path.join(self.dir, "data"))
        os.makedirs(self.replay)
        shutil.copy2(binary, os.path.join(self.dir, "ardentis"))
        self.port = free_port()
        self.https = https
        with open(os.path.join(self.dir, "ardentis.json"), "w") as f:
            json.dump({"name": name, "PortAPI": str(self.port), "webserver": "127.0.0.1:1",
                       "HTTPS": "true" if https else "false",
                       "initialAdminPassword": PASSWORD}, f)
        with open(os.path.join(self.dir, "sondrel"), "w") as f:
            f.write("#!/bin/sh\ncp replay/sondrel.json data/sondrel.json\n"
                    "cp replay/alerts.json data/alerts.json\n")
        os.chmod(os.path.join(self.dir, "sondrel"), 0o755)
        self.proc = None
        self.token = None
        self.stderr_path = os.path.join(root, "agent.stderr")

    @property
    def base(self):
        return "%s://127.0.0.1:%d" % ("https" if self.https else "http", self.port)

    def start(self):
        err = open(self.stderr_path, "a")
        self.proc = subprocess.Popen([os.path.join(self.dir, "ardentis"), "run"], cwd="/",
                                     stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        deadline = time.time() + 120
        while True:
            try:
                if self.request("GET", "/ping", auth=False, timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            assert self.proc.poll() is None, self.errors()
            assert time.time() < deadline, "the agent did not answer"
            time.sleep(0.2)
        status, body = self.request("POST", "/login", auth=False,
                                    body={"username": "admin", "password": PASSWORD})
        assert status == 200, body
        self.token = json.loads(body)["token"]

    def request(self, method, path, body=None, auth=True, timeout=60):
        if self.https:
            c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                            context=ssl._create_unverified_context())
        else:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"}
            if auth:
                headers["Authorization"] = "Bearer " + self.token
            if body is not None and not isinstance(body, str):
                body = json.dumps(body)
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            c.close()

    def push_settings(self, **changes):
        status, record = self.request("GET", "/api/setting")
        assert status == 200, record
        settings = json.loads(record) if record.strip() else {}
        settings.update(changes)
        status, body = self.request("POST", "/setsetting", body=settings)
        assert status == 200, body

    def replay_run(self, metrics, alerts):
        """One discovery run whose collector writes these two documents."""
        with open(os.path.join(self.replay, "sondrel.json"), "w") as f:
            json.dump(metrics, f, indent=2)
        with open(os.path.join(self.replay, "alerts.json"), "w") as f:
            json.dump(alerts, f, indent=1)
            f.write("\n")
        status, body = self.request("GET", "/runDiscovery", timeout=120)
        assert (status, body) == (200, "OK"), (status, body, self.log()[-2000:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        path = os.path.join(self.dir, "log", "pelorin.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def errors(self):
        return open(self.stderr_path, errors="replace").read()


def chromium(width=1280, height=800):
    """A fresh headless Chromium with its own profile folder; its console is kept."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="ardentis-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile,
                                  "--window-size=%d,%d" % (width, height),
                                  "--ignore-certificate-errors"]:
        opts.add_argument(flag)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(60)
    driver.profile_dir = profile
    return driver


def close(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.profile_dir, ignore_errors=True)
