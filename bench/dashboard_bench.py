#!/usr/bin/python3
"""The dashboard in Chromium against the Release agent: the first load of /ui/ with an empty cache
(every file: bytes over the wire and milliseconds on loopback), the same load again from the cache,
and the time to draw a process page over seven days of minute samples (10,080 per metric, five
metrics), from the change of address to the charts painted.

Usage: dashboard_bench.py <bench build folder>. Figures go to stdout and, when BENCH_RESULTS is
set, to that file as name<TAB>value lines."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import dashboard_support as ds  # noqa: E402

SAMPLES = 10080  # seven days, one a minute
MINUTE = 60000
PROCESS = "nginx"
METRICS = ["cpu", "mem", "swap", "iostatRead", "iostatWrite"]


def component(text):
    """One component of a composite store key: NULs escaped, then the terminator."""
    return text.encode().replace(b"\x00", b"\x00\xff") + b"\x00\x01"


def seed_process_history(db_file, last):
    """Seven days of minute samples and a status timeline for PROCESS, written into the stopped
    agent's process store in the store's own layout (nested buckets as composite keys)."""
    import lmdb
    env = lmdb.open(db_file, subdir=False, max_dbs=0, map_size=1 << 30, lock=True)
    first = last - (SAMPLES - 1) * MINUTE
    with env.begin(write=True) as txn:
        def bucket(*path):
            for i in range(1, len(path) + 1):
                txn.put(b"".join(component(p) for p in path[:i]), b"\x00")

        def put(path, key, value):
            txn.put(b"".join(component(p) for p in path) + component(key), b"\x01" + value.encode())

        for m in METRICS:
            bucket("perf", PROCESS, m)
            bucket("change", PROCESS, m)
            for i in range(SAMPLES):
                t = first + i * MINUTE
                s = "OK" if i % 500 < 400 else "MAJOR"
                if m in ("mem", "swap"):
                    text = '{"x":%d,"y":%d,"s":"%s"}' % (t, 100 + i % 7, s)
                else:
                    text = '{"x":%d,"y":%.3f,"s":"%s"}' % (t, 12.5 + i % 13, s)
                put(("perf", PROCESS, m), str(t), text)
            periods = []
            for i in range(0, SAMPLES, 500):
                s = first + i * MINUTE
                e = first + min(i + 500, SAMPLES - 1) * MINUTE
                periods.append('{"s":%d,"e":%d,"v":"%s"}' % (s, e, "OK" if i % 1000 == 0 else "MAJOR"))
            put(("change", PROCESS, m), PROCESS, ",".join(periods))
        bucket("status", PROCESS)
        for m in METRICS:
            put(("status", PROCESS), m, "OK")
    env.close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    binary = os.path.join(build, "bin", "ardentis")
    why = ds.browser_missing()
    if why or not os.path.exists(binary):
        print("dashboard_bench: skipped (%s)" % (why or binary + " not built"))
        return
    root = tempfile.mkdtemp(prefix="ardentis-dashboard-bench-")
    agent = ds.Agent(binary, root, name="dash-bench")
    agent.start()  # makes the stores
    agent.stop()
    last = int(time.time()) * 1000
    seed_process_history(os.path.join(agent.dir, "dbs", "process.db"), last)
    agent.start()
    # One run of the stand-in collector so the process list and the other pages have content.
    with open(os.path.join(os.path.dirname(HERE), "tests", "collector", "fixtures",
                           "sondrel_full.json")) as f:
        import json
        doc = json.load(f)
    doc["ProcessMetrics"][0]["Name"] = PROCESS
    agent.replay_run(doc, {"summary": [], "alerts": {"host_alerts": [], "process_alerts": []}})

    results = {}
    d = ds.chromium()
    try:
        # First load: an empty profile, then the page and every file it loads.
        d.get(agent.base + "/ui/")
        load = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const finish = () => {
              const nav = performance.getEntriesByType('navigation')[0];
              const res = performance.getEntriesByType('resource');
              const bytes = nav.transferSize + res.reduce((n, r) => n + r.transferSize, 0);
              const body = nav.encodedBodySize + res.reduce((n, r) => n + r.encodedBodySize, 0);
              const end = Math.max(nav.loadEventEnd, ...res.map(r => r.responseEnd));
              done({bytes, body, ms: end, files: res.length + 1});
            };
            const wait = () => (!document.getElementById('login').hidden &&
                                performance.getEntriesByType('navigation')[0].loadEventEnd > 0)
                ? finish() : setTimeout(wait, 20);
            wait();""")
        results["dashboard_first_load_bytes"] = load["bytes"]
        results["dashboard_first_load_ms"] = load["ms"]
        print("first load: %d files, %d bytes on the wire (%d in bodies), %.1f ms" %
              (load["files"], load["bytes"], load["body"], load["ms"]))
        # Again, from the cache: the hashed files are not asked for.
        d.get(agent.base + "/ui/")
        again = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const wait = () => {
              const nav = performance.getEntriesByType('navigation')[0];
              if (!nav || nav.loadEventEnd === 0) return setTimeout(wait, 20);
              const res = performance.getEntriesByType('resource');
              done({bytes: nav.transferSize + res.reduce((n, r) => n + r.transferSize, 0),
                    ms: Math.max(nav.loadEventEnd, ...res.map(r => r.responseEnd))});
            };
            wait();""")
        results["dashboard_cached_load_bytes"] = again["bytes"]
        results["dashboard_cached_load_ms"] = again["ms"]
        print("cached load: %d bytes on the wire, %.1f ms" % (again["bytes"], again["ms"]))

        # Log in, choose seven days, then time the process page several times.
        d.find_element("id", "username").send_keys("admin")
        d.find_element("id", "password").send_keys(ds.PASSWORD)
        d.find_element("css selector", "#login-form button").click()
        d.execute_script("""const s = document.getElementById('range');
            s.value = '604800000'; s.dispatchEvent(new Event('change'));""")
        times = []
        for i in range(7):
            target = "#/processes" if i % 2 else "#/process/" + PROCESS
            ms = d.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const main = document.getElementById('main');
                const before = main.dataset.rendered || '';
                const t0 = performance.now();
                location.hash = arguments[0];
                const wait = () => {
                  if (main.dataset.rendered && main.dataset.rendered !== before &&
                      main.getAttribute('aria-busy') === 'false')
                    // The frame after the charts were drawn has been painted.
                    requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
                  else setTimeout(wait, 5);
                };
                wait();""", target)
            if target.startswith("#/process/"):
                samples = d.execute_script("""return [...document.querySelectorAll('.chart')]
                    .reduce((n, c) => n + Number(c.dataset.samples || 0), 0)""")
                # The seeded week, plus the sample of the one replayed run.
                assert samples >= SAMPLES * len(METRICS), samples
                times.append(ms)
        results["dashboard_process_7d_ms"] = statistics.median(times)
        print("7-day process page (%d samples): median %.0f ms over %d draws (%s)" %
              (SAMPLES * len(METRICS), statistics.median(times), len(times),
               ", ".join("%.0f" % t for t in times)))
    finally:
        ds.close(d)
        agent.stop()
        subprocess.run(["rm", "-rf", root])
    out = os.environ.get("BENCH_RESULTS")
    if out:
        with open(out, "a") as f:
            for k, v in results.items():
                f.write("%s\t%f\n" % (k, v))


if __name__ == "__main__":
    main()
