// The settings endpoints called as route handlers, on a real store in a temporary installation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "ardentis/agent.h"
#include "ardentis/api/http.h"
#include "ardentis/api/setting_routes.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/log/logger.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/push.h"
#include "ardentis/store/store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_agent.h"

namespace ardentis::settings {
namespace {

using api::apiSetting;
using api::apiUpdateSetting;
using api::handleSetSetting;
using api::setsmtp;
using api::setting;
using api::updateSetting;

namespace fs = std::filesystem;
namespace http = api::http;

using testsupport::readFile;

// Builds an agent on a fresh installation directory for each test. The agent is handed pointers to
// the other members, so it is declared last and is destroyed before them.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-endpoints-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string it is given, so it needs a writable
    // buffer and not a temporary.
    dir_ = ::mkdtemp(tmpl.data());
    store_ = std::make_unique<store::Store>(dir_, logger_, clock_);
    agent_.emplace(testsupport::TestAgentParts{
        .installDir = dir_,
        .logger = &logger_,
        .clock = &clock_,
        .store = store_.get(),
        .settings = &holder_,
        .keyEncryption = &key_,
    });
    // The runtime is prepared before initstart runs. A fatal failure here makes gtest skip the
    // test body, so no test runs on a half-built installation.
    ASSERT_TRUE(service::initRuntime(dir_, logger_).has_value());
    service::InitialUsers users;
    users.adminPassword = "a";
    users.adminXMVPassword = "b";
    ASSERT_TRUE(service::initstart(*agent_, users).has_value());
    // The tests look for log lines of several levels, so the level is opened up once startup is
    // over.
    logger_.setLevel(Level::Trace);
  }
  void TearDown() override {
    // The agent goes first because it was given a raw pointer to the store, and the store is
    // closed before its files are deleted.
    agent_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Calls `handler` as the guarded route would, for a caller of `group` whose token expires in
  // `expiresIn` seconds.
  api::Reply call(void (*handler)(Agent&, api::Context&), http::verb method, std::string body,
                  std::string group = "admin", int64_t expiresIn = 900) {
    api::RawRequest req{method, "/x", 11};
    req.body() = std::move(body);
    api::Context ctx(req, "/x", "");
    // The exp claim counts seconds since the epoch. An expiresIn of 0 puts the expiry at the
    // current second, and a negative value puts it in the past.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    auto claims = std::make_shared<const nlohmann::json>(
        nlohmann::json{{"id", "alice"}, {"group", group}, {"exp", now + expiresIn}});
    ctx.setAuth(claims, "alice");
    handler(*agent_, ctx);
    return ctx.reply();
  }

  // Reads the record straight from the store and decrypts it with the fixture's key, bypassing the
  // handlers. It returns "" when nothing is stored, which is how the tests see that a refused push
  // left no record.
  std::string storedRecord() {
    std::string enc = store_->getKey("discovery", "setting", "setting");
    if (enc.empty()) return "";
    return crypto::decrypt(enc, key_.get(), logger_);
  }

  std::string dir_;
  Logger logger_;
  testsupport::LogCapture log_{logger_};
  common::SystemClock clock_;
  std::unique_ptr<store::Store> store_;
  SettingsHolder holder_;
  crypto::KeyHolder key_;
  std::optional<testsupport::TestAgent> agent_;
};

TEST_F(EndpointsTest, SettingBeforeAnyRecordAndWithAnExpiredToken) {
  auto r = call(setting, http::verb::get, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, api::kJsonType);
  EXPECT_EQ(r.body, R"({"UserName":"alice","UserGroup":"admin","MyData":"","MyDataStatus":""})");
  // A token whose expiry equals the current second already counts as expired. The reply then
  // carries "token_expired" in place of both the user and the group.
  r = call(setting, http::verb::get, "", "admin", 0);
  EXPECT_EQ(
      r.body,
      R"({"UserName":"token_expired","UserGroup":"token_expired","MyData":"","MyDataStatus":""})");
}

TEST_F(EndpointsTest, ApiSettingChecksTheCaller) {
  // A group without the rights gets status 401. The body looks like JSON but is sent with the text
  // content type, and the log line names both the user and the group.
  auto r = call(apiSetting, http::verb::get, "", "viewer");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.contentType, api::kTextType);
  EXPECT_EQ(r.body, R"({"code":401,"message":"You don't have the rights to perform this action"})");
  EXPECT_TRUE(log_.contains("apiSetting - [alice][viewer] You don't have the rights"));
  // An expired token of an admin is answered with status 200 and a message in the body, so a
  // client can't tell it from a success by the status alone.
  r = call(apiSetting, http::verb::get, "", "admin", -5);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"code":200,"message":"token expired"})");
  // With valid rights and no record yet, the reply is an empty body and not an empty JSON object.
  r = call(apiSetting, http::verb::get, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
}

