#pragma once
// An in-memory copy of what the last ingested collector run produced, for the local dashboard:
// the connection graph and connection list, the process records, and the alerts file, each kept as
// the JSON text the collector wrote (never decoded and re-encoded). Nothing here is stored on disk:
// after a restart the copy is empty until the next run is ingested.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis::discovery {

/// Caps on what one copy may hold. A part above its cap is not kept (its text is left empty and
/// `omitted` names it), so a runaway metrics file costs the agent no more than these.
inline constexpr size_t kMaxKeptGraphBytes = 8u << 20;      // CytoscapeData + NetworkMetrics
inline constexpr size_t kMaxKeptProcessesBytes = 4u << 20;  // ProcessMetrics
inline constexpr size_t kMaxKeptAlertsBytes = 2u << 20;     // the alerts file

struct KeptCollectorOutput {
  int64_t collectTime = 0;           // SystemMetrics.CollectTime (milliseconds), 0 when absent
  std::string hostnameJson;          // SystemMetrics.Hostname as JSON text, empty when absent
  std::string cytoscapeData;         // raw JSON text, empty when absent or omitted
  std::string networkMetrics;        // raw JSON text ("null" when the run kept no connection)
  std::string processMetrics;        // raw JSON text
  std::string alerts;                // the whole alerts file, empty when absent, invalid or omitted
  std::vector<std::string> omitted;  // names of the parts left out for their size
};

/// Raw JSON text of the named members of a top-level JSON object, byte for byte as they stand in
/// `json` (the first occurrence of each name). Names that are absent are missing from the map.
/// Returns nothing when `json` is not one well-formed JSON object. Keys are compared as written
/// (escapes are not decoded); the collector writes plain ASCII keys.
std::optional<std::map<std::string, std::string_view, std::less<>>> topLevelMembers(
    std::string_view json, const std::vector<std::string_view>& names);

/// Builds the copy from the metrics file's and the alerts file's texts. Returns nothing when the
/// metrics text is not one JSON object (a failed or foreign run leaves the previous copy in
/// place). An alerts text that is not a JSON object is left out.
std::optional<KeptCollectorOutput> makeKeptCollectorOutput(std::string_view metricsText,
                                                           std::string_view alertsText);

/// The last copy, replaced whole at each ingestion. Thread-safety: keep() and get() may run from
/// any thread at once; readers hold their snapshot for as long as they need it.
class CollectorOutputCopy {
 public:
  void keep(KeptCollectorOutput copy) {
    auto next = std::make_shared<const KeptCollectorOutput>(std::move(copy));
    std::lock_guard lock(mutex_);
    last_ = std::move(next);
  }
  /// Null until a run has been ingested.
  std::shared_ptr<const KeptCollectorOutput> get() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const KeptCollectorOutput> last_;
};

/// Reads `path` whole when it holds at most `maxBytes`; nothing when it is missing, unreadable or
/// larger.
std::optional<std::string> readFileUpTo(const std::string& path, size_t maxBytes);

}  // namespace ardentis::discovery
