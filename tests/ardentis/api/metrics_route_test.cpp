// GET /metrics through the real route table and server: the token guard, the loopback opening
// and the format chosen by the Accept header.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "api_fixture.h"
#include "ardentis/agent.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/user_record.h"
#include "ardentis/discovery/last_run.h"
#include "socket_fixture.h"
#include "support/test_agent.h"

namespace ardentis::api {
namespace {

using namespace testing;

// One request from a chosen local address (the loopback range is all this host's).
Response getFrom(const std::string& from, const std::string& to, uint16_t port,
                 const std::string& target) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  // The socket is opened by hand because bind must come before connect. The bound address is the
  // client address the server sees, with port 0 leaving the port to the system; from and to must
  // be of the same family.
  sock.open(net::ip::make_address(to).is_v6() ? tcp::v6() : tcp::v4());
  sock.bind(tcp::endpoint(net::ip::make_address(from), 0));
  sock.connect(tcp::endpoint(net::ip::make_address(to), port));
  beast::http::request<beast::http::string_body> req{beast::http::verb::get, target, 11};
  req.set(beast::http::field::host, to);
  beast::http::write(sock, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(sock, buf, res);
  Response r;
  // Only status and body are copied, so a caller cannot check the reply's headers through this
  // helper.
  r.status = res.result_int();
  r.body = res.body();
  return r;
}

// The constructor starts no server, so a test can publish a run or set a flag before it calls
// serve(). server is declared last and is therefore destroyed before the router and the agent.
class MetricsRouteTest : public ::testing::Test {
 protected:
  MetricsRouteTest() {
    logger.off();
    auto [priv, pub] = makeRsaPem();
    keys = *jwt::KeyPair::fromPem(priv, pub);
    UserRecord admin;
    admin.name = "admin";
    admin.group = "admin";
    admin.enabled = "true";
    adminJson = userRecordJson(admin);
    issuers = buildIssuers(keys, clock, logger, [this](const std::string& name) {
      return name == "admin" ? std::optional<std::string>(adminJson) : std::nullopt;
    });
    agent.emplace(testsupport::TestAgentParts{
        .logger = &logger,
        .clock = &clock,
        .lastRun = &lastRun,
    });
    // The token is issued directly, without a login, which is why the admin record needs no
    // password.
    token = issuers.authComponent1YearMiddleware->issue("admin", "admin", "", "")->first;
  }

  // The route table as the service builds it, served on `address`.
  uint16_t serve(const std::string& address = "127.0.0.1") {
    // This destroys the route table of an earlier call, on which the earlier server was built, so
    // a test that serves more than once must stop the server first, as the loopback test does at
    // the end of each case.
    router = routerAPI(*agent, issuers);
    ServerOptions opts;
    opts.address = address;
    // Port 0 lets the system pick a free port, which is known only after start(); hence the return
    // value.
    opts.port = 0;
    server = std::make_unique<HttpServer>(*router, opts);
    auto st = server->start();
    if (!st) throw std::runtime_error(st.error());
    return server->port();
  }

