// Registration with a fake webserver (a real HTTP/HTTPS server on 127.0.0.1): the record as
// posted, the status words, the certificate uploads and the ping.
#include "ardentis/registration/registration.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ardentis/settings/push.h"
#include "ardentis/settings/settings.h"
#include "fake_server.h"
#include "support.h"
#include "support/files.h"

using namespace ardentis::registration;
using ardentis::Config;
using testing_support::CapturedLogger;
using testing_support::closedPort;
using testing_support::FakeServer;
using testing_support::TempDir;

namespace {

using testsupport::readFile;

// The registration record's members in their order, as the webserver expects them.
const std::vector<std::string> kRecordKeys = {"name",
                                              "os",
                                              "typeServer",
                                              "nbDaysBackup",
                                              "backupInterval",
                                              "ip",
                                              "port",
                                              "smtpEnabled",
                                              "smtpServerName",
                                              "smtpPort",
                                              "smtpUsername",
                                              "smtpPwd",
                                              "smtpTLS",
                                              "slackChannel",
                                              "slackToken",
                                              "teamsWebhook",
                                              "pagerDutyAPIKey",
                                              "state",
                                              "typeServer",
                                              "location",
                                              "description",
                                              "logLevel",
                                              "maxBackups",
                                              "maxAge",
                                              "maxSize",
                                              "logCompress",
                                              "sched",
                                              "processes",
                                              "ports",
                                              "discoCapInterval",
                                              "discoCPUGFixedThreshCri",
                                              "discoCPUGFixedThreshMaj",
                                              "discoCPUGFixedThreshMin",
                                              "discoMEMGFixedThreshCri",
                                              "discoMEMGFixedThreshMaj",
                                              "discoMEMGFixedThreshMin",
                                              "discoLoadAvg5minGFixedThreshCri",
                                              "discoLoadAvg5minGFixedThreshMaj",
                                              "discoLoadAvg5minGFixedThreshMin",
                                              "discoFSGFixedThreshCri",
                                              "discoFSGFixedThreshMaj",
                                              "discoFSGFixedThreshMin",
                                              "discoFSGMonitored",
                                              "discoPAutoThresholdRange",
                                              "discoPAutoThreshCri",
                                              "discoPAutoThreshMaj",
                                              "discoPAutoThreshMin",
                                              "discoCPUPAutoThreshold",
                                              "discoMEMPAutoThreshold",
                                              "discoSWAPPAutoThreshold",
                                              "discoIostatReadPAutoThreshold",
                                              "discoIostatWritePAutoThreshold",
                                              "discoCPUPFixedThreshCri",
                                              "discoCPUPFixedThreshMaj",
                                              "discoCPUPFixedThreshMin",
                                              "discoMEMPFixedThreshCri",
                                              "discoMEMPFixedThreshMaj",
                                              "discoMEMPFixedThreshMin",
                                              "discoSWAPPFixedThreshCri",
                                              "discoSWAPPFixedThreshMaj",
                                              "discoSWAPPFixedThreshMin",
                                              "discoIostatReadPFixedThreshCri",
                                              "discoIostatReadPFixedThreshMaj",
                                              "discoIostatReadPFixedThreshMin",
                                              "discoIostatWritePFixedThreshCri",
                                              "discoIostatWritePFixedThreshMaj",
                                              "discoIostatWritePFixedThreshMin",
                                              "tags",
                                              "webserver",
                                              "emailOnF",
                                              "emailR",
                                              "emailOnSC",
                                              "slackOnF",
                                              "slackOnSC",
                                              "slackChan",
                                              "slackTok",
                                              "teamsOnF",
                                              "teamsOnSC",
                                              "teamsWH",
                                              "pdOnF",
                                              "pdOnSC",
                                              "pdAPI",
                                              "scriptOnF",
                                              "scriptOnSC",
                                              "scriptAction",
                                              "scriptActionT",
                                              "notifyStatus",
                                              "notifyAfter"};

// Every configuration key holds "<key>-v" except the ones a test sets.
Config fullConfig() {
  // A distinct value per key makes a member that was filled from the wrong field visible in the
  // comparison. k.field is a pointer to member, so the loop reaches every entry of configKeys()
  // without naming it.
  Config c;
  for (const auto& k : ardentis::configKeys()) c.*(k.field) = std::string(k.key) + "-v";
  c.HTTPS = "false";
  // A plain address is registered as it stands. Text that does not parse as an address would be
  // replaced by the host's own.
  c.ip = "10.0.0.5";
  // The port has to be a number to survive. "smtpPort-v" from the loop would not be one, and the
  // test with an empty configuration shows "abc" turning into "0".
  c.smtpPort = "2525";
  // Blanks and tabs around the commas have to go: this list is registered as "nginx,sshd,cron",
  // and the ports below as "80,443".
  c.processes = "nginx, sshd ,\tcron";
  c.ports = " 80, 443";
  // The quotes, angle brackets, ampersand and line feed each need escaping in the record.
  // expectedRecord() spells out the escaped form by hand.
  c.description = "a \"quoted\" <b>&</b> text\n";
  const char* flags[] = {"emailOnF",  "emailOnSC", "slackOnF", "slackOnSC", "teamsOnF",
                         "teamsOnSC", "pdOnF",     "pdOnSC",   "scriptOnF", "scriptOnSC"};
  // The pointer from configField() is used unchecked, so each name in the list must be a real
  // configuration key. "T" is one of the spellings Go's ParseBool accepts and is registered as
  // "true".
  for (const char* f : flags) *ardentis::configField(c, f) = "T";
  // "0" is a valid spelling of false, so it becomes "false" without a complaint, unlike "yes"
  // below.
  c.emailOnSC = "0";
  c.slackOnF = "yes";  // invalid: registered as "false" and logged
  c.teamsOnF = "";     // empty: "false", not logged
  return c;
}

// What the record must hold for fullConfig() (Go's string escaping).
std::string expectedRecord(const Config& c, const std::string& endPoint) {
  // Starts from the raw configuration values and then overwrites those the record changes, so the
  // loop must come before the assignments. A record key found in neither yields an empty string
  // through operator[], which shows up as a mismatch and not as an error here.
  std::map<std::string, std::string> v;
  for (const auto& k : ardentis::configKeys()) v[std::string(k.key)] = c.*(k.field);
  v["os"] = "linux";
  v["typeServer"] = "pelorin";
  // The record's "port" member carries the configuration's PortAPI value.
  v["port"] = c.PortAPI;
  // The four "-w" values come from ctx.working as set in SetUp(). Their different suffix tells
  // them apart from the configured "-v" values, which the record also holds under names such as
  // slackChan.
  v["slackChannel"] = "chan-w";
  v["slackToken"] = "tok-w";
  v["teamsWebhook"] = "hook-w";
  v["pagerDutyAPIKey"] = "pd-w";
  v["state"] = "pending";
  v["processes"] = "nginx,sshd,cron";
  v["ports"] = "80,443";
  v["webserver"] = endPoint;
  v["emailOnF"] = "true";
  v["emailOnSC"] = "false";
  v["slackOnF"] = "false";
  v["slackOnSC"] = "true";
  v["teamsOnF"] = "false";
  v["teamsOnSC"] = "true";
  v["pdOnF"] = "true";
  v["pdOnSC"] = "true";
  v["scriptOnF"] = "true";
  v["scriptOnSC"] = "true";
  // These two are fixed expectations, not the "-v" values of the loop. An empty configuration is
  // expected to register the same pair.
  v["notifyStatus"] = "major";
  v["notifyAfter"] = "2";
  v["description"] = "a \\\"quoted\\\" \\u003cb\\u003e\\u0026\\u003c/b\\u003e text\\n";
  // The text is joined by hand because a JSON object type would merge the two "typeServer" members
  // and could reorder the rest. Both copies read the same map entry, so both hold "pelorin".
  std::string out = "{";
  for (size_t i = 0; i < kRecordKeys.size(); ++i) {
    if (i) out += ",";
    out += "\"" + kRecordKeys[i] + "\":\"" + v[kRecordKeys[i]] + "\"";
  }
  return out + "}";
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The holder has no client yet. Tests fill it with useClient() after adjusting ctx.outbound.
    ctx.client = &holder;
    ctx.logger = &log.logger;
    ctx.outbound.installDir = dir.path / "install";
    ctx.outbound.localIP = "192.0.2.7";
    ctx.outbound.localHostname = "web01";
    ctx.outbound.keyBits = 2048;
    // Positional: Slack channel, Slack token, Teams webhook, PagerDuty key. expectedRecord()
    // repeats these literals, so change both together.
    ctx.working = {"chan-w", "tok-w", "hook-w", "pd-w"};
    // The record is noted before failStore is looked at, so a refused store still leaves its
    // record in the list. The error text only has to be non-empty to a reader; the tests check the
    // log line around it.
    ctx.storeSettingsRecord = [this](const std::string& r) -> std::expected<void, std::string> {
      stored.push_back(r);
      if (failStore) return std::unexpected("disk full");
      return {};
    };
    ctx.out = &printed;
    // Creates the "install" folder as well, since create_directories makes missing parents.
    std::filesystem::create_directories(certificatesFolder(ctx.outbound.installDir));
  }
  // Builds the client from ctx.outbound as it is at this moment, so settings such as https must be
  // changed before the call. A failed ASSERT leaves only this helper, not the test that called it;
  // the test would go on with an empty holder.
  void useClient() {
    auto c = initRestClient(ctx.outbound, log.logger);
    ASSERT_TRUE(c) << c.error();
    holder.set(*c);
  }

