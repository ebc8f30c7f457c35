// One scrape of GET /metrics through the route table (token check included) with 100 watched
// processes, each with five statuses and learned thresholds in a real store, and 50 connections
// in the last collector output. With METRICS_SERVE_PORT set, the program instead serves the same
// route table on 127.0.0.1 for bench/metrics_scrape.sh (it prints "port token" and runs until
// killed).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "ardentis/agent.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/server.h"
#include "ardentis/api/user_record.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/service/runtime.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "bench_keys.h"

namespace {

using namespace ardentis;
using namespace ardentis::api;

// Both modes work on one World, built on first use: a seeded store, published settings, a parsed
// collector snapshot, a router and a token that it accepts. The benchmarks hand requests straight
// to the router, without a socket, while serve mode puts an HTTP server in front of the same
// router. Process names must be formatted alike in the collector output and in the store, since
// the name is what links the two.
constexpr int kProcesses = 100;
constexpr int kConnections = 50;

std::string collectorOutput() {
  nlohmann::json procs = nlohmann::json::array();
  for (int i = 0; i < kProcesses; ++i) {
    // Values vary with the index: process 0 has 0 CPU and 1 MiB of rss, process 99 has 123.75 and
    // 100 MiB.
    procs.push_back({{"PID", 1000 + i},
                     {"Name", fmt::format("proc-{:03}", i)},
                     {"CPUPercent", 1.25 * i},
                     {"MemInfo", {{"rss", 1048576 * (i + 1)}, {"vms", 4 << 20}}},
                     {"Swap", i % 7},
                     {"IOStats",
                      {{"ReadBytesPerSec", 100.5},
                       {"WriteBytesPerSec", 200.25},
                       {"ReadLatencyAvg", 0.5},
                       {"WriteLatencyAvg", 1.5}}},
                     {"RootCause", ""}});
  }
  nlohmann::json conns = nlohmann::json::array();
  for (int i = 0; i < kConnections; ++i) {
    // Connections belong to the first 50 processes, with the same name and PID as in the process
    // list.
    conns.push_back({{"Connection",
                      {{"localaddr", {{"ip", "10.0.0.5"}, {"port", 40000 + i}}},
                       {"remoteaddr", {{"ip", fmt::format("10.0.1.{}", i)}, {"port", 5432}}},
                       {"pid", 1000 + i}}},
                     {"Process", fmt::format("proc-{:03}", i)},
                     {"Bandwidth", 12.5 * i},
                     {"IsIncoming", i % 2 == 0}});
  }
  // The JSON library reads a brace list of string-keyed pairs as an object and other lists as
  // arrays. The extra brace level around the disk and filesystem entries therefore makes each an
  // array holding one object.
  nlohmann::json doc = {
      {"SystemMetrics",
       {{"CollectTime", 1700000000000},
        {"cpu", {{"CPUPercent", 12.5}}},
        {"memory", {{"UsedPercent", 40.0}, {"Used", 4e9}, {"Total", 1e10}}},
        {"loadAvg5min", {{"loadAvg5min", 0.5}}},
        {"IOStats",
         {{{"Name", "sda"}, {"DiskReadBytesPerSec", 1.0}, {"DiskWriteBytesPerSec", 2.0}}}},
        {"filesystems",
         {{{"Mountpoint", "/"}, {"UsedPercent", 40.0}, {"Used", 400}, {"Total", 1000}}}}}},
      {"NetworkMetrics", conns},
      {"ProcessMetrics", procs}};
  return doc.dump();
}

// Owns everything a scrape needs. The router is built from the agent inside runtime, so runtime
// must be filled first and outlive the router.
struct World {
  std::filesystem::path dir;
  common::SystemClock clock;
  Logger logger;
  std::optional<service::AgentRuntime> runtime;
  std::shared_ptr<const jwt::KeyPair> keys = freshKeys();
  Issuers issuers;
  std::unique_ptr<Router> router;
  std::string token;

