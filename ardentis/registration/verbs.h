#pragma once
// The registration side of the command-line verbs `install`, `register` and `migrate`: what they
// send to the webserver and the lines they print. The service-manager operations and the start-up
// come in as hooks from the command-line stage.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/registration/registration.h"

namespace ardentis::registration {

struct ServiceHooks {
  /// First-start initialization (stores, keys, working settings, outbound client, ...).
  std::function<void()> initstart;
  /// Asks the service manager to stop the service; the outcome is not looked at.
  std::function<void()> stopService;
  /// Installs the service, printing and logging its own lines; false when it failed.
  std::function<bool()> installService;
  /// Starts the service, printing and logging the `start` verb's lines.
  std::function<void()> startService;
};

/// The end-point argument check: "<ip>:<port>" with a valid IP before the first ":" (the port is
/// not checked). Prints and logs the refusal; returns whether the argument is valid.
bool checkEndPointArg(std::string_view arg, std::ostream& out, Logger& logger);

/// `args` are the words after the verb.
void verbInstall(RegistrationContext& ctx, const ConfigValues& config,
                 const std::vector<std::string>& args, const ServiceHooks& hooks);
void verbRegister(RegistrationContext& ctx, const ConfigValues& config,
                  const std::vector<std::string>& args, const ServiceHooks& hooks);
/// Re-creates the agent certificate (in "https://" mode) and uploads it with the bearer token.
/// A failure to create the certificate ends the process through a fatal log line.
void verbMigrate(RegistrationContext& ctx, const ConfigValues& config,
                 const std::vector<std::string>& args, const ServiceHooks& hooks);

}  // namespace ardentis::registration
