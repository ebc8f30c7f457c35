// Settings changes over HTTP against a started agent: real store, real server on 127.0.0.1, real
// tokens, real schedulers (under a fake clock, so no job fires on its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "ardentis/agent.h"
#include "ardentis/api/api_fixture.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/setting_routes.h"
#include "ardentis/api/users.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/jobs.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/push.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/text.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/test_agent.h"

namespace ardentis::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using api::testing::Response;
using api::testing::send;

using testsupport::readFile;

// 2023-11-14T22:13:20Z, the fake clock's start.
const system_clock::time_point kNow{milliseconds{1700000000000}};

// Fixture holding one agent per test, with its own temporary install directory, store, server and
// two logged-in accounts. Tests push or update settings over HTTP, then compare the places a
// change can land: the encrypted record in the store, the in-memory holder, the two schedulers,
// the logger and the files under data.
class ApplyTest : public ::testing::Test {
 protected:
  // The order matters: the agent is built on pointers to the store, holder and key, initstart
  // needs that agent, the router needs the issuers, and the logins at the end go through the
  // running server.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; dir_ takes a
    // copy of the finished path before tmpl goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "ardentis-apply-XXXXXX").string();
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
    ASSERT_TRUE(service::initRuntime(dir_, logger_).has_value());
    service::InitialUsers users;
    users.adminPassword = "adminpw";
    users.adminXMVPassword = "viewerpw";
    service::InitHooks hooks;
    // initstart receives the scheduler start as a hook, so here it starts just the two schedulers
    // of this agent.
    hooks.startSchedulers = [this] {
      agent_->myCron.start();
      agent_->myCronDiscovery.start();
    };
    ASSERT_TRUE(service::initstart(*agent_, users, hooks).has_value());
    // Set after initstart so that each test begins at Trace. The record() below also carries
    // "trace", which lets later tests detect an unwanted level change.
    logger_.setLevel(Level::Trace);
    discovery::gocronTask(*agent_, {}, {}, milliseconds(0));

