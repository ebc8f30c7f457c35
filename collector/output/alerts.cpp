/*
 * Reduces a metrics document to the levels that are not OK and writes them as a second JSON file.
 * LoadMetricsFile hands its callers an object or an error; buildAlerts walks such an object,
 * gathers host and process alerts, and condenses them into one summary row; GenerateAlerts chains
 * building, encoding and writing. Fields are looked up through member and text, which answer null
 * for an absent key or a wrong type, so a malformed field costs its own alert and not the run.
 */
#include "collector/output/alerts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "collector/output/severity.h"
#include "collector/output/sondrel_json.h"
#include "common/collector_files.h"
#include "common/io.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/procfs.h"

namespace sondrel::output {
namespace {

using nlohmann::json;

// The pointer leads into obj itself and is valid only while that document lives unchanged.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Keeps a running maximum that starts at OK with no cause. MINOR "a", MAJOR "b", MINOR "c", MAJOR
// "d" ends as MAJOR with "b, d"; an empty list gives OK and an empty cause.
template <typename A>
std::pair<std::string, std::string> mostSevere(const std::vector<A>& alerts) {
  std::string severity(kOK);
  std::string cause;
  for (auto& a : alerts) {
    int rank = severityRank(a.severity);
    int current = severityRank(severity);
    if (rank > current) {
      severity = a.severity;
      // A higher level replaces the causes gathered so far, since they belong to a lower one.
      cause = a.message;
    } else if (rank == current) {
      cause += ", ";
      cause += a.message;
    }
  }
  return {severity, cause};
}

// A float64 read back from the file, converted to an integer the way a Go conversion would on
// this platform for values in range; out-of-range values are clamped instead of being undefined.
int64_t toInt64(double v) {
  // NaN has to be caught first: it compares false with both limits and would reach the cast, which
  // is undefined for it.
  if (std::isnan(v)) return 0;
  // The literal is 2^63 as a double, one more than the largest int64_t, so equality must be
  // clamped as well.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

std::pair<std::string, std::string> getHostMostSevereSeverityWithRootCause(
    const std::vector<HostAlert>& alerts) {
  return mostSevere(alerts);
}

std::pair<std::string, std::string> getProcMostSevereSeverityWithRootCause(
    const std::vector<Alert>& alerts) {
  return mostSevere(alerts);
}

common::Result<json> LoadMetricsFile(const std::filesystem::path& filePath) {
  auto read = common::readFile(filePath.string(),
                               {.maxBytes = common::kMaxCollectorOutputBytes,
                                .noFollow = true,
                                .ownedByEffectiveUser = true});
  if (!read) return common::fail("error reading metrics file: " + read.error());
  const std::string& data = *read;
  auto parsed = common::parseJson<json>(data);
  if (!parsed) return common::fail("error parsing metrics file: " + parsed.error().brief());
  json doc = std::move(*parsed);
  if (!doc.is_object() && !doc.is_null()) {
    return common::fail(std::string("error parsing metrics file: expected an object, found ") +
                        doc.type_name());
  }
  // A file holding just null passes as an empty document and later yields no alerts from metrics.
  if (doc.is_null()) doc = json::object();
  return doc;
}

AlertsData buildAlerts(const json& metrics, const std::vector<std::string>& unmatchedFS) {
  AlertsData out;
  // Both keys must be present as strings. A filesystem that is OK is written without them and so
  // adds nothing here.
  auto levelAlert = [&](const json& v) {
    const std::string* sev = text(v, "ThresholdExceeded");
    const std::string* cause = text(v, "RootCause");
    if (sev != nullptr && *sev != kOK && cause != nullptr) {
      out.host_alerts.push_back({*sev, *cause});
    }
  };
  if (const json* sys = member(metrics, "SystemMetrics"); sys != nullptr && sys->is_object()) {
    if (const json* t = member(*sys, "CollectTime"); t != nullptr && t->is_number()) {
      // Epoch milliseconds are far below 2^53, so the detour through double loses no digits.
      out.collect_time = toInt64(t->get<double>());
    }
    if (const std::string* h = text(*sys, "Hostname")) out.hostname = *h;
    // This order, followed by the filesystems, is also the order in which causes of equal level
    // are joined in the summary.
    for (const char* k : {"cpu", "memory", "loadAvg5min"}) {
      if (const json* v = member(*sys, k)) levelAlert(*v);
    }
    if (const json* fs = member(*sys, "filesystems"); fs != nullptr && fs->is_array()) {
      for (auto& f : *fs) levelAlert(f);
    }
  }
  // All unmatched patterns share one alert: "/a" and "/b" give "[/a /b]". It is added before the
  // summary is computed, so it lifts an otherwise OK host to MINOR.
  if (!unmatchedFS.empty()) {
    std::string list;
    for (auto& p : unmatchedFS) {
      if (!list.empty()) list += ' ';
      list += p;
    }
    out.host_alerts.push_back(
        {std::string(kMinor), "No matching filesystems found for patterns: [" + list + "]"});
  }
  if (const json* procs = member(metrics, "ProcessMetrics");
      procs != nullptr && procs->is_array()) {
    for (auto& p : *procs) {
      const std::string* sev = text(p, "ThresholdExceeded");
      const std::string* name = text(p, "Name");
      const std::string* cause = text(p, "RootCause");
      // An entry lacking any of the three strings is passed over, even when its level is CRITICAL.
      if (sev != nullptr && *sev != kOK && name != nullptr && cause != nullptr) {
        out.process_alerts.push_back({*sev, *name, *cause});
      }
    }
  }
  // Both lists must be complete by now, because the summary is not updated by later additions.
  auto [hs, hc] = getHostMostSevereSeverityWithRootCause(out.host_alerts);
  auto [ps, pc] = getProcMostSevereSeverityWithRootCause(out.process_alerts);
  out.summary.push_back({hs, hc, ps, pc});
  return out;
}

std::string encodeAlerts(const AlertsData& d) {
  common::JsonWriter w(" ");
  w.beginObject();
  w.key("collect_time").value(d.collect_time);
  w.key("hostname").value(d.hostname);
  w.key("summary").beginArray();
  for (auto& s : d.summary) {
    w.beginObject();
    w.key("host_severity").value(s.host_severity);
    w.key("host_root_cause").value(s.host_root_cause);
    w.key("process_severity").value(s.process_severity);
    w.key("process_root_cause").value(s.process_root_cause);
    w.endObject();
  }
  w.endArray();
  w.key("alerts").beginObject();
  w.key("host_alerts").beginArray();
  for (auto& a : d.host_alerts) {
    w.beginObject().key("severity").value(a.severity).key("message").value(a.message).endObject();
  }
  w.endArray();
  w.key("process_alerts").beginArray();
  for (auto& a : d.process_alerts) {
    w.beginObject().key("severity").value(a.severity);
    if (!a.process.empty()) w.key("process").value(a.process);
    w.key("message").value(a.message).endObject();
  }
  w.endArray();
  w.endObject();
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

common::Result<void> GenerateAlerts(const json& metrics, const std::filesystem::path& outputPath,
                                    const std::vector<std::string>& unmatchedFS) {
  std::string bytes = encodeAlerts(buildAlerts(metrics, unmatchedFS));
  auto written = writeOwnFile(bytes, outputPath);
  if (!written) {
    // The opening flag tells a file that could not be opened from one that failed while being
    // written or closed.
    return common::fail(
        (written.error().opening ? "error creating alert file: " : "error encoding alert file: ") +
        written.error().message);
  }
  return {};
}

}  // namespace sondrel::output
