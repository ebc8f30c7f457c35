// Evaluation costs on a real store: the nightly baseline recomputation over a week of one-minute
// samples (20 processes x 5 metrics x 10,080 samples), a confirmation check at depth 5, and one
// evaluation pass of 100 processes with the alert gate open.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/clock.h"

namespace {

using namespace ardentis;
using namespace ardentis::evaluation;

// Each benchmark builds its own Env, a store in a fresh temporary directory driven by a fake
// clock, so runs share no data. Two of them call fillHistory to write samples before the timed
// loop; the third makes its own history by running evaluation passes. The evaluation calls get the
// store, logger and clock through the Context from ctx(). Time moves only where a benchmark
// advances the clock.
constexpr int64_t kT0 = 1700000000000;

struct Env {
  std::filesystem::path dir;
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{kT0}}};
  Logger logger;
  std::unique_ptr<store::Store> store;

  Env() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/ardentis-evalbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "dbs");
    logger.off();
    store = std::make_unique<store::Store>(dir.string(), logger, clock);
  }
  ~Env() {
    // The store has to be closed before its directory is deleted beneath it.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Context ctx() { return Context{*store, logger, clock}; }
};

// Writes one sample a minute, the oldest at kT0 - samples * 60000 and the newest at kT0 - 60000,
// so nothing lies at or after the clock's start. All buckets and samples go into a single update;
// the first error ends it and is thrown to the caller.
void fillHistory(Env& env, int processes, int samples) {
  auto db = *env.store->getDB("process");
  auto st = db->update([&](store::Tx& tx) -> store::Status {
    for (int p = 0; p < processes; ++p) {
      std::string name = "proc" + std::to_string(p);
      if (auto b = tx.createBucketIfMissing(std::vector<std::string>{"baseline", name}); !b)
        return std::unexpected(b.error());
      if (auto b = tx.createBucketIfMissing(std::vector<std::string>{"status", name}); !b)
        return std::unexpected(b.error());
      for (auto metric : kProcMetricNames) {
        auto b =
            tx.createBucketIfMissing(std::vector<std::string>{"perf", name, std::string(metric)});
        if (!b) return std::unexpected(b.error());
        for (int i = 0; i < samples; ++i) {
          int64_t t = kT0 - int64_t(samples - i) * 60000;
          // Every fiftieth sample is MAJOR. With 10,080 samples the last of these is i = 10050,
          // which leaves the newest 29 all OK, more than the depth of 5 that the confirmation
          // benchmark asks for.
          auto r = b->put(std::to_string(t),
                          perfSampleReal(t, 10 + (i % 17) * 0.5, i % 50 == 0 ? "MAJOR" : "OK"));
          if (!r) return r;
        }
      }
    }
    return {};
  });
  if (!st) throw std::runtime_error(st.error().message);
}

void BM_updateAllThreshold(benchmark::State& state) {
  Env env;
  fillHistory(env, 20, 10080);
  for (auto _ : state) {
    auto st = updateAllThreshold(env.ctx(), "process", 0, 6, 4, 2, {true, true, true, true, true});
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}
BENCHMARK(BM_updateAllThreshold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_confirmationDepth5(benchmark::State& state) {
  Env env;
  fillHistory(env, 1, 10080);
  for (auto _ : state) {
    auto r = isCurrentStatusWorseOrEqualForLastDepth(env.ctx(), "OK", "CRITICAL", "process", "cpu",
                                                     5, "proc0");
    if (!r || !*r) state.SkipWithError("confirmation did not pass");
  }
}
BENCHMARK(BM_confirmationDepth5)->Unit(benchmark::kMicrosecond);

// Stands in for delivery: calls are only counted, so no sending enters the timing.
class NullDispatcher : public Dispatcher {
 public:
  void dataSent2Integrator(IntegratorPost) override { ++posts; }
  void handleAlerting(AlertRequest) override { ++alerts; }
  int posts = 0, alerts = 0;
};

void BM_processPass100(benchmark::State& state) {
  Env env;
  EvaluationSettings s;
  s.teamsWH = "https://example.invalid/hook";  // opens the alert gate: confirmations are read
  s.teamsOnF = true;
  s.notifyStatus = "OK";
  s.notifyAfter = 5;
  s.processes = "";
  // With these limits the load is mixed: process 20 has a CPU value of 20, below minor, while
  // process 95 has 95, above critical.
  for (auto& t : s.procFixed) t = {.minor = 50, .major = 70, .critical = 90};
  std::vector<ProcessMetrics> procs(100);
  for (int i = 0; i < 100; ++i) {
    procs[i].name = "proc" + std::to_string(i);
    procs[i].cpuPercent = i;
    procs[i].rss = uint64_t(i) * 1048576 * 3;
    procs[i].swap = i;
    procs[i].readLatencyAvg = i * 0.1;
    procs[i].writeLatencyAvg = i * 0.2;
  }
  NullDispatcher d;
  // A few passes first so that confirmations read real history.
  for (int i = 0; i < 6; ++i) {
    // Six passes five minutes apart give each process more history than the notifyAfter value of
    // 5.
    env.clock.advance(std::chrono::minutes(5));
    (void)processMetricsKV(env.ctx(), s, d, procs, {}, 0, 0, 0);
  }
  for (auto _ : state) {
    env.clock.advance(std::chrono::minutes(5));
    auto st = processMetricsKV(env.ctx(), s, d, procs, {}, 0, 0, 0);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  // The total includes alerts raised in the six warm-up passes, because they use the same
  // dispatcher.
  state.counters["alerts"] = d.alerts;
}
BENCHMARK(BM_processPass100)->Unit(benchmark::kMillisecond);

}  // namespace
