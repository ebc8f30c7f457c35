#pragma once
// Where evaluated metrics leave the agent: the local notification channels (e-mail over SMTP,
// Slack, Microsoft Teams, PagerDuty, a local script) and the integrators, which receive every
// evaluated metric when integrator endpoints are configured. Also the stored list of integrator
// endpoints and the routes through which the webserver manages it.
//
// Every delivery is fire-and-forget: failures are logged and nothing is reported back to the
// evaluation. Work runs on the agent's task pool (`Agent::tasks`).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/registration/client.h"

namespace ardentis {
struct Agent;
namespace api {
class Context;
}
namespace settings {
struct Settings;
}
}  // namespace ardentis

namespace ardentis::notify {

// ---------------------------------------------------------------------------------------------
// Service addresses. Constants of the program: tests reach local stand-ins by redirecting the
// connection (see NotifierOptions::connectTo), never by changing these or the checks.

inline constexpr std::string_view kSlackPostMessageURL = "https://slack.com/api/chat.postMessage";
inline constexpr std::string_view kPagerDutyEventsURL =
    "https://events.pagerduty.com/generic/2010-04-15/create_event.json";

// ---------------------------------------------------------------------------------------------
// Integrators

/// One integrator endpoint as stored in "discovery"/"jwt".
struct EndPoint {
  std::string name;
  std::string endPoint;  // host and optional port
  std::string token;     // bearer token sent to that integrator
};

/// One loosely typed argument of an integrator post, as callers outside the evaluation hand
/// them over; checked by integratorPostFromArgs.
using IntegratorArg = std::variant<std::string, int64_t, uint64_t, double, bool>;

/// Builds a post from the threshold texts, item, alert flag and metric, and the eight values
/// epoch, monTTL, status, since, result of the status change, value, msg and tags (in that
/// order). Errors: "insufficient parameters passed to dataSent2Integrator" for fewer than eight,
/// "invalid type for parameter '<name>', expected <type>" for a value of the wrong type.
std::expected<evaluation::IntegratorPost, std::string> integratorPostFromArgs(
    std::string thresholdCritical, std::string thresholdMajor, std::string thresholdMinor,
    std::string item, bool alerting, std::string metric, const std::vector<IntegratorArg>& values);

/// The status number of the post's "statusInt": OK 0, MINOR 1, MAJOR 2, CRITICAL 3, ERROR 4,
/// EXCEPTION 5, TIMEOUT 6, CONFIG 7, anything else 0.
int integratorStatusInt(std::string_view status);

/// The 35-key post body for one evaluated metric, from a settings snapshot and the local host
/// name.
std::string integratorBody(const evaluation::IntegratorPost& post, const settings::Settings& s,
                           std::string_view localHostname);

/// The stored record text of one endpoint: {"name":"..", "endPoint":"..", "token":".."} (values
/// JSON-escaped, a blank after each comma).
std::string endPointRecord(std::string_view name, std::string_view endPoint,
                           std::string_view token);

struct EndPointList {
  std::string json;                  // "[...]": the decrypted records, in key order
  std::optional<std::string> error;  // the read transaction's error
};

/// The JSON array text of the decrypted endpoint records of `database`/`bucket` ("[]" when the
/// bucket is missing). A record that cannot be decrypted contributes an empty text.
EndPointList buildIntegratorEPList(Agent& agent, const std::string& database,
                                   const std::string& bucket);

/// Posts one evaluated metric to every integrator endpoint at once and waits for all of them.
/// Success when no endpoint is registered; otherwise "errors occurred during data integration:
/// [...]" naming every failed post. Blocks: callers run it on a background task.
std::expected<void, std::string> dataSent2Integrator(Agent& agent,
                                                     const evaluation::IntegratorPost& post);

// Routes of the integrator endpoint list (authenticated group).
void handleCreateJWT4EndPoint(Agent& agent, api::Context& ctx);     // POST /createJWT
void handleUpdateJWT4EndPoint(Agent& agent, api::Context& ctx);     // POST /updateJWT
void handleDeleteAllJWT4EndPoint(Agent& agent, api::Context& ctx);  // DELETE /deleteJWT
void checkConnectIntegrators(Agent& agent, api::Context& ctx);      // POST /checkConnectIntegrators
void delJWTData(Agent& agent, api::Context& ctx);                   // POST /delJWTData

// ---------------------------------------------------------------------------------------------
// Notification channels

/// The five switches of one handleNotifications call, in channel order.
struct Switches {
  bool email = false;
  bool slack = false;
  bool teams = false;
  bool pagerDuty = false;
  bool script = false;
};

/// The script action of one alert: the template as configured and the placeholder values.
struct ScriptAction {
  std::string text;  // the template with its placeholders replaced (decides whether it runs)
  std::string templ;
  std::vector<std::pair<std::string, std::string>> values;  // placeholder (with "$"), value
};

/// Splits a command template into words with shell-like quoting: blanks separate words, single
/// quotes keep everything literally, double quotes keep everything but `\"`, `\\`, `\$`, "\`"
/// and a backslash-newline, and a backslash outside quotes keeps the next character. Nothing is
/// expanded. Error for an unterminated quote or a trailing backslash.
std::expected<std::vector<std::string>, std::string> splitCommandWords(std::string_view text);

/// The words to run for a script action: the template split into words first, then the
/// placeholders replaced inside each word, so a value can never become shell syntax or a word
/// boundary. Empty when there is nothing to run.
std::expected<std::vector<std::string>, std::string> scriptWords(const ScriptAction& script);

/// How the notifier reaches the outside services.
struct NotifierOptions {
  /// Connection redirections ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") for every channel,
  /// SMTP included. The URL, the SMTP host name and the certificate checks keep the named host.
  std::vector<std::string> connectTo;
  /// PEM certificates trusted for the channels beside the system's roots.
  std::string extraCaPem;

