#pragma once
// Level names of the collector's threshold checks and their order.
#include <string_view>

namespace sondrel::output {

inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kMinor = "MINOR";
inline constexpr std::string_view kMajor = "MAJOR";
inline constexpr std::string_view kCritical = "CRITICAL";

/// Rank of a level name: OK 0, MINOR 1, MAJOR 2, CRITICAL 3, any other text 0.
inline int severityRank(std::string_view level) {
  if (level == kMinor) return 1;
  if (level == kMajor) return 2;
  if (level == kCritical) return 3;
  return 0;
}

}  // namespace sondrel::output
