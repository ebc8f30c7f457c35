/*
 * Checks the functions that decide whether a bad status has lasted long enough to send an alert:
 * the current status and the newest stored ones, up to a given depth, must all reach a threshold.
 * Histories are written to the store under "perf" as samples keyed by their time, and the
 * functions are then called on the same context. The process and filesystem variants read a bucket
 * one level deeper than the host variant. A status below the threshold is a plain false, while
 * unknown statuses, missing buckets and unreadable samples are errors.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace ardentis::evaluation {
namespace {

using testing::Path;
using testing::StoreFixture;

class ConfirmationTest : public StoreFixture {
 protected:
  // Stores samples with the given statuses, oldest first, one minute apart.
  void samples(const std::string& dbName, const std::vector<std::string>& path,
               const std::vector<std::string>& oldestFirst) {
    // The time in milliseconds is also the key. All keys have 13 digits, so their order as text is
    // their order in time: 1700000000000, then 1700000060000.
    int64_t t = 1700000000000;
    for (const auto& s : oldestFirst) {
      put(dbName, path, std::to_string(t), perfSampleReal(t, 1.5, s));
      t += 60000;
    }
  }
};

// One row: the history is listed newest first, the way the check walks it, and error matters only
// when want is empty.
struct Case {
  std::string threshold;
  std::string current;
  std::vector<std::string> historyNewestFirst;
  int64_t depth;
  std::optional<bool> want;  // nullopt: an error is expected
  std::string error;
};

TEST_F(ConfirmationTest, ProcessVariantTable) {
  // In the first row depth 2 looks at MAJOR and CRITICAL and never reaches the OK behind them; in
  // the fourth, depth 3 does reach it and the answer turns false. ERROR ranks above CRITICAL, so a
  // current CRITICAL misses that threshold. Names are matched with their case, which makes "major"
  // unknown.
  const std::vector<Case> cases = {
      {"MAJOR", "CRITICAL", {"MAJOR", "CRITICAL", "OK"}, 2, true, ""},
      {"MAJOR", "CRITICAL", {"MAJOR", "MINOR"}, 2, false, ""},
      {"MAJOR", "MAJOR", {"MAJOR", "MAJOR", "MAJOR"}, 3, true, ""},
      {"MAJOR", "MAJOR", {"MAJOR", "MAJOR", "OK"}, 3, false, ""},
      {"MAJOR", "MINOR", {"CRITICAL"}, 1, false, ""},
      // Fewer samples than the depth: judged on those there are.
      {"MINOR", "MINOR", {"CRITICAL"}, 5, true, ""},
      {"MINOR", "MAJOR", {}, 5, true, ""},
      // Depth 0 or less: the current status alone.
      {"MAJOR", "MAJOR", {"OK", "OK"}, 0, true, ""},
      {"MAJOR", "MAJOR", {"OK"}, -3, true, ""},
      {"ERROR", "CRITICAL", {"CRITICAL"}, 1, false, ""},
      {"OK", "UNKNOWN", {"OK"}, 1, true, ""},
      {"major", "CRITICAL", {"CRITICAL"}, 1, std::nullopt, R"(unknown threshold status: "major")"},
      {"MAJOR", "BAD", {"CRITICAL"}, 1, std::nullopt, R"(unknown current status: "BAD")"},
      {"MAJOR",
       "MAJOR",
       {"MAJOR", "WEIRD"},
       2,
       std::nullopt,
       R"(unknown status in history: "WEIRD")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets an item of its own, so no history leaks into the next row.
    std::string item = "proc" + std::to_string(n++);
    // Reversed because samples() gives the earliest time to the first element.
    std::vector<std::string> oldestFirst(c.historyNewestFirst.rbegin(),
                                         c.historyNewestFirst.rend());
    // With no statuses samples() would write nothing and create no bucket, and the check would
    // then report a missing bucket instead of an empty history.
    if (oldestFirst.empty())
      createBuckets("process", {"perf", item, "cpu"});
    else
      samples("process", {"perf", item, "cpu"}, oldestFirst);
    auto r = isCurrentStatusWorseOrEqualForLastDepth(ctx(), c.threshold, c.current, "process",
                                                     "cpu", c.depth, item);
    // An expected false must still be a successful result, so the row is split on whether want
    // holds a value and not on the value itself.
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << item << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want) << item;
    } else {
      ASSERT_FALSE(r.has_value()) << item;
      EXPECT_EQ(r.error().message, c.error) << item;
    }
  }
}

// The current status has to be compared before the store is opened. In the other order this call
// would fail with "bucket 'perf' not found".
TEST_F(ConfirmationTest, CurrentBelowThresholdDoesNotReadTheStore) {
  // No database content at all: a lower current status answers false without any lookup error.
  auto r = isCurrentStatusWorseOrEqualForLastDepth(ctx(), "MAJOR", "MINOR", "process", "cpu", 2,
                                                   "nginx");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST_F(ConfirmationTest, MissingBucketsAndBadSamples) {
  struct ErrCase {
    // Wrapped as a callable because the three variants take different arguments.
    std::function<Result<bool>()> call;
    std::string error;
  };
  // Creates perf/nginx but no "cpu" below it, so the lookups in the table break off at different
  // levels.
  createBuckets("process", {"perf", "nginx"});
  // Three samples that can't be used: no JSON at all, no status field, and a status that is a
  // number.
  put("process", {"perf", "nginx", "mem"}, "1700000000000", "not json");
  put("process", {"perf", "nginx", "swap"}, "1700000000000", R"({"x":1,"y":2})");
  put("process", {"perf", "nginx", "iostatRead"}, "1700000000000", R"({"x":1,"y":2,"s":5})");
  // The message names the level at which the path ends: "bucket" for perf, "subbucket" for the
  // second part and "subbucket2" for the third. The host variant looks for the metric directly
  // below perf, so there "cpu" is a second part. Threshold and current status are both OK, which
  // passes the first comparison and forces the read.
  const std::vector<ErrCase> cases = {
      {[&] {
         return isCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "empty", "cpu", 1,
                                                        "nginx");
       },
       "error retrieving last statuses: bucket 'perf' not found"},
      {[&] {
         return isCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "process", "cpu", 1,
                                                        "apache");
       },
       R"(error retrieving last statuses: subbucket "apache" not found)"},
      {[&] {
         return isCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "process", "cpu", 1,
                                                        "nginx");
       },
       R"(error retrieving last statuses: subbucket2 "cpu" not found)"},
      {[&] {
         return isSystemCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "process", "cpu",
                                                              1);
       },
       R"(error retrieving last statuses: subbucket "cpu" not found)"},
      {[&] {
         return isSystemFsCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "process", "fs",
                                                                1, "/");
       },
       R"(error retrieving last statuses: subbucket "fs" not found)"},
      {[&] {
         return isSystemFsCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "process",
                                                                "nginx", 1, "/var");
       },
       R"(error retrieving last statuses: subbucket2 "/var" not found)"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  for (std::string metric : {"mem", "swap", "iostatRead"}) {
    auto r =
        isCurrentStatusWorseOrEqualForLastDepth(ctx(), "OK", "OK", "process", metric, 1, "nginx");
    ASSERT_FALSE(r.has_value()) << metric;
    // Only the start is compared, as the rest is the detail of the particular parse failure. The
    // key in it tells which sample was bad.
    EXPECT_TRUE(r.error().message.starts_with(
        R"(error retrieving last statuses: failed to parse JSON for key "1700000000000": )"))
        << r.error().message;
  }
}

TEST_F(ConfirmationTest, HostAndFilesystemVariantsReadTheirBuckets) {
  // Oldest first, so the newest two of cpu are CRITICAL and the third is OK; for /var the newest
  // is already OK.
  samples("system", {"perf", "cpu"}, {"OK", "CRITICAL", "CRITICAL"});
  samples("system", {"perf", "fs", "/"}, {"MAJOR", "MAJOR"});
  samples("system", {"perf", "fs", "/var"}, {"MAJOR", "OK"});

  auto cpu2 = isSystemCurrentStatusWorseOrEqualForLastDepth(ctx(), "CRITICAL", "CRITICAL", "system",
                                                            "cpu", 2);
  ASSERT_TRUE(cpu2);
  EXPECT_TRUE(*cpu2);
  // One step deeper than the check above reaches the old OK, which alone turns the answer to
  // false.
  auto cpu3 = isSystemCurrentStatusWorseOrEqualForLastDepth(ctx(), "CRITICAL", "CRITICAL", "system",
                                                            "cpu", 3);
  ASSERT_TRUE(cpu3);
  EXPECT_FALSE(*cpu3);

  auto root = isSystemFsCurrentStatusWorseOrEqualForLastDepth(ctx(), "MAJOR", "MAJOR", "system",
                                                              "fs", 2, "/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root);
  // Same metric and depth as for "/", but another mount point: the answer must come from its own
  // bucket and not from its neighbour's two MAJOR samples.
  auto var = isSystemFsCurrentStatusWorseOrEqualForLastDepth(ctx(), "MAJOR", "MAJOR", "system",
                                                             "fs", 2, "/var");
  ASSERT_TRUE(var);
  EXPECT_FALSE(*var);
  // A confirmed status is also logged, with the name of the variant and the metric.
  EXPECT_TRUE(logged("isSystemFsCurrentStatusWorseOrEqualForLastDepth - [fs] - send alert"));
  EXPECT_TRUE(logged("isSystemCurrentStatusWorseOrEqualForLastDepth - [cpu] - send alert"));
}

TEST_F(ConfirmationTest, SeesOnlyCommittedSamplesBesideAnOpenWriteTransaction) {
  samples("process", {"perf", "nginx", "cpu"}, {"MAJOR", "MAJOR"});
  // Carries the answer out of the transaction. Empty means the check was never reached, for
  // instance because a write before it failed.
  std::optional<Result<bool>> inside;
  auto st = db("process")->update([&](store::Tx& tx) -> store::Status {
    // The running pass writes an OK sample newer than the committed ones; the check must not see
    // it.
    auto b = tx.createBucketIfMissing(Path{"perf", "nginx", "cpu"});
    if (!b) return std::unexpected(b.error());
    // A failed write is returned at once, which makes the update fail and is reported by the
    // ASSERT on st.
    if (auto p = b->put("1700000999000", perfSampleReal(1700000999000, 0, "OK")); !p) return p;
    // Called while the write is still open, so it has to read the last committed state, two MAJOR
    // samples. If it saw the new OK the answer would be false.
    inside = isCurrentStatusWorseOrEqualForLastDepth(ctx(), "MAJOR", "MAJOR", "process", "cpu", 2,
                                                     "nginx");
    // Returning success commits the OK sample, which the second check relies on.
    return {};
  });
  ASSERT_TRUE(st);
  ASSERT_TRUE(inside.has_value());
  ASSERT_TRUE(inside->has_value()) << inside->error().message;
  // The first * opens the optional and the second the result; both were asserted to hold a value.
  EXPECT_TRUE(**inside);
  // After commit the newest sample is OK and the worsening is no longer confirmed.
  auto after = isCurrentStatusWorseOrEqualForLastDepth(ctx(), "MAJOR", "MAJOR", "process", "cpu", 2,
                                                       "nginx");
  ASSERT_TRUE(after);
  // Depth 2 now covers the new OK and one MAJOR, and the OK is below the threshold.
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace ardentis::evaluation