    issuers_ = api::buildIssuers(dir_, clock_, logger_, api::storeUserLookup(*agent_));
    router_ = api::routerAPI(*agent_, issuers_);
    server_ = std::make_unique<api::testing::RunningServer>(*router_);
    // These are real logins, so both need the server that was started one line earlier. An empty
    // token means the login failed, and the assertions below stop the test there.
    adminToken_ = login("admin", "adminpw");
    viewerToken_ = login("adminXMV", "viewerpw");
    ASSERT_FALSE(adminToken_.empty());
    ASSERT_FALSE(viewerToken_.empty());
  }
  // Tears down in reverse order of use: the server goes first so no request can reach a dead
  // agent, then the agent that points at the store, then the store, and last the directory the
  // store was opened in.
  void TearDown() override {
    server_.reset();
    agent_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  std::string login(const std::string& user, const std::string& pwd) {
    nlohmann::json body = {{"username", user}, {"password", pwd}};
    auto r = send(server_->port,
                  {"POST", "/login", body.dump(), {{"Content-Type", "application/json"}}});
    // Any other status becomes an empty token, which SetUp turns into a fatal failure instead of a
    // JSON parse error here.
    if (r.status != 200) return "";
    return nlohmann::json::parse(r.body)["token"];
  }

  Response call(const std::string& method, const std::string& target, const std::string& body,
                const std::string& contentType = "application/json", std::string token = "") {
    // An empty token stands for the administrator's, so this helper cannot send a request without
    // credentials. The parameter is taken by value because it is overwritten here.
    if (token.empty()) token = adminToken_;
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    // An empty content type sends no such header at all; UnreadableFormsAreRefused relies on this
    // for its second case.
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return send(server_->port, {method, target, body, headers});
  }

  Response push(const Configuration& c) { return call("POST", "/setsetting", c.toJson()); }

  // A complete record as the webserver pushes it.
  static Configuration record() {
    // All values are texts, as in the pushed JSON. The five automatic switches are off, so pushing
    // this unchanged leaves no automatic threshold job; a test changes the fields it is about and
    // keeps the rest as a known baseline.
    Configuration c;
    c.name = "web-01";
    c.state = "true";
    c.sched = "1MIN";
    c.logLevel = "trace";
    c.processes = "nginx";
    c.ports = "80";
    c.backupInterval = "24";
    c.nbDaysBackup = "168";
    c.maxSize = "10";
    c.maxBackups = "5";
    c.maxAge = "28";
    c.logCompress = "false";
    c.discoCapInterval = "5";
    c.discoCPUGFixedThreshCri = "90";
    c.discoPAutoThresholdRange = "168";
    c.discoPAutoThreshCri = "3";
    c.discoPAutoThreshMaj = "2";
    c.discoPAutoThreshMin = "1";
    // Walks the five automatic threshold switches through pointers to members, so c.*sw is a
    // different field on each pass.
    for (std::string Configuration::*sw :
         {&Configuration::discoCPUPAutoThreshold, &Configuration::discoMEMPAutoThreshold,
          &Configuration::discoSWAPPAutoThreshold, &Configuration::discoIostatReadPAutoThreshold,
          &Configuration::discoIostatWritePAutoThreshold}) {
      c.*sw = "false";
    }
    c.discoCPUPFixedThreshCri = "95";
    c.emailOnF = "true";
    c.notifyStatus = "major";
    c.notifyAfter = "2";
    c.tags = "prod";
    c.webserver = "https://ws.example:8443";
    return c;
  }

  std::string storedRecord() {
    // Returns the decrypted text, or an empty string when no record is stored. Tests compare two
    // of these results to prove that a refused request left the record as it was.
    std::string enc = store_->getKey("discovery", "setting", "setting");
    if (enc.empty()) return "";
    return crypto::decrypt(enc, key_.get(), logger_);
  }
  std::string cronKey(const std::string& key) { return store_->getKey("discovery", "cron", key); }

  // Declared first, so the zone is set before the other members are built and restored after they
  // are destroyed. The expected times, such as 02:00, hold only in UTC.
  testsupport::ScopedTz zone_{"UTC"};  // schedules are read in local time
  std::string dir_;
  Logger logger_;
  // Must stay below logger_, because it is constructed from it and has to be destroyed before it.
  testsupport::LogCapture log_{logger_};
  common::FakeClock clock_{kNow};
  std::unique_ptr<store::Store> store_;
  SettingsHolder holder_;
  crypto::KeyHolder key_;
  std::optional<testsupport::TestAgent> agent_;
  api::Issuers issuers_;
  std::unique_ptr<api::Router> router_;
  // Must stay below router_, because the server is built on a reference to that router.
  std::unique_ptr<api::testing::RunningServer> server_;
  std::string adminToken_;
  std::string viewerToken_;
};

const std::string kPushed = "\"Success: new setting correctly pushed!\"";

// Runs a sequence of pushes on one agent, so each step starts from the state the previous one
// left. The rows cannot be reordered without changing the expected IDs.
TEST_F(ApplyTest, DiscoveryJobFollowsScheduleAndState) {
  // A fresh agent (no record yet) has no discovery job.
  EXPECT_TRUE(agent_->myCronDiscovery.entryIds().empty());
  // One push and the state expected after it. The scheduler's entry and the ID in the store are
  // both listed because they have to agree after every step.
  struct Step {
    const char* state;
    const char* sched;
    std::vector<int> jobs;  // discovery scheduler entries after the push
    const char* stored;     // the cron record's "discovery" value ("" when absent)
    std::optional<system_clock::time_point> next;
  };
  // IDs are not reused: job 1 is replaced by 2, the identical push keeps 2, and after the removal
  // the next job is 3. Times are aligned to the clock rather than counted from the push: from
  // 22:13:20 the next full minute is 40 s away and the next multiple of five minutes 100 s away.
  const Step steps[] = {
      {"true", "1MIN", {1}, "1", kNow + 40s},        // 22:14:00
      {"true", "5MIN", {2}, "2", kNow + 100s},       // 22:15:00
      {"true", "5MIN", {2}, "2", kNow + 100s},       // identical: nothing changes
      {"false", "5MIN", {}, "", std::nullopt},       // removed
      {"true", "1H", {3}, "3", kNow + 46min + 40s},  // 23:00:00
      {"true", "2MIN", {}, "", std::nullopt},        // unknown code: removed, not added
      {"pending", "1MIN", {}, "", std::nullopt},     // nothing stored: nothing to remove
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.state) + " " + step.sched);
    Configuration c = record();
    c.state = step.state;
    c.sched = step.sched;
    auto r = push(c);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kPushed);
    EXPECT_EQ(agent_->myCronDiscovery.entryIds(), step.jobs);
    EXPECT_EQ(cronKey("discovery"), step.stored);
    // Steps without a job have no next run, and jobs.at(0) would throw on their empty list.
    if (step.next) {
      EXPECT_EQ(agent_->myCronDiscovery.nextRun(step.jobs.at(0)), *step.next);
    }
    auto s = holder_.get();
    // Memory takes over the pushed state and schedule even when no job results: after the sixth
    // step thisSched is "2MIN" although the scheduler is empty.
    EXPECT_EQ(s->thisState, step.state);
    EXPECT_EQ(s->thisSched, step.sched);
  }
  EXPECT_TRUE(log_.contains(
      "handleSetSetting - oldSched 1H / thisSched: 2MIN / oldState true / newState true"));
  EXPECT_TRUE(log_.contains(
      "handleSetSetting - [discovery] [Job] Failed: cron job not created with error:"));
  EXPECT_TRUE(log_.contains("handleSetSetting - [discovery] [2] Success: get the cronID"));
}

