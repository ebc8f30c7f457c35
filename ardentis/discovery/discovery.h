#pragma once
// One discovery run: the collector sondrel started as a child process with the working settings'
// name and capture interval, refused while another collector runs, ended at its time limit, its
// exit status turned into an outcome word, and on success its output handed to ingestion.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ardentis/agent.h"

namespace ardentis::settings {
struct Settings;
}

namespace ardentis::discovery {

// Outcome words of a discovery run.
inline constexpr const char* kOutcomeOK = "OK";
inline constexpr const char* kOutcomeError = "ERROR";
inline constexpr const char* kOutcomeTimeout = "TIMEOUT";
inline constexpr const char* kOutcomeException = "EXCEPTION";
inline constexpr const char* kOutcomeOverlap = "OVERLAP";

struct OverlapCount {
  int64_t count = 0;
  int exitCode = 0;
};

/// The collector's arguments: "--displayname=<thisName>", "--interval=<thisDiscoCapInterval, two
/// decimals>".
std::vector<std::string> collectorArgs(const settings::Settings& s);

class DiscoveryRunner {
 public:
  /// Reads the collector's output after a successful run (discoveryDataFile with thisName and
  /// httpMode); waited for. Returns whether the evaluation was stored: a run whose results the
  /// store refused is no success. Unset: nothing is ingested.
  using Ingest = std::function<bool(Agent&, const settings::Settings&)>;

  explicit DiscoveryRunner(Agent& agent, Ingest ingest = {});

  /// Number of collector processes running now and the counting command's exit code (a count
  /// that cannot be read is 0).
  OverlapCount overlapDiscovery();

  /// Runs the collector to its end and returns the outcome word. A second run asked for while one
  /// is going inside this agent answers "OVERLAP" at once, like a collector found running. Each
  /// run is counted in agent.lastRun.
  std::string execDiscovery();

  // Where the collector and the overlap count come from; tests point them elsewhere.
  std::string collectorPath;  // default <installDir>/sondrel
  // Counts processes whose command name is exactly the collector's: a process that merely has the
  // word in its arguments (an editor, a folder path, a test runner) is no collector run.
  std::string overlapCommand = "ps -e -o comm= | grep -x sondrel | wc -l";
  int timeoutSeconds = 300;
  int overlapTimeoutSeconds = 10;

 private:
  // The run itself; `exitCode` is set when a collector was started.
  std::string runOnce(std::optional<int>& exitCode);

  Agent& agent_;
  Ingest ingest_;
  std::mutex running_;
};

}  // namespace ardentis::discovery
