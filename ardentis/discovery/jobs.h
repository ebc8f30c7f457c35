#pragma once
// The scheduled jobs: the discovery job in myCronDiscovery, the housekeeping jobs in myCron
// (store backup, host minute samples and their purge, purge of the discovery history, nightly
// automatic thresholds), and the "cron" record in "discovery" that keeps the identifiers of the
// two jobs a settings change replaces.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ardentis/agent.h"

namespace ardentis::discovery {

/// Keys of the cron record (database "discovery", bucket "cron").
inline constexpr const char* kCronDiscoveryKey = "discovery";
inline constexpr const char* kCronAutoThresholdKey = "autoProcessThreshold";
/// When the automatic thresholds are recomputed: every day at 02:00.
inline constexpr const char* kAutoThresholdSpec = "0 2 * * *";

/// The discovery cron expression of a schedule code ("1MIN" "* * * * *", "5MIN" "*/5 * * * *",
/// "10MIN", "30MIN", "1H" "*/60 * * * *", "4H" "0 */4 * * *", "8H", "1D" "0 0 * * *"); empty for
/// any other text, which the scheduler refuses.
std::string cronSpecOf(std::string_view code);

/// Bodies of housekeeping jobs that belong to other subsystems (the host's own minute samples).
/// The job logs its own run line first; an unset body makes the run do nothing more.
struct JobBodies {
  /// One minute sample of the host.
  std::function<void(Agent&)> collectMetricsPeriodically;
  /// Deletes host samples older than `nbDaysBackup` hours.
  std::function<void(Agent&, int64_t nbDaysBackup)> purgeSysMetrics;
};

/// Who added a job: the start (gocronTask) or a settings push (handleSetSetting). The run lines
/// carry that name, and the pushed automatic-threshold job keeps its previous window start for an
/// unknown range where the start-up job takes the whole history.
enum class JobOrigin { Start, Push };

/// Adds the discovery job under `spec` to agent.myCronDiscovery. Each firing logs its run line,
/// runs one discovery and logs the outcome word. Returns the identifier or the scheduler's error.
std::expected<int, std::string> addDiscoveryJob(Agent& agent, const std::string& spec,
                                                JobOrigin origin);

/// Adds the automatic-threshold job ("0 2 * * *") to agent.myCron. Each firing recomputes the
/// process baselines from the window of the settings snapshot current at that moment.
std::expected<int, std::string> addAutoThresholdJob(Agent& agent, JobOrigin origin);

/// Adds every job from the working settings and rebuilds the cron record, logging each step.
/// Pauses `pause` between the steps as the start-up sequence does (a stop request shortens the
/// pauses). Returns when done; the jobs then live in the schedulers.
void gocronTask(Agent& agent, const JobBodies& bodies = {}, std::stop_token stop = {},
                std::chrono::milliseconds pause = std::chrono::seconds(1));

}  // namespace ardentis::discovery