TEST_F(ApplyTest, AutomaticThresholdJobIsRebuiltAndRecomputedAtOnce) {
  // Swap samples of nginx for the immediate recomputation: 10 and 30 MiB.
  auto db = store_->getDB("process");
  ASSERT_TRUE(db);
  // The samples are written straight into the process database in one transaction, before the
  // push, because the push itself triggers the computation that reads them. A returned error ends
  // the update and fails the assertion around it.
  ASSERT_TRUE((*db)->update([&](store::Tx& tx) -> store::Status {
    // The evaluation creates the item's baseline bucket with its first samples.
    if (auto item = tx.createBucketIfMissing(std::vector<std::string>{"baseline", "nginx"});
        !item) {
      return std::unexpected(item.error());
    }
    auto b = tx.createBucketIfMissing({"perf", "nginx", "swap"});
    if (!b) return std::unexpected(b.error());
    // Two samples are enough for a standard deviation. The first put is checked on its own, since
    // only the second one's status is returned.
    if (auto st = b->put("1000", R"({"s":"OK","y":10})"); !st) return st;
    return b->put("2000", R"({"s":"OK","y":30})");
  }));

  Configuration c = record();
  // One switch out of five is enough to create the job.
  c.discoSWAPPAutoThreshold = "true";  // only the swap switch
  ASSERT_EQ(push(c).body, kPushed);
  const std::string first = cronKey("autoProcessThreshold");
  ASSERT_FALSE(first.empty());
  const int firstId = std::stoi(first);
  // 22:13:20 plus 3 h 46 min 40 s is 02:00:00. The fake clock has not moved, so the baseline read
  // next cannot come from this scheduled run; it comes from the push.
  EXPECT_EQ(agent_->myCron.nextRun(firstId), kNow + 3h + 46min + 40s);  // 02:00 the next day
  auto baseline =
      evaluation::getBaseline(evaluation::contextOf(*agent_), "process", "nginx", "swap");
  ASSERT_TRUE(baseline) << baseline.error().message;
  auto b = nlohmann::json::parse(*baseline);
  // The mean of 10 and 30 is 20 and the squared deviations sum to 100 + 100 = 200. Dividing by n -
  // 1 = 1 gives a variance of 200, so sdev is about 14.14. With the factors 3 and 1 of the record,
  // critical is about 62.43 and minor about 34.14.
  const double sdev = std::sqrt(200.0);
  EXPECT_NEAR(b.at("critical").get<double>(), 20 + 3 * sdev, 0.01);
  EXPECT_NEAR(b.at("minor").get<double>(), 20 + 1 * sdev, 0.01);
  EXPECT_FALSE(log_.contains("compute with error"));

  // Every push rebuilds it: the old job goes, a new one is stored.
  ASSERT_EQ(push(c).body, kPushed);
  const std::string second = cronKey("autoProcessThreshold");
  ASSERT_FALSE(second.empty());
  // Unlike the discovery job, which survives an identical push, this one gets a new ID each time.
  EXPECT_NE(second, first);
  // This scheduler also holds other jobs, so the test counts single IDs instead of comparing the
  // whole list.
  auto ids = agent_->myCron.entryIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), firstId), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::stoi(second)), 1);

  // All switches off: no job, no key.
  ASSERT_EQ(push(record()).body, kPushed);
  EXPECT_EQ(cronKey("autoProcessThreshold"), "");
  ids = agent_->myCron.entryIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::stoi(second)), 0);
  EXPECT_EQ(ids.size(), 4u);  // the housekeeping jobs of the start
}