// Follows one push through all its effects: the text is stored, the values are parsed and
// published in the holder, the log level changes and the collector files are written. Unreadable
// values don't stop the push.
TEST_F(EndpointsTest, FullPushStoresAppliesAndWritesTheFiles) {
  Configuration c;
  c.name = "web-01";
  c.state = "true";
  c.sched = "5MIN";
  c.processes = "nginx,mysqld";
  c.ports = "80";
  c.logLevel = "WARNING";
  c.maxSize = "abc";
  // An empty interval in a push is reported and becomes 0, although the same empty text read at
  // startup gives 10.
  c.discoCapInterval = "";
  // With the automatic threshold off, the fixed value 98 is what must reach the process threshold
  // file checked below.
  c.discoCPUPAutoThreshold = "false";
  c.discoCPUPFixedThreshCri = "98";
  c.emailR = "undefined";
  c.description = "say \"hi\"";
  const std::string body = c.toJson();
  auto r = call(handleSetSetting, http::verb::post, body);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "\"Success: new setting correctly pushed!\"");
  // The record is kept as the very text that was pushed, not as a fresh serialisation of the
  // parsed values.
  EXPECT_EQ(storedRecord(), body);

  auto s = holder_.get();
  EXPECT_EQ(s->thisState, "true");
  EXPECT_EQ(s->thisSched, "5MIN");
  // "abc" can't be read as a number, so the value falls to 0 and a log line names the key.
  EXPECT_EQ(s->maxSize, 0);
  EXPECT_EQ(s->thisDiscoCapInterval, 0);
  // The word "undefined" sent as a recipient is treated as no recipient.
  EXPECT_EQ(s->thisEmailR, "");
  EXPECT_EQ(s->config.description, "say \"hi\"");
  EXPECT_EQ(logger_.level(), Level::Warning);
  // The push itself set the level to warning, so it is opened up again for the rest of the test.
  logger_.setLevel(Level::Trace);
  EXPECT_TRUE(
      log_.contains("handleSetSetting - Please check parameter 'maxSize'. Make sure value "
                    "makes sense"));
  EXPECT_TRUE(log_.contains("handleSetSetting - Please check parameter 'discoCapInterval'"));

  EXPECT_EQ(readFile(dir_ + "/data/process_list.txt"), "nginx\nmysqld\n");
  EXPECT_EQ(readFile(dir_ + "/data/port_list.txt"), "80\n");
  auto proc = nlohmann::ordered_json::parse(readFile(dir_ + "/data/process_thresholds.json"));
  // There is one array entry per process, in the order of the process list, so nginx is entry 0.
  // Each entry is keyed by the process name.
  ASSERT_EQ(proc.at("procThresholds").size(), 2u);
  EXPECT_EQ(proc["procThresholds"][0]["nginx"]["cpu_thresholds"]["critical"], 98);
  EXPECT_TRUE(fs::exists(dir_ + "/data/system_thresholds.json"));

  // The admins' read returns the pushed text itself.
  auto got = call(apiSetting, http::verb::get, "");
  EXPECT_EQ(got.body, body);
}

