#pragma once
// The settings record and the working settings read by the rest of the agent.
//
// The record is a flat JSON object of texts, stored encrypted in "discovery"/"setting"/"setting".
// `Configuration` holds its known keys as texts; `Settings` is one immutable snapshot of the record
// together with the working values parsed from it (`thisName`, `thisSched`, ...). A change is
// published as a whole new snapshot through `SettingsHolder`, so no reader ever sees a mix of two.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ardentis/config/discovery_settings.h"
#include "ardentis/evaluation/threshold_files.h"
#include "common/published.h"

namespace ardentis {
class Logger;
}

namespace ardentis::settings {

// The record's known keys, in the order the record form lists them (also the order of
// Configuration::toJson): identity, log and backups, discovery, host thresholds, automatic
// process thresholds, fixed process thresholds, notification switches, channel credentials.
#define ARDENTIS_CONFIGURATION_FIELDS(X) \
  X(name)                                \
  X(ip)                                  \
  X(port)                                \
  X(state)                               \
  X(typeServer)                          \
  X(description)                         \
  X(location)                            \
  X(tags)                                \
  X(webserver)                           \
  X(integratorEndPoint)                  \
  X(logLevel)                            \
  X(maxBackups)                          \
  X(maxSize)                             \
  X(maxAge)                              \
  X(logCompress)                         \
  X(nbDaysBackup)                        \
  X(backupInterval)                      \
  X(sched)                               \
  X(processes)                           \
  X(ports)                               \
  ARDENTIS_DISCOVERY_SETTINGS(X)         \
  X(emailOnF)                            \
  X(emailOnSC)                           \
  X(emailR)                              \
  X(slackOnF)                            \
  X(slackOnSC)                           \
  X(slackChan)                           \
  X(slackTok)                            \
  X(teamsOnF)                            \
  X(teamsOnSC)                           \
  X(teamsWH)                             \
  X(pdOnF)                               \
  X(pdOnSC)                              \
  X(pdAPI)                               \
  X(scriptOnF)                           \
  X(scriptOnSC)                          \
  X(scriptAction)                        \
  X(scriptActionT)                       \
  X(notifyStatus)                        \
  X(notifyAfter)                         \
  X(smtpEnabled)                         \
  X(smtpServerName)                      \
  X(smtpPort)                            \
  X(smtpUsername)                        \
  X(smtpPwd)                             \
  X(smtpTLS)                             \
  X(slackChannel)                        \
  X(slackToken)                          \
  X(teamsWebhook)                        \
  X(pagerDutyAPIKey)

/// `configuration`: the known keys of the settings record, each as the text it holds.
struct Configuration {
#define ARDENTIS_DECLARE_FIELD(n, ...) std::string n;
  ARDENTIS_CONFIGURATION_FIELDS(ARDENTIS_DECLARE_FIELD)
#undef ARDENTIS_DECLARE_FIELD

  /// The record as compact JSON, every known key in the order above, values as JSON strings.
  std::string toJson() const;

  using Field = std::pair<std::string_view, std::string Configuration::*>;
  /// Every known key with its member, in order.
  static const std::vector<Field>& fields();
  /// The member for a key: exact name first, then without regard to ASCII case; nullptr if unknown.
  static std::string Configuration::*findField(std::string_view key);
};

/// One member of a stored record as it was read: its key and its value as JSON text.
struct RecordEntry {
  std::string key;
  std::string rawValue;
};

/// Decodes a record text into `into`: keys present replace the values, absent keys keep them,
/// unknown keys are ignored, null leaves a value as it is. A member that is not a text is skipped
/// and reported, decoding goes on with the others. Text that is not a JSON object decodes
/// nothing. `entries`, when given, receives the record's members in their order (all of them,
/// unknown keys included) so writers can keep the keys they do not know.
std::expected<void, std::string> decodeConfiguration(std::string_view text, Configuration& into,
                                                     std::vector<RecordEntry>* entries = nullptr);

/// Whether a record text can be decoded at all: one JSON object, nested no deeper than the bound
/// on outside JSON. The error says why not. A push is checked with it before anything is stored,
/// and a stored record that fails it is set aside at start.
std::expected<void, std::string> recordReadable(std::string_view text);

/// One immutable snapshot: the record and the working values parsed from it.
struct Settings {
  bool hasRecord = false;            // a record was found in the store
  Configuration config;              // `config`, the record as last loaded or pushed
  std::vector<RecordEntry> entries;  // that record's members in their stored order

  // Identity and placement.
  std::string thisIP, thisName, thisWebserver, thisSched, thisState, thisProcesses, thisPorts;
  std::string thisTags, location, integratorEndPoint;
  std::vector<std::string> processList;

  // Channel credentials.
  std::string smtpEnabled, smtpServerName, smtpUsername, smtpPwd, smtpTLS;
  int64_t smtpPort = 0;
  std::string slackChannel, slackToken, teamsWebhook, pagerDutyAPIKey;