  TempDir dir;
  CapturedLogger log;
  ClientHolder holder;
  RegistrationContext ctx;
  // Records handed to storeSettingsRecord, in call order.
  std::vector<std::string> stored;
  // Set to true to make the next store calls fail with "disk full".
  bool failStore = false;
  // Receives what the code under test writes to ctx.out, so a test can compare it.
  std::ostringstream printed;
};

}  // namespace

TEST_F(Registration, PostsTheRecordByteForByteAfterStoringIt) {
  // The blank in front and the line feed behind are there to be trimmed: the status must come back
  // as "Success".
  FakeServer server(dir.path, {{"/selfRegister", {{"body", " Success\n"}}}});
  useClient();
  Config c = fullConfig();
  auto r = selfRegister(ctx, c, server.endPoint());
  EXPECT_EQ(r.status, "Success");
  EXPECT_EQ(r.name, "name-v");
  EXPECT_EQ(r.scheme, "http://");
  EXPECT_EQ(r.endPoint, server.endPoint());
  // The request log is written by another process, so the test polls for it. On a timeout
  // waitFor() returns what it has, and the size check below reports it.
  auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/selfRegister");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // One expected text serves for both the posted body and the stored record, which proves the two
  // are identical down to the last byte.
  const std::string want = expectedRecord(c, server.endPoint());
  EXPECT_EQ(got[0].body, want);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], want);
  // Valid JSON whose duplicated member is there twice.
  EXPECT_TRUE(nlohmann::json::accept(got[0].body));
  // The 88 counts "typeServer" twice, at its two places in the list. A member added to the record
  // needs a new entry in the list and a new count here.
  EXPECT_EQ(kRecordKeys.size(), 88u);
  // The logged message has its inner quotes escaped, so the search text needs a literal backslash
  // before each quote around yes.
  EXPECT_TRUE(
      log.contains("selfRegister - Please check parameter 'slackOnF': "
                   "strconv.ParseBool: parsing \\\"yes\\\": invalid syntax"));
  EXPECT_FALSE(log.contains("'teamsOnF'"));
  // Secrets of the record never reach the log.
  EXPECT_FALSE(log.contains("smtpPwd-v"));
  // "tok-w" is the working Slack token from SetUp(), which is part of the posted record.
  EXPECT_FALSE(log.contains("tok-w"));
}

