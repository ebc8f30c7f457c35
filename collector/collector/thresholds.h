#pragma once
// Threshold files (data/system_thresholds.json, data/process_thresholds.json) and the level rules
// shared by the host, process and alert code.
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "collector/collector/error.h"
#include "collector/output/severity.h"

namespace sondrel::collector {

using output::kCritical;
using output::kMajor;
using output::kMinor;
using output::kOK;
using output::severityRank;

/// A value strictly above a level's threshold reaches that level.
struct ThresholdLevel {
  double minor = 0;
  double major = 0;
  double critical = 0;
};

/// One threshold record; a section missing from the file stays all zero.
struct Thresholds {
  ThresholdLevel cpu_thresholds;
  ThresholdLevel mem_thresholds;
  ThresholdLevel loadAvg5min_thresholds;
  ThresholdLevel swap_thresholds;
  ThresholdLevel iostatRead_thresholds;
  ThresholdLevel iostatWrite_thresholds;
  ThresholdLevel fs_thresholds;
  std::string fs_monitored;
};

/// Level reached by a value, with the threshold that was crossed (0 for OK).
struct LevelCheck {
  std::string level;
  double threshold = 0;
};

LevelCheck GetThresholdLevel(double value, const ThresholdLevel& threshold);

/// The highest-ranked level of the list (the first one on a tie); "OK" for an empty list.
std::string MaxSeverity(std::span<const std::string> levels);

/// Reads a threshold record. Errors: "error opening thresholds file %s: %w",
/// "error reading thresholds file %s: %w", "error parsing thresholds from %s: %w".
Result<Thresholds> LoadThresholds(const std::filesystem::path& fileName);

/// Looks a process name up in a process thresholds file (read anew on every call). Unreadable or
/// unparsable files print their message to `out` and give found = false.
struct ProcThresholdsLookup {
  Thresholds thresholds;
  bool found = false;
};
ProcThresholdsLookup LoadProcThresholds(std::string_view processName,
                                        const std::filesystem::path& filePath,
                                        std::FILE* out = stdout);

}  // namespace sondrel::collector
