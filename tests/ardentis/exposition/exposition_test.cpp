// The text formats and the agent's families, against a real store in a temporary directory.
#include "ardentis/exposition/exposition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ardentis/delivery/stats_source.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/evaluation/fixture.h"

namespace ardentis::exposition {
namespace {

// UTF-8 bytes of U+FFFD, the replacement character written for a byte that is not valid UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Splits at newlines; the newline at the end of a text gives no extra empty line. A raw newline
// inside a label value would cut its sample in two, so hasLine would miss it.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines: a search for a value of 1 does not accept 12, as a substring search would.
bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : linesOf(text))
    if (l == line) return true;
  return false;
}

// Prefixes that end in { count the samples of one family without those of longer names; HELP and
// TYPE lines start with # and do not match.
size_t countPrefix(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : linesOf(text))
    if (l.starts_with(prefix)) ++n;
  return n;
}

TEST(WriterTest, LabelValuesAreEscapedAndMadeValidUtf8) {
  struct Case {
    std::string value, written;
  };
  // Each byte that cannot be decoded gets its own mark: the cut three-byte sequence E2 82 gives
  // two, and so does the overlong C0 AF. The literal after bad\xFF is split because a hex escape
  // would take the following b as another digit.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"two\nlines", "two\\nlines"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF"
       "byte",
       "bad" + kFffd + "byte"},
      {"cut\xE2\x82", "cut" + kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},  // overlong '/'
      {"all\"\\\n\xFE", "all\\\"\\\\\\n" + kFffd},
      {"", ""},
  };
  for (Format f : {Format::Text004, Format::OpenMetrics}) {
    for (const auto& c : cases) {
      Writer w(f);
      w.family("x", "h", Type::Gauge).sample({{"l", c.value}}, 1);
      std::string text = w.finish();
      EXPECT_TRUE(hasLine(text, "x{l=\"" + c.written + "\"} 1")) << c.value << "\n" << text;
    }
  }
}

TEST(WriterTest, FamiliesInBothFormats) {
  auto write = [](Format f) {
    Writer w(f);
    w.family("a_runs", "Runs by outcome.", Type::Counter)
        .sampleInt({{"outcome", "OK"}}, 3)
        .sampleInt({{"outcome", "ERROR"}}, 0);
    // A family without samples leaves no trace in either format, not even its HELP and TYPE lines.
    w.family("a_empty", "Never shown.", Type::Gauge);
    w.family("a_cpu_seconds", "CPU.", Type::Counter, "seconds").sample({}, 1.25);
    w.family("a_build", "Version.", Type::Info).sample({{"version", "v1"}}, 1);
    w.family("a_size_bytes", "Size.", Type::Gauge, "bytes")
        .sample({{"m", "/"}, {"n", "x"}}, 1048576);
    return w.finish();
  };
  // The older format puts the sample name, with _total or _info, on the HELP and TYPE lines, knows
  // no info type and so says gauge, and has no UNIT line.
  EXPECT_EQ(write(Format::Text004),
            "# HELP a_runs_total Runs by outcome.\n"
            "# TYPE a_runs_total counter\n"
            "a_runs_total{outcome=\"OK\"} 3\n"
            "a_runs_total{outcome=\"ERROR\"} 0\n"
            "# HELP a_cpu_seconds_total CPU.\n"
            "# TYPE a_cpu_seconds_total counter\n"
            "a_cpu_seconds_total 1.25\n"
            "# HELP a_build_info Version.\n"
            "# TYPE a_build_info gauge\n"
            "a_build_info{version=\"v1\"} 1\n"
            "# HELP a_size_bytes Size.\n"
            "# TYPE a_size_bytes gauge\n"
            "a_size_bytes{m=\"/\",n=\"x\"} 1048576\n");
  // OpenMetrics names the family without the suffix on its header lines and keeps _total and _info
  // on the samples. It adds UNIT where a unit was given, and the closing # EOF tells a reader that
  // the text is complete.
  EXPECT_EQ(write(Format::OpenMetrics),
            "# HELP a_runs Runs by outcome.\n"
            "# TYPE a_runs counter\n"
            "a_runs_total{outcome=\"OK\"} 3\n"
            "a_runs_total{outcome=\"ERROR\"} 0\n"
            "# HELP a_cpu_seconds CPU.\n"
            "# TYPE a_cpu_seconds counter\n"
            "# UNIT a_cpu_seconds seconds\n"
            "a_cpu_seconds_total 1.25\n"
            "# HELP a_build Version.\n"
            "# TYPE a_build info\n"
            "a_build_info{version=\"v1\"} 1\n"
            "# HELP a_size_bytes Size.\n"
            "# TYPE a_size_bytes gauge\n"
            "# UNIT a_size_bytes bytes\n"
            "a_size_bytes{m=\"/\",n=\"x\"} 1048576\n"
            "# EOF\n");
}