TEST_F(ApplyTest, LogLevelIsAppliedAtOnce) {
  Configuration c = record();
  // Sent in upper case to show that the holder keeps the lower-case form while the logger gets the
  // matching level.
  c.logLevel = "WARNING";
  ASSERT_EQ(push(c).body, kPushed);
  EXPECT_EQ(logger_.level(), Level::Warning);
  EXPECT_EQ(holder_.get()->logLevel, "warning");
  c.logLevel = "verbose";  // unknown: the level stays
  // An unknown level does not make the push fail; the reply is still the success text and the
  // logger stays at Warning from the push before.
  ASSERT_EQ(push(c).body, kPushed);
  EXPECT_EQ(logger_.level(), Level::Warning);
}

TEST_F(ApplyTest, TwoProcessNamesGiveTwoListLinesAndTwoThresholdObjects) {
  Configuration c = record();
  // One comma-separated text fans out to three places: a line per name in the list file, an object
  // per name in the threshold file, and the parsed list in memory, all in the order given.
  c.processes = "nginx,mysqld";
  c.ports = "80,3306";
  ASSERT_EQ(push(c).body, kPushed);
  EXPECT_EQ(readFile(dir_ + "/data/process_list.txt"), "nginx\nmysqld\n");
  EXPECT_EQ(readFile(dir_ + "/data/port_list.txt"), "80\n3306\n");
  auto doc = nlohmann::ordered_json::parse(readFile(dir_ + "/data/process_thresholds.json"));
  const auto& list = doc.at("procThresholds");
  // Fatal on purpose, since the lines below index the first two elements.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].contains("nginx"));
  EXPECT_TRUE(list[1].contains("mysqld"));
  EXPECT_EQ(holder_.get()->processList, (std::vector<std::string>{"nginx", "mysqld"}));
}

TEST_F(ApplyTest, NonObjectPushIsRefusedBeforeStoring) {
  ASSERT_EQ(push(record()).body, kPushed);
  const std::string before = storedRecord();
  // Covers a JSON array, broken JSON, an empty body and a JSON string. The first and last parse
  // without error, so a check that stops at valid syntax would let them through.
  for (const std::string body : {"[1]", "not json", "", "\"text\""}) {
    auto r = call("POST", "/setsetting", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(storedRecord(), before) << body;
  }
}

// The form fields of the update, encoded either way.
std::string urlEncoded(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Letters, digits and three punctuation marks pass unchanged, a space becomes a plus, and other
  // bytes become a percent sign with two hex digits: say "hi" turns into say+%22hi%22. The loop
  // uses unsigned char because isalnum is undefined for negative values, which bytes above 127
  // would be as plain char.
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
        out += static_cast<char>(ch);
      } else if (ch == ' ') {
        out += '+';
      } else {
        // Room for the percent sign, two hex digits and the terminating zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  return out;
}

std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& boundary) {
  // Text before the first delimiter is not part of the form, so a reader has to skip it.
  std::string out = "preamble\r\n";
  for (const auto& [k, v] : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
           "\r\n";
  }
  // A file part follows the fields. Values are written raw in this encoding, so the quotes and
  // line break of the description travel unescaped.
  out += "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"upload\"; "
         "filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nignored\r\n";
  return out + "--" + boundary + "--\r\n";
}

