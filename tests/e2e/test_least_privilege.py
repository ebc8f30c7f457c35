"""The agent as an unprivileged RunUser, and the collector capturing through file capabilities only.

Needs root (to create the user, the namespace and the file capabilities); skipped otherwise.
Packets are captured inside a network namespace the test creates, never on the host's interfaces.
"""
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
import urllib.request

import pytest

BIN = os.environ.get("ARDENTIS_BIN", "")
SONDREL = os.environ.get("SONDREL_BIN", "")
USER = "ardentis-lp-test"
CAPS = "cap_net_raw,cap_net_admin,cap_sys_ptrace,cap_dac_read_search+ep"

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not BIN or not SONDREL or shutil.which("setcap") is None,
    reason="needs root, setcap and both binaries")


@pytest.fixture(scope="module")
def user():
    created = False
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        USER], check=True)
        created = True
    yield pwd.getpwnam(USER)
    if created:
        subprocess.run(["userdel", USER], check=False)


@pytest.fixture
def inst(user):
    d = tempfile.mkdtemp(prefix="ardentis-lp-")
    os.chmod(d, 0o755)
    shutil.copy2(BIN, os.path.join(d, "ardentis"))
    shutil.copy2(SONDREL, os.path.join(d, "sondrel"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def netns():
    """A namespace holding one end of a veth pair named lpt1 (a name the collector does not skip)."""
    name = "ardentis-lp-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "link", "add", "lpt0", "type", "veth", "peer", "name", "lpt1",
                        "netns", name], check=True)
        subprocess.run(["ip", "-n", name, "link", "set", "lpt1", "up"], check=True)
        subprocess.run(["ip", "link", "set", "lpt0", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "link", "del", "lpt0"], check=False, capture_output=True)
        subprocess.run(["ip", "netns", "del", name], check=False)


def collector_dir(root, user):
    d = os.path.join(root, "collector")
    os.makedirs(os.path.join(d, "data"))
    os.makedirs(os.path.join(d, "log"))
    thresholds = {k: {"minor": 101, "major": 102, "critical": 103}
                  for k in ("cpu_thresholds", "mem_thresholds", "fs_thresholds")}
    thresholds["loadAvg5min_thresholds"] = {"minor": 1e9, "major": 2e9, "critical": 3e9}
    thresholds["fs_monitored"] = "^/$"
    with open(os.path.join(d, "data", "system_thresholds.json"), "w") as f:
        json.dump(thresholds, f)
    with open(os.path.join(d, "data", "process_list.txt"), "w") as f:
        f.write("lp-absent-process\n")
    with open(os.path.join(d, "data", "port_list.txt"), "w") as f:
        f.write("1\n")
    for root_dir, dirs, files in os.walk(d):
        for n in dirs + files + ["."]:
            os.chown(os.path.join(root_dir, n), user.pw_uid, user.pw_gid)
    return d


def run_collector_as_user(exe, cwd, ns, user):
    return subprocess.run(
        ["ip", "netns", "exec", ns, "setpriv", "--reuid=%d" % user.pw_uid,
         "--regid=%d" % user.pw_gid, "--init-groups", exe, "--interval=1"],
        cwd=cwd, capture_output=True, text=True, timeout=120)


def install_collector(exe, user):
    """As the package installs it: root:<run user's group> 0750, then the capabilities (a change
    of owner drops them)."""
    os.chown(exe, 0, user.pw_gid)
    os.chmod(exe, 0o750)
    subprocess.run(["setcap", CAPS, exe], check=True)


def test_collector_captures_as_plain_user_only_through_its_file_capabilities(inst, user, netns):
    d = collector_dir(inst, user)
    exe = os.path.join(inst, "sondrel")
    install_collector(exe, user)
    r = run_collector_as_user(exe, d, netns, user)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Capturing on interface: lpt1" in r.stdout, r.stdout
    with open(os.path.join(d, "data", "sondrel.json")) as f:
        assert "NetworkMetrics" in json.load(f)

    # The run user's group may execute it, any other local user not at all. (Plain set*id calls
    # before exec: the execute permission is what is checked here.)
    def exec_as(account, groups):
        return subprocess.run([exe, "--no-such-flag"], cwd=d, user=account.pw_uid,
                              group=account.pw_gid, extra_groups=groups, capture_output=True,
                              timeout=60)
    exec_as(user, [])
    nobody = pwd.getpwnam("nobody")
    with pytest.raises(PermissionError):
        exec_as(nobody, [])

    # The same program without the capabilities cannot open the capture.
    plain = os.path.join(inst, "sondrel-plain")
    shutil.copy2(SONDREL, plain)
    r = run_collector_as_user(plain, d, netns, user)
    # The run does not fail: it goes on without the capture.
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Error opening device lpt1" in r.stdout, r.stdout
    assert "Capturing on interface: lpt1" not in r.stdout


