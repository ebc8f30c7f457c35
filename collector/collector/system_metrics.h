#pragma once
// Host and filesystem metrics: a ten-second sampling window of CPU, memory, disks and load, the
// monitored filesystems, graded against data/system_thresholds.json.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/collector/environment.h"
#include "collector/collector/error.h"
#include "collector/collector/thresholds.h"
#include "collector/output/records.h"
#include "common/procfs.h"

namespace sondrel::collector {

/// Running totals of one sampling window.
struct StatsAccumulator {
  double cpuUsageTotal = 0;
  double memoryUsageTotal = 0;
  double memoryUsed = 0;
  double memoryTotal = 0;
  double LoadAvg5min = 0;
  int samples = 0;
  std::map<std::string, uint64_t> diskReadTotal;
  std::map<std::string, uint64_t> diskWriteTotal;
  std::map<std::string, uint64_t> diskReadBytes;
  std::map<std::string, uint64_t> diskWriteBytes;
  std::map<std::string, common::procfs::DiskCounters> previousDiskStats;
  /// The CPU reading the next sample is measured against.
  std::optional<common::procfs::CpuTimes> previousCpu;
};

/// Number of samples of a window and the pause after each.
inline constexpr int kSamples = 10;
inline constexpr std::chrono::milliseconds kSamplePause{1000};

/// Takes one sample into `acc` (failed readings print their message to env.out and add nothing).
void accumulateStats(StatsAccumulator& acc, const Environment& env);
/// Ten samples, each followed by a pause. `startCpu` is the CPU reading taken at program start.
StatsAccumulator getStats(const Environment& env,
                          std::optional<common::procfs::CpuTimes> startCpu = std::nullopt);
/// One DiskStats per device that has totals, in device-name order.
std::vector<output::DiskStats> generateDiskStats(const StatsAccumulator& acc);

/// RE2, unanchored; a pattern that does not compile prints "Invalid regex pattern: ..." to `out`
/// and counts as not matching.
bool matchesAnyRegex(const std::string& mountpoint, const std::vector<std::string>& regexList,
                     std::FILE* out);
/// Patterns, in order, that match none of the matched mount points (uncompilable ones always).
std::vector<std::string> trackUnmatchedRegex(const std::vector<std::string>& regexList,
                                             const std::vector<std::string>& matchedPartitions);

struct FSUsageResult {
  std::vector<output::FilesystemUsage> filesystems;
  std::vector<std::string> unmatched;
};
/// Measures the device-backed filesystems selected by the comma-separated patterns.
Result<FSUsageResult> CollectFSUsage(const std::string& fsMonitored, const Environment& env);

/// Levels and messages of a host record whose CPU, memory, load and filesystem figures are filled:
/// per-metric levels and messages, the overall level and the overall root cause.
void gradeSystemMetrics(output::SystemMetrics& m, const Thresholds& thresholds);

struct SystemMetricsResult {
  output::SystemMetrics metrics;
  std::vector<std::string> unmatchedPatterns;
};
/// The host record. Fails on the thresholds file, the host information, the filesystem list or
/// the measurement of a matched filesystem. `startCpu`: see getStats.
Result<SystemMetricsResult> CollectSystemMetrics(
    const std::string& displayname, const Environment& env,
    std::optional<common::procfs::CpuTimes> startCpu = std::nullopt);

/// The host's first qualifying IPv4 address of an up interface, or "localhost".
std::string GetLocalIP();

}  // namespace sondrel::collector