  /// Test-only settings read from the environment: ARDENTIS_TEST_CONNECT_TO (entries separated
  /// by commas) and ARDENTIS_TEST_CA_FILE (a PEM file). Both unset in a real installation.
  static NotifierOptions fromEnvironment();
};

/// The agent's Dispatcher: integrator posts and alerts go to the task pool; the deliveries of an
/// alert go to further tasks of the pool, its script runs on the alerting task.
class Notifier final : public evaluation::Dispatcher {
 public:
  /// `agent` must outlive the notifier; it reads logger, clock, store, settings, key, outbound
  /// client, task pool, scheme and stop token from it at the moment of use.
  explicit Notifier(Agent& agent, NotifierOptions options = {});

  void dataSent2Integrator(evaluation::IntegratorPost post) override;
  void handleAlerting(evaluation::AlertRequest alert) override;

  /// handleAlerting with a script action split before replacement: the on-failure channels
  /// first, then, for the result "status_has_changed", the on-status-change channels with the
  /// message "<title> status has changed from <old> to <new>: <message>". Runs on the caller's
  /// thread (deliveries go to the pool; the script runs here).
  void alert(const evaluation::AlertRequest& alert, const ScriptAction& script);

  /// Sends one message through every configured channel whose switch is on, in the order
  /// e-mail, Slack, Teams, PagerDuty, script.
  void handleNotifications(const std::string& title, const std::string& status,
                           const std::string& message, const ScriptAction& script,
                           Switches switches);

  // One delivery each; failures are logged. Blocking; settings from the snapshot `s`.
  void sendAlertEmail(const settings::Settings& s, const std::string& title,
                      const std::string& recipients, const std::string& status,
                      const std::string& message);
  void sendMsgSlack(const std::string& channel, const std::string& token, const std::string& title,
                    const std::string& status, const std::string& message);
  void sendMsgTeams(const std::string& webhook, const std::string& title, const std::string& status,
                    const std::string& message);
  void sendMsgPagerDuty(const std::string& key, const std::string& title, const std::string& status,
                        const std::string& message);

 private:
  bool post(std::string_view what, std::function<void()> task);

  Agent& agent_;
  NotifierOptions options_;
  std::shared_ptr<const registration::Client> channels_;  // Slack, Teams, PagerDuty
  std::optional<std::string> caBundle_;                   // for SMTP, when extra roots are set
};

/// Whether a Teams address is a Microsoft 365 incoming-webhook address.
bool isTeamsWebhookURL(std::string_view url);

/// The SMTP message (headers and quoted-printable HTML body, CRLF line ends) for one alert.
/// `date` is the Date header's value, `messageId` the Message-ID's.
std::string buildAlertEmail(std::string_view from, const std::vector<std::string>& to,
                            std::string_view title, std::string_view status,
                            std::string_view message, std::string_view date,
                            std::string_view messageId);

/// The recipients of `emailR`: split at commas, blanks around each address removed. Error for an
/// address that is empty or not a plain address (no display name, blanks, angle brackets or
/// control characters).
std::expected<std::vector<std::string>, std::string> parseRecipients(std::string_view emailR);

}  // namespace ardentis::notify