TEST(WriterTest, HelpEscapingFollowsTheFormat) {
  // Backslash and newline are escaped in both formats, since a raw newline would end the HELP line
  // early. Double quotes are escaped in OpenMetrics alone.
  const std::string help = "a \\ b \"c\"\nd";
  Writer t(Format::Text004);
  t.family("x", help, Type::Gauge).sample({}, 0);
  EXPECT_TRUE(hasLine(t.finish(), "# HELP x a \\\\ b \"c\"\\nd"));
  Writer o(Format::OpenMetrics);
  o.family("x", help, Type::Gauge).sample({}, 0);
  EXPECT_TRUE(hasLine(o.finish(), "# HELP x a \\\\ b \\\"c\\\"\\nd"));
}

TEST(WriterTest, NumbersReadBackExactly) {
  struct Case {
    double v;
    std::string text;
  };
  // The shortest digits that read back to the same double are expected, so 1/3 takes 16 digits.
  // Whole numbers stay plain up to 999999999999999 and turn to an exponent from 1e15; negative
  // zero loses its sign; NaN and the infinities use the spelling of the text formats.
  const std::vector<Case> cases = {
      {0, "0"},
      {1.5, "1.5"},
      {-2, "-2"},
      {0.1, "0.1"},
      {1048576, "1048576"},
      {1700000000, "1700000000"},
      {1700000000.5, "1700000000.5"},
      {-0.0, "0"},
      {999999999999999, "999999999999999"},
      {1e15, "1e+15"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.v), c.text);
}

