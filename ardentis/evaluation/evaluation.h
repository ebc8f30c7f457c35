#pragma once
// Status evaluation: severities, the three per-metric store records (current status, performance
// sample, status timeline), the confirmation of a worsening over the last samples, fixed and
// automatic thresholds, and the purge of old samples.
//
// Everything here runs on the caller's task; nothing keeps state between calls. Functions that
// touch the store take it through a Context and open their own transactions, except the ones that
// take a Bucket, which run inside the caller's transaction.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ardentis/store/store.h"
#include "common/clock.h"
#include "common/error.h"

namespace ardentis {
class Logger;
struct Agent;
}  // namespace ardentis

namespace ardentis::evaluation {

using Error = common::Error;
using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

/// What the store-facing operations need. All three outlive the call.
struct Context {
  store::Store& store;
  Logger& logger;
  const common::Clock& clock;
};
/// Context from the agent's pointers (all must be set).
Context contextOf(const Agent& agent);

// ---------------------------------------------------------------------------------------------
// Severities

/// Severity of a status name ("UNKNOWN"/"OK" 0, "MINOR" 1, "MAJOR" 2, "CRITICAL" 3, "CONFIG",
/// "EXCEPTION", "TIMEOUT", "ERROR" 4); nullopt for any other text (names are exact, upper case).
std::optional<int> statusSeverity(std::string_view name);

/// The statuses whose samples count for automatic thresholds.
inline constexpr std::array<std::string_view, 4> statusCheck{"CRITICAL", "MAJOR", "MINOR", "OK"};

// ---------------------------------------------------------------------------------------------
// Thresholds and metric names

/// One threshold triple: a value strictly above a level reaches it.
struct ThresholdDetails {
  double minor = 0;
  double major = 0;
  double critical = 0;
};

/// "CRITICAL", "MAJOR", "MINOR" or "OK" for a value against a triple (strict comparisons).
std::string_view statusOf(double value, const ThresholdDetails& t);

/// Process metrics in evaluation order.
enum class ProcMetric { cpu = 0, mem, swap, iostatRead, iostatWrite };
inline constexpr std::array<std::string_view, 5> kProcMetricNames{"cpu", "mem", "swap",
                                                                  "iostatRead", "iostatWrite"};

/// The settings values evaluation reads, taken from one snapshot of the working settings for the
/// whole operation. Field names follow the settings record's keys.
struct EvaluationSettings {
  // Process fixed thresholds and automatic switches, indexed by ProcMetric.
  std::array<ThresholdDetails, 5> procFixed{};
  std::array<bool, 5> procAuto{};
  // Host fixed thresholds.
  ThresholdDetails discoCPUGFixed{};
  ThresholdDetails discoMEMGFixed{};
  ThresholdDetails discoLoadAvg5minGFixed{};
  ThresholdDetails discoFSGFixed{};
  // Automatic threshold multipliers and window (hours).
  double discoPAutoThreshCri = 6;
  double discoPAutoThreshMaj = 4;
  double discoPAutoThreshMin = 2;
  int64_t discoPAutoThresholdRange = 0;
  /// Retention of the samples in hours.
  int64_t nbDaysBackup = 168;
  /// Watched processes separated by ",".
  std::string processes;
  // Confirmation depth.
  std::string notifyStatus = "MAJOR";
  int64_t notifyAfter = 2;

