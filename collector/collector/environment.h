#pragma once
// What a collector step reads from the outside world besides its arguments: where the kernel's
// files are, where the input files live, the clock, how to pause, and where progress texts go.
// main() uses the defaults; tests point the roots at fixture trees and replace the pause.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/clock.h"

namespace sondrel::collector {

struct Environment {
  /// Root of the proc filesystem ("/proc" on a live host).
  std::filesystem::path procRoot = "/proc";
  /// Directory holding /etc/os-release ("/etc" on a live host).
  std::filesystem::path etcRoot = "/etc";
  /// The data directory, relative to the working directory: input and output files.
  std::filesystem::path dataDir = "data";
  /// Wall and monotonic time.
  const common::Clock* clock = &systemClock();
  /// The pauses between samples (one second each).
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  /// Progress and per-item error texts (standard output in a real run).
  std::FILE* out = stdout;
  /// Library-level error lines with the date/time prefix (standard error in a real run).
  std::FILE* err = stderr;

  static const common::Clock& systemClock() {
    static const common::SystemClock clock;
    return clock;
  }
};

}  // namespace sondrel::collector