TEST_F(Registration, EmptyConfigurationTakesHostValuesAndDefaults) {
  FakeServer server(dir.path, {{"/selfRegister", {{"body", "Success"}}}});
  useClient();
  Config c;
  // Not a number, so the record must carry "0" instead of the text.
  c.smtpPort = "abc";
  c.ip = "10.0.0.5:80";  // not an IP address: the host's own is registered
  auto r = selfRegister(ctx, c, server.endPoint());
  EXPECT_EQ(r.status, "Success");
  EXPECT_EQ(r.name, "web01");
  auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Values are looked up by name here; the order and the duplicated member are covered by the byte
  // comparison in the previous test.
  auto j = nlohmann::ordered_json::parse(got[0].body);
  // The host name fills both the name and the location when neither is configured.
  EXPECT_EQ(j["name"], "web01");
  EXPECT_EQ(j["ip"], "192.0.2.7");
  // PortAPI gets no default on this path, so an empty setting is registered as an empty string.
  EXPECT_EQ(j["port"], "");
  EXPECT_EQ(j["smtpPort"], "0");
  EXPECT_EQ(j["location"], "web01");
  EXPECT_EQ(j["sched"], "1MIN");
  EXPECT_EQ(j["discoIostatWritePFixedThreshMin"], "999999999999999.00");
  EXPECT_EQ(j["discoIostatReadPAutoThreshold"], "true");
  EXPECT_EQ(j["discoIostatWritePAutoThreshold"], "true");
  EXPECT_EQ(j["notifyStatus"], "major");
  EXPECT_EQ(j["notifyAfter"], "2");
  EXPECT_EQ(j["state"], "pending");
  EXPECT_EQ(j["emailOnF"], "false");
}

