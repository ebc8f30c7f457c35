#pragma once
// Watched-process metrics: CPU share, memory, swap, I/O call-latency estimates and the toolchain
// that built the executable, graded against data/process_thresholds.json.
//
// The I/O figures come from one shared sampling window for all watched processes (ten ticks one
// second apart, one listing of the processes per tick), so the step lasts about ten seconds
// whatever the number of processes; each process's figures are computed exactly as a separate
// ten-sample window would compute them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector/environment.h"
#include "collector/collector/error.h"
#include "collector/collector/proc_reader.h"
#include "collector/collector/thresholds.h"
#include "collector/config/lists.h"
#include "collector/output/records.h"

namespace sondrel::collector {

/// Running totals of one process name's I/O sampling.
struct ProcessIOStats {
  uint64_t readBytesTotal = 0;
  uint64_t writeBytesTotal = 0;
  double readLatencyTotal = 0;   // seconds
  double writeLatencyTotal = 0;  // seconds
  int samples = 0;               // measured intervals
};

/// Counters of the previous sample of one name, and how long that sample took.
struct IOSampleState {
  proc::IoCounters previous;
  double elapsedSeconds = 0;
};

/// Number of I/O samples of the window and the pause after each.
inline constexpr int kIOSamples = 10;
inline constexpr std::chrono::milliseconds kIOSamplePause{1000};

/// Folds one reading into the totals: from the second reading on (a previous byte counter that is
/// not 0) the byte differences are added, and the previous sample's duration divided by the calls
/// made since goes to the latency totals; then the reading becomes the previous one.
void accumulateProcessIOStats(ProcessIOStats& stats, IOSampleState& state,
                              const proc::IoCounters& current);

/// The shared window: `samples` ticks, each listing the processes once and reading, for every
/// name, the counters of the lowest-PID process whose name equals it ignoring case. Progress goes
/// to env.out, failed samples to env.err ("Error: ..."). Pauses env.pause(kIOSamplePause) after
/// each tick.
std::map<std::string, ProcessIOStats> getStatsProcs(const std::vector<std::string>& names,
                                                    const Environment& env,
                                                    int samples = kIOSamples);

/// Per-second and latency figures of the totals (all 0 without a measured interval).
output::IOStats ioFigures(const ProcessIOStats& stats);

/// "Go", "C++" or "Unknown" for an executable file; failures are written to `err` with the date
/// prefix and give "Unknown".
std::string detectELF(const std::string& filename, std::FILE* err = stderr,
                      const common::Clock& clock = Environment::systemClock());
/// detectELF of the lexically cleaned path.
std::string DetectCompiler(const std::string& path, std::FILE* err = stderr,
                           const common::Clock& clock = Environment::systemClock());
/// The compiler of the executable that process `pid` runs, read through <procRoot>/<pid>/exe (with
/// the capabilities that reading another user's executable takes) rather than by its path text;
/// `exePath` is that link's target, which names the file in errors. An executable deleted since
/// the process started gives "Unknown", as its path no longer opens.
std::string detectProcessCompiler(const std::filesystem::path& procRoot, int32_t pid,
                                  const std::string& exePath, std::FILE* err,
                                  const common::Clock& clock);

/// Levels, overall level and root cause of one process record's figures.
void gradeProcess(output::ProcessMetrics& record, const Thresholds& thresholds);

/// Number of logical CPUs this program may run on.
int availableCpuCount();

/// Writes "YYYY/MM/DD HH:MM:SS <message>\n" in local time: the collector's standard error logger.
void logWithDate(std::FILE* err, const common::Clock& clock, std::string_view message);

/// The step, with an explicit CPU count (the figure is divided by it).
Result<std::vector<output::ProcessMetrics>> collectProcessMetrics(
    const config::ProcessList& processList, const Environment& env, int cpuCount);

}  // namespace sondrel::collector
