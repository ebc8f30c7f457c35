/*
 * Pins the names and ranks of statuses, the exact text of stored records, and the timeline of
 * status changes. A timeline is one stored text of comma-separated periods, with start s, end e
 * and status v. updateStatusChange compares the old status with the new one and either moves the
 * end of the last period or closes it and appends another. The order of calls matters: the old
 * status is read first and the new one written last, in one transaction.
 */
#include <gtest/gtest.h>

#include "ardentis/evaluation/internal.h"
#include "fixture.h"

namespace ardentis::evaluation {
namespace {

using testing::Path;
using testing::StoreFixture;

TEST(Severity, TableOfNames) {
  // The lookup is exact, case and blanks included. An unknown name gives no value, which differs
  // from the 0 of OK and UNKNOWN, and the four failure names share 4, above CRITICAL.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"UNKNOWN", 0},     {"OK", 0},
      {"MINOR", 1},       {"MAJOR", 2},
      {"CRITICAL", 3},    {"CONFIG", 4},
      {"EXCEPTION", 4},   {"TIMEOUT", 4},
      {"ERROR", 4},       {"major", std::nullopt},
      {"", std::nullopt}, {"OK ", std::nullopt},
  };
  for (const auto& [name, sev] : cases) EXPECT_EQ(statusSeverity(name), sev) << name;
  EXPECT_EQ(std::vector<std::string_view>(statusCheck.begin(), statusCheck.end()),
            (std::vector<std::string_view>{"CRITICAL", "MAJOR", "MINOR", "OK"}));
}

TEST(Severity, ValueAgainstThresholdsStrictlyAbove) {
  const ThresholdDetails t{.minor = 50, .major = 70, .critical = 90};
  const std::vector<std::pair<double, std::string_view>> cases = {
      {-1, "OK"},         {0, "OK"},       {50, "OK"},    {50.0001, "MINOR"},
      {70, "MINOR"},      {70.5, "MAJOR"}, {90, "MAJOR"}, {90.0000001, "CRITICAL"},
      {1e12, "CRITICAL"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(statusOf(v, t), want) << v;
  // All-zero thresholds: anything above zero is critical.
  EXPECT_EQ(statusOf(0.001, ThresholdDetails{}), "CRITICAL");
  EXPECT_EQ(statusOf(0, ThresholdDetails{}), "OK");
}

TEST(RecordForms, ExactTexts) {
  // Three decimals, so 12.3456 becomes 12.346; perfSampleWhole writes no decimals.
  EXPECT_EQ(perfSampleReal(1700000000000, 12.3456, "OK"),
            R"({"x":1700000000000,"y":12.346,"s":"OK"})");
  EXPECT_EQ(perfSampleReal(1700000000000, 0, "MINOR"),
            R"({"x":1700000000000,"y":0.000,"s":"MINOR"})");
  EXPECT_EQ(perfSampleWhole(1700000000001, 1023, "CRITICAL"),
            R"({"x":1700000000001,"y":1023,"s":"CRITICAL"})");
  EXPECT_EQ(timelinePeriod(1, 10001, "MAJOR"), R"({"s":1,"e":10001,"v":"MAJOR"})");
  EXPECT_EQ(baselineRecord({.minor = 30, .major = 40, .critical = 50}),
            R"({"critical":50.00,"major":40.00,"minor":30.00})");
  // Two decimals here: 0.125 is an exact tie and goes to the even 0.12, whereas getAvgPerfValue
  // gives 0.13; 1.005 is held slightly below its decimal value and becomes 1.00.
  EXPECT_EQ(baselineRecord({.minor = 0.125, .major = 12.5, .critical = 1.005}),
            R"({"critical":1.00,"major":12.50,"minor":0.12})");
}

TEST(RecordForms, DecodeThresholdDetails) {
  auto t = decodeThresholdDetails(R"({"critical":50.00,"major":40.00,"minor":30.5})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->critical, 50);
  EXPECT_EQ(t->major, 40);
  EXPECT_EQ(t->minor, 30.5);
  // Key case is ignored and a missing level becomes 0; broken JSON, a list or a text value is
  // refused as a whole.
  auto mixedCase = decodeThresholdDetails(R"({"Critical":5,"MAJOR":4})");
  ASSERT_TRUE(mixedCase);
  EXPECT_EQ(mixedCase->critical, 5);
  EXPECT_EQ(mixedCase->major, 4);
  EXPECT_EQ(mixedCase->minor, 0);
  EXPECT_FALSE(decodeThresholdDetails("{\"critical\":"));
  EXPECT_FALSE(decodeThresholdDetails("[1,2]"));
  EXPECT_FALSE(decodeThresholdDetails(R"({"critical":"high"})"));
}

class TimelineTest : public StoreFixture {
 protected:
  // One evaluation: read the status record, update the timeline, write the status record, all in
  // one write transaction, as the evaluation passes do.
  StatusChange evaluate(const std::string& status, int64_t now) {
    StatusChange out;
    auto st = db("process")->update([&](store::Tx& tx) -> store::Status {
      auto change = tx.createBucketIfMissing(Path{"change", "nginx", "cpu"});
      auto statusBucket = tx.createBucketIfMissing(Path{"status", "nginx"});
      if (!change || !statusBucket) return std::unexpected(store::Error{"bucket"});
      // No record reads as an empty old status, which marks a first evaluation.
      std::string old = statusBucket->get("cpu").value_or("");
      out = updateStatusChange(logger_, *change, "nginx", old, status, now);
      // Returning the error keeps the new status from being written without its timeline entry.
      if (out.error) return std::unexpected(store::Error{out.error->message});
      return statusBucket->put("cpu", status);
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }
  std::string stored() { return get("process", {"change", "nginx", "cpu"}, "nginx").value_or(""); }
};

TEST_F(TimelineTest, OkOkMajorMajor) {
  const int64_t t1 = 1700000000000, t2 = t1 + 300000, t3 = t2 + 300000, t4 = t3 + 300000;

  auto r1 = evaluate("OK", t1);
  EXPECT_EQ(r1.result, "");
  EXPECT_EQ(r1.since, 0);
  // A new period gets a provisional end 10 seconds after its start, until the next evaluation
  // moves it.
  EXPECT_EQ(stored(), R"({"s":1700000000000,"e":1700000010000,"v":"OK"})");

  auto r2 = evaluate("OK", t2);
  EXPECT_EQ(r2.result, "status_not_changed");
  EXPECT_EQ(r2.since, t1);
  EXPECT_EQ(stored(), R"({"s":1700000000000,"e":1700000300000,"v":"OK"})");

  auto r3 = evaluate("MAJOR", t3);
  EXPECT_EQ(r3.result, "status_has_changed");
  // On a change, since is the start of the period that just ended, not of the new one. The old end
  // is set to t3, so the periods meet without a gap.
  EXPECT_EQ(r3.since, t1);
  EXPECT_EQ(stored(), R"({"s":1700000000000,"e":1700000600000,"v":"OK"},)"
                      R"({"s":1700000600000,"e":1700000610000,"v":"MAJOR"})");

  auto r4 = evaluate("MAJOR", t4);
  EXPECT_EQ(r4.result, "status_not_changed");
  EXPECT_EQ(r4.since, t3);
  EXPECT_EQ(stored(), R"({"s":1700000000000,"e":1700000600000,"v":"OK"},)"
                      R"({"s":1700000600000,"e":1700000900000,"v":"MAJOR"})");
}

TEST_F(TimelineTest, OnlyTheLastEndChangesEarlierPeriodsKeepTheirBytes) {
  // Earlier periods written by another hand (extra blank, other order of digits) stay as they are.
  const std::string earlier = R"({"s":1,"e":5, "v":"OK"},{"s":5,"e":9,"v":"MINOR"})";
  put("process", {"change", "nginx", "cpu"}, "nginx", earlier + R"(,{"s":9,"e":19,"v":"MAJOR"})");
  auto st = db("process")->update([&](store::Tx& tx) -> store::Status {
    auto b = tx.bucket(Path{"change", "nginx", "cpu"});
    auto r = updateStatusChange(logger_, *b, "nginx", "MAJOR", "MAJOR", 42);
    EXPECT_EQ(r.result, "status_not_changed");
    EXPECT_EQ(r.since, 9);
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(stored(), earlier + R"(,{"s":9,"e":42,"v":"MAJOR"})");
}

TEST_F(TimelineTest, EmptiedStatusRecordOpensNewPeriodWithSameStatus) {
  evaluate("OK", 1000);
  // The status record is deleted (by an administrator); the timeline stays.
  auto st = db("process")->update([&](store::Tx& tx) -> store::Status {
    return tx.bucket(Path{"status", "nginx"})->del("cpu");
  });
  ASSERT_TRUE(st);
  // The empty old status counts as a change even though the name is the same. The provisional end
  // 11000 moves back to 5000 and a second OK period opens there.
  auto r = evaluate("OK", 5000);
  EXPECT_EQ(r.result, "status_has_changed");
  EXPECT_EQ(r.since, 1000);
  EXPECT_EQ(stored(), R"({"s":1000,"e":5000,"v":"OK"},{"s":5000,"e":15000,"v":"OK"})");
}

TEST_F(TimelineTest, UnreadableStartGivesSinceZeroAndStillUpdates) {
  struct Case {
    std::string text;
    std::string logFragment;
    std::string after;  // stored text after a not-changed update at 77
  };
  // Only the third row gets the new end of 77: its s cannot be parsed, yet e is still replaced.
  // The other two stay byte for byte as stored.
  const std::vector<Case> cases = {
      {R"({"x":1,"e":2,"v":"OK"})", "Key 's' not found in the currentChangeValStr.",
       R"({"x":1,"e":2,"v":"OK"})"},
      {R"({"s":12})", "Invalid JSON format.", R"({"s":12})"},
      {R"({"s":1x,"e":2,"v":"OK"})", "Error parsing value of 's'", R"({"s":1x,"e":77,"v":"OK"})"},
  };
  for (const auto& c : cases) {
    // Cleared so that a line logged by an earlier row cannot satisfy this one.
    lines_->clear();
    put("process", {"change", "nginx", "cpu"}, "nginx", c.text);
    auto st = db("process")->update([&](store::Tx& tx) -> store::Status {
      auto b = tx.bucket(Path{"change", "nginx", "cpu"});
      auto r = updateStatusChange(logger_, *b, "nginx", "OK", "OK", 77);
      EXPECT_EQ(r.result, "status_not_changed") << c.text;
      EXPECT_EQ(r.since, 0) << c.text;
      return {};
    });
    ASSERT_TRUE(st);
    EXPECT_TRUE(logged(c.logFragment)) << c.text;
    EXPECT_TRUE(logged("updateStatusChange [nginx]")) << c.text;
    EXPECT_EQ(stored(), c.after);
  }
}

TEST_F(TimelineTest, StoreRefusalGivesStatusErrorAndSinceNow) {
  // An empty key is refused by the store.
  auto st = db("process")->update([&](store::Tx& tx) -> store::Status {
    auto b = tx.createBucketIfMissing(Path{"change", "x", "cpu"});
    // The empty old status makes this a first entry, whose put fails. The caller gets now as
    // since, and the lambda itself still returns success.
    auto r = updateStatusChange(logger_, *b, "", "", "OK", 123);
    EXPECT_EQ(r.result, "status_error");
    EXPECT_EQ(r.since, 123);
    // The default Error makes a missing error fail the comparison instead of reading an empty
    // optional.
    EXPECT_EQ(r.error.value_or(Error{}).message, "error inserting new status change: key required");
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(logged("updateStatusChange - error inserting new status change: key required"));
}

}  // namespace
}  // namespace ardentis::evaluation