  // Identity and hand-off of evaluated metrics.
  std::string name;      // the agent's name
  std::string location;  // free text
  std::string tags;      // free text passed on with alerts and posts
  std::string localHostname;
  std::string integratorEndPoint;  // not empty: every metric goes to the integrators
  std::string scriptAction;        // script command with placeholders
  // The on-failure channels that open the alert gate.
  std::string smtpEnabled;  // exactly "true" to count
  std::string emailR;
  bool emailOnF = false;
  std::string slackChan;
  std::string slackTok;
  bool slackOnF = false;
  std::string teamsWH;
  bool teamsOnF = false;
  std::string pdAPI;
  bool pdOnF = false;
};

/// Decodes a stored triple ({"critical":..,"major":..,"minor":..}); keys without regard to case,
/// a missing key reads as 0. Errors carry the decoder's text.
Result<ThresholdDetails> decodeThresholdDetails(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Record forms

/// {"x":<now>,"y":<y with three decimals>,"s":"<status>"}
std::string perfSampleReal(int64_t now, double y, std::string_view status);
/// {"x":<now>,"y":<y>,"s":"<status>"} for whole numbers (process mem and swap).
std::string perfSampleWhole(int64_t now, uint64_t y, std::string_view status);
/// {"s":<start>,"e":<end>,"v":"<status>"}: one period of a status timeline.
std::string timelinePeriod(int64_t start, int64_t end, std::string_view status);
/// {"critical":C,"major":M,"minor":m} with two decimals each: a baseline record.
std::string baselineRecord(const ThresholdDetails& t);

// ---------------------------------------------------------------------------------------------
// Status timelines

inline constexpr std::string_view kStatusNotChanged = "status_not_changed";
inline constexpr std::string_view kStatusHasChanged = "status_has_changed";
inline constexpr std::string_view kStatusError = "status_error";

struct StatusChange {
  /// "" (timeline created), "status_not_changed", "status_has_changed", or "status_error".
  std::string result;
  /// Start of the period that was current before the call (0 for a new timeline; now on error).
  int64_t since = 0;
  /// Set with result "status_error": the store refused the write.
  std::optional<Error> error;
};

/// Maintains the timeline stored under `key` in `bucket` (inside the caller's write transaction):
/// creates it, extends its last period to `now`, or closes it and opens a new period when
/// `newStatus` differs from `oldStatus` (the status record read before this evaluation).
StatusChange updateStatusChange(Logger& logger, store::Bucket& bucket, std::string_view key,
                                std::string_view oldStatus, std::string_view newStatus,
                                int64_t now);

// ---------------------------------------------------------------------------------------------
// Confirmation depth. Each reads, in a read transaction of its own (committed data only), at most
// `depth` samples newest first and says whether the current status and all of them are at least as
// severe as `thresholdStatus`. On error the answer is false.

/// Samples "perf" / item / metric.
Result<bool> isCurrentStatusWorseOrEqualForLastDepth(
    const Context& ctx, std::string_view thresholdStatus, std::string_view currentStatus,
    const std::string& database, const std::string& metric, int64_t depth, const std::string& item);
/// Samples "perf" / metric.
Result<bool> isSystemCurrentStatusWorseOrEqualForLastDepth(
    const Context& ctx, std::string_view thresholdStatus, std::string_view currentStatus,
    const std::string& database, const std::string& metric, int64_t depth);
/// Samples "perf" / metric / instance.
Result<bool> isSystemFsCurrentStatusWorseOrEqualForLastDepth(
    const Context& ctx, std::string_view thresholdStatus, std::string_view currentStatus,
    const std::string& database, const std::string& metric, int64_t depth,
    const std::string& instance);

// ---------------------------------------------------------------------------------------------
// Automatic thresholds

/// Statistics over the samples of one bucket whose key is >= startTime and whose status is one of
/// statusCheck. 0 when the bucket is absent or holds no such sample.
double getMaxPerfValue(Logger& logger, const std::optional<store::Bucket>& bucket,
                       int64_t startTime);
/// Average rounded to two decimals, halves away from zero.
double getAvgPerfValue(Logger& logger, const std::optional<store::Bucket>& bucket,
                       int64_t startTime);
/// Sample standard deviation (n - 1) around `avg`; 0 for one sample or none.
double getSdevPerfValue(Logger& logger, const std::optional<store::Bucket>& bucket,
                        int64_t startTime, double avg);

/// multiplier x sdev + avg for each level (cpu capped at 100), stored as the baseline record of
/// `metric` in `baselineItem` (the "baseline" / item bucket). Returns the store's error.
Status updateThisItemThreshold(Logger& logger, store::Bucket& baselineItem,
                               std::string_view database, std::string_view metric,
                               std::string_view item, double avg, double sdev, double autoThreshCri,
                               double autoThreshMaj, double autoThreshMin);

/// Recomputes, in one write transaction, every baseline of `database` whose metric has its switch
/// on in `autoSwitches`, from the samples at or after `startTime`. A database without "perf" or
/// "baseline" is left unchanged and gives the error "bucket 'perf' not found" or
/// "bucket 'baseline' not found".
Status updateAllThreshold(const Context& ctx, const std::string& database, int64_t startTime,
                          double autoThreshCri, double autoThreshMaj, double autoThreshMin,
                          const std::array<bool, 5>& autoSwitches);

/// The stored baseline text of item and metric in `database`.
Result<std::string> getBaseline(const Context& ctx, const std::string& database,
                                const std::string& item, const std::string& metric);

/// The thresholds a report shows for item and metric, as JSON text (empty for unknown names).
std::string getThresholds(const Context& ctx, const EvaluationSettings& settings,
                          const std::string& database, bool autoThreshold,
                          const std::string& metric, const std::string& item);

/// Whether `rangeHours` is one of the ranges learned thresholds are computed over (24, 168, 336,
/// 672, 1344).
bool isThresholdRange(int64_t rangeHours);
/// Start of the history window for a range in hours: now minus the range in whole seconds x 1000
/// for one of those ranges; otherwise `fallbackHours` hours back, or 0 (all history) when
/// `fallbackHours` is 0.
int64_t thresholdWindowStart(const common::Clock& clock, int64_t rangeHours, int64_t fallbackHours);

/// The process thresholds document the collector reads: for each watched process, the baseline
/// of each metric whose switch is on and which has one, else the fixed thresholds. Indented with
/// four blanks, no trailing newline.
Result<std::string> buildProcThresholdsJson(const Context& ctx, const EvaluationSettings& settings);

/// Writes buildProcThresholdsJson to <installDir>/data/process_thresholds.json (0644, replaced).
Status buildProcAutoThreshold(const Context& ctx, const EvaluationSettings& settings,
                              const std::string& installDir);

/// Body of POST /computeThreshold: recomputes the process baselines over the configured window
/// (one day for an unrecognised range) and answers the reply body, a JSON string, whatever the
/// outcome.
std::string computeThreshold(const Context& ctx, const EvaluationSettings& settings);

/// The nightly automatic-threshold job (whole history for an unrecognised range).
void autoProcessThresholdJob(const Context& ctx, const EvaluationSettings& settings);

// ---------------------------------------------------------------------------------------------
// Evaluation passes

/// One watched process as the collector reports it.
struct ProcessMetrics {
  int64_t pid = 0;
  std::string name;
  double cpuPercent = 0;
  uint64_t rss = 0;   // resident memory in bytes
  uint64_t swap = 0;  // whole megabytes
  double readBytesPerSec = 0;
  double writeBytesPerSec = 0;
  double readLatencyAvg = 0;   // milliseconds
  double writeLatencyAvg = 0;  // milliseconds
  std::string rootCause;       // contains " is missing" when the process was not found
};

struct Filesystem {
  double usedPercent = 0;
  std::string mountpoint;
};

struct SystemMetrics {
  double cpuPercent = 0;
  double memUsedPercent = 0;
  double loadAvg5min = 0;
  std::vector<Filesystem> filesystems;
};

/// The part of the collector's metrics file that evaluation reads.
struct Metrics {
  std::vector<ProcessMetrics> processMetrics;
  SystemMetrics systemMetrics;
};

/// Decodes the metrics file (member names without regard to case, unknown members ignored).
/// `metrics` holds whatever could be decoded; `error` is set when something could not.
struct DecodedMetrics {
  Metrics metrics;
  std::optional<std::string> error;
};
DecodedMetrics decodeMetrics(std::string_view text);

/// One evaluated metric for the integrators; the receiver posts it on a background task.
struct IntegratorPost {
  std::string thresholdCritical;  // "%.2f" of the thresholds, "0.0" for a missing process
  std::string thresholdMajor;
  std::string thresholdMinor;
  std::string item;  // process name, "system" or mount point
  bool alerting = false;
  std::string metric;  // metric name, or "missing"
  int64_t epoch = 0;   // the pass's time stamp, milliseconds
  std::string monTTL = "1";
  std::string status;
  int64_t since = 0;
  std::string resultStatusChange;
  std::variant<double, uint64_t, int64_t> value;  // reals "%.2f", integers "%d"
  std::string msg;
  std::string tags;
};

/// One alert for the local notification channels.
struct AlertRequest {
  std::string oldStatus;
  std::string newStatus;
  std::string resultStatusChange;
  std::string title;
  std::string message;
  std::string script;  // the script action with its placeholders replaced
  // The script action's template and placeholder values it was made from, so the receiver can
  // split the template into words before replacing (a value then never becomes command syntax).
  std::string scriptTemplate;
  std::vector<std::pair<std::string, std::string>> scriptValues;
};

using PlaceholderValues = std::vector<std::pair<std::string_view, std::string>>;

/// An alert whose script is `scriptTemplate` with `values` replaced, keeping template and values.
AlertRequest makeAlert(std::string oldStatus, std::string newStatus, std::string result,
                       std::string title, std::string message, std::string_view scriptTemplate,
                       const PlaceholderValues& values);

/// Where evaluated metrics leave the evaluation. Implementations must not block: each call starts
/// its work on a background task and returns. Receives copies of everything it needs.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void dataSent2Integrator(IntegratorPost post) = 0;
  virtual void handleAlerting(AlertRequest alert) = 0;
};

/// Replaces "$displayName", "$name", ... in one left-to-right pass (replaced text is not scanned
/// again). `values` pairs placeholders (with their "$") and values.
std::string replacePlaceholders(
    std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

/// Evaluates every process of the list in one write transaction of "process": statuses, timelines,
/// samples, confirmation and hand-off. Any error aborts the whole pass (nothing stored); hand-offs
/// of processes handled before the error still go out.
Status processMetricsKV(const Context& ctx, const EvaluationSettings& settings,
                        Dispatcher& dispatcher, const std::vector<ProcessMetrics>& processes,
                        const std::vector<Filesystem>& filesystems, double cpuPercent,
                        double memUsedPercent, double loadAvg5min);

/// Evaluates the host's load, cpu, memory and filesystems in one write transaction of "system".
Status systemMetricsKV(const Context& ctx, const EvaluationSettings& settings,
                       Dispatcher& dispatcher, const std::vector<ProcessMetrics>& processes,
                       const std::vector<Filesystem>& filesystems, double cpuPercent,
                       double memUsedPercent, double loadAvg5min);

/// The evaluating half of the ingestion of the metrics file: decodes `content` (empty when the file
/// could not be read; whatever decodes is used), then runs processMetricsKV and systemMetricsKV one
/// after the other, logging each outcome. The upload is the caller's.
void evaluateDiscoveryData(const Context& ctx, const EvaluationSettings& settings,
                           Dispatcher& dispatcher, std::string_view content);

// ---------------------------------------------------------------------------------------------
// Purge of samples

/// Cut-off for a retention in hours: now minus the retention in whole seconds x 1000 for 168,
/// 336, 672 or 1344; nullopt (keep everything) otherwise.
std::optional<int64_t> purgeCutoff(const common::Clock& clock, int64_t retentionHours);

/// Deletes process samples keyed before `cutoff` (a sample exactly at it is kept). A database
/// without a "status" bucket has nothing removed.
Status purgeDiscoveryProcDataKVData(const Context& ctx, int64_t cutoff);
/// Deletes host and filesystem samples keyed before `cutoff`.
Status purgeDiscoverySysDataKVData(const Context& ctx, int64_t cutoff);
void purgeDiscoveryProcData(const Context& ctx, int64_t retentionHours);
void purgeDiscoverySysData(const Context& ctx, int64_t retentionHours);
/// The nightly purge job: processes first, then the host.
void purgeDiscoveryJob(const Context& ctx, int64_t retentionHours);

}  // namespace ardentis::evaluation
