// The delivery engine against real local peers: HTTP servers on 127.0.0.1 that answer at once,
// slowly, never, or drop the connection, and real child processes for the scripts.
#include "ardentis/delivery/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ardentis/delivery/stuck_fs.h"
#include "ardentis/log/logger.h"
#include "ardentis/registration/fake_server.h"
#include "common/unique_fd.h"
#include "support/child.h"
#include "support/log_capture.h"

namespace ardentis::delivery {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds a FakeServer route that replies with a fixed status and body. Routes that need "hang",
// "delay" or "fail_first" are written out as json in the tests instead.
json answer(int status, std::string body = "") { return {{"status", status}, {"body", body}}; }

// Linux lists one entry per thread of the process in this directory, the calling thread included,
// so the number is useful as a difference between two calls rather than on its own.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

/// Outcomes by label, filled in by the callbacks (on the engine thread).
class Outcomes {
 public:
  // The callback keeps a bare `this`, so the collector must outlive each delivery it was handed
  // to: a test waits for its outcomes, stops the engine or destroys it before the collector goes
  // out of scope.
  std::function<void(Outcome)> collect(std::string label) {
    return [this, label](Outcome o) {
      std::lock_guard lock(mu_);
      // emplace keeps the first outcome of a label, whereas order_ grows on each call. A callback
      // that ran twice would therefore show in order() but not in size() or get().
      got_.emplace(label, std::move(o));
      order_.push_back(label);
      cv_.notify_all();
    };
  }
  /// Waits up to a minute until `n` outcomes are in.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate counts distinct labels, so reusing a label in one test would make this wait
    // run to its limit. It returns false on timeout, and callers assert on the result.
    return cv_.wait_for(lock, 60s, [&] { return got_.size() >= n; });
  }
  bool has(const std::string& label) const {
    std::lock_guard lock(mu_);
    return got_.count(label) > 0;
  }
  Outcome get(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = got_.find(label);
    // A label that has not been reported yields a default-constructed Outcome instead of an
    // exception, so a missing delivery shows up as a failed comparison in the test.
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
  // Guards got_ and order_, which the engine thread writes while the test thread reads. It is
  // mutable so that the const readers can lock it, and they return copies so that nothing refers
  // into the containers after the unlock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Outcome> got_;
  std::vector<std::string> order_;
};

/// A peer that takes connections (the kernel completes them from its backlog) and never reads or
/// answers: a dead integrator that costs the test no thread and no descriptor per connection.
class BlackHole {
 public:
  // The socket is never accepted from; holding the descriptor open is all that keeps the peer
  // reachable. It closes with the object, so a hole has to live as long as the deliveries aimed at
  // it.
  BlackHole() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still zero here, so bind lets the kernel pick a free one and getsockname
    // writes the chosen port back into `a`. That is why the three calls share one address and run
    // in this order.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_.get(), 4096) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("black hole: cannot listen");
    port_ = ntohs(a.sin_port);
  }
  std::string endPoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  common::UniqueFd fd_;
  int port_ = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ can be
  // taken from the string only after the call. Each test gets a directory of its own.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-delivery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The engine ends before the directory is removed. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the engine of the fixture. A second call in the same test destroys the earlier
  // engine, so a reference returned before is dead from then on.
  Engine& engine(Options o = {}) {
    engine_ = std::make_unique<Engine>(logger_, o);
    return *engine_;
  }
  // Builds a POST with a JSON content type for the given server. The kind is integrator whatever
  // the destination string says, which is why the tests read the integrator counters even for
  // destinations such as "slow" or "other". Retries, retry wait and client options keep their
  // defaults, and a test that needs others sets them on the returned job.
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
    // Polls the statistics, as there is no event to wait on. It succeeds at `n` or more, so a test
    // that needs the exact number checks stats() itself afterwards.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (engine_->stats().inFlight < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path dir_;
  // The order of these members matters: log_ is built from logger_, and engine_ comes last so that
  // it is destroyed first, while the logger it was given still exists.
  Logger logger_;
  testsupport::LogCapture log_{logger_};
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, OneAtATimeDestinationKeepsSubmissionOrderAndDropsNothing) {
  FakeServer server(dir_, {{"/in", answer(200, "taken")}});
  Options o;
  // With one connection allowed, the next post cannot start until the one before has ended, so the
  // order seen by the server is the order in which the queue was emptied.
  o.perDestination = 1;
  Engine& e = engine(o);
  Outcomes got;
  constexpr int kPosts = 40;
  for (int i = 0; i < kPosts; ++i)
    e.submit(post("integrator a", server, "/in/" + std::to_string(i), std::to_string(i),
                  got.collect(std::to_string(i))));
  // Once the engine is idle the outcomes have been handed over, so the checks below read them
  // without waiting again.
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
  // The expected order is compared with order(), not with the map of outcomes, which sorts its
  // labels as text and would put "10" before "2".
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
  // The hanging server will not let its deliveries end, so stop() uses up the whole grace period;
  // a short one keeps the test quick.
  o.stopGrace = 200ms;
  Engine& e = engine(o);
  // Taken after the engine and both servers exist, so their own threads are part of the baseline
  // and only threads added for the deliveries would change the number.
  const int threadsBefore = threadCount();
  Outcomes slow, quick;
  for (int i = 0; i < 130; ++i)
    e.submit(post("integrator dead", dead, "/p", "x", slow.collect(std::to_string(i))));
  // The dead destination must have reached its cap of 100 before the fast posts are submitted;
  // otherwise they might get through merely because they came early.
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
  // Nothing waits before this check, so stop() has to have run the callbacks before it returned:
  // 100 in flight plus 30 queued make the 130.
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
  // The outcome is read on the next line without a wait, so the callback must already have run
  // when submit() returns on a stopped engine.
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
  // All five have to be in flight before the stop, because a delivery that is still queued would
  // be cancelled and not given the grace period.
  ASSERT_TRUE(waitInFlight(5));
  e.stop();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got.get(std::to_string(i)).status, Status::answered);
  // The summary line belongs to a stop that cancelled something; here the deliveries ended by
  // themselves, so it must be missing.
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
    // The captured log belongs to the fixture and is shared by both cases. Without clearing it,
    // the drop line of the first case would be counted again in the second.
    log_.clear();
    Options o;
    o.perDestination = 1;
    if (c.byBytes) {
      // What one item of "slow" counts: fixed overhead, key, URL, body, header. The budget holds
      // the two in flight (one of each destination) and ten queued.
      const size_t url = ("http://" + dead.endPoint() + "/a").size();
      // The 4 after the overhead is the length of "slow"; 12 and 16 are the lengths of
      // "Content-Type" and "application/json". An item of "other" is one byte longer because of
      // its name, and the 5 spare bytes in the budget below absorb that for the two of them.
      const size_t item = 512 + 4 + url + c.body.size() + 12 + 16 + 4;
      // Set far above the 15 items submitted, so that the byte budget alone decides what is
      // dropped.
      o.maxPending = 1000;
      o.maxPendingBytes = 12 * item + 5;
    } else {
      o.maxPending = 10;
    }
    o.stopGrace = 100ms;
    Engine& e = engine(o);
    Outcomes got;
    e.submit(post("slow", dead, "/a", c.body, got.collect("slow 0")));
    // "slow 0" must hold the destination's single connection before the others are queued. In
    // flight it is out of reach of the dropping, which makes "slow 1" the oldest queued item.
    ASSERT_TRUE(waitInFlight(1));
    for (int i = 1; i <= 12; ++i)
      e.submit(post("slow", dead, "/a", c.body, got.collect("slow " + std::to_string(i))));
    e.submit(post("other", dead, "/b", c.body, got.collect("other 0")));
    // "other 0" takes a connection of its own, so "other 1" is what waits in that queue. A queue
    // of one is shorter than that of "slow", so the loss must fall on "slow" although "other 1" is
    // the item that exceeds the limit.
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
    // Of the 15 items submitted, two are in flight and three were dropped, which leaves ten: "slow
    // 4" to "slow 12" and "other 1".
    EXPECT_EQ(s.queued, 10u);

    // Reported once, with the destination and the count.
    e.reportDrops();
    // The second call has no new drops to tell of, so the line count below must stay at one.
    e.reportDrops();
    int lines = 0;
    for (const auto& l : log_.lines())
      if (l.find("delivery - [slow] 3 undelivered items dropped") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1) << log_.joined();
    EXPECT_FALSE(log_.contains("delivery - [other]"));
    // The two deliveries in flight and the ten queued still hold callbacks into `got`, which dies
    // at the end of this iteration. Destroying the engine here ends them first.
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
  // A failed delivery makes one attempt more than its retries. "dropped twice" fails two attempts
  // and is answered on the third, within its 2 retries; "dropped always" uses up 1 retry and ends
  // after 2. An HTTP 500 is an answer, so it ends at the first attempt although 2 retries were
  // allowed.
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
    // The transfer is a variant, and post() put a Request into it, so this get cannot throw. The
    // short timeout applies to each attempt of the hanging case.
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
    // The server's own count must agree with the engine's. It would be higher if a request had
    // been repeated below the engine, where `attempts` does not see it.
    EXPECT_EQ(servers[i]->requests().size(), static_cast<size_t>(c.attempts));
  }
  EXPECT_TRUE(got.get("no answer in time").error.timedOut());
  // The retries of the four cases in order are 2, 1, 0 and 1; the error answer adds nothing.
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
  // perform() blocks until the outcome is there and returns it, so the job needs no callback and
  // the test no collector.
  Outcome o = e.perform(std::move(j));
  EXPECT_EQ(o.status, Status::answered);
  EXPECT_EQ(o.httpStatus, 200);
  EXPECT_EQ(o.body, "pong");
}

