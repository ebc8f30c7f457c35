#pragma once
// Time source passed to everything that reads the clock, so tests can use a fake one.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  /// Monotonic time, for durations and timers.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  /// Longest a thread waiting for a wall-clock time should sleep before reading the clock again:
  /// the wall clock can be stepped (NTP, an operator) without waking anyone. Short sleeps cost
  /// wake-ups on an idle host, so the system clock is only re-read once a minute.
  virtual std::chrono::milliseconds recheckInterval() const { return std::chrono::minutes(1); }

  /// Wall-clock time as Unix epoch milliseconds.
  int64_t nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

/// A clock that only moves when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point{
                             std::chrono::milliseconds{1700000000000}})
      : wall_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  /// A fake clock moves without waking sleepers: tests want its moves seen at once.
  std::chrono::milliseconds recheckInterval() const override {
    return std::chrono::milliseconds(20);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
    steady_ += d;
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace common
