// The notifier: the agent's Dispatcher, the alert fan-out over the five channels, and the HTTP
// channels (Slack, Teams, PagerDuty). E-mail is in email.cpp.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "ardentis/agent.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/outbound.h"
#include "ardentis/settings/settings.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::notify {

namespace {

// This limit goes into the client options shared by the channels; a Teams request also carries the
// shorter one below.
constexpr std::chrono::seconds kChannelTimeout{30};
constexpr std::chrono::seconds kTeamsTimeout{5};

// The host of an https:// address ("" when there is none), for the per-service queue.
std::string hostOf(std::string_view url) {
  // The scheme must be in lower case, but the host is lower-cased, so "Example.COM" and
  // "example.com" name the same queue. With no slash after the host, find gives npos and substr
  // takes all that is left.
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return {};
  url.remove_prefix(kScheme.size());
  return common::toLower(url.substr(0, url.find('/')));
}

// The trace line of a delivery's duration, written when the delivery's callback is let go.
std::shared_ptr<TimeTrack> timing(Logger& log, std::string name) {
  // A shared pointer keeps the callbacks that capture it copyable, and the single TimeTrack ends
  // with the last copy.
  return std::make_shared<TimeTrack>(log, std::move(name));
}

}  // namespace

// Builds the client options once, so every later job can point to the same set. The agent is not
// read here, because it may not be built yet.
Notifier::Notifier(Agent& agent, NotifierOptions options)
    : agent_(agent), options_(std::move(options)) {
  delivery::ClientOptions co;
  co.requestTimeout = kChannelTimeout;
  co.connectTo = options_.connectTo;
  // The bundle is replaced only when extra certificates are given, and then it must repeat the
  // system's roots beside them. The newline keeps two PEM blocks apart if the first text does not
  // end in one.
  if (!options_.extraCaPem.empty())
    co.caBundle = registration::systemRootsPem() + "\n" + options_.extraCaPem;
  // Each job holds its own shared pointer to these options, so they last until the last job is
  // gone; const keeps them from changing under a running one.
  channels_ = std::make_shared<const delivery::ClientOptions>(std::move(co));
}

// The qualified name reaches the free function; a plain dataSent2Integrator would find this member
// instead.
void Notifier::dataSent2Integrator(evaluation::IntegratorPost post) {
  // The outcome is logged post by post; nobody waits for it.
  notify::dataSent2Integrator(agent_, post);
}

void Notifier::handleAlerting(evaluation::AlertRequest a) {
  // One snapshot for the whole alert: its switches and credentials belong together.
  std::shared_ptr<const settings::Settings> s = agent_.settings.get();
  // ScriptAction is filled by position: the replaced text decides whether anything runs, the
  // template is what gets split into words.
  ScriptAction script{a.script, a.scriptTemplate, a.scriptValues};
  alert(a, script, *s);
}

// Runs one or two rounds of notifications. The channel messages of both rounds are submitted
// before any script starts, so a slow script holds up no message. On a status change, a channel
// switched on for both rounds gets two messages.
void Notifier::alert(const evaluation::AlertRequest& a, const ScriptAction& script,
                     const settings::Settings& s) {
  // Switches is filled by position, so these flags must stay in the order e-mail, Slack, Teams,
  // PagerDuty, script, here and in the second round.
  auto first = handleNotifications(
      s, a.title, a.newStatus, a.message, script,
      {s.thisEmailOnF, s.thisSlackOnF, s.thisTeamsOnF, s.thisPdOnF, s.thisScriptOnF});
  std::optional<delivery::ScriptJob> second;
  if (a.resultStatusChange == "status_has_changed") {
    // Title "CPU", old status "OK", new status "MAJOR" and message "load 9" give "CPU status has
    // changed from OK to MAJOR: load 9".
    std::string msg = fmt::format("{} status has changed from {} to {}: {}", a.title, a.oldStatus,
                                  a.newStatus, a.message);
    second = handleNotifications(
        s, a.title, a.newStatus, msg, script,
        {s.thisEmailOnSC, s.thisSlackOnSC, s.thisTeamsOnSC, s.thisPdOnSC, s.thisScriptOnSC});
  }
  if (!first && !second) return;
  delivery::Engine& e = agent_.delivery;
  // The first job's callback is wrapped: it calls the original one, which logs the result, and
  // then starts the second job. The second job is moved out when the callback runs, so the
  // callback must run only once.
  if (first && second) {
    // The two scripts of one alert run one after the other, as they always have; nothing else
    // waits for them.
    first->done = [&e, done = std::move(first->done),
                   next = std::make_shared<delivery::ScriptJob>(std::move(*second))](
                      delivery::ScriptResult r) mutable {
      done(std::move(r));
      e.run(std::move(*next));
    };
    // Moving the job out leaves the optional engaged with an emptied job inside; the reset makes
    // it truly empty.
    second.reset();
  }
  // With two scripts this starts the first, which carries the second in its callback; otherwise it
  // starts the only one there is.
  e.run(std::move(first ? *first : *second));
}

