#pragma once
// The timing line handlers and jobs write on every way out: trace "initstart - ==> name
// took 1.5ms".
#include <chrono>
#include <string>

#include "ardentis/log/logger.h"
#include "common/clock.h"
#include "common/gofmt.h"

namespace ardentis {

/// Logs the timing line when it goes out of scope. Timed on the given clock's steady time, or on
/// the system's steady clock when none is given.
class TimeTrack {
 public:
  TimeTrack(Logger& logger, std::string name)
      : logger_(logger), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  TimeTrack(Logger& logger, const common::Clock& clock, std::string name)
      : logger_(logger), clock_(&clock), name_(std::move(name)), start_(clock.steadyNow()) {}
  ~TimeTrack() {
    if (!logger_.enabled(Level::Trace)) return;
    auto now = clock_ != nullptr ? clock_->steadyNow() : std::chrono::steady_clock::now();
    logger_.trace("initstart - {} took {}", name_, common::goDuration(now - start_));
  }
  TimeTrack(const TimeTrack&) = delete;
  TimeTrack& operator=(const TimeTrack&) = delete;

 private:
  Logger& logger_;
  const common::Clock* clock_ = nullptr;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ardentis
