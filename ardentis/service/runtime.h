#pragma once
// The composition root of the agent: every process-wide part, built once, in dependency order,
// in one place. Each part takes what it needs in its constructor; the handlers and jobs reach
// them through the one Agent this runtime hands out, whose references are all set.
#include <string>

#include "ardentis/agent.h"
#include "ardentis/config/config.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/delivery/engine.h"
#include "ardentis/discovery/collector_output.h"
#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/registration.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"

namespace ardentis::service {

/// What the agent is built from, as the configuration file gives it at every start.
struct AgentOptions {
  std::string installDir{};
  std::string httpMode = "http://";  // "https://" when the key HTTPS is exactly "true"
  std::string portAPI = "8070";      // PortAPI when not empty
  std::string runUser{};             // RunUser when not empty
  bool metricsOpenOnLoopback = false;
  registration::OutboundSettings outbound{};
  InitialUsers users{};  // what the store re-initialization makes the default users with
};

/// The options of the installation at `installDir` with the configuration `config`.
AgentOptions agentOptions(const std::string& installDir, const Config& config, Logger& logger);

class AgentRuntime {
 public:
  /// `logger` and `clock` outlive the runtime. Nothing is started: initstart starts the
  /// schedulers, the service body the API.
  AgentRuntime(Logger& logger, const common::Clock& clock, AgentOptions options);
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  Agent& agent() { return agent_; }

 private:
  // Members go in reverse order: the schedulers and the discovery runner that hand work to the
  // delivery engine are stopped first; then the engine, whose stop gives what is in flight its
  // grace period and ends every delivery's callback, while everything those callbacks may touch
  // (store, settings, notifier, outbound client) is still there. tests/support/test_agent.h
  // builds the same order.
  registration::Outbound outbound_;
  store::Store store_;
  settings::SettingsHolder settings_;
  crypto::KeyHolder keyEncryption_;
  discovery::LastRun lastRun_;
  discovery::CollectorOutputCopy collectorOutput_;
  // Keeps a reference to agent_ (built next) and uses it only once it is called.
  notify::Notifier notifier_;
  delivery::Engine delivery_;
  Agent agent_;
  discovery::DiscoveryRunner discovery_;
  // Their firings use the agent: they are stopped (and their firings waited for) first.
  CronScheduler myCron_;
  CronScheduler myCronDiscovery_;
};

}  // namespace ardentis::service