/// Script outcomes by label.
class Scripts {
 public:
  // As with Outcomes, the callback points back at this object, so it has to outlive the scripts it
  // was given to.
  std::function<void(ScriptResult)> collect(std::string label) {
    return [this, label](ScriptResult r) {
      std::lock_guard lock(mu_);
      got_.emplace(label, std::move(r));
      cv_.notify_all();
    };
  }
  // Waits for one named script and not for a count, because scripts running side by side end in no
  // fixed order.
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
    // Throws std::out_of_range for a label that is not in yet, so callers check has() or waitFor()
    // first.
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
  // The title appears in the engine's log lines; the check for the failed start looks for it as
  // "[t]".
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

  // Writes 200000 bytes to stdout, of which 64 KiB (65536) are kept, leaving 134464 counted as
  // cut. The short stderr text and the exit code after it show that the script was drained to its
  // end and not blocked on a full pipe.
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
  // A script killed at its time limit reports 99, whatever signal ended it.
  EXPECT_EQ(r.exitCode, 99);
  EXPECT_EQ(::kill(r.pid, 0), -1);  // killed and reaped
  EXPECT_TRUE(log_.contains("timeout occured. Consider changing the timeout value"));
  r = scripts.get("missing");
  // A program that cannot be started still reaches the callback, with exit code 1, so a caller
  // waiting for a result is not left hanging.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      log_.contains("runCommand - [t] [script action] Failed Start: fork/exec "
                    "/nonexistent/program"));

  // The sleeper is still running; on stop it is killed after the grace period.
  EXPECT_FALSE(scripts.has("sleeper"));
  e.stop();
  // No wait here either: stop() must have killed the script and delivered its result before
  // returning. The script's own limit of 120 s is far off, so the stop is what ended it.
  ASSERT_TRUE(scripts.has("sleeper"));
  r = scripts.get("sleeper");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(::kill(r.pid, 0), -1);
}

