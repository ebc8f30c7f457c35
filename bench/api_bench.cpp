// Costs of the API's hot path: token verification (RS256) with and without the cache of verified
// tokens, and route resolution. With ARDENTIS_SERVE_PORT set, the program instead serves the
// agent's route table on 127.0.0.1 for bench/http_bench.sh (it prints "port token" and runs until
// killed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ardentis/agent.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/server.h"
#include "ardentis/log/logger.h"
#include "ardentis/service/runtime.h"
#include "bench_keys.h"

namespace {

using namespace ardentis;
using namespace ardentis::api;

struct World {
  common::SystemClock clock;
  Logger logger;
  std::shared_ptr<const jwt::KeyPair> keys = freshKeys();
  Issuers issuers;
  // An installation folder of its own, although nothing here reads or writes in it.
  std::filesystem::path dir = makeDir();
  service::AgentRuntime runtime{logger, clock, service::AgentOptions{.installDir = dir.string()}};
  std::unique_ptr<Router> router;
  std::string token;
  static std::filesystem::path makeDir() {
    char tmpl[] = "/tmp/ardentis-api-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return tmpl;
  }
  ~World() {
    router.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  World() {
    logger.off();
    // The guard reads the token's user from the store: here, one administrator.
    issuers = buildIssuers(keys, clock, logger, [](const std::string& name) {
      return name == "admin" ? std::optional<std::string>(R"({"group":"admin","enabled":"true"})")
                             : std::nullopt;
    });
    router = routerAPI(runtime.agent(), issuers);
    token = issuers.authComponent15YearsMiddleware->issue("admin", "admin", "", "")->first;
  }
};

World& world() {
  static World w;
  return w;
}

// Serving mode for the end-to-end script.
const bool kServing = [] {
  const char* port = std::getenv("ARDENTIS_SERVE_PORT");
  if (!port) return false;
  World& w = world();
  ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = static_cast<uint16_t>(std::atoi(port));
  opts.ioThreads = 2;
  HttpServer srv(*w.router, opts);
  if (auto st = srv.start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::exit(1);
  }
  std::printf("%u %s\n", srv.port(), w.token.c_str());
  std::fflush(stdout);
  (void)srv.wait();
  std::exit(0);
}();

void BM_VerifySignature(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.keys->verifySignature(w.token));
}
BENCHMARK(BM_VerifySignature);

void BM_GuardedRequestCached(benchmark::State& state) {
  World& w = world();
  RawRequest req{http::verb::get, "/uptime", 11};
  req.set(http::field::authorization, "Bearer " + w.token);
  for (auto _ : state) benchmark::DoNotOptimize(w.router->handle(req));
}
BENCHMARK(BM_GuardedRequestCached);

void BM_PingRoute(benchmark::State& state) {
  World& w = world();
  RawRequest req{http::verb::get, "/ping", 11};
  for (auto _ : state) benchmark::DoNotOptimize(w.router->handle(req));
}
BENCHMARK(BM_PingRoute);

void BM_NotFoundDeepPath(benchmark::State& state) {
  World& w = world();
  RawRequest req{http::verb::get, "/v1/db/discovery/bucket/user/key/admin/extra", 11};
  req.set(http::field::authorization, "Bearer " + w.token);
  for (auto _ : state) benchmark::DoNotOptimize(w.router->handle(req));
}
BENCHMARK(BM_NotFoundDeepPath);

}  // namespace
