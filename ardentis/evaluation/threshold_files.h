#pragma once
// The host thresholds record as the collector reads it (data/system_thresholds.json). The triple
// itself and the per-process file are in evaluation.h.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ardentis/evaluation/evaluation.h"

namespace common {
class JsonWriter;
}

namespace ardentis::evaluation {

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

}  // namespace ardentis::evaluation
