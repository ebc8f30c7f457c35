// The notification channels against real local servers: an SMTP server (aiosmtpd) with and
// without STARTTLS and login, and HTTPS stand-ins for Slack, Teams and PagerDuty reached through
// connection redirections the test builds its notifier with, with the certificate checks left as
// they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "ardentis/notify/support.h"

namespace ardentis::notify {
namespace {

using namespace notify_testing;
using testing_support::FakeServer;
using json = nlohmann::json;

constexpr const char* kTeamsURL =
    "https://contoso.webhook.office.com/webhookb2/g1@t1/IncomingWebhook/c1/o1";
constexpr const char* kUser = "agent@example.test";
constexpr const char* kPassword = "s3cret pass";
constexpr const char* kSmtpName = "mail.test";

std::string redirect(std::string_view host, int port, int to) {
  return std::string(host) + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(to);
}

/// HTTPS stand-ins for the three web services, each under the service's own host name.
struct WebServices {
  FakeServer slack, teams, pagerDuty;
  WebServices(const fs::path& dir, json slackAnswer = answer(200, R"({"ok":true})"),
              json teamsAnswer = answer(200, "1"),
              json pdAnswer = answer(200, R"({"status":"success","message":"Event processed"})"))
      : slack(dir, {{"/api/chat.postMessage", slackAnswer}}, testPki().certFile, testPki().keyFile),
        teams(dir, {{"/webhookb2/", teamsAnswer}}, testPki().certFile, testPki().keyFile),
        pagerDuty(dir, {{"/generic/2010-04-15/create_event.json", pdAnswer}}, testPki().certFile,
                  testPki().keyFile) {}
  std::vector<std::string> connectTo() const {
    return {redirect("slack.com", 443, slack.port()),
            redirect("contoso.webhook.office.com", 443, teams.port()),
            redirect("events.pagerduty.com", 443, pagerDuty.port())};
  }
};

void emailSettings(settings::Settings& s) {
  s.smtpEnabled = "true";
  s.smtpServerName = kSmtpName;
  s.smtpPort = 2525;
  s.smtpUsername = kUser;
  s.smtpPwd = kPassword;
  s.smtpTLS = "true";
  s.thisEmailR = "ops@example.test";
}

void allChannels(settings::Settings& s) {
  emailSettings(s);
  s.thisScriptActionTInt = 30;
  s.thisSlackChan = "#ops";
  s.thisSlackTok = "xoxb-test-token";
  s.thisTeamsWH = kTeamsURL;
  s.thisPdAPI = "pd-integration-key";
}

json starttlsWithLogin() {
  return {{"tls", "require-starttls"}, {"user", kUser}, {"password", kPassword}};
}

class ChannelsTest : public AgentFixture {};

TEST_F(ChannelsTest, EmailOverStartTlsWithLoginArrivesExactly) {
  SmtpServer smtp(dir_, starttlsWithLogin());
  auto& n = makeNotifier({redirect(kSmtpName, 2525, smtp.port())});
  settings([](settings::Settings& s) {
    emailSettings(s);
    s.thisEmailR = "ops@example.test, dev@example.test";
    s.thisEmailOnF = true;
  });
  n.handleAlerting(evaluation::makeAlert("OK", "CRITICAL", "", "process nginx cpu",
                                         "cpu 97.50 > 90 & \"rising\"", "", {}));
  drain();

  auto got = smtp.received();
  ASSERT_EQ(got.auths.size(), 1u);
  EXPECT_EQ(got.auths[0]["login"], kUser);
  EXPECT_EQ(got.auths[0]["password"], kPassword);
  EXPECT_TRUE(got.auths[0]["tls"]);
  ASSERT_EQ(got.messages.size(), 1u);
  const json& m = got.messages[0];
  EXPECT_TRUE(m["tls"]);
  EXPECT_EQ(m["login"], kUser);
  EXPECT_EQ(m["mail_from"], kUser);
  EXPECT_EQ(m["rcpt_tos"], json::array({"ops@example.test", "dev@example.test"}));

  // The fake clock stands at 1700000000000 ms.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : m["headers"]) headers.emplace_back(h[0], h[1]);
  ASSERT_EQ(headers.size(), 8u);
  const std::string messageId = headers[4].second;
  // "<" 32 hex digits "@" the local host name ">"
  ASSERT_EQ(messageId.size(), 1 + 32 + std::string_view("@agent-host>").size()) << messageId;
  EXPECT_TRUE(messageId.starts_with("<") && messageId.ends_with("@agent-host>")) << messageId;
  EXPECT_EQ(messageId.find_first_not_of("0123456789abcdef", 1), 33u) << messageId;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"From", kUser},
      {"To", "ops@example.test, dev@example.test"},
      {"Subject", "Kelvoran - process nginx cpu status is CRITICAL"},
      {"Date", "Tue, 14 Nov 2023 22:13:20 +0000"},
      {"Message-ID", messageId},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/html; charset=UTF-8"},
      {"Content-Transfer-Encoding", "quoted-printable"}};
  EXPECT_EQ(headers, want);
  const std::string data = m["data"];
  EXPECT_TRUE(
      data.starts_with("From: agent@example.test\r\nTo: ops@example.test, "
                       "dev@example.test\r\nSubject: Kelvoran - process nginx cpu status "
                       "is CRITICAL\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n"))
      << data;
  // The message is data in the HTML body: its markup characters arrive escaped.
  EXPECT_EQ(m["html"],
            "<html><body><p>Hello!</p><p>Message: cpu 97.50 &gt; 90 &amp; &quot;rising&quot;</p>"
            "<hr><p><i>Sent by Kelvoran</i></p></body></html>\r\n");

