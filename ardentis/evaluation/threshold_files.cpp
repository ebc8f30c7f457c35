/*
 * Renders a set of thresholds as JSON text for the collector, with each triple as an object of
 * minor, major and critical and with unset optional sections omitted.
 */
#include "ardentis/evaluation/threshold_files.h"

#include "common/json_writer.h"

namespace ardentis::evaluation {
namespace {

void writeDetails(common::JsonWriter& w, std::string_view key, const ThresholdDetails& d) {
  w.key(key).beginObject();
  w.key("minor").value(d.minor);
  w.key("major").value(d.major);
  w.key("critical").value(d.critical);
  w.endObject();
}

}  // namespace

void writeThresholds(common::JsonWriter& w, const Thresholds& t) {
  w.beginObject();
  writeDetails(w, "cpu_thresholds", t.cpu);
  writeDetails(w, "mem_thresholds", t.mem);
  if (t.loadAvg5min) writeDetails(w, "loadAvg5min_thresholds", *t.loadAvg5min);
  if (t.swap) writeDetails(w, "swap_thresholds", *t.swap);
  if (t.iostatRead) writeDetails(w, "iostatRead_thresholds", *t.iostatRead);
  if (t.iostatWrite) writeDetails(w, "iostatWrite_thresholds", *t.iostatWrite);
  if (t.fs) writeDetails(w, "fs_thresholds", *t.fs);
  if (!t.fsMonitored.empty()) w.key("fs_monitored").value(t.fsMonitored);
  w.endObject();
}

// Builds the whole text in memory and leaves storing it to the caller; writeThresholds can also be
// used alone to place the same object inside a larger document.
std::string thresholdsFileText(const Thresholds& t) {
  common::JsonWriter w("    ");
  writeThresholds(w, t);
  return w.take();
}

}  // namespace ardentis::evaluation
