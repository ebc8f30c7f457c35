#pragma once
// The settings endpoints: reading the stored record (GET /setting, GET /api/setting), the
// webserver's full push (POST /setsetting), the form update (POST /updateSetting), the
// administrators' update (PATCH /api/updateSetting) and the credentials update (POST /setsmtp).
// Each handler takes the Agent and the request context and fills the reply.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ardentis/settings/settings.h"

namespace ardentis {
struct Agent;
namespace api {
class Context;
}
}  // namespace ardentis

namespace ardentis::settings {

// Each change (handleSetSetting, updateSetting, apiUpdateSetting, setsmtp) holds the holder's
// change mutex for its whole course and publishes one new snapshot.
void setting(Agent& agent, api::Context& ctx);
void apiSetting(Agent& agent, api::Context& ctx);
/// The webserver's full push: stores the record, applies every value, the log level at once, the
/// collector files and the jobs. A body that is not a JSON object is refused (400) unstored.
void handleSetSetting(Agent& agent, api::Context& ctx);
/// The form update (urlencoded or multipart/form-data): values and collector files, not the jobs,
/// the logger or the remembered schedule and state. An unreadable form is refused (400).
void updateSetting(Agent& agent, api::Context& ctx);
/// The administrators' update of identity, log and backup values (in memory and the record).
void apiUpdateSetting(Agent& agent, api::Context& ctx);
void setsmtp(Agent& agent, api::Context& ctx);

/// The in-memory part of a full push: `pushed` is the record after the push (keys present in the
/// body replaced, the others kept); the values the push sets are parsed from it with the
/// endpoints' rules into a copy of `current` (parse failures give 0 or false and a log line
/// prefixed "handleSetSetting"). The schedule and state are taken as pushed.
Settings applyPush(const Configuration& pushed, const Settings& current, Logger& logger);

/// Rewrites the ten channel credentials of a record text in place: where a comma is followed by
/// "smtpEnabled" ... "pagerDutyAPIKey" (in that order, each "key":"value") and then ,"state", the
/// ten values are replaced by `values` (escaped as JSON strings) and everything else is kept.
/// Returns nothing when the record does not hold that sequence.
std::optional<std::string> rewriteCredentials(std::string_view record,
                                              const std::array<std::string, 10>& values);

}  // namespace ardentis::settings
