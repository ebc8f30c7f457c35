#pragma once
// The agent's own host, sampled once a minute into the "metrics" database (load averages, uptime,
// processor description and usage, memory), the last-hour averages served by GET /api/metrics,
// and the daily purge of old samples.
//
// All samples of one pass share one time key: Unix time in whole seconds x 1000, in decimal.
// The sampling pass runs on a scheduler task; readers run on request tasks. They share only the
// "metrics" database, whose transactions isolate them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/procfs.h"

namespace ardentis {
class Logger;
struct Agent;
namespace store {
class Store;
}
}  // namespace ardentis

namespace ardentis::hostmetrics {

using Error = common::Error;
using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

/// What the store-facing operations need; all outlive the call.
struct Context {
  store::Store& store;
  Logger& logger;
  const common::Clock& clock;
};
Context contextOf(const Agent& agent);

/// Where the host figures are read from, so tests can point the readers at a fixture tree.
struct Sources {
  std::filesystem::path procRoot = "/proc";
  std::filesystem::path sysCpuRoot = "/sys/devices/system/cpu";
  /// Span of the processor usage measurement.
  std::chrono::milliseconds usageWindow{1000};
  /// Ends the usage measurement early (the service stopping); no sample is stored then.
  std::stop_token stop;
};

/// The reply of GET /api/metrics.
struct MetricValues {
  double cpu = 0;           // average processor usage over the last hour, percent
  double mem_used_pct = 0;  // average used memory over the last hour, percent
  double loadavg15 = 0;     // average 15-minute load average over the last hour
};

/// One processor entry of the kernel's processor information, as stored in "cpu"/"cpuinfo".
struct CpuInfo {
  int processor = 0;         // the entry's processor number
  std::string modelName;     // "model name"
  double mhz = 0;            // frequency in MHz (frequency rule applied)
  uint64_t cacheSizeKB = 0;  // "cache size" in KB
  std::vector<std::string> flags;
};

/// Time key of a pass: whole seconds x 1000.
int64_t timeKey(const common::Clock& clock);

// ---------------------------------------------------------------------------------------------
// Readers of host figures

/// The entries of <procRoot>/cpuinfo, with each entry's frequency taken from
/// <sysCpuRoot>/cpu<N>/cpufreq/cpuinfo_max_freq when readable (kHz / 1000, once more / 1000 if
/// the result exceeds 9999), else from its "cpu MHz" line.
Result<std::vector<CpuInfo>> readCpuInfo(const Sources& src);
/// Number of logical processors ("cpu<N>" lines of <procRoot>/stat; the number of processor
/// entries when there are none).
int logicalProcessors(const Sources& src, size_t cpuInfoEntries);

/// Per-processor time counters of <procRoot>/stat ("cpu<N>" lines), in processor order.
struct ProcessorTimes {
  std::string name;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  /// I/O wait counts as busy here.
  double busy() const { return user + system + nice + iowait + irq + softirq + steal; }
  double total() const { return busy() + idle; }
};
Result<std::vector<ProcessorTimes>> readProcessorTimes(const std::filesystem::path& procRoot);

/// Usage of one processor between two readings: 0 when busy time did not grow, 100 when total
/// time did not grow, otherwise the busy share in percent limited to [0, 100].
double processorUsage(const ProcessorTimes& before, const ProcessorTimes& after);

/// Mean usage over the processors across the measurement window; nullopt when no processor could
/// be measured (unreadable counters, no processor lines, or the wait was stopped).
std::optional<double> measureCpuUsage(const Sources& src);

// ---------------------------------------------------------------------------------------------
// Store operations: each one read-write transaction on "metrics" that creates the buckets it
// needs; the transaction's error is logged and returned.

Status updateLoadAverage(const Context& ctx, const common::procfs::LoadAvg& avg, int64_t timestamp);
Status updateUptime(const Context& ctx, uint64_t value);
/// Writes the six description keys of every entry in order (the last remains) and, when `usage`
/// holds a value, the processor usage under the time key in "cpu"/"overall".
Status updateCPUInfo(const Context& ctx, const std::vector<CpuInfo>& cpuInfo, int cpuThreads,
                     std::optional<double> usage, int64_t timestamp);
Status updateMemoryInfo(const Context& ctx, const common::procfs::MemInfo& memInfo,
                        int64_t timestamp);

// One kind of host figure, read and stored.
void getLoadAverage(const Context& ctx, const Sources& src, int64_t timestamp);
void getUptime(const Context& ctx, const Sources& src);
/// Measures the usage first, then stores description and usage in one short transaction.
void getCPUInfo(const Context& ctx, const Sources& src, int64_t timestamp);
void getMemoryInfo(const Context& ctx, const Sources& src, int64_t timestamp);

/// One sampling pass: load, uptime, processor, memory, all under one time key. Failures are
/// logged and skipped.
void collectMetricsPeriodically(const Context& ctx, const Sources& src);
/// The minute job: a pass over this host, stopped early when the service stops.
void collectMetricsPeriodically(Agent& agent);

// ---------------------------------------------------------------------------------------------
// Last-hour averages

/// Values of "loadavg"/"load15", "cpu"/"overall" and "memory"/"used_percent" whose key is at least
/// timestampSearch - 3,600,000, in key order. A key or value that does not parse ends the walk
/// (values so far kept); non-finite values are left out. A missing load bucket is an empty
/// series; missing cpu or memory buckets are errors ("cpu bucket not found", ...).
Result<std::vector<double>> getLoadavg15Values(const Context& ctx, int64_t timestampSearch);
Result<std::vector<double>> getCpuValues(const Context& ctx, int64_t timestampSearch);
Result<std::vector<double>> getMemUsedValues(const Context& ctx, int64_t timestampSearch);

/// The three last-hour averages (0 for a series without values or whose reading failed).
MetricValues lastHourAverages(const Context& ctx);
/// {"cpu":..,"mem_used_pct":..,"loadavg15":..}
std::string metricValuesJson(const MetricValues& v);

// ---------------------------------------------------------------------------------------------
// Purge

/// Deletes, in one batched write transaction, every sample of the seven time-keyed series below
/// `timeEpoch`. A store that cannot be opened ends the purge silently.
void purgeSysMetricsKVData(const Context& ctx, int64_t timeEpoch);
/// The daily purge: cut-off now minus 7, 14, 28 or 56 days for a retention of 168, 336, 672 or
/// 1344 hours; any other retention deletes nothing.
void purgeSysMetrics(const Context& ctx, int64_t nbDaysBackup);
/// The daily job, with the working setting nbDaysBackup.
void purgeSysMetrics(Agent& agent);

}  // namespace ardentis::hostmetrics