// Each channel is tested on its own, so one that is off or lacks its settings does not stop the
// next. The script is not started here but returned, because alert() has to order the scripts of
// both rounds.
std::optional<delivery::ScriptJob> Notifier::handleNotifications(
    const settings::Settings& s, const std::string& title, const std::string& status,
    const std::string& message, const ScriptAction& script, Switches on) {
  Logger& log = agent_.logger;
  // The SMTP switch is a text, and only exactly "true" turns e-mail on; "True" or "1" leaves it
  // off.
  if (s.smtpEnabled == "true" && !s.thisEmailR.empty() && on.email) {
    sendAlertEmail(s, title, s.thisEmailR, status, message);
    log.debug("handleNotifications - [{}] - sendAlertEmail status: {} / msg: {}", title, status,
              message);
  }
  if (!s.thisSlackChan.empty() && !s.thisSlackTok.empty() && on.slack) {
    sendMsgSlack(s.thisSlackChan, s.thisSlackTok, title, status, message);
    // This records only that the message was handed over; whether Slack accepted it is logged by
    // the callback in sendMsgSlack.
    log.debug("handleNotifications - [{}] - sendMsgSlack status: {} / msg: {}", title, status,
              message);
  }
  if (!s.thisTeamsWH.empty() && on.teams) {
    sendMsgTeams(s.thisTeamsWH, title, status, message);
    log.debug("handleNotifications - [{}] - sendMsgTeams status: {} / msg: {}", title, status,
              message);
  }
  if (!s.thisPdAPI.empty() && on.pagerDuty) {
    sendMsgPagerDuty(s.thisPdAPI, title, status, message);
    log.debug("handleNotifications - [{}] - sendMsgPagerDuty status: {} / msg: {}", title, status,
              message);
  }
  if (script.text.empty() || !on.script) return std::nullopt;
  // Fails on a template that cannot be split, such as one with an open quote. The channel messages
  // above have been submitted by then and are not affected.
  auto words = scriptWords(script);
  if (!words) {
    log.error("handleNotifications - [{}] - script action not run: {}", title, words.error());
    return std::nullopt;
  }
  // scriptWords also gives an empty list when the program name is empty after replacement, so
  // front() of argv exists in any job returned.
  if (words->empty()) return std::nullopt;
  delivery::ScriptJob job;
  job.title = title;
  job.argv = std::move(*words);
  // The setting is held between 0 and 31536000 seconds (365 days): -5 becomes 0 and 40000000
  // becomes 31536000. The upper bound still fits when converted to nanoseconds.
  job.timeout = std::chrono::seconds(
      std::clamp<int64_t>(s.thisScriptActionTInt, 0, int64_t{365} * 24 * 3600));
  // The title is copied since the callback outlives this call, while the logger is held by
  // reference and must outlive the job. The TimeTrack is created here, so for a second script it
  // also spans the wait for the first.
  job.done = [&log, title,
              tt = timing(log, fmt::format("==> runCommand - [{}] [script action]", title))](
                 delivery::ScriptResult r) {
    log.debug("handleNotifications - [{}] - actionOnS outCmd: {}, errCmd: {}, exitCode: {}", title,
              r.stdoutText, r.stderrText, r.exitCode);
  };
  return job;
}

void Notifier::sendMsgSlack(const std::string& channel, const std::string& token,
                            const std::string& title, const std::string& status,
                            const std::string& message) {
  delivery::Engine& e = agent_.delivery;
  common::JsonWriter w;
  w.beginObject()
      .key("channel")
      .value(channel)
      .key("text")
      .value("Message: Kelvoran - " + title + " status is " + status + " (" + message + ")")
      .endObject();
  delivery::Request req;
  req.method = "POST";
  req.url = std::string(kSlackPostMessageURL);
  req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  req.bearerToken = token;
  req.body = w.take();
  delivery::Job job;
  job.kind = delivery::Kind::slack;
  // One fixed name puts all Slack messages under the same destination, whatever their channel or
  // token.
  job.destination = "slack";
  job.client = channels_;
  job.transfer = std::move(req);
  Logger& log = agent_.logger;
  job.done = [&log, title, tt = timing(log, fmt::format("==> sendMsgSlack - [{}]", title))](
                 delivery::Outcome o) {
    std::string err;
    // The checks run from the outside in: was there an answer, was it HTTP 200, and did Slack
    // accept the call. An err that is still empty at the end means success.
    if (o.status != delivery::Status::answered) {
      err = o.error.text;
    } else if (o.httpStatus != 200) {
      err = fmt::format("slack server error: {}", o.httpStatus);
    } else {
      // Slack answers 200 also for refused calls; the verdict is the answer's "ok".
      auto parsed = common::parseJson(o.body);
      // A body that does not parse becomes a JSON null, which the object check below turns into an
      // error.
      const nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
      if (!j.is_object()) {
        err = "invalid answer from slack";
      } else if (!j.value("ok", false)) {
        // A missing "ok" counts as a refusal. The answer {"ok":false,"error":"channel_not_found"}
        // is logged as "channel_not_found"; an "error" that is absent or not a string gives the
        // general text.
        auto it = j.find("error");
        err = (it != j.end() && it->is_string()) ? it->get<std::string>() : "unknown slack error";
      }
    }
    if (!err.empty())
      log.error("sendMsgSlack - [{}] Failed: alert not sent with err {}", title, err);
    else
      log.debug("sendMsgSlack - [{}] Success: alert sent", title);
  };
  e.submit(std::move(job));
}