// Sends the same fields in both encodings and expects identical results. The update changes the
// record, the files and the values in memory, but the job and log level set up by the preceding
// push must survive.
TEST_F(ApplyTest, FormUpdateWritesTheRecordAndFilesButLeavesJobsAndLogger) {
  // The values are picked to show conversions: an empty location falls back to the name, "big" is
  // not a number and becomes 0, "ERROR" is lowered, and "7.5" comes back as "7.50".
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "web-02"},
      {"location", ""},
      {"description", "say \"hi\" \\ <ok> & more\nline"},
      {"ip", "10.0.0.9"},
      {"state", "false"},
      {"sched", "5MIN"},
      {"logLevel", "ERROR"},
      {"maxSize", "big"},
      {"backupInterval", "12"},
      {"logCompress", "true"},
      {"processes", "a,b"},
      {"ports", "22"},
      {"smtpPort", "25"},
      {"discoCapInterval", "7.5"},
      {"discoCPUGFixedThreshCri", "91"},
      {"discoMEMPAutoThreshold", "true"},
      {"discoCPUPFixedThreshCri", "97"},
      {"tags", "blue"},
  };
  struct Encoding {
    const char* name;
    std::string contentType;
    std::string body;
  };
  // The boundary itself begins with four dashes, so delimiter lines start with six. It is quoted
  // in the content type below, so the quotes must be stripped before matching.
  const std::string boundary = "----b0undary7MA4YWxk";
  const Encoding encodings[] = {
      {"urlencoded", "application/x-www-form-urlencoded", urlEncoded(fields)},
      {"multipart", "multipart/form-data; boundary=\"" + boundary + "\"",
       multipart(fields, boundary)},
  };
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.name);
    // Resets the record, job and schedule, so the second encoding starts from the same point as
    // the first and not from the result of the earlier round.
    ASSERT_EQ(push(record()).body, kPushed);
    const auto jobs = agent_->myCronDiscovery.entryIds();
    ASSERT_EQ(jobs.size(), 1u);

    auto r = call("POST", "/updateSetting", e.body, e.contentType);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "\"Success: setting updated\"");

    // The record reads back through GET /setting with the same texts.
    auto got = call("GET", "/setting", "");
    auto my = nlohmann::ordered_json::parse(got.body);
    // MyData is a text that itself holds JSON, hence the second parse. The ordered type keeps the
    // keys in document order, which the checks further down depend on.
    auto rec = nlohmann::ordered_json::parse(my.at("MyData").get<std::string>());
    EXPECT_EQ(rec["description"], "say \"hi\" \\ <ok> & more\nline");
    EXPECT_EQ(rec["location"], "web-02");  // empty location: the name
    EXPECT_EQ(rec["user"], "admin");
    EXPECT_EQ(rec["group"], "admin");
    EXPECT_EQ(rec["lastUpdate"], "2023-11-14 22:13");
    EXPECT_EQ(rec["maxSize"], "0");
    EXPECT_EQ(rec["logLevel"], "error");
    EXPECT_EQ(rec["state"], "false");
    EXPECT_EQ(rec["sched"], "5MIN");
    EXPECT_EQ(rec["discoCapInterval"], "7.50");
    EXPECT_EQ(rec["discoCPUGFixedThreshCri"], "91.00");
    // Not among the sent fields: the "3" of the earlier record is kept but written back with two
    // decimals, whereas the fixed process threshold below gets six.
    EXPECT_EQ(rec["discoPAutoThreshCri"], "3.00");
    EXPECT_EQ(rec["discoMEMPAutoThreshold"], "true");
    EXPECT_EQ(rec["discoCPUPFixedThreshCri"], "97.000000");
    // The end point as the agent holds it in memory (a push does not change it).
    EXPECT_EQ(rec["webserver"], holder_.get()->thisWebserver);
    // The listed keys first, in order, then the previous record's other keys in their order.
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> head = {
        "user", "group", "lastUpdate", "name",       "nbDaysBackup", "backupInterval",
        "ip",   "port",  "state",      "typeServer", "location",     "description"};
    // Guards the next line, where stepping the iterator past the end of a shorter list would be
    // undefined.
    ASSERT_GT(keys.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);
    // Gives the position of a key in the record, so order can be tested by comparing indexes. A
    // missing key yields keys.size().
    auto at = [&](const std::string& k) {
      return std::find(keys.begin(), keys.end(), k) - keys.begin();
    };
    EXPECT_EQ(at("webserver") + 1, at("integratorEndPoint"));
    EXPECT_LT(at("emailOnF"), at("smtpEnabled"));
    EXPECT_EQ(rec["emailOnF"], "true");
    EXPECT_EQ(keys.back(), "pagerDutyAPIKey");

    // Values and files changed; the jobs, the remembered schedule and the logger did not.
    auto s = holder_.get();
    // The record now says "5MIN" and "false", yet memory still names the schedule and state of the
    // job that is really running.
    EXPECT_EQ(s->thisSched, "1MIN");
    EXPECT_EQ(s->thisState, "true");
    EXPECT_EQ(s->maxSize, 0);
    EXPECT_EQ(s->smtpPort, 25);
    EXPECT_EQ(s->processList, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s->thisDiscoMemPAutoThreshold);
    EXPECT_EQ(agent_->myCronDiscovery.entryIds(), jobs);
    // The record's level is now "error", but only a push hands the level to the logger, so it
    // stays at Trace.
    EXPECT_EQ(logger_.level(), Level::Trace);
    EXPECT_EQ(readFile(dir_ + "/data/process_list.txt"), "a\nb\n");
    EXPECT_EQ(readFile(dir_ + "/data/port_list.txt"), "22\n");
    auto sys = nlohmann::json::parse(readFile(dir_ + "/data/system_thresholds.json"));
    // The number comparison ignores the integer or floating type, so 91 and 91.0 are equal here.
    EXPECT_EQ(sys.at("cpu_thresholds").at("critical"), 91);
    EXPECT_TRUE(log_.contains("updateSetting - Please check parameter 'maxSize':"));

    // The credentials are no longer followed by "state": setsmtp leaves the record alone.
    const std::string stored = storedRecord();
    auto smtp = call("POST", "/setsmtp", R"({"smtpPwd":"new$1","smtpPort":"587"})");
    EXPECT_EQ(smtp.status, 200u);
    EXPECT_EQ(smtp.body, kPushed);
    EXPECT_EQ(storedRecord(), stored);
    EXPECT_EQ(holder_.get()->smtpPwd, "new$1");
  }
}

