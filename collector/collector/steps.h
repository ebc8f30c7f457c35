#pragma once
// The measuring steps that the run calls after the host metrics: connections and packet capture,
// watched processes, and the connection graph. main() calls them in this order:
//   CollectNetworkMetrics -> CollectProcessMetrics -> GenerateCytoscapeData.
#include <vector>

#include "collector/collector/capture.h"
#include "collector/collector/environment.h"
#include "collector/collector/error.h"
#include "collector/config/lists.h"
#include "collector/output/records.h"

namespace sondrel::collector {

/// Lists the host's TCP sockets, keeps those of watched processes touching a watched port, and
/// measures each kept connection's traffic by capturing packets for `captureInterval` seconds
/// (whole seconds of window; bandwidth divided by the exact value). Fails only when the socket
/// table cannot be read. Progress texts go to env.out, among them each interface's packet counters
/// at the end of its capture, which `captures` (when given) also receives.
Result<std::vector<output::ConnectionInfo>> CollectNetworkMetrics(
    const config::ProcessList& processTags, const config::PortList& portTags,
    double captureInterval, const Environment& env, std::vector<CaptureStats>* captures = nullptr);

/// Measures every running process whose name is on the list and that has an entry in
/// env.dataDir / "process_thresholds.json"; listed names not measured become missing records.
/// Fails only when the processes cannot be listed.
Result<std::vector<output::ProcessMetrics>> CollectProcessMetrics(
    const config::ProcessList& processList, const Environment& env);

/// Builds the graph of the kept connections and the process records. `localIP` is the host
/// address that the host record carries (GetLocalIP), passed in so the graph and the host record
/// agree. Never fails.
output::CytoscapeGraph GenerateCytoscapeData(const std::vector<output::ConnectionInfo>& connections,
                                             const std::vector<output::ProcessMetrics>& processes,
                                             const config::ProcessList& processTags,
                                             const config::PortList& portTags,
                                             const std::string& localIP);

}  // namespace sondrel::collector
