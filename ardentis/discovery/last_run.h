#pragma once
// What the agent remembers in memory of its discovery runs: how many ended with each outcome, when
// and how the last collector run ended, and a snapshot of the last collector output it ingested.
// The scrape end point reads these; nothing here touches the store or /proc.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/collector_files.h"
#include "common/published.h"

namespace ardentis::discovery {

/// The outcome words of a run, in the order counters are kept and shown.
inline constexpr std::array<std::string_view, 5> kRunOutcomes{"OK", "ERROR", "TIMEOUT", "EXCEPTION",
                                                              "OVERLAP"};

/// At most this many connections of one collector output are kept as series; the rest (the
/// lowest bandwidths) are counted as left out.
inline constexpr size_t kMaxConnectionSeries = 500;
/// A metrics file larger than this is not read into a snapshot: the bound both programs share.
inline constexpr size_t kMaxMetricsFileBytes = common::kMaxCollectorOutputBytes;

struct FilesystemSample {
  std::string mountpoint;
  double usedPercent = 0;
  double usedBytes = 0;
  double totalBytes = 0;
};

struct DiskSample {
  std::string device;
  double readBytesPerSec = 0;
  double writeBytesPerSec = 0;
};

/// One watched process record of the collector. A missing process (the collector found it not
/// running) carries no figures.
struct ProcessSample {
  std::string name;
  int64_t pid = 0;
  bool present = true;
  double cpuPercent = 0;
  double residentBytes = 0;
  double swapBytes = 0;  // the collector's whole MiB, in bytes
  double readBytesPerSec = 0;
  double writeBytesPerSec = 0;
  double readLatencySeconds = 0;
  double writeLatencySeconds = 0;
};

/// One kept connection, its ends written "address:port" ("[address]:port" for IPv6).
struct ConnectionSample {
  std::string process;
  std::string local;
  std::string remote;
  bool incoming = false;
  double bytesPerSecond = 0;  // the collector's kilobits per second x 125
};

/// The figures of one collector output, as the scrape shows them (base units).
struct CollectorSnapshot {
  int64_t ingestedAtMillis = 0;   // when the agent read it
  int64_t collectTimeMillis = 0;  // the collector's CollectTime (0 when absent)
  bool hasHost = false;           // the output held a SystemMetrics object
  double cpuPercent = 0;
  double memoryUsedPercent = 0;
  double memoryUsedBytes = 0;
  double memoryTotalBytes = 0;
  double loadAvg5min = 0;
  std::vector<FilesystemSample> filesystems;  // one per mount point, file order
  std::vector<DiskSample> disks;              // one per device, file order
  std::vector<ProcessSample> processes;       // one per (name, pid), file order
  std::vector<ConnectionSample> connections;  // highest bandwidth first, at most the cap
  uint64_t connectionsLeftOut = 0;            // kept connections beyond the cap
};

/// Reads the collector's metrics file into a snapshot. Member names are matched without regard to
/// letter case and a member of the wrong type is passed over, as the evaluation reads the file.
/// Records that would repeat a series (same mount point, device, process name and pid, or
/// connection ends) are merged: the first wins, connection bandwidths add up. Listening entries
/// (an end at 0.0.0.0 or ::) are no connections here. Errors: a file larger than
/// kMaxMetricsFileBytes, text that is not JSON, nesting deeper than 64, or no JSON object.
std::expected<CollectorSnapshot, std::string> parseCollectorSnapshot(
    std::string_view text, int64_t ingestedAtMillis, size_t maxConnections = kMaxConnectionSeries);

/// Counters of the runs and the facts of the last collector run.
struct RunStats {
  std::array<uint64_t, kRunOutcomes.size()> runs{};  // by outcome, kRunOutcomes order
  bool collectorRan = false;                         // the fields below are set
  double lastRunEndSeconds = 0;                      // Unix time the last collector run ended
  double lastRunDurationSeconds = 0;
  int lastExitCode = 0;                      // as the child runner reports it
  std::optional<double> lastSuccessSeconds;  // Unix time of the last "OK" run
  uint64_t connectionsLeftOutTotal = 0;      // summed over every published snapshot
};

/// The in-memory record of runs and the last ingested output. Thread-safe: runs, ingestion and
/// scrapes use it from their own threads.
class LastRun {
 public:
  /// One execDiscovery that ended with `outcome`. `exitCode` is set when a collector was started
  /// (not for OVERLAP); the run ended at `endSeconds` (Unix time) after `durationSeconds`.
  void recordRun(std::string_view outcome, std::optional<int> exitCode, double endSeconds,
                 double durationSeconds);
  /// Replaces the snapshot of the last ingested output (null: the last output was unreadable).
  void publish(std::shared_ptr<const CollectorSnapshot> snapshot);

  std::shared_ptr<const CollectorSnapshot> snapshot() const { return snapshot_.get(); }
  RunStats stats() const;

 private:
  mutable std::mutex mu_;
  RunStats stats_;
  common::Published<const CollectorSnapshot> snapshot_;
};

}  // namespace ardentis::discovery