// The output never ends, so the script can only finish through its time limit. The engine has to
// go on reading and counting past the 64 KiB it keeps, and still notice the timeout while data
// keeps arriving.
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

// Three integrators that never answer and a viewer's flood of checks against black holes hold
// every slot ordinary traffic may have; the upload of a run still starts at once - it never waits
// for one of them to end - at the usual descriptor limit and at a raised one. (The delay itself
// is measured by bench/delivery_stress.sh.)
TEST_F(EngineTest, HangingIntegratorsAndAFloodOfChecksLeaveTheUploadASlot) {
  FakeServer web(dir_, {{"/upload", answer(200, "stored")}});
  for (rlim_t limit : {rlim_t{1024}, rlim_t{8192}}) {
    SCOPED_TRACE(limit);
    // The limit is changed in a child process, so the test program and the next round keep their
    // own. The findings come back as one line of text, because expectations made in the child
    // would not reach this process.
    const std::string report = testsupport::runInChild([&]() -> std::string {
      rlimit rl{};
      ::getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = limit;
      // The hard limit is raised only if it is below the wanted value; raising it needs
      // privileges, and a refusal ends up in the report.
      rl.rlim_max = std::max(rl.rlim_max, limit);
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
      Logger quiet;
      quiet.off();
      std::vector<std::unique_ptr<BlackHole>> holes;
      // Holes 0 to 2 stand for the integrators and 3 to 42 for the peers under check, each with a
      // port, and so a destination, of its own.
      for (int i = 0; i < 43; ++i) holes.push_back(std::make_unique<BlackHole>());
      Options o;
      o.stopGrace = 0ms;
      Engine e(quiet, o);
      // The cap is asked of the engine, which was built after the limit was set, so the test
      // follows the number it chose. What ordinary traffic may hold is that cap less the reserve.
      const int cap = e.maxInFlight();
      const int ordinary = cap - priorityReserve(cap);
      std::atomic<int> hangingEnded{0};
      auto hanging = [&](Kind kind, const BlackHole& peer) {
        Job j;
        j.kind = kind;
        j.destination =
            std::string(kind == Kind::check ? "check " : "integrator ") + peer.endPoint();
        Request r;
        r.method = "POST";
        r.url = "http://" + peer.endPoint() + "/metrics";
        r.body = std::string(512, 'm');
        r.timeout = 120s;
        j.transfer = std::move(r);
        j.done = [&hangingEnded](Outcome) { ++hangingEnded; };
        e.submit(std::move(j));
      };
      // Each integrator gets twice the cap, 6 * cap in total, and the checks add 40 * 32 = 1280,
      // so there is more work than slots at either limit.
      for (int i = 0; i < 3; ++i)
        for (int n = 0; n < 2 * cap; ++n) hanging(Kind::integrator, *holes[i]);
      for (int i = 3; i < 43; ++i)
        for (int n = 0; n < 32; ++n) hanging(Kind::check, *holes[i]);
      // Until the hanging deliveries hold what they may.
      uint64_t before = 0;
      // The load counts as settled after 20 equal readings in a row, 50 ms apart, which is about a
      // second. A change starts the count again, and a reading of zero does not count, so the loop
      // cannot finish before the first delivery has started.
      for (int stable = 0; stable < 20;) {
        std::this_thread::sleep_for(50ms);
        const uint64_t now = e.stats().inFlight;
        stable = now == before && now > 0 ? stable + 1 : 0;
        before = now;
      }

      Job up;
      up.kind = Kind::webserver;
      up.destination = "webserver " + web.endPoint();
      Request r;
      r.method = "POST";
      r.url = "http://" + web.endPoint() + "/upload";
      r.body = std::string(64 * 1024, 'u');
      up.transfer = std::move(r);
      const auto t0 = std::chrono::steady_clock::now();
      const Outcome out = e.perform(std::move(up));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      std::ostringstream rep;
      // Written in the order in which the parent reads it back: status, hanging deliveries ended,
      // in flight before the upload, ordinary slots, milliseconds.
      rep << out.httpStatus << " " << hangingEnded.load() << " " << before << " " << ordinary << " "
          << ms;
      return rep.str();
    });
    std::istringstream in(report);
    long status = 0;
    int ended = -1;
    uint64_t before = 0, ordinary = 0;
    long long ms = 0;
    // A text such as "setrlimit failed" does not parse as a number, so the test stops here and
    // prints it.
    ASSERT_TRUE(in >> status >> ended >> before >> ordinary >> ms) << report;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ended, 0) << "a hanging delivery had to end before the upload could start";
    // Shows that the pressure was real: with few deliveries in flight the upload would have found
    // a slot anyway. The next check shows that the hanging ones stayed out of the reserve.
    EXPECT_GT(before, 200u);
    EXPECT_LE(before, ordinary);
    // Recorded and not checked, since the time depends on the machine.
    RecordProperty("upload_delay_ms_at_" + std::to_string(limit), std::to_string(ms));
  }
}