  World() {
    logger.off();
    char tmpl[] = "/tmp/ardentis-metrics-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "dbs");
    runtime.emplace(logger, clock, service::AgentOptions{.installDir = dir.string()});
    Agent& agent = runtime->agent();
    auto db = *agent.store.getDB("process");
    (void)db->update([&](store::Tx& tx) -> store::Status {
      static const char* statuses[] = {"OK", "MINOR", "MAJOR", "CRITICAL", "OK"};
      for (int i = 0; i < kProcesses; ++i) {
        std::string name = fmt::format("proc-{:03}", i);
        auto status = tx.createBucketIfMissing({"status", name});
        auto baseline = tx.createBucketIfMissing({"baseline", name});
        if (!status || !baseline) return std::unexpected(store::Error{"bucket"});
        // The status is shifted by one for each process, so all levels occur under each metric:
        // process 0 starts OK, MINOR, MAJOR, and process 1 starts MINOR, MAJOR, CRITICAL.
        for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m) {
          (void)status->put(evaluation::kProcMetricNames[m], statuses[(i + m) % 5]);
          (void)baseline->put(evaluation::kProcMetricNames[m],
                              R"({"critical":80.00,"major":70.00,"minor":60.00})");
        }
      }
      return {};
    });
    settings::Settings s;
    s.thisDiscoCpuPAutoThreshold = true;
    s.thisDiscoMemPAutoThreshold = true;
    agent.settings.publish(s);
    auto snap = discovery::parseCollectorSnapshot(collectorOutput(), clock.nowMillis());
    // The snapshot is moved into a shared pointer to const, so readers share one copy that cannot
    // be changed through it.
    agent.lastRun.publish(std::make_shared<const discovery::CollectorSnapshot>(std::move(*snap)));
    agent.lastRun.recordRun("OK", 0, 1700000000, 12.5);

    // The guard takes the caller's group from the stored user, as for any token.
    UserRecord viewer;
    viewer.name = "prometheus";
    viewer.group = "viewer";
    viewer.enabled = "true";
    // The lookup knows a single user and returns nullopt for other names. The record is captured
    // by value because the issuers outlive the local viewer.
    issuers = buildIssuers(
        keys, clock, logger, [record = userRecordJson(viewer)](const std::string& name) {
          return name == "prometheus" ? std::optional<std::string>(record) : std::nullopt;
        });
    router = routerAPI(agent, issuers);
    // The name must be the one the lookup answers for, or the guard would find no user.
    token = issuers.authComponent1YearMiddleware->issue("prometheus", "viewer", "", "")->first;
  }
  ~World() {
    // Users go before what they use: the router, then the runtime with its store, and the
    // directory last.
    router.reset();
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The local static is built on the first call, so it is ready even when serve mode asks for it
// before main.
World& world() {
  static World w;
  return w;
}

// The initializer runs before main, so with the variable set the process serves and exits without
// reaching the benchmarks. The value itself is not read; the constant exists for this side effect.
[[maybe_unused]] const bool kServeMode = [] {
  const char* port = std::getenv("METRICS_SERVE_PORT");
  if (!port) return false;
  World& w = world();
  ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = static_cast<uint16_t>(std::atoi(port));
  HttpServer srv(*w.router, opts);
  if (auto st = srv.start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::exit(1);
  }
  std::printf("%u %s\n", srv.port(), w.token.c_str());
  // Output to a pipe is buffered, and wait blocks next, so without the flush a script could wait
  // forever for the port and token.
  std::fflush(stdout);
  (void)srv.wait();
  std::exit(0);
}();

// Times the router's full handling of one request. A null accept leaves the header out, which
// selects the route's default reply format.
void scrape(benchmark::State& state, const char* accept) {
  World& w = world();
  RawRequest req{http::verb::get, "/metrics", 11};
  req.set(http::field::authorization, "Bearer " + w.token);
  if (accept) req.set(http::field::accept, accept);
  size_t bytes = 0;
  for (auto _ : state) {
    Reply r = w.router->handle(req);
    // Without this check a quick refusal would be timed as if it were a scrape.
    if (r.status != 200) state.SkipWithError("scrape refused");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_MetricsScrape(benchmark::State& state) { scrape(state, nullptr); }
BENCHMARK(BM_MetricsScrape)->Unit(benchmark::kMillisecond);

void BM_MetricsScrapeOpenMetrics(benchmark::State& state) {
  scrape(state, "application/openmetrics-text;version=1.0.0");
}
BENCHMARK(BM_MetricsScrapeOpenMetrics)->Unit(benchmark::kMillisecond);

}  // namespace