TEST_F(EndpointsTest, FullPushRefusesWhatIsNotAnObject) {
  // Two of these are valid JSON, an array and a string, so parsing alone is not enough: the top
  // level has to be an object. The store must stay empty after each refusal.
  for (const std::string body : {"", "[1]", "not json", "\"text\""}) {
    auto r = call(handleSetSetting, http::verb::post, body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(storedRecord(), "") << body;
  }
}

TEST_F(EndpointsTest, FullPushRefusesDeepNestingBeforeStoringIt) {
  Configuration c;
  c.name = "web-01";
  ASSERT_EQ(call(handleSetSetting, http::verb::post, c.toJson()).status, 200u);
  // Kept for comparison, to show that a refused push leaves the earlier record in place.
  const std::string good = storedRecord();
  // An unknown key holding arrays 100000 deep: the body of the reported crash.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The deepest nesting still taken, next to a known key.
  const std::string deepest =
      R"({"name":"web-02","x":)" + std::string(63, '[') + std::string(63, ']') + "}";
  // The outer object counts as a level: 63 arrays inside it make 64, which is accepted, while
  // 100000 arrays make 100001. The cases run in this order so that the refused body is compared
  // with the first record before the accepted one replaces it.
  struct Case {
    const std::string& body;
    unsigned status;
    std::string stored;
  } cases[] = {{deep, 400, good}, {deepest, 200, deepest}};
  for (const auto& k : cases) {
    auto r = call(handleSetSetting, http::verb::post, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(storedRecord(), k.stored);
  }
  EXPECT_TRUE(
      log_.contains("handleSetSetting - refused a settings body that is not a JSON "
                    "object: JSON nested deeper than 64 levels"));
  // The accepted body also reached the live settings, with its unknown key "x" ignored there.
  EXPECT_EQ(holder_.get()->config.name, "web-02");
}

TEST_F(EndpointsTest, NonFiniteNumbersAreRefusedPerKey) {
  Configuration c;
  c.name = "web-01";
  // Common number parsers accept these words, so they need an explicit rule. Both become 0, but
  // the log gives different reasons: invalid syntax for "NaN" and out of range for "Inf".
  c.discoPAutoThreshCri = "NaN";
  c.discoPAutoThreshMaj = "Inf";
  c.discoPAutoThreshMin = "2";
  c.discoCPUGFixedThreshCri = "-Infinity";
  c.discoCPUPAutoThreshold = "true";
  auto r = call(handleSetSetting, http::verb::post, c.toJson());
  EXPECT_EQ(r.status, 200u);
  auto s = holder_.get();
  EXPECT_EQ(s->thisDiscoPAutoThreshCri, 0);
  EXPECT_EQ(s->thisDiscoPAutoThreshMaj, 0);
  // The refusal is per key: the readable "2" beside the two bad values is still applied.
  EXPECT_EQ(s->thisDiscoPAutoThreshMin, 2);
  EXPECT_EQ(s->thisDiscoCpuGFixedThreshCri, 0);
  // Log lines are logfmt: the quotes of the message are escaped.
  EXPECT_TRUE(log_.contains(R"(handleSetSetting - Please check parameter 'discoPAutoThreshCri': )"
                            R"(strconv.ParseFloat: parsing \"NaN\": invalid syntax)"));
  EXPECT_TRUE(log_.contains(R"(handleSetSetting - Please check parameter 'discoPAutoThreshMaj': )"
                            R"(strconv.ParseFloat: parsing \"Inf\": value out of range)"));
  // The host threshold file holds numbers only.
  const std::string system = readFile(dir_ + "/data/system_thresholds.json");
  // JSON has no way to write NaN or infinity, so one such value would make the whole file
  // unreadable to a JSON parser.
  EXPECT_EQ(system.find("nan"), std::string::npos) << system;
  EXPECT_EQ(system.find("inf"), std::string::npos) << system;
  EXPECT_TRUE(nlohmann::json::accept(system)) << system;

  // The form update takes the same rule, and what it writes back holds numbers only.
  api::RawRequest req{http::verb::post, "/x", 11};
  // The request is built by hand because call() sets no content type, and the form reader needs
  // one to decode a body that isn't empty.
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "discoCPUGFixedThreshCri=nan&discoCPUPFixedThreshMaj=inf&discoPAutoThreshCri=5";
  api::Context ctx(req, "/x", "");
  ctx.setAuth(std::make_shared<const nlohmann::json>(nlohmann::json{{"id", "alice"}}), "alice");
  updateSetting(*agent_, ctx);
  EXPECT_EQ(ctx.reply().body, "\"Success: setting updated\"");
  auto record = nlohmann::json::parse(storedRecord());
  // The form update writes numbers back in normalised form, with two decimals for this host
  // threshold and six for the process threshold below. An unreadable number is therefore stored as
  // a formatted zero, not as the submitted text.
  EXPECT_EQ(record["discoCPUGFixedThreshCri"], "0.00");
  EXPECT_EQ(record["discoCPUPFixedThreshMaj"], "0.000000");
}

TEST_F(EndpointsTest, SetsmtpRewritesTheCredentialsInPlace) {
  // The record has a key the settings don't know ("os") and "typeServer" twice. Parsing and
  // serialising it again would lose both, so the new credentials have to be put into the text
  // itself. The old password contains an escaped quote, which must not be taken for the end of the
  // value.
  const std::string record =
      R"({"name":"h","os":"linux","typeServer":"pelorin","nbDaysBackup":"336","backupInterval":"24",)"
      R"("ip":"10.0.0.5","port":"","smtpEnabled":"false","smtpServerName":"","smtpPort":"0",)"
      R"("smtpUsername":"","smtpPwd":"old\"pw","smtpTLS":"","slackChannel":"","slackToken":"",)"
      R"("teamsWebhook":"","pagerDutyAPIKey":"","state":"pending","typeServer":"pelorin"})";
  ASSERT_EQ(call(handleSetSetting, http::verb::post, record).status, 200u);
  // The password holds "$1", which a regular expression replacement would read as a group
  // reference, along with a quote, "<" and "&", which have to be escaped in the record. Keys
  // missing from the body, such as smtpTLS, count as empty texts.
  const std::string body =
      R"({"smtpEnabled":"true","smtpServerName":"mail.example.com","smtpPort":"465",)"
      R"("smtpUsername":"me","smtpPwd":"pa$1ss\"<&","slackToken":"xoxb"})";
  auto r = call(setsmtp, http::verb::post, body);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "\"Success: new setting correctly pushed!\"");
  // Only credential values differ from the pushed record; the surrounding keys, their order and
  // the duplicate stay as they were.
  EXPECT_EQ(
      storedRecord(),
      R"({"name":"h","os":"linux","typeServer":"pelorin","nbDaysBackup":"336","backupInterval":"24",)"
      R"("ip":"10.0.0.5","port":"","smtpEnabled":"true","smtpServerName":"mail.example.com",)"
      R"("smtpPort":"465","smtpUsername":"me","smtpPwd":"pa$1ss\"\u003c\u0026","smtpTLS":"",)"
      R"("slackChannel":"","slackToken":"xoxb","teamsWebhook":"","pagerDutyAPIKey":"",)"
      R"("state":"pending","typeServer":"pelorin"})");
  auto s = holder_.get();
  EXPECT_EQ(s->smtpPort, 465);
  // The live settings get the plain password, while the record holds its escaped form.
  EXPECT_EQ(s->smtpPwd, "pa$1ss\"<&");
  EXPECT_EQ(s->slackToken, "xoxb");
}