// A peer that announces a gigabyte and sends as fast as it can: the engine reads the first MiB,
// counts the answer with it, and closes the connection instead of pulling the rest.
TEST_F(EngineTest, AnAnswerIsReadOnlyUpToItsLimit) {
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Written by the peer thread and read by the test. It counts what the kernel accepted for
  // sending, which is more than the engine has read.
  std::atomic<uint64_t> sent{0};
  std::thread peer([&] {
    common::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char buf[4096];
    // The request is read up to the blank line that ends its headers before the answer goes out.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
    (void)::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'z');
    // Normally left through the failed send once the engine has closed the connection.
    // MSG_NOSIGNAL turns that into an error return; without it SIGPIPE would end the test program.
    while (sent < (uint64_t{1} << 30)) {
      const ssize_t n = ::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<uint64_t>(n);
    }
  });
  Engine& e = engine();
  Job j;
  j.kind = Kind::integrator;
  j.destination = "integrator big";
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big";
  r.timeout = 60s;
  j.transfer = std::move(r);
  const Outcome out = e.perform(std::move(j));
  // Has to come before the join: a peer blocked in send() wakes up when the connection closes, and
  // joining first could wait for it for ever.
  engine_.reset();  // every connection closed
  peer.join();
  EXPECT_EQ(out.status, Status::answered);
  EXPECT_EQ(out.httpStatus, 200);
  EXPECT_EQ(out.body, std::string(kMaxAnswerBytes, 'z'));
  EXPECT_EQ(out.attempts, 1);
  // What the kernel's buffers took beyond the limit, not the gigabyte.
  EXPECT_LT(sent.load(), uint64_t{64} << 20);
}

