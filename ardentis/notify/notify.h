#pragma once
// Where evaluated metrics leave the agent: the local notification channels (e-mail over SMTP,
// Slack, Microsoft Teams, PagerDuty, a local script) and the integrators, which receive every
// evaluated metric when integrator endpoints are configured. Also the stored list of integrator
// endpoints and the routes through which the webserver manages it.
//
// Every delivery is fire-and-forget: failures are logged and nothing is reported back to the
// evaluation. Deliveries and script actions run on the agent's delivery engine
// (`Agent::delivery`); nothing here waits for a peer.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ardentis/delivery/engine.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/registration/client.h"

namespace ardentis {
struct Agent;
namespace settings {
struct Settings;
}
}  // namespace ardentis

namespace ardentis::notify {

// ---------------------------------------------------------------------------------------------
// Service addresses. Constants of the program: tests reach local stand-ins by building the
// notifier with connection redirections (NotifierOptions::connectTo), never by changing these or
// the checks.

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

/// The outcome of one post to all integrators: success when no endpoint is registered or all
/// answered 200; otherwise "errors occurred during data integration: [...]" naming every failed
/// post.
using IntegratorResult = std::expected<void, std::string>;

/// Posts one evaluated metric to every integrator endpoint at once, each a delivery of its own on
/// the engine (one queue per endpoint). Builds the body from one settings snapshot and reads the
/// endpoint list now; returns at once. `done`, when set, gets the outcome once every post has
/// ended (on the engine thread, or on the caller's when nothing was sent).
void dataSent2Integrator(Agent& agent, const evaluation::IntegratorPost& post,
                         std::function<void(IntegratorResult)> done = {});

/// Most /checkConnectIntegrators checks of one request that run at once; the others wait their
/// turn. The number of items is bounded only by the route's body limit.
inline constexpr size_t kChecksAtOnce = 32;

/// Stores every item of a /createJWT or /updateJWT body (a JSON array of {endPointName,
/// endPoint, jwt}) encrypted under "discovery"/"jwt"; `who`, `done` and `failure` give the log
/// texts. Returns the names that could not be stored ("name1,name2,"), empty when all were.
std::string storeEndPointTokens(Agent& agent, std::string_view body, std::string_view who,
                                std::string_view done, std::string_view failure);

/// The reachability checks of a /checkConnectIntegrators body: every named integrator's /uptime,
/// on the delivery engine (kChecksAtOnce at a time), so nobody waits on an integrator.
class IntegratorChecks {
 public:
  /// Reads the body (copied: the checks outlive the request).
  static IntegratorChecks prepare(Agent& agent, std::string_view body);
  /// Whether any check needs a peer; when none does, answer() is the page already.
  bool pending() const;
  /// The page: one line per item, in request order, success or failure.
  std::string answer() const;
  /// Starts the checks; `done` gets the page once, on the engine thread, when the last has ended.
  void run(std::function<void(std::string)> done);

 private:
  IntegratorChecks();
  struct State;
  std::shared_ptr<State> state_;
};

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

/// How the notifier reaches the outside services. The running agent uses the defaults; a test
/// builds its notifier with redirections to local stand-ins and their certificate authority.
struct NotifierOptions {
  /// Connection redirections ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") for every channel,
  /// SMTP included. The URL, the SMTP host name and the certificate checks keep the named host.
  std::vector<std::string> connectTo;
  /// PEM certificates trusted for the channels beside the system's roots.
  std::string extraCaPem;
};

/// The agent's Dispatcher: integrator posts, channel messages and script actions become
/// deliveries of the engine; nothing here blocks on a peer or a child.
class Notifier final : public evaluation::Dispatcher {
 public:
  /// Only keeps the reference: `agent` may be built after the notifier and must outlive every
  /// call. Logger, clock, store, settings, key, outbound side, delivery engine and scheme are
  /// read from it at the moment of use.
  explicit Notifier(Agent& agent, NotifierOptions options = {});

  void dataSent2Integrator(evaluation::IntegratorPost post) override;
  /// alert() with one settings snapshot, taken now.
  void handleAlerting(evaluation::AlertRequest alert) override;

  /// handleAlerting with a script action split before replacement: the on-failure channels
  /// first, then, for the result "status_has_changed", the on-status-change channels with the
  /// message "<title> status has changed from <old> to <new>: <message>". Switches and
  /// credentials all come from `s`. The second script, if both rounds run one, starts when the
  /// first has ended; nothing else waits for a script.
  void alert(const evaluation::AlertRequest& alert, const ScriptAction& script,
             const settings::Settings& s);

  /// Sends one message through every configured channel whose switch is on, in the order
  /// e-mail, Slack, Teams, PagerDuty; returns the script action to run (not yet started), if its
  /// switch is on and it has words to run.
  std::optional<delivery::ScriptJob> handleNotifications(
      const settings::Settings& s, const std::string& title, const std::string& status,
      const std::string& message, const ScriptAction& script, Switches switches);

  // One delivery each, queued on the engine; the outcome is logged when it ends.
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
  Agent& agent_;
  NotifierOptions options_;
  std::shared_ptr<const delivery::ClientOptions> channels_;  // Slack, Teams, PagerDuty, SMTP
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
