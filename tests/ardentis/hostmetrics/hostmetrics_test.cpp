// The agent's own host samples: readers over fixture trees and the real /proc, the stored forms,
// the last-hour averages over HTTP and the purge, on a real store.
#include "ardentis/hostmetrics/hostmetrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "ardentis/agent.h"
#include "ardentis/api/api_fixture.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/routes.h"
#include "ardentis/evaluation/fixture.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "common/text.h"
#include "support/log_capture.h"
#include "support/test_agent.h"

namespace ardentis::hostmetrics {
namespace {

namespace fs = std::filesystem;
namespace at = api::testing;
using namespace std::chrono_literals;

// Truncates an existing file, so a test can replace a fixture written by SetUp. The stream is a
// temporary and closes at the end of the statement, which puts the whole text on disk before the
// next reader opens the file.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The "cpu" line is the sum of the two processor lines (200 = 100 + 100, 1000 = 500 + 500).
// Nothing rewrites the file during a measurement, so both readings are equal and usage comes out
// as 0.
constexpr const char* kStatTwoProcessors =
    "cpu  200 0 100 1000 10 0 0 0 0 0\n"
    "cpu0 100 0 50 500 5 0 0 0 0 0\n"
    "cpu1 100 0 50 500 5 0 0 0 0 0\n"
    "intr 1 2 3\n"
    "btime 1700000000\n";

// The two entries differ in every field, so an expected value shows which entry it came from: the
// stored description is checked against the second, the frequency rule against the first.
constexpr const char* kCpuInfo =
    "processor\t: 0\n"
    "model name\t: First CPU @ 2.40GHz\n"
    "cpu MHz\t\t: 2400.000\n"
    "cache size\t: 512 KB\n"
    "flags\t\t: fpu vme\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Second CPU\n"
    "cpu MHz\t\t: 1800.500\n"
    "cache size\t: 8192 KB\n"
    "flags\t\t: fpu sse sse2\n"
    "\n";

// Points the readers at a small proc tree under the test's own directory, so that every figure is
// known in advance. Tests change single files and run the pass again.
class HostMetricsTest : public evaluation::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    src_.procRoot = dir_ / "proc";
    // The directory is not created here, so unless a test adds a frequency file the "cpu MHz" line
    // of cpuinfo decides the frequency.
    src_.sysCpuRoot = dir_ / "sys-cpu";
    // A pass waits this long between its two readings of the counters; a longer window would only
    // slow the tests, as the fixture counters never move.
    src_.usageWindow = 1ms;
    writeFile(src_.procRoot / "loadavg", "0.50 0.75 1.25 1/100 1234\n");
    writeFile(src_.procRoot / "uptime", "86400.55 1000.00\n");
    writeFile(src_.procRoot / "cpuinfo", kCpuInfo);
    writeFile(src_.procRoot / "stat", kStatTwoProcessors);
    writeFile(src_.procRoot / "meminfo",
              "MemTotal:       8388608 kB\n"
              "MemFree:        2097152 kB\n"
              "MemAvailable:   4194304 kB\n"
              "Buffers:         524288 kB\n"
              "Cached:         1048576 kB\n"
              "SReclaimable:    524288 kB\n");
  }
  Context hctx() { return Context{*store_, logger_, clock_}; }
  // Integer division cuts the time to the whole second and the multiplication brings it back to
  // milliseconds: 1700000001234 becomes 1700000001000. Call it before the clock is advanced again,
  // or it names a different sample.
  std::string key() const { return std::to_string(clock_.nowMillis() / 1000 * 1000); }

  Sources src_;
};

