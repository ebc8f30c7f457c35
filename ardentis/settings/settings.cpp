/*
 * Decodes the settings record and turns its texts into typed working values, then copies those
 * into the shapes the evaluation code takes. A record text goes through parseRecord and
 * decodeConfiguration into a Configuration, and loadSettingsAtStart parses that into a Settings.
 * systemThresholds and evaluationSettings then read from that one snapshot. The field table behind
 * Configuration::fields drives both decoding and writing, so the two share the same keys. The
 * working values are plain copies: changing a threshold requires deriveWholeThresholds to run
 * again.
 */
#include "ardentis/settings/settings.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "ardentis/log/logger.h"
#include "ardentis/settings/push.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::settings {
namespace {

// Folds the letters A to Z and nothing else, so the result does not depend on the locale and bytes
// of multi-byte characters must match exactly. 'Q' (81) becomes 81 - 65 + 97 = 113, which is 'q'.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view jsonTypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    // The library keeps signed, unsigned and floating-point numbers as separate kinds; they all
    // end up here under one name.
    default:
      return "number";
  }
}

// Loading rules shared by the fields below. Each takes the record text and gives the value.
struct Loader {
  // Holds a reference and a view, so a Loader must not outlive the logger or the text behind who.
  // loadSettingsAtStart uses one as a local for the length of the call.
  Logger& logger;
  std::string_view who;

  void complain(std::string_view key, const std::string& err) {
    logger.error("{} - Please check parameter '{}': {}", who, key, err);
  }
  // Notification switch: empty false silently, invalid false with a message.
  bool flag(std::string_view key, const std::string& text) {
    if (text.empty()) return false;
    auto v = common::parseBool(text);
    if (!v) {
      complain(key, v.error());
      return false;
    }
    return *v;
  }
  // This and real are static because they report nothing: a text that does not parse becomes 0
  // without a log line. Callers that want a message must parse the text themselves, as notifyAfter
  // does.
  static int64_t integer(const std::string& text) { return common::parseInt(text).value_or(0); }
  // NaN and the infinities would poison every comparison and every record written from them.
  static double real(const std::string& text) {
    return common::parseFiniteFloat(text).value_or(0.0);
  }
};

