// The snapshot of a collector output and the run counters the scrape end point shows.
#include "ardentis/discovery/last_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ardentis::discovery {
namespace {

std::string connection(const std::string& process, const std::string& local, int lport,
                       const std::string& remote, int rport, double kbps, bool incoming) {
  return R"({"Connection":{"localaddr":{"ip":")" + local + R"(","port":)" + std::to_string(lport) +
         R"(},"remoteaddr":{"ip":")" + remote + R"(","port":)" + std::to_string(rport) +
         R"(}},"Process":")" + process + R"(","Bandwidth":)" + std::to_string(kbps) +
         R"(,"IsIncoming":)" + (incoming ? "true" : "false") + "}";
}

TEST(CollectorSnapshotTest, ReadsTheCollectorsOwnOutputFile) {
  std::ifstream in(std::string(std::getenv("SOURCE_DIR")) +
                   "/tests/collector/fixtures/sondrel_full.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = parseCollectorSnapshot(ss.str(), 42);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->ingestedAtMillis, 42);
  EXPECT_TRUE(s->hasHost);
  ASSERT_EQ(s->disks.size(), 1u);
  EXPECT_EQ(s->disks[0].device, "sda");
  ASSERT_EQ(s->processes.size(), 2u);
  EXPECT_EQ(s->processes[0].name, "nginx&co");
  EXPECT_EQ(s->processes[0].pid, 321);
  EXPECT_TRUE(s->processes[0].present);
  EXPECT_EQ(s->processes[1].name, "redis-server");
  EXPECT_FALSE(s->processes[1].present);
  // One ordinary connection; the listening entry is left out.
  ASSERT_EQ(s->connections.size(), 1u);
  EXPECT_DOUBLE_EQ(s->connections[0].bytesPerSecond, 1000 * 125.0);
}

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
  EXPECT_DOUBLE_EQ(p.swapBytes, 2 * 1048576.0);
  EXPECT_DOUBLE_EQ(p.readBytesPerSec, 1);
  EXPECT_DOUBLE_EQ(p.writeBytesPerSec, 2);
  EXPECT_DOUBLE_EQ(p.readLatencySeconds, 0.003);
  EXPECT_DOUBLE_EQ(p.writeLatencySeconds, 4);
}

TEST(CollectorSnapshotTest, RepeatedSeriesAreMergedAndWrongTypesPassedOver) {
  std::string doc =
      R"({"SystemMetrics":{"cpu":{"CPUPercent":"busy"},"filesystems":[
            {"Mountpoint":"/","UsedPercent":10},{"Mountpoint":"/","UsedPercent":99},7],
          "IOStats":[{"Name":"sda","DiskReadBytesPerSec":1},{"Name":"sda","DiskReadBytesPerSec":2}]},
        "ProcessMetrics":[{"PID":1,"Name":"a","CPUPercent":1},{"PID":1,"Name":"a","CPUPercent":2},
          {"PID":2,"Name":"a","CPUPercent":3},"junk",{"PID":"x","Name":5}],
        "NetworkMetrics":[)" +
      connection("a", "1.1.1.1", 1, "2.2.2.2", 2, 1, false) + "," +
      connection("a", "1.1.1.1", 1, "2.2.2.2", 2, 2, false) + "," +
      connection("a", "1.1.1.1", 1, "2.2.2.2", 2, 4, true) + "," +
      connection("a", "::", 80, "::", 0, 0, true) + "," + R"({"Connection":null,"Process":"a"}]})";
  auto s = parseCollectorSnapshot(doc, 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_DOUBLE_EQ(s->cpuPercent, 0);
  ASSERT_EQ(s->filesystems.size(), 1u);
  EXPECT_DOUBLE_EQ(s->filesystems[0].usedPercent, 10);
  ASSERT_EQ(s->disks.size(), 1u);
  EXPECT_DOUBLE_EQ(s->disks[0].readBytesPerSec, 1);
  // (a, 1) once, (a, 2), and a record of wrong types read as empty name and pid 0.
  ASSERT_EQ(s->processes.size(), 3u);
  EXPECT_DOUBLE_EQ(s->processes[0].cpuPercent, 1);
  EXPECT_EQ(s->processes[1].pid, 2);
  EXPECT_EQ(s->processes[2].name, "");
  // The same ends and direction add up; the other direction is a series of its own.
  ASSERT_EQ(s->connections.size(), 2u);
  EXPECT_TRUE(s->connections[0].incoming);
  EXPECT_DOUBLE_EQ(s->connections[0].bytesPerSecond, 500);
  EXPECT_DOUBLE_EQ(s->connections[1].bytesPerSecond, 375);
  EXPECT_EQ(s->connections[1].local, "1.1.1.1:1");
  EXPECT_EQ(s->connections[1].remote, "2.2.2.2:2");
}

