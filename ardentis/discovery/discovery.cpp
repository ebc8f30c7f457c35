#include "ardentis/discovery/discovery.h"

#include <fmt/format.h>
#include <malloc.h>

#include "ardentis/discovery/last_run.h"
#include "ardentis/discovery/run_command.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/settings/settings.h"
#include "common/io.h"
#include "common/text.h"

namespace ardentis::discovery {

std::vector<std::string> collectorArgs(const settings::Settings& s) {
  return {fmt::format("--displayname={}", s.thisName),
          fmt::format("--interval={:.2f}", s.thisDiscoCapInterval)};
}

DiscoveryRunner::DiscoveryRunner(Agent& agent, Ingest ingest)
    : collectorPath(agent.installDir + "/sondrel"), agent_(agent), ingest_(std::move(ingest)) {}

OverlapCount DiscoveryRunner::overlapDiscovery() {
  Logger& log = agent_.logger;
  TimeTrack timing(log, "==> overlap - [sondrel]");
  auto r = runCommand(log, agent_.ctx, overlapTimeoutSeconds, "sondrel", "overlap", "bash",
                      {"-c", overlapCommand});
  std::string out = r.stdoutText;
  if (out.ends_with('\n')) out.pop_back();
  auto n = common::parseInt(out);
  return {n ? *n : 0, r.exitCode};
}

std::string DiscoveryRunner::execDiscovery() {
  const common::Clock& clock = agent_.clock;
  const auto started = clock.steadyNow();
  std::optional<int> exitCode;
  std::string outcome = runOnce(exitCode);
  const auto ended = clock.steadyNow();
  agent_.lastRun.recordRun(outcome, exitCode,
                           std::chrono::duration<double>(clock.now().time_since_epoch()).count(),
                           std::chrono::duration<double>(ended - started).count());
  // The pass's documents, transactions and posts are freed now; hand the pages back rather than
  // keep them resident until the next pass.
  ::malloc_trim(0);
  return outcome;
}

std::string DiscoveryRunner::runOnce(std::optional<int>& exitCode) {
  Logger& log = agent_.logger;
  std::shared_ptr<const settings::Settings> s = agent_.settings.get();
  TimeTrack timing(log, fmt::format("==> execDiscovery - {}", s->location));

  // The process count alone lets two runs asked for at the same moment both pass before either
  // collector shows up; inside the agent they are serialised here.
  std::unique_lock guard(running_, std::try_to_lock);
  if (!guard.owns_lock()) {
    log.info("execDiscovery onDemand - execution overlap. Rerun later");
    return kOutcomeOverlap;
  }
  auto overlap = overlapDiscovery();
  log.debug("execDiscovery - count overlap: {} with exit code: {}", overlap.count,
            overlap.exitCode);
  if (overlap.count != 0) {
    log.info("execDiscovery onDemand - execution overlap. Rerun later");
    return kOutcomeOverlap;
  }
  auto r = runCommand(log, agent_.ctx, timeoutSeconds, "sondrel", "discovery", collectorPath,
                      collectorArgs(*s));
  log.debug("execDiscovery - execute exitCode {} / stderr  {} / stdout {}", r.exitCode,
            common::withCutNote(r.stderrText, r.stderrDropped),
            common::withCutNote(r.stdoutText, r.stdoutDropped));
  exitCode = r.exitCode;
  switch (r.exitCode) {
    case 0:
      // Upload failures do not count here, but a store that refused the results does: reporting
      // "OK" for a run that left nothing behind would hide a broken or full store.
      if (ingest_ && !ingest_(agent_, *s)) {
        log.error("execDiscovery onDemand - the results of the run could not be stored");
        return kOutcomeError;
      }
      return kOutcomeOK;
    case 2:
      log.error("execDiscovery onDemand - execution with error occured");
      return kOutcomeError;
    case kExitTimeout:
      log.error("execDiscovery onDemand - execution timeout occured");
      return kOutcomeTimeout;
    default:
      log.error("execDiscovery onDemand - execution exception occured");
      return kOutcomeException;
  }
}

}  // namespace ardentis::discovery
