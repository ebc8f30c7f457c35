// data/sondrel.json and data/alerts.json byte for byte, and the alert digest rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "collector/collector/steps.h"
#include "collector/output/alerts.h"
#include "collector/output/sondrel_json.h"
#include "common/collector_files.h"
#include "test_util.h"

using namespace sondrel;
using namespace sondrel::output;
using nlohmann::json;
using sondrel::testing::readAll;
using sondrel::testing::TempDir;

namespace {

// Path of an expected-output file kept beside the tests.
std::filesystem::path fixture(const char* name) {
  // __FILE__ may be relative to the build folder (compiler caches rewrite paths), so the source
  // folder ctest passes in comes first.
  if (const char* s = std::getenv("SOURCE_DIR"); s != nullptr && *s) {
    return std::filesystem::path(s) / "tests/collector/fixtures" / name;
  }
  // Taken when SOURCE_DIR is unset or empty. If __FILE__ is relative, the result depends on the
  // working directory.
  return std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
}

// One record set with filled and empty fields side by side. Its encoded form is compared byte for
// byte with sondrel_full.json, so a changed value here needs a matching change there; that file is
// in turn the input of the alerts golden test.
CombinedMetrics fullRecords() {
  CombinedMetrics c;
  auto& s = c.SystemMetrics;
  // Angle brackets and the ampersand make the string escaping visible in the golden file.
  s.DisplayName = "web <01> & co";
  // Collect time is in milliseconds, boot time in seconds: 1700000000 minus the uptime of 500
  // gives 1699999500.
  s.CollectTime = 1700000000000;
  s.Uptime = 500;
  s.BootTime = 1699999500;
  s.OS = "linux";
  s.Platform = "debian";
  s.PlatformVer = "12";
  s.Hostname = "host-a";
  s.LocalIP = "10.0.0.5";
  s.CPU = {97, "MAJOR", "CPU usage breached at threshold 96.00% (value: 97.00%)"};
  // Number formats in the ECMAScript style switch to an exponent from 1e21 upwards and below 1e-6.
  // The values 1e21 here, 0.000001 in IOStats and 1e-7 in the second filesystem sit around those
  // borders.
  s.Memory = {0.1, 8253000000, 1e21, "OK",
              "Memory usage breached at threshold 0.00% (value: 0.10%)"};
  // The last number is the largest unsigned 64-bit value, which would lose digits if it passed
  // through a double.
  s.IOStats.push_back({"sda", 409.6, 0.000001, 45, 18446744073709551615ull});
  s.LoadAvg5min = {15, "OK", ""};
  s.FS.push_back({"/", 1000, 850, 100, 85, "MAJOR",
                  "Filesystem / usage breached at threshold 80.00% (value: 85.00%)"});
  s.FS.push_back({"/data", 1000, 100, 900, 1e-7, "", ""});
  s.ThresholdExceeded = "MAJOR";
  s.RootCause =
      "CPU usage breached at threshold 96.00% (value: 97.00%), Filesystem / usage breached at "
      "threshold 80.00% (value: 85.00%)";

  ConnectionInfo in;
  // The order is fd, family, type, local address, remote address, status, uids and pid. On Linux
  // family 2 is IPv4, 10 is IPv6, and type 1 is a stream socket.
  in.Connection = {7,  2, 1, {"10.0.0.5", 443}, {"10.0.0.9", 51000}, "ESTABLISHED", {0, 0, 0, 0},
                   321};
  in.Process = "nginx&co";
  in.Bandwidth = 1000;
  in.IsIncoming = true;
  in.Status = "ESTABLISHED";
  // A listener has no peer, so its remote port is 0; process name and bandwidth stay at their
  // defaults.
  ConnectionInfo listen;
  listen.Connection = {0, 10, 1, {"::", 22}, {"::", 0}, "LISTEN", {}, 0};
  listen.IsIncoming = true;
  listen.Status = "LISTEN";
  c.NetworkMetrics = {in, listen};

  ProcessMetrics p;
  p.PID = 321;
  p.Name = "nginx&co";
  p.CPUPercent = 0.1;
  p.MemInfo = MemoryInfoStat{1048576, 4194304, 0, 0, 0, 0, 0};
  p.Swap = 4;
  p.IOStats = IOStats{12.5, 0, 0.333, 2};
  p.Compiler = "C++";
  p.ThresholdExceeded = "OK";
  // The record of a watched process that is not running: PID -1, with MemInfo and IOStats left
  // unset, where the record above fills both.
  ProcessMetrics missing;
  missing.PID = -1;
  missing.Name = "redis-server";
  missing.Compiler = "NA";
  missing.ThresholdExceeded = "CRITICAL";
  missing.RootCause = "process redis-server is missing";
  c.ProcessMetrics = {p, missing};

  c.CytoscapeData.Nodes.push_back(
      {{"10.0.0.5:443", "nginx&co (PID: 321)", "443", {"web", "<edge>"}, "C++", "OK"}});
  c.CytoscapeData.Nodes.push_back({{"10.0.0.9:51000", "10.0.0.9", "51000", {}, "", ""}});
  c.CytoscapeData.Nodes.push_back({{"10.0.0.5/-1", "redis-server", "", {}, "NA", "CRITICAL"}});
  // The id joins the local and the remote end with a dash, while the next two fields name the
  // remote end first. The final 1000 repeats the bandwidth of the incoming connection.
  c.CytoscapeData.Edges.push_back(
      {{"10.0.0.5:443-10.0.0.9:51000", "10.0.0.9:51000", "10.0.0.5:443", 1000}});
  return c;
}

TEST(SondrelJson, FullRecordsMatchGoldenFile) {
  auto bytes = marshalCombinedMetrics(fullRecords());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, readAll(fixture("sondrel_full.json")));
}

