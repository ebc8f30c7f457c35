#pragma once
// data/alerts.json: the digest of every metric that is not OK, derived from data/sondrel.json as
// read back from disk.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"

namespace sondrel::output {

struct HostAlert {
  std::string severity;
  std::string message;
};

struct Alert {
  std::string severity;
  std::string process;  // left out of the file when empty
  std::string message;
};

struct Summary {
  std::string host_severity;
  std::string host_root_cause;
  std::string process_severity;
  std::string process_root_cause;
};

struct AlertsData {
  int64_t collect_time = 0;
  std::string hostname;
  std::vector<Summary> summary;
  std::vector<HostAlert> host_alerts;
  std::vector<Alert> process_alerts;
};

/// Reads a metrics file as a generic document (an object). Errors: "error reading metrics file:
/// %v", "error parsing metrics file: %v".
common::Result<nlohmann::json> LoadMetricsFile(const std::filesystem::path& filePath);

/// The alerts of a metrics document; values of an unexpected type are passed over.
AlertsData buildAlerts(const nlohmann::json& metrics, const std::vector<std::string>& unmatchedFS);

/// The file form: one-space indentation and a line end after the closing brace.
std::string encodeAlerts(const AlertsData& data);

/// Builds and writes the alerts file (created or truncated, 0666 before the umask). Errors:
/// "error creating alert file: %v", "error encoding alert file: %v".
common::Result<void> GenerateAlerts(const nlohmann::json& metrics,
                                    const std::filesystem::path& outputPath,
                                    const std::vector<std::string>& unmatchedFS);

/// Worst severity of the list and the messages of every alert of that severity joined by ", ".
std::pair<std::string, std::string> getHostMostSevereSeverityWithRootCause(
    const std::vector<HostAlert>& alerts);
std::pair<std::string, std::string> getProcMostSevereSeverityWithRootCause(
    const std::vector<Alert>& alerts);

}  // namespace sondrel::output