TEST(WriterTest, AcceptHeaderChoosesTheFormat) {
  struct Case {
    std::string accept;
    Format format;
  };
  // OpenMetrics wins when it is listed with a q above 0, even if text/plain has the higher q, as
  // in the row with 1 against 0.5. The media type is compared without regard to case and as a
  // whole, so openmetrics-textual does not match. An empty header or a lone wildcard gives the
  // older text.
  const std::vector<Case> cases = {
      // What Prometheus 2.42 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::OpenMetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::OpenMetrics},
      {"text/plain;version=0.0.4;q=1, Application/OpenMetrics-Text;q=0.5", Format::OpenMetrics},
      {"application/openmetrics-text;q=0", Format::Text004},
      {"text/plain", Format::Text004},
      {"*/*", Format::Text004},
      {"", Format::Text004},
      {"application/openmetrics-textual", Format::Text004},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.accept), c.format) << c.accept;
  EXPECT_EQ(contentType(Format::Text004), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(contentType(Format::OpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(SelfProcessTest, ReadsThisProcess) {
  auto p = readSelfProcess();
  ASSERT_TRUE(p.has_value());
  // More than 1 MiB: a count left in pages or KiB would normally stay below this, so the check
  // also guards the unit.
  EXPECT_GT(p->residentBytes, 1 << 20);
  EXPECT_GE(p->virtualBytes, p->residentBytes);
  EXPECT_GE(p->openFds, 3);  // at least the three standard streams
  EXPECT_GT(p->maxFds, p->openFds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(p->startTimeSeconds, now - 3600);
  // std::time cuts off the fraction of a second, so a process started just now may seem to start
  // up to a second later than now.
  EXPECT_LE(p->startTimeSeconds, now + 1);
}

// Gives fixed figures that differ from one another, so a swapped field shows up in the delivery
// test at the end. BeforeAnyRunOnlyAgentAndRunCounters leaves this source unset and expects no
// delivery families.
class FakeDeliveries final : public delivery::StatsSource {
 public:
  delivery::DeliveryStats deliveryStats() const override {
    delivery::DeliveryStats s;
    s.deliveries = {{"integrator", "answered", 7}, {"email", "failed", 1}};
    s.retries = {{"integrator", "", 3}};
    s.queued = 2;
    s.queuedBytes = 4096;
    s.inFlight = 5;
    return s;
  }
};

// A collector output with two processes of one name, a missing one, a hostile name, host
// figures and three connections.
constexpr const char* kOutput = R"({
  "SystemMetrics": {"CollectTime": 1700000000000,
    "cpu": {"CPUPercent": 12.5}, "memory": {"UsedPercent": 40, "Used": 4096, "Total": 10240},
    "IOStats": [{"Name": "sda", "DiskReadBytesPerSec": 100, "DiskWriteBytesPerSec": 200}],
    "loadAvg5min": {"loadAvg5min": 0.75},
    "filesystems": [{"Mountpoint": "/", "UsedPercent": 50.5, "Used": 500, "Total": 1000}]},
  "NetworkMetrics": [
    {"Connection": {"localaddr": {"ip": "10.0.0.5", "port": 443},
                    "remoteaddr": {"ip": "10.0.0.9", "port": 51000}, "pid": 10},
     "Process": "web", "Bandwidth": 12.5, "IsIncoming": true, "Status": "ESTABLISHED"},
    {"Connection": {"localaddr": {"ip": "0.0.0.0", "port": 443},
                    "remoteaddr": {"ip": "0.0.0.0", "port": 0}, "pid": 10},
     "Process": "web", "Bandwidth": 0, "IsIncoming": true, "Status": "LISTEN"},
    {"Connection": {"localaddr": {"ip": "fe80::1", "port": 5000},
                    "remoteaddr": {"ip": "fe80::2", "port": 5432}, "pid": 20},
     "Process": "db", "Bandwidth": 2, "IsIncoming": false, "Status": "ESTABLISHED"}],
  "ProcessMetrics": [
    {"PID": 10, "Name": "web", "CPUPercent": 12.5, "MemInfo": {"rss": 2097152}, "Swap": 3,
     "IOStats": {"ReadBytesPerSec": 10, "WriteBytesPerSec": 20, "ReadLatencyAvg": 1.5,
                 "WriteLatencyAvg": 250}, "RootCause": ""},
    {"PID": 11, "Name": "web", "CPUPercent": 1, "MemInfo": {"rss": 1048576}, "Swap": 0,
     "IOStats": null, "RootCause": ""},
    {"PID": -1, "Name": "gone", "CPUPercent": 0, "MemInfo": null, "Swap": null,
     "RootCause": "process gone is missing"},
    {"PID": 30, "Name": "we\"ird\\n\u0000\n", "CPUPercent": 2, "RootCause": ""}]
})";

// Sets up what a scrape reads: the last collector output, the settings and the store. A test
// changes these members and then calls writeAgentMetrics, which reads them through Sources.
class AgentMetricsTest : public evaluation::testing::StoreFixture {
 protected:
  // Sources holds plain pointers to the fixture's members, so a result must not outlive the test
  // object. deliveries is left at its default.
  Sources sources() {
    Sources s;
    s.version = "v1.0.0";
    s.uptimeSeconds = 90;
    s.self = SelfProcess{1.5, 3e6, 9e6, 12, 1024, 1.7e9};
    s.lastRun = &lastRun;
    s.store = store_.get();
    s.settings = &settings;
    return s;
  }
  void ingest(const std::string& text, discovery::SeriesCaps caps = {},
              std::vector<discovery::CaptureSample> capture = {}) {
    // The time given here is one second later than CollectTime in kOutput; the expected collect
    // timestamp of 1700000000 shows that the output's own time is reported, turned from
    // milliseconds into seconds.
    auto snap = discovery::parseCollectorSnapshot(text, 1700000001000, caps);
    // A failed ASSERT leaves only this helper; the calling test goes on without a new snapshot.
    ASSERT_TRUE(snap.has_value()) << snap.error();
    // Capture figures are not part of the collector's text and are attached before publishing,
    // because the published snapshot is const.
    snap->capture = std::move(capture);
    lastRun.publish(std::make_shared<const discovery::CollectorSnapshot>(std::move(*snap)));
  }

  discovery::LastRun lastRun;
  evaluation::EvaluationSettings settings;
};

TEST_F(AgentMetricsTest, BeforeAnyRunOnlyAgentAndRunCounters) {
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_TRUE(hasLine(text, "ardentis_build_info{version=\"v1.0.0\"} 1"));
  EXPECT_TRUE(hasLine(text, "ardentis_uptime_seconds 90"));
  EXPECT_TRUE(hasLine(text, "ardentis_process_cpu_seconds_total 1.5"));
  EXPECT_TRUE(hasLine(text, "ardentis_process_resident_memory_bytes 3000000"));
  EXPECT_TRUE(hasLine(text, "ardentis_process_open_fds 12"));
  EXPECT_TRUE(hasLine(text, "ardentis_process_max_fds 1024"));
  EXPECT_TRUE(hasLine(text, "ardentis_process_start_time_seconds 1700000000"));
  // Each outcome starts with a series at 0, so a rate can see the first run as an increase.
  for (auto outcome : discovery::kRunOutcomes)
    EXPECT_TRUE(
        hasLine(text, "ardentis_discovery_runs_total{outcome=\"" + std::string(outcome) + "\"} 0"));
  for (std::string kind : {"processes", "filesystems", "disks", "connections"})
    EXPECT_TRUE(hasLine(text, "ardentis_" + kind + "_left_out_total 0")) << kind;
  // Figures that depend on a run are absent, not 0, until there is one. The shortened
  // ardentis_deliver covers both the deliveries and the delivery names.
  EXPECT_EQ(text.find("last_run"), std::string::npos);
  EXPECT_EQ(text.find("ardentis_host_"), std::string::npos);
  EXPECT_EQ(text.find("ardentis_watched_process_"), std::string::npos);
  EXPECT_EQ(text.find("ardentis_deliver"), std::string::npos);
}

TEST_F(AgentMetricsTest, RunCountersAndLastRun) {
  lastRun.recordRun("OK", 0, 1700000100.5, 12.25);
  lastRun.recordRun("OVERLAP", std::nullopt, 1700000200, 0.01);
  lastRun.recordRun("TIMEOUT", 99, 1700000300, 300);
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_runs_total{outcome=\"OK\"} 1"));
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_runs_total{outcome=\"OVERLAP\"} 1"));
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_runs_total{outcome=\"TIMEOUT\"} 1"));
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_runs_total{outcome=\"ERROR\"} 0"));
  // The overlap started no collector: the last run is the timed-out one.
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_last_run_timestamp_seconds 1700000300"));
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_last_run_duration_seconds 300"));
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_collector_exit_code 99"));
  // The timeout moves the last run to 1700000300 but leaves the last success at the time of the OK
  // run.
  EXPECT_TRUE(hasLine(text, "ardentis_discovery_last_success_timestamp_seconds 1700000100.5"));
}

