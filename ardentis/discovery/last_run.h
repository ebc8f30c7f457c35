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
/// At most this many process names, mount points and disks of one output are kept (the first in
/// file order); the rest are counted as left out. A hostile output of thousands of names would
/// otherwise cost every scrape tens of megabytes.
inline constexpr size_t kMaxProcessSeries = 500;
inline constexpr size_t kMaxFilesystemSeries = 500;

/// The caps of one snapshot (tests lower them).
struct SeriesCaps {
  size_t processes = kMaxProcessSeries;
  size_t filesystems = kMaxFilesystemSeries;  // mount points, and disks apart
  size_t connections = kMaxConnectionSeries;
};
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

/// One watched process name: its running processes taken together, so that a restart (new pids)
/// changes figures, never series. A name whose processes are all missing carries no figures.
struct ProcessSample {
  std::string name;
  bool present = false;    // any record of the name was running
  uint64_t instances = 0;  // running processes of the name (distinct pids)
  // Sums over the running processes.
  double cpuPercent = 0;
  double residentBytes = 0;
  double swapBytes = 0;  // the collector's whole MiB, in bytes
  double readBytesPerSec = 0;
  double writeBytesPerSec = 0;
  // The slowest of the running processes.
  double readLatencySeconds = 0;
  double writeLatencySeconds = 0;
};

/// The traffic of one process through one stable end, added up over the capture window: for an
/// incoming connection the local listening port (every client of it together), for an outgoing
/// one the remote "address:port" ("[address]:port" for IPv6). Ephemeral ports are in no key.
struct ConnectionSample {
  std::string process;
  bool incoming = false;
  uint16_t localPort = 0;     // incoming only
  std::string remote;         // outgoing only
  double bytesPerSecond = 0;  // the collector's kilobits per second x 125
};

/// Packets one capture interface saw in the last run, from the collector's capture_stats.json.
struct CaptureSample {
  std::string interface;
  double received = 0;
  double dropped = 0;    // no room in the capture buffer
  double ifDropped = 0;  // dropped by the interface or its driver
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
  std::vector<FilesystemSample> filesystems;  // one per mount point, file order, at most the cap
  std::vector<DiskSample> disks;              // one per device, file order, at most the cap
  std::vector<ProcessSample> processes;       // one per name, file order, at most the cap
  std::vector<ConnectionSample> connections;  // highest bandwidth first, at most the cap
  // What the caps left out of this output.
  uint64_t processesLeftOut = 0;
  uint64_t filesystemsLeftOut = 0;
  uint64_t disksLeftOut = 0;
  uint64_t connectionsLeftOut = 0;
  /// The capture's packet counts of the same run (empty when the collector wrote none).
  std::vector<CaptureSample> capture;
};

/// Reads the collector's metrics file into a snapshot. Member names are matched without regard to
/// letter case and a member of the wrong type is passed over, as the evaluation reads the file.
/// Records that would repeat a series are merged: the first mount point or device wins, the
/// processes of a name and the connections of a key add up (a pid seen twice counts once).
/// Listening entries (an end at 0.0.0.0 or ::) are no connections here. Errors: a file larger than
/// kMaxMetricsFileBytes, text that is not JSON, nesting deeper than 64, or no JSON object.
std::expected<CollectorSnapshot, std::string> parseCollectorSnapshot(std::string_view text,
                                                                     int64_t ingestedAtMillis,
                                                                     SeriesCaps caps = {});

/// Interfaces of one capture_stats.json kept at most.
inline constexpr size_t kMaxCaptureInterfaces = 256;

/// Reads the collector's capture_stats.json: {"interfaces":[{"name","received","dropped",
/// "ifdropped"}]}, at most kMaxCaptureInterfaces interfaces (one per name, the first wins).
/// Errors: a text larger than kMaxMetricsFileBytes or not JSON, nesting deeper than 64, no object
/// or no "interfaces" list.
std::expected<std::vector<CaptureSample>, std::string> parseCaptureStats(std::string_view text);

/// Counters of the runs and the facts of the last collector run.
struct RunStats {
  std::array<uint64_t, kRunOutcomes.size()> runs{};  // by outcome, kRunOutcomes order
  bool collectorRan = false;                         // the fields below are set
  double lastRunEndSeconds = 0;                      // Unix time the last collector run ended
  double lastRunDurationSeconds = 0;
  int lastExitCode = 0;                      // as the child runner reports it
  std::optional<double> lastSuccessSeconds;  // Unix time of the last "OK" run
  // What the caps left out, summed over every published snapshot.
  uint64_t processesLeftOutTotal = 0;
  uint64_t filesystemsLeftOutTotal = 0;
  uint64_t disksLeftOutTotal = 0;
  uint64_t connectionsLeftOutTotal = 0;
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