TEST_F(HostMetricsTest, SamplingPassStoresEveryForm) {
  clock_.advance(1234ms);  // the time key drops the millisecond part
  collectMetricsPeriodically(hctx(), src_);
  const std::string k = key();
  EXPECT_EQ(k, "1700000001000");
  EXPECT_EQ(get("metrics", {"loadavg", "load1"}, k), "0.500000");
  EXPECT_EQ(get("metrics", {"loadavg", "load5"}, k), "0.750000");
  EXPECT_EQ(get("metrics", {"loadavg", "load15"}, k), "1.250000");
  // Uptime is stored in whole seconds under a fixed key: 86400.55 loses its fraction.
  EXPECT_EQ(get("metrics", {"uptime"}, "uptime"), "86400.000000");
  // The last processor entry's description remains.
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "model_name"), "Second CPU");
  // Cores stays 1 however many processors are listed; the number of processor entries goes into
  // threads_per_core instead.
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "cores"), "1");
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "threads_per_core"), "2");
  // 1800.500 MHz / 1000, printed with two decimals.
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "frequency_ghz"), "1.80");
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "cache_size_kb"), "8");
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "flags"), "[fpu sse sse2]");
  // Counters that did not move over the window: no busy time, usage 0.
  EXPECT_EQ(get("metrics", {"cpu", "overall"}, k), "0.000000");
  // used = 8 GiB - 2 GiB free - 0.5 GiB buffers - (1 GiB cache + 0.5 GiB reclaimable) = 4 GiB
  EXPECT_EQ(get("metrics", {"memory", "used_percent"}, k), "50.00");
  // 8388608 kB / 1024 = 8192.
  EXPECT_EQ(get("metrics", {"memory", "total_mb"}, k), "8192");
  EXPECT_EQ(get("metrics", {"memory", "used_mb"}, k), "4096");

  // The next minute adds one sample per series and overwrites the single values.
  clock_.advance(60s);
  // 86460.10 differs from the first figure after the fraction is cut, so the check below can tell
  // an overwrite from a value left over from the first pass.
  writeFile(src_.procRoot / "uptime", "86460.10 1000.00\n");
  collectMetricsPeriodically(hctx(), src_);
  EXPECT_EQ(keys("metrics", {"loadavg", "load15"}).size(), 2u);
  EXPECT_EQ(keys("metrics", {"cpu", "overall"}).size(), 2u);
  EXPECT_EQ(keys("metrics", {"uptime"}), std::vector<std::string>{"uptime"});
  EXPECT_EQ(get("metrics", {"uptime"}, "uptime"), "86460.000000");
}

// A usable cpuinfo_max_freq wins over the "cpu MHz" line, and its unit is told from its size:
// 3500000 is taken as kHz and 3500000000 as Hz, both giving 3.50 GHz. Missing, zero or unparsable
// content falls back to 2400.000 MHz, that is 2.40.
TEST_F(HostMetricsTest, FrequencyRule) {
  struct Case {
    const char* maxFreq;  // nullptr: no frequency-scaling file
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"3500000\n", "3.50"},     // kHz
                                         {"3500000000\n", "3.50"},  // reported in Hz
                                         {nullptr, "2.40"},         // the cpu MHz line
                                         {"0\n", "2.40"},           // unusable
                                         {"garbage\n", "2.40"}}) {
    // Clears the previous case's file; otherwise the nullptr case would still read 3500000000.
    fs::remove_all(src_.sysCpuRoot);
    if (c.maxFreq) writeFile(src_.sysCpuRoot / "cpu0" / "cpufreq" / "cpuinfo_max_freq", c.maxFreq);
    auto info = readCpuInfo(src_);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->size(), 2u);
    EXPECT_EQ(common::formatFixed((*info)[0].mhz / 1000, 2), c.want)
        << (c.maxFreq ? c.maxFreq : "none");
    // Integer division: anything under 1024 KB becomes 0.
    EXPECT_EQ((*info)[0].cacheSizeKB / 1024, 0u);  // 512 KB
  }
}

