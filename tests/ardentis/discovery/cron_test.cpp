#include "ardentis/discovery/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_tz.h"

namespace ardentis {
namespace {

using namespace std::chrono;

// "2024-05-01T10:20:30Z" -> time point.
system_clock::time_point utc(const std::string& s) {
  struct tm t {};
  strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  return system_clock::from_time_t(timegm(&t));
}

std::string utcText(system_clock::time_point tp) {
  time_t t = system_clock::to_time_t(tp);
  struct tm u {};
  gmtime_r(&t, &u);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return buf;
}

TEST(CronExpressionTest, RejectedExpressions) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "* * * *",
      "* * * * * *",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * 32 * *",
      "* * * 13 *",
      "* * * 0 *",
      "* * * * 7",
      "*/0 * * * *",
      "0 */0 * * *",
      "5-1 * * * *",
      "a * * * *",
      "1,,2 * * * *",
      "-1 * * * *",
      "1- * * * *",
      "*/ * * * *",
      "0 0 * foo *",
  };
  for (const auto& spec : bad) {
    auto e = CronExpression::parse(spec);
    EXPECT_FALSE(e.has_value()) << "'" << spec << "' was accepted";
  }
  EXPECT_EQ(CronExpression::parse("").error(), "empty spec string");
}

TEST(CronExpressionTest, NextFiringTimesUtc) {
  testsupport::ScopedTz tz("UTC");
  struct Case {
    std::string spec, from, next;
  };
  const std::vector<Case> cases = {
      // The discovery schedule codes.
      {"* * * * *", "2024-05-01T10:20:30Z", "2024-05-01T10:21:00Z"},
      {"* * * * *", "2024-05-01T10:20:00Z", "2024-05-01T10:21:00Z"},
      {"*/5 * * * *", "2024-05-01T10:20:00Z", "2024-05-01T10:25:00Z"},
      {"*/5 * * * *", "2024-05-01T10:57:10Z", "2024-05-01T11:00:00Z"},
      {"*/10 * * * *", "2024-05-01T10:20:00Z", "2024-05-01T10:30:00Z"},
      {"*/30 * * * *", "2024-05-01T10:20:00Z", "2024-05-01T10:30:00Z"},
      {"*/60 * * * *", "2024-05-01T10:20:00Z", "2024-05-01T11:00:00Z"},
      {"0 */4 * * *", "2024-05-01T10:20:00Z", "2024-05-01T12:00:00Z"},
      {"0 */4 * * *", "2024-05-01T23:59:59Z", "2024-05-02T00:00:00Z"},
      {"0 */8 * * *", "2024-05-01T10:20:00Z", "2024-05-01T16:00:00Z"},
      {"0 0 * * *", "2024-05-01T10:20:00Z", "2024-05-02T00:00:00Z"},
      // Housekeeping jobs.
      {"0 */24 * * *", "2024-05-01T10:20:00Z", "2024-05-02T00:00:00Z"},
      {"0 */6 * * *", "2024-05-01T13:00:00Z", "2024-05-01T18:00:00Z"},
      {"0 1 * * *", "2024-05-01T01:00:00Z", "2024-05-02T01:00:00Z"},
      {"0 2 * * *", "2024-05-01T01:59:59Z", "2024-05-01T02:00:00Z"},
      {"0 3 * * *", "2024-12-31T23:00:00Z", "2025-01-01T03:00:00Z"},
      // Lists, ranges, steps, names, day fields.
      {"15 10 1,15 * *", "2024-05-01T10:20:00Z", "2024-05-15T10:15:00Z"},
      {"0 0 13 * 5", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z"},  // 13th or a Friday
      {"0 0 * * 1", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      {"0 0 1-7 * 1", "2024-05-08T00:00:00Z", "2024-05-13T00:00:00Z"},  // either day field
      {"0 0 */10 * *", "2024-05-01T00:00:00Z", "2024-05-11T00:00:00Z"},
      {"30 8-10/2 * * 1-5", "2024-05-04T12:00:00Z", "2024-05-06T08:30:00Z"},
      {"30 8-10/2 * * 1-5", "2024-05-06T08:30:00Z", "2024-05-06T10:30:00Z"},
      {"5/20 * * * *", "2024-05-01T10:06:00Z", "2024-05-01T10:25:00Z"},
      {"0 12 * jan,JUL sun", "2024-05-01T00:00:00Z", "2024-07-07T12:00:00Z"},
      {"0 0 29 2 *", "2024-05-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"59 23 31 12 *", "2024-05-01T00:00:00Z", "2024-12-31T23:59:00Z"},
  };
  for (const auto& c : cases) {
    auto e = CronExpression::parse(c.spec);
    ASSERT_TRUE(e) << c.spec << ": " << e.error();
    auto n = e->next(utc(c.from));
    ASSERT_TRUE(n) << c.spec;
    EXPECT_EQ(utcText(*n), c.next) << c.spec << " from " << c.from;
  }
  auto never = CronExpression::parse("0 0 30 2 *");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->next(utc("2024-05-01T00:00:00Z")));
}

// Walks the firings of an expression from a start time.
std::vector<std::string> firings(const std::string& spec, const std::string& from, int count) {
  auto e = CronExpression::parse(spec);
  EXPECT_TRUE(e) << spec;
  std::vector<std::string> out;
  auto t = utc(from);
  for (int i = 0; i < count && e; ++i) {
    auto n = e->next(t);
    if (!n) break;
    out.push_back(utcText(*n));
    t = *n;
  }
  return out;
}

TEST(CronExpressionTest, LocalTimeAcrossDaylightSavingChanges) {
  // New York: 2024-03-10 02:00 EST -> 03:00 EDT (07:00Z); 2024-11-03 02:00 EDT -> 01:00 EST
  // (06:00Z).
  testsupport::ScopedTz tz("America/New_York");
  struct Case {
    std::string spec, from;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Named hour inside the skipped hour: once, at the end of the gap, then back to 02:30.
      {"30 2 * * *",
       "2024-03-09T12:00:00Z",
       {"2024-03-10T07:00:00Z", "2024-03-11T06:30:00Z", "2024-03-12T06:30:00Z"}},
      // Several times inside the gap still fire only once.
      {"*/15 2 * * *", "2024-03-10T05:00:00Z", {"2024-03-10T07:00:00Z", "2024-03-11T06:00:00Z"}},
      // Wildcard hours follow the wall clock: 02:00 and 02:30 do not exist that night.
      {"*/30 * * * *",
       "2024-03-10T06:00:00Z",
       {"2024-03-10T06:30:00Z", "2024-03-10T07:00:00Z", "2024-03-10T07:30:00Z"}},
      // Midnight jobs keep local midnight on both sides of the change.
      {"0 0 * * *",
       "2024-03-09T12:00:00Z",
       {"2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z", "2024-03-12T04:00:00Z"}},
      {"0 0 * * *", "2024-11-02T12:00:00Z", {"2024-11-03T04:00:00Z", "2024-11-04T05:00:00Z"}},
      // Hourly wildcard: both passes of the repeated 01:00.
      {"0 * * * *",
       "2024-11-03T04:30:00Z",
       {"2024-11-03T05:00:00Z", "2024-11-03T06:00:00Z", "2024-11-03T07:00:00Z"}},
      {"*/20 * * * *",
       "2024-11-03T05:30:00Z",
       {"2024-11-03T05:40:00Z", "2024-11-03T06:00:00Z", "2024-11-03T06:20:00Z",
        "2024-11-03T06:40:00Z", "2024-11-03T07:00:00Z"}},
      // Named hour in the repeated hour: first pass only, not doubled.
      {"30 1 * * *", "2024-11-03T04:00:00Z", {"2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"}},
      {"0 2 * * *", "2024-11-03T04:00:00Z", {"2024-11-03T07:00:00Z", "2024-11-04T07:00:00Z"}},
      {"0 */4 * * *",
       "2024-11-02T23:00:00Z",
       {"2024-11-03T00:00:00Z", "2024-11-03T04:00:00Z", "2024-11-03T09:00:00Z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firings(c.spec, c.from, static_cast<int>(c.expected.size())), c.expected)
        << c.spec << " from " << c.from;
  }
}

TEST(CronExpressionTest, OtherZoneWithHalfHourOffset) {
  testsupport::ScopedTz tz("Asia/Kolkata");  // +05:30, no daylight saving
  EXPECT_EQ(firings("0 0 * * *", "2024-05-01T00:00:00Z", 2),
            (std::vector<std::string>{"2024-05-01T18:30:00Z", "2024-05-02T18:30:00Z"}));
}

TEST(CronSchedulerTest, IdentifiersCountFromOneAndSkipRejected) {
  common::FakeClock clock;
  CronScheduler s(clock);
  auto a = s.addFunc("* * * * *", [] {});
  auto bad = s.addFunc("", [] {});
  auto bad2 = s.addFunc("0 */0 * * *", [] {});
  auto b = s.addFunc("0 1 * * *", [] {});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(bad);
  EXPECT_FALSE(bad2);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(s.entryIds(), (std::vector<int>{1, 2}));
  s.remove(1);
  s.remove(42);
  EXPECT_EQ(s.entryIds(), (std::vector<int>{2}));
  EXPECT_EQ(*s.addFunc("*/5 * * * *", [] {}), 3);

  CronScheduler other(clock);
  EXPECT_EQ(*other.addFunc("* * * * *", [] {}), 1);
}

TEST(CronSchedulerTest, FiresOnItsOwnThreadsWithoutSkippingARunningJob) {
  common::FakeClock clock(utc("2024-05-01T10:20:30Z"));
  CronScheduler s(clock);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, running = 0, maxRunning = 0;
  bool release = false;
  auto id = s.addFunc("* * * * *", [&] {
    std::unique_lock lock(mu);
    ++started;
    ++running;
    maxRunning = std::max(maxRunning, running);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
  });
  ASSERT_TRUE(id);
  int removedRuns = 0;
  auto removed = s.addFunc("* * * * *", [&] { ++removedRuns; });
  s.remove(*removed);
  EXPECT_EQ(s.nextRun(*id), utc("2024-05-01T10:21:00Z"));
  s.start();

  clock.advance(seconds(30));  // 10:21:00
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(30), [&] { return started == 1; }));
  }
  clock.advance(seconds(60));  // 10:22:00, the first run still blocked
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(30), [&] { return started == 2; }));
    EXPECT_EQ(maxRunning, 2);
    release = true;
    cv.notify_all();
  }
  s.stop();  // waits for both runs
  EXPECT_EQ(running, 0);
  EXPECT_EQ(removedRuns, 0);
}

