#pragma once
// Our own cron: five-field expressions (minute, hour, day of month, month, day of week) with *,
// numbers, ranges a-b, lists a,b, steps */n and a-b/n, evaluated in the host's local time, and a
// scheduler that runs each firing on a thread of its own.
//
// Daylight-saving changes: an expression with a wildcard hour field ("*/5 * * * *") follows the
// wall clock minute by minute, so it fires in both passes of a repeated hour and not at all in a
// skipped one; an expression naming its hours ("30 2 * * *") fires once per matching wall-clock
// time: at its first pass in a repeated hour, and at the end of the gap when its time was skipped.
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace ardentis {

class CronExpression {
 public:
  /// Reads an expression; errors name the offending field ("empty spec string" for "").
  static std::expected<CronExpression, std::string> parse(std::string_view spec);

  /// The first firing strictly after `after`, in the process's local time zone (TZ), or nullopt
  /// when the expression never fires (e.g. "0 0 30 2 *") within the next eight years.
  std::optional<std::chrono::system_clock::time_point> next(
      std::chrono::system_clock::time_point after) const;

  const std::string& spec() const { return spec_; }

 private:
  bool dayMatches(int64_t days) const;
  std::optional<int64_t> nextCivilMinute(int64_t civil) const;

  std::string spec_;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;
  std::bitset<13> month_;
  std::bitset<7> dow_;
  bool domStar_ = false, dowStar_ = false, hourStar_ = false;
};

/// A set of jobs fired on their expressions. Identifiers count from 1 per scheduler in order of
/// acceptance; a rejected expression gets none. Each firing runs on a thread of its own, also when
/// the previous firing of the same job is still running. Thread-safe.
class CronScheduler {
 public:
  explicit CronScheduler(const common::Clock& clock);
  ~CronScheduler();  // stops, then waits for running firings
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  /// Adds a job; returns its identifier or the expression's error.
  std::expected<int, std::string> addFunc(std::string_view spec, std::function<void()> job);
  /// Removes a job; unknown identifiers are ignored. A firing already running goes on.
  void remove(int id);
  /// Starts the scheduling thread (no-op when running).
  void start();
  /// Stops firing new runs and waits for those running.
  void stop();

  std::vector<int> entryIds() const;
  /// Next firing time of a job.
  std::optional<std::chrono::system_clock::time_point> nextRun(int id) const;

 private:
  struct Entry {
    CronExpression expr;
    std::function<void()> job;
    std::optional<std::chrono::system_clock::time_point> next;
  };
  void loop(std::stop_token st);
  void reapFinished();

  const common::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int, Entry> entries_;
  int nextId_ = 1;
  uint64_t changes_ = 0;  // counts additions, so the sleeping loop knows to look again
  std::jthread thread_;
  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Run> runs_;
};

}  // namespace ardentis
