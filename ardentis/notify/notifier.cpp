// The notifier: the agent's Dispatcher, the alert fan-out over the five channels, and the HTTP
// channels (Slack, Teams, PagerDuty). E-mail is in email.cpp.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ardentis/agent.h"
#include "ardentis/api/time_track.h"
#include "ardentis/discovery/run_command.h"
#include "ardentis/log/logger.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/outbound.h"
#include "ardentis/settings/settings.h"
#include "ardentis/task_pool.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::notify {

namespace {

constexpr std::chrono::seconds kChannelTimeout{30};
constexpr std::chrono::seconds kTeamsTimeout{5};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

NotifierOptions NotifierOptions::fromEnvironment() {
  NotifierOptions o;
  if (const char* c = std::getenv("ARDENTIS_TEST_CONNECT_TO"); c != nullptr && *c != '\0') {
    for (auto& entry : common::split(c, ',')) {
      auto t = std::string(registration::trimSpace(entry));
      if (!t.empty()) o.connectTo.push_back(std::move(t));
    }
  }
  if (const char* f = std::getenv("ARDENTIS_TEST_CA_FILE"); f != nullptr && *f != '\0')
    o.extraCaPem = readFile(f);
  return o;
}

Notifier::Notifier(Agent& agent, NotifierOptions options)
    : agent_(agent), options_(std::move(options)) {
  registration::ClientOptions co;
  co.requestTimeout = kChannelTimeout;
  co.connectTo = options_.connectTo;
  if (!options_.extraCaPem.empty()) {
    caBundle_ = registration::systemRootsPem() + "\n" + options_.extraCaPem;
    co.caBundle = caBundle_;
  }
  channels_ = std::make_shared<const registration::Client>(std::move(co));
}

bool Notifier::post(std::string_view what, std::function<void()> task) {
  if (agent_.tasks == nullptr) {
    task();
    return true;
  }
  if (agent_.tasks->post(std::move(task))) return true;
  agent_.logger->error("{} - not started: the background task queue is full", what);
  return false;
}

void Notifier::dataSent2Integrator(evaluation::IntegratorPost post) {
  this->post("dataSent2Integrator", [this, p = std::move(post)] {
    // The outcome is logged inside; nobody waits for it.
    (void)notify::dataSent2Integrator(agent_, p);
  });
}

void Notifier::handleAlerting(evaluation::AlertRequest alert) {
  this->post("handleAlerting", [this, a = std::move(alert)] {
    ScriptAction script{a.script, a.scriptTemplate, a.scriptValues};
    this->alert(a, script);
  });
}

void Notifier::alert(const evaluation::AlertRequest& a, const ScriptAction& script) {
  auto s = agent_.settings->get();
  handleNotifications(
      a.title, a.newStatus, a.message, script,
      {s->thisEmailOnF, s->thisSlackOnF, s->thisTeamsOnF, s->thisPdOnF, s->thisScriptOnF});
  if (a.resultStatusChange == "status_has_changed") {
    std::string msg = fmt::format("{} status has changed from {} to {}: {}", a.title, a.oldStatus,
                                  a.newStatus, a.message);
    handleNotifications(
        a.title, a.newStatus, msg, script,
        {s->thisEmailOnSC, s->thisSlackOnSC, s->thisTeamsOnSC, s->thisPdOnSC, s->thisScriptOnSC});
  }
}

void Notifier::handleNotifications(const std::string& title, const std::string& status,
                                   const std::string& message, const ScriptAction& script,
                                   Switches on) {
  std::shared_ptr<const settings::Settings> s = agent_.settings->get();
  Logger& log = *agent_.logger;
  if (s->smtpEnabled == "true" && !s->thisEmailR.empty() && on.email) {
    post("sendAlertEmail", [this, s, title, status, message] {
      sendAlertEmail(*s, title, s->thisEmailR, status, message);
    });
    log.debug("handleNotifications - [{}] - sendAlertEmail status: {} / msg: {}", title, status,
              message);
  }
  if (!s->thisSlackChan.empty() && !s->thisSlackTok.empty() && on.slack) {
    post("sendMsgSlack", [this, s, title, status, message] {
      sendMsgSlack(s->thisSlackChan, s->thisSlackTok, title, status, message);
    });
    log.debug("handleNotifications - [{}] - sendMsgSlack status: {} / msg: {}", title, status,
              message);
  }
  if (!s->thisTeamsWH.empty() && on.teams) {
    post("sendMsgTeams", [this, s, title, status, message] {
      sendMsgTeams(s->thisTeamsWH, title, status, message);
    });
    log.debug("handleNotifications - [{}] - sendMsgTeams status: {} / msg: {}", title, status,
              message);
  }
  if (!s->thisPdAPI.empty() && on.pagerDuty) {
    post("sendMsgPagerDuty", [this, s, title, status, message] {
      sendMsgPagerDuty(s->thisPdAPI, title, status, message);
    });
    log.debug("handleNotifications - [{}] - sendMsgPagerDuty status: {} / msg: {}", title, status,
              message);
  }
  if (!script.text.empty() && on.script) {
    auto words = scriptWords(script);
    if (!words) {
      log.error("handleNotifications - [{}] - script action not run: {}", title, words.error());
    } else if (!words->empty()) {
      const int timeout = static_cast<int>(
          std::clamp<int64_t>(s->thisScriptActionTInt, 0, std::numeric_limits<int>::max()));
      std::vector<std::string> args(words->begin() + 1, words->end());
      CommandResult r =
          runCommand(log, agent_.ctx, timeout, title, "script action", words->front(), args);
      log.debug("handleNotifications - [{}] - actionOnS outCmd: {}, errCmd: {}, exitCode: {}",
                title, r.stdoutText, r.stderrText, r.exitCode);
    }
  }
}

void Notifier::sendMsgSlack(const std::string& channel, const std::string& token,
                            const std::string& title, const std::string& status,
                            const std::string& message) {
  api::TimeTrack tt(*agent_.logger, fmt::format("==> sendMsgSlack - [{}]", title));
  common::JsonWriter w;
  w.beginObject()
      .key("channel")
      .value(channel)
      .key("text")
      .value("Message: Kelvoran - " + title + " status is " + status + " (" + message + ")")
      .endObject();
  registration::Request req;
  req.method = "POST";
  req.url = std::string(kSlackPostMessageURL);
  req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  req.bearerToken = token;
  req.body = w.take();
  std::string err;
  auto resp = channels_->send(req);
  if (!resp) {
    err = resp.error().text;
  } else if (resp->status != 200) {
    err = fmt::format("slack server error: {}", resp->status);
  } else {
    // Slack answers 200 also for refused calls; the verdict is the answer's "ok".
    auto parsed = common::parseJson(resp->body);
    const nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
    if (!j.is_object()) {
      err = "invalid answer from slack";
    } else if (!j.value("ok", false)) {
      auto e = j.find("error");
      err = (e != j.end() && e->is_string()) ? e->get<std::string>() : "unknown slack error";
    }
  }
  if (!err.empty())
    agent_.logger->error("sendMsgSlack - [{}] Failed: alert not sent with err {}", title, err);
  else
    agent_.logger->debug("sendMsgSlack - [{}] Success: alert sent", title);
}

bool isTeamsWebhookURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string host = common::toLower(rest.substr(0, slash));
  const std::string_view path = rest.substr(slash);
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;  // user info, ports and anything unusual are refused
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return false;
  }
  auto longerThan = [&](std::string_view prefix) {
    return path.starts_with(prefix) && path.size() > prefix.size();
  };
  if (host == "outlook.office.com" || host == "outlook.office365.com")
    return longerThan("/webhook/");
  constexpr std::string_view kTenantSuffix = ".webhook.office.com";
  if (host.size() > kTenantSuffix.size() && host.ends_with(kTenantSuffix)) {
    const std::string_view tenant =
        std::string_view(host).substr(0, host.size() - kTenantSuffix.size());
    if (tenant.find('.') != std::string_view::npos) return false;
    return longerThan("/webhookb2/") || longerThan("/webhook/");
  }
  return false;
}

