/*
 * Wires each service hook to its implementation, so that the command line and the service body
 * reach the API, the schedulers and registration through one struct of lambdas. The hooks hold no
 * state: each call works on the Agent it is given, and the shared outbound client lives in
 * agent.outbound. Start-up normally sets that client; the registration hooks that send data make
 * sure of it first, then build a new context for the call.
 */
#include "ardentis/service/hooks.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "ardentis/api/routes.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/jobs.h"
#include "ardentis/hostmetrics/hostmetrics.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/rotating_file.h"
#include "ardentis/registration/registration.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"

namespace ardentis {

namespace {

// initstart builds the shared client; a verb that reaches registration without one (initstart
// not wired or returned early) builds it here, which in https mode also makes the certificate.
void ensureClient(Agent& agent) {
  // An existing client is kept, so repeated calls cost nothing and do not disturb its users.
  if (agent.outbound.client.get()) return;
  auto client = registration::initRestClient(agent.outbound.settings, agent.logger);
  // A fatal line ends the process, so the dereference below is reached only with a value.
  if (!client) agent.logger.fatalText(client.error());
  agent.outbound.client.set(*client);
}

// The registration context of the agent: the settings record is encrypted with the installation
// key and written to "discovery"/"setting"/"setting"; the channel values come from the working
// settings.
registration::RegistrationContext contextOf(Agent& agent) {
  auto ctx = registration::registrationContext(agent.outbound, agent.logger);
  auto s = agent.settings.get();
  ctx.working = {s->slackChannel, s->slackToken, s->teamsWebhook, s->pagerDutyAPIKey};
  // A writer already supplied by registrationContext wins; this one only fills the gap.
  if (!ctx.storeSettingsRecord) {
    store::Store* st = &agent.store;
    crypto::KeyHolder* key = &agent.keyEncryption;
    // Captures pointers into the agent, so the context must not outlive it. The key is read when a
    // record is written, not when the context is built.
    ctx.storeSettingsRecord = [st,
                               key](const std::string& record) -> std::expected<void, std::string> {
      // Encrypting comes first: if it fails, the stored record has not been touched.
      auto enc = crypto::encrypt(record, key->get());
      if (!enc) return std::unexpected(enc.error());
      auto db = st->getDB("discovery");
      if (!db) return std::unexpected(db.error().message);
      auto done = (*db)->update([&](store::Tx& tx) -> store::Status {
        auto bucket = tx.createBucketIfMissing("setting");
        if (!bucket) return std::unexpected(bucket.error());
        return bucket->put("setting", *enc);
      });
      if (!done) return std::unexpected(done.error().message);
      return {};
    };
  }
  return ctx;
}

}  // namespace

ServiceHooks defaultServiceHooks() {
  ServiceHooks hooks;
  hooks.serveAPI = api::serveAPI;
  hooks.gocronTask = [](Agent& agent, std::stop_token stop) {
    discovery::JobBodies bodies;
    bodies.collectMetricsPeriodically = [](Agent& a) {
      hostmetrics::collectMetricsPeriodically(a);
    };
    bodies.purgeSysMetrics = [](Agent& a, int64_t nbDaysBackup) {
      hostmetrics::purgeSysMetrics(hostmetrics::contextOf(a), nbDaysBackup);
    };
    discovery::gocronTask(agent, bodies, stop);
  };
  hooks.initstart = [](Agent& agent, const Config& config) {
    service::InitialUsers users = service::initialUsers(config);
    service::InitHooks steps;
    steps.openLogFile = [&agent](const settings::Settings& s) {
      RotatingFileOptions opts;
      opts.filename = agent.installDir + "/log/pelorin.log";
      opts.maxSizeMB = s.maxSize;
      // Settings hold 64-bit values, the options int: -5 becomes 0 and 3000000000 becomes
      // 2147483647 instead of wrapping in the cast.
      auto toInt = [](int64_t v) {
        return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
      };
      opts.maxBackups = toInt(s.maxBackups);
      opts.maxAgeDays = toInt(s.maxAge);
      opts.compress = s.logCompress;
      opts.clock = &agent.clock;
      // Must run before opts is moved into the sink. The notes are logged after setSink, so they
      // go to the new log.
      auto notes = clampRotationLimits(opts);
      agent.logger.setSink(std::make_unique<RotatingFileSink>(std::move(opts)));
      for (const auto& note : notes) agent.logger.warning("initstart - {}", note);
    };
    steps.initRestClient = [&agent] { ensureClient(agent); };
    steps.startSchedulers = [&agent] {
      agent.myCron.start();
      agent.myCronDiscovery.start();
    };
    auto result = service::initstart(agent, users, steps);
    // Other errors let the process go on, although initstart may have returned before its client
    // step; ensureClient in the hooks below covers that case.
    if (!result && result.error().fatal)
      agent.logger.fatal("initstart - {}", result.error().message);
  };
  // Registration with the webserver goes through the agent's outbound side.
  hooks.selfRegister = [](Agent& agent, const Config& config, const std::string& endPoint) {
    ensureClient(agent);
    auto ctx = contextOf(agent);
    auto r = registration::selfRegister(ctx, config, endPoint);
    return SelfRegisterResult{r.status, r.name, r.scheme, r.endPoint};
  };
  hooks.selfRegisterCert = [](Agent& agent, const std::string& name, const std::string& scheme,
                              const std::string& endPoint) {
    ensureClient(agent);
    auto ctx = contextOf(agent);
    return registration::selfRegisterCert(ctx, name, scheme, endPoint);
  };
  // Unlike ensureClient, this replaces a client that is already set.
  hooks.initRestClient = [](Agent& agent) {
    auto client = registration::initRestClient(agent.outbound.settings, agent.logger);
    if (!client) agent.logger.fatalText(client.error());
    agent.outbound.client.set(*client);
  };
  // Builds no client itself; it uses what agent.outbound holds at the time of the call.
  hooks.pingWebserver = [](Agent& agent, const std::string& endPoint) {
    auto ctx = contextOf(agent);
    return registration::pingWebserver(ctx, endPoint);
  };
  hooks.selfRegisterNewCert = [](Agent& agent, const std::string& name, const std::string& scheme,
                                 const std::string& endPoint, const std::string& token) {
    ensureClient(agent);
    auto ctx = contextOf(agent);
    auto r = registration::selfRegisterNewCert(ctx, name, scheme, endPoint, token);
    return CertUploadResult{static_cast<int>(r.status), r.reply};
  };
  return hooks;
}

}  // namespace ardentis
