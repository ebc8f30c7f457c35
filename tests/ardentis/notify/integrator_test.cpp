// Integrator forwarding against local stand-in integrators, and the routes that manage the
// endpoint list, on a real store.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "ardentis/api/http.h"
#include "ardentis/api/integrators.h"
#include "ardentis/notify/support.h"

namespace ardentis::notify {
namespace {

using namespace notify_testing;
using testing_support::FakeServer;
using json = nlohmann::json;
namespace http = api::http;
using api::checkConnectIntegrators;
using api::delJWTData;
using api::handleCreateJWT4EndPoint;
using api::handleDeleteAllJWT4EndPoint;
using api::handleUpdateJWT4EndPoint;

constexpr const char* kPostPath = "/integrator/data2integratorDisco";

// Builds one element of a route's request body; callers join elements with ";". Going through
// dump() escapes quotes and backslashes, so a token such as t"x\y is still valid JSON.
std::string item(std::string_view name, std::string_view endPoint, std::string_view jwt) {
  return json{{"endPointName", name}, {"endPoint", endPoint}, {"jwt", jwt}}.dump();
}

// The spec example of an evaluated metric: an OK cpu value of 12.5 for nginx.
evaluation::IntegratorPost nginxCpu() {
  // This baseline and kNginxCpuBody describe the same post and must change together. Tests take a
  // copy and alter single fields, so a difference in the body can be put down to the altered
  // field.
  evaluation::IntegratorPost p;
  p.thresholdCritical = "90.00";
  p.thresholdMajor = "80.00";
  p.thresholdMinor = "70.00";
  p.item = "nginx";
  p.alerting = false;
  p.metric = "cpu";
  p.epoch = 1700000000000;
  p.monTTL = "1";
  p.status = "OK";
  // Differs from epoch, so a body that swapped the two times would not match.
  p.since = 1699990000000;
  p.resultStatusChange = "status_has_not_changed";
  // The double alternative of the value is printed with two decimals: 12.5 becomes 12.50 in the
  // body.
  p.value = 12.5;
  p.msg = "cpu 12.50 <= 70.00";
  p.tags = "env:prod";
  return p;
}

void agentSettings(settings::Settings& s) {
  s.thisName = "web1";
  s.location = "paris";
  s.thisEmailR = "ops@example.test";
  s.thisSlackChan = "#ops";
  s.thisSlackTok = "xoxb-1";
  s.thisTeamsWH = "https://contoso.webhook.office.com/webhookb2/a";
  s.thisPdAPI = "pdkey";
  // Each placeholder is replaced when the body is built. For nginxCpu() the result is "/opt/act.sh
  // pelorin web1-cpu-nginx 12.50 agent-host 70.00": $hostname gives the host name passed in, not
  // thisName, which appears only inside $name.
  s.thisScriptAction = "/opt/act.sh $name $value $hostname $thresholdMinor";
  s.thisScriptActionT = "30";
  // This switch has no key of its own in the body. Its effect is that the script text is built
  // although scriptOnSC stays "false".
  s.thisScriptOnF = true;
  // Only the email switch is turned on here, so a body that mixed up the five OnSC flags would
  // show it.
  s.thisEmailOnSC = true;
}

constexpr const char* kNginxCpuBody =
    R"({"{#DISPLAYNAME}":"pelorin web1 cpu nginx","{#NAME}":"web1-cpu-nginx",)"
    R"("name":"web1-cpu-nginx","shortname":"web1-cpu-nginx","metric":"cpu",)"
    R"("hostname":"agent-host","timestampEpoch":1700000000000,"{#LOCATION}":"paris",)"
    R"("location":"paris","{#PROBE}":"agent-host","probe":"agent-host","ttl":"1",)"
    R"("{#STATUS}":"OK","status":"OK","statusInt":"0","{#MONTYPE}":"discovery","value":12.50,)"
    R"("tags":"env:prod","{#MSG}":"cpu 12.50 \u003c= 70.00","msg":"cpu 12.50 \u003c= 70.00",)"
    R"("emailR":"ops@example.test","slackChan":"#ops","slackTok":"xoxb-1",)"
    R"("teamsWH":"https://contoso.webhook.office.com/webhookb2/a","pdAPI":"pdkey",)"
    R"("scriptAction":"/opt/act.sh pelorin web1-cpu-nginx 12.50 agent-host 70.00",)"
    R"("scriptActionT":"30","alerting":"false","emailOnSC":"true","slackOnSC":"false",)"
    R"("teamsOnSC":"false","pdOnSC":"false","scriptOnSC":"false","since":1699990000000,)"
    R"("resSC":"status_has_not_changed"})";

class IntegratorTest : public AgentFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only the override, so the base set-up has to be called by hand. It comes
    // first so that agentSettings is laid over whatever the base prepares.
    AgentFixture::SetUp();
    settings(agentSettings);
  }
  /// Runs a route handler as the server does; a deferred reply is waited for. `deferred` tells
  /// whether the handler returned before its reply was complete.
  api::Reply call(void (*handler)(Agent&, api::Context&), http::verb method, std::string body,
                  bool* deferred = nullptr) {
    // The handler is called directly, so no routing takes place and "/x" is only a filler path.
    api::RawRequest req{method, "/x", 11};
    req.body() = std::move(body);
    api::Context ctx(req, "/x", "");
    // Sharing the promise makes the lambda copyable and keeps the promise alive as long as some
    // copy of the sink exists, even on another thread.
    auto promise = std::make_shared<std::promise<api::Reply>>();
    auto future = promise->get_future();
    // The sink has to be in place before the handler runs, because a deferred reply may be
    // completed while the handler is still returning. It may fire only once: a second set_value
    // would throw.
    ctx.setReplySink([promise](api::Reply r) { promise->set_value(std::move(r)); });
    handler(*agent_, ctx);
    if (deferred != nullptr) *deferred = ctx.deferred();
    // A reply that was not deferred is already complete in ctx, so it is read there without
    // waiting for the sink.
    if (!ctx.deferred()) return ctx.reply();
    // Blocking here also keeps req and ctx, both locals, alive until the deferred reply has
    // arrived.
    return future.get();
  }
  /// dataSent2Integrator, waiting for the outcome of every post.
  IntegratorResult post(const evaluation::IntegratorPost& p) {
    // One promise covers the whole batch, so the callback must run exactly once per call, also
    // when nothing is sent or the list cannot be read. If it never ran, get() would block for
    // ever.
    auto promise = std::make_shared<std::promise<IntegratorResult>>();
    auto future = promise->get_future();
    dataSent2Integrator(*agent_, p, [promise](IntegratorResult r) { promise->set_value(r); });
    return future.get();
  }
  // Reads back the list that the routes store, decrypted and as JSON text. It is ordered by name,
  // not by registration, and is "[]" when empty.
  std::string list() { return buildIntegratorEPList(*agent_, "discovery", "jwt").json; }
};

TEST_F(IntegratorTest, EveryIntegratorReceivesTheExactPost) {
  // The two servers differ in answer and token, so a token sent to the wrong integrator or a lost
  // log line can be told apart.
  FakeServer a(dir_, {{kPostPath, answer(200, "accepted a")}});
  FakeServer b(dir_, {{kPostPath, answer(200, "accepted b")}});
  auto r = call(handleCreateJWT4EndPoint, http::verb::post,
                item("int-a", a.endPoint(), "tok-a") + ";" + item("int-b", b.endPoint(), "tok-b"));
  ASSERT_EQ(r.status, 200u);

  // Through the dispatcher, as the evaluation hands it over: on the task pool.
  makeNotifier({}).dataSent2Integrator(nginxCpu());
  // The dispatcher call takes no callback, so the test must wait here; reading the requests
  // earlier would race with the pool.
  drain();

  for (const auto& [server, token] : {std::pair{&a, "tok-a"}, std::pair{&b, "tok-b"}}) {
    auto got = server->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, kPostPath);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(got[0].body, kNginxCpuBody);
  }
  // 35 keys in their order.
  auto parsed = nlohmann::ordered_json::parse(kNginxCpuBody);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they appear in the text, whereas plain json would sort them.
  // The received bodies were compared with the same constant above, so its order is theirs.
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "{#DISPLAYNAME}", "{#NAME}",      "name",          "shortname",  "metric",    "hostname",
      "timestampEpoch", "{#LOCATION}",  "location",      "{#PROBE}",   "probe",     "ttl",
      "{#STATUS}",      "status",       "statusInt",     "{#MONTYPE}", "value",     "tags",
      "{#MSG}",         "msg",          "emailR",        "slackChan",  "slackTok",  "teamsWH",
      "pdAPI",          "scriptAction", "scriptActionT", "alerting",   "emailOnSC", "slackOnSC",
      "teamsOnSC",      "pdOnSC",       "scriptOnSC",    "since",      "resSC"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(
      log_.contains("dataSent2Integrator - [pelorin web1 cpu nginx] - Message sent: "
                    "accepted a"));
  EXPECT_TRUE(
      log_.contains("dataSent2Integrator - [pelorin web1 cpu nginx] - Message sent: "
                    "accepted b"));
  // A bearer token must not reach the log, even when the post succeeds.
  EXPECT_FALSE(log_.contains("tok-a"));
}

TEST_F(IntegratorTest, BodyValuesStatusNumbersAndScriptText) {
  struct Case {
    const char* status;
    std::variant<double, uint64_t, int64_t> value;
    const char* valueText;
    const char* statusInt;
  };
  // The cases mix the three value types: doubles get two decimals, integers none. 1.005 gives 1.00
  // because its nearest double lies just below 1.005, while 99.999 rounds up to 100.00. Status
  // matching is case-sensitive, and a status that is not known gets "0", the same number as OK.
  const Case cases[] = {
      {"OK", 12.5, "12.50", "0"},        {"MINOR", uint64_t{2048}, "2048", "1"},
      {"MAJOR", int64_t{-3}, "-3", "2"}, {"CRITICAL", 0.0, "0.00", "3"},
      {"ERROR", 1.005, "1.00", "4"},     {"EXCEPTION", 99.999, "100.00", "5"},
      {"TIMEOUT", 1.0, "1.00", "6"},     {"CONFIG", 1.0, "1.00", "7"},
      {"UNKNOWN", 1.0, "1.00", "0"},     {"critical", 1.0, "1.00", "0"},
  };
  auto s = holder_.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto p = nginxCpu();
    p.status = c.status;
    p.value = c.value;
    std::string body = integratorBody(p, *s, "agent-host");
    // The search runs on the raw text because parsing would turn 12.50 into 12.5. The comma after
    // the value pins its end, so surplus digits would not match.
    EXPECT_NE(body.find(std::string(R"("value":)") + c.valueText + ","), std::string::npos) << body;
    auto j = json::parse(body);
    EXPECT_EQ(j["statusInt"], c.statusInt);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["{#STATUS}"], c.status);
  }

  // A missing process: metric "missing", CRITICAL, value 0.00, since = the pass's time, no
  // status-change result.
  auto p = nginxCpu();
  p.metric = "missing";
  p.status = "CRITICAL";
  p.value = 0.0;
  p.since = p.epoch;
  p.resultStatusChange = "";
  p.alerting = true;
  // Thresholds are text and pass through unchanged: the script below ends in "0.0", while the
  // numeric value 0.0 is printed as "0.00".
  p.thresholdCritical = p.thresholdMajor = p.thresholdMinor = "0.0";
  std::string body = integratorBody(p, *s, "agent-host");
  EXPECT_NE(body.find(R"("value":0.00,)"), std::string::npos);
  auto j = json::parse(body);
  EXPECT_EQ(j["{#DISPLAYNAME}"], "pelorin web1 missing nginx");
  EXPECT_EQ(j["{#NAME}"], "web1-missing-nginx");
  EXPECT_EQ(j["statusInt"], "3");
  EXPECT_EQ(j["since"], j["timestampEpoch"]);
  EXPECT_EQ(j["resSC"], "");
  EXPECT_EQ(j["alerting"], "true");
  EXPECT_EQ(j["scriptAction"], "/opt/act.sh pelorin web1-missing-nginx 0.00 agent-host 0.0");

  // The script text is only built when one of its switches is on.
  struct ScriptCase {
    bool onF, onSC;
    const char* action;
    const char* want;
  };
  // With both switches off the text is empty whatever the action says; either switch alone is
  // enough to build it. An empty action stays empty even with a switch on. The last case covers
  // the display name with spaces and the plain process name.
  const ScriptCase scripts[] = {
      {false, false, "/opt/act.sh $status", ""},
      {false, true, "/opt/act.sh $status $tags $location", "/opt/act.sh OK env:prod paris"},
      {true, false, "", ""},
      {true, false, "$displayName|$procName|$metric|$thresholdCritical|$thresholdMajor",
       "pelorin web1 cpu nginx|nginx|cpu|90.00|80.00"},
  };
  for (const auto& c : scripts) {
    // Changed settings last into the next round, so every round sets all three fields. The body is
    // then built from settings fetched anew, not from the earlier s.
    settings([&](settings::Settings& st) {
      st.thisScriptOnF = c.onF;
      st.thisScriptOnSC = c.onSC;
      st.thisScriptAction = c.action;
    });
    auto sj = json::parse(integratorBody(nginxCpu(), *holder_.get(), "agent-host"));
    EXPECT_EQ(sj["scriptAction"], c.want) << c.action;
    EXPECT_EQ(sj["scriptOnSC"], c.onSC ? "true" : "false");
  }
}

TEST_F(IntegratorTest, PostArgumentsAreChecked) {
  using Args = std::vector<IntegratorArg>;
  // The arguments are positional, and the check looks at the variant alternative held. The
  // explicit int64_t and std::string therefore matter: a bare literal could select another
  // alternative.
  const Args good = {int64_t{1700000000000},
                     std::string("1"),
                     std::string("OK"),
                     int64_t{1699990000000},
                     std::string("status_has_not_changed"),
                     12.5,
                     std::string("msg"),
                     std::string("env:prod")};
  auto p = integratorPostFromArgs("90.00", "80.00", "70.00", "nginx", false, "cpu", good);
  ASSERT_TRUE(p.has_value()) << p.error();
  auto want = nginxCpu();
  // good carries the short text "msg", so the expected post has to follow it before the two bodies
  // can be equal.
  want.msg = "msg";
  EXPECT_EQ(integratorBody(*p, *holder_.get(), "h"), integratorBody(want, *holder_.get(), "h"));

  // Returns a copy of good with one argument replaced, so each case has a single fault and its
  // error must name that parameter.
  auto with = [&](size_t i, IntegratorArg v) {
    Args a = good;
    a[i] = std::move(v);
    return a;
  };
  // Seven arguments are one too few. Types are not converted: even an unsigned 1 is refused for
  // epoch, which must be int64. Only value takes more than one type.
  const std::pair<Args, const char*> cases[] = {
      {Args(good.begin(), good.begin() + 7),
       "insufficient parameters passed to dataSent2Integrator"},
      {{}, "insufficient parameters passed to dataSent2Integrator"},
      {with(0, 1.0), "invalid type for parameter 'epoch', expected int64"},
      {with(0, uint64_t{1}), "invalid type for parameter 'epoch', expected int64"},
      {with(1, int64_t{1}), "invalid type for parameter 'monTTL', expected string"},
      {with(2, true), "invalid type for parameter 'status', expected string"},
      {with(3, std::string("1")), "invalid type for parameter 'since', expected int64"},
      {with(4, false), "invalid type for parameter 'result status change', expected string"},
      {with(5, std::string("12.5")),
       "invalid type for parameter 'value', expected int64, float64, or uint64"},
      {with(6, 1.0), "invalid type for parameter 'msg', expected string"},
      {with(7, int64_t{0}), "invalid type for parameter 'tags', expected string"},
  };
  for (const auto& [args, err] : cases) {
    auto r = integratorPostFromArgs("1", "2", "3", "x", true, "cpu", args);
    ASSERT_FALSE(r.has_value()) << err;
    EXPECT_EQ(r.error(), err);
  }
  // Together with the 12.5 in good, these two cover all three number types accepted for value.
  for (const IntegratorArg& v : {IntegratorArg{uint64_t{7}}, IntegratorArg{int64_t{-7}}}) {
    auto r = integratorPostFromArgs("1", "2", "3", "x", true, "cpu", with(5, v));
    ASSERT_TRUE(r.has_value());
  }
}

TEST_F(IntegratorTest, AFailingIntegratorDoesNotStopTheOthers) {
  // The blanks and the newline around "boom" show that the answer is trimmed before it is logged.
  FakeServer refusing(dir_, {{kPostPath, answer(500, " boom \n")}});
  FakeServer healthy(dir_, {{kPostPath, answer(200, "ok")}});
  const std::string unreachable = "127.0.0.1:" + std::to_string(closedPort());
  // The list is ordered by name, so the prefixes a-, b- and c- put the healthy integrator last.
  // Code that gave up at the first failure would never reach it.
  ASSERT_EQ(call(handleCreateJWT4EndPoint, http::verb::post,
                 item("a-refusing", refusing.endPoint(), "t1") + ";" +
                     item("b-unreachable", unreachable, "t2") + ";" +
                     item("c-healthy", healthy.endPoint(), "t3"))
                .status,
            200u);

  auto r = post(nginxCpu());
  // One failure is enough to make the whole result an error, although the healthy integrator did
  // get its post.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(healthy.requests().size(), 1u);
  EXPECT_EQ(healthy.requests()[0].body, kNginxCpuBody);
  // An answer is an answer: only transport failures are retried.
  EXPECT_EQ(refusing.requests().size(), 1u);

  // Failures are listed in list order with a single space between them. The text after the last ":
  // " comes from the transport and may vary, so only this prefix and the closing bracket are
  // compared.
  const std::string prefix =
      "errors occurred during data integration: [failed to send to "
      "integrator " +
      refusing.endPoint() + ": unexpected status code 500 failed to send to integrator " +
      unreachable + ": ";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  EXPECT_TRUE(r.error().ends_with("]")) << r.error();
  EXPECT_EQ(r.error().find(healthy.endPoint()), std::string::npos);
  EXPECT_TRUE(
      log_.contains("dataSent2Integrator - [pelorin web1 cpu nginx] - Failed to send to "
                    "integrator: unexpected status code 500 / statusCode: 500 / "
                    "resp.String() boom"));
  EXPECT_TRUE(log_.contains("dataSent2Integrator - [pelorin web1 cpu nginx] - Message sent: ok"));
}

TEST_F(IntegratorTest, NoIntegratorOrUnreadableListSendsNothing) {
  FakeServer server(dir_, {{kPostPath, answer(200, "ok")}});
  // Nothing registered: success, nothing sent.
  EXPECT_EQ(list(), "[]");
  EXPECT_TRUE(post(nginxCpu()).has_value());

  // Registered, then all deleted: nothing sent either.
  call(handleCreateJWT4EndPoint, http::verb::post, item("a", server.endPoint(), "t"));
  auto r = call(handleDeleteAllJWT4EndPoint, http::verb::delete_, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, api::kJsonType);
  EXPECT_EQ(r.body, "\"handleDeleteAllJWT4EndPoint - Successfully delete all the JWT tokens\"");
  EXPECT_EQ(list(), "[]");
  EXPECT_TRUE(post(nginxCpu()).has_value());
  // Counts over both posts above: neither the empty list nor the emptied one may lead to a
  // request.
  EXPECT_EQ(server.requests().size(), 0u);

  // A record that cannot be decrypted spoils the whole list: no integrator gets the post.
  call(handleCreateJWT4EndPoint, http::verb::post, item("a", server.endPoint(), "t"));
  // Writes straight to the store, bypassing the handler that encrypts, so this record holds plain
  // text where a ciphertext is expected.
  ASSERT_TRUE(store_->createKey("discovery", "jwt", "b", "not-a-ciphertext").has_value());
  // An unreadable list is an error, unlike an empty one, which counts as success.
  EXPECT_FALSE(post(nginxCpu()).has_value());
  EXPECT_TRUE(
      log_.contains("dataSent2Integrator - [pelorin web1 cpu nginx] Failed to unmarshall "
                    "JSON integratorEPList"));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(IntegratorTest, CreateAndUpdateStoreTheList) {
  auto r = call(handleCreateJWT4EndPoint, http::verb::post,
                item("beta", "10.0.0.2:8080", "t-b") + ";" + item("alpha", "10.0.0.1", "t-a"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, api::kJsonType);
  EXPECT_EQ(r.body, "\"Created new JWT token for endPoint\"");
  // beta was sent first but alpha is listed first.
  EXPECT_EQ(list(), R"([{"name":"alpha", "endPoint":"10.0.0.1", "token":"t-a"},)"
                    R"({"name":"beta", "endPoint":"10.0.0.2:8080", "token":"t-b"}])");
  // Stored encrypted.
  const std::string stored = store_->getKey("discovery", "jwt", "alpha");
  // This check gives the next one its meaning: a search in an empty string would also find no
  // token.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("t-a"), std::string::npos);
  EXPECT_TRUE(
      log_.contains("handleCreateJWT4EndPoint - Successfully created JWT token for "
                    "endPoint alpha"));
  EXPECT_TRUE(log_.contains("==> handleCreateJWT4EndPoint"));

  // Same name again replaces; quotes in values cannot change the record.
  r = call(handleCreateJWT4EndPoint, http::verb::post, item("alpha", "10.0.0.9", "t\"x\\y"));
  EXPECT_EQ(r.status, 200u);
  auto parsed = json::parse(list());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["endPoint"], "10.0.0.9");
  EXPECT_EQ(parsed[0]["token"], "t\"x\\y");

  // Items that cannot be stored are named in the failure list (by position when there is no
  // name to give); the others are still stored.
  r = call(handleCreateJWT4EndPoint, http::verb::post,
           item("gamma", "10.0.0.3", "t-g") + "; {not json ;" +
               json{{"endPoint", "10.0.0.4"}}.dump() + ";" + json{{"endPointName", 5}}.dump() +
               ";" + item("delta", "10.0.0.5", "t-d") + ";");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.contentType, api::kJsonType);
  // Positions count from 1 over all items: gamma is 1, the broken JSON 2, the one without a name
  // 3, the one whose name is a number 4 and delta 5. The ";" at the end adds no item.
  EXPECT_EQ(r.body, "\"Created JWT tokens with failure item 2,item 3,item 4,\"");
  EXPECT_TRUE(
      log_.contains("handleCreateJWT4EndPoint - Could not create JWT token for endPoint "
                    "item 2"));
  parsed = json::parse(list());
  std::vector<std::string> names;
  for (const auto& e : parsed) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));

