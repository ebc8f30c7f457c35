#!/usr/bin/env python3
"""Driver of bench/line_rate.sh: see there. Usage: line_rate_bench.py <build folder>."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "collector"))
import line_rate_support as lr  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
sondrel = os.path.realpath(os.path.join(build, "bin", "sondrel"))
bare = os.path.realpath(os.path.join(build, "bin", "bare_capture"))
results = []
with lr.veth_pair() as pair:
    for busy in (False, True):
        case = "busy" if busy else "free"
        c = lr.measure_collector(sondrel, pair, busy=busy)
        b = lr.measure_bare(bare, pair, busy=busy)
        dropped = c["stats"]["interfaces"][0]["dropped"] if c["stats"] else None
        print("%s: iperf3 %.2f Gbit/s; collector %.4f of it (dropped %s); bare pcap_next_ex loop "
              "%.4f of it (dropped %d)" % (case, c["sent"] / 1e9, c["ratio"], dropped, b["ratio"],
                                            b["dropped"]))
        results += [("line_rate_collector_" + case, c["ratio"]),
                    ("line_rate_bare_" + case, b["ratio"])]
if os.environ.get("BENCH_RESULTS"):
    with open(os.environ["BENCH_RESULTS"], "a") as f:
        for key, value in results:
            f.write("%s\t%f\n" % (key, value))
