#!/usr/bin/env python3
"""Prints one table of every benchmark figure with its target and ratio, from the Google Benchmark
JSON files and the key/value lines (results.tsv) the end-to-end scripts wrote into one folder.
Usage: summary.py <results folder>. Also writes <folder>/summary.md."""
import glob
import json
import os
import sys

folder = sys.argv[1]
benches = {}
for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        continue
    for b in doc.get("benchmarks", []):
        base = b.get("run_name", b["name"]).split("/")[0]
        # A benchmark that stopped with an error measured nothing: it shows as not run.
        if b.get("run_type") == "aggregate" or base in benches or b.get("error_occurred"):
            continue
        benches[base] = b
kv = {}
tsv = os.path.join(folder, "results.tsv")
if os.path.exists(tsv):
    with open(tsv) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 2:
                try:
                    kv[parts[0]] = float(parts[1])
                except ValueError:
                    pass

SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def ms(name, field="real_time"):
    b = benches.get(name)
    return None if b is None else b[field] * SCALE[b.get("time_unit", "ns")]


def counter(name, key):
    b = benches.get(name)
    return None if b is None else b.get(key)


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


rows = []  # what, figure text, target text, ratio to target (<= 1 is met) or None


def row(what, value, unit, target=None, kind="max"):
    """kind "max": value must be at most target; "min": at least target; None: reference only."""
    if value is None:
        rows.append((what, "not measured", "" if target is None else fmt_target(target, kind, unit),
                     None, "not run"))
        return
    fig = "%.3g %s" % (value, unit) if unit else "%.3g" % value
    if target is None:
        rows.append((what, fig, "reference", None, ""))
        return
    r = value / target if kind == "max" else target / value if value else float("inf")
    rows.append((what, fig, fmt_target(target, kind, unit), r, "met" if r <= 1 else "NOT met"))


def fmt_target(t, kind, unit):
    return ("<= " if kind == "max" else ">= ") + ("%g %s" % (t, unit) if unit else "%g" % t)


row("Logger: lines/s to the rotating file", counter("BM_LoggerToRotatingFile", "lines/s"), "")
row("Store: walk of 10,080 samples / same walk in SQLite",
    ratio(ms("BM_WalkSamples"), ms("BM_SqliteWalkReference")), "x")
row("Store: one evaluation-sized write transaction (100 x 5)", ms("BM_EvaluationPassWrite"), "ms")
row("Collector: host sampling CPU / bare reads of the same files",
    ratio(ms("BM_HostSamplingWindow", "cpu_time"), ms("BM_BareKernelFileReads", "cpu_time")), "x",
    2.0)
row("Collector: per-packet accounting / bare pcap loop",
    counter("BM_AccountingOverBareRatio", "ratio"), "x", 1.25)
row("Collector: one run without watched processes, CPU", kv.get("sondrel_cpu_ms"), "ms")
row("Collector at line rate, a processor free: figure / iperf3 sent",
    kv.get("line_rate_collector_free"), "x", 0.97, "min")
row("Bare pcap_next_ex loop over the same traffic: bytes / iperf3 sent",
    kv.get("line_rate_bare_free"), "x")
row("Collector at line rate, every processor busy: figure / iperf3 sent",
    kv.get("line_rate_collector_busy"), "x", 0.90, "min")
row("Bare pcap_next_ex loop over the same traffic: bytes / iperf3 sent",
    kv.get("line_rate_bare_busy"), "x")
row("Evaluation: one pass over 100 processes, gate open", ms("BM_processPass100"), "ms", 100)
row("Reports: process graph over 7 days of minute samples", ms("BM_ReportGraphProcess7Days"), "ms",
    50)
row("Reports: /api/metrics over 7 days of minute samples", ms("BM_ApiMetrics7Days"), "ms", 20)
row("HTTP: /ping requests/s / nginx", kv.get("http_ping_ratio"), "x", 0.5, "min")
row("HTTP: /uptime with token requests/s / nginx", kv.get("http_uptime_ratio"), "x", 0.3, "min")
row("Deliveries: pass of 250 processes, all 1,254 posts at the fast integrator",
    kv.get("delivery_pass_fast_all_s"), "s", 2.0)
