#pragma once
// What the setting changes share: the value parsing with its log lines, the in-memory part of the
// webserver's full push, and the rewrite of the channel credentials in a record text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ardentis/log/logger.h"
#include "ardentis/settings/settings.h"
#include "common/text.h"

namespace ardentis::settings {

/// The ten channel credential keys of the record, in their stored order.
inline constexpr std::array<std::string_view, 10> kCredentialKeys = {
    "smtpEnabled", "smtpServerName", "smtpPort",   "smtpUsername", "smtpPwd",
    "smtpTLS",     "slackChannel",   "slackToken", "teamsWebhook", "pagerDutyAPIKey"};

/// Value parsing of the setting changes: every failure gives 0 or false and a line naming the key
/// with the handler's own prefix.
struct ParamParser {
  Logger& log;
  std::string_view who;
  void bad(std::string_view key, const std::string& err) {
    log.error("{} - Please check parameter '{}': {}", who, key, err);
  }
  bool flag(std::string_view key, const std::string& text) {
    auto v = common::parseBool(text);
    if (!v) bad(key, v.error());
    return v.value_or(false);
  }
  double real(std::string_view key, const std::string& text) {
    auto v = common::parseFiniteFloat(text);
    if (!v) bad(key, v.error());
    return v.value_or(0);
  }
  int64_t integer(std::string_view key, const std::string& text) {
    auto v = common::parseInt(text);
    if (!v) bad(key, v.error());
    return v.value_or(0);
  }
  // A discovery setting of the table's kind; a text is taken as it is.
  template <class T>
  T setting(std::string_view key, const std::string& text) {
    if constexpr (std::is_same_v<T, double>) {
      return real(key, text);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return integer(key, text);
    } else if constexpr (std::is_same_v<T, bool>) {
      return flag(key, text);
    } else {
      return text;
    }
  }
  // The rotation values' own message form.
  int64_t rotation(std::string_view key, const std::string& text) {
    auto v = common::parseInt(text);
    if (!v) log.error("{} - Please check parameter '{}'. Make sure value makes sense", who, key);
    return v.value_or(0);
  }
};

inline std::string undefinedIsEmpty(const std::string& s) { return s == "undefined" ? "" : s; }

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
