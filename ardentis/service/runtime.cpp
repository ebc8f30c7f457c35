/*
 * Turns the configuration into AgentOptions and builds the agent's parts from them. agentOptions
 * fills the plain values and AgentRuntime wires the parts together through one Agent, which holds
 * references to its sibling members. Construction follows the order of the member declarations in
 * the class, not the order of this list.
 */
#include "ardentis/service/runtime.h"

#include "ardentis/discovery/ingest.h"
#include "ardentis/log/logger.h"

namespace ardentis::service {

AgentOptions agentOptions(const std::string& installDir, const Config& config, Logger& logger) {
  AgentOptions o;
  o.installDir = installDir;
  if (config.HTTPS == "true") o.httpMode = "https://";
  if (!config.PortAPI.empty()) o.portAPI = config.PortAPI;
  if (!config.RunUser.empty()) o.runUser = config.RunUser;
  o.metricsOpenOnLoopback = config.MetricsOpenOnLoopback == "true";
  o.outbound = registration::outboundSettingsFor(installDir, o.httpMode, config, logger);
  o.users = initialUsers(config);
  return o;
}

// The outbound settings and the users are moved out of `options`; the remaining fields are copied,
// so they stay readable throughout the list. Some references in agent_ name members that are built
// after it, which is fine as long as they are only bound here and not used.
AgentRuntime::AgentRuntime(Logger& logger, const common::Clock& clock, AgentOptions options)
    : outbound_{.settings = std::move(options.outbound)},
      store_(options.installDir, logger, clock),
      notifier_(agent_),
      delivery_(logger),
      agent_{
          .installDir = options.installDir,
          .logger = logger,
          .clock = clock,
          .store = store_,
          .settings = settings_,
          .keyEncryption = keyEncryption_,
          .dispatcher = notifier_,
          .outbound = outbound_,
          .delivery = delivery_,
          .discovery = discovery_,
          .lastRun = lastRun_,
          .collectorOutput = collectorOutput_,
          .myCron = myCron_,
          .myCronDiscovery = myCronDiscovery_,
          .createDefaultUser = [this, users = std::move(options.users)](
                                   const std::string& name) -> std::expected<void, std::string> {
            // The callback captures `this` and reads agent_ when called, so it must not outlive
            // the runtime. It keeps its own copy of the users and passes on only the message,
            // dropping the fatal flag.
            auto made = createDefaultUser(agent_, users, name);
            if (!made) return std::unexpected(made.error().message);
            return {};
          },
          .httpMode = options.httpMode,
          .portAPI = options.portAPI,
          .runUser = options.runUser,
          .metricsOpenOnLoopback = options.metricsOpenOnLoopback,
      },
      discovery_(agent_,
                 [](Agent& a, const settings::Settings& s) {
                   return discovery::discoveryDataFile(a, s, s.thisName, a.httpMode);
                 }),
      myCron_(clock),
      myCronDiscovery_(clock) {}

}  // namespace ardentis::service
