// Placeholder definitions of the process, network and graph steps so the program links and runs
// before those steps exist: no connections, no processes, an empty graph. Delete this file when
// network.cpp, process_metrics.cpp and graph.cpp provide the real ones.
#include "collector/collector/steps.h"

namespace sondrel::collector {

Result<std::vector<output::ConnectionInfo>> CollectNetworkMetrics(const config::ProcessList&,
                                                                  const config::PortList&, double,
                                                                  const Environment&) {
  return std::vector<output::ConnectionInfo>{};
}

Result<std::vector<output::ProcessMetrics>> CollectProcessMetrics(const config::ProcessList&,
                                                                  const Environment&) {
  return std::vector<output::ProcessMetrics>{};
}

output::CytoscapeGraph GenerateCytoscapeData(const std::vector<output::ConnectionInfo>&,
                                             const std::vector<output::ProcessMetrics>&,
                                             const config::ProcessList&, const config::PortList&,
                                             const std::string&) {
  return {};
}

}  // namespace sondrel::collector
