// The delivery engine against real local peers: HTTP servers on 127.0.0.1 that answer at once,
// slowly, never, or drop the connection, and real child processes for the scripts.
#include "ardentis/delivery/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "ardentis/log/logger.h"
#include "ardentis/registration/fake_server.h"
#include "support/log_capture.h"

namespace ardentis::delivery {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

json answer(int status, std::string body = "") { return {{"status", status}, {"body", body}}; }

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

/// Outcomes by label, filled in by the callbacks (on the engine thread).
class Outcomes {
 public:
  std::function<void(Outcome)> collect(std::string label) {
    return [this, label](Outcome o) {
      std::lock_guard lock(mu_);
      got_.emplace(label, std::move(o));
      order_.push_back(label);
      cv_.notify_all();
    };
  }
  /// Waits up to a minute until `n` outcomes are in.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return got_.size() >= n; });
  }
  bool has(const std::string& label) const {
    std::lock_guard lock(mu_);
    return got_.count(label) > 0;
  }
  Outcome get(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = got_.find(label);
    return it == got_.end() ? Outcome{} : it->second;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Outcome> got_;
  std::vector<std::string> order_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-delivery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Engine& engine(Options o = {}) {
    engine_ = std::make_unique<Engine>(logger_, o);
    return *engine_;
  }
  static Job post(std::string destination, const FakeServer& server, std::string path,
                  std::string body, std::function<void(Outcome)> done) {
    Job j;
    j.kind = Kind::integrator;
    j.destination = std::move(destination);
    Request r;
    r.method = "POST";
    r.url = "http://" + server.endPoint() + path;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    r.timeout = 60s;
    j.transfer = std::move(r);
    j.done = std::move(done);
    return j;
  }
  /// Waits until the engine reports `n` transfers in flight.
  bool waitInFlight(uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (engine_->stats().inFlight < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path dir_;
  Logger logger_;
  testsupport::LogCapture log_{logger_};
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, OneAtATimeDestinationKeepsSubmissionOrderAndDropsNothing) {
  FakeServer server(dir_, {{"/in", answer(200, "taken")}});
  Options o;
  o.perDestination = 1;
  Engine& e = engine(o);
  Outcomes got;
  constexpr int kPosts = 40;
  for (int i = 0; i < kPosts; ++i)
    e.submit(post("integrator a", server, "/in/" + std::to_string(i), std::to_string(i),
                  got.collect(std::to_string(i))));
  ASSERT_TRUE(e.waitIdle(60s));

  auto received = server.requests();
  ASSERT_EQ(received.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_EQ(received[i].path, "/in/" + std::to_string(i));
    EXPECT_EQ(received[i].body, std::to_string(i));
    Outcome out = got.get(std::to_string(i));
    EXPECT_EQ(out.status, Status::answered);
    EXPECT_EQ(out.httpStatus, 200);
    EXPECT_EQ(out.body, "taken");
    EXPECT_EQ(out.attempts, 1);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kPosts; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got.order(), want);
  const Stats s = e.stats();
  const KindStats& k = s.kinds[static_cast<size_t>(Kind::integrator)];
  EXPECT_EQ(k.submitted, static_cast<uint64_t>(kPosts));
  EXPECT_EQ(k.answered, static_cast<uint64_t>(kPosts));
  EXPECT_EQ(k.dropped + k.failed + k.cancelled, 0u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.inFlight, 0u);
}

TEST_F(EngineTest, DeadDestinationDelaysOnlyItselfAndCostsNoThreads) {
  FakeServer dead(dir_, {{"/", {{"hang", true}}}});
  FakeServer fast(dir_, {{"/", answer(200, "ok")}});
  Options o;
  o.perDestination = 100;
  o.stopGrace = 200ms;
  Engine& e = engine(o);
  const int threadsBefore = threadCount();
  Outcomes slow, quick;
  for (int i = 0; i < 130; ++i)
    e.submit(post("integrator dead", dead, "/p", "x", slow.collect(std::to_string(i))));
  ASSERT_TRUE(waitInFlight(100));
  for (int i = 0; i < 50; ++i)
    e.submit(post("integrator fast", fast, "/p", "y", quick.collect(std::to_string(i))));
  ASSERT_TRUE(quick.waitFor(50));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(quick.get(std::to_string(i)).httpStatus, 200);

  // The dead destination holds its cap of connections and queues the rest; nothing of it ended,
  // and no thread was started for any of it.
  const Stats s = e.stats();
  EXPECT_EQ(slow.size(), 0u);
  EXPECT_EQ(s.inFlight, 100u);
  EXPECT_EQ(s.queued, 30u);
  EXPECT_EQ(threadCount(), threadsBefore);

  // Stop: the grace period passes, the rest is cancelled and counted.
  e.stop();
  ASSERT_EQ(slow.size(), 130u);
  for (int i = 0; i < 130; ++i)
    EXPECT_EQ(slow.get(std::to_string(i)).status, Status::cancelled) << i;
  EXPECT_TRUE(
      log_.contains("delivery - stopped: 100 deliveries in flight cancelled after the 200 ms "
                    "grace period, 30 queued never sent"))
      << log_.joined();
  EXPECT_TRUE(
      log_.contains("delivery - [integrator dead] stopped with 100 in flight and 30 queued"));
  EXPECT_EQ(e.stats().kinds[static_cast<size_t>(Kind::integrator)].cancelled, 130u);

  // After the stop nothing runs: a late delivery is cancelled at once.
  Outcomes late;
  e.submit(post("integrator fast", fast, "/p", "z", late.collect("late")));
  EXPECT_EQ(late.get("late").status, Status::cancelled);
}

TEST_F(EngineTest, GracePeriodLetsDeliveriesInFlightEnd) {
  FakeServer slowish(dir_, {{"/", {{"status", 200}, {"body", "late"}, {"delay", 1}}}});
  Options o;
  o.stopGrace = 30s;
  Engine& e = engine(o);
  Outcomes got;
  for (int i = 0; i < 5; ++i)
    e.submit(post("webserver w", slowish, "/p", "x", got.collect(std::to_string(i))));
  ASSERT_TRUE(waitInFlight(5));
  e.stop();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got.get(std::to_string(i)).status, Status::answered);
  EXPECT_FALSE(log_.contains("delivery - stopped:"));
}

TEST_F(EngineTest, BeyondTheLimitsTheOldestOfTheLongestQueueIsDroppedAndReported) {
  struct Case {
    const char* name;
    bool byBytes;  // the byte budget is the limit, not the count
    std::string body;
  };
  const Case cases[] = {
      {"count limit", false, "x"},
      {"byte limit", true, std::string(1024, 'b')},
  };
  FakeServer dead(dir_, {{"/", {{"hang", true}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Options o;
    o.perDestination = 1;
    if (c.byBytes) {
      // What one queued item of "slow" counts: fixed overhead, key, URL, body, header.
      const size_t url = ("http://" + dead.endPoint() + "/a").size();
      const size_t item = 512 + 4 + url + c.body.size() + 12 + 16 + 4;
      o.maxPending = 1000;
      o.maxPendingBytes = 10 * item + 5;
    } else {
      o.maxPending = 10;
    }
    o.stopGrace = 100ms;
    Engine& e = engine(o);
    Outcomes got;
    e.submit(post("slow", dead, "/a", c.body, got.collect("slow 0")));
    ASSERT_TRUE(waitInFlight(1));
    for (int i = 1; i <= 12; ++i)
      e.submit(post("slow", dead, "/a", c.body, got.collect("slow " + std::to_string(i))));
    e.submit(post("other", dead, "/b", c.body, got.collect("other 0")));
    ASSERT_TRUE(waitInFlight(2));
    e.submit(post("other", dead, "/b", c.body, got.collect("other 1")));

    // 13 queued against a limit of 10 (or its bytes): the three oldest queued of "slow" went.
    ASSERT_TRUE(got.waitFor(3));
    const std::vector<std::string> want = {"slow 1", "slow 2", "slow 3"};
    EXPECT_EQ(got.order(), want);
    for (const auto& w : want) {
      EXPECT_EQ(got.get(w).status, Status::dropped);
      EXPECT_EQ(got.get(w).error.text, "dropped: the delivery queues are full");
    }
    const Stats s = e.stats();
    EXPECT_EQ(s.kinds[static_cast<size_t>(Kind::integrator)].dropped, 3u);
    EXPECT_EQ(s.queued, 10u);

    // Reported once, with the destination and the count.
    e.reportDrops();
    e.reportDrops();
    int lines = 0;
    for (const auto& l : log_.lines())
      if (l.find("delivery - [slow] 3 undelivered items dropped") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1) << log_.joined();
    EXPECT_FALSE(log_.contains("delivery - [other]"));
    engine_.reset();
  }
}

TEST_F(EngineTest, TransportFailuresAreRetriedOnTimersAnswersAreNot) {
  struct Case {
    const char* name;
    json route;
    int retries;
    std::chrono::milliseconds timeout;
    Status status;
    int attempts;
    long httpStatus;
  };
  const Case cases[] = {
      {"dropped twice",
       {{"status", 200}, {"body", "ok"}, {"fail_first", 2}},
       2,
       60s,
       Status::answered,
       3,
       200},
      {"dropped always", {{"status", 200}, {"fail_first", 9}}, 1, 60s, Status::failed, 2, 0},
      {"error answer", answer(500, "boom"), 2, 60s, Status::answered, 1, 500},
      {"no answer in time", {{"hang", true}}, 1, 300ms, Status::failed, 2, 0},
  };
  // A server per case: a connection kept from one case must not be what another case's server
  // drops (libcurl would then retry on its own).
  std::vector<std::unique_ptr<FakeServer>> servers;
  for (const auto& c : cases)
    servers.push_back(std::make_unique<FakeServer>(dir_, json{{"/", c.route}}));
  Engine& e = engine();
  Outcomes got;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Job j = post(cases[i].name, *servers[i], "/p", "x", got.collect(cases[i].name));
    j.retries = cases[i].retries;
    j.retryWait = 50ms;
    std::get<Request>(j.transfer).timeout = cases[i].timeout;
    e.submit(std::move(j));
  }
  ASSERT_TRUE(e.waitIdle(60s));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Outcome out = got.get(c.name);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.attempts, c.attempts);
    EXPECT_EQ(out.httpStatus, c.httpStatus);
    EXPECT_EQ(servers[i]->requests().size(), static_cast<size_t>(c.attempts));
  }
  EXPECT_TRUE(got.get("no answer in time").error.timedOut());
  EXPECT_EQ(e.stats().kinds[static_cast<size_t>(Kind::integrator)].retried, 2u + 1u + 1u);
}

TEST_F(EngineTest, PerformWaitsForTheOutcome) {
  FakeServer server(dir_, {{"/ping", answer(200, "pong")}});
  Engine& e = engine();
  Job j;
  j.kind = Kind::webserver;
  j.destination = "webserver";
  Request r;
  r.url = "http://" + server.endPoint() + "/ping";
  j.transfer = r;
  Outcome o = e.perform(std::move(j));
  EXPECT_EQ(o.status, Status::answered);
  EXPECT_EQ(o.httpStatus, 200);
  EXPECT_EQ(o.body, "pong");
}

/// Script outcomes by label.
class Scripts {
 public:
  std::function<void(ScriptResult)> collect(std::string label) {
    return [this, label](ScriptResult r) {
      std::lock_guard lock(mu_);
      got_.emplace(label, std::move(r));
      cv_.notify_all();
    };
  }
  bool waitFor(const std::string& label) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return got_.count(label) > 0; });
  }
  bool has(const std::string& label) const {
    std::lock_guard lock(mu_);
    return got_.count(label) > 0;
  }
  ScriptResult get(const std::string& label) const {
    std::lock_guard lock(mu_);
    return got_.at(label);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ScriptResult> got_;
};