TEST_F(EngineTest, TheClientsRetriesApplyUnlessTheDeliveryOrRequestSetsItsOwn) {
  struct Case {
    const char* name;
    int clientRetries;
    std::optional<int> jobRetries;
    std::optional<int> requestRetries;
    int attempts;
  };
  // The request's number goes before the delivery's, and that before the client's. In the last
  // case they are 1, 2 and 0, so 1 retry applies and 2 attempts are made. A delivery's 0 is a
  // setting and not an absence: in the second case it switches off the client's 2 retries.
  const Case cases[] = {
      {"the client's", 2, std::nullopt, std::nullopt, 3},
      {"the delivery's win", 2, 0, std::nullopt, 1},
      {"the request's win", 0, 2, 1, 2},
  };
  std::vector<std::unique_ptr<FakeServer>> servers;
  for (size_t i = 0; i < std::size(cases); ++i)
    servers.push_back(
        std::make_unique<FakeServer>(dir_, json{{"/", {{"status", 200}, {"fail_first", 9}}}}));
  Engine& e = engine();
  Outcomes got;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto client = std::make_shared<ClientOptions>();
    client->retries = c.clientRetries;
    client->retryWait = 10ms;
    Job j = post(c.name, *servers[i], "/p", "x", got.collect(c.name));
    j.client = client;
    j.retries = c.jobRetries;
    std::get<Request>(j.transfer).retries = c.requestRetries;
    e.submit(std::move(j));
  }
  ASSERT_TRUE(e.waitIdle(60s));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got.get(cases[i].name).status, Status::failed);
    EXPECT_EQ(got.get(cases[i].name).attempts, cases[i].attempts);
    EXPECT_EQ(servers[i]->requests().size(), static_cast<size_t>(cases[i].attempts));
  }
}

// Once stop is asked for, what is in flight may end, but nothing queued starts and no retry
// falls due: the engine ends as soon as what ran has ended.
TEST_F(EngineTest, DuringTheGracePeriodNothingNewStarts) {
  FakeServer slow(dir_, {{"/", {{"status", 200}, {"body", "late"}, {"delay", 1}}}});
  FakeServer flaky(dir_, {{"/", {{"status", 200}, {"fail_first", 9}}}});
  Options o;
  // One connection per destination keeps "slow 1" to "slow 3" queued behind "slow 0" until the
  // stop.
  o.perDestination = 1;
  o.stopGrace = 30s;
  Engine& e = engine(o);
  Outcomes got;
  for (int i = 0; i < 4; ++i)
    e.submit(post("slow", slow, "/p", std::to_string(i), got.collect("slow " + std::to_string(i))));
  Job retried = post("flaky", flaky, "/p", "x", got.collect("flaky"));
  // Five retries 200 ms apart would fall due well within the 30 s grace period, so a retry that
  // was still allowed to run would show up as a second request.
  retried.retries = 5;
  retried.retryWait = 200ms;
  e.submit(std::move(retried));
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The flaky delivery's first attempt failed and its retry waits: three queued, one waiting.
  while (flaky.requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // A delivery waiting for its retry counts as queued too: three of "slow" and the flaky one make
  // 4.
  while (e.stats().queued < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // Still one request, so the stop below comes while the retry is waiting and not after it has
  // run.
  ASSERT_EQ(flaky.requests().size(), 1u);
  ASSERT_EQ(e.stats().queued, 4u);
  e.stop();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.get("slow 0").status, Status::answered);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(got.get("slow " + std::to_string(i)).status, Status::cancelled);
  EXPECT_EQ(got.get("flaky").status, Status::cancelled);
  // The servers confirm it from their side: one request each, so what was cancelled never left the
  // engine.
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_EQ(flaky.requests().size(), 1u);
}

TEST_F(EngineTest, AScriptGetsStdinStdoutAndStderrOnly) {
  // Descriptors of the test program that are not close-on-exec, on purpose.
  common::UniqueFd file(::open("/dev/null", O_RDONLY));
  common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(file.get(), 3);
  Engine& e = engine();
  Scripts scripts;
  // `$$` is the shell's own id, so ls lists the descriptors of the shell and not its own, which
  // would include the directory it is reading. readlink then adds what stdin points to, the last
  // line of the expected output.
  e.run(script({"/bin/sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"}, 60s,
               scripts.collect("fds")));
  ASSERT_TRUE(scripts.waitFor("fds"));
  const ScriptResult r = scripts.get("fds");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "0\n1\n2\n/dev/null\n");
  // getpgid fails once the process is gone from the table; a zombie would still have a group.
  EXPECT_EQ(::getpgid(r.pid), -1);  // reaped
}

