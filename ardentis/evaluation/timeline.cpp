// Status timelines: one text per item and metric holding the periods during which the item kept
// one status, oldest first, separated by commas.
#include <re2/re2.h>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "common/text.h"

namespace ardentis::evaluation {

namespace {

// A new period is shown as lasting ten seconds until the next evaluation extends it.
constexpr int64_t kNewPeriodMillis = 10000;

// Greedy on purpose: the match runs from the first "s": to the last ,"v" so that only the end of
// the last period is rewritten and earlier periods keep their bytes.
const RE2& lastEndPattern() {
  static const RE2 re(R"re(("s":.*)"e":.+,"v")re");
  return re;
}

// Start of the last period in the stored text; 0 (after logging why) when it cannot be read.
int64_t lastStart(Logger& logger, std::string_view key, std::string_view text) {
  constexpr std::string_view kStart = "\"s\":";
  size_t pos = text.rfind(kStart);
  if (pos == std::string_view::npos) {
    logger.error("updateStatusChange [{}] - Key 's' not found in the currentChangeValStr.", key);
    return 0;
  }
  std::string_view rest = text.substr(pos + kStart.size());
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) {
    logger.error("updateStatusChange [{}] - Invalid JSON format.", key);
    return 0;
  }
  auto since = common::parseInt(rest.substr(0, comma));
  if (!since) {
    logger.error("updateStatusChange [{}] - Error parsing value of 's':{}", key, since.error());
    return 0;
  }
  return *since;
}

}  // namespace

StatusChange updateStatusChange(Logger& logger, store::Bucket& bucket, std::string_view key,
                                std::string_view oldStatus, std::string_view newStatus,
                                int64_t now) {
  auto current = bucket.get(key);
  if (!current) {
    if (auto st = bucket.put(key, timelinePeriod(now, now + kNewPeriodMillis, newStatus)); !st) {
      logger.error("updateStatusChange - error inserting new status change: {}",
                   st.error().message);
      return {std::string(kStatusError), now,
              Error{"error inserting new status change: " + st.error().message}};
    }
    return {"", 0, std::nullopt};
  }

  int64_t since = lastStart(logger, key, *current);

  std::string extended = *current;
  RE2::GlobalReplace(&extended, lastEndPattern(), "\\1\"e\":" + std::to_string(now) + ",\"v\"");

  if (oldStatus == newStatus) {
    if (auto st = bucket.put(key, extended); !st) {
      logger.error("updateStatusChange - error updating end time: {}", st.error().message);
      return {std::string(kStatusError), now,
              Error{"error updating end time: " + st.error().message}};
    }
    return {std::string(kStatusNotChanged), since, std::nullopt};
  }

  std::string withNewPeriod = extended;
  withNewPeriod += ',';
  withNewPeriod += timelinePeriod(now, now + kNewPeriodMillis, newStatus);
  if (auto st = bucket.put(key, withNewPeriod); !st) {
    logger.error("updateStatusChange - error updating status or root cause: {}",
                 st.error().message);
    return {std::string(kStatusError), now,
            Error{"error updating status or root cause: " + st.error().message}};
  }
  return {std::string(kStatusHasChanged), since, std::nullopt};
}

}  // namespace ardentis::evaluation