TEST_F(AgentMetricsTest, HostProcessesAndConnectionsFromTheLastOutput) {
  ingest(kOutput);
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_TRUE(hasLine(text, "ardentis_host_collect_timestamp_seconds 1700000000"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_cpu_percent 12.5"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_memory_used_percent 40"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_memory_used_bytes 4096"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_memory_total_bytes 10240"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_load5 0.75"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_filesystem_used_percent{mountpoint=\"/\"} 50.5"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_filesystem_used_bytes{mountpoint=\"/\"} 500"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_filesystem_size_bytes{mountpoint=\"/\"} 1000"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_disk_read_bytes_per_second{device=\"sda\"} 100"));
  EXPECT_TRUE(hasLine(text, "ardentis_host_disk_write_bytes_per_second{device=\"sda\"} 200"));

  EXPECT_TRUE(hasLine(text, "ardentis_watched_process_present{process=\"web\"} 1"));
  EXPECT_TRUE(hasLine(text, "ardentis_watched_process_present{process=\"gone\"} 0"));
  EXPECT_TRUE(hasLine(text, "ardentis_watched_process_instances{process=\"web\"} 2"));
  // The gone entry has PID -1: it counts as no instance, but its series exist, so its absence can
  // be seen in the scrape.
  EXPECT_TRUE(hasLine(text, "ardentis_watched_process_instances{process=\"gone\"} 0"));
  // The two processes of web are one series per figure: sums, and the slowest latency.
  const std::vector<std::pair<std::string, std::string>> web = {
      {"cpu_percent", "13.5"},
      {"resident_memory_bytes", "3145728"},
      {"swap_bytes", "3145728"},
      {"io_read_bytes_per_second", "10"},
      {"io_write_bytes_per_second", "20"},
      {"io_read_latency_seconds", "0.0015"},
      {"io_write_latency_seconds", "0.25"},
  };
  // CPU adds up as 12.5 + 1 and memory as 2097152 + 1048576 = 3145728. Swap is in MiB in the
  // output, so 3 happens to give the same number. The latencies go from milliseconds to seconds,
  // 250 to 0.25, and the second process, with null IOStats, adds nothing.
  for (const auto& [figure, value] : web) {
    EXPECT_TRUE(hasLine(text, "ardentis_watched_process_" + figure + "{process=\"web\"} " + value))
        << figure;
    // A missing process has no figures, only its presence.
    EXPECT_EQ(text.find("ardentis_watched_process_" + figure + "{process=\"gone\"}"),
              std::string::npos);
  }
  // A pid label would start a new series at each restart of a process.
  EXPECT_EQ(text.find("pid="), std::string::npos);
  // The hostile name is one label value, escaped.
  EXPECT_TRUE(
      hasLine(text, std::string("ardentis_watched_process_present{process=\"we\\\"ird\\\\n") +
                        '\0' + "\\n\"} 1"));

  // Bandwidth 12.5 times 125 gives 1562.5 bytes per second, as for kilobits. An incoming
  // connection is labelled by its local port; the client's address and port are left out, since
  // they change from client to client.
  EXPECT_TRUE(hasLine(text,
                      "ardentis_connection_bandwidth_bytes_per_second{process=\"web\",direction="
                      "\"incoming\",local_port=\"443\"} 1562.5"));
  // An outgoing one is labelled by the remote end, with an IPv6 address in brackets so that its
  // colons stay apart from the port. Its local port is left out.
  EXPECT_TRUE(hasLine(text,
                      "ardentis_connection_bandwidth_bytes_per_second{process=\"db\",direction="
                      "\"outgoing\",remote=\"[fe80::2]:5432\"} 250"));
  // The listening entry carries no traffic and is no connection.
  EXPECT_EQ(countPrefix(text, "ardentis_connection_bandwidth_bytes_per_second{"), 2u);
  for (std::string kind : {"processes", "filesystems", "disks", "connections"})
    EXPECT_TRUE(hasLine(text, "ardentis_" + kind + "_last_left_out 0")) << kind;
  // No capture statistics came with this output: no capture series.
  EXPECT_EQ(text.find("ardentis_capture_"), std::string::npos);
}

TEST_F(AgentMetricsTest, StatusesAndThresholdsInForceFromTheStore) {
  // Statuses come from the store at the time of the scrape, under status/process/metric. A metric
  // without a record is expected as -1, and ERROR as 4, above CRITICAL.
  put("process", {"status", "web"}, "cpu", "MAJOR");
  put("process", {"status", "web"}, "mem", "OK");
  put("process", {"status", "web"}, "swap", "CRITICAL");
  put("process", {"status", "web"}, "iostatRead", "ERROR");
  // A missing process keeps its old records; they are not current.
  put("process", {"status", "gone"}, "cpu", "CRITICAL");
  put("process", {"baseline", "web"}, "cpu", R"({"critical":80.00,"major":70.00,"minor":60.00})");
  put("process", {"baseline", "web"}, "mem", R"({"critical":1.00,"major":1.00,"minor":1.00})");
  settings.procAuto[0] = true;  // cpu learned; mem's baseline is not in force
  // minor, major and critical in MiB for mem: 100 becomes 100 * 1048576 = 104857600 bytes.
  settings.procFixed[1] = {100, 200, 300};
  // Milliseconds for iostatRead: the major 10 becomes 0.01 seconds.
  settings.procFixed[3] = {5, 10, 20};
  ingest(kOutput);
  std::string text = writeAgentMetrics(sources(), Format::Text004);

  struct Sev {
    std::string process, metric, value;
  };
  const std::vector<Sev> severities = {
      {"web", "cpu", "2"},           {"web", "mem", "0"},          {"web", "swap", "3"},
      {"web", "iostatRead", "4"},    {"web", "iostatWrite", "-1"}, {"gone", "cpu", "-1"},
      {"gone", "iostatWrite", "-1"},
  };
  for (const auto& s : severities)
    EXPECT_TRUE(hasLine(text, "ardentis_watched_process_status_severity{process=\"" + s.process +
                                  "\",metric=\"" + s.metric + "\"} " + s.value))
        << s.process << " " << s.metric;

  // Each threshold in the family of its unit, in the unit of the series it is compared with.
  struct Thr {
    std::string family, metric, level, source, value;
  };
  const std::vector<Thr> thresholds = {
      {"percent", "cpu", "critical", "learned", "80"},
      {"percent", "cpu", "minor", "learned", "60"},
      {"bytes", "mem", "minor", "fixed", "104857600"},
      {"bytes", "mem", "critical", "fixed", "314572800"},
      {"bytes", "swap", "critical", "fixed", "0"},
      {"seconds", "iostatRead", "major", "fixed", "0.01"},
      {"seconds", "iostatWrite", "major", "fixed", "0"},
  };
  for (const auto& t : thresholds)
    EXPECT_TRUE(hasLine(text, "ardentis_watched_process_threshold_" + t.family +
                                  "{process=\"web\",metric=\"" + t.metric + "\",level=\"" +
                                  t.level + "\",source=\"" + t.source + "\"} " + t.value))
        << t.metric << " " << t.level;
  // One threshold series per name, metric and level; no name mixes units.
  EXPECT_EQ(countPrefix(text, "ardentis_watched_process_threshold_percent{"), 3u * 1u * 3u);
  // Three names (web once for its two processes, gone, and the hostile one), two metrics in bytes,
  // three levels: 18 series. The missing process keeps its thresholds although its statuses are
  // not shown as current.
  EXPECT_EQ(countPrefix(text, "ardentis_watched_process_threshold_bytes{"), 3u * 2u * 3u);
  EXPECT_EQ(countPrefix(text, "ardentis_watched_process_threshold_seconds{"), 3u * 2u * 3u);
  EXPECT_EQ(countPrefix(text, "ardentis_watched_process_threshold{"), 0u);
}

TEST_F(AgentMetricsTest, HostStatusesAndFixedThresholds) {
  put("system", {"status"}, "cpu", "CRITICAL");
  put("system", {"status"}, "loadAvg5min", "MINOR");
  // File system statuses sit one bucket deeper, keyed by mount point, and come out in a family of
  // their own.
  put("system", {"status", "fs"}, "/", "MAJOR");
  settings.discoCPUGFixed = {70, 80, 90};
  settings.discoFSGFixed = {75, 85, 95};
  // Load is no percentage, so its levels appear in a separate family.
  settings.discoLoadAvg5minGFixed = {2, 4, 8};
  ingest(kOutput);
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  // mem has neither a status nor a threshold here: a missing status gives -1, while an unset
  // threshold gives 0.
  for (const char* line : {
           "ardentis_host_status_severity{metric=\"cpu\"} 3",
           "ardentis_host_status_severity{metric=\"mem\"} -1",
           "ardentis_host_status_severity{metric=\"loadAvg5min\"} 1",
           "ardentis_host_filesystem_status_severity{mountpoint=\"/\"} 2",
           "ardentis_host_threshold_percent{metric=\"cpu\",level=\"minor\"} 70",
           "ardentis_host_threshold_percent{metric=\"cpu\",level=\"critical\"} 90",
           "ardentis_host_threshold_percent{metric=\"fs\",level=\"major\"} 85",
           "ardentis_host_threshold_percent{metric=\"mem\",level=\"major\"} 0",
           "ardentis_host_load5_threshold{level=\"critical\"} 8",
       })
    EXPECT_TRUE(hasLine(text, line)) << line;
}

TEST_F(AgentMetricsTest, CapturePacketsPerInterfaceOfTheLastRun) {
  // The numbers are received, dropped and dropped by the interface. The second name holds a quote
  // and a stray byte, as interface names too have to pass through the label escaping.
  ingest(kOutput, {}, {{"eth0", 123, 4, 0}, {"wl\"an\xFF", 7, 0, 2}});
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  for (const std::string& line : {
           // The explicit std::string keeps the braced list to one type, which the loop needs to
           // deduce it; the last element is already a string through the concatenation.
           std::string("ardentis_capture_packets_received{interface=\"eth0\"} 123"),
           std::string("ardentis_capture_packets_dropped{interface=\"eth0\"} 4"),
           std::string("ardentis_capture_packets_interface_dropped{interface=\"eth0\"} 0"),
           "ardentis_capture_packets_interface_dropped{interface=\"wl\\\"an" + kFffd + "\"} 2",
       })
    EXPECT_TRUE(hasLine(text, line)) << line;
}

// The series of a scrape: every sample line up to its value.
std::set<std::string> seriesOf(const std::string& text) {
  std::set<std::string> out;
  // The cut is at the last blank because a label value may hold blanks itself.
  for (const auto& l : linesOf(text))
    if (!l.starts_with("#")) out.insert(l.substr(0, l.rfind(' ')));
  return out;
}

TEST_F(AgentMetricsTest, CollectorRestartKeepsEverySeries) {
  // The same watched processes and peers before and after a restart of every process: new pids,
  // a third worker of web, and new ephemeral ports on every connection.
  auto output = [](int pidBase, int ephemeral, int workers) {
    // Each worker ends with a comma because db follows as the last entry; its pid is pidBase + 50,
    // out of reach of the two or three workers used here.
    std::string procs;
    for (int i = 0; i < workers; ++i)
      procs += R"({"PID":)" + std::to_string(pidBase + i) +
               R"(,"Name":"web","CPUPercent":1,"MemInfo":{"rss":1048576}},)";
    procs += R"({"PID":)" + std::to_string(pidBase + 50) + R"(,"Name":"db","CPUPercent":2})";
    auto conn = [](const std::string& local, int lport, const std::string& remote, int rport,
                   bool in) {
      return R"({"Connection":{"localaddr":{"ip":")" + local + R"(","port":)" +
             std::to_string(lport) + R"(},"remoteaddr":{"ip":")" + remote + R"(","port":)" +
             std::to_string(rport) + R"(}},"Process":"web","Bandwidth":8,"IsIncoming":)" +
             (in ? "true" : "false") + "}";
    };
    return R"({"SystemMetrics":{"cpu":{"CPUPercent":1}},"ProcessMetrics":[)" + procs +
           R"(],"NetworkMetrics":[)" + conn("10.0.0.5", 443, "10.0.0.9", ephemeral, true) + "," +
           conn("10.0.0.5", 443, "10.0.0.8", ephemeral + 1, true) + "," +
           conn("10.0.0.5", ephemeral + 2, "10.0.0.7", 5432, false) + "]}";
  };
  settings.procAuto[0] = true;
  put("process", {"status", "web"}, "cpu", "OK");
  ingest(output(1000, 40000, 2));
  const std::string before = writeAgentMetrics(sources(), Format::Text004);
  ingest(output(5000, 51000, 3));
  const std::string after = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_EQ(seriesOf(before), seriesOf(after));
  // Guards against two nearly empty scrapes comparing equal.
  EXPECT_GT(seriesOf(after).size(), 60u);
  // Only the values moved.
  EXPECT_TRUE(hasLine(before, "ardentis_watched_process_instances{process=\"web\"} 2"));
  EXPECT_TRUE(hasLine(after, "ardentis_watched_process_instances{process=\"web\"} 3"));
  EXPECT_TRUE(hasLine(after, "ardentis_watched_process_cpu_percent{process=\"web\"} 3"));
  // Two connections of 8 * 125 = 1000 each add up to 2000.
  EXPECT_TRUE(hasLine(after,
                      "ardentis_connection_bandwidth_bytes_per_second{process=\"web\",direction="
                      "\"incoming\",local_port=\"443\"} 2000"));
}

TEST_F(AgentMetricsTest, CapsOfAHostileOutputAndTheirCounters) {
  // Thousands of names, mount points and disks in one output: the scrape stays bounded.
  const int n = 3 * static_cast<int>(discovery::kMaxProcessSeries);
  std::string procs, fss, disks;
  for (int i = 0; i < n; ++i) {
    const std::string c = i ? "," : "";
    procs += c + R"({"PID":)" + std::to_string(i) + R"(,"Name":"p)" + std::to_string(i) + R"("})";
    fss += c + R"({"Mountpoint":"/m)" + std::to_string(i) + R"("})";
    disks += c + R"({"Name":"d)" + std::to_string(i) + R"("})";
  }
  const std::string doc = R"({"SystemMetrics":{"filesystems":[)" + fss + R"(],"IOStats":[)" +
                          disks + R"(]},"ProcessMetrics":[)" + procs + "]}";
  ingest(doc);
  // The second run tells the two figures apart: last_left_out describes the latest output and
  // stays at 2C, while left_out_total grows.
  ingest(doc);
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_EQ(countPrefix(text, "ardentis_watched_process_present{"), discovery::kMaxProcessSeries);
  EXPECT_EQ(countPrefix(text, "ardentis_watched_process_status_severity{"),
            5 * discovery::kMaxProcessSeries);
  EXPECT_EQ(countPrefix(text, "ardentis_host_filesystem_used_percent{"),
            discovery::kMaxFilesystemSeries);
  EXPECT_EQ(countPrefix(text, "ardentis_host_disk_read_bytes_per_second{"),
            discovery::kMaxFilesystemSeries);
  // Computed from the process cap but used for file systems and disks too, which holds only while
  // kMaxFilesystemSeries has the same value.
  const std::string left = std::to_string(n - discovery::kMaxProcessSeries);
  const std::string leftTwice = std::to_string(2 * (n - discovery::kMaxProcessSeries));
  for (std::string kind : {"processes", "filesystems", "disks"}) {
    EXPECT_TRUE(hasLine(text, "ardentis_" + kind + "_last_left_out " + left)) << kind;
    EXPECT_TRUE(hasLine(text, "ardentis_" + kind + "_left_out_total " + leftTwice)) << kind;
  }
}

TEST_F(AgentMetricsTest, ConnectionCapAndLeftOutCounter) {
  // The caps apply while the output is parsed, so they are given to ingest and not to the scrape.
  ingest(kOutput, {.connections = 1});
  ingest(kOutput, {.connections = 1});
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_EQ(countPrefix(text, "ardentis_connection_bandwidth_bytes_per_second{"), 1u);
  EXPECT_TRUE(hasLine(text,
                      "ardentis_connection_bandwidth_bytes_per_second{process=\"web\",direction="
                      "\"incoming\",local_port=\"443\"} 1562.5"));
  // Three entries, one kept, one counted as left out: the listening one is dropped without being
  // counted.
  EXPECT_TRUE(hasLine(text, "ardentis_connections_last_left_out 1"));
  EXPECT_TRUE(hasLine(text, "ardentis_connections_left_out_total 2"));
}

TEST_F(AgentMetricsTest, UnreadableOutputShowsNoStaleFigures) {
  ingest(kOutput);
  // A null snapshot replaces the last one, so old figures do not look current.
  lastRun.publish(nullptr);
  std::string text = writeAgentMetrics(sources(), Format::Text004);
  EXPECT_EQ(text.find("ardentis_host_"), std::string::npos);
  EXPECT_EQ(text.find("ardentis_watched_process_"), std::string::npos);
}

TEST(SharedRenderingTest, ConcurrentCallersShareOneRenderingAndLaterOnesRenderAnew) {
  SharedRendering rendering;
  constexpr int kJoiners = 7;
  // Counts the callbacks that really ran; joiners must not add to it.
  std::atomic<int> renders{0};
  // The first rendering holds until every other caller has joined it.
  auto slow = [&] {
    // Counted before waiting, because the test starts the joiners once this is 1 and so knows the
    // first rendering is under way. The wait ends when shared() reaches 7; if callers did not
    // join, the test would hang here.
    ++renders;
    while (rendering.shared() < kJoiners) std::this_thread::yield();
    return std::string("first");
  };
  auto other = [&] {
    ++renders;
    return std::string("other");
  };
  SharedRendering::Text first;
  std::thread owner([&] { first = rendering.render(Format::Text004, slow); });
  while (renders.load() == 0) std::this_thread::yield();
  // Sized before the threads start, so each one writes its own element and the vector does not
  // move.
  std::vector<SharedRendering::Text> got(kJoiners);
  std::vector<std::thread> joiners;
  for (int i = 0; i < kJoiners; ++i)
    joiners.emplace_back([&, i] { got[i] = rendering.render(Format::Text004, other); });
  // Meanwhile a scrape of the other format renders on its own.
  EXPECT_EQ(*rendering.render(Format::OpenMetrics, other), "other");
  // first and got may be read only after the joins, as the threads write them.
  owner.join();
  for (auto& t : joiners) t.join();
  // One run for the shared text and one for the OpenMetrics scrape; none for the 7 joiners.
  EXPECT_EQ(renders.load(), 2);
  for (const auto& t : got) EXPECT_EQ(t, first);  // the very same text, not a copy
  EXPECT_EQ(*first, "first");
  // Once handed out, nothing is kept: the next caller renders anew.
  EXPECT_EQ(*rendering.render(Format::Text004, other), "other");
  EXPECT_EQ(renders.load(), 3);
}

TEST(SharedRenderingTest, AFailedRenderingReachesItsCallerAndTheNextOneRendersAgain) {
  SharedRendering rendering;
  EXPECT_THROW(rendering.render(Format::Text004, []() -> std::string { throw std::bad_alloc(); }),
               std::bad_alloc);
  // The failed rendering must not stay registered, or this call would join it instead of running
  // its own callback.
  EXPECT_EQ(*rendering.render(Format::Text004, [] { return std::string("ok"); }), "ok");
}

TEST_F(AgentMetricsTest, DeliveriesWhenTheEngineReportsThem) {
  FakeDeliveries deliveries;
  Sources s = sources();
  s.deliveries = &deliveries;
  std::string text = writeAgentMetrics(s, Format::OpenMetrics);
  EXPECT_TRUE(hasLine(text, "# TYPE ardentis_deliveries counter"));
  EXPECT_TRUE(
      hasLine(text, "ardentis_deliveries_total{kind=\"integrator\",result=\"answered\"} 7"));
  EXPECT_TRUE(hasLine(text, "ardentis_deliveries_total{kind=\"email\",result=\"failed\"} 1"));
  // The empty second field in the retry figures gives no label; only kind is written.
  EXPECT_TRUE(hasLine(text, "ardentis_delivery_retries_total{kind=\"integrator\"} 3"));
  EXPECT_TRUE(hasLine(text, "ardentis_delivery_queue_depth 2"));
  EXPECT_TRUE(hasLine(text, "# UNIT ardentis_delivery_queue_bytes bytes"));
  EXPECT_TRUE(hasLine(text, "ardentis_delivery_queue_bytes 4096"));
  EXPECT_TRUE(hasLine(text, "ardentis_deliveries_in_flight 5"));
  EXPECT_TRUE(text.ends_with("# EOF\n"));
}

}  // namespace
}  // namespace ardentis::exposition