// A discovery setting as the start reads it: an empty text gives the table's value, a text that
// does not parse gives 0 or false without a message.
template <class T>
T atStart(const std::string& text, T ifEmpty) {
  // The empty test comes before parsing, so a missing value and a bad one stay distinct. With a
  // table value of 10, "" gives 10, "25" gives 25 and "abc" gives 0.
  if (text.empty()) return ifEmpty;
  // The branches must be chosen at compile time, since returning the text would not compile for a
  // numeric T.
  if constexpr (std::is_same_v<T, double>) {
    return Loader::real(text);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return Loader::integer(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return common::parseBool(text).value_or(false);
  } else {
    return text;
  }
}

// The fraction dropped, as an unsigned 64-bit value; negative and non-finite values give 0 and
// values past the range saturate, instead of the undefined conversion.
uint64_t truncateToUnsigned(double v) {
  // NaN needs its own test: it fails both comparisons and would otherwise reach the cast.
  if (std::isnan(v) || v <= 0) return 0;
  // The bound is 2 to the 64th, which a double holds exactly. The largest uint64_t has no exact
  // double and would round up to this same value, hence >= here. Below it the cast is defined:
  // 1536.9 gives 1536 and 0.9 gives 0.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

// Reads nothing but the real thresholds, so it can be repeated freely, and must be after any of
// them changes. The start and the full push both call it once the discovery table has been filled
// in.
void deriveWholeThresholds(Settings& s) {
  s.thisDiscoMemPFixedThreshCriInt64 = truncateToUnsigned(s.thisDiscoMemPFixedThreshCri);
  s.thisDiscoMemPFixedThreshMajInt64 = truncateToUnsigned(s.thisDiscoMemPFixedThreshMaj);
  s.thisDiscoMemPFixedThreshMinInt64 = truncateToUnsigned(s.thisDiscoMemPFixedThreshMin);
  s.thisDiscoSwapPFixedThreshCriInt64 = truncateToUnsigned(s.thisDiscoSwapPFixedThreshCri);
  s.thisDiscoSwapPFixedThreshMajInt64 = truncateToUnsigned(s.thisDiscoSwapPFixedThreshMaj);
  s.thisDiscoSwapPFixedThreshMinInt64 = truncateToUnsigned(s.thisDiscoSwapPFixedThreshMin);
  s.thisDiscoIostatReadPFixedThreshCriInt64 =
      truncateToUnsigned(s.thisDiscoIostatReadPFixedThreshCri);
  s.thisDiscoIostatReadPFixedThreshMajInt64 =
      truncateToUnsigned(s.thisDiscoIostatReadPFixedThreshMaj);
  s.thisDiscoIostatReadPFixedThreshMinInt64 =
      truncateToUnsigned(s.thisDiscoIostatReadPFixedThreshMin);
  s.thisDiscoIostatWritePFixedThreshCriInt64 =
      truncateToUnsigned(s.thisDiscoIostatWritePFixedThreshCri);
  s.thisDiscoIostatWritePFixedThreshMajInt64 =
      truncateToUnsigned(s.thisDiscoIostatWritePFixedThreshMaj);
  s.thisDiscoIostatWritePFixedThreshMinInt64 =
      truncateToUnsigned(s.thisDiscoIostatWritePFixedThreshMin);
}

const std::vector<Configuration::Field>& Configuration::fields() {
  // Built on the first call and shared afterwards. The names are views of string literals made by
  // the macro, so they stay valid for the whole run.
  static const std::vector<Field> table = {
#define ARDENTIS_FIELD_ENTRY(n, ...) {#n, &Configuration::n},
      ARDENTIS_CONFIGURATION_FIELDS(ARDENTIS_FIELD_ENTRY)
#undef ARDENTIS_FIELD_ENTRY
  };
  return table;
}

std::string Configuration::*Configuration::findField(std::string_view key) {
  // The exact pass runs over the whole table before case is ignored, so an exact name wins
  // wherever it stands. "IP" fails here and is then found as ip in the second pass.
  for (const auto& [name, member] : fields()) {
    if (name == key) return member;
  }
  for (const auto& [name, member] : fields()) {
    if (equalsIgnoreCase(name, key)) return member;
  }
  return nullptr;
}

std::string Configuration::toJson() const {
  common::JsonWriter w;
  w.beginObject();
  // Every key is written, including those whose text is empty, and keys outside the table do not
  // appear. A caller that must keep unknown keys needs the RecordEntry list from
  // decodeConfiguration.
  for (const auto& [name, member] : fields()) w.key(name).value(this->*member);
  w.endObject();
  return w.take();
}

namespace {

// The record as a JSON object, or why it is not one.
std::expected<nlohmann::ordered_json, std::string> parseRecord(std::string_view text) {
  // Empty or blank text is answered here with a fixed message, before the parser sees it.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::string("unexpected end of JSON input"));
  }
  auto doc = common::parseJson<nlohmann::ordered_json>(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) {
    return std::unexpected("json: cannot unmarshal " + std::string(jsonTypeName(*doc)) +
                           " into the settings record");
  }
  return std::move(*doc);
}

}  // namespace

// Checks the outer shape alone. {"name":5} passes, although decodeConfiguration reports an error
// for the same text because the value is not a string.
std::expected<void, std::string> recordReadable(std::string_view text) {
  auto doc = parseRecord(text);
  if (!doc) return std::unexpected(doc.error());
  return {};
}

// An error does not mean that `into` is untouched: members that are strings are stored even when
// another one is reported. Callers that need all or nothing should decode into a copy.
std::expected<void, std::string> decodeConfiguration(std::string_view text, Configuration& into,
                                                     std::vector<RecordEntry>* entries) {
  // Cleared before parsing, so a failed parse leaves an empty list and not the members of an
  // earlier record.
  if (entries) entries->clear();
  auto parsed = parseRecord(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::ordered_json& doc = *parsed;
  std::string firstError;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // dump gives JSON text, so a string keeps its quotes and escapes. The entry is added before
    // any check, which is how unknown, null and mistyped members get into the list.
    if (entries) entries->push_back({it.key(), it.value().dump()});
    auto member = Configuration::findField(it.key());
    if (member == nullptr || it.value().is_null()) continue;
    if (!it.value().is_string()) {
      // Just the first mismatch is kept for the message; later ones are skipped without being
      // named.
      if (firstError.empty()) {
        firstError = "json: cannot unmarshal " + std::string(jsonTypeName(it.value())) +
                     " into settings field " + it.key() + " of type string";
      }
      continue;
    }
    // Keys that differ only in case share one member, so for "ip" followed by "IP" the later value
    // stays.
    into.*member = it.value().get<std::string>();
  }
  if (!firstError.empty()) return std::unexpected(firstError);
  return {};
}

// The thresholds are value-initialised to zero and so are their whole forms, so
// deriveWholeThresholds is not needed here. hasRecord stays false, which tells this state from a
// loaded record.
Settings defaultSettings() {
  Settings s;
  s.logLevel = "info";
  s.maxBackups = 5;
  s.maxAge = 28;
  s.maxSize = 10;
  s.logCompress = false;
  s.backupInterval = 24;
  s.nbDaysBackup = 168;
  s.thisNotifyStatus = "major";
  s.thisNotifyAfter = 2;
  return s;
}

// Starts from an empty Settings, unlike applyPush, so no earlier value can survive in a field.
// Some bad values are logged and others become 0 or false silently, depending on the field.
Settings loadSettingsAtStart(const Configuration& c, std::vector<RecordEntry> entries,
                             Logger& logger, std::string_view who) {
  Loader l{logger, who};
  Settings s;
  s.hasRecord = true;
  s.config = c;
  s.entries = std::move(entries);

  s.thisIP = c.ip;
  s.thisName = c.name;
  s.thisWebserver = c.webserver;
  s.thisSched = c.sched;
  s.thisState = c.state;
  s.thisProcesses = c.processes;
  s.thisPorts = c.ports;

  s.smtpEnabled = c.smtpEnabled;
  s.smtpServerName = c.smtpServerName;
  s.smtpUsername = c.smtpUsername;
  s.smtpPwd = c.smtpPwd;
  s.smtpTLS = c.smtpTLS;
  s.smtpPort = Loader::integer(c.smtpPort);

  s.thisNotifyStatus = c.notifyStatus;
  if (auto n = common::parseInt(c.notifyAfter)) {
    s.thisNotifyAfter = *n;
  } else {
    s.thisNotifyAfter = 0;
    l.complain("notifyAfter", n.error());
  }

  // Goes through Loader::flag, where an empty switch is simply off. An unreadable one is off too,
  // but leaves a log line.
  s.thisEmailOnSC = l.flag("emailOnSC", c.emailOnSC);
  s.thisEmailOnF = l.flag("emailOnF", c.emailOnF);
  s.thisSlackOnF = l.flag("slackOnF", c.slackOnF);
  s.thisSlackOnSC = l.flag("slackOnSC", c.slackOnSC);
  s.thisTeamsOnF = l.flag("teamsOnF", c.teamsOnF);
  s.thisTeamsOnSC = l.flag("teamsOnSC", c.teamsOnSC);
  s.thisPdOnF = l.flag("pdOnF", c.pdOnF);
  s.thisPdOnSC = l.flag("pdOnSC", c.pdOnSC);
  s.thisScriptOnF = l.flag("scriptOnF", c.scriptOnF);
  s.thisScriptOnSC = l.flag("scriptOnSC", c.scriptOnSC);

  s.thisEmailR = undefinedIsEmpty(c.emailR);
  s.thisSlackChan = undefinedIsEmpty(c.slackChan);
  s.thisSlackTok = undefinedIsEmpty(c.slackTok);
  s.thisTeamsWH = undefinedIsEmpty(c.teamsWH);
  s.thisPdAPI = undefinedIsEmpty(c.pdAPI);

  s.slackChannel = c.slackChannel;
  s.slackToken = c.slackToken;
  s.teamsWebhook = c.teamsWebhook;
  s.pagerDutyAPIKey = c.pagerDutyAPIKey;

  s.thisScriptAction = c.scriptAction;
  s.thisScriptActionT = c.scriptActionT;
  if (!c.scriptActionT.empty()) {
    if (auto t = common::parseInt(c.scriptActionT)) {
      s.thisScriptActionTInt = *t;
    } else {
      s.thisScriptActionTInt = 0;
      logger.error("{} - Please check parameter 'script action timeout': {}", who, t.error());
    }
  }

  s.integratorEndPoint = c.integratorEndPoint;
  s.processList = common::split(c.processes, ',');

// Passes the table's own default for each key to atStart. The expansion must precede
// deriveWholeThresholds, which reads the members set here.
#define ARDENTIS_LOAD_AT_START(key, member, kind, ifEmpty, ...) \
  s.member = atStart<setting_kind::kind>(c.key, ifEmpty);
  ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_LOAD_AT_START)
#undef ARDENTIS_LOAD_AT_START
  deriveWholeThresholds(s);

  s.thisTags = c.tags;
  s.location = c.location;
  s.nbDaysBackup = Loader::integer(c.nbDaysBackup);
  // The 24 applies to an empty text only; one that does not parse gives 0.
  s.backupInterval = c.backupInterval.empty() ? 24 : Loader::integer(c.backupInterval);
  s.maxSize = Loader::integer(c.maxSize);
  s.maxBackups = Loader::integer(c.maxBackups);
  s.maxAge = Loader::integer(c.maxAge);
  s.logCompress = common::parseBool(c.logCompress).value_or(false);
  s.logLevel = common::toLower(c.logLevel);
  return s;
}