// Real time shifted to a chosen instant, re-read by sleepers only once an hour: a firing can only
// happen on time if the scheduler sleeps exactly until it, and a job added while the scheduler
// sleeps must wake it.
class ShiftedClock final : public common::Clock {
 public:
  explicit ShiftedClock(system_clock::time_point at) : shift_(at - system_clock::now()) {}
  system_clock::time_point now() const override { return system_clock::now() + shift_; }
  steady_clock::time_point steadyNow() const override { return steady_clock::now(); }
  milliseconds recheckInterval() const override { return hours(1); }

 private:
  system_clock::duration shift_;
};

TEST(CronSchedulerTest, SleepsUntilTheNextFiringAndWakesForANewJob) {
  ShiftedClock clock(utc("2024-05-01T10:20:59Z") + milliseconds(300));
  CronScheduler s(clock);
  s.start();  // no job yet: the loop goes to sleep for the recheck interval
  std::this_thread::sleep_for(milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<system_clock::time_point> firedAt;
  ASSERT_TRUE(s.addFunc("* * * * *", [&] {
    std::lock_guard lock(mu);
    firedAt = clock.now();
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    // Due 10:21:00, under a second away; without the wake-up it would come an hour late.
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return firedAt.has_value(); }));
    EXPECT_GE(*firedAt, utc("2024-05-01T10:21:00Z"));
  }
  s.stop();
}

}  // namespace
}  // namespace ardentis
