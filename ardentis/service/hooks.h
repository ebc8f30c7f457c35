#pragma once
// The call points through which the command line and the service body reach the rest of the
// agent: first-start initialization, the scheduler task, the API server and registration with the
// webserver. defaultServiceHooks() (hooks.cpp) is the one place where they are wired to their
// implementations; an empty std::function means "nothing to do".
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "ardentis/agent.h"
#include "ardentis/config/config.h"

namespace ardentis {

/// What pre-registration at the webserver reports: its status word ("Success", "Failed", ...),
/// the component name registered, the scheme used and the webserver end point used.
struct SelfRegisterResult {
  std::string status;
  std::string name;
  std::string scheme;
  std::string endPoint;
};

/// Outcome of sending a new certificate with a bearer token: HTTP status and reply text.
struct CertUploadResult {
  int httpStatus = 0;
  std::string reply;
};

struct ServiceHooks {
  /// First-start initialization (stores, key, working settings, log file, users, schedulers).
  /// Runs in the service body and in the verbs install and register.
  std::function<void(Agent&, const Config&)> initstart;
  /// The scheduler task; runs on a background thread of the service until `stop` is requested.
  std::function<void(Agent&, std::stop_token stop)> gocronTask;
  /// Serves the API until `stop` is requested; an error ends the process through a fatal line.
  /// Unset: the service waits for its stop.
  std::function<std::expected<void, std::string>(Agent&, std::stop_token stop)> serveAPI;
  /// Pre-registration at the webserver; `endPoint` empty means the configuration's webserver.
  std::function<SelfRegisterResult(Agent&, const Config&, const std::string& endPoint)>
      selfRegister;
  /// Sends the agent certificate; returns the certificate status word.
  std::function<std::string(Agent&, const std::string& name, const std::string& scheme,
                            const std::string& endPoint)>
      selfRegisterCert;
  /// Builds the outbound client (creating the agent certificate in https mode when missing).
  std::function<void(Agent&)> initRestClient;
  /// Pings the webserver; returns the reply body ("" when unreachable).
  std::function<std::string(Agent&, const std::string& endPoint)> pingWebserver;
  /// Sends the re-created certificate with a bearer token.
  std::function<CertUploadResult(Agent&, const std::string& name, const std::string& scheme,
                                 const std::string& endPoint, const std::string& token)>
      selfRegisterNewCert;
};

/// The hooks of the agent as built.
ServiceHooks defaultServiceHooks();

}  // namespace ardentis
