// The snapshot of a collector output and the run counters the scrape end point shows.
#include "ardentis/discovery/last_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ardentis::discovery {
namespace {

// Builds one NetworkMetrics entry as JSON text. The strings are pasted in unescaped, so process
// names and addresses must hold no quotes or backslashes. The parser is expected to turn each unit
// of Bandwidth into 125 bytes per second (1000 bits / 8), so a kbps of 4 comes back as 500.
std::string connection(const std::string& process, const std::string& local, int lport,
                       const std::string& remote, int rport, double kbps, bool incoming) {
  return R"({"Connection":{"localaddr":{"ip":")" + local + R"(","port":)" + std::to_string(lport) +
         R"(},"remoteaddr":{"ip":")" + remote + R"(","port":)" + std::to_string(rport) +
         R"(}},"Process":")" + process + R"(","Bandwidth":)" + std::to_string(kbps) +
         R"(,"IsIncoming":)" + (incoming ? "true" : "false") + "}";
}

// SOURCE_DIR must be set to the directory that holds tests/. If the fixture can't be opened, the
// stream stays empty and the parser gets "", which it refuses, so the first ASSERT stops the test
// before any element is indexed.
TEST(CollectorSnapshotTest, ReadsTheCollectorsOwnOutputFile) {
  std::ifstream in(std::string(std::getenv("SOURCE_DIR")) +
                   "/tests/collector/fixtures/sondrel_full.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // The 42 is the caller's clock reading; it must come back untouched as ingestedAtMillis, apart
  // from the collector's own collect time.
  auto s = parseCollectorSnapshot(ss.str(), 42);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->ingestedAtMillis, 42);
  EXPECT_TRUE(s->hasHost);
  ASSERT_EQ(s->disks.size(), 1u);
  EXPECT_EQ(s->disks[0].device, "sda");
  ASSERT_EQ(s->processes.size(), 2u);
  EXPECT_EQ(s->processes[0].name, "nginx&co");
  EXPECT_EQ(s->processes[0].instances, 1u);
  EXPECT_TRUE(s->processes[0].present);
  EXPECT_EQ(s->processes[1].name, "redis-server");
  // A process the collector reports as missing keeps its entry, with present false and zero
  // instances, so that its absence can still be shown.
  EXPECT_FALSE(s->processes[1].present);
  EXPECT_EQ(s->processes[1].instances, 0u);
  // One ordinary connection; the listening entry is left out.
  ASSERT_EQ(s->connections.size(), 1u);
  EXPECT_DOUBLE_EQ(s->connections[0].bytesPerSecond, 1000 * 125.0);
}

// The keys here are spelled in mixed case at every level, so a lookup that compared case would
// leave these fields at zero and fail the checks below.
TEST(CollectorSnapshotTest, UnitsAndMemberNamesWithoutRegardToCase) {
  auto s = parseCollectorSnapshot(
      R"({"systemmetrics":{"CPU":{"cpupercent":3},"MEMORY":{"used":7,"total":8,"usedpercent":87.5},
          "LoadAvg5Min":{"LOADAVG5MIN":1.25},"collecttime":5000},
          "processmetrics":[{"pid":7,"name":"p","cpupercent":4.5,"meminfo":{"RSS":4096},"swap":2,
            "iostats":{"readbytespersec":1,"writebytespersec":2,"readlatencyavg":3,
                       "writelatencyavg":4000}}]})",
      0);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->collectTimeMillis, 5000);
  EXPECT_DOUBLE_EQ(s->cpuPercent, 3);
  EXPECT_DOUBLE_EQ(s->memoryUsedBytes, 7);
  EXPECT_DOUBLE_EQ(s->memoryTotalBytes, 8);
  EXPECT_DOUBLE_EQ(s->memoryUsedPercent, 87.5);
  EXPECT_DOUBLE_EQ(s->loadAvg5min, 1.25);
  ASSERT_EQ(s->processes.size(), 1u);
  const ProcessSample& p = s->processes[0];
  EXPECT_DOUBLE_EQ(p.cpuPercent, 4.5);
  EXPECT_DOUBLE_EQ(p.residentBytes, 4096);
  // Swap arrives in units of 1048576 bytes, so 2 becomes 2097152, while the resident size above is
  // already in bytes and stays 4096.
  EXPECT_DOUBLE_EQ(p.swapBytes, 2 * 1048576.0);
  EXPECT_DOUBLE_EQ(p.readBytesPerSec, 1);
  EXPECT_DOUBLE_EQ(p.writeBytesPerSec, 2);
  // Latencies arrive in milliseconds and are kept in seconds: 3 becomes 0.003 and 4000 becomes 4.
  EXPECT_DOUBLE_EQ(p.readLatencySeconds, 0.003);
  EXPECT_DOUBLE_EQ(p.writeLatencySeconds, 4);
}

