#pragma once
// Registration with the webserver and the agent's requests to it: the first settings record
// posted at installation, the certificate uploads, the reachability ping and the collector file
// uploads. Every request goes through the shared outbound client of the `ClientHolder`.
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "ardentis/registration/client.h"
#include "ardentis/registration/outbound.h"

namespace ardentis {
class Logger;
}

namespace ardentis::registration {

/// Configuration values by the configuration file's key names ("HTTPS", "PortAPI", "name",
/// "discoCapInterval", ...), after the defaults have been applied. A missing key reads as "".
using ConfigValues = std::map<std::string, std::string, std::less<>>;

/// The channel values the agent was already working with (empty on a first installation).
struct WorkingChannels {
  std::string slackChannel;
  std::string slackToken;
  std::string teamsWebhook;
  std::string pagerDutyAPIKey;
};

/// What the registration steps use of the running agent.
struct RegistrationContext {
  ClientHolder* client = nullptr;
  Logger* logger = nullptr;
  OutboundSettings outbound;  // installDir, scheme, localIP, localHostname
  WorkingChannels working;
  /// Encrypts the record and writes it as the settings record (replacing any earlier one).
  /// An error means nothing is sent.
  std::function<std::expected<void, std::string>(const std::string& record)> storeSettingsRecord;
  /// Where the verbs print (standard output in the program).
  std::ostream* out = nullptr;
};

/// The 86-member registration record, in its order, every value a JSON string.
/// `ip`, `name` and `webserver` are the values chosen by selfRegister. Invalid boolean flags
/// are logged and registered as "false".
std::string buildRegistrationRecord(const ConfigValues& config, std::string_view name,
                                    std::string_view ip, std::string_view endPoint,
                                    const WorkingChannels& working, Logger& logger);

struct SelfRegisterResult {
  std::string status;  // "Failed", "" or the webserver's trimmed reply
  std::string name;
  std::string scheme;  // "https://" or "http://"
  std::string endPoint;
};

/// Stores the record, then POSTs it to {scheme}{endPoint}/selfRegister. `endPoint` empty: the
/// configuration's "webserver".
SelfRegisterResult selfRegister(const RegistrationContext& ctx, const ConfigValues& config,
                                std::string_view endPoint);

/// Uploads pelorin.pem to /selfRegisterCert/pelorin/{name}; returns the trimmed reply body.
std::string selfRegisterCert(const RegistrationContext& ctx, std::string_view name,
                             std::string_view scheme, std::string_view endPoint);

struct NewCertResult {
  long status = 0;  // 0: no response
  std::string reply;
};

/// Uploads pelorin.pem with "Authorization: Bearer <token>" to
/// /selfRegisterNewCert/pelorin/{name}. The token is never logged.
NewCertResult selfRegisterNewCert(const RegistrationContext& ctx, std::string_view name,
                                  std::string_view scheme, std::string_view endPoint,
                                  std::string_view token);

/// Replaces the shared client by the reachability client, switches the log output off for the
/// rest of the process and GETs {scheme}{endPoint}/ping. Returns the trimmed body of a 200
/// answer, else "".
std::string pingWebserver(RegistrationContext& ctx, std::string_view endPoint);

/// POST /discoveryDataFile/pelorin/{name}/{ip} with the metrics file's bytes.
std::expected<Response, TransportError> postDiscoveryDataFile(
    const Client& client, std::string_view scheme, std::string_view endPoint, std::string_view name,
    std::string_view ip, std::string body);

/// POST /alertsDataFile/pelorin/{name} with the alerts file's bytes.
std::expected<Response, TransportError> postAlertsDataFile(const Client& client,
                                                           std::string_view scheme,
                                                           std::string_view endPoint,
                                                           std::string_view name, std::string body);

/// GET /ping through a given client (the discovery upload checks reachability first).
std::expected<Response, TransportError> getPing(const Client& client, std::string_view scheme,
                                                std::string_view endPoint);

}  // namespace ardentis::registration
