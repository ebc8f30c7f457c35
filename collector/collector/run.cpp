/*
 * Carries out one complete measuring run, turning the arguments and an environment of paths,
 * streams and a clock into a metrics file, a capture counter file and an alert file. Results feed
 * forward: the loaded lists select connections and processes, those records and the host address
 * build the graph, and all of them are combined into one record. That record must be on disk
 * before the alerts are made, because it is loaded back for them. A failed step ends the run with
 * status 1, except that errors in list files and capture counters are only reported.
 */
#include "collector/collector/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "collector/collector/command_line.h"
#include "collector/collector/steps.h"
#include "collector/collector/system_metrics.h"
#include "collector/config/lists.h"
#include "collector/logger/logger.h"
#include "collector/output/alerts.h"
#include "collector/output/sondrel_json.h"
#include "common/io.h"
#include "common/procfs.h"

namespace sondrel::collector {

int run(std::span<const std::string> args, std::string_view program, const Environment& env) {
  // The CPU reading that the first host sample is measured against.
  auto startCpu = common::procfs::readCpuTimes(env.procRoot);

  // 1. Command line.
  auto parsed = parseCommandLine(args, program);
  // Without options the run ends here with the parser's own message and status. The log is not set
  // up yet, so this message goes to env.err alone.
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), env.err);
    return parsed.exitStatus;
  }
  const Options& opts = *parsed.options;
  logger::RunLog log;
  log.setDebug(opts.debug);
  if (opts.debug) log.initializeLogFile(env.out);

  auto info = [&](std::string_view m) { log.LogMessage(m, "INFO", env.out); };
  // Returns 1 so that a step can end the run with `return fatal(...)`. env.out is flushed before
  // env.err is written, so that earlier log lines come first when both streams lead to the same
  // place.
  auto fatal = [&](const std::string& m) {
    log.LogMessage(m, "ERROR", env.out);
    std::fflush(env.out);
    fmt::print(env.err, "{} {}\n", logger::localTimestamp('/'), m);
    std::fflush(env.err);
    return 1;
  };

  // 2-3. Configuration.
  info("Starting pelorin");
  auto config = config::LoadConfig(env.dataDir, env.procRoot);
  for (const auto& error : config.errors) {
    // A list that is there but refused (a link, someone else's file) is named, never used.
    const std::string message = "Error reading a list file, using the default list: " + error;
    log.LogMessage(message, "ERROR", env.out);
    fmt::print(env.out, "{}\n", message);
  }
  info("Configuration loaded successfully");

  // 4. Host metrics.
  auto system = CollectSystemMetrics(opts.displayname, env,
                                     startCpu ? std::optional(*startCpu) : std::nullopt);
  // If the CPU reading at program start failed, an empty optional was passed and the sampling
  // takes its own baseline, so that failure alone does not stop the run.
  if (!system) return fatal("Failed to collect system metrics: " + system.error().message);
  info("System metrics collected successfully");

  // 5. Network.
  std::vector<CaptureStats> captures;
  auto network =
      CollectNetworkMetrics(config.processes, config.ports, opts.interval, env, &captures);
  if (!network) return fatal("Failed to collect network metrics: " + network.error().message);
  info("Network metrics collected successfully");

  // 6. Processes.
  auto processes = CollectProcessMetrics(config.processes, env);
  if (!processes) return fatal("Failed to collect process metrics: " + processes.error().message);
  info("Process metrics collected successfully");

  // 7. Graph.
  auto graph = GenerateCytoscapeData(*network, *processes, config.processes, config.ports,
                                     system->metrics.LocalIP);
  info("Cytoscape data generated successfully");

  // 8. Assemble.
  output::CombinedMetrics combined;
  // Moving starts only now because the graph was built from these same objects. Only `metrics`
  // leaves `system`; its unmatchedPatterns are still needed for the alerts.
  combined.SystemMetrics = std::move(system->metrics);
  combined.NetworkMetrics = std::move(*network);
  combined.ProcessMetrics = std::move(*processes);
  combined.CytoscapeData = std::move(graph);

  // 9. Data directory.
  struct stat st;
  // Only a missing directory is handled here. Any other stat error falls through to the write
  // below, which has its own error path.
  if (::stat(env.dataDir.c_str(), &st) != 0 && errno == ENOENT) {
    // EEXIST counts as success, since the directory may appear between stat and mkdir. Only one
    // level is made, so a missing parent is fatal.
    if (::mkdir(env.dataDir.c_str(), 0777) != 0 && errno != EEXIST) {
      // Building the message allocates memory and may change errno, so it is saved first.
      const int savedErrno = errno;
      return fatal("Failed to create data directory: mkdir " + env.dataDir.string() + ": " +
                   common::procfs::errnoText(savedErrno));
    }
    info("Data directory created");
  }

  // 10. Metrics file.
  auto metricsPath = env.dataDir / "sondrel.json";
  if (auto w = output::WriteDataToFile(combined, metricsPath); !w) {
    return fatal("Failed to write combined data to file: " + w.error().message);
  }
  info("Combined data written to file successfully");
  // The capture's packet counters go beside it, for the agent to expose; a failure here costs
  // only those counters, not the run.
  if (auto w = common::writeFileAtomic((env.dataDir / "capture_stats.json").string(),
                                       encodeCaptureStats(captures), 0666);
      !w) {
    const std::string message = "Error writing capture statistics: " + w.error();
    log.LogMessage(message, "ERROR", env.out);
    fmt::print(env.out, "{}\n", message);
  }
  info("Pelorin execution completed");

  // 11-12. Alerts, derived from the file as written.
  auto doc = output::LoadMetricsFile(metricsPath);
  if (!doc) return fatal("Error loading metrics file: " + doc.error().message);
  // The unmatched patterns are passed separately because they are not part of the combined record
  // that was written and reloaded.
  if (auto a = output::GenerateAlerts(*doc, env.dataDir / "alerts.json", system->unmatchedPatterns);
      !a) {
    return fatal("Error generating alert file: " + a.error().message);
  }
  info("Alerts generated successfully");
  std::fflush(env.out);
  return 0;
}

}  // namespace sondrel::collector
