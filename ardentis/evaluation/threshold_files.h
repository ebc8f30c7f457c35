#pragma once
// Threshold records as the collector reads them, and the per-process thresholds file
// data/process_thresholds.json built from the automatic baselines or the fixed settings.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace common {
class JsonWriter;
}
namespace ardentis {
class Logger;
namespace store {
class Store;
}
}  // namespace ardentis

namespace ardentis::evaluation {

/// One threshold triple; a value strictly above a level reaches it.
struct ThresholdDetails {
  double minor = 0;
  double major = 0;
  double critical = 0;
};

/// The thresholds of one item (the host or one process). Absent sections are left out when
/// written; cpu and mem are always written; fs_monitored only when not empty.
struct Thresholds {
  ThresholdDetails cpu;
  ThresholdDetails mem;
  std::optional<ThresholdDetails> loadAvg5min;
  std::optional<ThresholdDetails> swap;
  std::optional<ThresholdDetails> iostatRead;
  std::optional<ThresholdDetails> iostatWrite;
  std::optional<ThresholdDetails> fs;
  std::string fsMonitored;
};

/// Writes `t` as one JSON object in the key order cpu, mem, loadAvg5min, swap, iostatRead,
/// iostatWrite, fs, fs_monitored.
void writeThresholds(common::JsonWriter& w, const Thresholds& t);

/// The file text of one Thresholds object: four-space indentation, no trailing newline.
std::string thresholdsFileText(const Thresholds& t);

/// Where one process metric takes its thresholds from.
struct ProcMetricSetting {
  bool automatic = false;  // use the stored baseline when there is one
  ThresholdDetails fixed;  // otherwise these
};

/// What buildProcAutoThreshold needs from the working settings.
struct ProcThresholdSettings {
  std::vector<std::string> processList;  // entries exactly as written into process_list.txt
  ProcMetricSetting cpu, mem, swap, iostatRead, iostatWrite;
};

/// The text of data/process_thresholds.json for the given per-process thresholds, in list order.
std::string procThresholdsFileText(
    const std::vector<std::pair<std::string, Thresholds>>& perProcess);

/// Rebuilds <installDir>/data/process_thresholds.json (mode 0644, replaced) for every entry of
/// the process list: a metric whose automatic switch is on takes its baseline from
/// "process"/"baseline"/<name>/<metric> when one is stored, else the fixed thresholds. Fails
/// without touching the file when the database cannot be opened, the "baseline" bucket is
/// missing ("baseline bucket does not exist") or a stored baseline does not decode.
std::expected<void, std::string> buildProcAutoThreshold(store::Store& store,
                                                        const ProcThresholdSettings& settings,
                                                        const std::string& installDir,
                                                        Logger& logger);

}  // namespace ardentis::evaluation