TEST_F(HostMetricsTest, NoMeasurableUsageStoresNoProcessorSample) {
  // Only the aggregate line: no processor can be measured.
  writeFile(src_.procRoot / "stat", "cpu  200 0 100 1000 10 0 0 0 0 0\nbtime 1700000000\n");
  collectMetricsPeriodically(hctx(), src_);
  EXPECT_TRUE(keys("metrics", {"cpu", "overall"}).empty());
  // The description is still written, with the processor entries as the logical processors.
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "threads_per_core"), "2");
  EXPECT_EQ(get("metrics", {"memory", "used_percent"}, key()), "50.00");

  // Unreadable figures: nothing stored for them, the failure is logged, the pass goes on.
  fs::remove(src_.procRoot / "loadavg");
  // The first pass has already stored one sample per memory and load series, so a size of 1 below
  // means that the second pass added none.
  fs::remove(src_.procRoot / "meminfo");
  fs::remove(src_.procRoot / "uptime");
  // Moves to a new time key. Without it a sample stored by mistake would overwrite the first one
  // and the size would still be 1.
  clock_.advance(60s);
  collectMetricsPeriodically(hctx(), src_);
  EXPECT_TRUE(logged("getLoadAverage - Load Average: Not available on this platform."));
  EXPECT_EQ(keys("metrics", {"loadavg", "load1"}).size(), 1u);
  EXPECT_EQ(keys("metrics", {"memory", "used_mb"}).size(), 1u);
  // Uptime behaves differently from the series: with its file gone, 0 replaces the 86400 of the
  // first pass.
  EXPECT_EQ(get("metrics", {"uptime"}, "uptime"), "0.000000");
}

// Usage is the growth of busy time over the growth of total time, in percent. From 100/100 to
// 175/125 busy grows by 75 and the total by 100, giving 75. Busy time is tested first: when
// nothing grew the answer is 0, although a total that did not grow would otherwise give 100.
TEST(ProcessorUsageTest, Cases) {
  auto times = [](double user, double idle) {
    ProcessorTimes t;
    t.user = user;
    t.idle = idle;
    return t;
  };
  struct Case {
    ProcessorTimes before, after;
    double want;
  };
  ProcessorTimes withWait = times(100, 100);
  // Busy goes from 100 to 150 and the total from 200 to 250, so all of the growth is busy time.
  // Counted as idle, the same wait would give 0.
  withWait.iowait = 50;  // I/O wait counts as busy
  for (const auto& c :
       std::vector<Case>{{times(100, 100), times(150, 150), 50},
                         {times(100, 100), times(100, 200), 0},    // busy did not grow
                         {times(100, 100), times(100, 100), 0},    // nothing grew
                         {times(100, 200), times(150, 100), 100},  // total did not grow
                         {times(100, 100), withWait, 100},
                         {times(100, 100), times(175, 125), 75}}) {
    EXPECT_DOUBLE_EQ(processorUsage(c.before, c.after), c.want);
  }
}

// Real figures can't be predicted, so this checks only that each value is present, parses and lies
// in a sensible range.
TEST_F(HostMetricsTest, SamplingPassOverThisHost) {
  Sources real;
  real.usageWindow = 50ms;
  collectMetricsPeriodically(hctx(), real);
  const std::string k = key();
  for (const auto& [path, name] : std::vector<std::pair<evaluation::testing::Path, const char*>>{
           {{"loadavg", "load1"}, "load1"},
           {{"loadavg", "load15"}, "load15"},
           {{"cpu", "overall"}, "cpu"},
           {{"memory", "used_percent"}, "used_percent"},
           {{"memory", "total_mb"}, "total_mb"}}) {
    auto v = get("metrics", path, k);
    ASSERT_TRUE(v.has_value()) << name;
    auto d = common::parseFloat(*v);
    ASSERT_TRUE(d.has_value()) << name << " " << *v;
    EXPECT_GE(*d, 0) << name;
  }
  // Both dereferences rely on the loop above, which has already asserted that this value exists
  // and parses.
  double cpu = *common::parseFloat(*get("metrics", {"cpu", "overall"}, k));
  EXPECT_LE(cpu, 100);
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "cores"), "1");
  // The processor entries in the real cpuinfo must match the number of processors online.
  EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "threads_per_core"),
            std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
  auto flags = get("metrics", {"cpu", "cpuinfo"}, "flags");
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(flags->front(), '[');
  EXPECT_EQ(flags->back(), ']');
}

