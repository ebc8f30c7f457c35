"""The agent's command-line verbs run against the real binary in a temporary installation folder.

The host's systemd is never touched: tests that need "no service manager" are skipped where systemd
runs, and tests that install a unit point the unit folder and systemctl at a temporary folder and a
recording script (ARDENTIS_SYSTEMD_DIR, ARDENTIS_SYSTEMCTL).
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

BIN = os.environ.get("ARDENTIS_BIN", "")
DISPLAY = "Kelvoran ardentis"
NO_SYSTEMD = "systemd is not running on this host"
SYSTEMD_RUNNING = os.path.isdir("/run/systemd/system")

HELP = (
    "Kelvoran ardentis - version v1.0.0\n"
    "The ardentis is the component in charge of executing the business transaction scenarii. "
    "It bundles its own API interface.\n"
    "=== Usage:\n"
    "\thelp: to display this help usage\n"
    "\tuninstall: to uninstall the component from the Windows service. ardentis.exe uninstall\n"
    "\tinstall: to install the component as a Windows service. ardentis.exe install "
    "<webserver_ip>:<webserver_api_port>\n"
    "\tregister: to register the component to the webserver. ardentis.exe register "
    "<webserver_ip>:<webserver_api_port>\n"
    "\tmigrate: to migrate the component to a new IP address. ardentis.exe migrate "
    "<webserver_ip>:<webserver_api_port> <webserver_api_token>\n"
    "\trun: to run the component as a Windows process. ardentis.exe run\n"
    "\tstart: to start the component as a Windows service. ardentis.exe start\n"
    "\tstop: to stop the component as a Windows service. ardentis.exe stop\n"
    "\trestart: to restart the component as a Windows service. ardentis.exe restart\n"
)

NOT_VALID = ("Webserver endPoint '{}' is not valid: Should be of type "
             "<ipAddress>:<portNumber>.\n")
REACH = "Make sure that component can reach the Webserver API endpoint.\n"
TOKEN = "You need to provide a JWT token to perform this action."
COPY = "You need to copy this component certificate manually on the webserver certificates folder.\n"

pytestmark = pytest.mark.skipif(not BIN or not os.path.exists(BIN), reason="ARDENTIS_BIN not built")


class Install:
    def __init__(self, root, exe_name="ardentis"):
        self.dir = str(root / "inst")
        os.makedirs(self.dir)
        self.exe = os.path.join(self.dir, exe_name)
        shutil.copy2(BIN, self.exe)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("ARDENTIS_SYSTEM")}
        self.unit_dir = str(root / "units")
        self.systemctl_log = str(root / "systemctl.log")

    def config(self, text):
        with open(os.path.join(self.dir, "ardentis.json"), "w") as f:
            f.write(text if isinstance(text, str) else json.dumps(text))

    def fake_systemd(self):
        """Points the agent at a temporary unit folder and a systemctl that records its calls."""
        os.makedirs(self.unit_dir, exist_ok=True)
        script = os.path.join(os.path.dirname(self.unit_dir), "systemctl")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % self.systemctl_log)
        os.chmod(script, 0o755)
        self.env["ARDENTIS_SYSTEMD_DIR"] = self.unit_dir
        self.env["ARDENTIS_SYSTEMCTL"] = script

    def systemctl_calls(self):
        if not os.path.exists(self.systemctl_log):
            return []
        with open(self.systemctl_log) as f:
            return f.read().splitlines()

    def run(self, *args, timeout=60):
        return subprocess.run([self.exe, *args], cwd="/", env=self.env, capture_output=True,
                              text=True, timeout=timeout)


@pytest.fixture
def inst(tmp_path):
    i = Install(tmp_path)
    i.config({"name": "agent-1", "RunUser": "", "webserver": "127.0.0.1:1"})
    return i


def without_systemd():
    if SYSTEMD_RUNNING:
        pytest.skip("systemd runs on this host; its real manager must not be addressed")


# --- configuration checks before the verb ------------------------------------------------------

@pytest.mark.parametrize("verb", [[], ["help"], ["run"], ["install"], ["uninstall"], ["bogus"]])
def test_missing_config_ends_before_the_verb(tmp_path, verb):
    i = Install(tmp_path)
    r = i.run(*verb)
    path = os.path.join(i.dir, "ardentis.json")
    assert r.returncode == 1
    assert r.stdout == ("==> Error reading the ardentis.json config file. Error: open %s: "
                        "no such file or directory\n" % path)
    assert "level=fatal" in r.stderr and "Error reading the ardentis.json config file" in r.stderr


@pytest.mark.parametrize("text,kind,key", [
    ('{"PortAPI": 8070}', "number", "PortAPI"),
    ('{"https": true}', "bool", "HTTPS"),
    ('{"name": ["a"]}', "array", "name"),
])
def test_non_string_value_is_a_decoding_error(tmp_path, text, kind, key):
    i = Install(tmp_path)
    i.config(text)
    r = i.run("help")
    err = "json: cannot unmarshal %s into field Config.%s of type string" % (kind, key)
    assert r.returncode == 1
    assert r.stdout == (
        "==> Error decoding the ardentis.json config file. Make sure it is a json file. "
        "Error: %s\n==> Error reading the ardentis.json config file. Error: %s\n" % (err, err))


@pytest.mark.parametrize("text", ["", "not json", "[1,2]"])
def test_unreadable_json_ends_with_status_one(tmp_path, text):
    i = Install(tmp_path)
    i.config(text)
    r = i.run("help")
    assert r.returncode == 1
    assert r.stdout.startswith("==> Error decoding the ardentis.json config file.")
    assert "==> Error reading the ardentis.json config file. Error: " in r.stdout


@pytest.mark.parametrize("text", ["{}", '{"Unknown": 5, "name": "x"} trailing', "null"])
def test_help_with_acceptable_configs(tmp_path, text):
    i = Install(tmp_path)
    i.config(text)
    r = i.run("help")
    assert (r.returncode, r.stdout) == (0, HELP)


def test_config_named_after_executable_without_extension(tmp_path):
    i = Install(tmp_path, exe_name="ardentis.bin")
    i.config("{}")
    r = i.run("help")
    assert (r.returncode, r.stdout) == (0, HELP)


# --- verbs --------------------------------------------------------------------------------------

def status_line(name, endpoint, status):
    return "\n=> self pre-registering ardentis %s at the webserver: %s / status: %s\n" % (
        name, endpoint, status)


def test_verb_table_with_fake_systemd(inst):
    inst.fake_systemd()
    d = inst.dir
    cases = [
        (["help"], HELP),
        (["install", "10.0.0.5"], "Installation directory: %s.\n" % d + NOT_VALID.format("10.0.0.5")),
        (["install", "::1:8080"], "Installation directory: %s.\n" % d + NOT_VALID.format("::1:8080")),
        (["install", "fe80::1"], "Installation directory: %s.\n" % d + NOT_VALID.format("fe80::1")),
        (["install", "host:80"], "Installation directory: %s.\n" % d + NOT_VALID.format("host:80")),
        # The port is not checked: only the text before the first colon must be an address.
        (["install", "10.0.0.5:abc"],
         "Installation directory: %s.\n" % d + status_line("agent-1", "10.0.0.5:abc", "Failed") + REACH),
        (["register", "10.0.0.5"], NOT_VALID.format("10.0.0.5")),
        (["register", "127.0.0.1:1"], status_line("agent-1", "127.0.0.1:1", "Failed") + REACH),
        # Without an argument the manual-copy advice follows whenever no certificate was accepted,
        # here because no certificate step ran at all.
        (["register"], status_line("agent-1", "127.0.0.1:1", "Failed") + COPY),
        (["migrate"], TOKEN),
        (["migrate", "10.0.0.5", "tok"], NOT_VALID.format("10.0.0.5")),
        (["migrate", "127.0.0.1:1", ""], TOKEN),
        (["migrate", "127.0.0.1:1", "tok"], REACH),
        (["migrate", "tok"], ""),
        (["start"], "Service '%s' started.\n" % DISPLAY),
        (["stop"], "Service '%s' stopped.\n" % DISPLAY),
        (["restart"], "Service '%s' restarted.\n" % DISPLAY),
    ]
    for args, expected in cases:
        r = inst.run(*args)
        assert (r.returncode, r.stdout) == (0, expected), args
    # Only the start/stop/restart verbs and register's stop reached systemctl; nothing installed.
    assert not os.listdir(inst.unit_dir)
    calls = inst.systemctl_calls()
    assert "start KelvoranArdentis.service" in calls
    assert "restart KelvoranArdentis.service" in calls
    assert "enable KelvoranArdentis.service" not in calls


def test_install_writes_and_enables_the_unit_then_uninstall_removes_it(inst):
    inst.config({"RunUser": "svc-user", "name": "agent-1"})
    inst.fake_systemd()
    r = inst.run("install")
    assert r.returncode == 0
    assert r.stdout == ("Installation directory: %s.\n" % inst.dir
                        + status_line("agent-1", "", "Failed")
                        + "You are running on Windows\nService '%s' installed.\n" % DISPLAY)
    unit_path = os.path.join(inst.unit_dir, "KelvoranArdentis.service")
    with open(unit_path) as f:
        unit = f.read().splitlines()
    assert "User=svc-user" in unit
    assert "WorkingDirectory=%s" % inst.dir in unit
    assert "ExecStart=%s run" % inst.exe in unit
    assert "WantedBy=multi-user.target" in unit
    assert inst.systemctl_calls() == ["daemon-reload", "enable KelvoranArdentis.service"]

    again = inst.run("install")
    assert ("Failed to install service '%s': Init already exists: %s.\n" % (DISPLAY, unit_path)
            in again.stdout)

    for sub in ["config/sec", "data", "dbs/backup", "log", "scripts"]:
        os.makedirs(os.path.join(inst.dir, sub), exist_ok=True)
        with open(os.path.join(inst.dir, sub, "f"), "w") as f:
            f.write("x")
    r = inst.run("uninstall")
    assert (r.returncode, r.stdout) == (0, "Service '%s' removed.\n" % DISPLAY)
    assert not os.path.exists(unit_path)
    assert sorted(os.listdir(inst.dir)) == ["ardentis", "ardentis.json"]
    assert "You can now remove the install dir '%s'." % inst.dir in r.stderr


def test_unit_without_run_user_has_no_user_line(inst):
    inst.fake_systemd()
    assert inst.run("install").returncode == 0
    with open(os.path.join(inst.unit_dir, "KelvoranArdentis.service")) as f:
        assert not any(l.startswith("User=") for l in f.read().splitlines())


def test_run_user_that_cannot_go_into_a_unit_is_refused(inst):
    inst.config({"RunUser": "root\nExecStartPre=/bin/evil"})
    inst.fake_systemd()
    r = inst.run("install")
    assert "Failed to install service '%s': invalid user name" % DISPLAY in r.stdout
    assert not os.listdir(inst.unit_dir)


def test_service_manager_verbs_without_systemd(inst):
    without_systemd()
    d = inst.dir
    cases = [
        (["start"], "Failed to start service '%s': %s.\n" % (DISPLAY, NO_SYSTEMD)),
        (["stop"], "Failed to stop service '%s': %s.\n" % (DISPLAY, NO_SYSTEMD)),
        (["restart"], "Failed to restart service '%s': %s.\n" % (DISPLAY, NO_SYSTEMD)),
        (["install"], "Installation directory: %s.\n" % d + status_line("agent-1", "127.0.0.1:1", "Failed")
         + "You are running on Windows\nFailed to install service '%s': %s.\n" % (DISPLAY, NO_SYSTEMD)),
    ]
    for args, expected in cases:
        r = inst.run(*args)
        assert (r.returncode, r.stdout) == (0, expected), args
    r = inst.run("start")
    assert "level=error msg=\"Failed to start '%s': %s.\"" % (DISPLAY, NO_SYSTEMD) in r.stderr


def test_uninstall_without_systemd_still_removes_the_working_folders(inst):
    without_systemd()
    for sub in ["config/ssl/private", "data", "dbs/backup", "log", "scripts"]:
        os.makedirs(os.path.join(inst.dir, sub))
        with open(os.path.join(inst.dir, sub, "keep-me-not"), "w") as f:
            f.write("x")
    os.makedirs(os.path.join(inst.dir, "other"))
    r = inst.run("uninstall")
    assert r.returncode == 0
    assert r.stdout == ("Failed to stop service '%s': %s.\n" % (DISPLAY, NO_SYSTEMD)
                        + "Failed to remove service '%s': %s.\n" % (DISPLAY, NO_SYSTEMD))
    assert sorted(os.listdir(inst.dir)) == ["ardentis", "ardentis.json", "other"]


def wait_for(predicate, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("verb,sig", [(["run"], signal.SIGTERM), (["run"], signal.SIGINT),
                                       ([], signal.SIGTERM), (["whatever"], signal.SIGTERM)])
def test_run_until_signal(inst, tmp_path, verb, sig):
    err_path = tmp_path / "stderr"
    with open(err_path, "w") as err:
        p = subprocess.Popen([inst.exe, *verb], cwd="/", env=inst.env, stdout=subprocess.PIPE,
                             stderr=err, text=True)
    try:
        # Once initstart has run, the log goes to log/pelorin.log instead of standard error.
        log_path = os.path.join(inst.dir, "log", "pelorin.log")

        def logs():
            text = err_path.read_text()
            if os.path.exists(log_path):
                with open(log_path) as f:
                    text += f.read()
            return text

        started = wait_for(lambda: "Installation directory: " in logs())
        assert started, logs()
        # The service body works from the installation folder whatever the caller's folder.
        assert os.readlink("/proc/%d/cwd" % p.pid) == inst.dir
        p.send_signal(sig)
        out, _ = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0
    # Between the two verb lines the API prints its start banner.
    lines = out.splitlines()
    assert lines[0] == "Running from directory: %s." % inst.dir
    assert lines[-1] == "Service '%s' run." % DISPLAY
    assert all(l.startswith("KelvoranPelorin API (v1.0.0) running on ") for l in lines[1:-1])
    assert "level=info msg=\"Service '%s' run.\"" % DISPLAY in logs()


def test_agent_reads_no_outbound_test_switches():
    """Nobody who can set the service's environment can redirect the agent's connections or add a
    trusted authority (which would send the SMTP password and chat tokens elsewhere)."""
    with open(BIN, "rb") as f:
        binary = f.read()
    for switch in (b"ARDENTIS_TEST_CONNECT_TO", b"ARDENTIS_TEST_CA_FILE"):
        assert switch not in binary