TEST(CollectorSnapshotTest, CapKeepsTheBusiestConnections) {
  std::string doc = R"({"NetworkMetrics":[)";
  for (int i = 0; i < 10; ++i) {
    if (i) doc += ",";
    doc += connection("p", "10.0.0.1", 1000 + i, "10.0.0.2", 80, i, false);
  }
  doc += "]}";
  auto s = parseCollectorSnapshot(doc, 0, 3);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->connections.size(), 3u);
  EXPECT_EQ(s->connections[0].local, "10.0.0.1:1009");
  EXPECT_EQ(s->connections[1].local, "10.0.0.1:1008");
  EXPECT_EQ(s->connections[2].local, "10.0.0.1:1007");
  EXPECT_EQ(s->connectionsLeftOut, 7u);
}

TEST(CollectorSnapshotTest, InvalidUtf8BecomesReplacementCharacters) {
  auto s = parseCollectorSnapshot("{\"ProcessMetrics\":[{\"PID\":1,\"Name\":\"a\xFF\x62\"}]}", 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->processes.size(), 1u);
  EXPECT_EQ(s->processes[0].name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CollectorSnapshotTest, RefusedInputs) {
  struct Case {
    std::string text, error;
  };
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
    ASSERT_FALSE(s.has_value()) << c.text.substr(0, 40);
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
  // 64 levels are fine.
  std::string deep = "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_TRUE(parseCollectorSnapshot(deep, 0).has_value());
}

TEST(LastRunTest, CountsRunsAndKeepsTheLastCollectorRun) {
  LastRun lr;
  EXPECT_FALSE(lr.stats().collectorRan);
  EXPECT_EQ(lr.snapshot(), nullptr);
  lr.recordRun("OK", 0, 100, 5);
  lr.recordRun("ERROR", 2, 200, 6);
  lr.recordRun("OVERLAP", std::nullopt, 300, 0);
  lr.recordRun("OVERLAP", std::nullopt, 301, 0);
  RunStats st = lr.stats();
  EXPECT_EQ(st.runs, (std::array<uint64_t, 5>{1, 1, 0, 0, 2}));
  EXPECT_TRUE(st.collectorRan);
  EXPECT_EQ(st.lastRunEndSeconds, 200);
  EXPECT_EQ(st.lastRunDurationSeconds, 6);
  EXPECT_EQ(st.lastExitCode, 2);
  ASSERT_TRUE(st.lastSuccessSeconds.has_value());
  EXPECT_EQ(*st.lastSuccessSeconds, 100);

  auto snap = std::make_shared<CollectorSnapshot>();
  snap->connectionsLeftOut = 4;
  lr.publish(snap);
  lr.publish(snap);
  EXPECT_EQ(lr.snapshot(), snap);
  EXPECT_EQ(lr.stats().connectionsLeftOutTotal, 8u);
  lr.publish(nullptr);
  EXPECT_EQ(lr.snapshot(), nullptr);
  EXPECT_EQ(lr.stats().connectionsLeftOutTotal, 8u);
}

}  // namespace
}  // namespace ardentis::discovery
