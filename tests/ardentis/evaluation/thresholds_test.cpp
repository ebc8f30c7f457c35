/*
 * Checks how stored performance samples become warning thresholds and how those thresholds are
 * read back. Tests write samples under perf, by process and metric, with the time in milliseconds
 * as the key; updateAllThreshold turns the average and deviation of a time window into a record
 * under baseline. getBaseline, getThresholds and buildProcAutoThreshold then read that record or
 * take fixed values from the settings. Switch arrays decide per metric whether the learned value
 * applies. Samples and the process's baseline bucket must be in the store before a computation
 * runs, since a process without that bucket is passed over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "fixture.h"

namespace ardentis::evaluation {
namespace {

using testing::Path;
using testing::StoreFixture;

// Milliseconds since the Unix epoch. It serves as the first sample key and as the window start
// given to updateAllThreshold, so a sample exactly on the window start has to count.
constexpr int64_t kT0 = 1700000000000;

class ThresholdsTest : public StoreFixture {
 protected:
  // The base set-up comes first because createBuckets needs its store. Both top buckets are made
  // here because updateAllThreshold returns an error when either one is missing.
  void SetUp() override {
    StoreFixture::SetUp();
    createBuckets("process", {"baseline"});
    createBuckets("process", {"perf"});
  }
  // Samples of process/metric at kT0 + i minutes.
  void samples(const std::string& proc, const std::string& metric,
               const std::vector<std::pair<double, std::string>>& ys, int64_t start = kT0) {
    // The first sample lies exactly on start. An empty list writes nothing and so creates no
    // metric bucket, which is why StatisticsTable makes that bucket itself.
    int64_t t = start;
    for (const auto& [y, s] : ys) {
      put("process", {"perf", proc, metric}, std::to_string(t), perfSampleReal(t, y, s));
      t += 60000;
    }
  }
  std::optional<std::string> baseline(const std::string& proc, const std::string& metric) {
    return get("process", {"baseline", proc}, metric);
  }
  static constexpr std::array<bool, 5> kAllOn{true, true, true, true, true};
};

TEST_F(ThresholdsTest, StatisticsTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, std::string>> ys;
    double max, avg, sdev;
  };
  // Worked row: 10, 20 and 30 average 20, the squared distances add up to 200, and dividing by n -
  // 1 = 2 gives 100, so the deviation is 10. A single sample gives 0 instead of a division by
  // zero. The negative row expects a maximum of 0, as the maximum does not go below 0 even when
  // the samples do.
  const std::vector<Case> cases = {
      {"three", {{10, "OK"}, {20, "MINOR"}, {30, "CRITICAL"}}, 30, 20, 10},
      {"one", {{7, "OK"}}, 7, 7, 0},
      {"none", {}, 0, 0, 0},
      {"negative", {{-4, "OK"}, {-2, "OK"}}, 0, -3, std::sqrt(2.0)},
      // ERROR and UNKNOWN samples are left out.
      {"filtered",
       {{10, "OK"}, {1000, "ERROR"}, {20, "MAJOR"}, {5000, "UNKNOWN"}},
       20,
       15,
       std::sqrt(50.0)},
      // The average is rounded to two decimals (halves away from zero) before the deviation.
      {"rounding", {{0.125, "OK"}, {0.125, "MINOR"}}, 0.125, 0.13, 0},
  };
  for (const auto& c : cases) {
    // The none row needs a bucket that exists but is empty; the missing bucket is a separate case
    // checked after the loop.
    if (c.ys.empty())
      createBuckets("process", {"perf", c.name, "cpu"});
    else
      samples(c.name, "cpu", c.ys);
    auto st = db("process")->view([&](store::Tx& tx) -> store::Status {
      auto b = tx.bucket(Path{"perf", c.name, "cpu"});
      EXPECT_DOUBLE_EQ(getMaxPerfValue(logger_, b, 0), c.max) << c.name;
      double avg = getAvgPerfValue(logger_, b, 0);
      EXPECT_DOUBLE_EQ(avg, c.avg) << c.name;
      if (c.name == "rounding") {
        // 0.125 rounds up to 0.13 (not to even); the deviation is taken around the rounded mean
        double want = std::sqrt((0.125 - 0.13) * (0.125 - 0.13) * 2);
        // Two squared distances of 0.005 add up to 0.00005, divided by n - 1 = 1, so about 0.00707
        // is expected. The 0 in the table is not compared for this row.
        EXPECT_DOUBLE_EQ(getSdevPerfValue(logger_, b, 0, avg), want);
      } else {
        EXPECT_DOUBLE_EQ(getSdevPerfValue(logger_, b, 0, avg), c.sdev) << c.name;
      }
      return {};
    });
    ASSERT_TRUE(st);
  }
  // An absent bucket gives zeros.
  EXPECT_EQ(getMaxPerfValue(logger_, std::nullopt, 0), 0);
  EXPECT_EQ(getAvgPerfValue(logger_, std::nullopt, 0), 0);
  EXPECT_EQ(getSdevPerfValue(logger_, std::nullopt, 0, 0), 0);
}

// The key, not the x field, decides whether a sample lies in the window, and a record that cannot
// be used is skipped without ending the walk.
TEST_F(ThresholdsTest, SelectionByKeyAndUndecodableSamples) {
  put("process", {"perf", "p", "cpu"}, std::to_string(kT0 - 1),
      perfSampleReal(kT0 - 1, 1000, "OK"));
  put("process", {"perf", "p", "cpu"}, std::to_string(kT0), perfSampleReal(kT0, 10, "OK"));
  put("process", {"perf", "p", "cpu"}, std::to_string(kT0 + 1), "garbage");
  put("process", {"perf", "p", "cpu"}, std::to_string(kT0 + 2), R"({"s":"OK","y":30})");
  // Without y the record is left out of the count as well: taken as 0 it would pull the average
  // from kT0 down to 40 / 3 instead of 20.
  put("process", {"perf", "p", "cpu"}, std::to_string(kT0 + 3), R"({"s":"OK"})");
  // A key that is not a number counts as 0: kept with start 0, left out with a later start.
  put("process", {"perf", "p", "cpu"}, "zzz", perfSampleReal(1, 500, "OK"));
  auto st = db("process")->view([&](store::Tx& tx) -> store::Status {
    auto b = tx.bucket(Path{"perf", "p", "cpu"});
    EXPECT_DOUBLE_EQ(getAvgPerfValue(logger_, b, kT0), 20);
    EXPECT_DOUBLE_EQ(getMaxPerfValue(logger_, b, kT0), 30);
    EXPECT_DOUBLE_EQ(getMaxPerfValue(logger_, b, 0), 1000);
    // With start 0 the older sample and the zzz key come in too: 1540 / 4 = 385.
    EXPECT_DOUBLE_EQ(getAvgPerfValue(logger_, b, 0), (1000 + 10 + 30 + 500) / 4.0);
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(logged("getAvgPerfValue - error unmarshalling:"));
  EXPECT_TRUE(logged("getMaxPerfValue - error unmarshalling:"));
}

TEST_F(ThresholdsTest, UpdateAllThresholdWritesRecords) {
  createBuckets("process", {"baseline", "nginx"});
  samples("nginx", "cpu", {{10, "OK"}, {20, "OK"}, {30, "OK"}});
  samples("nginx", "mem", {{7, "OK"}});
  // 180 with no spread stays 180.00 in the record, because the cap at 100 applies to cpu and not
  // to swap.
  samples("nginx", "swap", {{180, "OK"}, {180, "OK"}});
  // iostatRead: every sample outside the window; iostatWrite: no bucket at all.
  samples("nginx", "iostatRead", {{5, "OK"}}, kT0 - 3600000);
  // cpu baseline above 100 is capped.
  createBuckets("process", {"baseline", "java"});
  // Average 150 and deviation 30 give 240, 210 and 180. The log shows these values from before the
  // cap, while the stored record says 100.00.
  samples("java", "cpu", {{120, "OK"}, {150, "OK"}, {180, "OK"}});
  // A process without a baseline bucket is not computed.
  samples("ruby", "cpu", {{10, "OK"}});

  // The numbers after the window start are the deviation factors for critical, major and minor, in
  // that order. A level is average + factor * deviation: for nginx cpu 20 + 3 * 10 = 50, 20 + 2 *
  // 10 = 40 and 20 + 1 * 10 = 30.
  auto st = updateAllThreshold(ctx(), "process", kT0, 3, 2, 1, kAllOn);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(baseline("nginx", "cpu"), R"({"critical":50.00,"major":40.00,"minor":30.00})");
  EXPECT_EQ(baseline("nginx", "mem"), R"({"critical":7.00,"major":7.00,"minor":7.00})");
  EXPECT_EQ(baseline("nginx", "swap"), R"({"critical":180.00,"major":180.00,"minor":180.00})");
  // A metric without samples in the window still gets a record, made of zeros, whether its bucket
  // has nothing in that window or is missing.
  EXPECT_EQ(baseline("nginx", "iostatRead"), R"({"critical":0.00,"major":0.00,"minor":0.00})");
  EXPECT_EQ(baseline("nginx", "iostatWrite"), R"({"critical":0.00,"major":0.00,"minor":0.00})");
  EXPECT_EQ(baseline("java", "cpu"), R"({"critical":100.00,"major":100.00,"minor":100.00})");
  EXPECT_EQ(get("process", {"baseline"}, "ruby"), std::nullopt);
  EXPECT_EQ(keys("process", {"baseline", "ruby"}).size(), 0u);
  EXPECT_TRUE(logged(
      "updateAllThreshold process / k nginx / cpu - maxCPU: 30.00 /avgCPU 20.00 / sdevCPU 10.00"));
  EXPECT_TRUE(
      logged("updateThisItemThreshold - [cpu][java] baseline computed: critical 240.00, major "
             "210.00, minor 180.00"));
}

TEST_F(ThresholdsTest, SwitchesOffLeaveRecordsAlone) {
  createBuckets("process", {"baseline", "nginx"});
  // This text is not JSON, and it has to survive untouched although mem has a fresh sample that
  // would give 10.00.
  put("process", {"baseline", "nginx"}, "mem", "old");
  samples("nginx", "cpu", {{10, "OK"}});
  samples("nginx", "mem", {{10, "OK"}});
  auto st = updateAllThreshold(ctx(), "process", 0, 3, 2, 1, {true, false, false, false, false});
  ASSERT_TRUE(st);
  EXPECT_EQ(baseline("nginx", "cpu"), R"({"critical":10.00,"major":10.00,"minor":10.00})");
  EXPECT_EQ(baseline("nginx", "mem"), "old");
  EXPECT_EQ(baseline("nginx", "swap"), std::nullopt);
}

// A failure in one metric is logged and leaves its old record in place, while updateAllThreshold
// as a whole still returns success.
TEST_F(ThresholdsTest, NonFiniteBaselinesAreNotStored) {
  createBuckets("process", {"baseline", "nginx"});
  put("process", {"baseline", "nginx"}, "mem", "previous");
  put("process", {"baseline", "nginx"}, "cpu", "previous");
  // Two samples near the largest double: their sum, and so the average, overflows.
  samples("nginx", "mem", {{1e308, "OK"}, {1e308, "OK"}});
  // Average 20 and deviation about 14.14: with a critical factor that is NaN, major 48.28 and
  // minor 34.14 would still be finite, yet no part of the record is stored.
  samples("nginx", "cpu", {{10, "OK"}, {30, "OK"}});
  auto st = updateAllThreshold(ctx(), "process", 0, 3, 2, 1, {false, true, false, false, false});
  ASSERT_TRUE(st);
  EXPECT_EQ(baseline("nginx", "mem"), "previous");
  EXPECT_TRUE(
      logged("updateAllThreshold - Memory update failed: the baseline of mem for nginx is "
             "not a finite number"));
  // A factor that is no number gives no number either.
  st = updateAllThreshold(ctx(), "process", 0, std::numeric_limits<double>::quiet_NaN(), 2, 1,
                          {true, false, false, false, false});
  ASSERT_TRUE(st);
  EXPECT_EQ(baseline("nginx", "cpu"), "previous");
  EXPECT_TRUE(
      logged("updateAllThreshold - CPU update failed: the baseline of cpu for nginx is not "
             "a finite number"));
}

TEST_F(ThresholdsTest, MissingPerfOrBaselineChangesNothing) {
  for (std::string missing : {"perf", "baseline"}) {
    // Separate stores are used because SetUp has already put both buckets into the one named
    // process.
    std::string name = "re-" + missing;
    auto d = db(name);
    auto st = d->update([&](store::Tx& tx) -> store::Status {
      for (std::string b : {"perf", "baseline"}) {
        if (b == missing) continue;
        auto c = tx.createBucketIfMissing(Path{b, "nginx"});
        if (!c) return std::unexpected(c.error());
      }
      return {};
    });
    ASSERT_TRUE(st);
    auto r = updateAllThreshold(ctx(), name, 0, 3, 2, 1, kAllOn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bucket '" + missing + "' not found");
    std::vector<std::string> buckets;
    (void)d->view([&](store::Tx& tx) -> store::Status {
      buckets = tx.bucketNames();
      return {};
    });
    // One bucket still means that the failed call did not create the missing one on its way.
    EXPECT_EQ(buckets.size(), 1u) << name;
  }
}

TEST_F(ThresholdsTest, WindowStartForEachTrigger) {
  // FakeClock at 1700000000000 + 123 ms: the window start drops the milliseconds.
  clock_.advance(std::chrono::milliseconds(123));
  const int64_t nowSec = 1700000000;
  struct Case {
    int64_t range, fallback, want;
  };
  // Ranges are hours; 24, 168, 336, 672 and 1344 are recognised and win over the fallback. For 24
  // the start is (1700000000 - 86400) * 1000 = 1699913600000. Another range takes the fallback
  // hours, and a fallback of 0 gives start 0, the whole history.
  const std::vector<Case> cases = {
      {24, 0, (nowSec - 24 * 3600) * 1000},      {168, 0, (nowSec - 168 * 3600) * 1000},
      {336, 0, (nowSec - 336 * 3600) * 1000},    {672, 24, (nowSec - 672 * 3600) * 1000},
      {1344, 24, (nowSec - 1344 * 3600) * 1000}, {48, 0, 0},
      {48, 24, (nowSec - 24 * 3600) * 1000},     {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thresholdWindowStart(clock_, c.range, c.fallback), c.want) << c.range;
}

TEST_F(ThresholdsTest, JobAndHandlerUseTheirWindows) {
  // One sample two days old, one an hour old; range 48 is not recognised.
  createBuckets("process", {"baseline", "nginx"});
  put("process", {"perf", "nginx", "cpu"}, std::to_string(kT0 - 48 * 3600000),
      perfSampleReal(kT0, 10, "OK"));
  put("process", {"perf", "nginx", "cpu"}, std::to_string(kT0 - 3600000),
      perfSampleReal(kT0, 30, "OK"));
  EvaluationSettings s;
  s.procAuto = {true, false, false, false, false};
  // Zero factors remove the deviation, so the three levels equal the average of the samples in the
  // window: (10 + 30) / 2 = 20 for the job and 30 for the handler, whose fallback is the last 24
  // hours.
  s.discoPAutoThreshCri = 0;
  s.discoPAutoThreshMaj = 0;
  s.discoPAutoThreshMin = 0;
  s.discoPAutoThresholdRange = 48;

  autoProcessThresholdJob(ctx(), s);  // whole history
  EXPECT_EQ(baseline("nginx", "cpu"), R"({"critical":20.00,"major":20.00,"minor":20.00})");
  EXPECT_EQ(computeThreshold(ctx(), s), "\"Success: threshold computation triggered!\"");
  EXPECT_EQ(baseline("nginx", "cpu"), R"({"critical":30.00,"major":30.00,"minor":30.00})");
  EXPECT_TRUE(logged("==> computeThreshold took"));

  // The handler answers the same when the computation fails.
  ASSERT_TRUE(db("process")->update([](store::Tx& tx) { return tx.deleteBucket("perf"); }));
  EXPECT_EQ(computeThreshold(ctx(), s), "\"Success: threshold computation triggered!\"");
  EXPECT_TRUE(logged("computeThreshold [process] - compute with error bucket 'perf' not found"));
}

TEST_F(ThresholdsTest, GetBaselineAndGetThresholds) {
  put("process", {"baseline", "nginx"}, "cpu", R"({"critical":50.00,"major":40.00,"minor":30.00})");
  createBuckets("process", {"baseline", "java"});

  auto ok = getBaseline(ctx(), "process", "nginx", "cpu");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"critical":50.00,"major":40.00,"minor":30.00})");
  // The message names the level where the lookup stopped: the process bucket, the metric key or,
  // in a store without learned records, the baseline bucket.
  EXPECT_EQ(getBaseline(ctx(), "process", "ruby", "cpu").error().message,
            "bucket 'ruby' not found in 'baseline'");
  EXPECT_EQ(getBaseline(ctx(), "process", "java", "mem").error().message,
            "key 'mem' not found in bucket 'java'");
  EXPECT_EQ(getBaseline(ctx(), "system", "java", "mem").error().message,
            "bucket 'baseline' not found");

  EvaluationSettings s;
  s.procFixed[static_cast<size_t>(ProcMetric::mem)] = {
      .minor = 100, .major = 200.5, .critical = 300};
  s.discoFSGFixed = {.minor = 80, .major = 90, .critical = 95};
  s.discoLoadAvg5minGFixed = {.minor = 1, .major = 2, .critical = 3.333};
  struct Case {
    std::string db;
    bool autoOn;
    std::string metric, item, want;
  };
  // Levels so high that ordinary readings stay below them. They are expected when the learned
  // switch is on but no record exists; the fixed mem values set above are not used instead.
  const std::string never =
      R"({"critical":999999999999999.00,"major":999999999999999.00,"minor":999999999999999.00})";
  // For loadAvg5min in system the switch makes no difference: the fixed values come back with it
  // on. A metric or store without thresholds gives an empty text, not an error.
  const std::vector<Case> cases = {
      {"process", true, "cpu", "nginx", R"({"critical":50.00,"major":40.00,"minor":30.00})"},
      {"process", true, "mem", "nginx", never},
      {"process", false, "mem", "nginx", R"({"critical":300.00,"major":200.50,"minor":100.00})"},
      {"process", false, "fs", "nginx", ""},
      {"system", false, "fs", "/", R"({"critical":95.00,"major":90.00,"minor":80.00})"},
      {"system", true, "loadAvg5min", "system", R"({"critical":3.33,"major":2.00,"minor":1.00})"},
      {"system", false, "swap", "system", ""},
      {"discovery", false, "cpu", "x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getThresholds(ctx(), s, c.db, c.autoOn, c.metric, c.item), c.want)
        << c.db << " " << c.metric;
  EXPECT_TRUE(
      logged("getThresholds - [nginx] [mem] baseline threshold not found: key 'mem' not found in "
             "bucket 'nginx'"));
}

TEST_F(ThresholdsTest, ProcessThresholdsFile) {
  put("process", {"baseline", "nginx"}, "cpu", R"({"critical":50.00,"major":40.00,"minor":30.00})");
  // Stored but not used: the mem switch below is off, so the file shows the fixed mem values.
  put("process", {"baseline", "nginx"}, "mem", R"({"critical":7.5,"major":7,"minor":6})");
  EvaluationSettings s;
  s.processes = "nginx,java";
  // swap and both iostat metrics are on without a record, and java has no baseline bucket at all.
  // Here such gaps fall back to the fixed values, unlike getThresholds, which answers with its
  // huge levels.
  s.procAuto = {true, false, true, true, true};
  // Values differ per metric so that a mix-up shows: m = 0 gives 1, 2.5 and 3, and m = 4 gives 5,
  // 6.5 and 7.
  for (size_t m = 0; m < 5; ++m)
    s.procFixed[m] = {.minor = 1.0 + m, .major = 2.5 + m, .critical = 3.0 + m};

  auto st = buildProcAutoThreshold(ctx(), s, dir_.string());
  ASSERT_TRUE(st) << st.error().message;
  std::ifstream in(dir_ / "data" / "process_thresholds.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string fixedRest = R"(
                "swap_thresholds": {
                    "minor": 3,
                    "major": 4.5,
                    "critical": 5
                },
                "iostatRead_thresholds": {
                    "minor": 4,
                    "major": 5.5,
                    "critical": 6
                },
                "iostatWrite_thresholds": {
                    "minor": 5,
                    "major": 6.5,
                    "critical": 7
                }
            }
        })";
  const std::string want = R"({
    "procThresholds": [
        {
            "nginx": {
                "cpu_thresholds": {
                    "minor": 30,
                    "major": 40,
                    "critical": 50
                },
                "mem_thresholds": {
                    "minor": 2,
                    "major": 3.5,
                    "critical": 4
                },)" + fixedRest +
                           R"(,
        {
            "java": {
                "cpu_thresholds": {
                    "minor": 1,
                    "major": 2.5,
                    "critical": 3
                },
                "mem_thresholds": {
                    "minor": 2,
                    "major": 3.5,
                    "critical": 4
                },)" + fixedRest +
                           R"(
    ]
})";
  EXPECT_EQ(text.str(), want);
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "data" / "process_thresholds.json").c_str(), &sb), 0);
  // Expected is 0644 less the bits of the current umask: 022 leaves 0644 and 077 leaves 0600.
  EXPECT_EQ(
      sb.st_mode & 0777, 0644u & ~[] {
        // POSIX umask reports the old mask only by setting a new one, so 0 is set for a moment and
        // the old mask is put back.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(ThresholdsTest, ProcessThresholdsFileFailures) {
  EvaluationSettings s;
  s.processes = "nginx";
  s.procAuto = {true, true, true, true, true};
  // The old content is checked again after two failed builds, which must not have touched the
  // file.
  const auto path = dir_ / "data" / "process_thresholds.json";
  { std::ofstream(path) << "previous"; }

  put("process", {"baseline", "nginx"}, "swap", "{broken");
  auto bad = buildProcAutoThreshold(ctx(), s, dir_.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with(
      "error processing Swap thresholds for nginx: error unmarshalling swap data: "))
      << bad.error().message;

  auto d = db("process");
  ASSERT_TRUE(d->update([](store::Tx& tx) { return tx.deleteBucket("baseline"); }));
  auto gone = buildProcAutoThreshold(ctx(), s, dir_.string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "baseline bucket does not exist");
  EXPECT_TRUE(logged(
      "buildProcAutoThreshold - Error reading from database: baseline bucket does not exist"));
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "previous");

  // A folder that cannot be written to.
  ASSERT_TRUE(d->update([](store::Tx& tx) -> store::Status {
    // The bucket has to be back, otherwise the build would stop at reading and not reach the
    // write.
    auto b = tx.createBucketIfMissing("baseline");
    if (!b) return std::unexpected(b.error());
    return {};
  }));
  auto unwritable = buildProcAutoThreshold(ctx(), s, (dir_ / "missing").string());
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(logged("buildProcAutoThreshold - Error writing to file:"));
}

}  // namespace
}  // namespace ardentis::evaluation
