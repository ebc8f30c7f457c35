#pragma once
// The agent's command line: the start-up checks of the configuration file, the verbs (help, run,
// start, stop, restart, install, register, migrate, uninstall) with their printed texts, and the
// service object the service manager drives.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ardentis/agent.h"
#include "ardentis/config/config.h"
#include "ardentis/service/hooks.h"
#include "ardentis/service/service_manager.h"

namespace ardentis {

inline constexpr std::string_view kServiceName = "KelvoranArdentis";
inline constexpr std::string_view kDisplayName = "Kelvoran ardentis";
inline constexpr std::string_view kServiceDescription =
    "The ardentis is the component in charge of executing the business transaction scenarii. It "
    "bundles its own API interface.";
inline constexpr std::string_view kVersion = "v1.0.0";

/// A webserver end point argument: holds ":" and the text before the first ":" is an IP address.
/// The port is not checked.
bool isValidEndPoint(std::string_view endPoint);

/// The folder of the running executable ("" when /proc/self/exe cannot be read).
std::string executableDir();

/// The service object: Start runs the service body on a background thread and returns at once;
/// Stop asks the body (and the scheduler task it started) to finish and waits for them.
class Program final : public ServiceProgram {
 public:
  Program(Agent& agent, const Config& config, const ServiceHooks& hooks)
      : agent_(agent), config_(config), hooks_(hooks) {}
  ~Program() override;
  ServiceStatus Start() override;
  ServiceStatus Stop() override;
  /// The service body: initstart, change into the installation directory, scheduler task, API.
  void run(std::stop_token stop);

 private:
  Agent& agent_;
  const Config& config_;
  const ServiceHooks& hooks_;
  std::jthread body_;
  std::jthread cron_;
};

/// Everything a verb needs. `manager` is null when the service manager could not be created;
/// `managerError` then says why.
struct VerbContext {
  Agent& agent;
  const Config& config;
  ServiceManager* manager;
  std::string managerError;
  const ServiceHooks& hooks;
  ServiceProgram& program;
  std::FILE* out;
};

/// Runs the verb `args[0]` (missing: empty) with its arguments; returns the exit status.
int dispatchVerb(const std::vector<std::string>& args, VerbContext& ctx);

/// The whole command-line stage of the executable: package start-up, configuration checks,
/// service manager, verb. Returns the exit status (fatal lines end the process with 1).
int agentMain(int argc, char** argv);

}  // namespace ardentis
