"""End-to-end runs of the real sondrel binary in a temporary installation directory."""
import json
import os
import re
import stat
import subprocess
import tempfile
import pytest

SONDREL = os.environ.get("SONDREL_BIN", "")
THRESHOLDS = {
    "cpu_thresholds": {"minor": 101, "major": 102, "critical": 103},
    "mem_thresholds": {"minor": 101, "major": 102, "critical": 103},
    "loadAvg5min_thresholds": {"minor": 1e9, "major": 2e9, "critical": 3e9},
    "fs_thresholds": {"minor": 101, "major": 102, "critical": 103},
    "fs_monitored": "^/$, ^/sondrel-e2e-not-mounted$",
}
DATE_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def run(cwd, *args, timeout=180):
    return subprocess.run([SONDREL, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, preexec_fn=lambda: os.umask(0))


@pytest.fixture
def install():
    if not SONDREL:
        pytest.skip("SONDREL_BIN not set")
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "data"))
        os.makedirs(os.path.join(d, "log"))
        with open(os.path.join(d, "data", "system_thresholds.json"), "w") as f:
            json.dump(THRESHOLDS, f, indent=4)
        with open(os.path.join(d, "data", "process_list.txt"), "w") as f:
            f.write("sondrel-e2e-absent-process\n")
        with open(os.path.join(d, "data", "port_list.txt"), "w") as f:
            f.write("1\n")
        yield d


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_full_run_writes_both_files(install):
    data = os.path.join(install, "data")
    # A longer previous file must be replaced completely.
    with open(os.path.join(data, "sondrel.json"), "w") as f:
        f.write("x" * 200000)
    r = run(install, "--displayname=e2e & <host>", "-interval", "1", "--debug")
    assert r.returncode == 0, r.stdout + r.stderr

    raw = read(os.path.join(data, "sondrel.json"))
    assert not raw.endswith(b"\n")
    assert b"e2e \\u0026 \\u003chost\\u003e" in raw
    assert raw.startswith(b'{\n  "SystemMetrics": {\n    "Displayname": ')
    doc = json.loads(raw)
    assert list(doc) == ["SystemMetrics", "NetworkMetrics", "ProcessMetrics", "CytoscapeData"]
    sm = doc["SystemMetrics"]
    assert list(sm) == ["Displayname", "CollectTime", "Uptime", "BootTime", "OS", "Platform",
                        "PlatformVer", "Hostname", "LocalIP", "cpu", "memory", "IOStats",
                        "loadAvg5min", "filesystems", "ThresholdExceeded", "RootCause"]
    assert sm["Displayname"] == "e2e & <host>"
    assert sm["OS"] == "linux"
    assert sm["CollectTime"] % 1000 == 0
    assert list(sm["cpu"]) == ["CPUPercent", "RootCause", "ThresholdExceeded"]
    assert 0 <= sm["cpu"]["CPUPercent"] <= 100
    assert list(sm["memory"]) == ["RootCause", "ThresholdExceeded", "Total", "Used", "UsedPercent"]
    assert 0 < sm["memory"]["UsedPercent"] < 100
    assert [f["Mountpoint"] for f in sm["filesystems"]] == ["/"]
    assert sm["ThresholdExceeded"] == "OK" and sm["RootCause"] == ""
    for d in sm["IOStats"] or []:
        assert not d["Name"].startswith("loop")
    assert doc["NetworkMetrics"] is None or isinstance(doc["NetworkMetrics"], list)
    assert doc["ProcessMetrics"] is None or isinstance(doc["ProcessMetrics"], list)
    assert isinstance(doc["CytoscapeData"]["nodes"], list)
    assert isinstance(doc["CytoscapeData"]["edges"], list)

    # The capture's counters sit beside it, one entry per interface captured on, in that order.
    captured = re.findall(r"^Capturing on interface: (.+)$", r.stdout, re.M)
    cstats = json.loads(read(os.path.join(data, "capture_stats.json")))
    assert list(cstats) == ["interfaces"]
    assert [i["name"] for i in cstats["interfaces"]] == captured
    for i in cstats["interfaces"]:
        assert list(i) == ["name", "received", "dropped", "ifdropped"]
        assert all(isinstance(i[k], int) and i[k] >= 0 for k in ("received", "dropped", "ifdropped"))
        assert re.search(r"^Capture on interface %s: \d+ packets received, \d+ dropped, \d+ dropped "
                         r"by the interface$" % re.escape(i["name"]), r.stdout, re.M), r.stdout

    araw = read(os.path.join(data, "alerts.json"))
    assert araw.endswith(b"}\n")
    assert araw.startswith(b'{\n "collect_time": ')
    alerts = json.loads(araw)
    assert list(alerts) == ["collect_time", "hostname", "summary", "alerts"]
    assert alerts["collect_time"] == sm["CollectTime"]
    assert alerts["hostname"] == sm["Hostname"]
    assert {"severity": "MINOR",
            "message": "No matching filesystems found for patterns: [^/sondrel-e2e-not-mounted$]"} \
        in alerts["alerts"]["host_alerts"]
    assert alerts["summary"][0]["host_severity"] == "MINOR"

    # Created files get 0666 before the umask (the test runs it with umask 0).
    assert stat.S_IMODE(os.stat(os.path.join(data, "alerts.json")).st_mode) == 0o666

    log = read(os.path.join(install, "log", "sondrel.log")).decode()
    lines = [re.sub(r"^\[[^]]+\] ", "", l) for l in log.splitlines()]
    assert lines[0] == "[INFO] Starting pelorin"
    assert lines[-1] == "[INFO] Alerts generated successfully"
    assert "[INFO] Pelorin execution completed" in lines

    # A failed run leaves both files of the previous run untouched.
    before = (raw, araw)
    with open(os.path.join(data, "system_thresholds.json"), "w") as f:
        f.write("{not json")
    r = run(install, "--interval=1")
    assert r.returncode == 1
    assert re.fullmatch(DATE_PREFIX + "Failed to collect system metrics: error parsing thresholds "
                        "from data/system_thresholds.json: .*\n", r.stderr), r.stderr
    assert (read(os.path.join(data, "sondrel.json")), read(os.path.join(data, "alerts.json"))) == before