// The record registered from an empty configuration (defaults applied) is the first settings
// record of an installation: the agent's start and a webserver pushing it back unchanged must
// both find a valid value for every setting, so neither logs a complaint.
TEST_F(Registration, FirstRecordLoadsAndPushesWithoutComplaint) {
  Config c;
  // Defaults have to be applied first, because the record is built directly here instead of
  // through selfRegister().
  ardentis::applyDefaults(c, "web01");
  const std::string record =
      buildRegistrationRecord(c, "web01", "192.0.2.7", "", ctx.working, log.logger);
  ardentis::settings::Configuration parsed;
  std::vector<ardentis::settings::RecordEntry> entries;
  // Fills both the parsed configuration and the list of entries; loading at start needs the two
  // together.
  ASSERT_TRUE(ardentis::settings::decodeConfiguration(record, parsed, &entries));
  const auto atStart =
      ardentis::settings::loadSettingsAtStart(parsed, entries, log.logger, "initstart");
  // Pushes the very configuration that was just loaded on top of the resulting settings, as a
  // webserver returning the record unchanged would.
  const auto pushed = ardentis::settings::applyPush(parsed, atStart, log.logger);
  // The captured log belongs to this test alone, so the scan covers building, loading and pushing
  // at once. Only lines at error level count as complaints.
  for (const auto& line : *log.lines) {
    EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
  }
  EXPECT_EQ(atStart.thisNotifyStatus, "major");
  // The record holds these settings as strings; after loading, "2" is the number 2 and "true" is a
  // bool.
  EXPECT_EQ(atStart.thisNotifyAfter, 2);
  EXPECT_TRUE(atStart.thisDiscoIostatReadPAutoThreshold);
  EXPECT_TRUE(pushed.thisDiscoIostatReadPAutoThreshold);
  EXPECT_TRUE(pushed.thisDiscoIostatWritePAutoThreshold);
  EXPECT_EQ(pushed.thisNotifyAfter, 2);
}

