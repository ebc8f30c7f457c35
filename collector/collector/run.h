#pragma once
// One collector run in its fixed order: command line, configuration, host metrics, network,
// processes, graph, data/sondrel.json, data/alerts.json.
#include <span>
#include <string>

#include "collector/collector/environment.h"

namespace sondrel::collector {

/// Runs the collector and returns the process exit status: 0 after a complete run, 1 after a
/// fatal step (message logged and written to env.err), 2 for a bad command line.
int run(std::span<const std::string> args, std::string_view program, const Environment& env);

}  // namespace sondrel::collector