  common::FakeClock clock;
  Logger logger;
  std::shared_ptr<const jwt::KeyPair> keys;
  std::string adminJson;
  Issuers issuers;
  discovery::LastRun lastRun;
  std::optional<testsupport::TestAgent> agent;
  std::string token;
  std::unique_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
};

TEST_F(MetricsRouteTest, GuardedByDefault) {
  uint16_t port = serve();
  auto r = get(port, "/metrics");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"code":401,"message":"cookie token is empty"})");
  r = get(port, "/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The leading newline ties the match to the start of a line and the trailing one to the end of
  // the value, so a 1 is not found in 10. The run counter below must be there with 0 before any
  // run.
  EXPECT_NE(r.body.find("\nardentis_build_info{version=\"v1.0.0\"} 1\n"), std::string::npos);
  EXPECT_NE(r.body.find("\nardentis_discovery_runs_total{outcome=\"OK\"} 0\n"), std::string::npos);
  EXPECT_FALSE(r.body.ends_with("# EOF\n"));
}

TEST_F(MetricsRouteTest, OpenMetricsWhenAskedFor) {
  uint16_t port = serve();
  // Uptime follows the fake clock, so the value below is exactly 90 and the test need not wait.
  clock.advance(std::chrono::seconds(90));
  auto r = get(port, "/metrics",
               {{"Authorization", "Bearer " + token},
                {"Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(r.body.ends_with("\n# EOF\n"));
  // OpenMetrics declares a counter family without the _total suffix that its samples carry, so the
  // type line names ardentis_discovery_runs and not ardentis_discovery_runs_total.
  EXPECT_NE(r.body.find("\n# TYPE ardentis_discovery_runs counter\n"), std::string::npos);
  EXPECT_NE(r.body.find("\nardentis_uptime_seconds 90\n"), std::string::npos);
}

TEST_F(MetricsRouteTest, ConcurrentScrapesOfAHostileOutputStayBounded) {
  // 20,000 watched names in one collector output, scraped by 8 clients at once.
  std::string procs;
  for (int i = 0; i < 20000; ++i)
    procs += std::string(i ? "," : "") + R"({"PID":)" + std::to_string(i) + R"(,"Name":"hostile-)" +
             std::to_string(i) + R"(","CPUPercent":1})";
  auto snap = discovery::parseCollectorSnapshot(R"({"ProcessMetrics":[)" + procs + "]}", 0);
  ASSERT_TRUE(snap.has_value());
  lastRun.publish(std::make_shared<const discovery::CollectorSnapshot>(std::move(*snap)));
  uint16_t port = serve();
  // The vector has its full size before the threads start, so each thread writes an element of its
  // own and needs no lock. No ASSERT may stand between start and join: returning with a joinable
  // thread ends the process.
  std::vector<Response> got(8);
  std::vector<std::thread> scrapers;
  for (auto& r : got)
    scrapers.emplace_back([&] {
      r = get(port, "/metrics", {{"Authorization", "Bearer " + token}});
    });
  for (auto& t : scrapers) t.join();
  for (const auto& r : got) {
    ASSERT_EQ(r.status, 200u) << r.body;
    size_t present = 0;
    for (size_t at = 0;
         (at = r.body.find("\nardentis_watched_process_present{", at)) != std::string::npos; ++at)
      ++present;
    EXPECT_EQ(present, discovery::kMaxProcessSeries);
    // With a limit of 500 names, 19500 of the 20000 are reported as left out.
    EXPECT_NE(r.body.find("\nardentis_processes_last_left_out " +
                          std::to_string(20000 - discovery::kMaxProcessSeries) + "\n"),
              std::string::npos);
    // Some 1.4 MB for 500 names; all 20,000 would be some 60 MB.
    EXPECT_LT(r.body.size(), 2u << 20);
  }
}

TEST_F(MetricsRouteTest, LoopbackOpeningLetsOnly127001Through) {
  struct Case {
    bool open;
    std::string listen, from, to;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {false, "127.0.0.1", "127.0.0.1", "127.0.0.1", 401},
      {true, "127.0.0.1", "127.0.0.1", "127.0.0.1", 200},
      // A dual-stack listener sees the IPv4 client as ::ffff:127.0.0.1: still 127.0.0.1.
      {true, "::", "127.0.0.1", "127.0.0.1", 200},
      {true, "127.0.0.1", "127.0.0.2", "127.0.0.1", 401},
      {true, "0.0.0.0", "127.0.0.3", "127.0.0.3", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.from);
    // Set before serve() builds the route table for this case. getFrom sends no token, so a 200
    // can come only from the opening.
    agent->metricsOpenOnLoopback = c.open;
    uint16_t port = serve(c.listen);
    auto r = getFrom(c.from, c.to, port, "/metrics");
    EXPECT_EQ(r.status, c.status) << r.body;
    // The opening is for this route only.
    EXPECT_EQ(getFrom(c.from, c.to, port, "/uptime").status, 401u);
    server->stop();
  }
}

}  // namespace
}  // namespace ardentis::api