bool isTeamsWebhookURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  // Both a host and a path are required; the path begins at this slash.
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string host = common::toLower(rest.substr(0, slash));
  const std::string_view path = rest.substr(slash);
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;  // user info, ports and anything unusual are refused
  }
  for (char c : path) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return false;
  }
  // The prefix alone is not enough: "/webhook/" is refused, "/webhook/a" is accepted.
  auto longerThan = [&](std::string_view prefix) {
    return path.starts_with(prefix) && path.size() > prefix.size();
  };
  if (host == "outlook.office.com" || host == "outlook.office365.com")
    return longerThan("/webhook/");
  constexpr std::string_view kTenantSuffix = ".webhook.office.com";
  // The suffix begins with a dot and the host must be longer, so at least one character stands
  // before it; "xwebhook.office.com" does not match.
  if (host.size() > kTenantSuffix.size() && host.ends_with(kTenantSuffix)) {
    const std::string_view tenant =
        std::string_view(host).substr(0, host.size() - kTenantSuffix.size());
    // The tenant must be a single label: "a.webhook.office.com" passes, "a.b.webhook.office.com"
    // does not.
    if (tenant.find('.') != std::string_view::npos) return false;
    return longerThan("/webhookb2/") || longerThan("/webhook/");
  }
  return false;
}

void Notifier::sendMsgTeams(const std::string& webhook, const std::string& title,
                            const std::string& status, const std::string& message) {
  Logger& log = agent_.logger;
  if (!isTeamsWebhookURL(webhook)) {
    // No job is made for a refused address, so the duration line comes from this local object
    // instead of a callback.
    TimeTrack tt(log, fmt::format("==> sendMsgTeams - [{}]", title));
    log.error("sendMsgTeams - [{}] Failed: alert not sent with err {}", title,
              "invalid ms teams webhook url");
    return;
  }
  delivery::Engine& e = agent_.delivery;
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
  delivery::Request req;
  req.method = "POST";
  req.url = webhook;
  req.headers.push_back({"Content-Type", "application/json;charset=utf-8"});
  req.body = w.take();
  req.timeout = kTeamsTimeout;
  delivery::Job job;
  job.kind = delivery::Kind::teams;
  // The host is part of the name, so webhooks on different tenant hosts get separate destinations.
  job.destination = "teams " + hostOf(webhook);
  job.client = channels_;
  job.transfer = std::move(req);
  job.done = [&log, title, tt = timing(log, fmt::format("==> sendMsgTeams - [{}]", title))](
                 delivery::Outcome o) {
    std::string err;
    if (o.status != delivery::Status::answered)
      err = o.error.text;
    else if (o.httpStatus >= 299)
      err = fmt::format("error on notification: {}", o.httpStatus);
    if (!err.empty())
      log.error("sendMsgTeams - [{}] Failed: alert not sent with err {}", title, err);
    else
      log.debug("sendMsgTeams - [{}] Success: alert sent", title);
  };
  e.submit(std::move(job));
}

// The key travels in the body as "service_key", so unlike Slack no bearer token is set. Only HTTP
// 200 counts as delivered, and the answer's body is not read.
void Notifier::sendMsgPagerDuty(const std::string& key, const std::string& title,
                                const std::string& status, const std::string& message) {
  delivery::Engine& e = agent_.delivery;
  common::JsonWriter w;
  w.beginObject()
      .key("service_key")
      .value(key)
      .key("event_type")
      .value("trigger")
      .key("description")
      .value("Monitor " + title + "'s status: " + status + " / msg: " + message)
      .endObject();
  delivery::Request req;
  req.method = "POST";
  req.url = std::string(kPagerDutyEventsURL);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = w.take();
  delivery::Job job;
  job.kind = delivery::Kind::pagerDuty;
  job.destination = "pagerduty";
  job.client = channels_;
  job.transfer = std::move(req);
  Logger& log = agent_.logger;
  job.done = [&log, title, tt = timing(log, fmt::format("==> sendMsgPagerDuty - [{}]", title))](
                 delivery::Outcome o) {
    std::string err;
    if (o.status != delivery::Status::answered)
      err = o.error.text;
    else if (o.httpStatus != 200)
      err = fmt::format("HTTP Status Code: {}", o.httpStatus);
    if (!err.empty())
      log.error("sendMsgPagerDuty - [{}] Failed: alert not sent with err {}", title, err);
    else
      log.debug("sendMsgPagerDuty - [{}] Success: alert sent", title);
  };
  e.submit(std::move(job));
}

}  // namespace ardentis::notify