TEST(CollectorSnapshotTest, RepeatedSeriesAreMergedAndWrongTypesPassedOver) {
  // Each list mixes good entries with duplicates and values of the wrong type. One bad entry must
  // not make the parser refuse the document or lose the entries around it.
  std::string doc =
      R"({"SystemMetrics":{"cpu":{"CPUPercent":"busy"},"filesystems":[
            {"Mountpoint":"/","UsedPercent":10},{"Mountpoint":"/","UsedPercent":99},7],
          "IOStats":[{"Name":"sda","DiskReadBytesPerSec":1},{"Name":"sda","DiskReadBytesPerSec":2}]},
        "ProcessMetrics":[{"PID":1,"Name":"a","CPUPercent":1,"IOStats":{"ReadLatencyAvg":4}},
          {"PID":1,"Name":"a","CPUPercent":2},
          {"PID":2,"Name":"a","CPUPercent":3,"IOStats":{"ReadLatencyAvg":2}},"junk",
          {"PID":"x","Name":5},{"PID":-1,"Name":"a","RootCause":"process a is missing"}],
        "NetworkMetrics":[)" +
      connection("a", "1.1.1.1", 1, "2.2.2.2", 2, 1, false) + "," +
      connection("a", "1.1.1.1", 1, "2.2.2.2", 2, 2, false) + "," +
      connection("a", "1.1.1.1", 1, "2.2.2.2", 2, 4, true) + "," +
      connection("a", "::", 80, "::", 0, 0, true) + "," + R"({"Connection":null,"Process":"a"}]})";
  auto s = parseCollectorSnapshot(doc, 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_DOUBLE_EQ(s->cpuPercent, 0);
  ASSERT_EQ(s->filesystems.size(), 1u);
  // For a repeated mount point the first entry stands: 10, neither the later 99 nor the sum 109.
  // The bare 7 in the list is skipped. Disks follow the same rule below.
  EXPECT_DOUBLE_EQ(s->filesystems[0].usedPercent, 10);
  ASSERT_EQ(s->disks.size(), 1u);
  EXPECT_DOUBLE_EQ(s->disks[0].readBytesPerSec, 1);
  // "a": pids 1 (once) and 2 add up, the slowest latency stands, a missing record of the same
  // name changes nothing; a record of wrong types is the empty name.
  ASSERT_EQ(s->processes.size(), 2u);
  EXPECT_EQ(s->processes[0].name, "a");
  EXPECT_TRUE(s->processes[0].present);
  EXPECT_EQ(s->processes[0].instances, 2u);
  // Records are merged by name but counted once per PID: 1 from PID 1 plus 3 from PID 2. The
  // second record of PID 1, with 2, is ignored; adding it would give 6.
  EXPECT_DOUBLE_EQ(s->processes[0].cpuPercent, 4);
  // Latency is the maximum of 4 ms and 2 ms, not their sum.
  EXPECT_DOUBLE_EQ(s->processes[0].readLatencySeconds, 0.004);
  EXPECT_EQ(s->processes[1].name, "");
  EXPECT_EQ(s->processes[1].instances, 1u);
  // The same key adds up; the other direction is a series of its own.
  ASSERT_EQ(s->connections.size(), 2u);
  // The list is ordered by falling rate, so the incoming series with 4 * 125 = 500 comes before
  // the outgoing one with (1 + 2) * 125 = 375, although it stands later in the input.
  EXPECT_TRUE(s->connections[0].incoming);
  EXPECT_EQ(s->connections[0].localPort, 1);
  // An incoming series leaves the remote end empty, since it gathers all clients of the port.
  EXPECT_EQ(s->connections[0].remote, "");
  EXPECT_DOUBLE_EQ(s->connections[0].bytesPerSecond, 500);
  EXPECT_FALSE(s->connections[1].incoming);
  EXPECT_EQ(s->connections[1].remote, "2.2.2.2:2");
  EXPECT_DOUBLE_EQ(s->connections[1].bytesPerSecond, 375);
}