SECRET = "lp-root-only-secret-line"
CAP_BITS = {"cap_net_admin": 12, "cap_net_raw": 13, "cap_sys_ptrace": 19,
            "cap_dac_read_search": 2}


def task_caps(pid):
    """(effective, permitted) of every thread of a running process."""
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, task)) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        out.append((int(fields["CapEff"], 16), int(fields["CapPrm"], 16)))
    return out


def run_watching_caps(cmd, cwd):
    """Runs the collector and samples the capability sets of its threads whenever it has more than
    one, that is while its capture threads run (once the exec chain of ip netns exec and setpriv
    has reached it)."""
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = []
    while p.poll() is None:
        try:
            with open("/proc/%d/comm" % p.pid) as f:
                if f.read().strip() == "sondrel":
                    sets = task_caps(p.pid)
                    if len(sets) > 1:
                        seen.append(sets)
        except (OSError, KeyError):
            pass
        time.sleep(0.02)
    out, err = p.communicate(timeout=120)
    return subprocess.CompletedProcess(cmd, p.returncode, out, err), seen


def all_output(d, r):
    """Everything a run leaves: its two streams, every file under data/ and log/."""
    texts = [r.stdout, r.stderr]
    for sub in ("data", "log"):
        for root_dir, _, files in os.walk(os.path.join(d, sub)):
            for n in files:
                path = os.path.join(root_dir, n)
                if not os.path.islink(path):
                    with open(path, errors="replace") as f:
                        texts.append(f.read())
    return "\n".join(texts)


def test_capped_collector_refuses_planted_inputs_and_holds_no_capability_in_effect(
        inst, user, netns):
    d = collector_dir(inst, user)
    exe = os.path.join(inst, "sondrel")
    install_collector(exe, user)
    # A file only root may read, linked where the agent's process list belongs (a script action
    # can do that as the run user), and a port list that root put there.
    secret = os.path.join(inst, "root-only")
    with open(secret, "w") as f:
        f.write(SECRET + "\n")
    os.chmod(secret, 0o600)
    lst = os.path.join(d, "data", "process_list.txt")
    os.remove(lst)
    os.symlink(secret, lst)
    os.lchown(lst, user.pw_uid, user.pw_gid)
    os.chown(os.path.join(d, "data", "port_list.txt"), 0, 0)

    r, seen = run_watching_caps(
        ["ip", "netns", "exec", netns, "setpriv", "--reuid=%d" % user.pw_uid,
         "--regid=%d" % user.pw_gid, "--init-groups", exe, "--interval=2", "--debug"], d)
    assert r.returncode == 0, r.stdout + r.stderr
    assert ("Error reading a list file, using the default list: open data/process_list.txt: "
            "refused: a symbolic link\n") in r.stdout
    assert ("Error reading a list file, using the default list: open data/port_list.txt: "
            "refused: owned by uid 0, not by the run user (uid %d)\n" % user.pw_uid) in r.stdout
    assert SECRET not in all_output(d, r)
    with open(os.path.join(d, "log", "sondrel.log")) as f:
        assert "refused: a symbolic link" in f.read()
    # The capture still opened, through the capability raised for it alone.
    assert "Capturing on interface: lpt1" in r.stdout, r.stdout
    # While it captured, every thread of the collector (the waiting main thread and the capture
    # thread) held its capabilities permitted and none in effect.
    wanted = sum(1 << CAP_BITS[c] for c in CAP_BITS)
    assert seen, "the capture ended before it could be looked at"
    assert all(eff == 0 and prm == wanted for sets in seen for eff, prm in sets), seen