TEST_F(ApplyTest, UnreadableFormsAreRefused) {
  ASSERT_EQ(push(record()).body, kPushed);
  const std::string before = storedRecord();
  struct Case {
    const char* contentType;
    const char* body;
  };
  // The rows are, in order: a wrong type, no type, an invalid escape, a truncated escape, a
  // multipart type without a boundary, a part whose headers never end, a part with no closing
  // delimiter, and a body in which the boundary never appears.
  const Case cases[] = {
      {"application/json", R"({"name":"x"})"},
      {"", "name=x"},
      {"application/x-www-form-urlencoded", "name=%zz"},
      {"application/x-www-form-urlencoded", "name=x%4"},
      {"multipart/form-data", "--x\r\n\r\nv\r\n--x--"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\""},
      {"multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
      {"multipart/form-data; boundary=x", "no boundary here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " | " + c.body);
    auto r = call("POST", "/updateSetting", c.body, c.contentType);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("Content-Type"), api::kTextType);
    // rfind with start position 0 can match only at the beginning, so this tests the prefix and
    // leaves the reason after it free to vary by case.
    EXPECT_EQ(r.body.rfind("Failed: could not read the form: ", 0), 0u) << r.body;
    EXPECT_EQ(storedRecord(), before);
  }
}

// The viewer has a valid token, so these refusals are about the role and not the login. Both
// routes answer 401, but with different messages.
TEST_F(ApplyTest, ViewerIsRefusedOnTheAdminRoutes) {
  ASSERT_EQ(push(record()).body, kPushed);
  const std::string before = storedRecord();
  auto r = call("GET", "/api/setting", "", "", viewerToken_);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"code":401,"message":"You don't have the rights to perform this action"})");
  // The body is well formed, so the refusal cannot be blamed on its content.
  r = call("PATCH", "/api/updateSetting", R"({"name":"x"})", "application/json", viewerToken_);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"code":401,"message":"Permission denied"})");
  EXPECT_TRUE(log_.contains(
      "apiUpdateSetting - [adminXMV][viewer] You don't have the rights to perform this action"));
  EXPECT_EQ(storedRecord(), before);
}

