#pragma once
// The timing line handlers write on every way out: trace "initstart - ==> name took 1.5ms".
#include <chrono>
#include <string>

#include "ardentis/log/logger.h"

namespace ardentis::api {

/// Go's time.Duration text: "0s", "1.5ms", "12.3µs", "2m3.5s", "1h0m0s".
std::string formatGoDuration(std::chrono::nanoseconds d);

/// Logs the timing line when it goes out of scope.
class TimeTrack {
 public:
  TimeTrack(Logger& logger, std::string name)
      : logger_(logger), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  ~TimeTrack() {
    if (logger_.enabled(Level::Trace))
      logger_.trace("initstart - {} took {}", name_,
                    formatGoDuration(std::chrono::steady_clock::now() - start_));
  }
  TimeTrack(const TimeTrack&) = delete;
  TimeTrack& operator=(const TimeTrack&) = delete;

 private:
  Logger& logger_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ardentis::api
