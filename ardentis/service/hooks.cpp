#include "ardentis/service/hooks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

#include "ardentis/api/routes.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/delivery/engine.h"
#include "ardentis/discovery/collector_output.h"
#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/discovery/ingest.h"
#include "ardentis/discovery/jobs.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/hostmetrics/hostmetrics.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/rotating_file.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/registration.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"

namespace ardentis {
namespace {

// The process-wide objects built at package start-up. Owned by the hooks (which live as long as
// the process's command-line stage), reached through the Agent.
struct Runtime {
  Runtime(Agent& agent, const common::Clock& clock)
      : delivery(*agent.logger),
        store(agent.installDir, *agent.logger, clock),
        notifier(agent),
        discovery(agent,
                  [](Agent& a, const settings::Settings& s) {
                    return discovery::discoveryDataFile(a, s, s.thisName, a.httpMode);
                  }),
        myCron(clock),
        myCronDiscovery(clock) {}
  // Declared first, so it goes last: the schedulers and the discovery runner that hand work to
  // it are stopped before it, and at its own stop what is in flight gets its grace period. Its
  // callbacks use only the logger, which outlives the runtime.
  delivery::Engine delivery;
  store::Store store;
  settings::SettingsHolder settings;
  crypto::KeyHolder keyEncryption;
  discovery::LastRun lastRun;
  notify::Notifier notifier;
  discovery::CollectorOutputCopy collectorOutput;
  discovery::DiscoveryRunner discovery;
  CronScheduler myCron;
  CronScheduler myCronDiscovery;
};

}  // namespace

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

namespace {

// initstart builds the shared client; a verb that reaches registration without one (initstart
// not wired or returned early) builds it here, which in https mode also makes the certificate.
void ensureClient(Agent& agent) {
  if (agent.outbound->client.get()) return;
  auto client = registration::initRestClient(agent.outbound->settings, *agent.logger);
  if (!client) agent.logger->fatalText(client.error());
  agent.outbound->client.set(*client);
}

// The registration context of the agent: the settings record is encrypted with the installation
// key and written to "discovery"/"setting"/"setting"; the channel values come from the working
// settings.
registration::RegistrationContext contextOf(Agent& agent) {
  auto ctx = registration::registrationContext(*agent.outbound, *agent.logger);
  if (agent.settings != nullptr) {
    auto s = agent.settings->get();
    ctx.working = {s->slackChannel, s->slackToken, s->teamsWebhook, s->pagerDutyAPIKey};
  }
  if (!ctx.storeSettingsRecord && agent.store != nullptr && agent.keyEncryption != nullptr) {
    store::Store* st = agent.store;
    crypto::KeyHolder* key = agent.keyEncryption;
    ctx.storeSettingsRecord = [st,
                               key](const std::string& record) -> std::expected<void, std::string> {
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
  auto runtime = std::make_shared<std::unique_ptr<Runtime>>();
  hooks.packageStartup = [runtime](Agent& agent) {
    // A tree or key pair that cannot be made leaves the agent unusable: end at once (the folder
    // case without a message, the key-pair case after its own log line).
    if (auto dirs = service::createDir(agent.installDir); !dirs) std::exit(1);
    if (auto keys = service::genRSA256KeyPair(agent.installDir, *agent.logger); !keys) {
      std::exit(1);
    }
    static const common::SystemClock systemClock;
    const common::Clock& clock = agent.clock ? *agent.clock : systemClock;
    *runtime = std::make_unique<Runtime>(agent, clock);
    Runtime& rt = **runtime;
    agent.store = &rt.store;
    agent.settings = &rt.settings;
    agent.keyEncryption = &rt.keyEncryption;
    agent.dispatcher = &rt.notifier;
    agent.discovery = &rt.discovery;
    agent.lastRun = &rt.lastRun;
    agent.deliveryStats = &rt.delivery;
    agent.collectorOutput = &rt.collectorOutput;
    agent.myCron = &rt.myCron;
    agent.myCronDiscovery = &rt.myCronDiscovery;
  };
  hooks.initstart = [runtime](Agent& agent, const Config& config) {
    if (!agent.store || !agent.settings || !agent.keyEncryption) return;
    // The outbound side is set up by the command-line stage after package start-up: it gets its
    // delivery engine here, before anything can send.
    if (agent.outbound != nullptr && *runtime) agent.outbound->delivery = &(*runtime)->delivery;
    service::InitialUsers users;
    users.adminPassword = config.initialAdminPassword;
    users.adminXMVPassword = config.initialAdminXMVPassword;
    if (!config.initialAdminEmail.empty()) users.adminEmail = config.initialAdminEmail;
    if (!config.initialAdminXMVEmail.empty()) users.adminXMVEmail = config.initialAdminXMVEmail;
    service::InitHooks steps;
    steps.openLogFile = [&agent](const settings::Settings& s) {
      RotatingFileOptions opts;
      opts.filename = agent.installDir + "/log/pelorin.log";
      opts.maxSizeMB = s.maxSize;
      auto toInt = [](int64_t v) {
        return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
      };
      opts.maxBackups = toInt(s.maxBackups);
      opts.maxAgeDays = toInt(s.maxAge);
      opts.compress = s.logCompress;
      opts.clock = agent.clock;
      auto notes = clampRotationLimits(opts);
      agent.logger->setSink(std::make_unique<RotatingFileSink>(std::move(opts)));
      for (const auto& note : notes) agent.logger->warning("initstart - {}", note);
    };
    steps.initRestClient = [&agent] {
      if (agent.outbound != nullptr) ensureClient(agent);
    };
    steps.startSchedulers = [&agent] {
      if (agent.myCron) agent.myCron->start();
      if (agent.myCronDiscovery) agent.myCronDiscovery->start();
    };
    // The store re-initialization makes the default users again with the same settings.
    agent.createDefaultUser = [&agent,
                               users](const std::string& name) -> std::expected<void, std::string> {
      auto r = service::createDefaultUser(agent, users, name);
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
    auto result = service::initstart(agent, users, steps);
    if (!result && result.error().fatal)
      agent.logger->fatal("initstart - {}", result.error().message);
  };
  // Registration with the webserver goes through the agent's outbound side. Without one (a test
  // Agent) the webserver counts as unreachable, so the verbs take their "Failed" paths.
  hooks.selfRegister = [](Agent& agent, const Config& config, const std::string& endPoint) {
    if (agent.outbound == nullptr || agent.logger == nullptr) {
      return SelfRegisterResult{
          .status = "Failed",
          .name = config.name.empty() ? hostName() : config.name,
          .scheme = agent.httpMode,
          .endPoint = endPoint.empty() ? config.webserver : endPoint,
      };
    }
    ensureClient(agent);
    auto ctx = contextOf(agent);
    auto r = registration::selfRegister(ctx, config, endPoint);
    return SelfRegisterResult{r.status, r.name, r.scheme, r.endPoint};
  };
  hooks.selfRegisterCert = [](Agent& agent, const std::string& name, const std::string& scheme,
                              const std::string& endPoint) {
    if (agent.outbound == nullptr || agent.logger == nullptr) return std::string("Failed");
    ensureClient(agent);
    auto ctx = contextOf(agent);
    return registration::selfRegisterCert(ctx, name, scheme, endPoint);
  };
  hooks.initRestClient = [](Agent& agent) {
    if (agent.outbound == nullptr || agent.logger == nullptr) return;
    auto client = registration::initRestClient(agent.outbound->settings, *agent.logger);
    if (!client) agent.logger->fatalText(client.error());
    agent.outbound->client.set(*client);
  };
  hooks.pingWebserver = [](Agent& agent, const std::string& endPoint) {
    if (agent.outbound == nullptr || agent.logger == nullptr) return std::string();
    auto ctx = contextOf(agent);
    return registration::pingWebserver(ctx, endPoint);
  };
  hooks.selfRegisterNewCert = [](Agent& agent, const std::string& name, const std::string& scheme,
                                 const std::string& endPoint, const std::string& token) {
    if (agent.outbound == nullptr || agent.logger == nullptr)
      return CertUploadResult{0, "webserver client not available"};
    ensureClient(agent);
    auto ctx = contextOf(agent);
    auto r = registration::selfRegisterNewCert(ctx, name, scheme, endPoint, token);
    return CertUploadResult{static_cast<int>(r.status), r.reply};
  };
  return hooks;
}

}  // namespace ardentis
