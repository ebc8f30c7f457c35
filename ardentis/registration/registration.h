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

#include "ardentis/config/config.h"
#include "ardentis/registration/client.h"
#include "ardentis/registration/outbound.h"

namespace ardentis {
class Logger;
}

namespace ardentis::registration {

/// The channel values the agent was already working with (empty on a first installation).
struct WorkingChannels {
  std::string slackChannel;
  std::string slackToken;
  std::string teamsWebhook;
  std::string pagerDutyAPIKey;
};

/// The agent's outbound side, owned by whoever builds the Agent (`Agent::outbound` refers here).
struct Outbound {
  ClientHolder client{};        // the shared outbound client
  OutboundSettings settings{};  // installDir, scheme, localIP, localHostname, certificate names
  /// The channel values of the working settings at the time of registration.
  WorkingChannels working{};
  /// Encrypts the record and writes it as the settings record (replacing any earlier one).
  /// An error means nothing is sent. Unset: registration fails with "Failed".
  std::function<std::expected<void, std::string>(const std::string& record)> storeSettingsRecord{};
};

/// What the registration steps use of the running agent.
struct RegistrationContext {
  ClientHolder* client = nullptr;
  Logger* logger = nullptr;
  OutboundSettings outbound;
  WorkingChannels working;
  std::function<std::expected<void, std::string>(const std::string& record)> storeSettingsRecord;
  /// Where selfRegisterNewCert prints its failure line (standard output in the program).
  std::ostream* out = nullptr;
};

/// The host name the agent reports to its peers: the outbound side's when set, otherwise the
/// kernel's ("" when that cannot be read).
std::string localHostnameOf(const Outbound& outbound);

/// The context of an `Outbound` (printing to standard output).
RegistrationContext registrationContext(Outbound& outbound, Logger& logger);

/// The outbound settings of this installation: scheme from `httpMode`, host identity, and the
/// certificate names from the configuration keys certCountry, certOrganization,
/// certOrganizationDomain, certLocality, certProvince, certStreetAddress, certPostalCode,
/// certDNSName (empty ones keep their defaults).
OutboundSettings outboundSettingsFor(const std::string& installDir, const std::string& httpMode,
                                     const Config& config, Logger& logger);

/// The registration record, in its order, every value a JSON string, from a configuration whose
/// defaults are applied: the 86 members taken from the configuration, then `notifyStatus` and
/// `notifyAfter` with the values an agent without a record uses ("major", "2"), so that the first
/// record holds a valid value for every setting that a start or a push parses. `ip`, `name` and
/// `webserver` are the values chosen by selfRegister. Invalid boolean flags are logged and
/// registered as "false".
std::string buildRegistrationRecord(const Config& config, std::string_view name,
                                    std::string_view ip, std::string_view endPoint,
                                    const WorkingChannels& working, Logger& logger);

struct SelfRegisterResult {
  std::string status;  // "Failed", "" or the webserver's trimmed reply
  std::string name;
  std::string scheme;  // "https://" or "http://"
  std::string endPoint;
};

/// Applies the defaults to a copy of the configuration, stores the record, then POSTs it to
/// {scheme}{endPoint}/selfRegister. `endPoint` empty: the configuration's "webserver".
SelfRegisterResult selfRegister(const RegistrationContext& ctx, const Config& config,
                                std::string_view endPoint);

/// Uploads pelorin.pem to /selfRegisterCert/pelorin/{name}; returns the trimmed reply body.
std::string selfRegisterCert(const RegistrationContext& ctx, std::string_view name,
                             std::string_view scheme, std::string_view endPoint);

struct NewCertResult {
  long status = 0;  // 0: no response
  std::string reply;
};

/// selfRegisterCert with the webserver's status as well, for callers that report the outcome.
NewCertResult selfRegisterCertResult(const RegistrationContext& ctx, std::string_view name,
                                     std::string_view scheme, std::string_view endPoint);

/// Uploads pelorin.pem with "Authorization: Bearer <token>" to
/// /selfRegisterNewCert/pelorin/{name}. The token is never logged.
NewCertResult selfRegisterNewCert(const RegistrationContext& ctx, std::string_view name,
                                  std::string_view scheme, std::string_view endPoint,
                                  std::string_view token);

/// Replaces the shared client by the reachability client, switches the log output off for the
/// rest of the process and GETs {scheme}{endPoint}/ping. Returns the trimmed body of a 200
/// answer, else "".
std::string pingWebserver(RegistrationContext& ctx, std::string_view endPoint);

/// The requests of the collector file uploads, for whoever sends them (the delivery engine).
Request pingRequest(std::string_view scheme, std::string_view endPoint);
Request discoveryDataFileRequest(std::string_view scheme, std::string_view endPoint,
                                 std::string_view name, std::string_view ip, std::string body);
Request alertsDataFileRequest(std::string_view scheme, std::string_view endPoint,
                              std::string_view name, std::string body);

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
