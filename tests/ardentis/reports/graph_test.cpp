// Graph reports over HTTP: the agent's route table on 127.0.0.1, records written by the real
// evaluation passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "ardentis/agent.h"
#include "ardentis/api/api_fixture.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/routes.h"
#include "ardentis/evaluation/fixture.h"
#include "ardentis/reports/reports.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "support/log_capture.h"
#include "support/test_agent.h"

namespace ardentis::reports {
namespace {

using nlohmann::ordered_json;
namespace at = api::testing;

class NullDispatcher : public evaluation::Dispatcher {
 public:
  void dataSent2Integrator(evaluation::IntegratorPost) override {}
  void handleAlerting(evaluation::AlertRequest) override {}
};

std::vector<std::string> keysOf(const ordered_json& doc) {
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back(it.key());
  return out;
}

class GraphTest : public evaluation::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    log_.emplace(logger_);
    service::ensureBuckets(*store_);
    settings::Settings s = settings::defaultSettings();
    s.thisDiscoCpuPAutoThreshold = true;  // no baseline is ever stored here
    s.thisDiscoMemPFixedThreshMin = 50;
    s.thisDiscoMemPFixedThreshMaj = 70;
    s.thisDiscoMemPFixedThreshCri = 90;
    s.thisDiscoFSGFixedThreshMin = 80;
    s.thisDiscoFSGFixedThreshMaj = 90;
    s.thisDiscoFSGFixedThreshCri = 95;
    s.thisDiscoFSGMonitored = " ^/$ , ^/var$ ";
    holder_.publish(s);
    agent_.emplace(testsupport::TestAgentParts{
        .installDir = dir_.string(),
        .logger = &logger_,
        .clock = &clock_,
        .store = store_.get(),
        .settings = &holder_,
    });

    auto [priv, pub] = at::makeRsaPem();
    // The guard reads the token's user from the store: here, one administrator.
    issuers_ = api::buildIssuers(
        *api::jwt::KeyPair::fromPem(priv, pub), clock_, logger_, [](const std::string& name) {
          return name == "admin"
                     ? std::optional<std::string>(R"({"group":"admin","enabled":"true"})")
                     : std::nullopt;
        });
    token_ = issuers_.authMiddleware->issue("admin", "admin", "", "")->first;
    router_ = api::routerAPI(*agent_, issuers_);
    server_ = std::make_unique<at::RunningServer>(*router_);

    es_.name = "agent1";
    for (auto& t : es_.procFixed) t = {.minor = 50, .major = 70, .critical = 90};
    es_.discoCPUGFixed = {.minor = 50, .major = 70, .critical = 90};
    es_.discoMEMGFixed = {.minor = 50, .major = 70, .critical = 90};
    es_.discoLoadAvg5minGFixed = {.minor = 1, .major = 2, .critical = 3};
    es_.discoFSGFixed = {.minor = 80, .major = 90, .critical = 95};
    es_.notifyAfter = 0;
  }
  void TearDown() override {
    server_.reset();
    StoreFixture::TearDown();
  }

  at::Response get(const std::string& target, bool withToken = true) {
    std::vector<std::pair<std::string, std::string>> h;
    if (withToken) h.emplace_back("Authorization", "Bearer " + token_);
    return at::get(server_->port, target, h);
  }
  static std::string range(int64_t a, int64_t b) {
    return "/" + std::to_string(a) + "/" + std::to_string(b);
  }

  static evaluation::ProcessMetrics proc(const std::string& name, double cpu) {
    evaluation::ProcessMetrics p;
    p.name = name;
    p.cpuPercent = cpu;
    return p;
  }

  // Handlers log from the server's threads: a capture that takes a lock.
  std::optional<testsupport::LogCapture> log_;
  settings::SettingsHolder holder_;
  std::optional<testsupport::TestAgent> agent_;
  api::Issuers issuers_;
  std::string token_;
  std::unique_ptr<api::Router> router_;
  std::unique_ptr<at::RunningServer> server_;
  evaluation::EvaluationSettings es_;
  NullDispatcher dispatcher_;
};

TEST_F(GraphTest, HostReportBeforeAnyHostEvaluationFails) {
  auto r = get("/system/reportGraph/anything" + range(0, 1800000000000));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "reportGraph [system] - [anything] Failed: could not get data graph");
  EXPECT_EQ(r.header("Content-Type"), api::kTextType);
  EXPECT_TRUE(log_->contains("subbucket 'fs' does not exist"));
}

TEST_F(GraphTest, UnknownTypeAnswersEmptyAndTheRoutesNeedAToken) {
  auto r = get("/disk/reportGraph/x" + range(1, 2));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Type"), "");
  EXPECT_EQ(get("/process/reportGraph/x" + range(1, 2), false).status, 401u);
  EXPECT_EQ(get("/api/reportSysMetricsGraph" + range(1, 2), false).status, 401u);
}