  // /updateJWT replaces the whole list.
  r = call(handleUpdateJWT4EndPoint, http::verb::post,
           item("one", "10.0.1.1", "t1") + ";" + item("two", "10.0.1.2", "t2"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "\"Updated JWT tokens\"");
  EXPECT_EQ(list(), R"([{"name":"one", "endPoint":"10.0.1.1", "token":"t1"},)"
                    R"({"name":"two", "endPoint":"10.0.1.2", "token":"t2"}])");
  EXPECT_TRUE(log_.contains("handleUpdateJWT4EndPoint - Successfully delete all the JWT tokens"));
  EXPECT_TRUE(
      log_.contains("handleUpdateJWT4EndPoint - Successfully updated JWT token for "
                    "endPoint two"));

  // "[]" is valid JSON but not an object, so it counts as a failed item. The old list is replaced
  // all the same: one and two are gone afterwards and only three remains.
  r = call(handleUpdateJWT4EndPoint, http::verb::post, "[];" + item("three", "10.0.1.3", "t3"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "\"Updated JWT tokens with failure item 1,\"");
  EXPECT_EQ(list(), R"([{"name":"three", "endPoint":"10.0.1.3", "token":"t3"}])");
  EXPECT_TRUE(
      log_.contains("handleUpdateJWT4EndPoint - Could not update JWT token for endPoint "
                    "item 1"));
}

TEST_F(IntegratorTest, CheckConnectIntegratorsReportsEachInOrder) {
  FakeServer up(dir_, {{"/uptime", answer(200, "up")}});
  FakeServer sick(dir_, {{"/uptime", answer(503, "down")}});
  const std::string unreachable = "127.0.0.1:" + std::to_string(closedPort());
  auto r = call(checkConnectIntegrators, http::verb::post,
                item("up-one", up.endPoint(), "jwt-up") + ";" +
                    item("gone-one", unreachable, "jwt-gone") + ";" +
                    item("<i>sick</i>", sick.endPoint(), "jwt-sick"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, api::kTextType);
  // A 503 answer counts as a failure just like a refused connection, yet the reply itself is 200.
  // Names are HTML-escaped because they are placed inside markup.
  EXPECT_EQ(r.body,
            "<span uk-icon='icon: check'></span> Success to reach integrator <b>up-one</b><br>"
            "<span uk-icon='icon: warning'></span> Failed to reach integrator <b>gone-one</b><br>"
            "<span uk-icon='icon: warning'></span> Failed to reach integrator "
            "<b>&lt;i&gt;sick&lt;/i&gt;</b><br>");
  auto got = up.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/uptime");
  // Nothing is registered in this test, so the token can only come from the request item itself.
  EXPECT_EQ(got[0].header("Authorization"), "Bearer jwt-up");
  EXPECT_EQ(sick.requests().size(), 1u);
  EXPECT_TRUE(log_.contains("==> checkConnectIntegrators"));

  // An empty body holds no items and gives an empty reply, not an error.
  r = call(checkConnectIntegrators, http::verb::post, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
}

TEST_F(IntegratorTest, CheckConnectIntegratorsHoldsNoWorkerAndQueuesBeyond32) {
  // 40 integrators that each take a second, on one server that counts the requests it handles at
  // once: the handler returns at once, 32 checks run side by side and the other 8 wait their
  // turn; the reply comes when the last has ended and names every item in request order.
  FakeServer slow(dir_, {{"/uptime", {{"status", 200}, {"body", "up"}, {"delay", 1}}}});
  FakeServer sick(dir_, {{"/uptime", answer(503, "down")}});
  constexpr int kItems = 40;
  size_t sickItems = 0;
  std::string body;
  std::string want;
  for (int i = 0; i < kItems; ++i) {
    const std::string name = "int-" + std::to_string(i);
    // Every seventh answers 503 and one item is not JSON: the order must hold across outcomes.
    const bool fails = i % 7 == 3;
    // i % 7 == 3 holds for 3, 10, 17, 24, 31 and 38, so six items go to the sick server. Item 20
    // is not among them and reaches no server, which leaves 40 - 1 - 6 = 33 for the slow one.
    sickItems += fails ? 1 : 0;
    if (i == 20) {
      body += "{not json;";
    } else {
      body += item(name, (fails ? sick : slow).endPoint(), "jwt") + ";";
    }
    // The broken item still gets its line, with an empty name, because its name could not be read.
    want += fails || i == 20
                ? "<span uk-icon='icon: warning'></span> Failed to reach integrator <b>" +
                      (i == 20 ? std::string() : name) + "</b><br>"
                : "<span uk-icon='icon: check'></span> Success to reach integrator <b>" + name +
                      "</b><br>";
  }
  bool deferred = false;
  auto r = call(checkConnectIntegrators, http::verb::post, body, &deferred);
  EXPECT_TRUE(deferred);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, api::kTextType);
  EXPECT_EQ(r.body, want);

  EXPECT_EQ(sick.requests().size(), sickItems);
  const auto got = slow.requests();
  ASSERT_EQ(got.size(), kItems - 1 - sickItems);
  int peak = 0;
  // Each recorded request notes how many the server was handling at that moment, so the largest
  // note is the peak. The slow server gets 33 requests, one more than the limit of 32.
  for (const auto& g : got) peak = std::max(peak, g.inflight);
  EXPECT_LE(peak, static_cast<int>(kChecksAtOnce));
  EXPECT_GT(peak, 1);  // side by side, not one after the other
}

TEST_F(IntegratorTest, ASlowIntegratorDelaysOnlyItself) {
  // A hanging answer keeps its post open, so these posts are still under way when the counters are
  // read at the end.
  FakeServer slow(dir_, {{kPostPath, {{"status", 200}, {"body", "late"}, {"hang", true}}}});
  FakeServer fast(dir_, {{kPostPath, answer(200, "ok")}});
  ASSERT_EQ(
      call(handleCreateJWT4EndPoint, http::verb::post,
           item("a-slow", slow.endPoint(), "t1") + ";" + item("b-fast", fast.endPoint(), "t2"))
          .status,
      200u);
  // One pass's worth of posts: each reaches the fast integrator while the slow one holds them.
  auto& n = makeNotifier({});
  for (int i = 0; i < 40; ++i) {
    auto p = nginxCpu();
    // Distinct items give distinct names, web1-cpu-proc0 to web1-cpu-proc39, which lets the set
    // below tell a lost post from a repeated one.
    p.item = "proc" + std::to_string(i);
    n.dataSent2Integrator(p);
  }
  // Reads the counter afresh on each call. The test waits for 40 answers, not for all 80 posts to
  // end, since the other 40 hang.
  const auto answered = [&] {
    return engine_->stats().kinds[static_cast<size_t>(delivery::Kind::integrator)].answered;
  };
  // The limit turns missing answers into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (answered() < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto got = fast.requests();
  ASSERT_EQ(got.size(), 40u);
  std::set<std::string> items;
  for (const auto& r : got) items.insert(json::parse(r.body)["{#NAME}"].get<std::string>());
  // 40 requests with 40 different names mean that each post arrived exactly once.
  EXPECT_EQ(items.size(), 40u);
  EXPECT_TRUE(items.count("web1-cpu-proc0") && items.count("web1-cpu-proc39"));
  const auto stats = engine_->stats();
  EXPECT_EQ(stats.kinds[static_cast<size_t>(delivery::Kind::integrator)].answered, 40u);
  EXPECT_EQ(stats.kinds[static_cast<size_t>(delivery::Kind::integrator)].dropped, 0u);
  EXPECT_EQ(stats.inFlight, 40u);  // all of them at the slow integrator, none lost
}

TEST_F(IntegratorTest, DelJWTDataEmptiesTheMonitorBucket) {
  // Called before the test has created the bucket: having nothing to delete is a success too.
  auto r = call(delJWTData, http::verb::post, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, api::kTextType);
  EXPECT_EQ(r.body, "JWT entries deleted");

  ASSERT_TRUE(store_->createBucket("monitor", "jwt").has_value());
  ASSERT_TRUE(store_->createKey("monitor", "jwt", "k1", "v1").has_value());
  ASSERT_TRUE(store_->createKey("monitor", "jwt", "k2", "v2").has_value());
  r = call(delJWTData, http::verb::post, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "JWT entries deleted");
  auto n = store_->getNumberKeysInBucket("monitor", "jwt");
  // Checked apart from the number, so that a failed count cannot pass for an empty bucket.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace ardentis::notify
