"""The collector's bandwidth figure at line rate: iperf3 at full speed over a veth pair between two
network namespaces made here (offloads left on), iperf3 kept to one processor. The collector's
figure for the connection must be within 3 % of what iperf3 sent in the same seconds while another
processor is free, and within 10 % while spinning processes hold every other processor.

The figures depend on the machine being otherwise quiet enough to give the capture its share; a
heavily loaded host can fail the busy case for reasons outside the collector.
Needs root (namespaces), iperf3 and at least two processors; skipped otherwise.
"""
import os
import re
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_rate_support as lr  # noqa: E402

SONDREL = os.environ.get("SONDREL_BIN", "")

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not SONDREL or shutil.which("iperf3") is None
    or len(os.sched_getaffinity(0)) < 2,
    reason="needs root, iperf3, two processors and the collector")


@pytest.fixture(scope="module")
def pair():
    with lr.veth_pair() as p:
        yield p


@pytest.mark.parametrize("busy,tolerance", [(False, 0.03), (True, 0.10)],
                         ids=["a-processor-free", "all-processors-busy"])
def test_figure_holds_at_full_speed(pair, busy, tolerance):
    m = lr.measure_collector(SONDREL, pair, busy=busy)
    print("collector %.3f Gbit/s, iperf3 sent %.3f Gbit/s, ratio %.4f, counters %s"
          % (m["measured"] / 1e9, m["sent"] / 1e9, m["ratio"], m["stats"]))
    assert abs(m["ratio"] - 1) <= tolerance, m
    # The capture's counters, in the side file and on the output.
    [iface] = m["stats"]["interfaces"]
    assert iface["name"] == pair["server_if"]
    assert iface["received"] > 0
    assert iface["dropped"] <= iface["received"]
    line = re.search(r"^Capture on interface %s: (\d+) packets received, (\d+) dropped, (\d+) "
                     r"dropped by the interface$" % pair["server_if"], m["output"], re.M)
    assert line, m["output"]
    assert [int(x) for x in line.groups()] == [iface["received"], iface["dropped"],
                                               iface["ifdropped"]]
