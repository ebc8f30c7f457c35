// Report costs over seven days of minute samples: the process graph report (10,080 samples for
// each of the five metrics) and GET /api/metrics (10,080 samples per series), both resolved and
// run through the agent's route table as a request would be (token check included for the
// report), on a real store in a temporary directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "ardentis/agent.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/routes.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/service/initstart.h"
#include "ardentis/service/runtime.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "bench_keys.h"
#include "common/text.h"

namespace {

using namespace ardentis;

// Both benchmarks share one World, whose constructor starts an agent on a temporary store, issues
// an admin token and seeds a week of data. Seeding fills the process database for the graph report
// and the metrics database for the other route. Requests then go through run, which calls the
// router directly, without a socket. The time range is fixed while the World is built, and the
// report's target is made from it.
constexpr int kSamples = 10'080;  // seven days, one a minute
constexpr int64_t kMinute = 60'000;

struct World {
  std::filesystem::path dir;
  common::SystemClock clock;
  Logger logger;
  std::optional<service::AgentRuntime> runtime;
  // Not owned: it points into the agent held by runtime, so it is valid only while runtime is.
  store::Store* store = nullptr;
  api::Issuers issuers;
  std::unique_ptr<api::Router> router;
  std::string token;
  int64_t first = 0, last = 0;

  World() {
    logger.off();
    char tmpl[] = "/tmp/ardentis-reports-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "dbs");
    runtime.emplace(logger, clock, service::AgentOptions{.installDir = dir.string()});
    Agent& agent = runtime->agent();
    store = &agent.store;
    service::ensureBuckets(*store);
    agent.settings.publish(settings::defaultSettings());
    // Only admin is known to the lookup, so the token issued below has to carry that name.
    issuers = api::buildIssuers(freshKeys(), clock, logger, [](const std::string& name) {
      return name == "admin" ? std::optional<std::string>(R"({"group":"admin","enabled":"true"})")
                             : std::nullopt;
    });
    token = issuers.authMiddleware->issue("admin", "admin", "", "")->first;
    router = api::routerAPI(agent, issuers);

    // Integer division drops the milliseconds: 1700000000123 becomes 1700000000000.
    last = clock.nowMillis() / 1000 * 1000;
    // One interval fewer than samples, so sample 10,079 falls exactly on last. Both bounds must be
    // set before seed() uses them.
    first = last - int64_t(kSamples - 1) * kMinute;
    seed();
  }
  ~World() {
    // The router and the runtime are released before the files of the store are deleted.
    router.reset();
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Fills each database in one update. Any failure ends the program, since timings over a partly
  // filled store would mean nothing.
  void seed() {
    auto check = [](const store::Status& st) {
      if (!st) {
        std::fprintf(stderr, "seeding failed: %s\n", st.error().message.c_str());
        std::exit(1);
      }
    };
    auto open = [](const store::Result<std::shared_ptr<store::Database>>& db) {
      if (!db) {
        std::fprintf(stderr, "cannot open the store: %s\n", db.error().message.c_str());
        std::exit(1);
      }
      return *db;
    };
    auto process = open(store->getDB("process"));
    check(process->update([&](store::Tx& tx) -> store::Status {
      for (auto metric : evaluation::kProcMetricNames) {
        const std::string m(metric);
        auto perf = tx.createBucketIfMissing({"perf", "nginx", m});
        if (!perf) return std::unexpected(perf.error());
        for (int i = 0; i < kSamples; ++i) {
          int64_t t = first + i * kMinute;
          // In each run of 500 samples the first 400 are OK and the other 100 MAJOR: 399 is OK,
          // 400 is MAJOR and 500 is OK again.
          auto status = i % 500 < 400 ? "OK" : "MAJOR";
          // The mem and swap samples are whole numbers from 100 to 106; the other metrics get
          // reals from 12.5 to 24.5.
          auto text = m == "mem" || m == "swap"
                          ? evaluation::perfSampleWhole(t, 100 + i % 7, status)
                          : evaluation::perfSampleReal(t, 12.5 + i % 13, status);
          if (auto st = perf->put(std::to_string(t), text); !st) return st;
        }
        // A status change every 500 minutes: about twenty periods.
        std::string timeline;
        for (int i = 0; i < kSamples; i += 500) {
          int64_t s = first + i * kMinute;
          // Each period ends where the next begins. The final one starts at sample 10,000 and is
          // cut at 10,079, the last sample, instead of running on to 10,500.
          int64_t e = first + std::min(i + 500, kSamples - 1) * kMinute;
          // Periods are joined by commas with no enclosing brackets, and the whole list is stored
          // as one value under the process name.
          if (!timeline.empty()) timeline += ',';
          timeline += evaluation::timelinePeriod(s, e, i % 1000 == 0 ? "OK" : "MAJOR");
        }
        auto change = tx.createBucketIfMissing({"change", "nginx", m});
        if (!change) return std::unexpected(change.error());
        if (auto st = change->put("nginx", timeline); !st) return st;
      }
      return {};
    }));
    auto metrics = open(store->getDB("metrics"));
    check(metrics->update([&](store::Tx& tx) -> store::Status {
      // Each entry pairs a bucket path with the number of decimals its values are written with.
      const std::pair<std::vector<std::string>, int> series[] = {
          {{"cpu", "overall"}, 6}, {{"memory", "used_percent"}, 2}, {{"loadavg", "load15"}, 6}};
      for (const auto& [path, decimals] : series) {
        auto b = tx.createBucketIfMissing(path);
        if (!b) return std::unexpected(b.error());
        for (int i = 0; i < kSamples; ++i) {
          int64_t t = first + i * kMinute;
          if (auto st = b->put(std::to_string(t), common::formatFixed(10 + i % 37, decimals)); !st)
            return st;
        }
      }
      return {};
    }));
  }
};

// Built once, on the first call, and shared, so the costly seeding is not repeated when the
// library calls a benchmark again with more iterations.
World& world() {
  static World w;
  return w;
}

// Sends one GET to the router. An empty token leaves out the Authorization header, as the
// /api/metrics benchmark does.
api::Reply run(const std::string& target, const std::string& token) {
  api::RawRequest req{api::http::verb::get, target, 11};
  if (!token.empty()) req.set(api::http::field::authorization, "Bearer " + token);
  return world().router->handle(req);
}

void BM_ReportGraphProcess7Days(benchmark::State& state) {
  World& w = world();
  // The end is last + 1, so the sample at last is inside the range even if the end is exclusive.
  const std::string target =
      "/process/reportGraph/nginx/" + std::to_string(w.first) + "/" + std::to_string(w.last + 1);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = run(target, w.token);
    if (r.status != 200) state.SkipWithError("report failed");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.counters["samples"] = 5.0 * kSamples;
}
BENCHMARK(BM_ReportGraphProcess7Days)->Unit(benchmark::kMillisecond);

void BM_ApiMetrics7Days(benchmark::State& state) {
  // Builds the World before timing starts; otherwise the first iteration would include the
  // seeding.
  world();
  std::string body;
  for (auto _ : state) {
    auto r = run("/api/metrics", "");
    if (r.status != 200) state.SkipWithError("/api/metrics failed");
    body = std::move(r.body);
    benchmark::DoNotOptimize(body.data());
  }
  // Shows the last response body beside the timing, so the result can be checked by eye.
  state.SetLabel(body);
  state.counters["samples"] = 3.0 * kSamples;
}
BENCHMARK(BM_ApiMetrics7Days)->Unit(benchmark::kMillisecond);

}  // namespace