def test_missing_data_directory_is_fatal_without_creating_it():
    if not SONDREL:
        pytest.skip("SONDREL_BIN not set")
    with tempfile.TemporaryDirectory() as d:
        r = run(d, "--debug", timeout=60)
        assert r.returncode == 1
        assert r.stdout.startswith("Error opening log file: open ")
        assert re.fullmatch(DATE_PREFIX + "Failed to collect system metrics: error opening thresholds "
                            "file data/system_thresholds.json: open data/system_thresholds.json: "
                            "no such file or directory\n", r.stderr), r.stderr
        assert not os.path.exists(os.path.join(d, "data"))


@pytest.mark.parametrize("args,first_line", [
    (["--interval=abc"], 'invalid value "abc" for flag -interval: parse error'),
    (["--interval=0"], 'invalid value "0" for flag -interval: must be a number of seconds above 0 '
                       'and at most 86400'),
    (["-nope"], "flag provided but not defined: -nope"),
    (["--displayname"], "flag needs an argument: -displayname"),
])
def test_bad_command_line_exits_2_with_usage(args, first_line):
    if not SONDREL:
        pytest.skip("SONDREL_BIN not set")
    with tempfile.TemporaryDirectory() as d:
        r = run(d, *args, timeout=60)
        assert r.returncode == 2
        lines = r.stderr.splitlines()
        assert lines[0] == first_line
        assert lines[1].startswith("Usage of ")
        assert "  -interval float" in lines
        assert r.stdout == ""


@pytest.mark.parametrize("name", ["sondrel.json", "alerts.json"])
def test_an_output_file_planted_as_a_link_is_refused_not_followed(install, name):
    data = os.path.join(install, "data")
    with tempfile.TemporaryDirectory() as elsewhere:
        target = os.path.join(elsewhere, "precious")
        with open(target, "w") as f:
            f.write("precious")
        os.symlink(target, os.path.join(data, name))
        r = run(install, "--interval=1")
        assert r.returncode == 1
        prefix = ("Failed to write combined data to file: failed to create file: "
                  if name == "sondrel.json" else "Error generating alert file: error creating "
                  "alert file: ")
        assert re.fullmatch(DATE_PREFIX + re.escape(prefix + "open data/%s: refused: a symbolic "
                                                    "link" % name) + "\n", r.stderr), r.stderr
        assert read(target) == b"precious"
        assert os.path.islink(os.path.join(data, name))


def test_a_linked_log_or_list_is_named_and_not_used(install):
    with tempfile.TemporaryDirectory() as elsewhere:
        secret = os.path.join(elsewhere, "secret")
        with open(secret, "w") as f:
            f.write("sondrel-e2e-secret-line\n")
        os.remove(os.path.join(install, "data", "process_list.txt"))
        os.symlink(secret, os.path.join(install, "data", "process_list.txt"))
        os.symlink(secret, os.path.join(install, "log", "sondrel.log"))
        r = run(install, "--interval=1", "--debug")
        assert r.returncode == 0, r.stdout + r.stderr
        assert ("Error opening log file: open %s/log/sondrel.log: refused: a symbolic link\n"
                % install) in r.stdout
        assert ("Error reading a list file, using the default list: open "
                "data/process_list.txt: refused: a symbolic link\n") in r.stdout
        assert read(secret) == b"sondrel-e2e-secret-line\n"
        for out in ("sondrel.json", "alerts.json"):
            assert b"secret-line" not in read(os.path.join(install, "data", out))