TEST_F(GraphTest, ProcessReportFromEvaluatedPasses) {
  const int64_t t0 = clock_.nowMillis();
  ASSERT_TRUE(
      evaluation::processMetricsKV(ctx(), es_, dispatcher_, {proc("nginx", 10)}, {}, 0, 0, 0));
  clock_.advance(std::chrono::minutes(5));
  const int64_t t1 = clock_.nowMillis();
  ASSERT_TRUE(
      evaluation::processMetricsKV(ctx(), es_, dispatcher_, {proc("nginx", 95)}, {}, 0, 0, 0));
  const int64_t a = t0 - 60000, b = t0 + 600000;

  auto r = get("/process/reportGraph/nginx" + range(a, b));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), api::kTextType);
  auto doc = ordered_json::parse(r.body);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{
                             "threshCpu", "threshMem", "threshSwap", "threshIostatRead",
                             "threshIostatWrite", "timelineCpu", "timelineMem", "timelineSwap",
                             "timelineIostatRead", "timelineIostatWrite", "histCpu", "histMem",
                             "histSwap", "histIostatRead", "histIostatWrite"}));
  // Automatic cpu thresholds without a baseline never alert; the others are the fixed ones.
  EXPECT_NE(r.body.find(R"("threshCpu":{"critical":999999999999999.00,"major":999999999999999.00,)"
                        R"("minor":999999999999999.00})"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"("threshMem":{"critical":90.00,"major":70.00,"minor":50.00})"),
            std::string::npos);

  EXPECT_EQ(doc["timelineCpu"],
            ordered_json::parse(
                "[[" + std::to_string(a) + "," + std::to_string(t0) + ",\"UNKNOWN\"],[" +
                std::to_string(t0) + "," + std::to_string(t1) + ",\"OK\"],[" + std::to_string(t1) +
                "," + std::to_string(t1 + 10000) + ",\"CRITICAL\"],[" + std::to_string(t1 + 10000) +
                "," + std::to_string(b) + ",\"UNKNOWN\"]]"));
  const auto& hist = doc["histCpu"];
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[0], ordered_json::parse(startMarker(a).substr(0, startMarker(a).size() - 1)));
  EXPECT_EQ(hist[1]["x"], t0);
  EXPECT_EQ(hist[1]["s"], "OK");
  EXPECT_EQ(hist[2]["x"], t1);
  EXPECT_EQ(hist[2]["y"], 95.0);
  EXPECT_EQ(hist[2]["s"], "CRITICAL");
  EXPECT_EQ(hist[3], ordered_json::parse(endMarker(b)));

  // A process never evaluated: every timeline is one UNKNOWN segment, every array the end marker.
  auto none = get("/process/reportGraph/mysqld" + range(a, b));
  ASSERT_EQ(none.status, 200u);
  auto empty = ordered_json::parse(none.body);
  EXPECT_EQ(empty["timelineSwap"], ordered_json::parse("[[" + std::to_string(a) + "," +
                                                       std::to_string(b) + ",\"UNKNOWN\"]]"));
  EXPECT_EQ(empty["histSwap"].size(), 1u);
}

// The dashboard's host report: 204 (no data yet) where the webserver's route answers 500 before
// the first host evaluation, which that route keeps doing; after it, the same document as JSON.
TEST_F(GraphTest, DashboardHostReportIsNoDataYetUntilTheFirstHostEvaluation) {
  const std::string dashboard = "/api/dashboard/hostReport";
  EXPECT_EQ(get(dashboard + range(0, 1800000000000), false).status, 401u);
  auto before = get(dashboard + range(0, 1800000000000));
  EXPECT_EQ(before.status, 204u);
  EXPECT_EQ(before.body, "");
  EXPECT_EQ(get("/system/reportGraph/host" + range(0, 1800000000000)).status, 500u);

  std::vector<evaluation::Filesystem> fss{{.usedPercent = 20, .mountpoint = "/"}};
  const int64_t t0 = clock_.nowMillis();
  ASSERT_TRUE(evaluation::systemMetricsKV(ctx(), es_, dispatcher_, {}, fss, 10, 60, 3));
  const std::string span = range(t0 - 1000, t0 + 1000);
  auto webserver = get("/system/reportGraph/host" + span);
  ASSERT_EQ(webserver.status, 200u) << webserver.body;
  auto after = get(dashboard + span);
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(after.header("Content-Type"), api::kJsonType);
  EXPECT_EQ(after.body, webserver.body);
  EXPECT_EQ(ordered_json::parse(after.body)["histCpu"][1]["y"], 10);
}

