/*
 * Turns a pushed record into working settings, and swaps the channel credentials inside a record
 * text. applyPush edits a copy of the given snapshot and returns it, so nothing changes for
 * readers until the caller publishes the result. rewriteCredentials works on the raw text instead
 * of a decoded object, which keeps everything outside the credential block byte for byte. Neither
 * function stores anything itself.
 */
#include "ardentis/settings/push.h"

#include <algorithm>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/threshold_files.h"
#include "common/json_writer.h"

namespace ardentis::settings {

// Fields not assigned below, among them thisIP, thisName, thisWebserver, nbDaysBackup,
// backupInterval and entries, keep the values of current. A bad number or switch does not stop the
// push; the remaining fields are still read.
Settings applyPush(const Configuration& c, const Settings& current, Logger& logger) {
  ParamParser p{logger, "handleSetSetting"};
  Settings s = current;
  s.hasRecord = true;
  s.config = c;

  // 1. Log and rotation values (the rotation takes effect at the next start).
  s.location = c.location;
  s.maxSize = p.rotation("maxSize", c.maxSize);
  s.maxBackups = p.rotation("maxBackups", c.maxBackups);
  s.maxAge = p.rotation("maxAge", c.maxAge);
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
  s.thisProcesses = c.processes;
  s.thisPorts = c.ports;
  s.smtpEnabled = c.smtpEnabled;
  s.smtpServerName = c.smtpServerName;
  // An empty text leaves the port of current in place, while a text that does not parse sets 0:
  // with 25 in current, "" keeps 25 and "abc" gives 0.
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
#define ARDENTIS_PUSHED(key, member, kind, ...) \
  s.member = p.setting<setting_kind::kind>(#key, c.key);
  // deriveWholeThresholds reads the real thresholds assigned by this expansion, so it has to stay
  // after it.
  ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_PUSHED)
#undef ARDENTIS_PUSHED
  deriveWholeThresholds(s);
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
  s.thisEmailR = undefinedIsEmpty(c.emailR);
  s.thisSlackChan = undefinedIsEmpty(c.slackChan);
  s.thisSlackTok = undefinedIsEmpty(c.slackTok);
  s.thisTeamsWH = undefinedIsEmpty(c.teamsWH);
  s.thisPdAPI = undefinedIsEmpty(c.pdAPI);
  s.thisScriptAction = c.scriptAction;
  s.thisScriptActionT = c.scriptActionT;
  // An empty timeout leaves the number from current; the text form above is replaced either way.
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

std::optional<std::string> rewriteCredentials(std::string_view record,
                                              const std::array<std::string, 10>& values) {
  // The quotes in this pattern are bare, so it cannot match inside a JSON string value, where
  // quotes are escaped.
  const std::string head = ",\"" + std::string(kCredentialKeys[0]) + "\":";
  for (size_t at = record.find(head); at != std::string_view::npos;
       at = record.find(head, at + 1)) {
    // Walk "key":"value" pairs from here; a value is a JSON string (escapes skipped over).
    size_t pos = at + 1;
    bool ok = true;
    for (size_t k = 0; k < kCredentialKeys.size() && ok; ++k) {
      std::string key = "\"" + std::string(kCredentialKeys[k]) + "\":\"";
      if (k > 0) key = "," + key;
      // The match is exact: whitespace between tokens, another key order or a value that is not a
      // string sends the search on to the next occurrence of head.
      if (record.compare(pos, key.size(), key) != 0) {
        ok = false;
        break;
      }
      pos += key.size();
      while (pos < record.size() && record[pos] != '"') pos += record[pos] == '\\' ? 2 : 1;
      // compare throws when its start lies past the end. A completed pair leaves pos at
      // record.size() at most, and an unterminated value clears ok, so no compare follows it.
      if (pos >= record.size()) ok = false;
      ++pos;  // closing quote
    }
    if (!ok || record.compare(pos, 8, ",\"state\"") != 0) continue;
    // The kept prefix ends with the comma found at `at`, so the loop adds commas between pairs but
    // none before the first.
    std::string out(record.substr(0, at + 1));
    for (size_t k = 0; k < kCredentialKeys.size(); ++k) {
      if (k > 0) out += ',';
      common::appendJsonString(out, kCredentialKeys[k]);
      out += ':';
      common::appendJsonString(out, values[k]);
    }
    out.append(record.substr(pos));
    return out;
  }
  return std::nullopt;
}

}  // namespace ardentis::settings