// A script killed at its time limit that sits in an uninterruptible sleep: the engine neither
// spins nor waits for it for ever; at stop it is left behind with a log line.
TEST_F(EngineTest, AKilledScriptThatCannotDieCostsNoCpuAndDoesNotHoldUpTheStop) {
  const std::string mnt = (dir_ / "stuck").string();
  fs::create_directories(mnt);
  const std::string report = testsupport::runInChild([&]() -> std::string {
    // The mount has to stay invisible outside, so the child takes a mount namespace of its own and
    // makes the whole tree private; otherwise mounts could propagate back. Without the rights for
    // this the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      return "skip: no mount namespace";
    Logger logger;
    testsupport::LogCapture log(logger);
    std::ostringstream rep;
    // Lives outside the inner block because the child can be reaped only after the file system has
    // been taken down at the end of that block.
    int pid = -1;
    {
      // Declared before the engine and so destroyed after it: the script stays stuck throughout
      // the stop.
      testsupport::StuckFs stuck(mnt);
      if (!stuck.error().empty()) return "skip: " + stuck.error();
      Options o;
      o.stopGrace = 100ms;
      Engine e(logger, o);
      Scripts scripts;
      e.run(script({"/bin/cat", mnt + "/file"}, 100ms, scripts.collect("stuck")));
      // Killed at 100 ms, its outputs let go after the linger; then a few quiet seconds.
      std::this_thread::sleep_for(kKilledScriptLinger + 500ms);
      // RUSAGE_SELF adds up all threads of this process, so the engine thread is included while
      // the test thread sleeps through the two seconds.
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      std::this_thread::sleep_for(2s);
      ::getrusage(RUSAGE_SELF, &after);
      // User and system time together, in microseconds: 1 s and 250000 us give 1250000.
      auto cpu = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
      };
      rep << "cpu_us " << cpu(after) - cpu(before) << "\n";
      rep << "held " << stuck.held() << "\n";
      rep << "ended_before_stop " << scripts.has("stuck") << "\n";
      e.stop();
      rep << "ended_after_stop " << scripts.has("stuck") << "\n";
      if (scripts.has("stuck")) {
        pid = scripts.get("stuck").pid;
        rep << "cancelled " << scripts.get("stuck").cancelled << "\n";
      }
      rep << "left_behind " << log.contains("the killed script has not ended") << "\n";
    }
    // The file system is gone: the child can die now; reap it.
    int status = 0;
    // The engine left the child behind, so its parent, this process, collects it. The check for a
    // positive pid matters, since waitpid with -1 would wait for any child.
    rep << "reaped " << (pid > 0 && ::waitpid(pid, &status, 0) == pid) << "\n";
    return rep.str();
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  std::map<std::string, long long> v;
  std::istringstream in(report);
  // Reads pairs of key and number. A line that was not written, such as "cancelled" when no result
  // came, reads as 0 from the map and fails its check below.
  for (std::string key; in >> key;) in >> v[key];
  EXPECT_GE(v["held"], 1) << report;
  EXPECT_EQ(v["ended_before_stop"], 0) << report;
  // A loop polling with a zero timeout would burn the whole two seconds.
  EXPECT_LT(v["cpu_us"], 400'000) << report;
  EXPECT_EQ(v["ended_after_stop"], 1) << report;
  EXPECT_EQ(v["cancelled"], 1) << report;
  EXPECT_EQ(v["left_behind"], 1) << report;
  EXPECT_EQ(v["reaped"], 1) << report;
}

}  // namespace
}  // namespace ardentis::delivery