TEST_F(ApplyTest, AdministratorsUpdateKeepsTheRestOfTheRecord) {
  ASSERT_EQ(push(record()).body, kPushed);
  auto bad = call("PATCH", "/api/updateSetting", "[1]");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(
      bad.body,
      R"({"code":400,"message":"Failed to update probe settings, missing required input values"})");

  // Mixes accepted values with ones that need handling: the empty location becomes the name, "x"
  // becomes 0, "1" becomes "true", and the quote in the description must survive JSON encoding.
  // The processes entry is expected to be ignored.
  nlohmann::ordered_json body = {
      {"name", "web-03"},   {"location", ""},        {"maxSize", "x"},
      {"maxAge", "9"},      {"maxBackups", "4"},     {"logLevel", "DEBUG"},
      {"logCompress", "1"}, {"nbDaysBackup", "336"}, {"backupInterval", "6"},
      {"state", "true"},    {"processes", "zz"},     {"description", "d\"q"}};
  auto r = call("PATCH", "/api/updateSetting", body.dump());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"code":200,"message":"Success to update pelorin settings"})");
  auto rec = nlohmann::ordered_json::parse(call("GET", "/api/setting", "").body);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The expected leading keys in exact order; the keys kept from the previous record come after
  // these.
  const std::vector<std::string> listed = {
      "user",      "group",      "lastUpdate", "name",       "nbDaysBackup", "backupInterval",
      "ip",        "port",       "state",      "typeServer", "location",     "description",
      "logLevel",  "maxBackups", "maxAge",     "maxSize",    "logCompress",  "sched",
      "processes", "ports",      "tags",       "webserver"};
  ASSERT_GT(keys.size(), listed.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + listed.size()), listed);
  EXPECT_EQ(rec["processes"], "nginx");  // from the pushed record, not the body
  EXPECT_EQ(rec["maxSize"], "0");
  EXPECT_EQ(rec["logCompress"], "true");
  EXPECT_EQ(rec["description"], "d\"q");
  // Thresholds and switches of the previous record are kept.
  EXPECT_EQ(rec["discoCPUPFixedThreshCri"], "95");
  EXPECT_EQ(rec["emailOnF"], "true");
  auto s = holder_.get();
  EXPECT_EQ(s->location, "web-03");
  EXPECT_EQ(s->maxAge, 9);
  EXPECT_EQ(s->nbDaysBackup, 336);
  EXPECT_EQ(s->thisProcesses, "nginx");
  EXPECT_TRUE(log_.contains("apiUpdateSetting - Please check parameter 'maxSize':"));
  // The body asked for "DEBUG", but this route does not touch the running logger either.
  EXPECT_EQ(logger_.level(), Level::Trace);
}

// Records A and B differ in every value a reader checks; a snapshot or an evaluation that mixed
// them would show a value of one with the name of the other.
struct Variant {
  // cpuCri is the threshold as pushed and cpuCriText the same number with two decimals, "11" and
  // "11.00", as posts carry it. processCount must match the number of names in processes.
  std::string name, sched, processes, tags, cpuCri, cpuCriText;
  size_t processCount;
};
const Variant kA{"A", "1MIN", "a1,a2", "tagA", "11", "11.00", 2};
const Variant kB{"B", "5MIN", "b1", "tagB", "22", "22.00", 1};