TEST(SondrelJson, EmptyRunWritesNullsAndEmptyGraphLists) {
  CombinedMetrics c;
  // Empty lists in the records are written as null, but the two graph lists as empty arrays, so a
  // reader has to accept both forms.
  auto bytes = marshalCombinedMetrics(c);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({
  "SystemMetrics": {
    "Displayname": "",
    "CollectTime": 0,
    "Uptime": 0,
    "BootTime": 0,
    "OS": "",
    "Platform": "",
    "PlatformVer": "",
    "Hostname": "",
    "LocalIP": "",
    "cpu": {
      "CPUPercent": 0,
      "RootCause": "",
      "ThresholdExceeded": ""
    },
    "memory": {
      "RootCause": "",
      "ThresholdExceeded": "",
      "Total": 0,
      "Used": 0,
      "UsedPercent": 0
    },
    "IOStats": null,
    "loadAvg5min": {
      "RootCause": "",
      "ThresholdExceeded": "",
      "loadAvg5min": 0
    },
    "filesystems": null,
    "ThresholdExceeded": "",
    "RootCause": ""
  },
  "NetworkMetrics": null,
  "ProcessMetrics": null,
  "CytoscapeData": {
    "nodes": [],
    "edges": []
  }
})");
}

TEST(SondrelJson, NonFiniteNumbersAreRefusedAndNothingIsWritten) {
  TempDir dir;
  auto c = fullRecords();
  // JSON has no form for NaN or infinity. One such number anywhere fails the whole encoding, and
  // that happens before the file is created.
  c.ProcessMetrics[0].CPUPercent = std::nan("");
  auto r = WriteDataToFile(c, dir / "sondrel.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to marshal data: json: unsupported value: NaN");
  EXPECT_FALSE(std::filesystem::exists(dir / "sondrel.json"));
  // Cleared first, so that the infinity in the graph is the only bad number left to report.
  c.ProcessMetrics[0].CPUPercent = 0;
  c.CytoscapeData.Edges[0].Data.Usage = -INFINITY;
  EXPECT_EQ(WriteDataToFile(c, dir / "sondrel.json").error().message,
            "failed to marshal data: json: unsupported value: -Inf");
}

