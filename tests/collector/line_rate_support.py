"""Full-speed TCP between two network namespaces made here, joined by a veth pair with its
offloads left as the kernel sets them: iperf3 sends, and a capture in the receiving namespace
measures the same seconds. Shared by test_sondrel_line_rate.py and bench/line_rate_bench.py.

The capture's window is found on the clock of this process: the collector's capture threads end
just after its deadline, so the window is the interval's seconds up to the moment its thread count
falls back to one; iperf3 prints each tenth of a second as it ends (--forceflush). The figure
iperf3 "sent" for the window is the sum of the bits of the tenths that end inside it, over their
span.
"""
import contextlib
import json
import os
import re
import subprocess
import tempfile
import threading
import time

PORT = 5201
INTERVAL_LINE = re.compile(r"^\[\s*\d+\]\s+([\d.]+)-([\d.]+)\s+sec\s+[\d.]+\s+\w*Bytes\s+"
                           r"([\d.]+)\s+Kbits/sec")


def sh(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True)


@contextlib.contextmanager
def veth_pair():
    """Two namespaces, lrc-<pid> (sender) and lrs-<pid> (receiver), with a veth pair between them.
    Yields a dict with the names and addresses."""
    pid = os.getpid()
    net = "10.%d.%d" % (200 + pid % 50, pid % 250)
    p = {"client_ns": "lrc-%d" % pid, "server_ns": "lrs-%d" % pid,
         "client_if": "lrc%d" % (pid % 100000), "server_if": "lrs%d" % (pid % 100000),
         "client_ip": net + ".1", "server_ip": net + ".2"}
    sh("ip", "netns", "add", p["client_ns"])
    try:
        sh("ip", "netns", "add", p["server_ns"])
        sh("ip", "-n", p["client_ns"], "link", "add", p["client_if"], "type", "veth", "peer",
           "name", p["server_if"], "netns", p["server_ns"])
        for side in ("client", "server"):
            ns = p[side + "_ns"]
            sh("ip", "-n", ns, "addr", "add", p[side + "_ip"] + "/24", "dev", p[side + "_if"])
            sh("ip", "-n", ns, "link", "set", p[side + "_if"], "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        yield p
    finally:
        sh("ip", "netns", "del", p["client_ns"], check=False)
        sh("ip", "netns", "del", p["server_ns"], check=False)


@contextlib.contextmanager
def busy_elsewhere(cpu):
    """A process spinning on every processor but `cpu` for as long as the block lasts."""
    procs = [subprocess.Popen(["taskset", "-c", str(c), "/bin/sh", "-c", "while :; do :; done"])
             for c in sorted(os.sched_getaffinity(0)) if c != cpu]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
            p.wait()


class Iperf:
    """iperf3 from the sending namespace to a one-off server in the receiving one, both kept to
    `cpu`; every tenth of a second is recorded with the time it was printed."""

    def __init__(self, pair, cpu, seconds=60):
        self.tenths = []  # (printed at, start, end, bits)
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", pair["server_ns"], "taskset", "-c", str(cpu), "iperf3", "-s",
             "-1", "-B", pair["server_ip"], "-p", str(PORT)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not sh("ip", "netns", "exec", pair["server_ns"], "ss", "-ltnH",
                     "sport = :%d" % PORT).stdout.strip():
            assert time.monotonic() < deadline, "iperf3 server did not listen"
            time.sleep(0.05)
        self.client = subprocess.Popen(
            ["ip", "netns", "exec", pair["client_ns"], "taskset", "-c", str(cpu), "iperf3", "-c",
             pair["server_ip"], "-p", str(PORT), "-t", str(seconds), "-i", "0.1", "-f", "k",
             "--forceflush"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.client.stdout:
            at = time.monotonic()
            m = INTERVAL_LINE.match(line)
            if m:
                start, end, kbps = float(m.group(1)), float(m.group(2)), float(m.group(3))
                self.tenths.append((at, start, end, kbps * 1000 * (end - start)))

    def sent_rate(self, t0, t1):
        """Bits per second iperf3 sent in the tenths printed within [t0, t1]."""
        inside = [t for t in self.tenths if t0 + 0.05 < t[0] <= t1 + 0.05]
        assert len(inside) >= 5, "iperf3 reported too little of the window: %r" % self.tenths[-3:]
        return sum(t[3] for t in inside) / sum(t[2] - t[1] for t in inside)

    def stop(self):
        for p in (self.client, self.server):
            if p.poll() is None:
                p.kill()
            p.wait()
        self.reader.join(timeout=5)


def capture_end(proc):
    """Waits for the process to end; returns the time its capture threads ended (the first moment
    its thread count fell back to one after being more), or None."""
    started, ended = False, None
    while proc.poll() is None:
        try:
            threads = len(os.listdir("/proc/%d/task" % proc.pid))
        except OSError:
            break
        if threads > 1:
            started = True
        elif started and ended is None:
            ended = time.monotonic()
        time.sleep(0.002)
    return ended


def stamp_lines(proc, marker):
    """Reads the process's output lines; returns (all lines, time the first line holding `marker`
    was read)."""
    lines, seen = [], None
    for line in proc.stdout:
        if seen is None and marker in line:
            seen = time.monotonic()
        lines.append(line)
    return lines, seen


def collector_dir(root):
    d = os.path.join(root, "collector")
    os.makedirs(os.path.join(d, "data"))
    levels = {"minor": 1e9, "major": 2e9, "critical": 3e9}
    with open(os.path.join(d, "data", "system_thresholds.json"), "w") as f:
        json.dump({"cpu_thresholds": levels, "mem_thresholds": levels,
                   "loadAvg5min_thresholds": levels, "fs_thresholds": levels,
                   "fs_monitored": "^/$"}, f)
    with open(os.path.join(d, "data", "process_list.txt"), "w") as f:
        f.write("iperf3\n")
    with open(os.path.join(d, "data", "port_list.txt"), "w") as f:
        f.write("%d\n" % PORT)
    return d


def measure_collector(sondrel, pair, interval=5, cpu=0, busy=False):
    """One collector run in the receiving namespace while iperf3 sends at full speed, kept to
    processor `cpu` (with `busy`, spinning processes hold every other one). Returns a dict:
    ratio (collector's figure / iperf3's), the two rates in bit/s, the collector's capture
    counters and its output."""
    with tempfile.TemporaryDirectory(prefix="sondrel-line-rate-") as root, \
            (busy_elsewhere(cpu) if busy else contextlib.nullcontext()):
        d = collector_dir(root)
        iperf = Iperf(pair, cpu)
        try:
            time.sleep(1)  # past the slow start
            with tempfile.TemporaryFile(mode="w+") as out:
                proc = subprocess.Popen(
                    ["ip", "netns", "exec", pair["server_ns"], sondrel, "--interval=%d" % interval],
                    cwd=d, stdout=out, stderr=subprocess.STDOUT, text=True)
                t1 = capture_end(proc)
                code = proc.wait(timeout=120)
                out.seek(0)
                lines = out.readlines()
            assert code == 0, "".join(lines)
            assert t1 is not None, "the capture threads were never seen\n" + "".join(lines)
            # The threads end after a grace of the read timeout (0.1 s) past the deadline.
            t1 -= 0.1
            sent = iperf.sent_rate(t1 - interval, t1)
        finally:
            iperf.stop()
        with open(os.path.join(d, "data", "sondrel.json")) as f:
            doc = json.load(f)
        kbps = sum(c["Bandwidth"] for c in doc["NetworkMetrics"] or []
                   if c["Process"] == "iperf3")
        stats = None
        path = os.path.join(d, "data", "capture_stats.json")
        if os.path.exists(path):
            with open(path) as f:
                stats = json.load(f)
        measured = kbps * 1000
        return {"ratio": measured / sent, "measured": measured, "sent": sent,
                "stats": stats, "output": "".join(lines)}


def measure_bare(bare, pair, interval=5, cpu=0, busy=False):
    """The same traffic read by a bare pcap_next_ex loop (bench/bare_capture.cpp) instead."""
    with (busy_elsewhere(cpu) if busy else contextlib.nullcontext()):
        iperf = Iperf(pair, cpu)
        try:
            time.sleep(1)
            proc = subprocess.Popen(
                ["ip", "netns", "exec", pair["server_ns"], bare, pair["server_if"], str(interval)],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
            lines, t0 = stamp_lines(proc, "capturing")
            assert proc.wait(timeout=120) == 0, "".join(lines)
            sent = iperf.sent_rate(t0, t0 + interval)
        finally:
            iperf.stop()
        m = re.search(r"^bytes (\d+) packets (\d+) dropped (\d+)", "".join(lines), re.M)
        assert m, "".join(lines)
        measured = int(m.group(1)) * 8 / interval
        return {"ratio": measured / sent, "measured": measured, "sent": sent,
                "dropped": int(m.group(3)), "output": "".join(lines)}