ScriptJob script(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                 std::function<void(ScriptResult)> done) {
  ScriptJob j;
  j.title = "t";
  j.argv = std::move(argv);
  j.timeout = timeout;
  j.done = std::move(done);
  return j;
}

TEST_F(EngineTest, ScriptsRunBesideDeliveriesWithLimitsAndBoundedOutput) {
  FakeServer server(dir_, {{"/", answer(200, "ok")}});
  Options o;
  o.stopGrace = 200ms;
  Engine& e = engine(o);
  Scripts scripts;
  Outcomes posts;
  // A script that sleeps for a long while: the post behind it is not held up.
  e.run(script({"/bin/sleep", "60"}, 120s, scripts.collect("sleeper")));
  e.submit(post("integrator", server, "/p", "x", posts.collect("post")));
  ASSERT_TRUE(posts.waitFor(1));
  EXPECT_EQ(posts.get("post").httpStatus, 200);
  EXPECT_FALSE(scripts.has("sleeper"));

  const std::string big = "head -c 200000 /dev/zero; echo oops >&2; exit 3";
  e.run(script({"/bin/sh", "-c", big}, 60s, scripts.collect("big")));
  e.run(script({"/bin/sh", "-c", "echo out; echo err >&2"}, 60s, scripts.collect("plain")));
  e.run(script({"/bin/sleep", "30"}, 200ms, scripts.collect("timeout")));
  e.run(script({"/nonexistent/program"}, 60s, scripts.collect("missing")));
  for (const char* l : {"big", "plain", "timeout", "missing"}) ASSERT_TRUE(scripts.waitFor(l));

  ScriptResult r = scripts.get("big");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutText.size(), 64u * 1024u);
  EXPECT_EQ(r.stdoutCut, 200000u - 64u * 1024u);
  EXPECT_EQ(r.stderrText, "oops\n");
  EXPECT_TRUE(log_.contains("output cut: 134464 bytes of stdout and 0 bytes of stderr"));
  r = scripts.get("plain");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.stderrText, "err\n");
  r = scripts.get("timeout");
  EXPECT_EQ(r.exitCode, 99);
  EXPECT_EQ(::kill(r.pid, 0), -1);  // killed and reaped
  EXPECT_TRUE(log_.contains("timeout occured. Consider changing the timeout value"));
  r = scripts.get("missing");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      log_.contains("runCommand - [t] [script action] Failed Start: fork/exec "
                    "/nonexistent/program"));

  // The sleeper is still running; on stop it is killed after the grace period.
  EXPECT_FALSE(scripts.has("sleeper"));
  e.stop();
  ASSERT_TRUE(scripts.has("sleeper"));
  r = scripts.get("sleeper");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(::kill(r.pid, 0), -1);
}

TEST_F(EngineTest, AScriptWritingWithoutPauseIsCutAndStopped) {
  Engine& e = engine();
  Scripts scripts;
  e.run(script({"/usr/bin/yes"}, 1s, scripts.collect("yes")));
  ASSERT_TRUE(scripts.waitFor("yes"));
  ScriptResult r = scripts.get("yes");
  EXPECT_EQ(r.exitCode, 99);
  EXPECT_EQ(r.stdoutText.size(), 64u * 1024u);
  EXPECT_GT(r.stdoutCut, 0u);
}

}  // namespace
}  // namespace ardentis::delivery