TEST(WriteDataToFile, TruncatesModeAndErrors) {
  TempDir dir;
  auto path = dir / "sondrel.json";
  dir.write("sondrel.json", std::string(100000, 'x'));
  // The umask belongs to the whole process and would hide mode bits; it is zero just for this
  // write and put back straight after.
  mode_t old = ::umask(0);
  // The mode given at creation has no effect on a file that already exists, so the old one has to
  // go.
  std::filesystem::remove(path);
  auto r = WriteDataToFile(fullRecords(), path);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // A second, shorter write replaces the whole file.
  ASSERT_TRUE(WriteDataToFile(CombinedMetrics{}, path));
  // Leftover bytes of the longer first write would show up here.
  EXPECT_EQ(readAll(path), *marshalCombinedMetrics(CombinedMetrics{}));

  auto bad = WriteDataToFile(CombinedMetrics{}, dir / "missing-dir" / "sondrel.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "failed to create file: open " +
                                     (dir / "missing-dir" / "sondrel.json").string() +
                                     ": no such file or directory");
}

// What a run with 100,000 kept connections weighs, written the way a run writes it (every
// connection with IPv6 ends, its graph node and edge, tagged processes and ports): it must fit the
// bound both programs share, or such a host could never be evaluated.
TEST(WriteDataToFile, HundredThousandConnectionsFitTheSharedBound) {
  // Keeps the system and process records of the small set; only the connections and the graph are
  // replaced.
  CombinedMetrics c = fullRecords();
  config::ProcessList processTags = {{"nginx-worker", {"web", "frontend"}}};
  config::PortList portTags = {{443, {"https"}}};
  c.NetworkMetrics.clear();
  constexpr int kConnections = 100000;
  for (int i = 0; i < kConnections; ++i) {
    ConnectionInfo ci;
    ci.Connection.fd = static_cast<uint32_t>(100 + i);
    ci.Connection.family = 10;
    ci.Connection.type = 1;
    ci.Connection.localaddr = {"2001:db8:1234:5678:9abc:def0:1234:5678", 443};
    char remote[64];
    // The two last groups together encode i, so each remote address is unique. For i = 99999 they
    // are a001 and 869f, since 99999 is 1 * 65536 + 34463. At most 39 characters are written, well
    // within the buffer.
    std::snprintf(remote, sizeof remote, "2001:db8:4321:8765:cba9:fed0:%x:%x", i / 65536 + 0xa000,
                  i % 65536);
    // Ports run from 1024 to 61023.
    ci.Connection.remoteaddr = {remote, static_cast<uint32_t>(1024 + i % 60000)};
    ci.Connection.status = "ESTABLISHED";
    ci.Connection.uids = {33333, 33333, 33333, 33333};
    ci.Connection.pid = 123456;
    ci.Process = "nginx-worker";
    ci.Bandwidth = (i + 1) / 3.0;  // full-length shortest round-trip numbers
    ci.IsIncoming = true;
    ci.Status = "ESTABLISHED";
    c.NetworkMetrics.push_back(std::move(ci));
  }
  // Built from the connections, so it has to come after the loop.
  c.CytoscapeData =
      collector::GenerateCytoscapeData(c.NetworkMetrics, c.ProcessMetrics, processTags, portTags,
                                       "2001:db8:1234:5678:9abc:def0:1234:5678");
  // Guards the size check below: a graph that merged or dropped connections would make the file
  // smaller and the test meaningless.
  ASSERT_GE(c.CytoscapeData.Edges.size(), size_t{kConnections});
  auto bytes = marshalCombinedMetrics(c);
  ASSERT_TRUE(bytes) << bytes.error().message;
  // Prints the measured size, so the distance to the bound can be read from the test log.
  std::printf("a metrics file with %d connections: %zu bytes (%.1f MiB), bound %zu\n", kConnections,
              bytes->size(), bytes->size() / 1048576.0, common::kMaxCollectorOutputBytes);
  EXPECT_LT(bytes->size(), common::kMaxCollectorOutputBytes);
  TempDir dir;
  // Writes the bytes already encoded above instead of encoding the records a second time.
  ASSERT_TRUE(writeBytesToFile(*bytes, dir / "sondrel.json"));
  EXPECT_EQ(std::filesystem::file_size(dir / "sondrel.json"), bytes->size());
}

