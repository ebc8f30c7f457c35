#include "ardentis/service/runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ardentis/log/logger.h"
#include "ardentis/service/initstart.h"
#include "common/clock.h"
#include "common/unique_fd.h"
#include "support/log_capture.h"
#include "support/test_agent.h"

namespace ardentis::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentOptionsTest, ReadFromTheConfigurationFile) {
  struct Case {
    std::string https, port, runUser, metricsOpen;
    std::string httpMode, portAPI, user;
    bool open;
  };
  const std::vector<Case> cases = {
      {"true", "9443", "ardentis", "true", "https://", "9443", "ardentis", true},
      // Only the exact word "true" switches: anything else keeps the default.
      {"True", "", "", "TRUE", "http://", "8070", "", false},
      {"", "", "", "", "http://", "8070", "", false},
  };
  Logger logger;
  logger.off();
  for (const auto& c : cases) {
    Config config;
    config.HTTPS = c.https;
    config.PortAPI = c.port;
    config.RunUser = c.runUser;
    config.MetricsOpenOnLoopback = c.metricsOpen;
    config.initialAdminPassword = "first-pass";
    config.initialAdminXMVEmail = "viewer@example.com";
    AgentOptions o = agentOptions("/opt/agent", config, logger);
    EXPECT_EQ(o.installDir, "/opt/agent") << c.https;
    EXPECT_EQ(o.httpMode, c.httpMode) << c.https;
    EXPECT_EQ(o.portAPI, c.portAPI) << c.port;
    EXPECT_EQ(o.runUser, c.user) << c.runUser;
    EXPECT_EQ(o.metricsOpenOnLoopback, c.open) << c.metricsOpen;
    EXPECT_EQ(o.outbound.installDir, "/opt/agent");
    EXPECT_EQ(o.users.adminPassword, "first-pass");
    EXPECT_EQ(o.users.adminEmail, "admin@localhost");  // empty in the file: the default stays
    EXPECT_EQ(o.users.adminXMVEmail, "viewer@example.com");
  }
}

class AgentRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(initRuntime(dir_, logger_).has_value());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  AgentOptions options() {
    Config config;
    config.HTTPS = "true";
    config.PortAPI = "9443";
    config.initialAdminPassword = "first-pass";
    return agentOptions(dir_, config, logger_);
  }

  std::string dir_;
  Logger logger_;
  testsupport::LogCapture log_{logger_};
  common::FakeClock clock_;
};

TEST_F(AgentRuntimeTest, HandsOutOneAgentOfItsOwnParts) {
  AgentRuntime runtime(logger_, clock_, options());
  Agent& a = runtime.agent();
  EXPECT_EQ(&a.logger, &logger_);
  EXPECT_EQ(&a.clock, &clock_);
  EXPECT_EQ(a.installDir, dir_);
  EXPECT_EQ(a.httpMode, "https://");
  EXPECT_EQ(a.portAPI, "9443");
  EXPECT_NE(dynamic_cast<notify::Notifier*>(&a.dispatcher), nullptr);
  EXPECT_EQ(a.discovery.collectorPath, dir_ + "/sondrel");
  EXPECT_EQ(a.outbound.settings.installDir, dir_);
  EXPECT_NE(&a.myCron, &a.myCronDiscovery);

  // The store re-initialization makes the default users with the installation's settings.
  ensureBuckets(a.store);
  ASSERT_TRUE(a.createDefaultUser("admin").has_value());
  EXPECT_NE(a.store.getKey("discovery", "user", "admin").find("\"admin\""), std::string::npos);
  EXPECT_FALSE(a.createDefaultUser("someone").has_value());
}

// A scheduled job still running when the runtime goes keeps using the agent's parts (its folder,
// store, settings, delivery engine, logger) until it returns: the schedulers stop, and wait for
// their firings, before any part they use is gone. Under the address sanitizer a part freed too
// early is a use after free.
TEST_F(AgentRuntimeTest, StopsItsJobsBeforeThePartsTheyUse) {
  auto runtime = std::make_unique<AgentRuntime>(logger_, clock_, options());
  Agent& a = runtime->agent();
  ensureBuckets(a.store);
  std::atomic<bool> started{false}, finished{false};
  ASSERT_TRUE(a.myCron.addFunc("* * * * *", [&a, &started, &finished] {
    started = true;
    for (int i = 0; i < 20; ++i) {
      (void)a.store.getKey("discovery", "user", "admin");
      const auto s = a.settings.get();
      (void)a.delivery.stats();
      a.logger.debug("firing in {} for {}", a.installDir, s->thisName);
      std::this_thread::sleep_for(10ms);
    }
    finished = true;
  }));
  a.myCron.start();
  clock_.advance(60s);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  runtime.reset();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(log_.contains("firing in " + dir_));
}

// A delivery still in flight when the agent goes is ended by the engine's stop, and its callback
// may use the store, the settings and the notifier: the engine stops before any of them is gone,
// in the runtime and in the tests' TestAgent alike. Under the address sanitizer a part freed first
// is a use after free.
TEST_F(AgentRuntimeTest, DeliveryCallbacksEndBeforeThePartsTheyTouch) {
  // A peer that takes the connection and never answers.
  common::UniqueFd hole(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(hole.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(hole.get(), 16), 0);
  ASSERT_EQ(::getsockname(hole.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/p";

  std::atomic<int> ran{0};
  auto submitHanging = [&](Agent& a) {
    ensureBuckets(a.store);
    delivery::Job j;
    j.destination = "integrator hole";
    delivery::Request r;
    r.url = url;
    r.timeout = 120s;
    j.transfer = std::move(r);
    j.done = [&a, &ran](delivery::Outcome o) {
      EXPECT_EQ(o.status, delivery::Status::cancelled);
      (void)a.store.getKey("discovery", "user", "admin");
      (void)a.settings.get()->thisName;
      (void)dynamic_cast<notify::Notifier*>(&a.dispatcher);
      ++ran;
    };
    a.delivery.submit(std::move(j));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (a.delivery.stats().inFlight == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(a.delivery.stats().inFlight, 1u);
  };

  auto runtime = std::make_unique<AgentRuntime>(logger_, clock_, options());
  submitHanging(runtime->agent());
  runtime.reset();
  EXPECT_EQ(ran, 1);

  testsupport::TestAgentParts parts;
  parts.installDir = dir_;
  parts.logger = &logger_;
  auto agent = std::make_unique<testsupport::TestAgent>(parts);
  submitHanging(*agent);
  agent.reset();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ardentis::service