TEST_F(EndpointsTest, SetsmtpLeavesOtherRecordShapesAlone) {
  // This record has a single credential key instead of the full run of ten, so there is nothing to
  // replace in its text.
  const std::string record = R"({"name":"h","smtpEnabled":"false","state":"true"})";
  ASSERT_EQ(call(handleSetSetting, http::verb::post, record).status, 200u);
  auto r = call(setsmtp, http::verb::post, R"({"smtpPwd":"new","smtpPort":"x25"})");
  EXPECT_EQ(r.status, 200u);
  // The two copies part ways here: the stored record keeps its old text while the holder takes the
  // new password.
  EXPECT_EQ(storedRecord(), record);
  EXPECT_EQ(holder_.get()->smtpPwd, "new");
  EXPECT_EQ(holder_.get()->smtpPort, 0);
  // The key is logged in lower case here, "smtpport", unlike the "smtpPort" of the request.
  EXPECT_TRUE(
      log_.contains("setsmtp - Please check parameter 'smtpport'. Make sure value makes sense"));
  // A body that is not a JSON object of texts: logged, no reply body, nothing changes.
  r = call(setsmtp, http::verb::post, R"({"smtpPwd":5})");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(log_.contains("setsmtp - unmarshal with error"));
  EXPECT_EQ(holder_.get()->smtpPwd, "new");
}

TEST(RewriteCredentialsTest, MatchesOnlyTheFullSequenceBeforeState) {
  // The values are given by position, in the same order as the ten keys below.
  std::array<std::string, 10> v{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  // The old smtpPwd ends in an escaped backslash followed by an escaped quote. A match that
  // stopped at the first quote character would cut the value short and miss the rest of the run.
  const std::string ten =
      R"("smtpEnabled":"a","smtpServerName":"b","smtpPort":"c","smtpUsername":"d",)"
      R"("smtpPwd":"e\\\"","smtpTLS":"f","slackChannel":"g","slackToken":"h",)"
      R"("teamsWebhook":"i","pagerDutyAPIKey":"j")";
  auto out = rewriteCredentials(R"({"x":"y",)" + ten + R"(,"state":"true"})", v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"x":"y","smtpEnabled":"1","smtpServerName":"2","smtpPort":"3",)"
                  R"("smtpUsername":"4","smtpPwd":"5","smtpTLS":"6","slackChannel":"7",)"
                  R"("slackToken":"8","teamsWebhook":"9","pagerDutyAPIKey":"10","state":"true"})");
  // Two near misses. In the first the run is followed by "tags" and not "state"; in the second it
  // opens the object with no member before it. Both give no result, so the caller can leave the
  // record alone.
  EXPECT_FALSE(rewriteCredentials(R"({"x":"y",)" + ten + R"(,"tags":"t"})", v).has_value());
  EXPECT_FALSE(rewriteCredentials("{" + ten + R"(,"state":"true"})", v).has_value());
}

}  // namespace
}  // namespace ardentis::settings