// The stop is requested before the measurement begins, so the wait has to notice a request that is
// already pending. The result is then empty rather than a usage of 0.
TEST_F(HostMetricsTest, StoppedMeasurementStoresNoProcessorSample) {
  std::stop_source stop;
  stop.request_stop();
  src_.stop = stop.get_token();
  src_.usageWindow = std::chrono::hours(1);  // would never end unless stopped
  EXPECT_FALSE(measureCpuUsage(src_).has_value());
}

// ---------------------------------------------------------------------------------------------
// Last-hour averages

class ApiMetricsTest : public HostMetricsTest {
 protected:
  // Each step uses the one before: the agent takes plain pointers to the logger, clock, store and
  // settings, the router is built on the agent, and the server runs the router.
  void SetUp() override {
    HostMetricsTest::SetUp();
    log_.emplace(logger_);
    agent_.emplace(testsupport::TestAgentParts{
        .logger = &logger_,
        .clock = &clock_,
        .store = store_.get(),
        .settings = &holder_,
    });
    // /api/metrics is open: no token issuer is needed.
    router_ = api::routerAPI(*agent_, issuers_);
    server_ = std::make_unique<at::RunningServer>(*router_);
  }
  // The server goes first, so that no handler thread is still using the store or the logger while
  // the base fixture tears down.
  void TearDown() override {
    server_.reset();
    HostMetricsTest::TearDown();
  }
  at::Response metrics() { return at::get(server_->port, "/api/metrics"); }

  // Handlers log from the server's threads: a capture that takes a lock.
  std::optional<testsupport::LogCapture> log_;
  // Declared before agent_, which points to it. Members are destroyed in reverse order, so the
  // settings outlive the agent, and likewise the router outlives the server.
  settings::SettingsHolder holder_;
  std::optional<testsupport::TestAgent> agent_;
  api::Issuers issuers_;
  std::unique_ptr<api::Router> router_;
  std::unique_ptr<at::RunningServer> server_;
};

// A missing cpu or memory series is logged as a failure, a missing load series is not. The reply
// is the same either way: status 200 with 0 for that average.
TEST_F(ApiMetricsTest, RightAfterStartGivesZeros) {
  service::ensureBuckets(*store_);
  auto r = metrics();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), api::kJsonType);
  EXPECT_EQ(r.body, R"({"cpu":0,"mem_used_pct":0,"loadavg15":0})");
  EXPECT_TRUE(
      log_->contains("getCpuValues - Error retrieving the cpu metric values from the database "
                     "within the last hour: cpu overall bucket not found"));
  EXPECT_TRUE(log_->contains("apiMetrics - Failed to compute last hour avg cpuValues"));
  EXPECT_TRUE(log_->contains("memory used_percent bucket not found"));
  EXPECT_FALSE(log_->contains("apiMetrics - Failed to compute last hour avg loadavg15Values"));
  EXPECT_TRUE(log_->contains("==> apiMetrics"));
}

TEST_F(ApiMetricsTest, AveragesCoverOnlyTheLastHour) {
  // 90 minutes of samples, one a minute, newest at now. Within the hour every sample holds the
  // same value, the sample exactly one hour old another one, and the older ones a third.
  const int64_t now = clock_.nowMillis();
  // The minute exactly one hour old (m = 60) must count and m = 61 must not. The cpu average would
  // be 10 without the edge sample and well above 11 with even one older sample.
  for (int m = 0; m < 90; ++m) {
    const std::string k = std::to_string(now - int64_t(m) * 60000);
    auto pick = [m](const char* recent, const char* edge, const char* old) {
      return m < 60 ? recent : m == 60 ? edge : old;
    };
    put("metrics", {"cpu", "overall"}, k, pick("10.000000", "71.000000", "1000.000000"));
    put("metrics", {"memory", "used_percent"}, k, pick("40.00", "101.00", "99.00"));
    put("metrics", {"loadavg", "load15"}, k, pick("0.500000", "61.500000", "80.000000"));
  }
  // A value that is not finite is left out; a key that does not parse ends the walk.
  put("metrics", {"cpu", "overall"}, std::to_string(now + 60000), "NaN");
  // Sorts after the digit keys, so the walk has collected the whole hour by the time it stops
  // here. Had the value been used, 5000 would swamp the average.
  put("metrics", {"loadavg", "load15"}, "zzz", "5000");
  // (60 x 10 + 71) / 61 = 11, (60 x 40 + 101) / 61 = 41, (60 x 0.5 + 61.5) / 61 = 1.5
  auto r = metrics();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"cpu":11,"mem_used_pct":41,"loadavg15":1.5})");

  auto cpu = getCpuValues(hctx(), now);
  ASSERT_TRUE(cpu.has_value());
  // 60 recent samples and the one on the edge; the NaN is not among them.
  EXPECT_EQ(cpu->size(), 61u);
}