// Each triple is filled by position as minor, major, critical, the same order as in
// evaluationSettings.
evaluation::Thresholds systemThresholds(const Settings& s) {
  evaluation::Thresholds t;
  t.cpu = {s.thisDiscoCpuGFixedThreshMin, s.thisDiscoCpuGFixedThreshMaj,
           s.thisDiscoCpuGFixedThreshCri};
  t.mem = {s.thisDiscoMemGFixedThreshMin, s.thisDiscoMemGFixedThreshMaj,
           s.thisDiscoMemGFixedThreshCri};
  t.loadAvg5min = evaluation::ThresholdDetails{s.thisDiscoLoadAvg5minGFixedThreshMin,
                                               s.thisDiscoLoadAvg5minGFixedThreshMaj,
                                               s.thisDiscoLoadAvg5minGFixedThreshCri};
  t.fs = evaluation::ThresholdDetails{s.thisDiscoFSGFixedThreshMin, s.thisDiscoFSGFixedThreshMaj,
                                      s.thisDiscoFSGFixedThreshCri};
  t.fsMonitored = s.thisDiscoFSGMonitored;
  return t;
}

evaluation::EvaluationSettings evaluationSettings(const Settings& s) {
  evaluation::EvaluationSettings e;
  // The rows run CPU, memory, swap, I/O read, I/O write, and procAuto below lists its switches in
  // that same order. Change both together, because position is all that says which metric a value
  // belongs to.
  e.procFixed = {{
      {s.thisDiscoCpuPFixedThreshMin, s.thisDiscoCpuPFixedThreshMaj, s.thisDiscoCpuPFixedThreshCri},
      {s.thisDiscoMemPFixedThreshMin, s.thisDiscoMemPFixedThreshMaj, s.thisDiscoMemPFixedThreshCri},
      {s.thisDiscoSwapPFixedThreshMin, s.thisDiscoSwapPFixedThreshMaj,
       s.thisDiscoSwapPFixedThreshCri},
      {s.thisDiscoIostatReadPFixedThreshMin, s.thisDiscoIostatReadPFixedThreshMaj,
       s.thisDiscoIostatReadPFixedThreshCri},
      {s.thisDiscoIostatWritePFixedThreshMin, s.thisDiscoIostatWritePFixedThreshMaj,
       s.thisDiscoIostatWritePFixedThreshCri},
  }};
  e.procAuto = {s.thisDiscoCpuPAutoThreshold, s.thisDiscoMemPAutoThreshold,
                s.thisDiscoSwapPAutoThreshold, s.thisDiscoIostatReadPAutoThreshold,
                s.thisDiscoIostatWritePAutoThreshold};
  e.discoCPUGFixed = {s.thisDiscoCpuGFixedThreshMin, s.thisDiscoCpuGFixedThreshMaj,
                      s.thisDiscoCpuGFixedThreshCri};
  e.discoMEMGFixed = {s.thisDiscoMemGFixedThreshMin, s.thisDiscoMemGFixedThreshMaj,
                      s.thisDiscoMemGFixedThreshCri};
  e.discoLoadAvg5minGFixed = {s.thisDiscoLoadAvg5minGFixedThreshMin,
                              s.thisDiscoLoadAvg5minGFixedThreshMaj,
                              s.thisDiscoLoadAvg5minGFixedThreshCri};
  e.discoFSGFixed = {s.thisDiscoFSGFixedThreshMin, s.thisDiscoFSGFixedThreshMaj,
                     s.thisDiscoFSGFixedThreshCri};
  e.discoPAutoThreshCri = s.thisDiscoPAutoThreshCri;
  e.discoPAutoThreshMaj = s.thisDiscoPAutoThreshMaj;
  e.discoPAutoThreshMin = s.thisDiscoPAutoThreshMin;
  e.discoPAutoThresholdRange = s.thisDiscoPAutoThresholdRange;
  e.nbDaysBackup = s.nbDaysBackup;
  // Hands over the comma-separated text as recorded, not the split processList.
  e.processes = s.thisProcesses;
  e.notifyStatus = s.thisNotifyStatus;
  e.notifyAfter = s.thisNotifyAfter;
  e.name = s.thisName;
  e.location = s.location;
  e.tags = s.thisTags;
  e.integratorEndPoint = s.integratorEndPoint;
  e.scriptAction = s.thisScriptAction;
  e.smtpEnabled = s.smtpEnabled;
  e.emailR = s.thisEmailR;
  e.emailOnF = s.thisEmailOnF;
  e.slackChan = s.thisSlackChan;
  e.slackTok = s.thisSlackTok;
  e.slackOnF = s.thisSlackOnF;
  e.teamsWH = s.thisTeamsWH;
  e.teamsOnF = s.thisTeamsOnF;
  e.pdAPI = s.thisPdAPI;
  e.pdOnF = s.thisPdOnF;
  return e;
}

}  // namespace ardentis::settings