TEST_F(Registration, StatusWords) {
  // Each case pairs a server reply with the expected status word. With a good status the trimmed
  // body is the word, even when it is empty. With 403 or 500 the result is "Failed", and the 403
  // case sends "Success" as its body to prove that the status code wins over the text.
  struct Case {
    const char* name;
    nlohmann::json route;
    std::string want;
  } cases[] = {
      {"accepted", {{"body", "Success"}}, "Success"},
      {"other reply text", {{"body", " Already registered "}}, "Already registered"},
      {"empty body", {{"body", ""}}, ""},
      {"refused", {{"status", 403}, {"body", "Success"}}, "Failed"},
      {"server error", {{"status", 500}, {"body", "oops"}}, "Failed"},
  };
  useClient();
  for (const auto& c : cases) {
    // A new server per case gets its own port and request log, and its process is killed at the
    // end of each round. The one shared client serves them all.
    FakeServer server(dir.path, {{"/selfRegister", c.route}});
    EXPECT_EQ(selfRegister(ctx, Config{}, server.endPoint()).status, c.want) << c.name;
  }
  // Unreachable webserver, and an empty end point (a URL without host).
  auto r = selfRegister(ctx, Config{}, "127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(r.status, "Failed");
  EXPECT_TRUE(log.contains("selfRegister - Failed to reach the webserver http://127.0.0.1:"));
  // Config{} names no webserver either, so there is nothing to fall back on.
  EXPECT_EQ(selfRegister(ctx, Config{}, "").status, "Failed");
}

TEST_F(Registration, StoreFailureSendsNothing) {
  FakeServer server(dir.path, {{"/selfRegister", {{"body", "Success"}}}});
  useClient();
  // The record has to be stored before it is posted; a failure here must therefore end the
  // registration before the network is touched.
  failStore = true;
  EXPECT_EQ(selfRegister(ctx, Config{}, server.endPoint()).status, "Failed");
  EXPECT_TRUE(log.contains("selfRegister - Failed to update setting"));
  // Reads the log once instead of calling waitFor(1), which would sit out its whole minute for a
  // request that must not come.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Registration, ConfiguredWebserverIsUsedWithoutEndPoint) {
  FakeServer server(dir.path, {{"/selfRegister", {{"body", "Success"}}}});
  useClient();
  Config c;
  // With an empty end point argument the configured webserver takes over, and the result must
  // report that address as the one used.
  c.webserver = server.endPoint();
  auto r = selfRegister(ctx, c, "");
  EXPECT_EQ(r.status, "Success");
  EXPECT_EQ(r.endPoint, server.endPoint());
  // at(0) throws and fails the test if no request arrived in time, where operator[] would read
  // past the end.
  auto j = nlohmann::json::parse(server.waitFor(1).at(0).body);
  EXPECT_EQ(j["webserver"], server.endPoint());
}

TEST_F(Registration, HttpsRegistrationAndCertificateUploadTrustTheFolder) {
  // Passing the certificate and its key to FakeServer hands both on to the script, which then
  // serves HTTPS.
  auto [cert, key] = testing_support::writeServerCertificate(dir.path);
  FakeServer server(
      dir.path,
      {{"/selfRegister", {{"body", "Success"}}}, {"/selfRegisterCert", {{"body", "Success\n"}}}},
      cert, key);
  // Must come before useClient(), which reads it when it builds the client.
  ctx.outbound.https = true;
  useClient();  // makes the agent certificate; the webserver's is not trusted yet
  Config c;
  c.HTTPS = "true";
  // The blank and the slash test the escaping of the name in the upload URL: "web 01/a" must
  // become "web%2001%2Fa". A bare slash would split the name into two path segments.
  c.name = "web 01/a";
  // The handshake fails on the unknown certificate, yet the scheme is still reported as https.
  auto refused = selfRegister(ctx, c, server.endPoint());
  EXPECT_EQ(refused.status, "Failed");
  EXPECT_EQ(refused.scheme, "https://");

  // Putting the certificate in the folder is not enough for a client that already exists; the
  // reload below makes it take effect.
  ASSERT_TRUE(writeCertFile(ctx.outbound, "webserver.pem",
                            testing_support::serverCertificate().certificatePem));
  reloadCertificates(holder, ctx.outbound, log.logger, ReloadCaller::getCertFile);
  auto r = selfRegister(ctx, c, server.endPoint());
  EXPECT_EQ(r.status, "Success");
  // The upload takes its name, scheme and end point from the registration result, so the two calls
  // reach the same webserver.
  EXPECT_EQ(selfRegisterCert(ctx, r.name, r.scheme, r.endPoint), "Success");
  auto got = server.waitFor(2);
  // Exactly two: the refused attempt broke off before any HTTP request was sent, so index 0 is the
  // accepted registration and index 1 the upload.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/selfRegisterCert/pelorin/web%2001%2Fa");
  EXPECT_EQ(got[1].body, readFile(agentCertificatePath(ctx.outbound.installDir)));
  // hasHeader() is used because header() returns an empty string both for a missing header and for
  // an empty one.
  EXPECT_FALSE(got[1].hasHeader("Authorization"));
  // The log shows the name as configured, not its percent-encoded form.
  EXPECT_TRUE(
      log.contains("selfRegisterCert - Send the certificate of the component web 01/a "
                   "successfully to webserver " +
                   server.endPoint()));
}

TEST_F(Registration, CertificateUploadReplyIsReturnedWhateverTheStatus) {
  FakeServer server(dir.path, {{"/selfRegisterCert", {{"status", 500}, {"body", " Denied \n"}}}});
  useClient();
  // http mode: no agent certificate exists, so an empty body is sent after a logged failure.
  EXPECT_EQ(selfRegisterCert(ctx, "n", "http://", server.endPoint()), "Denied");
  EXPECT_TRUE(log.contains("selfRegisterCert - Failed to read the certificate file with err:"));
  EXPECT_TRUE(log.contains("selfRegisterCert - Failed to reach the webserver http://" +
                           server.endPoint() + " with err status code 500"));
  auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "");
  // Without any reply the result is an empty string.
  EXPECT_EQ(selfRegisterCert(ctx, "n", "http://", "127.0.0.1:" + std::to_string(closedPort())), "");
}

