#pragma once
// The one context the agent's handlers and jobs take what they need from. The running agent's is
// built once, by AgentRuntime (ardentis/service/runtime.h), which owns every part it refers to;
// tests build theirs from the parts they test (tests/support/test_agent.h). Every part is a
// reference: a handler never has to ask whether something is there. This header stays free of
// heavy includes.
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
class Engine;
}
class CronScheduler;

struct Agent {
  std::string installDir;  // the installation directory, the running service's working directory
  Logger& logger;
  const common::Clock& clock;
  store::Store& store;
  settings::SettingsHolder& settings;  // the working settings, published as snapshots
  crypto::KeyHolder& keyEncryption;    // the store encryption key in memory
  // Where evaluated metrics go (integrator posts, local alerts); hands them to the delivery engine.
  evaluation::Dispatcher& dispatcher;
  // The shared outbound client, the host identity and what registration needs
  // (ardentis/registration/registration.h).
  registration::Outbound& outbound;
  // Where every outbound delivery goes (integrator posts, channel messages, e-mail, webserver
  // uploads, checks, script actions); its counters and queue depths feed the scrape end point.
  delivery::Engine& delivery;
  // The collector runs (one at a time inside the agent).
  discovery::DiscoveryRunner& discovery;
  // Counters of the discovery runs and the last ingested collector output, in memory.
  discovery::LastRun& lastRun;
  // What the last ingested run wrote (graph, connections, processes, alerts), for the dashboard.
  discovery::CollectorOutputCopy& collectorOutput;
  // The housekeeping jobs (backups, purges, samples, thresholds) and the discovery job.
  CronScheduler& myCron;
  CronScheduler& myCronDiscovery;

  // Creates one default user ("admin" or "adminXMV") as first start does: only when its key holds
  // nothing and reading it did not fail. The store re-initialization calls it. Empty: no default
  // user can be made.
  std::function<std::expected<void, std::string>(const std::string& userName)> createDefaultUser{};

  // From the configuration file at every start.
  std::string httpMode = "http://";  // "https://" when the key HTTPS is exactly "true"
  std::string portAPI = "8070";      // PortAPI when not empty
  std::string runUser{};             // RunUser when not empty
  // MetricsOpenOnLoopback is exactly "true": GET /metrics from 127.0.0.1 needs no token.
  bool metricsOpenOnLoopback = false;
  bool ssl = false;  // httpMode is "https://"
  // Cancellation of the running service (the service body's stop token); child processes are
  // started under it. A default token never stops.
  std::stop_token ctx{};
};

}  // namespace ardentis