// Above the bound the file is not touched: the agent would refuse it, and a half-written or
// replaced file would pass for a run.
TEST(WriteDataToFile, OutputAboveTheSharedBoundIsRefusedAndTheFileLeftAlone) {
  TempDir dir;
  dir.write("sondrel.json", "{\"previous\":1}");
  // One byte over the bound. The content is not JSON, which does not matter because the size alone
  // decides.
  const std::string big(common::kMaxCollectorOutputBytes + 1, ' ');
  auto r = writeBytesToFile(big, dir / "sondrel.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to write data to file: " + (dir / "sondrel.json").string() +
                                   " would hold " + std::to_string(big.size()) +
                                   " bytes, above the limit of " +
                                   std::to_string(common::kMaxCollectorOutputBytes));
  EXPECT_EQ(readAll(dir / "sondrel.json"), "{\"previous\":1}");
  // At the bound exactly it is written, and read back whole.
  const std::string atBound = "{}" + std::string(common::kMaxCollectorOutputBytes - 2, ' ');
  ASSERT_TRUE(writeBytesToFile(atBound, dir / "sondrel.json"));
  auto doc = LoadMetricsFile(dir / "sondrel.json");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_TRUE(doc->is_object());
}

TEST(Alerts, FromTheGoldenMetricsFile) {
  auto doc = LoadMetricsFile(fixture("sondrel_full.json"));
  ASSERT_TRUE(doc) << doc.error().message;
  TempDir dir;
  mode_t old = ::umask(0);
  // The second pattern has an unclosed bracket and is no valid regular expression; the call must
  // succeed all the same.
  auto r = GenerateAlerts(*doc, dir / "alerts.json", {"^/data$", "[x"});
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readAll(dir / "alerts.json"), readAll(fixture("alerts_full.json")));
  struct stat st;
  ASSERT_EQ(::stat((dir / "alerts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(Alerts, NothingBeyondOk) {
  // The cpu entry has a root cause but the level OK, so it must give neither an alert nor a root
  // cause in the summary. The null process list becomes an empty array.
  auto doc = json::parse(R"({"SystemMetrics": {"CollectTime": 1700000001000, "Hostname": "h&h",
      "cpu": {"ThresholdExceeded": "OK", "RootCause": "x"}}, "ProcessMetrics": null})");
  // Pins the form as well: an indent of one space, the ampersand as an escape and a newline at the
  // end.
  EXPECT_EQ(encodeAlerts(buildAlerts(doc, {})), R"({
 "collect_time": 1700000001000,
 "hostname": "h\u0026h",
 "summary": [
  {
   "host_severity": "OK",
   "host_root_cause": "",
   "process_severity": "OK",
   "process_root_cause": ""
  }
 ],
 "alerts": {
  "host_alerts": [],
  "process_alerts": []
 }
}
)");
}