// Collects the integrator posts of an evaluation and drops alerts. The mutex covers both adding
// and taking posts.
class RecordingDispatcher : public evaluation::Dispatcher {
 public:
  void dataSent2Integrator(evaluation::IntegratorPost post) override {
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(post));
  }
  void handleAlerting(evaluation::AlertRequest) override {}
  std::vector<evaluation::IntegratorPost> take() {
    std::lock_guard lock(mu_);
    // Hands over the posts and leaves an empty list, so a round never sees posts of the round
    // before.
    return std::exchange(posts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<evaluation::IntegratorPost> posts_;
};

// The main thread alternates two records while four threads read through the holder, the
// evaluation and HTTP. A reader may see either record, but every value it checks must belong to
// the same one.
TEST_F(ApplyTest, ReadersNeverSeeAMixOfTwoPushes) {
  auto recordOf = [](const Variant& v) {
    Configuration c = record();
    c.name = v.name;
    c.sched = v.sched;
    c.processes = v.processes;
    c.tags = v.tags;
    c.discoCPUPFixedThreshCri = v.cpuCri;
    c.integratorEndPoint = "http://127.0.0.1:9/" + v.name;
    return c;
  };
  // Pushed before the readers start; the settings of a fresh agent match neither variant and would
  // be counted as a mix.
  ASSERT_EQ(push(recordOf(kA)).body, kPushed);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, snapshots{0}, evaluations{0}, reports{0};
  // Reader threads count mismatches in an atomic, and the main thread asserts on the total once
  // after joining them.
  auto check = [&](bool ok) {
    if (!ok) ++mixed;
  };
  // Compares raw values from config with the ones derived from them, such as the split process
  // list and the numeric threshold, so a snapshot in which one half was updated before the other
  // fails.
  auto matches = [](const Settings& s, const Variant& v) {
    return s.config.name == v.name && s.thisSched == v.sched && s.thisProcesses == v.processes &&
           s.processList.size() == v.processCount && s.thisTags == v.tags &&
           s.config.integratorEndPoint == s.integratorEndPoint &&
           common::formatFixed(s.thisDiscoCpuPFixedThreshCri, 2) == v.cpuCriText;
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = holder_.get();
        check(matches(*s, kA) || matches(*s, kB));
        ++snapshots;
      }
    });
  }
  // Evaluations on one snapshot each: every post carries that snapshot's tags and thresholds.
  readers.emplace_back([&] {
    RecordingDispatcher dispatcher;
    const std::string metrics =
        R"({"processMetrics":[{"pid":1,"name":"a1","CPUPercent":5},{"pid":2,"name":"b1","CPUPercent":5}],)"
        R"("systemMetrics":{"cpu":{"CPUPercent":1},"memory":{"UsedPercent":1}}})";
    while (!done) {
      // The evaluation and the expected variant below must come from this one snapshot; a second
      // get() could rightly return the other record and give a false mismatch.
      auto s = holder_.get();
      auto es = evaluationSettings(*s);
      evaluation::evaluateDiscoveryData(evaluation::contextOf(*agent_), es, dispatcher, metrics);
      const Variant& v = s->config.name == "A" ? kA : kB;
      int seen = 0;
      for (const auto& post : dispatcher.take()) {
        check(post.tags == v.tags);
        // The metrics contain a1 and b1, and just one of them is watched in either variant: a1
        // under A, b1 under B. Tags are checked on all posts, the threshold on the cpu posts of
        // that process.
        if (post.metric == "cpu" && post.item.starts_with(v.name == "A" ? "a" : "b")) {
          check(post.thresholdCritical == v.cpuCriText);
          ++seen;
        }
      }
      // Without this, a round that produced no matching post would pass with nothing checked.
      check(seen >= 1);
      ++evaluations;
    }
  });
  // Report requests over HTTP: the stored record is always one whole push.
  readers.emplace_back([&] {
    while (!done) {
      auto r = call("GET", "/setting", "");
      // Parsing with exceptions off yields a discarded value on bad input, so an unreadable record
      // ends up as a counted mismatch below instead of an exception that would end the program
      // from this thread.
      auto reply = nlohmann::json::parse(r.body, nullptr, false);
      auto rec = nlohmann::json::parse(reply.value("MyData", ""), nullptr, false);
      if (!rec.is_object()) {
        check(false);
      } else {
        const Variant& v = rec.value("name", "") == "A" ? kA : kB;
        check(rec.value("processes", "") == v.processes && rec.value("tags", "") == v.tags &&
              rec.value("discoCPUPFixedThreshCri", "") == v.cpuCri);
      }
      ++reports;
    }
  });

  for (int i = 0; i < 40; ++i) {
    // Even rounds push B and odd ones A, so the first push already changes the record and the
    // last, i = 39, leaves A. The schedules differ too, so the discovery job is replaced every
    // time.
    const Variant& v = i % 2 ? kA : kB;
    auto r = push(recordOf(v));
    EXPECT_EQ(r.body, kPushed);
    // A credentials update between pushes takes the same lock and leaves this record alone.
    if (i % 10 == 0) {
      auto f = call("POST", "/setsmtp", R"({"smtpPwd":"p"})");
      EXPECT_EQ(f.status, 200u);
    }
  }
  // Let each reader finish at least one round after the last push.
  const int s0 = snapshots, e0 = evaluations, r0 = reports;
  while (snapshots == s0 || evaluations == e0 || reports == r0) std::this_thread::sleep_for(1ms);
  // The readers hold references to locals of this test, so they must be stopped and joined before
  // the counters are read and before the scope ends.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(evaluations, 0);
  EXPECT_GT(reports, 0);
  // The last push was A: one discovery job, on A's schedule.
  EXPECT_EQ(holder_.get()->thisSched, "1MIN");
  // After forty replacements exactly one job may remain, and the ID in the store must be that
  // job's; a leftover entry or a stale key would show here.
  EXPECT_EQ(agent_->myCronDiscovery.entryIds().size(), 1u);
  EXPECT_EQ(cronKey("discovery"), std::to_string(agent_->myCronDiscovery.entryIds().at(0)));
}

}  // namespace
}  // namespace ardentis::settings
