/*
 * Builds the server's route table and runs the HTTP server on it until a stop is requested.
 * serveAPI() creates the token issuers, passes them with the agent to routerAPI(), checks the port
 * and then starts the server and waits. The route handlers are thin closures that hold pointers or
 * references to the agent and the issuers rather than copies, so both must outlive the router.
 * Routes differ in their guard, the thread they run on, their body limit and whether the cached
 * users are dropped afterwards.
 */
#include "ardentis/api/routes.h"

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "ardentis/agent.h"
#include "ardentis/api/admin.h"
#include "ardentis/api/auth.h"
#include "ardentis/api/certificates.h"
#include "ardentis/api/dashboard.h"
#include "ardentis/api/discovery_runs.h"
#include "ardentis/api/docs.h"
#include "ardentis/api/graphs.h"
#include "ardentis/api/integrators.h"
#include "ardentis/api/logfiles.h"
#include "ardentis/api/metrics.h"
#include "ardentis/api/server.h"
#include "ardentis/api/setting_routes.h"
#include "ardentis/api/users.h"
#include "ardentis/hostmetrics/hostmetrics.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/notify/notify.h"
#include "ardentis/reports/reports.h"
#include "common/json_writer.h"
#include "common/netif.h"

namespace ardentis::api {

namespace {

using http::verb;

// The integrator checks take any number of items; this bounds them. A page line is some 80
// bytes per item, so even a body of empty items answers with a few tens of MiB at most, while a
// thousand real items (name, address, token) fit.
constexpr size_t kCheckBody = 1 << 20;

// A missing issuer (key pair unreadable at start) makes every step that needs it fail; the
// recovery step turns that into status 500.
const TokenIssuer& need(const std::shared_ptr<TokenIssuer>& issuer) {
  // Checked on each request rather than when the table is built, so the server still starts
  // without a key pair and routes that need no issuer keep working.
  if (!issuer) throw std::runtime_error("token issuer is not available (key pair not loaded)");
  return *issuer;
}

}  // namespace

// Shows the two largest units and cuts off the rest without rounding: 90061 s gives "1d 1h", 3725
// s gives "1h 2m", 60 s gives "1m 0s" and 59 s gives "59s".
std::string formatDuration(std::chrono::nanoseconds elapsed) {
  const int64_t d = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (d >= 86400) return std::to_string(d / 86400) + "d " + std::to_string(d % 86400 / 3600) + "h";
  if (d >= 3600) return std::to_string(d / 3600) + "h " + std::to_string(d % 3600 / 60) + "m";
  if (d < 60) return std::to_string(d) + "s";
  return std::to_string(d / 60) + "m " + std::to_string(d % 60) + "s";
}

// The returned router refers to `agent` and `issuers` for as long as it exists. Registration order
// matters only between routes of equal rank, so a new route can usually be added beside related
// ones.
std::unique_ptr<Router> routerAPI(Agent& agent, const Issuers& issuers) {
  auto r = std::make_unique<Router>();
  const common::Clock& clock = agent.clock;
  // Taken when the table is built, so the uptime counts from here and not from the start of the
  // process.
  const auto start = clock.steadyNow();
  Agent* a = &agent;
  const Issuers* is = &issuers;

  // Each guarded route gets its own copy of this closure, but all copies use the one issuer behind
  // authMiddleware. Without that issuer need() throws, so guarded routes answer 500 and do not
  // fall open.
  auto guard = [is](Context& ctx) { need(is->authMiddleware).guard(ctx); };
  auto login = [](const std::shared_ptr<TokenIssuer>& issuer) {
    // Captures the issuer pointer by reference; it refers to the member of `issuers` that was
    // passed in, not to this lambda's parameter, so it stays valid after the outer call returns.
    return [&issuer](Context& ctx) { need(issuer).login(ctx); };
  };
  // Handlers of the agent's other subsystems take the Agent; wrap them into route handlers.
  auto with = [a](void (*fn)(Agent&, Context&)) { return [a, fn](Context& ctx) { fn(*a, ctx); }; };
  // A route that may change the user records (the user routes, and the store administration
  // that can delete, replace or re-create them): the guard reads the users again afterwards.
  auto changes = [a, is](void (*fn)(Agent&, Context&)) {
    return [a, is, fn](Context& ctx) {
      fn(*a, ctx);
      // Runs after fn, since dropping the cache first would let a request arriving in between fill
      // it again with the old records.
      is->dropUserCache();
    };
  };
  // An empty guard: hasGuard() is then false and the request goes straight to the handler.
  const Router::Guard open;

  r->add(
      verb::post, "/api/auth",
      [a, is](Context& ctx) {
        // Lives until the end of the handler, so it covers the whole login.
        TimeTrack tt(a->logger, "==> auth");
        need(is->authMiddleware).login(ctx);
      },
      open, Exec::Worker, kSmallBody);
  // The catch-all needs the slash after "docs": a GET of "/docs" matches nothing and is redirected
  // with 301 to "/docs/", which gives the handler "/" as `any`. "/ui" works the same way.
  r->add(verb::get, "/docs/*any", serveDocs, open, Exec::Inline, kSmallBody);
  r->add(verb::get, "/ui/*any", serveDashboard, open, Exec::Inline, kSmallBody);
  // This route and the two after it differ from "/login" only in the issuer they use.
  r->add(verb::post, "/loginComponent", login(issuers.authComponentMiddleware), open, Exec::Worker,
         kSmallBody);
  r->add(verb::post, "/loginComponent1Year", login(issuers.authComponent1YearMiddleware), open,
         Exec::Worker, kSmallBody);
  r->add(verb::post, "/loginComponent15Years", login(issuers.authComponent15YearsMiddleware), open,
         Exec::Worker, kSmallBody);
  r->add(verb::post, "/login", login(issuers.authMiddleware), open, Exec::Worker, kSmallBody);
  r->add(
      verb::get, "/ping", [](Context& ctx) { ctx.json(200, R"({"message":"pong"})"); }, open,
      Exec::Inline, kSmallBody);
  r->add(verb::get, "/getCert", with(getCert), open, Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/metrics", with(apiMetrics), open, Exec::Worker, kSmallBody);
  // Registered without the token guard, so refresh() alone decides the answer.
  r->add(
      verb::get, "/refresh_token", [is](Context& ctx) { need(is->authMiddleware).refresh(ctx); },
      open, Exec::Worker, kSmallBody);

  // Everything below runs behind the token guard.
  r->add(
      verb::get, "/uptime",
      [&clock, start](Context& ctx) {
        common::JsonWriter w;
        // Uses the steady clock, so a change of the system time does not make the uptime jump. The
        // work is pure computation, which is why the route may run on the I/O thread.
        w.beginObject().key("uptime").value(formatDuration(clock.steadyNow() - start)).endObject();
        ctx.json(200, w.take());
      },
      guard, Exec::Inline, kSmallBody);
  // A handler that can alter user records has to be registered through changes(); with with() the
  // guard could go on using cached records that no longer hold.
  r->add(verb::delete_, "/v1/db/:dbname", changes(handleDeleteDB), guard, Exec::Worker, kSmallBody);
  r->add(verb::post, "/v1/db/:dbname/create", changes(handleCreateDB), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::post, "/backupDatabase", changes(handleBackupDB), guard, Exec::Worker, kSmallBody);
  r->add(verb::post, "/reinitDatabase", changes(handleReInitDB), guard, Exec::Worker, kSmallBody);
  r->add(verb::get, "/v1/db/:dbname/stats", with(handleGetDBStats), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/v1/db/:dbname/buckets", with(handleGetBuckets), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::post, "/v1/db/:dbname/bucket/:bucket/create", changes(handleCreateBucket), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::delete_, "/v1/db/:dbname/bucket/:bucket", changes(handleDeleteBucket), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/v1/db/:dbname/bucket/:bucket/allJSON", with(handleGetAllJSON), guard,
         Exec::Worker, kSmallBody);
  // The body limit follows what the route reads and not its method, so this GET gets the large
  // one, like the DELETE of the same path further down.
  r->add(verb::get, "/v1/db/:dbname/bucket/:bucket/some", with(handleGet), guard, Exec::Worker,
         kLargeBody);
  r->add(verb::get, "/v1/db/:dbname/bucket/:bucket/all", with(handleGetAll), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/v1/db/:dbname/bucket/:bucket/keys", with(handleGetKeys), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/v1/db/:dbname/bucket/:bucket/key/:key", with(handleGetThisKey), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/db/:dbname/bucket/:bucket/key/:key", with(getObjThisKey), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::delete_, "/v1/db/:dbname/bucket/:bucket/some", changes(handleDeleteKeys), guard,
         Exec::Worker, kLargeBody);
  r->add(verb::get, "/v1/db/:dbname/bucket/:bucket/numkeys", with(handleGetNumKeys), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/setting", with(setting), guard, Exec::Worker, kSmallBody);
  r->add(verb::post, "/updateSetting", changes(updateSetting), guard, Exec::Worker, kLargeBody);
  r->add(verb::get, "/discovery/logfile/:key/:filename", with(handleGetLogfile), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/partServerlogfile/:nbbytes", with(handleGetPartServerLogfile), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/serverlogfiles/:filename", with(handleGetServerLogfiles), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::post, "/createJWT", changes(handleCreateJWT4EndPoint), guard, Exec::Worker,
         kLargeBody);
  r->add(verb::post, "/updateJWT", changes(handleUpdateJWT4EndPoint), guard, Exec::Worker,
         kLargeBody);
  r->add(verb::delete_, "/deleteJWT", changes(handleDeleteAllJWT4EndPoint), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::post, "/setsetting", changes(handleSetSetting), guard, Exec::Worker, kLargeBody);
  r->add(verb::post, "/setsmtp", changes(setsmtp), guard, Exec::Worker, kLargeBody);
  r->add(verb::get, "/reloadCertificates", with(reloadCertificates), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/getNewCert/:webserverEP/:name", with(getNewCert), guard, Exec::Worker,
         kSmallBody);
  // Has a limit of its own, 1 MiB, between the small 64 KiB and the large 16 MiB.
  r->add(verb::post, "/checkConnectIntegrators", changes(checkConnectIntegrators), guard,
         Exec::Worker, kCheckBody);
  r->add(verb::get, "/otherhaskey/:dbname/:bucket/:key", with(otherHasKey), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/haskey/:dbname/:key", with(hasKey), guard, Exec::Worker, kSmallBody);
  r->add(verb::post, "/getCertFile/:filename", changes(getCertFile), guard, Exec::Worker,
         kLargeBody);
  r->add(verb::post, "/delJWTData", changes(delJWTData), guard, Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/backupKV", with(apiBackupKV), guard, Exec::Worker, kSmallBody);
  // A GET that still goes through changes(): the choice of wrapper depends on what the handler
  // does, not on the HTTP method.
  r->add(verb::get, "/api/reinitKV", changes(apiReinitKV), guard, Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/reloadCertificatesFolder", with(apiReloadCertificatesFolder), guard,
         Exec::Worker, kSmallBody);
  // The same path is registered once per method, as a route matches only its own method. A method
  // not listed for a path ends in the not-found chain, not in a 405.
  r->add(verb::get, "/api/users", with(apiUsers), guard, Exec::Worker, kSmallBody);
  r->add(verb::post, "/api/users", changes(apiAddUser), guard, Exec::Worker, kSmallBody);
  r->add(verb::patch, "/api/users", changes(apiUpdateUser), guard, Exec::Worker, kSmallBody);
  r->add(verb::delete_, "/api/users/:username", changes(apiDeleteUser), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/api/users/:username", with(apiGetUser), guard, Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/setting", with(apiSetting), guard, Exec::Worker, kSmallBody);
  r->add(verb::patch, "/api/updateSetting", changes(apiUpdateSetting), guard, Exec::Worker,
         kLargeBody);
  r->add(verb::get, "/api/reportSysMetricsGraph/:startTime/:endTime", with(reportSysMetricsGraph),
         guard, Exec::Worker, kSmallBody);
  r->add(verb::get, "/runDiscovery", with(runDiscovery), guard, Exec::Worker, kSmallBody);
  r->add(verb::get, "/:type/reportGraph/:key/:startTime/:endTime", with(reportGraph), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::post, "/computeThreshold", changes(computeThreshold), guard, Exec::Worker,
         kSmallBody);
  // The rendering object is made once and held through a shared pointer, so every request to this
  // route uses the same one even if the handler is copied. The guard is built from the token guard
  // by metricsGuard().
  r->add(
      verb::get, "/metrics",
      [a, &clock, start, rendering = std::make_shared<exposition::SharedRendering>()](
          Context& ctx) { serveMetrics(*a, ctx, clock.steadyNow() - start, *rendering); },
      metricsGuard(agent, guard), Exec::Worker, kSmallBody);
  // The dashboard's view of the last ingested collector run.
  r->add(verb::get, "/api/collectorOutput/connections", with(collectorOutputConnections), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/collectorOutput/processes", with(collectorOutputProcesses), guard,
         Exec::Worker, kSmallBody);
  r->add(verb::get, "/api/collectorOutput/alerts", with(collectorOutputAlerts), guard, Exec::Worker,
         kSmallBody);
  r->add(verb::get, "/api/dashboard/hostReport/:startTime/:endTime", with(dashboardHostReport),
         guard, Exec::Worker, kSmallBody);

  // The guard runs first here too, so a caller it refuses gets the guard's answer and does not
  // learn whether a path exists. Redirects for a trailing slash are decided before this chain and
  // involve no guard.
  r->setNotFound(
      guard,
      [a](Context& ctx) {
        // The query may carry tokens or passwords, so the target is redacted before it is logged.
        // The reply below repeats it unchanged, but only to the client that sent it.
        a->logger.debug("NoRoute - Endpoint attempted: {} {}", ctx.method(),
                        redactTarget(ctx.target()));
        common::JsonWriter w;
        w.beginObject()
            .key("code")
            .value("PAGE_NOT_FOUND")
            .key("message")
            .value("Page not found")
            .key("method")
            .value(ctx.method())
            .key("requested_url")
            .value(ctx.target())
            .endObject();
        ctx.json(404, w.take());
      },
      Exec::Inline);
  return r;
}

// Ends with a newline because the caller prints it with fputs, which adds none.
std::string startBanner(std::string_view typeServer, bool ssl, std::string_view localIP,
                        std::string_view port) {
  return "KelvoranPelorin " + std::string(typeServer) + " (" + std::string(kVersion) +
         ") running on " + (ssl ? "https://" : "http://") + std::string(localIP) + ":" +
         std::string(port) + "\n";
}

// Falls back to the loopback address when no local address is found, so the banner always has a
// host.
std::string firstLocalIPv4() { return common::netif::firstLocalIPv4({}).value_or("127.0.0.1"); }

// Blocks until the server has stopped. A requested stop returns success; an invalid port or a
// failed start is printed and returned as an error.
std::expected<void, std::string> serveAPI(Agent& agent, std::stop_token stop) {
  // Request bodies and the buffers of large replies go straight to the system and back: with
  // glibc's sliding threshold a burst of large requests would otherwise stay resident in the
  // heap long after it ended.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Declared before the router and the server, and so destroyed after them, because the route
  // closures point into it.
  Issuers issuers =
      buildIssuers(agent.installDir, agent.clock, agent.logger, storeUserLookup(agent), agent.ssl);
  auto router = routerAPI(agent, issuers);
  ServerOptions opts;
  unsigned value = 0;
  const std::string& port = agent.portAPI;
  // from_chars accepts no sign or leading space and stops at the first character that is not a
  // digit. The check for the end of the text therefore rejects "80a", the error code rejects an
  // empty string, and the range check rejects "70000".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  std::string err;
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    err = "listen tcp: address " + port + ": invalid port";
  } else {
    // The cast loses nothing, as values above 65535 were rejected above.
    opts.port = static_cast<uint16_t>(value);
    opts.tls = agent.ssl;
    opts.certFile = agent.installDir + "/config/ssl/certificates/pelorin.pem";
    opts.keyFile = agent.installDir + "/config/ssl/private/pelorin.key";
    HttpServer srv(*router, opts);
    // Printed before the start is attempted, so a failed start shows this banner followed by the
    // error line.
    std::fputs(startBanner("API", agent.ssl, firstLocalIPv4(), port).c_str(), stdout);
    // When stdout is a pipe or a file it is fully buffered, and without the flush the banner would
    // stay unseen while the server runs.
    std::fflush(stdout);
    if (auto st = srv.start(); !st) {
      err = st.error();
    } else {
      // If the stop was requested before this point, the callback runs at once in the constructor.
      // It is declared after srv and so destroyed first, and its destructor waits for a callback
      // still running on another thread, so srv.stop() never meets a destroyed server.
      std::stop_callback onStop(stop, [&srv] { srv.stop(); });
      (void)srv.wait();
      return {};
    }
  }
  // Reached only with err set, by the port check or by a failed start.
  std::printf("ERROR: %s\n", err.c_str());
  std::fflush(stdout);
  return std::unexpected("ListenAndServe: " + err);
}

}  // namespace ardentis::api