  EXPECT_TRUE(
      log_.contains("handleNotifications - [process nginx cpu] - sendAlertEmail status: "
                    "CRITICAL / msg: cpu 97.50 > 90 & \\\"rising\\\""));
  EXPECT_TRUE(
      log_.contains("sendAlertEmail - [process nginx cpu] [ops@example.test, "
                    "dev@example.test] Success: alert sent"));
  EXPECT_TRUE(
      log_.contains("==> sendAlertEmail - [process nginx cpu] ops@example.test, "
                    "dev@example.test"));
  EXPECT_FALSE(log_.contains(kPassword));
}

struct TlsCase {
  const char* name;
  json server;       // fake_smtp.py options
  const char* host;  // smtpServerName
  int port;          // smtpPort
  const char* smtpTLS;
  bool login;  // smtpUsername and smtpPwd set
  bool delivered;
  bool overTls;       // of the delivered message
  const char* error;  // part of the failure line when not delivered
};

TEST_F(ChannelsTest, EmailTlsModes) {
  const json login = {{"user", kUser}, {"password", kPassword}};
  auto with = [&](json o) {
    o.update(login);
    return o;
  };
  const TlsCase cases[] = {
      {"implicit TLS on port 465", with({{"tls", "implicit"}}), kSmtpName, 465, "false", true, true,
       true, ""},
      {"STARTTLS used when offered", with({{"tls", "starttls"}}), kSmtpName, 2525, "false", true,
       true, true, ""},
      {"STARTTLS required and offered", with({{"tls", "require-starttls"}}), kSmtpName, 2525,
       "true", true, true, true, ""},
      {"STARTTLS required but not offered",
       {{"tls", "none"}},
       kSmtpName,
       2525,
       "true",
       true,
       false,
       false,
       "Failed: alert not sent with err"},
      {"clear-text login only to this host", with({{"tls", "none"}, {"auth_plain_ok", true}}),
       "localhost", 2525, "false", true, true, false, ""},
      {"no clear-text login to another host", with({{"tls", "none"}, {"auth_plain_ok", true}}),
       kSmtpName, 2525, "false", true, false, false,
       "login refused over an unencrypted connection"},
      {"clear text without login",
       {{"tls", "none"}},
       kSmtpName,
       2525,
       "false",
       false,
       true,
       false,
       ""},
      {"certificate checked against the host name", with({{"tls", "require-starttls"}}),
       "wrong.test", 2525, "true", true, false, false, "Failed: alert not sent with err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    SmtpServer smtp(dir_, c.server);
    auto& n = makeNotifier({redirect(c.host, c.port, smtp.port())});
    settings([&](settings::Settings& s) {
      emailSettings(s);
      s.smtpServerName = c.host;
      s.smtpPort = c.port;
      s.smtpTLS = c.smtpTLS;
      s.smtpUsername = c.login ? kUser : "";
      s.smtpPwd = c.login ? kPassword : "";
      s.thisEmailOnF = true;
    });
    n.handleAlerting(evaluation::makeAlert("OK", "MAJOR", "", "system mem", "mem 91.00", "", {}));
    drain();
    auto got = smtp.received();
    if (c.delivered) {
      ASSERT_EQ(got.messages.size(), 1u) << log_.joined();
      EXPECT_EQ(got.messages[0]["tls"], c.overTls);
      EXPECT_EQ(got.messages[0]["rcpt_tos"], json::array({"ops@example.test"}));
      EXPECT_TRUE(log_.contains("sendAlertEmail - [system mem] [ops@example.test] Success"));
      if (c.login) {
        ASSERT_EQ(got.auths.size(), 1u);
        EXPECT_EQ(got.auths[0]["tls"], c.overTls);
      }
    } else {
      EXPECT_EQ(got.messages.size(), 0u);
      // A password never crosses a connection that the client could not secure.
      EXPECT_EQ(got.auths.size(), 0u);
      EXPECT_TRUE(
          log_.contains("sendAlertEmail - [system mem] [ops@example.test] Failed: alert "
                        "not sent with err"));
      EXPECT_TRUE(log_.contains(c.error));
    }
    notifier_.reset();
  }
}

TEST_F(ChannelsTest, EmailIsRetriedOnce) {
  struct Case {
    int failFirst;
    size_t messages;
  };
  for (const Case c : {Case{1, 1}, Case{2, 0}}) {
    SCOPED_TRACE(c.failFirst);
    log_.clear();
    json o = starttlsWithLogin();
    o["fail_first"] = c.failFirst;
    SmtpServer smtp(dir_, o);
    auto& n = makeNotifier({redirect(kSmtpName, 2525, smtp.port())});
    settings([](settings::Settings& s) {
      emailSettings(s);
      s.thisEmailOnF = true;
    });
    n.handleAlerting(evaluation::makeAlert("OK", "MAJOR", "", "system cpu", "cpu 91.00", "", {}));
    drain();
    // Two attempts at most: a message refused twice is not sent (the retry may go over the
    // connection the first attempt left open).
    auto got = smtp.received();
    EXPECT_GE(got.connections, 1);
    EXPECT_LE(got.connections, 2);
    EXPECT_EQ(got.messages.size(), c.messages);
    EXPECT_EQ(log_.contains("sendAlertEmail - [system cpu] [ops@example.test] Failed"),
              c.messages == 0);
    notifier_.reset();
  }
}

TEST_F(ChannelsTest, InvalidRecipientOrServerNameSendsNothing) {
  struct Case {
    const char* emailR;
    const char* server;
    const char* error;
  };
  const Case cases[] = {
      {"ops@example.test,", kSmtpName, "invalid recipient address"},
      {"Ops <ops@example.test>", kSmtpName, "invalid recipient address"},
      {"ops@example.test\r\nBcc: x@y.test", kSmtpName, "invalid recipient address"},
      {"ops@example.test", "mail.test/evil", "invalid SMTP server name"},
  };
  SmtpServer smtp(dir_, starttlsWithLogin());
  auto& n = makeNotifier({redirect(kSmtpName, 2525, smtp.port())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.emailR);
    log_.clear();
    settings([&](settings::Settings& s) {
      emailSettings(s);
      s.thisEmailR = c.emailR;
      s.smtpServerName = c.server;
      s.thisEmailOnF = true;
    });
    n.handleAlerting(evaluation::makeAlert("OK", "MAJOR", "", "system cpu", "cpu 91.00", "", {}));
    drain();
    EXPECT_TRUE(log_.contains(c.error));
  }
  EXPECT_EQ(smtp.received().connections, 0);
}

TEST_F(ChannelsTest, SlackTeamsAndPagerDutyReceiveExactRequests) {
  WebServices web(dir_);
  auto& n = makeNotifier(web.connectTo());
  settings([](settings::Settings& s) {
    allChannels(s);
    s.thisSlackOnF = s.thisTeamsOnF = s.thisPdOnF = true;
  });
  n.handleAlerting(evaluation::makeAlert("OK", "MAJOR", "", "process nginx mem",
                                         "mem 81.00 over \"80\"", "", {}));
  drain();

  auto slack = web.slack.requests();
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_EQ(slack[0].method, "POST");
  EXPECT_EQ(slack[0].path, "/api/chat.postMessage");
  EXPECT_EQ(slack[0].header("Host"), "slack.com");
  EXPECT_EQ(slack[0].header("Authorization"), "Bearer xoxb-test-token");
  EXPECT_EQ(slack[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(slack[0].body,
            R"j({"channel":"#ops","text":"Message: Kelvoran - process nginx mem status is MAJOR )j"
            R"j((mem 81.00 over \"80\")"})j");

  auto teams = web.teams.requests();
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].method, "POST");
  EXPECT_EQ(teams[0].path, "/webhookb2/g1@t1/IncomingWebhook/c1/o1");
  EXPECT_EQ(teams[0].header("Host"), "contoso.webhook.office.com");
  EXPECT_EQ(teams[0].header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_FALSE(teams[0].hasHeader("Authorization"));
  EXPECT_EQ(teams[0].body,
            R"({"@type":"MessageCard","@context":"https://schema.org/extensions",)"
            R"("title":"Kelvoran - Monitor process nginx mem's status: MAJOR",)"
            R"("text":"Hello! Alert for monitor: process nginx mem msg: mem 81.00 over \"80\"",)"
            R"("themeColor":"#DF813D"})");

  auto pd = web.pagerDuty.requests();
  ASSERT_EQ(pd.size(), 1u);
  EXPECT_EQ(pd[0].method, "POST");
  EXPECT_EQ(pd[0].path, "/generic/2010-04-15/create_event.json");
  EXPECT_EQ(pd[0].header("Host"), "events.pagerduty.com");
  EXPECT_EQ(pd[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(pd[0].hasHeader("Authorization"));
  EXPECT_EQ(
      pd[0].body,
      R"({"service_key":"pd-integration-key","event_type":"trigger",)"
      R"("description":"Monitor process nginx mem's status: MAJOR / msg: mem 81.00 over \"80\""})");

  for (const char* who : {"sendMsgSlack", "sendMsgTeams", "sendMsgPagerDuty"}) {
    EXPECT_TRUE(log_.contains(std::string(who) + " - [process nginx mem] Success: alert sent"));
    EXPECT_TRUE(log_.contains("==> " + std::string(who) + " - [process nginx mem]"));
    EXPECT_TRUE(log_.contains("handleNotifications - [process nginx mem] - " + std::string(who) +
                              " status: MAJOR / msg: mem 81.00 over"));
  }
  EXPECT_FALSE(log_.contains("xoxb-test-token"));
  EXPECT_FALSE(log_.contains("pd-integration-key"));
}

TEST_F(ChannelsTest, ServiceAnswersDecideSuccess) {
  struct Case {
    json slack, teams, pd;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {answer(200, R"({"ok":false,"error":"channel_not_found"})"),
       answer(299),
       answer(400),
       {"sendMsgSlack - [t] Failed: alert not sent with err channel_not_found",
        "sendMsgTeams - [t] Failed: alert not sent with err error on notification: 299",
        "sendMsgPagerDuty - [t] Failed: alert not sent with err HTTP Status Code: 400"}},
      {answer(200, R"({"ok":true,"ts":"1"})"),
       answer(298),
       answer(200, "{}"),
       {"sendMsgSlack - [t] Success: alert sent", "sendMsgTeams - [t] Success: alert sent",
        "sendMsgPagerDuty - [t] Success: alert sent"}},
      {answer(500, "oops"),
       answer(200),
       answer(202),
       {"sendMsgSlack - [t] Failed: alert not sent with err", "sendMsgTeams - [t] Success",
        "sendMsgPagerDuty - [t] Failed: alert not sent with err HTTP Status Code: 202"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    log_.clear();
    WebServices web(dir_, c.slack, c.teams, c.pd);
    auto& n = makeNotifier(web.connectTo());
    settings([](settings::Settings& s) {
      allChannels(s);
      s.thisSlackOnF = s.thisTeamsOnF = s.thisPdOnF = true;
    });
    n.handleAlerting(evaluation::makeAlert("OK", "MINOR", "", "t", "m", "", {}));
    drain();
    EXPECT_EQ(web.slack.requests().size(), 1u);
    EXPECT_EQ(web.teams.requests().size(), 1u);
    EXPECT_EQ(web.pagerDuty.requests().size(), 1u);
    for (const auto& l : c.lines) EXPECT_TRUE(log_.contains(l)) << l;
    notifier_.reset();
  }
}

TEST_F(ChannelsTest, TeamsOnlyPostsToMicrosoftWebhookAddresses) {
  // A stand-in that would answer for the other host: the address check must stop the post first.
  FakeServer other(dir_, {{"/", answer(200, "1")}}, testPki().certFile, testPki().keyFile);
  auto& n = makeNotifier({redirect("localhost", 443, other.port())});
  settings([](settings::Settings& s) {
    s.thisTeamsWH = "https://localhost/webhookb2/g1@t1/IncomingWebhook/c1/o1";
    s.thisTeamsOnF = true;
  });
  n.handleAlerting(evaluation::makeAlert("OK", "MINOR", "", "t", "m", "", {}));
  drain();
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_TRUE(
      log_.contains("sendMsgTeams - [t] Failed: alert not sent with err invalid ms teams "
                    "webhook url"));
}

TEST(TeamsWebhookURL, OnlyMicrosoft365IncomingWebhooks) {
  const std::pair<const char*, bool> cases[] = {
      {"https://outlook.office.com/webhook/a@b/IncomingWebhook/c/d", true},
      {"https://outlook.office365.com/webhook/a@b/IncomingWebhook/c/d", true},
      {"https://contoso.webhook.office.com/webhookb2/a@b/IncomingWebhook/c/d", true},
      {"https://Contoso.Webhook.Office.com/webhook/x", true},
      {"http://outlook.office.com/webhook/x", false},
      {"https://outlook.office.com/webhook/", false},
      {"https://outlook.office.com/other/x", false},
      {"https://outlook.office.com.evil.test/webhook/x", false},
      {"https://evil.test/outlook.office.com/webhook/x", false},
      {"https://user@outlook.office.com/webhook/x", false},
      {"https://outlook.office.com:8443/webhook/x", false},
      {"https://a.b.webhook.office.com/webhookb2/x", false},
      {"https://webhook.office.com/webhookb2/x", false},
      {"https://contoso.webhook.office.com/webhookb2/x y", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(isTeamsWebhookURL(url), ok) << url;
}

// Which channels one alert reaches, by switches and settings. Every channel is configured and
// has a stand-in; the script counts its runs.
TEST_F(ChannelsTest, SwitchesAndSettingsGateEachChannel) {
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> edit;
    const char* result;  // the status-change result of the alert
    size_t email, slack, teams, pd, script;
  };
  auto allF = [](settings::Settings& s) {
    s.thisEmailOnF = s.thisSlackOnF = s.thisTeamsOnF = s.thisPdOnF = s.thisScriptOnF = true;
  };
  auto allSC = [](settings::Settings& s) {
    s.thisEmailOnSC = s.thisSlackOnSC = s.thisTeamsOnSC = s.thisPdOnSC = s.thisScriptOnSC = true;
  };
  const Case cases[] = {
      {"only emailOnSC, status change", [](auto& s) { s.thisEmailOnSC = true; },
       "status_has_changed", 1, 0, 0, 0, 0},
      {"recurring alert, only change switches", allSC, "status_has_not_changed", 0, 0, 0, 0, 0},
      {"recurring alert, failure switches", allF, "status_has_not_changed", 1, 1, 1, 1, 1},
      {"both switches, status change",
       [&](auto& s) {
         allF(s);
         allSC(s);
       },
       "status_has_changed", 2, 2, 2, 2, 2},
      {"smtpEnabled TRUE",
       [&](auto& s) {
         allF(s);
         s.smtpEnabled = "TRUE";
       },
       "", 0, 1, 1, 1, 1},
      {"smtpEnabled yes",
       [&](auto& s) {
         allF(s);
         s.smtpEnabled = "yes";
       },
       "", 0, 1, 1, 1, 1},
      {"no recipients",
       [&](auto& s) {
         allF(s);
         s.thisEmailR = "";
       },
       "", 0, 1, 1, 1, 1},
      {"Slack channel without token",
       [&](auto& s) {
         allF(s);
         s.thisSlackTok = "";
       },
       "", 1, 0, 1, 1, 1},
      {"Slack token without channel",
       [&](auto& s) {
         allF(s);
         s.thisSlackChan = "";
       },
       "", 1, 0, 1, 1, 1},
      {"no Teams webhook, no PagerDuty key",
       [&](auto& s) {
         allF(s);
         s.thisTeamsWH = "";
         s.thisPdAPI = "";
       },
       "", 1, 1, 0, 0, 1},
  };
  const fs::path counter = dir_ / "count.sh";
  const fs::path runs = dir_ / "runs";
  std::ofstream(counter) << "#!/bin/sh\necho \"$1\" >> " << runs.string() << "\n";
  ::chmod(counter.c_str(), 0755);

  SmtpServer smtp(dir_, starttlsWithLogin());
  WebServices web(dir_);
  auto connectTo = web.connectTo();
  connectTo.push_back(redirect(kSmtpName, 2525, smtp.port()));
  auto& n = makeNotifier(connectTo);
  // What each server has received before the current case.
  size_t mailsBefore = 0, slackBefore = 0, teamsBefore = 0, pdBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fs::remove(runs);
    settings([&](settings::Settings& s) {
      s = settings::Settings{};
      allChannels(s);
      c.edit(s);
    });
    n.handleAlerting(evaluation::makeAlert("OK", "CRITICAL", c.result, "process nginx cpu",
                                           "cpu 97.50", counter.string() + " $status",
                                           {{"$status", "CRITICAL"}}));
    drain();
    auto allMails = smtp.received().messages;
    auto allSlack = web.slack.requests();
    const std::vector<json> mails(allMails.begin() + mailsBefore, allMails.end());
    const std::vector<testing_support::Received> slack(allSlack.begin() + slackBefore,
                                                       allSlack.end());
    EXPECT_EQ(mails.size(), c.email);
    EXPECT_EQ(slack.size(), c.slack);
    EXPECT_EQ(web.teams.requests().size() - teamsBefore, c.teams);
    EXPECT_EQ(web.pagerDuty.requests().size() - pdBefore, c.pd);
    mailsBefore = allMails.size();
    slackBefore = allSlack.size();
    teamsBefore = web.teams.requests().size();
    pdBefore = web.pagerDuty.requests().size();
    std::string ran = fs::exists(runs) ? readFile(runs) : "";
    EXPECT_EQ(static_cast<size_t>(std::count(ran.begin(), ran.end(), '\n')), c.script) << ran;
    if (c.script > 0) {
      EXPECT_TRUE(ran.starts_with("CRITICAL\n"));
      EXPECT_TRUE(log_.contains(
          "handleNotifications - [process nginx cpu] - actionOnS outCmd: , errCmd: , exitCode: 0"));
    }
    if (std::string(c.name) == "only emailOnSC, status change") {
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_EQ(
          mails[0]["html"],
          "<html><body><p>Hello!</p><p>Message: process nginx cpu status has changed from "
          "OK to CRITICAL: cpu 97.50</p><hr><p><i>Sent by Kelvoran</i></p></body></html>\r\n");
    }
    if (std::string(c.name) == "both switches, status change") {
      // One message as it is, one with the status-change text.
      ASSERT_EQ(slack.size(), 2u);
      std::vector<std::string> bodies = {slack[0].body, slack[1].body};
      std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies[0],
                R"j({"channel":"#ops","text":"Message: Kelvoran - process nginx cpu status is )j"
                R"j(CRITICAL (cpu 97.50)"})j");
      EXPECT_EQ(bodies[1],
                R"j({"channel":"#ops","text":"Message: Kelvoran - process nginx cpu status is )j"
                R"j(CRITICAL (process nginx cpu status has changed from OK to CRITICAL: cpu )j"
                R"j(97.50)"})j");
    }
  }
}

TEST_F(ChannelsTest, ASleepingScriptDelaysNoMessage) {
  SmtpServer smtp(dir_, starttlsWithLogin());
  WebServices web(dir_);
  auto connectTo = web.connectTo();
  connectTo.push_back(redirect(kSmtpName, 2525, smtp.port()));
  auto& n = makeNotifier(connectTo);
  settings([](settings::Settings& s) {
    allChannels(s);
    s.thisScriptActionTInt = 900;
    s.thisEmailOnF = s.thisTeamsOnF = s.thisScriptOnF = true;
  });
  // Five alerting processes, each with a script that sleeps far longer than a message takes.
  for (int i = 0; i < 5; ++i) {
    n.handleAlerting(evaluation::makeAlert("OK", "CRITICAL", "", "process p" + std::to_string(i),
                                           "cpu 97.50", "/bin/sleep 600", {}));
  }
  // Every e-mail arrives and every Teams delivery ends (the stand-in makes its TLS handshakes one
  // after the other, which on a loaded machine can take longer than Teams' 5 s limit: that is
  // logged as a failure, but it is not a wait for the scripts).
  auto teamsEnded = [&] {
    int ended = 0;
    for (int i = 0; i < 5; ++i) {
      const std::string who = "sendMsgTeams - [process p" + std::to_string(i) + "] ";
      ended += log_.contains(who + "Success") || log_.contains(who + "Failed");
    }
    return ended;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while ((smtp.received().messages.size() < 5 || teamsEnded() < 5) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(smtp.received().messages.size(), 5u) << log_.joined();
  EXPECT_EQ(teamsEnded(), 5) << log_.joined();
  EXPECT_GE(web.teams.requests().size(), 1u);
  // All of that while every script still sleeps.
  EXPECT_FALSE(log_.contains("actionOnS"));
  const auto scripts = engine_->stats().kinds[static_cast<size_t>(delivery::Kind::script)];
  EXPECT_EQ(scripts.submitted, 5u);
  EXPECT_EQ(scripts.answered + scripts.failed, 0u);
}

}  // namespace
}  // namespace ardentis::notify