TEST_F(Registration, NewCertificateCarriesTheBearerTokenButNeverLogsIt) {
  // The component name is the last part of each route, so the names "ok" and "bad" choose between
  // the 201 and the 401 reply.
  FakeServer server(
      dir.path, {{"/selfRegisterNewCert/pelorin/ok", {{"status", 201}, {"body", "Success"}}},
                 {"/selfRegisterNewCert/pelorin/bad", {{"status", 401}, {"body", "bad token"}}}});
  ctx.outbound.https = false;
  std::filesystem::create_directories(agentCertificatePath(ctx.outbound.installDir).parent_path());
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the upload reads it. It is written by hand because no agent certificate is
  // made in http mode.
  std::ofstream(agentCertificatePath(ctx.outbound.installDir)) << "PEM BYTES\n";
  useClient();
  auto ok = selfRegisterNewCert(ctx, "ok", "http://", server.endPoint(), "s3cr3t-token");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.reply, "Success");
  auto bad = selfRegisterNewCert(ctx, "bad", "http://", server.endPoint(), "s3cr3t-token");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.reply, "bad token");
  // With no answer from a webserver the status stays 0, which no HTTP reply carries.
  auto none = selfRegisterNewCert(ctx, "x", "http://", "127.0.0.1:" + std::to_string(closedPort()),
                                  "s3cr3t-token");
  EXPECT_EQ(none.status, 0);
  auto got = server.waitFor(2);
  // The third call went to a closed port, so this server saw only the first two.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(got[0].body, "PEM BYTES\n");
  const std::string failText = "selfRegisterNewCert - Failed to reach the webserver http://" +
                               server.endPoint() +
                               ". Make sure it is up and running and that the provided token is "
                               "correct.";
  // The match is at the very start of the output, so the accepted upload before it printed
  // nothing.
  EXPECT_TRUE(printed.str().starts_with(failText));  // printed without a line end
  EXPECT_TRUE(log.contains("Error: status code 401"));
  EXPECT_FALSE(log.contains("s3cr3t-token"));
  // The token must stay out of the printed text as well as the log, including after the failed
  // calls.
  EXPECT_EQ(printed.str().find("s3cr3t-token"), std::string::npos);
}