// The walk runs from the oldest sample to the newest and keeps what it has read so far: 1.5 stays,
// "x" stops it and 3.5 is never reached. Contrast NaN, which is skipped without ending the walk.
TEST_F(ApiMetricsTest, UnparsableValueEndsTheWalk) {
  const int64_t now = clock_.nowMillis();
  put("metrics", {"memory", "used_percent"}, std::to_string(now - 3000), "1.5");
  put("metrics", {"memory", "used_percent"}, std::to_string(now - 2000), "x");
  put("metrics", {"memory", "used_percent"}, std::to_string(now - 1000), "3.5");
  auto v = getMemUsedValues(hctx(), now);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::vector<double>{1.5});
  // A missing load series is an empty one, not an error.
  auto load = getLoadavg15Values(hctx(), now);
  ASSERT_TRUE(load.has_value());
  EXPECT_TRUE(load->empty());
}

TEST_F(ApiMetricsTest, UnopenableStoreStillAnswersZeros) {
  // A directory in the place of the database file makes opening it fail. Unlike a missing series,
  // this is an error for the load average too.
  fs::create_directories(dir_ / "dbs" / "metrics.db");
  auto r = metrics();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"cpu":0,"mem_used_pct":0,"loadavg15":0})");
  EXPECT_TRUE(log_->contains("apiMetrics - Failed to compute last hour avg loadavg15Values"));
}

// ---------------------------------------------------------------------------------------------
// Purge

TEST_F(HostMetricsTest, PurgeByRetention) {
  const evaluation::testing::Path series[] = {{"cpu", "overall"},        {"loadavg", "load1"},
                                              {"loadavg", "load5"},      {"loadavg", "load15"},
                                              {"memory", "total_mb"},    {"memory", "used_mb"},
                                              {"memory", "used_percent"}};
  const int64_t now = clock_.nowMillis();
  const int64_t day = 86'400'000;
  struct Case {
    int64_t retention;
    size_t keptOf4;  // samples 1, 8, 15 and 29 days old
  };
  for (const auto& c : std::vector<Case>{{24, 4}, {168, 1}, {336, 2}, {672, 3}, {1344, 4}}) {
    // Puts back what the previous round purged. The clock stands still, so the keys are the same
    // each time and a series never holds more than four samples.
    for (const auto& path : series)
      for (int64_t age : {1, 8, 15, 29}) put("metrics", path, std::to_string(now - age * day), "1");
    // Single values have names for keys, not times, and must survive every purge whatever the
    // retention.
    put("metrics", {"uptime"}, "uptime", "5.000000");
    put("metrics", {"cpu", "cpuinfo"}, "cores", "1");
    purgeSysMetrics(hctx(), c.retention);
    for (const auto& path : series)
      EXPECT_EQ(keys("metrics", path).size(), c.keptOf4) << c.retention << " " << path[1];
    EXPECT_EQ(get("metrics", {"uptime"}, "uptime"), "5.000000");
    EXPECT_EQ(get("metrics", {"cpu", "cpuinfo"}, "cores"), "1");
  }
  EXPECT_TRUE(logged("==> purgeSysMetrics"));
}

}  // namespace
}  // namespace ardentis::hostmetrics