TEST(CollectorSnapshotTest, ConnectionsAreKeyedByTheirStableEnd) {
  // Incoming: every client of one listening port together. Outgoing: one remote end, whatever
  // ephemeral local port each connection had.
  std::string doc = R"({"NetworkMetrics":[)" +
                    connection("web", "10.0.0.5", 443, "10.0.0.9", 51000, 8, true) + "," +
                    connection("web", "10.0.0.6", 443, "10.0.0.7", 51999, 8, true) + "," +
                    connection("web", "10.0.0.5", 8443, "10.0.0.9", 51001, 16, true) + "," +
                    connection("web", "10.0.0.5", 40000, "fe80::2", 5432, 1, false) + "," +
                    connection("web", "10.0.0.5", 40001, "fe80::2", 5432, 2, false) + "," +
                    connection("db", "10.0.0.5", 40002, "fe80::2", 5432, 4, false) + "]}";
  auto s = parseCollectorSnapshot(doc, 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  // One expected series. The fields that are not part of the key for a direction are blank: remote
  // for incoming, port 0 for outgoing.
  struct Want {
    std::string process;
    bool incoming;
    uint16_t port;
    std::string remote;
    double bytesPerSecond;
  };
  // Rates are sums times 125: port 443 gets 8 + 8 and port 8443 gets 16, so both reach 2000 and
  // the tie must come out in this fixed order. The first two clients also used different local
  // addresses, which don't split the series. An IPv6 remote is put in brackets to keep its colons
  // apart from the port.
  const std::vector<Want> want = {{"web", true, 443, "", 2000},
                                  {"web", true, 8443, "", 2000},
                                  {"db", false, 0, "[fe80::2]:5432", 500},
                                  {"web", false, 0, "[fe80::2]:5432", 375}};
  ASSERT_EQ(s->connections.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const ConnectionSample& c = s->connections[i];
    EXPECT_EQ(c.process, want[i].process) << i;
    EXPECT_EQ(c.incoming, want[i].incoming) << i;
    EXPECT_EQ(c.localPort, want[i].port) << i;
    EXPECT_EQ(c.remote, want[i].remote) << i;
    EXPECT_DOUBLE_EQ(c.bytesPerSecond, want[i].bytesPerSecond) << i;
  }
}

TEST(CollectorSnapshotTest, CapsKeepTheFirstNamesMountPointsAndDisksAndCountTheRest) {
  std::string procs, fss, disks;
  // Ten names of each kind, in ascending order, so "the first ones" can be told by their number.
  // The two processes of a name need different PIDs, or they would count as one instance.
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    if (i) procs += ",", fss += ",", disks += ",";
    // Two processes per name: the cap counts names, not processes.
    procs += R"({"PID":)" + std::to_string(100 + i) + R"(,"Name":"p)" + n + R"("},{"PID":)" +
             std::to_string(200 + i) + R"(,"Name":"p)" + n + R"("})";
    fss += R"({"Mountpoint":"/m)" + n + R"("})";
    disks += R"({"Name":"d)" + n + R"("})";
  }
  const std::string doc = R"({"SystemMetrics":{"filesystems":[)" + fss + R"(],"IOStats":[)" +
                          disks + R"(]},"ProcessMetrics":[)" + procs + "]}";
  // The filesystems cap also limits the disks, as the four disks below show. Caps not named here
  // keep their defaults.
  auto s = parseCollectorSnapshot(doc, 0, SeriesCaps{.processes = 3, .filesystems = 4});
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->processes.size(), 3u);
  EXPECT_EQ(s->processes[2].name, "p2");
  // The second p2 process arrives when the list already holds three names. It must still be added
  // to its entry, because the cap only stops new names.
  EXPECT_EQ(s->processes[2].instances, 2u);
  // Ten names less three kept is 7; counting processes would give 14.
  EXPECT_EQ(s->processesLeftOut, 7u);
  ASSERT_EQ(s->filesystems.size(), 4u);
  EXPECT_EQ(s->filesystems[3].mountpoint, "/m3");
  EXPECT_EQ(s->filesystemsLeftOut, 6u);
  ASSERT_EQ(s->disks.size(), 4u);
  EXPECT_EQ(s->disks[0].device, "d0");
  EXPECT_EQ(s->disksLeftOut, 6u);
  // Under the caps nothing is left out.
  auto all = parseCollectorSnapshot(doc, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->processes.size(), 10u);
  // The counters are unsigned, so one check of the sum is enough: no negative value can cancel
  // another.
  EXPECT_EQ(all->processesLeftOut + all->filesystemsLeftOut + all->disksLeftOut, 0u);
}

