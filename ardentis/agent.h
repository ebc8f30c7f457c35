#pragma once
// The one context the agent's handlers and jobs take what they need from. Built once in main
// (or in a test) and passed explicitly; nothing in the agent keeps mutable process-wide state.
// Subsystems add their pieces here as pointers/references to objects owned by whoever built the
// Agent, so this header stays free of heavy includes.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"

namespace ardentis {

class Logger;
namespace store {
class Store;
}
namespace registration {
struct Outbound;
}
namespace settings {
class SettingsHolder;
}
namespace crypto {
class KeyHolder;
}
namespace evaluation {
class Dispatcher;
}
namespace discovery {
class DiscoveryRunner;
class LastRun;
class CollectorOutputCopy;
}  // namespace discovery
namespace delivery {
class StatsSource;
}
class CronScheduler;

struct Agent {
  std::string installDir;  // the installation directory, the running service's working directory
  Logger* logger = nullptr;
  const common::Clock* clock = nullptr;
  store::Store* store = nullptr;
  settings::SettingsHolder* settings = nullptr;  // the working settings, published as snapshots
  crypto::KeyHolder* keyEncryption = nullptr;    // the store encryption key in memory
  // Where evaluated metrics go (integrator posts, local alerts); hands them to the delivery engine.
  evaluation::Dispatcher* dispatcher = nullptr;
  // The shared outbound client, the host identity and what registration needs
  // (ardentis/registration/registration.h).
  registration::Outbound* outbound = nullptr;
  // The collector runs (one at a time inside the agent).
  discovery::DiscoveryRunner* discovery = nullptr;
  // Counters of the discovery runs and the last ingested collector output, in memory.
  discovery::LastRun* lastRun = nullptr;
  // Counters and queue depths of the outbound deliveries, for the scrape end point. Unset: the
  // scrape shows no delivery families.
  const delivery::StatsSource* deliveryStats = nullptr;
  // What the last ingested run wrote (graph, connections, processes, alerts), for the dashboard.
  // Null: nothing is kept.
  discovery::CollectorOutputCopy* collectorOutput = nullptr;
  // The housekeeping jobs (backups, purges, samples, thresholds) and the discovery job.
  CronScheduler* myCron = nullptr;
  CronScheduler* myCronDiscovery = nullptr;

  // Creates one default user ("admin" or "adminXMV") as first start does: only when its key holds
  // nothing and reading it did not fail. Set by the service start (it knows the installation's
  // initial passwords); the store re-initialization calls it. Empty: no default user can be made.
  std::function<std::expected<void, std::string>(const std::string& userName)> createDefaultUser;

  // Set by the command-line stage from the configuration file at every start.
  std::string httpMode = "http://";  // "https://" when the key HTTPS is exactly "true"
  std::string portAPI = "8070";      // PortAPI when not empty
  std::string runUser;               // RunUser when not empty
  // MetricsOpenOnLoopback is exactly "true": GET /metrics from 127.0.0.1 needs no token.
  bool metricsOpenOnLoopback = false;
  bool ssl = false;  // set by the service body: httpMode is "https://"
  // Cancellation of the running service (the service body's stop token); child processes are
  // started under it. A default token never stops.
  std::stop_token ctx;
};

}  // namespace ardentis