TEST(Alerts, SummaryRule) {
  auto doc = json::parse(R"({"ProcessMetrics": [
      {"Name": "a", "ThresholdExceeded": "MINOR", "RootCause": "m1"},
      {"Name": "b", "ThresholdExceeded": "CRITICAL", "RootCause": "c1"},
      {"Name": "", "ThresholdExceeded": "MINOR", "RootCause": "m2"},
      {"Name": "d", "ThresholdExceeded": "CRITICAL", "RootCause": "c2"},
      {"Name": "e", "ThresholdExceeded": "OK", "RootCause": "ok"}]})");
  auto a = buildAlerts(doc, {});
  // The entry with level OK is dropped; the other four become alerts, the one with an empty name
  // included.
  ASSERT_EQ(a.process_alerts.size(), 4u);
  EXPECT_EQ(a.summary[0].process_severity, "CRITICAL");
  // Only root causes of the highest level are joined, in input order. The two MINOR messages stay
  // in the alert list but not in the summary.
  EXPECT_EQ(a.summary[0].process_root_cause, "c1, c2");
  EXPECT_EQ(a.summary[0].host_severity, "OK");
  EXPECT_EQ(a.collect_time, 0);
  EXPECT_EQ(a.hostname, "");
  // An empty process name leaves the key out.
  auto text = encodeAlerts(a);
  EXPECT_NE(text.find("{\n    \"severity\": \"MINOR\",\n    \"message\": \"m2\"\n   }"),
            std::string::npos)
      << text;

  using Pair = std::pair<std::string, std::string>;
  // No alerts at all count as OK with an empty root cause.
  EXPECT_EQ(getHostMostSevereSeverityWithRootCause({}), Pair("OK", ""));
  EXPECT_EQ(
      getHostMostSevereSeverityWithRootCause({{"MINOR", "x"}, {"MAJOR", "y"}, {"MINOR", "z"}}),
      Pair("MAJOR", "y"));
}

TEST(Alerts, ValuesOfUnexpectedTypesArePassedOver) {
  // An alert needs both a level and a root cause as strings. The loadAvg5min entry has no root
  // cause and the process "n" has null, so both are passed over; the process with Name 3 is passed
  // over for its name alone.
  const char* docs[] = {
      R"({"SystemMetrics": [1, 2], "ProcessMetrics": {"a": 1}})",
      R"({"SystemMetrics": {"CollectTime": "soon", "Hostname": 5, "cpu": "MAJOR",
          "memory": {"ThresholdExceeded": 2, "RootCause": "x"},
          "loadAvg5min": {"ThresholdExceeded": "MAJOR"}, "filesystems": {"/": 1}},
         "ProcessMetrics": [1, "x", null, {"Name": 3, "ThresholdExceeded": "MAJOR", "RootCause": "r"},
                            {"Name": "n", "ThresholdExceeded": "MAJOR", "RootCause": null}]})",
      R"({})",
  };
  for (auto* d : docs) {
    auto a = buildAlerts(json::parse(d), {});
    EXPECT_TRUE(a.host_alerts.empty()) << d;
    EXPECT_TRUE(a.process_alerts.empty()) << d;
    EXPECT_EQ(a.collect_time, 0) << d;
    EXPECT_EQ(a.hostname, "") << d;
    // The summary has its one entry even when there was nothing to sum up.
    ASSERT_EQ(a.summary.size(), 1u);
  }
  // A collect time read back as a real number is converted to an integer.
  auto t = buildAlerts(json::parse(R"({"SystemMetrics": {"CollectTime": 1.7e12}})"), {});
  EXPECT_EQ(t.collect_time, 1700000000000);
}

TEST(LoadMetricsFile, Errors) {
  TempDir dir;
  auto missing = LoadMetricsFile(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("error reading metrics file: "));
  // The last two are valid JSON but not objects, and are refused with the same message as broken
  // text.
  for (const char* bad : {"", "{\"a\":", "[1]", "\"text\""}) {
    dir.write("m.json", bad);
    auto r = LoadMetricsFile(dir / "m.json");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("error parsing metrics file: ")) << bad;
  }
}

TEST(GenerateAlerts, UnwritablePath) {
  TempDir dir;
  // An empty document gives no error of its own, so the absent folder "no" is the only cause of
  // failure.
  auto r = GenerateAlerts(json::object(), dir / "no" / "alerts.json", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("error creating alert file: ")) << r.error().message;
}

}  // namespace