def test_capped_collector_still_reads_another_users_process(inst, user, netns):
    """The reads that need a capability get it: another user's I/O counters and an executable the
    run user may not read. The plain copy shows what the capabilities are for."""
    d = collector_dir(inst, user)
    exe = os.path.join(inst, "sondrel")
    install_collector(exe, user)
    src = os.path.join(inst, "watched.c")
    with open(src, "w") as f:
        f.write("#include <unistd.h>\nint main(void) { for (;;) pause(); }\n")
    watched = os.path.join(inst, "lp-watched")
    subprocess.run(["gcc", "-o", watched, src], check=True)
    os.chmod(watched, 0o711)  # root's, executable but not readable by others
    levels = {"minor": 1e12, "major": 2e12, "critical": 3e12}
    with open(os.path.join(d, "data", "process_thresholds.json"), "w") as f:
        json.dump({"procThresholds": [{"lp-watched": {
            k: levels for k in ("cpu_thresholds", "mem_thresholds", "swap_thresholds",
                                "iostatRead_thresholds", "iostatWrite_thresholds")}}]}, f)
    with open(os.path.join(d, "data", "process_list.txt"), "w") as f:
        f.write("lp-watched\n")
    for n in ("process_thresholds.json", "process_list.txt"):
        os.chown(os.path.join(d, "data", n), user.pw_uid, user.pw_gid)
    proc = subprocess.Popen([watched])  # root's process
    try:
        def record(r):
            assert r.returncode == 0, r.stdout + r.stderr
            with open(os.path.join(d, "data", "sondrel.json")) as f:
                doc = json.load(f)
            return next(p for p in doc["ProcessMetrics"] if p["PID"] == proc.pid)

        r = run_collector_as_user(exe, d, netns, user)
        rec = record(r)
        assert "failed to fetch I/O counters" not in r.stderr, r.stderr
        assert "Current I/O: ReadBytes=" in r.stdout
        assert rec["Compiler"] == "C++", r.stderr
        assert "Error opening ELF file" not in r.stderr

        plain = os.path.join(inst, "sondrel-plain")
        shutil.copy2(SONDREL, plain)
        r = run_collector_as_user(plain, d, netns, user)
        rec = record(r)
        assert "Error: failed to fetch I/O counters: open /proc/%d/io: permission denied" \
            % proc.pid in r.stderr, r.stderr
        assert rec["Compiler"] == "Unknown"
    finally:
        proc.kill()
        proc.wait()


def status_field(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1:]
    return []


def test_agent_started_as_root_runs_as_the_run_user(inst, user):
    port = 18000 + os.getpid() % 1000
    with open(os.path.join(inst, "ardentis.json"), "w") as f:
        json.dump({"name": "lp", "RunUser": USER, "PortAPI": str(port),
                   "initialAdminPassword": "lp-admin-pass", "webserver": "127.0.0.1:1"}, f)
    log = open(os.path.join(inst, "stderr"), "w")
    p = subprocess.Popen([os.path.join(inst, "ardentis"), "run"], cwd="/", stdout=log, stderr=log)
    try:
        deadline = time.time() + 60
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/ping" % port, timeout=2) as r:
                    assert r.read() == b'{"message":"pong"}'
                break
            except OSError:
                assert time.time() < deadline and p.poll() is None, open(log.name).read()
                time.sleep(0.2)
        # Real, effective, saved and file-system ids are all the run user's; no capability left.
        uid = str(user.pw_uid)
        assert status_field(p.pid, "Uid") == [uid] * 4
        assert status_field(p.pid, "Gid") == [str(user.pw_gid)] * 4
        assert int(status_field(p.pid, "CapEff")[0], 16) == 0
        assert int(status_field(p.pid, "CapPrm")[0], 16) == 0
        # Everything the agent created or keeps is its own.
        for sub in ["config/sec", "dbs", "log", "data"]:
            for root_dir, dirs, files in os.walk(os.path.join(inst, sub)):
                for n in dirs + files:
                    st = os.lstat(os.path.join(root_dir, n))
                    assert st.st_uid == user.pw_uid, os.path.join(root_dir, n)
    finally:
        p.terminate()
        p.wait(timeout=60)
        log.close()


def test_unknown_run_user_ends_the_service_before_it_starts(inst):
    with open(os.path.join(inst, "ardentis.json"), "w") as f:
        json.dump({"name": "lp", "RunUser": "no-such-user-ardentis", "PortAPI": "1"}, f)
    r = subprocess.run([os.path.join(inst, "ardentis"), "run"], cwd="/", capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout == ("==> Error cannot run as user no-such-user-ardentis: "
                        "unknown user no-such-user-ardentis\n")
    assert not os.path.exists(os.path.join(inst, "dbs", "discovery.db"))