// The rate grows with i, so the busiest connections come last in the input. A cap that kept the
// first three would return remote ports 1000 to 1002 and fail here.
TEST(CollectorSnapshotTest, CapKeepsTheBusiestConnections) {
  std::string doc = R"({"NetworkMetrics":[)";
  for (int i = 0; i < 10; ++i) {
    if (i) doc += ",";
    doc += connection("p", "10.0.0.1", 40000 + i, "10.0.0.2", 1000 + i, i, false);
  }
  doc += "]}";
  auto s = parseCollectorSnapshot(doc, 0, SeriesCaps{.connections = 3});
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->connections.size(), 3u);
  EXPECT_EQ(s->connections[0].remote, "10.0.0.2:1009");
  EXPECT_EQ(s->connections[1].remote, "10.0.0.2:1008");
  EXPECT_EQ(s->connections[2].remote, "10.0.0.2:1007");
  // The remote ports differ, so these are ten separate series and 10 - 3 = 7 are left out.
  EXPECT_EQ(s->connectionsLeftOut, 7u);
}

TEST(CollectorSnapshotTest, InvalidUtf8BecomesReplacementCharacters) {
  // The lone byte FF can't occur in UTF-8. The letter b is written as \x62 because a plain b after
  // \xFF would be read as a further hex digit.
  auto s = parseCollectorSnapshot("{\"ProcessMetrics\":[{\"PID\":1,\"Name\":\"a\xFF\x62\"}]}", 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->processes.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. The literal is split so that the b isn't taken into the escape
  // before it.
  EXPECT_EQ(s->processes[0].name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CollectorSnapshotTest, RefusedInputs) {
  struct Case {
    std::string text, error;
  };
  // Some rows would fail for more than one reason, and the expected text fixes which one is
  // reported. The 65 nested arrays are no object either, but depth is named; the oversized blank
  // text would not parse either, but its size is named.
  const std::vector<Case> cases = {
      {"", "parse error"},
      {"{\"SystemMetrics\":", "parse error"},
      {"[1,2]", "no JSON object"},
      {"null", "no JSON object"},
      {std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64"},
      {std::string(kMaxMetricsFileBytes + 1, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    auto s = parseCollectorSnapshot(c.text, 0);
    // The text is cut to 40 characters so that a failure on the oversized case doesn't print the
    // whole input.
    ASSERT_FALSE(s.has_value()) << c.text.substr(0, 40);
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
  // 64 levels are fine.
  std::string deep = "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}";
  // The outer object is level 1 and the 63 arrays are levels 2 to 64, exactly at the limit; one
  // more is refused above.
  EXPECT_TRUE(parseCollectorSnapshot(deep, 0).has_value());
}

TEST(CaptureStatsTest, ReadsTheCollectorsSideFile) {
  // The same tolerance as for the main output: any case in names, non-objects skipped, and the
  // first entry of a repeated interface kept, so eth0 stays at 123 instead of 1 or 124.
  auto c = parseCaptureStats(
      R"({"interfaces":[{"name":"eth0","received":123,"dropped":4,"ifdropped":0},
                        {"NAME":"lo","Received":7,"Dropped":"x"},"junk",
                        {"name":"eth0","received":1}]})");
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].interface, "eth0");
  EXPECT_EQ((*c)[0].received, 123);
  EXPECT_EQ((*c)[0].dropped, 4);
  EXPECT_EQ((*c)[0].ifDropped, 0);
  EXPECT_EQ((*c)[1].interface, "lo");
  EXPECT_EQ((*c)[1].received, 7);
  EXPECT_EQ((*c)[1].dropped, 0);  // a number of the wrong type reads as none

  std::string many = R"({"interfaces":[)";
  // The <= makes one interface more than the limit, all with different names so that merging can't
  // hide the surplus. The extra one is dropped without an error.
  for (size_t i = 0; i <= kMaxCaptureInterfaces; ++i)
    many += (i ? "," : "") + std::string(R"({"name":"if)") + std::to_string(i) + "\"}";
  many += "]}";
  auto capped = parseCaptureStats(many);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), kMaxCaptureInterfaces);

  struct Case {
    std::string text, error;
  };
  // A missing list is an error and not an empty result, so a caller can tell "no interfaces" from
  // a file of another shape.
  const std::vector<Case> refused = {
      {"", "parse error"},
      {"[]", "no JSON object"},
      {R"({"interfaces":{}})", "no \"interfaces\" list"},
      {"{}", "no \"interfaces\" list"},
      {"{\"interfaces\":" + std::string(70, '[') + std::string(70, ']') + "}", "nesting"},
  };
  for (const auto& r : refused) {
    auto e = parseCaptureStats(r.text);
    ASSERT_FALSE(e.has_value()) << r.text;
    EXPECT_NE(e.error().find(r.error), std::string::npos) << e.error();
  }
}