  // Notifications.
  std::string thisNotifyStatus;
  int64_t thisNotifyAfter = 0;
  bool thisEmailOnSC = false, thisEmailOnF = false, thisSlackOnF = false, thisSlackOnSC = false,
       thisTeamsOnF = false, thisTeamsOnSC = false, thisPdOnF = false, thisPdOnSC = false,
       thisScriptOnF = false, thisScriptOnSC = false;
  std::string thisEmailR, thisSlackChan, thisSlackTok, thisTeamsWH, thisPdAPI;
  std::string thisScriptAction, thisScriptActionT;
  int64_t thisScriptActionTInt = 0;

  // Discovery and thresholds: one working value per line of the discovery settings table.
#define ARDENTIS_WORKING_VALUE(key, member, kind, ...) setting_kind::kind member{};
  ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_WORKING_VALUE)
#undef ARDENTIS_WORKING_VALUE
  // The whole-megabyte forms of the fixed memory, swap and I/O thresholds (deriveWholeThresholds).
  uint64_t thisDiscoMemPFixedThreshCriInt64 = 0, thisDiscoMemPFixedThreshMajInt64 = 0,
           thisDiscoMemPFixedThreshMinInt64 = 0;
  uint64_t thisDiscoSwapPFixedThreshCriInt64 = 0, thisDiscoSwapPFixedThreshMajInt64 = 0,
           thisDiscoSwapPFixedThreshMinInt64 = 0;
  uint64_t thisDiscoIostatReadPFixedThreshCriInt64 = 0, thisDiscoIostatReadPFixedThreshMajInt64 = 0,
           thisDiscoIostatReadPFixedThreshMinInt64 = 0;
  uint64_t thisDiscoIostatWritePFixedThreshCriInt64 = 0,
           thisDiscoIostatWritePFixedThreshMajInt64 = 0,
           thisDiscoIostatWritePFixedThreshMinInt64 = 0;

  // Log file and backups.
  int64_t nbDaysBackup = 0, backupInterval = 0, maxSize = 0, maxBackups = 0, maxAge = 0;
  bool logCompress = false;
  std::string logLevel;

  /// Whether any of the five automatic process-threshold switches is on.
  bool anyAutoThreshold() const {
    return thisDiscoCpuPAutoThreshold || thisDiscoMemPAutoThreshold ||
           thisDiscoSwapPAutoThreshold || thisDiscoIostatReadPAutoThreshold ||
           thisDiscoIostatWritePAutoThreshold;
  }
};

/// The working values used while the store holds no record yet: log level "info", 5 backups,
/// 28 days, 10 MB, no compression, backups every 24 hours kept 168 hours, notify from "major"
/// after 2 samples; everything else empty, zero or false.
Settings defaultSettings();

/// The working values loaded at start from a record, following the start-up rules (empty
/// automatic switch true, empty capture interval 10, empty automatic levels 6/4/2, empty backup
/// interval 24, "undefined" channel texts empty, log level lower-cased, ...). Messages for bad
/// values go to `logger` at error level, prefixed with `who` (for example "initstart").
Settings loadSettingsAtStart(const Configuration& config, std::vector<RecordEntry> entries,
                             Logger& logger, std::string_view who = "initstart");

/// Sets the whole-megabyte forms (…Int64) of the fixed memory, swap and I/O thresholds from their
/// real values: fractions dropped, negatives and NaN 0, too large the maximum.
void deriveWholeThresholds(Settings& s);

/// The host thresholds written into data/system_thresholds.json: cpu, mem, 5-minute load and
/// filesystem sections, and the monitored-filesystem patterns when not empty.
evaluation::Thresholds systemThresholds(const Settings& s);

/// The values evaluation and the process thresholds file read, from one snapshot. The host name
/// is not a setting and is left for the caller to fill.
evaluation::EvaluationSettings evaluationSettings(const Settings& s);

/// Publishes the working settings as immutable snapshots. Readers take `get()` once per operation
/// and keep using that snapshot; writers copy, edit and publish a whole new one.
class SettingsHolder {
 public:
  SettingsHolder() : current_(std::make_shared<const Settings>()) {}
  explicit SettingsHolder(Settings initial)
      : current_(std::make_shared<const Settings>(std::move(initial))) {}

  std::shared_ptr<const Settings> get() const { return current_.get(); }
  void publish(Settings next) {
    std::lock_guard lock(writeMu_);
    current_.set(std::make_shared<const Settings>(std::move(next)));
  }
  /// Copies the current snapshot, lets `edit` change the copy and publishes it; writers are
  /// serialised so no edit is lost. Returns the published snapshot.
  std::shared_ptr<const Settings> update(const std::function<void(Settings&)>& edit) {
    std::lock_guard lock(writeMu_);
    Settings next = *current_.get();
    edit(next);
    auto published = std::make_shared<const Settings>(std::move(next));
    current_.set(published);
    return published;
  }

  /// Held by each settings change (pushes, form and administrators' updates, credentials) for
  /// its whole course: reading the stored record, storing the new one, moving the jobs and
  /// publishing the snapshot. Two changes therefore never interleave.
  std::mutex& changeMutex() { return changeMu_; }

 private:
  common::Published<const Settings> current_;
  std::mutex writeMu_;
  std::mutex changeMu_;
};

}  // namespace ardentis::settings