void Notifier::sendMsgTeams(const std::string& webhook, const std::string& title,
                            const std::string& status, const std::string& message) {
  api::TimeTrack tt(*agent_.logger, fmt::format("==> sendMsgTeams - [{}]", title));
  std::string err;
  if (!isTeamsWebhookURL(webhook)) {
    err = "invalid ms teams webhook url";
  } else {
    common::JsonWriter w;
    w.beginObject()
        .key("@type")
        .value("MessageCard")
        .key("@context")
        .value("https://schema.org/extensions")
        .key("title")
        .value("Kelvoran - Monitor " + title + "'s status: " + status)
        .key("text")
        .value("Hello! Alert for monitor: " + title + " msg: " + message)
        .key("themeColor")
        .value("#DF813D")
        .endObject();
    registration::Request req;
    req.method = "POST";
    req.url = webhook;
    req.headers.push_back({"Content-Type", "application/json;charset=utf-8"});
    req.body = w.take();
    req.timeout = kTeamsTimeout;
    auto resp = channels_->send(req);
    if (!resp)
      err = resp.error().text;
    else if (resp->status >= 299)
      err = fmt::format("error on notification: {}", resp->status);
  }
  if (!err.empty())
    agent_.logger->error("sendMsgTeams - [{}] Failed: alert not sent with err {}", title, err);
  else
    agent_.logger->debug("sendMsgTeams - [{}] Success: alert sent", title);
}

void Notifier::sendMsgPagerDuty(const std::string& key, const std::string& title,
                                const std::string& status, const std::string& message) {
  api::TimeTrack tt(*agent_.logger, fmt::format("==> sendMsgPagerDuty - [{}]", title));
  common::JsonWriter w;
  w.beginObject()
      .key("service_key")
      .value(key)
      .key("event_type")
      .value("trigger")
      .key("description")
      .value("Monitor " + title + "'s status: " + status + " / msg: " + message)
      .endObject();
  registration::Request req;
  req.method = "POST";
  req.url = std::string(kPagerDutyEventsURL);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = w.take();
  std::string err;
  auto resp = channels_->send(req);
  if (!resp)
    err = resp.error().text;
  else if (resp->status != 200)
    err = fmt::format("HTTP Status Code: {}", resp->status);
  if (!err.empty())
    agent_.logger->error("sendMsgPagerDuty - [{}] Failed: alert not sent with err {}", title, err);
  else
    agent_.logger->debug("sendMsgPagerDuty - [{}] Success: alert sent", title);
}

}  // namespace ardentis::notify