TEST(LastRunTest, CountsRunsAndKeepsTheLastCollectorRun) {
  LastRun lr;
  EXPECT_FALSE(lr.stats().collectorRan);
  EXPECT_EQ(lr.snapshot(), nullptr);
  // The arguments are status, exit code, end time and duration, both in seconds.
  lr.recordRun("OK", 0, 100, 5);
  lr.recordRun("ERROR", 2, 200, 6);
  // An overlap has no exit code because no collector ran. It is counted, but must leave the end
  // time, duration and exit code of the last real run alone, hence 200 rather than 301 below.
  lr.recordRun("OVERLAP", std::nullopt, 300, 0);
  lr.recordRun("OVERLAP", std::nullopt, 301, 0);
  RunStats st = lr.stats();
  // The slots are fixed by status: OK is 0, ERROR is 1 and OVERLAP is 4. The two between belong to
  // statuses not recorded here.
  EXPECT_EQ(st.runs, (std::array<uint64_t, 5>{1, 1, 0, 0, 2}));
  EXPECT_TRUE(st.collectorRan);
  EXPECT_EQ(st.lastRunEndSeconds, 200);
  EXPECT_EQ(st.lastRunDurationSeconds, 6);
  EXPECT_EQ(st.lastExitCode, 2);
  ASSERT_TRUE(st.lastSuccessSeconds.has_value());
  // The failed run at 200 doesn't move the time of the last success.
  EXPECT_EQ(*st.lastSuccessSeconds, 100);

  auto snap = std::make_shared<CollectorSnapshot>();
  // Four different values, so that counters swapped with each other would show in the totals.
  snap->connectionsLeftOut = 4;
  snap->processesLeftOut = 3;
  snap->filesystemsLeftOut = 2;
  snap->disksLeftOut = 1;
  // Every publish adds the snapshot's counts to the running totals, even for the same pointer:
  // processes give 3 + 3 = 6 and connections 4 + 4 = 8.
  lr.publish(snap);
  lr.publish(snap);
  EXPECT_EQ(lr.snapshot(), snap);
  auto totals = [&] {
    RunStats t = lr.stats();
    return std::array<uint64_t, 4>{t.processesLeftOutTotal, t.filesystemsLeftOutTotal,
                                   t.disksLeftOutTotal, t.connectionsLeftOutTotal};
  };
  EXPECT_EQ(totals(), (std::array<uint64_t, 4>{6, 4, 2, 8}));
  // Publishing null withdraws the snapshot but adds nothing and resets nothing, so the totals
  // never fall.
  lr.publish(nullptr);
  EXPECT_EQ(lr.snapshot(), nullptr);
  EXPECT_EQ(totals(), (std::array<uint64_t, 4>{6, 4, 2, 8}));
}

}  // namespace
}  // namespace ardentis::discovery