row("Deliveries: same pass, all 1,254 posts at the integrator answering after 5 s",
    kv.get("delivery_pass_slow_all_s"), "s", 30.0)
row("Deliveries: posts dropped in that pass", kv.get("delivery_pass_dropped"), "", None)
if "delivery_pass_threads_max" in kv:
    rows.append(("Deliveries: agent threads before the pass / at most during it",
                 "%d / %d" % (kv["delivery_pass_threads_before"], kv["delivery_pass_threads_max"]),
                 "", None, ""))
row("Deliveries: posts/s to one fast integrator / wrk posting to the same server",
    ratio(kv.get("delivery_rate_per_s"), kv.get("delivery_anchor_per_s")), "x", 0.5, "min")
row("Deliveries: posts/s to one fast integrator", kv.get("delivery_rate_per_s"), "")
row("Prometheus: /metrics scrape, 100 processes + 50 connections, over HTTP (median)",
    kv.get("metrics_scrape_ms"), "ms", 5)
row("Prometheus: the same scrape through the route table, in process",
    ms("BM_MetricsScrape"), "ms", 5)
row("Prometheus: that scrape's size", None if "metrics_scrape_bytes" not in kv
    else kv["metrics_scrape_bytes"] / 1024, "KiB")
row("Prometheus: node_exporter's own scrape on this host (median), reference",
    kv.get("node_exporter_scrape_ms"), "ms")
row("Prometheus: node_exporter's scrape size, reference", None
    if "node_exporter_scrape_bytes" not in kv else kv["node_exporter_scrape_bytes"] / 1024, "KiB")
row("Idle: agent resident memory / node_exporter",
    ratio(kv.get("idle_rss_agent_kb"), kv.get("idle_rss_peer_kb")), "x", 0.5)
if kv.get("idle_cpu_peer_s") == 0 and "idle_cpu_agent_s" in kv:
    # A ratio to nothing: the agent meets "no higher" only by using nothing either.
    met = kv["idle_cpu_agent_s"] == 0
    rows.append(("Idle: agent CPU / node_exporter over the idle window",
                 "%.2f s vs 0 s" % kv["idle_cpu_agent_s"], "<= 1 x", None,
                 "met" if met else "NOT met"))
else:
    row("Idle: agent CPU / node_exporter over the idle window",
        ratio(kv.get("idle_cpu_agent_s"), kv.get("idle_cpu_peer_s")), "x", 1.0)
if "idle_rss_agent_kb" in kv:
    rows.append(("Idle: resident memory agent / node_exporter",
                 "%.1f MB / %.1f MB" % (kv["idle_rss_agent_kb"] / 1024,
                                        kv.get("idle_rss_peer_kb", 0) / 1024), "", None, ""))
    rows.append(("Idle: CPU agent / node_exporter over %d s" % kv.get("idle_seconds", 0),
                 "%.2f s / %.2f s" % (kv["idle_cpu_agent_s"], kv.get("idle_cpu_peer_s", 0)), "",
                 None, ""))
if "idle_rss_agent_libs_kb" in kv:
    rows.append(("Idle: agent resident memory in shared libraries / own binary / heap and stacks",
                 "%.1f MB / %.1f MB / %.1f MB" % (kv["idle_rss_agent_libs_kb"] / 1024,
                                                  kv.get("idle_rss_agent_binary_kb", 0) / 1024,
                                                  kv.get("idle_rss_agent_anon_kb", 0) / 1024),
                 "", None, ""))

def mem3(prefix):
    vals = [kv.get("%s_%s_kb" % (prefix, k)) for k in ("rss", "pss", "uss")]
    if any(v is None for v in vals):
        return None
    return "%.1f / %.1f / %.1f MB" % tuple(v / 1024 for v in vals)


if "attack_idle_agent_rss_kb" in kv:
    for what, key in (("idle", "attack_idle_%s"),
                      ("login flood, peak", "attack_login_%s_peak"),
                      ("login flood, 5 s after", "attack_login_%s_after"),
                      ("40 stalled uploads, peak", "attack_stalled_%s_peak"),
                      ("40 stalled uploads, 5 s after", "attack_stalled_%s_after")):
        agent_fig = mem3(key % "agent") or "not measured"
        peer_fig = mem3(key % "nginx") or "not measured"
        rows.append(("Under attack: RSS / PSS / USS agent vs nginx, " + what,
                     agent_fig + " vs " + peer_fig, "reference", None, ""))

