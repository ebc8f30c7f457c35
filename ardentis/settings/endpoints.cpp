/*
 * Serves the stored settings record and takes in changes to it. Reading handlers turn the
 * request's claims into a Caller and reply with the decrypted record. A full push goes from the
 * request body through the store, applyPush, the logger and the collector files to a newly
 * published snapshot, while a credentials change updates the live settings and then patches the
 * record text in place. The record is kept encrypted under one fixed store key, so reads and
 * writes both go through readRecord and storeRecord.
 */
#include "ardentis/settings/endpoints.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ardentis/agent.h"
#include "ardentis/api/http.h"
#include "ardentis/api/secret.h"
#include "ardentis/api/time_track.h"
#include "ardentis/discovery/files.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/threshold_files.h"
#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::settings {
namespace {

// The order is significant: setsmtp fills its value array by these positions and reads it back as
// values[0] to values[9], and rewriteCredentials expects the keys in a record in exactly this
// sequence. Moving an entry means changing the indexes in setsmtp too, for example values[2] for
// the port.
constexpr std::array<std::string_view, 10> kCredentialKeys = {
    "smtpEnabled", "smtpServerName", "smtpPort",   "smtpUsername", "smtpPwd",
    "smtpTLS",     "slackChannel",   "slackToken", "teamsWebhook", "pagerDutyAPIKey"};

// What the reading handlers need to know of a request's sender. An empty group means that the
// claims held none, and it can't equal "admin", so apiSetting refuses such a caller.
struct Caller {
  std::string name;
  std::string group;
  // Stays false unless the claims carry a numeric "exp" that has been reached.
  bool expired = false;
};

// The caller's name, the "group" claim as text and whether "exp" has been reached (whole seconds).
Caller callerOf(const Agent& agent, const api::Context& ctx) {
  Caller c{ctx.userName(), "", false};
  const auto& claims = ctx.claims();
  // Without a claims object only the user name is filled in; the lookups below need an object.
  if (!claims.is_object()) return c;
  if (auto g = claims.find("group"); g != claims.end()) {
    // A claim that isn't a string becomes its JSON text, so 7 gives "7" and the array ["admin"]
    // keeps its brackets and quotes and doesn't compare equal to admin.
    c.group = g->is_string() ? g->get<std::string>() : g->dump();
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(agent.clock->now().time_since_epoch())
          .count();
  if (auto e = claims.find("exp"); e != claims.end() && e->is_number()) {
    // The second named by "exp" already counts as expired: with exp 100, a clock at 99 passes and
    // one at 100 doesn't. Comparing as doubles also accepts a fractional "exp".
    c.expired = static_cast<double>(now) >= e->get<double>();
  }
  return c;
}

// Turns plain text into a quoted, escaped JSON string, which makes a bare message a valid body for
// ctx.json.
std::string jsonText(std::string_view s) {
  std::string out;
  common::appendJsonString(out, s);
  return out;
}

// The decrypted record text ("" when there is none), or the store's error.
store::Result<std::string> readRecord(Agent& agent) {
  auto stored = agent.store->getThisKey("discovery", "setting", "setting");
  if (!stored) return stored;
  // An empty stored value means that no record exists yet. It is returned before decryption, as
  // there is no ciphertext to work on, and callers test for the empty text.
  if (stored->empty()) return std::string();
  return api::decrypt(*stored, agent.keyEncryption->get(), *agent.logger);
}

// Encrypts the text and writes it under the same three-part key that readRecord uses; the two must
// stay in step. An encryption failure is wrapped in a store::Error, so callers handle one error
// type for both steps, and nothing is written in that case.
store::Status storeRecord(Agent& agent, std::string_view text) {
  auto enc = api::encrypt(text, agent.keyEncryption->get());
  if (!enc) return std::unexpected(store::Error{"cannot encrypt the record: " + enc.error()});
  return agent.store->createKey("discovery", "setting", "setting", *enc);
}

// Value parsing of the endpoints: every failure gives 0 or false and a line naming the key.
struct PushParser {
  // Held by reference, so the parser must not outlive the logger it was built with.
  Logger& log;
  // Shared by flag, real and integer. It only logs; the caller still gets a usable fallback, so
  // one bad value doesn't stop the rest of a push.
  void bad(std::string_view key, const std::string& err) {
    log.error("handleSetSetting - Please check parameter '{}': {}", key, err);
  }
  bool flag(std::string_view key, const std::string& text) {
    auto v = common::parseBool(text);
    if (!v) bad(key, v.error());
    return v.value_or(false);
  }
  double real(std::string_view key, const std::string& text) {
    auto v = common::parseFloat(text);
    if (!v) bad(key, v.error());
    return v.value_or(0);
  }
  int64_t integer(std::string_view key, const std::string& text) {
    auto v = common::parseInt(text);
    if (!v) bad(key, v.error());
    return v.value_or(0);
  }
  // The rotation values' own message form.
  int64_t rotation(std::string_view key, const std::string& text) {
    auto v = common::parseInt(text);
    if (!v)
      log.error("handleSetSetting - Please check parameter '{}'. Make sure value makes sense", key);
    return v.value_or(0);
  }
};

// Converts a threshold to an unsigned whole number by dropping the fraction, so 1500.9 becomes
// 1500. NaN, zero and negative values give 0. The checks must come before the cast, because
// converting a double outside the target's range is undefined behaviour in C++.
uint64_t wholeUnsigned(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The bound is 2^64, which a double holds exactly, whereas the largest uint64_t, one less, would
  // be rounded. From this bound upwards the result is clamped to the maximum.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Matches the whole text and its case: "undefined" becomes empty, while "Undefined" or
// "undefined,x" stays as it is.
std::string undefinedIsEmpty(const std::string& s) { return s == "undefined" ? "" : s; }

// Writes the collector files from the settings passed in, not from the published snapshot, so it
// can run before publishing. The two switches choose the list files and the threshold files
// separately. A failed write is logged and the remaining files are still attempted, so the caller
// gets no failure back.
void writeFiles(Agent& agent, const Settings& s, bool lists, bool thresholds) {
  Logger& log = *agent.logger;
  const std::string data = agent.installDir + "/data/";
  if (lists) {
    if (auto w = discovery::writeToFile(data + "process_list.txt", s.processList); !w) {
      log.error("handleSetSetting - Error ./data/writing process_list.txt: {}", w.error());
    }
    // The port list is split here from its comma-separated text, while the process list arrives
    // already split in s.processList.
    if (auto w = discovery::writeToFile(data + "port_list.txt", common::split(s.thisPorts, ','));
        !w) {
      log.error("handleSetSetting - Error ./data/writing port_list.txt: {}", w.error());
    }
  }
  if (thresholds) {
    if (auto w =
            discovery::writeThresholdFile(data + "system_thresholds.json", systemThresholds(s));
        !w) {
      log.error("handleSetSetting - Error writing ./data/system_thresholds.json: {}", w.error());
    }
    (void)evaluation::buildProcAutoThreshold(evaluation::Context{*agent.store, log, *agent.clock},
                                             evaluationSettings(s), agent.installDir);
  }
}

}  // namespace

// Builds the new settings as a copy of the current ones with the pushed values laid over them. It
// stores and publishes nothing and its only outside effect is logging, so the caller decides when
// the result becomes visible. Fields that no line below assigns keep their current value.
Settings applyPush(const Configuration& c, const Settings& current, Logger& logger) {
  PushParser p{logger};
  Settings s = current;
  s.hasRecord = true;
  // The whole configuration is kept as text beside the parsed values. handleSetSetting starts its
  // next push from this copy, which is how keys absent from a later body keep their earlier value.
  s.config = c;

  // 1. Log and rotation values (the rotation takes effect at the next start).
  s.location = c.location;
  s.maxSize = p.rotation("maxSize", c.maxSize);
  s.maxBackups = p.rotation("maxBackups", c.maxBackups);
  s.maxAge = p.rotation("maxAge", c.maxAge);
  // Parsed apart from PushParser::flag because its log line has the wording of the rotation
  // values; the fallback is still false.
  if (auto b = common::parseBool(c.logCompress)) {
    s.logCompress = *b;
  } else {
    s.logCompress = false;
    logger.error(
        "handleSetSetting - Please check parameter 'logCompress'. Make sure value makes sense");
  }
  // 2. Log level: applied by the caller to the running logger.
  s.logLevel = common::toLower(c.logLevel);
  // 3. Texts and channel credentials.
  s.thisTags = c.tags;
  // The unsplit text stays here while s.processList, further down, is derived from the same
  // source, so both have to be set in the same push.
  s.thisProcesses = c.processes;
  s.thisPorts = c.ports;
  s.smtpEnabled = c.smtpEnabled;
  s.smtpServerName = c.smtpServerName;
  // An empty port is not an error and leaves the current number in place. Text that can't be
  // parsed sets it to 0: with 25 in force, "" keeps 25 and "abc" gives 0.
  if (!c.smtpPort.empty()) {
    if (auto port = common::parseInt(c.smtpPort)) {
      s.smtpPort = *port;
    } else {
      s.smtpPort = 0;
      logger.error(
          "handleSetSetting - Please check parameter 'SMTPport'. Make sure value makes sense");
    }
  }
  s.smtpUsername = c.smtpUsername;
  s.smtpPwd = c.smtpPwd;
  s.smtpTLS = c.smtpTLS;
  s.slackChannel = c.slackChannel;
  s.slackToken = c.slackToken;
  s.teamsWebhook = c.teamsWebhook;
  s.pagerDutyAPIKey = c.pagerDutyAPIKey;
  s.integratorEndPoint = c.integratorEndPoint;
  // 4. The watched processes.
  s.processList = common::split(c.processes, ',');
  // 5. Numbers and switches, in the record's order.
  s.thisDiscoCapInterval = p.real("discoCapInterval", c.discoCapInterval);
  s.thisDiscoCpuGFixedThreshCri = p.real("discoCPUGFixedThreshCri", c.discoCPUGFixedThreshCri);
  s.thisDiscoCpuGFixedThreshMaj = p.real("discoCPUGFixedThreshMaj", c.discoCPUGFixedThreshMaj);
  s.thisDiscoCpuGFixedThreshMin = p.real("discoCPUGFixedThreshMin", c.discoCPUGFixedThreshMin);
  s.thisDiscoMemGFixedThreshCri = p.real("discoMEMGFixedThreshCri", c.discoMEMGFixedThreshCri);
  s.thisDiscoMemGFixedThreshMaj = p.real("discoMEMGFixedThreshMaj", c.discoMEMGFixedThreshMaj);
  s.thisDiscoMemGFixedThreshMin = p.real("discoMEMGFixedThreshMin", c.discoMEMGFixedThreshMin);
  s.thisDiscoLoadAvg5minGFixedThreshCri =
      p.real("discoLoadAvg5minGFixedThreshCri", c.discoLoadAvg5minGFixedThreshCri);
  s.thisDiscoLoadAvg5minGFixedThreshMaj =
      p.real("discoLoadAvg5minGFixedThreshMaj", c.discoLoadAvg5minGFixedThreshMaj);
  s.thisDiscoLoadAvg5minGFixedThreshMin =
      p.real("discoLoadAvg5minGFixedThreshMin", c.discoLoadAvg5minGFixedThreshMin);
  s.thisDiscoFSGFixedThreshCri = p.real("discoFSGFixedThreshCri", c.discoFSGFixedThreshCri);
  s.thisDiscoFSGFixedThreshMaj = p.real("discoFSGFixedThreshMaj", c.discoFSGFixedThreshMaj);
  s.thisDiscoFSGFixedThreshMin = p.real("discoFSGFixedThreshMin", c.discoFSGFixedThreshMin);
  s.thisDiscoFSGMonitored = c.discoFSGMonitored;
  s.thisDiscoPAutoThresholdRange =
      p.integer("discoPAutoThresholdRange", c.discoPAutoThresholdRange);
  s.thisDiscoPAutoThreshCri = p.real("discoPAutoThreshCri", c.discoPAutoThreshCri);
  s.thisDiscoPAutoThreshMaj = p.real("discoPAutoThreshMaj", c.discoPAutoThreshMaj);
  s.thisDiscoPAutoThreshMin = p.real("discoPAutoThreshMin", c.discoPAutoThreshMin);
  s.thisDiscoCpuPAutoThreshold = p.flag("discoCPUPAutoThreshold", c.discoCPUPAutoThreshold);
  s.thisDiscoMemPAutoThreshold = p.flag("discoMEMPAutoThreshold", c.discoMEMPAutoThreshold);
  s.thisDiscoSwapPAutoThreshold = p.flag("discoSWAPPAutoThreshold", c.discoSWAPPAutoThreshold);
  s.thisDiscoIostatReadPAutoThreshold =
      p.flag("discoIostatReadPAutoThreshold", c.discoIostatReadPAutoThreshold);
  s.thisDiscoIostatWritePAutoThreshold =
      p.flag("discoIostatWritePAutoThreshold", c.discoIostatWritePAutoThreshold);
  s.thisDiscoCpuPFixedThreshCri = p.real("discoCPUPFixedThreshCri", c.discoCPUPFixedThreshCri);
  s.thisDiscoCpuPFixedThreshMaj = p.real("discoCPUPFixedThreshMaj", c.discoCPUPFixedThreshMaj);
  s.thisDiscoCpuPFixedThreshMin = p.real("discoCPUPFixedThreshMin", c.discoCPUPFixedThreshMin);
  s.thisDiscoMemPFixedThreshCri = p.real("discoMEMPFixedThreshCri", c.discoMEMPFixedThreshCri);
  s.thisDiscoMemPFixedThreshMaj = p.real("discoMEMPFixedThreshMaj", c.discoMEMPFixedThreshMaj);
  s.thisDiscoMemPFixedThreshMin = p.real("discoMEMPFixedThreshMin", c.discoMEMPFixedThreshMin);
  s.thisDiscoSwapPFixedThreshCri = p.real("discoSWAPPFixedThreshCri", c.discoSWAPPFixedThreshCri);
  s.thisDiscoSwapPFixedThreshMaj = p.real("discoSWAPPFixedThreshMaj", c.discoSWAPPFixedThreshMaj);
  s.thisDiscoSwapPFixedThreshMin = p.real("discoSWAPPFixedThreshMin", c.discoSWAPPFixedThreshMin);
  s.thisDiscoIostatReadPFixedThreshCri =
      p.real("discoIostatReadPFixedThreshCri", c.discoIostatReadPFixedThreshCri);
  s.thisDiscoIostatReadPFixedThreshMaj =
      p.real("discoIostatReadPFixedThreshMaj", c.discoIostatReadPFixedThreshMaj);
  s.thisDiscoIostatReadPFixedThreshMin =
      p.real("discoIostatReadPFixedThreshMin", c.discoIostatReadPFixedThreshMin);
  s.thisDiscoIostatWritePFixedThreshCri =
      p.real("discoIostatWritePFixedThreshCri", c.discoIostatWritePFixedThreshCri);
  s.thisDiscoIostatWritePFixedThreshMaj =
      p.real("discoIostatWritePFixedThreshMaj", c.discoIostatWritePFixedThreshMaj);
  s.thisDiscoIostatWritePFixedThreshMin =
      p.real("discoIostatWritePFixedThreshMin", c.discoIostatWritePFixedThreshMin);
  // These whole-number copies are made from the doubles parsed above, so they must follow them. A
  // threshold that failed to parse is 0 in both forms.
  s.thisDiscoMemPFixedThreshCriInt64 = wholeUnsigned(s.thisDiscoMemPFixedThreshCri);
  s.thisDiscoMemPFixedThreshMajInt64 = wholeUnsigned(s.thisDiscoMemPFixedThreshMaj);
  s.thisDiscoMemPFixedThreshMinInt64 = wholeUnsigned(s.thisDiscoMemPFixedThreshMin);
  s.thisDiscoSwapPFixedThreshCriInt64 = wholeUnsigned(s.thisDiscoSwapPFixedThreshCri);
  s.thisDiscoSwapPFixedThreshMajInt64 = wholeUnsigned(s.thisDiscoSwapPFixedThreshMaj);
  s.thisDiscoSwapPFixedThreshMinInt64 = wholeUnsigned(s.thisDiscoSwapPFixedThreshMin);
  s.thisDiscoIostatReadPFixedThreshCriInt64 = wholeUnsigned(s.thisDiscoIostatReadPFixedThreshCri);
  s.thisDiscoIostatReadPFixedThreshMajInt64 = wholeUnsigned(s.thisDiscoIostatReadPFixedThreshMaj);
  s.thisDiscoIostatReadPFixedThreshMinInt64 = wholeUnsigned(s.thisDiscoIostatReadPFixedThreshMin);
  s.thisDiscoIostatWritePFixedThreshCriInt64 = wholeUnsigned(s.thisDiscoIostatWritePFixedThreshCri);
  s.thisDiscoIostatWritePFixedThreshMajInt64 = wholeUnsigned(s.thisDiscoIostatWritePFixedThreshMaj);
  s.thisDiscoIostatWritePFixedThreshMinInt64 = wholeUnsigned(s.thisDiscoIostatWritePFixedThreshMin);
  s.thisEmailOnF = p.flag("emailOnF", c.emailOnF);
  s.thisEmailOnSC = p.flag("emailOnSC", c.emailOnSC);
  s.thisSlackOnF = p.flag("slackOnF", c.slackOnF);
  s.thisSlackOnSC = p.flag("slackOnSC", c.slackOnSC);
  s.thisTeamsOnF = p.flag("teamsOnF", c.teamsOnF);
  s.thisTeamsOnSC = p.flag("teamsOnSC", c.teamsOnSC);
  s.thisPdOnF = p.flag("pdOnF", c.pdOnF);
  s.thisPdOnSC = p.flag("pdOnSC", c.pdOnSC);
  s.thisScriptOnF = p.flag("scriptOnF", c.scriptOnF);
  s.thisScriptOnSC = p.flag("scriptOnSC", c.scriptOnSC);
  // Only the working copies are cleaned of "undefined"; s.config still holds the text as it was
  // pushed.
  s.thisEmailR = undefinedIsEmpty(c.emailR);
  s.thisSlackChan = undefinedIsEmpty(c.slackChan);
  s.thisSlackTok = undefinedIsEmpty(c.slackTok);
  s.thisTeamsWH = undefinedIsEmpty(c.teamsWH);
  s.thisPdAPI = undefinedIsEmpty(c.pdAPI);
  s.thisScriptAction = c.scriptAction;
  s.thisScriptActionT = c.scriptActionT;
  // The text is always taken over, but the parsed timeout follows the same rule as the SMTP port:
  // empty keeps the current number, unreadable text gives 0.
  if (!c.scriptActionT.empty()) {
    if (auto t = common::parseInt(c.scriptActionT)) {
      s.thisScriptActionTInt = *t;
    } else {
      s.thisScriptActionTInt = 0;
      logger.error("handleSetSetting - Please check parameter 'script action timeout': {}",
                   t.error());
    }
  }
  s.thisNotifyStatus = c.notifyStatus;
  s.thisNotifyAfter = p.integer("notifyAfter", c.notifyAfter);
  // 8. The schedule and state as pushed (the jobs follow them).
  s.thisSched = c.sched;
  s.thisState = c.state;
  return s;
}

// Edits the record as text instead of parsing and writing it again, which leaves each byte outside
// the ten pairs unchanged, including key order and spacing. The pairs must be written without
// spaces around colons and commas, since the keys are compared literally. With more than one
// candidate, the first complete sequence is the one replaced.
std::optional<std::string> rewriteCredentials(std::string_view record,
                                              const std::array<std::string, 10>& values) {
  // The leading comma belongs to the pattern, so a sequence that opens the object isn't matched. A
  // hit here is only a candidate; the walk below confirms it.
  const std::string head = ",\"" + std::string(kCredentialKeys[0]) + "\":";
  for (size_t at = record.find(head); at != std::string_view::npos;
       at = record.find(head, at + 1)) {
    // Walk "key":"value" pairs from here; a value is a JSON string (escapes skipped over).
    size_t pos = at + 1;
    // Cleared as soon as a key is out of place or a value has no closing quote; the search then
    // moves on to the next candidate.
    bool ok = true;
    for (size_t k = 0; k < kCredentialKeys.size() && ok; ++k) {
      std::string key = "\"" + std::string(kCredentialKeys[k]) + "\":\"";
      if (k > 0) key = "," + key;
      // compare throws when its start lies beyond the end of the text. Here pos is at most
      // record.size(), since each earlier value ended on a quote inside the record.
      if (record.compare(pos, key.size(), key) != 0) {
        ok = false;
        break;
      }
      // Now at the first character of the value. A backslash skips two characters, so in a\"b the
      // escaped quote doesn't end the value, and the walk stops at the real closing quote.
      pos += key.size();
      while (pos < record.size() && record[pos] != '"') pos += record[pos] == '\\' ? 2 : 1;
      if (pos >= record.size()) ok = false;
      ++pos;  // closing quote
    }
    // The order of the tests matters: after an unterminated value pos may lie past the end, and
    // testing ok first keeps compare from throwing. The 8 is the length of ,"state" with its comma
    // and quotes.
    if (!ok || record.compare(pos, 8, ",\"state\"") != 0) continue;
    // Copies up to and including the comma at `at`, so the first new pair needs no separator. In
    // {"a":"1","smtpEnabled":"no" the comma is at 8, the copied part is 9 characters long, and the
    // old value's text starts at 24.
    std::string out(record.substr(0, at + 1));
    for (size_t k = 0; k < kCredentialKeys.size(); ++k) {
      if (k > 0) out += ',';
      common::appendJsonString(out, kCredentialKeys[k]);
      out += ':';
      common::appendJsonString(out, values[k]);
    }
    // pos stands on the comma before "state", so the rest joins on without an added separator.
    out.append(record.substr(pos));
    return out;
  }
  return std::nullopt;
}

// Replies with the caller's name and group and the record, which travels as a string inside the
// JSON reply and not as a nested object. A missing record gives an empty MyData with status 200;
// only a failed read gives 520.
void setting(Agent& agent, api::Context& ctx) {
  api::TimeTrack tt(*agent.logger, "==> setting");
  Caller c = callerOf(agent, ctx);
  auto myData = [&](std::string_view user, std::string_view group, std::string_view data) {
    common::JsonWriter w;
    w.beginObject()
        .key("UserName")
        .value(user)
        .key("UserGroup")
        .value(group)
        .key("MyData")
        .value(data)
        .key("MyDataStatus")
        .value("")
        .endObject();
    ctx.json(200, w.take());
  };
  // Expiry is reported inside a normal 200 reply, with the marker in both name and group, and the
  // store isn't read.
  if (c.expired) return myData("token_expired", "token_expired", "");
  auto record = readRecord(agent);
  if (!record) {
    agent.logger->error("setting - Failed to get the setting with err: {}", record.error().message);
    return ctx.text(520, "Failed to get the setting");
  }
  myData(c.name, c.group, *record);
}

// Sends the record itself as the body, without the wrapper that setting adds; with no record the
// body is empty.
void apiSetting(Agent& agent, api::Context& ctx) {
  api::TimeTrack tt(*agent.logger, "==> apiSetting");
  Caller c = callerOf(agent, ctx);
  // The group is tested before expiry, so a caller from another group gets 401 even with an
  // expired token, and only administrators can see the "token expired" reply.
  if (c.group != "admin") {
    agent.logger->error("apiSetting - [{}][{}] You don't have the rights to perform this action",
                        c.name, c.group);
    return ctx.text(401, api::codeMessage(401, "You don't have the rights to perform this action"));
  }
  if (c.expired) {
    agent.logger->error("apiSetting - Token expired!");
    return ctx.text(200, api::codeMessage(200, "token expired"));
  }
  auto record = readRecord(agent);
  if (!record) {
    agent.logger->error("apiSetting - Failed to get the setting with err: {}",
                        record.error().message);
    return ctx.text(500, api::codeMessage(500, "Failed to get the settingn"));
  }
  ctx.text(200, *record);
}

// Applies a full push in a fixed order: check the body, store it, build the new settings, set the
// log level, write the files, publish. A refusal or a store failure returns before the running
// settings change, so after a 400 or 500 reply the earlier snapshot is still in force.
void handleSetSetting(Agent& agent, api::Context& ctx) {
  api::TimeTrack tt(*agent.logger, "==> handleSetSetting");
  Logger& log = *agent.logger;
  const std::string& body = ctx.body();
  // Refuse what the next start could not read, before anything is stored.
  Configuration pushed = agent.settings->get()->config;
  std::vector<RecordEntry> entries;
  // Decodes over a copy of the current configuration, so nothing here touches the live settings.
  // The result is looked at only after the body has passed the object check and been stored.
  auto decoded = decodeConfiguration(body, pushed, &entries);
  // The last argument turns exceptions off: malformed text yields a discarded value, which is
  // tested next together with valid JSON of another kind, such as an array.
  nlohmann::json probe = nlohmann::json::parse(body, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) {
    log.error("handleSetSetting - refused a settings body that is not a JSON object");
    return ctx.json(400, jsonText("Failed: the settings must be a JSON object"));
  }
  if (auto st = storeRecord(agent, body); !st) {
    log.error("handleSetSetting - can not update setting with err: {}", st.error().message);
    return ctx.json(500, jsonText("Can not update setting!"));
  }
  // For a body that is a JSON object, a decode error is logged but doesn't stop the push, which
  // goes on with `pushed` as the decoder left it.
  if (!decoded) log.error("handleSetSetting - {}", decoded.error());

  auto before = agent.settings->get();
  Settings next = applyPush(pushed, *before, log);
  next.entries = std::move(entries);
  // An unknown level name is replaced by the previous one, so the published settings don't name a
  // level that the logger refused.
  if (!log.setLevelFromName(next.logLevel)) next.logLevel = before->logLevel;
  writeFiles(agent, next, true, true);
  // Logged before publishing because `next` is moved from there; `before` is the snapshot taken
  // ahead of the change.
  log.info("handleSetSetting - oldSched {} / thisSched: {} / oldState {} / newState {}",
           before->thisSched, next.thisSched, before->thisState, next.thisState);
  // The automatic-threshold job and the discovery job are rescheduled by the schedulers, which
  // read thisSched, thisState and the automatic switches from the published snapshot.
  agent.settings->publish(std::move(next));
  ctx.json(200, jsonText("Success: new setting correctly pushed!"));
}

// Replaces the ten channel credentials in the live settings and in the record. The body is checked
// in full and the record read before anything changes. A bad body, a failed read or an absent
// record each end with status 200 and an empty text, so the log is where the first two show up.
void setsmtp(Agent& agent, api::Context& ctx) {
  api::TimeTrack tt(*agent.logger, "==> setsmtp");
  Logger& log = *agent.logger;
  nlohmann::json body = nlohmann::json::parse(ctx.body(), nullptr, false);
  std::array<std::string, 10> values;
  std::string parseError;
  if (body.is_discarded()) {
    parseError = "invalid JSON";
  } else if (!body.is_object()) {
    parseError =
        "json: cannot unmarshal " + std::string(body.type_name()) + " into the credentials";
  } else {
    for (size_t k = 0; k < kCredentialKeys.size(); ++k) {
      auto it = body.find(std::string(kCredentialKeys[k]));
      // A missing key and a null both leave the entry empty, and an empty entry replaces the
      // credential in force. A caller therefore has to send all the credentials it wants to keep.
      if (it == body.end() || it->is_null()) continue;
      // Only strings are accepted, so {"smtpPort":25} is refused where {"smtpPort":"25"} passes.
      // The check goes in the order of kCredentialKeys and stops at the first wrong type, which is
      // the one logged.
      if (!it->is_string()) {
        parseError = "json: cannot unmarshal " + std::string(it->type_name()) + " into field " +
                     std::string(kCredentialKeys[k]) + " of type string";
        break;
      }
      values[k] = it->get<std::string>();
    }
  }
  if (!parseError.empty()) {
    log.error("setsmtp - unmarshal with error {}", parseError);
    return ctx.text(200, "");
  }
  auto record = readRecord(agent);
  if (!record) {
    log.error("setsmtp - Failed: could not get the key setting value with err: {}",
              record.error().message);
    return ctx.text(200, "");
  }
  // With no record there is no text to patch, and the live settings are left alone as well.
  if (record->empty()) return ctx.text(200, "");

  agent.settings->update([&](Settings& s) {
    s.smtpEnabled = values[0];
    s.smtpServerName = values[1];
    // Unlike the other entries, an empty port keeps the number in force; unreadable text sets it
    // to 0.
    if (!values[2].empty()) {
      if (auto port = common::parseInt(values[2])) {
        s.smtpPort = *port;
      } else {
        s.smtpPort = 0;
        log.error("setsmtp - Please check parameter 'smtpport'. Make sure value makes sense");
      }
    }
    s.smtpUsername = values[3];
    s.smtpPwd = values[4];
    s.smtpTLS = values[5];
    s.slackChannel = values[6];
    s.slackToken = values[7];
    s.teamsWebhook = values[8];
    s.pagerDutyAPIKey = values[9];
  });
  // If the record lacks the expected sequence, its text is stored again as it was read.
  std::string text = rewriteCredentials(*record, values).value_or(*record);
  if (auto st = storeRecord(agent, text); !st) {
    log.error("setsmtp - can not update setting with err: {}", st.error().message);
    return ctx.json(500, jsonText("Can not update setting!"));
  }
  ctx.json(200, jsonText("Success: new setting correctly pushed!"));
}

}  // namespace ardentis::settings
