/*
 * Places samples around the retention cut-off, runs the purge and compares the keys that are left.
 * The purge removes samples under "perf" and leaves statuses, timelines and baselines alone.
 * Processes are found through their status records, so a test has to store a status before it can
 * expect process samples to go; host metrics and file systems need none.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace ardentis::evaluation {
namespace {

using testing::Path;
using testing::StoreFixture;

class PurgeTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Now = 1700000000000 + 456 ms; the cut-off for 168 hours drops the milliseconds.
    clock_.advance(std::chrono::milliseconds(456));
    // 168 hours are 604800 seconds, so the bound is 1700000000 - 604800 = 1699395200 seconds, or
    // 1699395200000 ms.
    cutoff168_ = (1700000000LL - 168 * 3600) * 1000;
  }
  // Three samples: just before the cut-off, exactly at it, after it.
  void threeSamples(const std::string& dbName, const std::vector<std::string>& path) {
    // The keys all have 13 digits, so their order as text is also their order in time.
    for (int64_t k : {cutoff168_ - 1, cutoff168_, cutoff168_ + 3600000})
      put(dbName, path, std::to_string(k), perfSampleReal(k, 1, "OK"));
  }
  // The sample exactly at the cut-off stays: the bound itself is not purged.
  std::vector<std::string> kept() {
    return {std::to_string(cutoff168_), std::to_string(cutoff168_ + 3600000)};
  }
  std::vector<std::string> all() {
    return {std::to_string(cutoff168_ - 1), std::to_string(cutoff168_),
            std::to_string(cutoff168_ + 3600000)};
  }
  int64_t cutoff168_ = 0;
};

TEST_F(PurgeTest, CutoffTable) {
  // The clock is 456 ms past this second, so the expected values also show that the bound is
  // computed in whole seconds. Retentions outside the accepted ones give no cut-off at all, not a
  // default.
  const int64_t nowSec = 1700000000;
  const std::vector<std::pair<int64_t, std::optional<int64_t>>> cases = {
      {168, (nowSec - 168 * 3600) * 1000},
      {336, (nowSec - 336 * 3600) * 1000},
      {672, (nowSec - 672 * 3600) * 1000},
      {1344, (nowSec - 1344 * 3600) * 1000},
      {24, std::nullopt},
      {0, std::nullopt},
      {-168, std::nullopt},
  };
  for (const auto& [retention, want] : cases)
    EXPECT_EQ(purgeCutoff(clock_, retention), want) << retention;
}

TEST_F(PurgeTest, ProcessSamplesBeforeTheBoundGoStatusAndTimelinesStay) {
  for (std::string proc : {"nginx", "gone"}) {
    put("process", {"status", proc}, "cpu", "OK");
    // This entry ended long before the bound, yet it has to stay, since timelines are not purged
    // by age.
    put("process", {"change", proc, "cpu"}, proc, R"({"s":1,"e":2,"v":"OK"})");
    put("process", {"baseline", proc}, "cpu", R"({"critical":1.00,"major":1.00,"minor":1.00})");
    for (std::string metric : {"cpu", "mem", "swap", "iostatRead", "iostatWrite"})
      threeSamples("process", {"perf", proc, metric});
  }
  // Samples of a process that has no status record are not reached.
  threeSamples("process", {"perf", "orphan", "cpu"});

  purgeDiscoveryProcData(ctx(), 168);

  for (std::string proc : {"nginx", "gone"}) {
    for (std::string metric : {"cpu", "mem", "swap", "iostatRead", "iostatWrite"})
      EXPECT_EQ(keys("process", {"perf", proc, metric}), kept()) << proc << " " << metric;
    EXPECT_EQ(get("process", {"status", proc}, "cpu"), "OK");
    EXPECT_EQ(get("process", {"change", proc, "cpu"}, proc), R"({"s":1,"e":2,"v":"OK"})");
    EXPECT_TRUE(get("process", {"baseline", proc}, "cpu").has_value());
  }
  // Without a status record the purge does not visit the process, so even the sample before the
  // cut-off remains.
  EXPECT_EQ(keys("process", {"perf", "orphan", "cpu"}), all());
  EXPECT_TRUE(logged("purgeDiscoveryProcDataKVData - [process]  [nginx]"));
  EXPECT_TRUE(logged("==> purgeDiscoveryProcData took"));
}

TEST_F(PurgeTest, UnlistedRetentionRemovesNothing) {
  put("process", {"status", "nginx"}, "cpu", "OK");
  threeSamples("process", {"perf", "nginx", "cpu"});
  threeSamples("system", {"perf", "cpu"});
  // 24 hours yields no cut-off, so the job leaves both databases untouched.
  purgeDiscoveryJob(ctx(), 24);
  EXPECT_EQ(keys("process", {"perf", "nginx", "cpu"}), all());
  EXPECT_EQ(keys("system", {"perf", "cpu"}), all());
}

TEST_F(PurgeTest, ProcessDatabaseWithoutStatusBucketRemovesNothing) {
  threeSamples("process", {"perf", "nginx", "cpu"});
  // Called directly to check the returned status: a missing status bucket counts as nothing to do,
  // not as a failure.
  auto st = purgeDiscoveryProcDataKVData(ctx(), cutoff168_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(keys("process", {"perf", "nginx", "cpu"}), all());
}

TEST_F(PurgeTest, HostAndFilesystemSamples) {
  for (std::string metric : {"cpu", "mem", "loadAvg5min"}) threeSamples("system", {"perf", metric});
  threeSamples("system", {"perf", "fs", "/"});
  // This mount point has no status record, unlike "/", and is purged all the same. Its slashes are
  // part of one bucket name, as each path element is a separate string.
  threeSamples("system", {"perf", "fs", "/var/lib"});
  put("system", {"status", "fs"}, "/", "OK");
  put("system", {"change", "fs"}, "/", R"({"s":1,"e":2,"v":"OK"})");

  purgeDiscoveryJob(ctx(), 168);

  for (std::string metric : {"cpu", "mem", "loadAvg5min"})
    EXPECT_EQ(keys("system", {"perf", metric}), kept()) << metric;
  EXPECT_EQ(keys("system", {"perf", "fs", "/"}), kept());
  EXPECT_EQ(keys("system", {"perf", "fs", "/var/lib"}), kept());
  EXPECT_EQ(get("system", {"status", "fs"}, "/"), "OK");
  EXPECT_EQ(get("system", {"change", "fs"}, "/"), R"({"s":1,"e":2,"v":"OK"})");
  EXPECT_TRUE(logged("purgeDiscoverySysDataKVData - [disco]  [/var/lib]"));
}

TEST_F(PurgeTest, EmptySystemDatabaseIsNoError) {
  // Nothing has been stored before this call, so the buckets the purge looks for are absent, and
  // it must still report success.
  auto st = purgeDiscoverySysDataKVData(ctx(), cutoff168_);
  EXPECT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace ardentis::evaluation