if "conn_idle_fds" in kv:
    for what, key in (("idle", "idle"),
                      ("1,100 unfinished /login requests", "unfinished"),
                      ("5 s after them", "unfinished_after"),
                      ("1,000 idle keep-alives after the docs bundle", "keepalive"),
                      ("5 s after them", "keepalive_after")):
        pings = " / ".join("%.0f ms" % kv[k] if k in kv else "no answer"
                           for k in ("conn_%s_ping_same_ms" % key, "conn_%s_ping_other_ms" % key))
        rows.append(("Connections: descriptors, RSS / PSS / USS, /ping same / other address, "
                     + what, "%d fds, %s, %s" % (kv.get("conn_%s_fds" % key, 0),
                                                  mem3("conn_" + key) or "not measured", pings),
                     "reference", None, ""))

for limit in (1024, 8192):
    row("Deliveries: upload of a run beside 3 hanging integrators and a flood of checks, "
        "descriptor limit %d" % limit, kv.get("upload_delay_%d_s" % limit), "s", 2)
if "membound_peak_rss_kb" in kv:
    rows.append(("Deliveries: 100,000 x 64 KiB against a stalled consumer, peak RSS / byte bound",
                 "%.0f MB / %.0f MB (%d dropped)" % (kv["membound_peak_rss_kb"] / 1024,
                                                     kv.get("membound_bound_kb", 0) / 1024,
                                                     kv.get("membound_dropped", 0)),
                 "reference", None, ""))
if "workmem_idle_rss_kb" in kv:
    for what, agent_key, peer_key in (("idle", "workmem_idle", "workmem_peer_idle"),
                                      ("after 5 discovery runs", "workmem_runs",
                                       "workmem_peer_runs")):
        rows.append(("Working memory: RSS / PSS / USS agent vs node_exporter, " + what,
                     (mem3(agent_key) or "not measured") + " vs " +
                     (mem3(peer_key) or "not measured"), "reference", None, ""))

if "scrape_hostile_ingested_rss_kb" in kv:
    for what, key in (("after the ingest", "scrape_hostile_ingested"),
                      ("one scrape, peak", "scrape_hostile_1_peak"),
                      ("8 concurrent scrapes, peak", "scrape_hostile_8_peak")):
        rows.append(("Prometheus: RSS / PSS / USS, output of 20,000 processes, " + what,
                     mem3(key) or "not measured", "reference", None, ""))


if "dashboard_first_load_bytes" in kv:
    rows.append(("Dashboard: first load of /ui/ in Chromium, every file (loopback)",
                 "%.0f KB in %.0f ms" % (kv["dashboard_first_load_bytes"] / 1024,
                                         kv.get("dashboard_first_load_ms", 0)), "reference", None,
                 ""))
    rows.append(("Dashboard: load again from the browser cache",
                 "%.0f KB in %.0f ms" % (kv.get("dashboard_cached_load_bytes", 0) / 1024,
                                         kv.get("dashboard_cached_load_ms", 0)), "reference", None,
                 ""))
else:
    row("Dashboard: first load of /ui/ in Chromium, every file (loopback)", None, "ms")
row("Dashboard: 7-day process page drawn in Chromium (5 x 10,080 samples)",
    kv.get("dashboard_process_7d_ms"), "ms")
row("Build: cold configure and build of the test tree, no compiler cache, wall",
    None if "build_cold_wall_s" not in kv else kv["build_cold_wall_s"] / 60, "min")
row("Build: CPU time of every compile of that build, summed",
    None if "build_compile_cpu_s" not in kv else kv["build_compile_cpu_s"] / 60, "min")

lines = ["| Benchmark | Figure | Target | Ratio to target | Result |", "|---|---|---|---|---|"]
for what, fig, target, r, result in rows:
    lines.append("| %s | %s | %s | %s | %s |" % (what, fig, target,
                                                 "" if r is None else "%.2f" % r, result))
text = "\n".join(lines) + "\n"
print("\n" + text)
with open(os.path.join(folder, "summary.md"), "w") as f:
    f.write(text)