TEST_F(Registration, PingReplyIsExactAndLoggingStopsForGood) {
  // The routes for the empty and the failing reply are reached by adding "/empty" or "/down" to
  // the end point, to which the ping appends "/ping".
  FakeServer server(dir.path, {{"/ping", {{"body", "{\"message\":\"pong\"}\n"}}},
                               {"/empty/ping", {{"body", ""}}},
                               {"/down/ping", {{"status", 503}, {"body", "down"}}}});
  useClient();
  auto before = holder.get();
  EXPECT_EQ(pingWebserver(ctx, server.endPoint()), "{\"message\":\"pong\"}");
  // The reachability client took the shared client's place.
  EXPECT_NE(holder.get(), before);
  // Two retries mean up to three attempts in all.
  EXPECT_EQ(holder.get()->options().retries, 2);
  EXPECT_EQ(holder.get()->options().requestTimeout, std::chrono::seconds(120));
  auto got = server.waitFor(1);
  EXPECT_EQ(got.at(0).method, "GET");
  EXPECT_EQ(got.at(0).header("Content-Type"), "application/json");

  // Counted after the first ping, which is the call that turns the log off. Two more pings and a
  // direct error call must leave the number unchanged.
  size_t lines = log.lines->size();
  EXPECT_EQ(pingWebserver(ctx, server.endPoint() + "/empty"), "");
  // A 503 and an empty body give the same empty string; the body "down" is not passed on.
  EXPECT_EQ(pingWebserver(ctx, server.endPoint() + "/down"), "");
  log.logger.error("anything");
  EXPECT_EQ(log.lines->size(), lines);  // the log output is off for the rest of the process
}

TEST_F(Registration, PingRetriesTwiceOneSecondApart) {
  // The first two requests fail and the third is answered. The holder is still empty here, because
  // the ping brings its own client.
  FakeServer server(dir.path, {{"/ping", {{"fail_first", 2}, {"body", "{\"message\":\"pong\"}"}}}});
  EXPECT_EQ(pingWebserver(ctx, server.endPoint()), "{\"message\":\"pong\"}");
  // One attempt and two retries make three. All of them are over once the ping has returned, so no
  // waiting is needed.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Registration, CollectorFileUploads) {
  FakeServer server(
      dir.path, {{"/discoveryDataFile", {{"body", "ok"}}}, {"/alertsDataFile", {{"body", "ok"}}}});
  // These uploads take a client directly and need neither the context nor its holder.
  Client client(ClientOptions{});
  auto a = postDiscoveryDataFile(client, "http://", server.endPoint(), "web01", "10.0.0.5",
                                 "{\"m\":1}\n");
  auto b = postAlertsDataFile(client, "http://", server.endPoint(), "web01", "[]");
  // Both results must hold a value before the status is read through the arrow below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  auto got = server.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The host name and the address become path segments after the fixed "pelorin" part. The alerts
  // path further down ends with the host name, as that call takes no address.
  EXPECT_EQ(got[0].path, "/discoveryDataFile/pelorin/web01/10.0.0.5");
  // The body arrives unchanged, with its final line feed; only replies are trimmed.
  EXPECT_EQ(got[0].body, "{\"m\":1}\n");
  EXPECT_EQ(got[1].path, "/alertsDataFile/pelorin/web01");
  EXPECT_EQ(got[1].body, "[]");
}