TEST_F(GraphTest, HostReportFromEvaluatedPasses) {
  std::vector<evaluation::Filesystem> fss{{.usedPercent = 96, .mountpoint = "/"},
                                          {.usedPercent = 10, .mountpoint = "/boot"},
                                          {.usedPercent = 20, .mountpoint = "/var"}};
  const int64_t t0 = clock_.nowMillis();
  ASSERT_TRUE(evaluation::systemMetricsKV(ctx(), es_, dispatcher_, {}, fss, 10, 60, 3));
  clock_.advance(std::chrono::minutes(5));
  const int64_t t1 = clock_.nowMillis();
  ASSERT_TRUE(evaluation::systemMetricsKV(ctx(), es_, dispatcher_, {}, fss, 80, 60, 0.5));

  const int64_t a = t0 - 1000, b = t1 + 1;
  auto r = get("/system/reportGraph/ignored" + range(a, b));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto doc = ordered_json::parse(r.body);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{
                             "threshCpu", "threshMem", "threshFS", "threshLoadAvg5min",
                             "timelineCpu", "timelineMem", "timelineLoadAvg5min", "timelineFs",
                             "histCpu", "histMem", "histLoadAvg5min", "histFs"}));
  EXPECT_EQ(doc["threshFS"], ordered_json::parse(R"({"critical":95,"major":90,"minor":80})"));
  auto seg = [](int64_t x, int64_t y, const char* v) {
    return "[" + std::to_string(x) + "," + std::to_string(y) + ",\"" + v + "\"]";
  };
  EXPECT_EQ(doc["timelineCpu"],
            ordered_json::parse("[" + seg(a, t0, "UNKNOWN") + "," + seg(t0, t1, "OK") + "," +
                                seg(t1, b, "MAJOR") + "]"));
  // Only the monitored filesystems, each clipped on its own.
  const auto& tfs = doc["timelineFs"];
  ASSERT_EQ(tfs.size(), 2u);
  EXPECT_EQ(tfs[0]["fs"], "/");
  EXPECT_EQ(tfs[0]["timeline"],
            ordered_json::parse("[" + seg(a, t0, "UNKNOWN") + "," + seg(t0, t1, "CRITICAL") + "," +
                                seg(t1, b, "UNKNOWN") + "]"));
  EXPECT_EQ(tfs[1]["fs"], "/var");
  const auto& hfs = doc["histFs"];
  ASSERT_EQ(hfs.size(), 2u);
  EXPECT_EQ(hfs[0]["/"].size(), 4u);  // start marker, two samples, end marker
  EXPECT_EQ(hfs[1]["/var"][2]["x"], t1);
  EXPECT_EQ(doc["histLoadAvg5min"][2]["s"], "OK");
  EXPECT_TRUE(log_->contains("==> reportGraph [system] - [ignored]"));
}

TEST_F(GraphTest, HostSelfMetricsGraph) {
  put("metrics", {"cpu", "overall"}, "1000", "12.500000");
  put("metrics", {"cpu", "overall"}, "2000", "13.000000");
  put("metrics", {"memory", "used_percent"}, "1500", "40.25");
  put("metrics", {"memory", "used_percent"}, "3000", "41.00");
  auto r = get("/api/reportSysMetricsGraph" + range(1000, 3000));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"cpu":[{"x":1000,"y":0},{"x":1000,"y":12.500000},{"x":2000,"y":13.000000},)"
            R"({"x":3000,"y":0}],"mem":[{"x":1000,"y":0},{"x":1500,"y":40.25},{"x":3000,"y":0}]})");
  // A range that does not parse counts as 0.
  auto odd = get("/api/reportSysMetricsGraph/abc/x");
  EXPECT_EQ(odd.body, R"({"cpu":[{"x":0,"y":0}],"mem":[{"x":0,"y":0}]})");
}

TEST(GraphStoreFailureTest, UnopenableMetricsDatabaseAnswers500) {
  char tmpl[] = "/tmp/ardentis-graph-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  // A folder where the database file should be: the store cannot open it.
  std::filesystem::create_directories(dir / "dbs" / "metrics.db");
  Logger logger;
  testsupport::LogCapture log(logger);
  common::FakeClock clock;
  store::Store store(dir.string(), logger, clock);
  settings::SettingsHolder holder;
  testsupport::TestAgent agent(testsupport::TestAgentParts{
      .logger = &logger,
      .clock = &clock,
      .store = &store,
      .settings = &holder,
  });
  auto r = buildSysMetricsGraph(agent, 0, 10);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "reportSysMetricsGraph - Failed: could not get data graph");
  EXPECT_TRUE(log.contains("reportSysMetricsGraph - get CPU data with error: "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ardentis::reports
