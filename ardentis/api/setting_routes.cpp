/*
 * Serves the handlers that read and change the agent's settings, which live twice: as one
 * encrypted record in the store and as a Settings value in memory. A changing handler takes the
 * settings' change mutex before it touches either copy, then works on a private copy and publishes
 * it, or updates the shared value in place. The full push stores its body as it came and then
 * moves the cron jobs and collector files to match. The form and the API update instead build a
 * new record key by key and carry over the stored keys they do not list. The credentials handler
 * rewrites the stored text itself.
 */
#include "ardentis/api/setting_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/files.h"
#include "ardentis/discovery/jobs.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/threshold_files.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/settings/form.h"
#include "ardentis/settings/push.h"
#include "ardentis/store/store.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::api {

using namespace settings;

namespace {

// The group stays empty when the claims are not an object or hold no "group", so a comparison with
// "admin" then fails.
struct Caller {
  std::string name;
  std::string group;
  bool expired = false;
};

// The caller's name, the "group" claim as text and whether "exp" has been reached (whole seconds).
Caller callerOf(const Agent& agent, const Context& ctx) {
  Caller c{ctx.userName(), "", false};
  const auto& claims = ctx.claims();
  if (!claims.is_object()) return c;
  if (auto g = claims.find("group"); g != claims.end()) {
    // A claim that is not a string is kept as its JSON text: 7 becomes "7", and a list holding
    // "admin" keeps its brackets and quotes, so it does not equal "admin".
    c.group = g->is_string() ? g->get<std::string>() : g->dump();
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(agent.clock.now().time_since_epoch())
          .count();
  if (auto e = claims.find("exp"); e != claims.end() && e->is_number()) {
    // The bound is inclusive: with exp 1000, a clock at 999.9 is cut to 999 and passes, while
    // 1000.2 is cut to 1000 and counts as expired. The comparison is made in double so that a
    // fractional exp works too. Without a numeric exp the flag stays false.
    c.expired = static_cast<double>(now) >= e->get<double>();
  }
  return c;
}

// Replies sent as JSON must be a complete JSON value, so a plain sentence is first turned into a
// JSON string.
std::string jsonText(std::string_view s) {
  std::string out;
  common::appendJsonString(out, s);
  return out;
}

// The decrypted record text ("" when there is none), or the store's error.
store::Result<std::string> readRecord(Agent& agent) {
  // Callers have to tell three outcomes apart: an error, an empty text for "no record yet", and
  // the decrypted record. The empty case returns before decrypt, as there is nothing to decrypt.
  auto stored = agent.store.getThisKey("discovery", "setting", "setting");
  if (!stored) return stored;
  if (stored->empty()) return std::string();
  return crypto::decrypt(*stored, agent.keyEncryption.get(), agent.logger);
}

// A failed encryption is turned into a store error, so callers handle a single error type. It
// returns before createKey, which leaves the record already stored as it was.
store::Status storeRecord(Agent& agent, std::string_view text) {
  auto enc = crypto::encrypt(text, agent.keyEncryption.get());
  if (!enc) return std::unexpected(store::Error{"cannot encrypt the record: " + enc.error()});
  return agent.store.createKey("discovery", "setting", "setting", *enc);
}

// Message texts of the collector input files, which differ between the full push and the form.
struct FileMessages {
  // These are format patterns passed through fmt::runtime, so they are not checked when compiling.
  // Each must take exactly the one argument that is supplied, the write error.
  const char* processList;
  const char* portList;
  const char* systemThresholds;
};
constexpr FileMessages kPushFiles{
    "handleSetSetting - Error ./data/writing process_list.txt: {}",
    "handleSetSetting - Error ./data/writing port_list.txt: {}",
    "handleSetSetting - Error writing ./data/system_thresholds.json: {}"};
constexpr FileMessages kFormFiles{
    "updateSetting - Error writing ./data/process_list.txt: {}",
    "updateSetting - Error writing ./data/port_list.txt: {}",
    "updateSetting - Error writing ./data/system_thresholds.json: {}"};

// The processes come from processList, which the caller must have split already, while the ports
// are split here from their comma-separated text. A failed write is only logged: the second file
// is still attempted and the request goes on.
void writeListFiles(Agent& agent, const Settings& s, const FileMessages& msg) {
  Logger& log = agent.logger;
  const std::string data = agent.installDir + "/data/";
  if (auto w = discovery::writeToFile(data + "process_list.txt", s.processList); !w) {
    log.error(fmt::runtime(msg.processList), w.error());
  }
  if (auto w = discovery::writeToFile(data + "port_list.txt", common::split(s.thisPorts, ','));
      !w) {
    log.error(fmt::runtime(msg.portList), w.error());
  }
}

// Neither outcome reaches the caller: a failed write of the system thresholds is logged, and the
// result of building the automatic process thresholds is dropped on purpose.
void writeThresholdFiles(Agent& agent, const Settings& s, const FileMessages& msg) {
  Logger& log = agent.logger;
  const std::string data = agent.installDir + "/data/";
  if (auto w = discovery::writeThresholdFile(data + "system_thresholds.json", systemThresholds(s));
      !w) {
    log.error(fmt::runtime(msg.systemThresholds), w.error());
  }
  (void)evaluation::buildProcAutoThreshold(evaluation::contextOf(agent), evaluationSettings(s),
                                           agent.installDir);
}

constexpr const char* kDiscoveryDB = "discovery";
constexpr const char* kCronBucket = "cron";

// Removes the automatic-threshold job named in the cron record and, when any automatic switch is
// on, adds it again and recomputes the process baselines over the whole history at once.
void rescheduleAutoThreshold(Agent& agent, const Settings& next) {
  Logger& log = agent.logger;
  // The scheduler identifies a job by number, and that number is kept in the store so that a later
  // push can find the job. A failed read is logged and the function goes on to the adding part.
  auto stored = agent.store.getThisKey(kDiscoveryDB, kCronBucket, discovery::kCronAutoThresholdKey);
  if (!stored) {
    log.error("handleSetSetting - [Job] [autoProcessThreshold]: could not get the cronID");
  } else if (!stored->empty()) {
    log.debug("handleSetSetting - [Job] [autoProcessThreshold]: get the cronID {}", *stored);
    // Text that is not a number removes no job, but the key is deleted all the same.
    if (auto id = common::parseInt(*stored); id) {
      agent.myCron.remove(static_cast<int>(*id));
    }
    auto del = agent.store.deleteKey(kDiscoveryDB, kCronBucket, discovery::kCronAutoThresholdKey);
    if (del) {
      log.debug("handleSetSetting - [Job] [autoProcessThreshold]: delete KV cron job {}", *stored);
    } else {
      log.error("handleSetSetting - [Job] [autoProcessThreshold]: could not delete KV cron job {}",
                *stored);
    }
  }
  // With every automatic switch off the work ends here, after the old job has been removed and
  // with none put in its place.
  if (!next.anyAutoThreshold()) return;
  auto id = discovery::addAutoThresholdJob(agent, discovery::JobOrigin::Push);
  if (!id) {
    log.error("handleSetSetting - [Job] [autoProcessThreshold] Failed: cron job not created !");
    return;
  }
  log.debug("handleSetSetting - [Job] [autoProcessThreshold] Success: cron job created (cronID {})",
            *id);
  // Stores the new number under the same key, where the next push looks for the job to remove.
  if (auto put = agent.store.createKey(kDiscoveryDB, kCronBucket, discovery::kCronAutoThresholdKey,
                                       std::to_string(*id));
      !put) {
    log.error(
        "handleSetSetting - [Job] [autoProcessThreshold] Failed: cron job key/value not created !");
    return;
  }
  log.debug(
      "handleSetSetting - [Job] [autoProcessThreshold] Success: cron job key/value created !");
  auto es = evaluationSettings(next);
  // This runs inside the request while handleSetSetting holds the change mutex, so other settings
  // changes wait until it returns. An error is logged and does not alter the reply.
  auto st = evaluation::updateAllThreshold(
      evaluation::contextOf(agent), "process", 0, next.thisDiscoPAutoThreshCri,
      next.thisDiscoPAutoThreshMaj, next.thisDiscoPAutoThreshMin, es.procAuto);
  if (!st) log.error("handleSetSetting [Job] - compute with error {}", st.error().message);
}

// Tells handleSetSetting what is left to do. Done means that nothing has been sent and the success
// reply is still due. Replied means that a 500 has gone out but the work continues. EndRequest
// means that a 500 has gone out and the remembered schedule and state must not advance.
enum class JobStep { Done, Replied, EndRequest };

// Removes the discovery job named in the cron record and deletes its identifier. A failed read
// answers 500 and goes on; a failed deletion answers 500 and ends the request.
JobStep removeDiscoveryJob(Agent& agent, Context& ctx) {
  Logger& log = agent.logger;
  auto stored = agent.store.getThisKey(kDiscoveryDB, kCronBucket, discovery::kCronDiscoveryKey);
  if (!stored) {
    log.error("handleSetSetting - [discovery] Failed: could not get the cronID");
    ctx.text(500, "Failed to delete");
    return JobStep::Replied;
  }
  log.debug("handleSetSetting - [discovery] [{}] Success: get the cronID", *stored);
  // Discovery jobs live in their own scheduler, myCronDiscovery, so a number from this key must
  // not be used with myCron. If the text is not a number, no job is removed and the key is still
  // deleted.
  if (auto id = common::parseInt(*stored); id) {
    agent.myCronDiscovery.remove(static_cast<int>(*id));
  }
  if (auto del = agent.store.deleteKey(kDiscoveryDB, kCronBucket, discovery::kCronDiscoveryKey);
      !del) {
    log.error("handleSetSetting - [discovery] Failed: Could not delete the key with err: {}",
              del.error().message);
    ctx.text(500, "Failed to delete");
    return JobStep::EndRequest;
  }
  log.debug("handleSetSetting - [discovery] delete key");
  return JobStep::Done;
}

// The discovery job follows the pushed schedule and state: replaced when either changed while
// the state is "true", removed for any other state, left alone otherwise.
JobStep rescheduleDiscovery(Agent& agent, Context& ctx, const Settings& before,
                            const Settings& next) {
  Logger& log = agent.logger;
  const std::string spec = discovery::cronSpecOf(next.thisSched);
  log.debug("handleSetSetting - oldSched {} / thisSched: {} / oldState {} / newState {}",
            before.thisSched, next.thisSched, before.thisState, next.thisState);
  // The state is text and only the exact value "true" runs discovery; "True" or an empty state
  // leads to the removal at the end.
  if (next.thisState == "true") {
    // Both values must match for the job to be left alone. Going from "false" to "true" with the
    // same schedule still gets past this test, which is how a stopped job is started again.
    if (next.thisSched == before.thisSched && next.thisState == before.thisState) {
      return JobStep::Done;
    }
    JobStep removed = removeDiscoveryJob(agent, ctx);
    // Replied does not stop here: the new job is still added. From this point the function returns
    // the outcome of the removal, so that the caller does not send a second reply after a 500.
    if (removed == JobStep::EndRequest) return removed;
    auto id = discovery::addDiscoveryJob(agent, spec, discovery::JobOrigin::Push);
    if (!id) {
      log.error("handleSetSetting - [discovery] [Job] Failed: cron job not created with error: {}!",
                id.error());
      return removed;
    }
    log.debug("handleSetSetting - [discovery] [Job] Success: cron job created (cronID {})", *id);
    // The number is stored so that removeDiscoveryJob can find this job on a later push. If
    // storing fails, the job keeps running and the failure is logged.
    if (auto put = agent.store.createKey(kDiscoveryDB, kCronBucket, discovery::kCronDiscoveryKey,
                                         std::to_string(*id));
        !put) {
      log.error(
          "handleSetSetting - [discovery] [Job] Failed: cron job key/value not created with "
          "error: {}!",
          put.error().message);
    } else {
      log.debug("handleSetSetting - [discovery] [Job] Success: cron job key/value created !");
    }
    return removed;
  }
  return removeDiscoveryJob(agent, ctx);
}

// Local time as year-month-day hour:minute.
std::string lastUpdateText(const common::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  // localtime_r fills the caller's own struct, whereas localtime shares one static buffer that
  // handlers running at the same time would overwrite.
  localtime_r(&t, &tm);
  // The format gives 16 characters for a four-digit year, plus the terminator, so 32 leaves room.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// A record written key by key; the keys of the previous record that it does not list follow in
// their previous order.
class RecordBuilder {
 public:
  // The object is opened here and closed in finish, so finish must be called exactly once and
  // after the last put.
  RecordBuilder() { w_.beginObject(); }
  // Keys appear in the record in the order of the calls. A repeated key is not detected, so each
  // may be put only once.
  RecordBuilder& put(std::string_view key, std::string_view value) {
    w_.key(key).value(value);
    keys_.emplace_back(key);
    return *this;
  }
  std::string finish(const std::vector<RecordEntry>& previous) {
    for (const auto& e : previous) {
      // A key already written wins over its stored value. If put wrote "name" and the previous
      // record holds "name" and "extra", only "extra" is copied. Each copied key is remembered as
      // well, so a key that occurs twice in the previous record is carried over once, with its
      // first value.
      if (std::find(keys_.begin(), keys_.end(), e.key) != keys_.end()) continue;
      keys_.push_back(e.key);
      w_.key(e.key);
      auto v = common::parseJson(e.rawValue);
      // Strings are decoded and escaped afresh by the writer. Other values are copied as raw text,
      // so a number such as 1.50 keeps its exact spelling instead of passing through a double.
      if (v && v->is_string()) {
        w_.value(v->get<std::string>());
      } else {
        w_.raw(e.rawValue);
      }
    }
    w_.endObject();
    return w_.take();
  }

 private:
  common::JsonWriter w_;
  std::vector<std::string> keys_;
};

// Flags go into the record as the strings "true" and "false", not as JSON booleans.
std::string boolText(bool v) { return v ? "true" : "false"; }
// A working value as the form writes it into the record: a real with the table's decimals.
std::string recordText(double v, int decimals) { return common::formatFixed(v, decimals); }
// The overloads share one shape so that the table macro in updateSetting can pass a member of any
// kind it lists. Only the version for reals uses the number of decimals.
std::string recordText(int64_t v, int) { return std::to_string(v); }
std::string recordText(bool v, int) { return boolText(v); }
std::string recordText(const std::string& v, int) { return v; }

// The stored record's members in their order (none when there is no record or it cannot be
// decoded), or the store's error.
store::Result<std::vector<RecordEntry>> previousEntries(Agent& agent) {
  // An error is passed on instead of being treated as an empty record: a caller that went on would
  // write a record without the keys it does not list itself.
  auto record = readRecord(agent);
  if (!record) return std::unexpected(record.error());
  std::vector<RecordEntry> entries;
  // Decoding needs a target, but only the list of entries is wanted here; the decoded fields are
  // dropped.
  Configuration scratch;
  (void)decodeConfiguration(*record, scratch, &entries);
  return entries;
}

}  // namespace

// An expired token is answered with status 200 and "token_expired" in place of the user and group,
// before the store is read. A client must look at those fields, not at the status.
void setting(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> setting");
  Caller c = callerOf(agent, ctx);
  // The record is placed in MyData as a string, so its own JSON is escaped inside the reply and
  // the client has to parse twice.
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
  if (c.expired) return myData("token_expired", "token_expired", "");
  auto record = readRecord(agent);
  if (!record) {
    agent.logger.error("setting - Failed to get the setting with err: {}", record.error().message);
    return ctx.text(520, "Failed to get the setting");
  }
  myData(c.name, c.group, *record);
}

// The group is tested before the expiry: an expired caller outside "admin" gets 401, while an
// expired admin gets 200 with a message about the token.
void apiSetting(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiSetting");
  Caller c = callerOf(agent, ctx);
  if (c.group != "admin") {
    agent.logger.error("apiSetting - [{}][{}] You don't have the rights to perform this action",
                       c.name, c.group);
    return ctx.text(401, api::codeMessage(401, "You don't have the rights to perform this action"));
  }
  if (c.expired) {
    agent.logger.error("apiSetting - Token expired!");
    return ctx.text(200, api::codeMessage(200, "token expired"));
  }
  auto record = readRecord(agent);
  if (!record) {
    agent.logger.error("apiSetting - Failed to get the setting with err: {}",
                       record.error().message);
    return ctx.text(500, api::codeMessage(500, "Failed to get the settingn"));
  }
  // Unlike setting, this sends the record text itself with no envelope. When nothing is stored yet
  // the body is empty.
  ctx.text(200, *record);
}

// The order matters: the body is checked, then stored, and only then applied to the log, files and
// jobs. A later step that fails does not take the stored record back.
void handleSetSetting(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleSetSetting");
  Logger& log = agent.logger;
  const std::string& body = ctx.body();
  // Refuse what the next start could not read, before anything is stored.
  if (auto readable = recordReadable(body); !readable) {
    log.error("handleSetSetting - refused a settings body that is not a JSON object: {}",
              readable.error());
    return ctx.json(400, jsonText("Failed: the settings must be a JSON object"));
  }
  std::lock_guard change(agent.settings.changeMutex());
  // The body replaces the whole record, with no merging as in updateSetting, so a stored key
  // missing from the body is gone afterwards. If storing fails, nothing in memory, in the files or
  // in the jobs has changed yet.
  if (auto st = storeRecord(agent, body); !st) {
    log.error("handleSetSetting - can not update setting with err: {}", st.error().message);
    return ctx.json(500, jsonText("Can not update setting!"));
  }
  auto before = agent.settings.get();
  // Decoding starts from a copy of the current configuration, so a field the decoder does not set
  // keeps its present value.
  Configuration pushed = before->config;
  std::vector<RecordEntry> entries;
  // The record is already stored at this point, so a decoding error is logged and the push
  // continues with what pushed then holds.
  if (auto decoded = decodeConfiguration(body, pushed, &entries); !decoded) {
    log.error("handleSetSetting - {}", decoded.error());
  }

  // Steps 1 to 5: the values, the log level at once and the list files.
  Settings next = applyPush(pushed, *before, log);
  next.entries = std::move(entries);
  // The new level takes effect at once. If the logger does not accept the name, the earlier name
  // is kept in memory, while the stored record still has the pushed text.
  if (!log.setLevelFromName(next.logLevel)) next.logLevel = before->logLevel;
  writeListFiles(agent, next, kPushFiles);
  // 6. The automatic-threshold job is always rebuilt.
  rescheduleAutoThreshold(agent, next);
  // 7. The threshold files.
  writeThresholdFiles(agent, next, kPushFiles);
  // 8. The discovery job, replaced only when the schedule or the state changed.
  JobStep step = rescheduleDiscovery(agent, ctx, *before, next);
  // Keeping the old values lets a repeated push try again. Say schedule A is remembered and a push
  // of B ends here: A stays remembered, so pushing B again with state "true" still counts as a
  // change. Had B been remembered, rescheduleDiscovery would find no difference and do nothing.
  if (step == JobStep::EndRequest) {
    // The request ends here: the job was not moved, so the remembered schedule and state stay.
    next.thisSched = before->thisSched;
    next.thisState = before->thisState;
  }
  agent.settings.publish(std::move(next));
  // In the other two cases removeDiscoveryJob has already answered with a 500.
  if (step == JobStep::Done) ctx.json(200, jsonText("Success: new setting correctly pushed!"));
}

// Only an unreadable form gets a 400. Failures to read or store the record are answered with
// status 200 and a text starting with "Failed", so a client has to check the text.
void updateSetting(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> updateSetting");
  Logger& log = agent.logger;
  Caller c = callerOf(agent, ctx);
  auto form = readForm(ctx.header("Content-Type"), ctx.body(), ctx.rawQuery());
  if (!form) {
    log.error("updateSetting - could not read the form: {}", form.error());
    return ctx.text(400, "Failed: could not read the form: " + form.error());
  }
  auto f = [&](std::string_view key) { return form->value(key); };
  // Held until the function returns, because the record read here is merged into the one written
  // at the end. A change in between would be overwritten.
  std::lock_guard change(agent.settings.changeMutex());
  auto previous = previousEntries(agent);
  if (!previous) {
    // Without the stored record its other keys could not be kept: nothing is changed.
    log.error("updateSetting - Failed: could not update setting");
    return ctx.json(200, jsonText("Failed: could not update setting"));
  }
  auto before = agent.settings.get();
  // Starting from a copy keeps whatever the form does not set, such as the remembered schedule and
  // state and the webserver value.
  Settings next = *before;
  ParamParser p{log, "updateSetting"};

  // 1. Identity (only written into the record, except the location).
  const std::string name = f("name");
  next.location = f("location").empty() ? name : f("location");
  const std::string description = f("description"), ip = f("ip"), port = f("port"),
                    typeServer = f("typeServer");
  // 2. Log, backups and discovery. The schedule and state only reach the record: the jobs and
  // their remembered values change with a full push or at the next start.
  const int64_t nbDaysBackup = p.integer("nbDaysBackup", f("nbDaysBackup"));
  next.backupInterval = p.integer("backupInterval", f("backupInterval"));
  // The level is only remembered and recorded here; unlike handleSetSetting, this handler does not
  // itself switch the logger.
  next.logLevel = common::toLower(f("logLevel"));
  next.maxBackups = p.integer("maxBackups", f("maxBackups"));
  next.maxAge = p.integer("maxAge", f("maxAge"));
  next.maxSize = p.integer("maxSize", f("maxSize"));
  next.logCompress = p.flag("logCompress", f("logCompress"));
  const std::string state = f("state"), sched = f("sched");
  next.thisProcesses = f("processes");
  next.thisPorts = f("ports");
  // 3. Channel credentials, in memory only.
  next.smtpEnabled = f("smtpEnabled");
  next.smtpServerName = f("smtpServerName");
  next.smtpPort = p.integer("smtpPort", f("smtpPort"));
  next.smtpUsername = f("smtpUsername");
  next.smtpPwd = f("smtpPwd");
  next.smtpTLS = f("smtpTLS");
  next.slackChannel = f("slackChannel");
  next.slackToken = f("slackToken");
  next.teamsWebhook = f("teamsWebhook");
  next.pagerDutyAPIKey = f("pagerDutyAPIKey");
  // 4. The collector's list files.
  next.processList = common::split(next.thisProcesses, ',');
  // Must come after processList has been split from the new text, since the process file is
  // written from that list and not from thisProcesses.
  writeListFiles(agent, next, kFormFiles);
  // 5. Tags and thresholds.
  next.thisTags = f("tags");
// Turns each row of the settings table into one assignment. The key, made into a string, is both
// the form field that is read and the name given to the parser. A row whose fromForm is false
// keeps the value copied from before.
#define ARDENTIS_FROM_FORM(key, member, kind, ifEmpty, decimals, fromForm, ...) \
  if (fromForm) next.member = p.setting<setting_kind::kind>(#key, f(#key));
  // The table has to be expanded before the whole thresholds are derived and the files written, as
  // both work on the values it puts into next.
  ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_FROM_FORM)
#undef ARDENTIS_FROM_FORM
  deriveWholeThresholds(next);
  // 6. The threshold files.
  writeThresholdFiles(agent, next, kFormFiles);

  // 7. The record.
  RecordBuilder r;
  // The credentials from step 3 are left out of this list. Those the stored record already holds
  // are carried over by finish with their old values. Numbers are written as strings, like the
  // flags.
  r.put("user", c.name)
      .put("group", c.group)
      .put("lastUpdate", lastUpdateText(agent.clock))
      .put("name", name)
      .put("nbDaysBackup", std::to_string(nbDaysBackup))
      .put("backupInterval", std::to_string(next.backupInterval))
      .put("ip", ip)
      .put("port", port)
      .put("state", state)
      .put("typeServer", typeServer)
      .put("location", next.location)
      .put("description", description)
      .put("logLevel", next.logLevel)
      .put("maxBackups", std::to_string(next.maxBackups))
      .put("maxAge", std::to_string(next.maxAge))
      .put("maxSize", std::to_string(next.maxSize))
      .put("logCompress", boolText(next.logCompress))
      .put("sched", sched)
      .put("processes", next.thisProcesses)
      .put("ports", next.thisPorts);
// The same table drives the writing, this time without the fromForm test, so rows that the form
// cannot change are recorded with their value from memory.
#define ARDENTIS_TO_RECORD(key, member, kind, ifEmpty, decimals, ...) \
  r.put(#key, recordText(next.member, decimals));
  ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_TO_RECORD)
#undef ARDENTIS_TO_RECORD
  r.put("tags", next.thisTags).put("webserver", next.thisWebserver);
  // Entries of the old record that were not put above are appended here, which is why previous had
  // to be read under the same lock.
  const std::string record = r.finish(*previous);
  log.info("updateSetting - updating settings by user {}({})", c.name, c.group);
  auto stored = storeRecord(agent, record);
  // The values set above stay set whether or not the record could be stored.
  agent.settings.publish(std::move(next));
  // 8. The reply.
  if (!stored) {
    log.error("updateSetting - Failed: could not update setting");
    return ctx.json(200, jsonText("Failed: could not update setting"));
  }
  log.info("updateSetting - Success: setting updated");
  ctx.json(200, jsonText("Success: setting updated"));
}

// Changes only identity, backup and log values from a JSON body; lists, schedule, tags and
// webserver come from the configuration in memory. It writes no collector files and moves no jobs.
void apiUpdateSetting(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiUpdateSetting");
  Logger& log = agent.logger;
  Caller c = callerOf(agent, ctx);
  if (c.group != "admin") {
    log.error("apiUpdateSetting - [{}][{}] You don't have the rights to perform this action",
              c.name, c.group);
    return ctx.text(401, api::codeMessage(401, "Permission denied"));
  }
  // Decoding starts from an empty configuration, not from the current one as in handleSetSetting,
  // so fields missing from the body do not pick up present values. It happens before the lock, so
  // a bad body is refused without waiting.
  Configuration in;
  if (auto decoded = decodeConfiguration(ctx.body(), in); !decoded) {
    log.error("apiUpdateSetting - [{}][{}] unmarshal with error {}", c.name, c.group,
              decoded.error());
    return ctx.text(
        400,
        api::codeMessage(400, "Failed to update probe settings, missing required input values"));
  }
  std::lock_guard change(agent.settings.changeMutex());
  auto previous = previousEntries(agent);
  if (!previous) {
    log.error("apiUpdateSetting - Failed to update setting");
    return ctx.text(400, api::codeMessage(400, "Failed to update setting"));
  }
  auto before = agent.settings.get();
  Settings next = *before;
  ParamParser p{log, "apiUpdateSetting"};
  // 3. From the body.
  next.location = in.location.empty() ? in.name : in.location;
  // Unlike in updateSetting, this value is kept in memory as well as in the record.
  next.nbDaysBackup = p.integer("nbDaysBackup", in.nbDaysBackup);
  next.backupInterval = p.integer("backupInterval", in.backupInterval);
  next.logLevel = common::toLower(in.logLevel);
  next.maxBackups = p.integer("maxBackups", in.maxBackups);
  next.maxAge = p.integer("maxAge", in.maxAge);
  next.maxSize = p.integer("maxSize", in.maxSize);
  next.logCompress = p.flag("logCompress", in.logCompress);
  // 4. From the record as last loaded or pushed.
  const Configuration& kept = before->config;
  next.thisProcesses = kept.processes;
  next.processList = common::split(kept.processes, ',');
  next.thisPorts = kept.ports;
  next.thisTags = kept.tags;
  next.thisSched = kept.sched;
  next.thisWebserver = kept.webserver;
  // 5. The record.
  RecordBuilder r;
  // No threshold is put here, so finish copies the stored thresholds unchanged from the previous
  // record.
  r.put("user", c.name)
      .put("group", c.group)
      .put("lastUpdate", lastUpdateText(agent.clock))
      .put("name", in.name)
      .put("nbDaysBackup", std::to_string(next.nbDaysBackup))
      .put("backupInterval", std::to_string(next.backupInterval))
      .put("ip", in.ip)
      .put("port", in.port)
      .put("state", in.state)
      .put("typeServer", in.typeServer)
      .put("location", next.location)
      .put("description", in.description)
      .put("logLevel", next.logLevel)
      .put("maxBackups", std::to_string(next.maxBackups))
      .put("maxAge", std::to_string(next.maxAge))
      .put("maxSize", std::to_string(next.maxSize))
      .put("logCompress", boolText(next.logCompress))
      .put("sched", kept.sched)
      .put("processes", kept.processes)
      .put("ports", kept.ports)
      .put("tags", kept.tags)
      .put("webserver", kept.webserver);
  const std::string record = r.finish(*previous);
  log.info("apiUpdateSetting - updating settings by user {}({})", c.name, c.group);
  auto stored = storeRecord(agent, record);
  // Published whether or not the record was stored, as in updateSetting, so after a failure the
  // new values are in force in memory only.
  agent.settings.publish(std::move(next));
  // 6. The reply.
  if (!stored) {
    log.error("apiUpdateSetting - Failed to update setting");
    return ctx.text(400, api::codeMessage(400, "Failed to update setting"));
  }
  log.info("apiUpdateSetting - Success: setting updated");
  ctx.text(200, api::codeMessage(200, "Success to update pelorin settings"));
}

// A body that cannot be used, an unreadable record and a missing record all get status 200 with an
// empty text, and memory and store stay as they were. Only a failed write gives a 500.
void setsmtp(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> setsmtp");
  Logger& log = agent.logger;
  // The record is read, rewritten and stored again: no other change may come in between.
  std::lock_guard change(agent.settings.changeMutex());
  auto parsed = common::parseJson(ctx.body());
  const nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
  // Slot k belongs to kCredentialKeys[k], and the assignments further down use fixed slot numbers.
  // Reordering or extending the keys means changing both, and the key list must never be longer
  // than this array.
  std::array<std::string, 10> values;
  std::string parseError;
  if (!parsed) {
    parseError = parsed.error().message;
  } else if (!body.is_object()) {
    parseError =
        "json: cannot unmarshal " + std::string(body.type_name()) + " into the credentials";
  } else {
    for (size_t k = 0; k < kCredentialKeys.size(); ++k) {
      auto it = body.find(std::string(kCredentialKeys[k]));
      // A missing or null key leaves its slot empty, and for the text fields that empties the
      // value in memory. A body with a single key therefore clears the other text fields.
      if (it == body.end() || it->is_null()) continue;
      if (!it->is_string()) {
        parseError = "json: cannot unmarshal " + std::string(it->type_name()) + " into field " +
                     std::string(kCredentialKeys[k]) + " of type string";
        // Values collected so far are never applied, because the error text ends the request
        // before any of them is used.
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
  // With no record there is nothing to rewrite, so this returns before the memory is changed.
  if (record->empty()) return ctx.text(200, "");

  agent.settings.update([&](Settings& s) {
    s.smtpEnabled = values[0];
    s.smtpServerName = values[1];
    // An empty port keeps the current one, "587" sets 587, and text that is not a number sets 0
    // and is logged.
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
  std::string text = rewriteCredentials(*record, values).value_or(*record);
  // The values in memory were set just before and stay set if this write fails, although the reply
  // is then a 500.
  if (auto st = storeRecord(agent, text); !st) {
    log.error("setsmtp - can not update setting with err: {}", st.error().message);
    return ctx.json(500, jsonText("Can not update setting!"));
  }
  ctx.json(200, jsonText("Success: new setting correctly pushed!"));
}

}  // namespace ardentis::api
