// Confirmation of a worsening: an alert needs the current status and the last `depth` stored
// samples to be at least as severe as the threshold status.
#include <vector>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/internal.h"
#include "ardentis/log/logger.h"
#include "common/gofmt.h"

namespace ardentis::evaluation {

namespace {

// Identifies the public function in log lines; name is only a view, and its callers here pass
// string literals, so it stays valid.
struct Variant {
  std::string_view name;
  std::string label;  // process name or metric name
};

// Statuses of at most `depth` samples of `bucket`, newest first.
store::Status readLastStatuses(Logger& logger, const Variant& v, const store::Bucket& bucket,
                               int64_t depth, std::vector<std::string>& out) {
  // A depth of 0 or less reads nothing and succeeds, so confirm then decides on the current status
  // alone.
  if (depth <= 0) return {};
  auto cursor = bucket.cursor();
  // Walks back from the last key, taken as the newest. Depth 3 over samples 1 to 5 yields 5, 4, 3;
  // with only two stored it yields both, which is not an error.
  for (auto e = cursor.last(); e && static_cast<int64_t>(out.size()) < depth; e = cursor.prev()) {
    if (e->isBucket()) {
      return std::unexpected(store::Error{"failed to parse JSON for key " +
                                          common::goQuote(e->key) + ": not a sample"});
    }
    // One unreadable sample fails the call instead of being skipped, as skipping would let older
    // samples fill the depth.
    auto status = detail::decodeSampleStatus(*e->value);
    if (!status) {
      return std::unexpected(store::Error{"failed to parse JSON for key " +
                                          common::goQuote(e->key) + ": " + status.error()});
    }
    // Logged before the next line moves the text out of status.
    logger.debug("{} - [{}] - timestamp {} / status {}", v.name, v.label, e->key, *status);
    out.push_back(std::move(*status));
  }
  return {};
}

// The common decision; `locate` finds the sample bucket inside the read transaction or fails with
// the variant's own text.
Result<bool> confirm(const Context& ctx, const Variant& v, std::string_view thresholdStatus,
                     std::string_view currentStatus, const std::string& database, int64_t depth,
                     const std::function<store::Result<store::Bucket>(store::Tx&)>& locate) {
  // Both names are resolved before the database is opened, so an unknown one fails without a store
  // access.
  auto thresholdSev = statusSeverity(thresholdStatus);
  if (!thresholdSev)
    return std::unexpected(Error{"unknown threshold status: " + common::goQuote(thresholdStatus)});
  auto currentSev = statusSeverity(currentStatus);
  if (!currentSev)
    return std::unexpected(Error{"unknown current status: " + common::goQuote(currentStatus)});
  ctx.logger.debug("{} - [{}] - currentSev {} / thresholdSev {}", v.name, v.label, *currentSev,
                   *thresholdSev);
  // A current status below the threshold settles the answer without reading history: MINOR (1)
  // against MAJOR (2) returns false.
  if (*currentSev < *thresholdSev) return false;

  auto db = ctx.store.getDB(database);
  if (!db) return std::unexpected(Error{"error retrieving last statuses: " + db.error().message});
  std::vector<std::string> statuses;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    // The list lives outside the lambda and readLastStatuses counts what it already holds towards
    // depth, so it must start empty. Its strings are owned copies, usable after the transaction
    // ends.
    statuses.clear();
    auto bucket = locate(tx);
    if (!bucket) return std::unexpected(bucket.error());
    return readLastStatuses(ctx.logger, v, *bucket, depth, statuses);
  });
  // Passes on the text from locate, for example: error retrieving last statuses: bucket 'perf' not
  // found.
  if (!st) return std::unexpected(Error{"error retrieving last statuses: " + st.error().message});

  // Every sample read must reach the threshold: with MAJOR, a history of CRITICAL, MAJOR confirms
  // and MAJOR, MINOR does not. An empty history also confirms. The scan stops at the first milder
  // sample, so an unknown status older than that goes unreported.
  for (const auto& s : statuses) {
    auto sev = statusSeverity(s);
    if (!sev) return std::unexpected(Error{"unknown status in history: " + common::goQuote(s)});
    ctx.logger.debug("{} - [{}] - statusSev {} / thresholdSev {}", v.name, v.label, *sev,
                     *thresholdSev);
    if (*sev < *thresholdSev) return false;
  }
  ctx.logger.debug("{} - [{}] - send alert", v.name, v.label);
  return true;
}

// The what text names the level, subbucket for the first below perf and subbucket2 for the second,
// so an error shows which lookup failed.
store::Result<store::Bucket> child(const store::Bucket& parent, const std::string& name,
                                   std::string_view what) {
  auto b = parent.bucket(name);
  if (!b)
    return std::unexpected(
        store::Error{std::string(what) + " " + common::goQuote(name) + " not found"});
  return std::move(*b);
}

// A missing perf bucket is an error, not an empty history, so confirm fails instead of confirming
// an alert.
store::Result<store::Bucket> perfBucket(store::Tx& tx) {
  auto perf = tx.bucket("perf");
  if (!perf) return std::unexpected(store::Error{"bucket 'perf' not found"});
  return std::move(*perf);
}

}  // namespace

Result<bool> isCurrentStatusWorseOrEqualForLastDepth(const Context& ctx,
                                                     std::string_view thresholdStatus,
                                                     std::string_view currentStatus,
                                                     const std::string& database,
                                                     const std::string& metric, int64_t depth,
                                                     const std::string& item) {
  // The lambda can capture by reference because confirm calls it before returning.
  return confirm(ctx, {"isCurrentStatusWorseOrEqualForLastDepth", item}, thresholdStatus,
                 currentStatus, database, depth,
                 [&](store::Tx& tx) -> store::Result<store::Bucket> {
                   auto perf = perfBucket(tx);
                   if (!perf) return perf;
                   auto itemBucket = child(*perf, item, "subbucket");
                   if (!itemBucket) return itemBucket;
                   return child(*itemBucket, metric, "subbucket2");
                 });
}

Result<bool> isSystemCurrentStatusWorseOrEqualForLastDepth(
    const Context& ctx, std::string_view thresholdStatus, std::string_view currentStatus,
    const std::string& database, const std::string& metric, int64_t depth) {
  return confirm(ctx, {"isSystemCurrentStatusWorseOrEqualForLastDepth", metric}, thresholdStatus,
                 currentStatus, database, depth,
                 [&](store::Tx& tx) -> store::Result<store::Bucket> {
                   auto perf = perfBucket(tx);
                   if (!perf) return perf;
                   return child(*perf, metric, "subbucket");
                 });
}

Result<bool> isSystemFsCurrentStatusWorseOrEqualForLastDepth(
    const Context& ctx, std::string_view thresholdStatus, std::string_view currentStatus,
    const std::string& database, const std::string& metric, int64_t depth,
    const std::string& instance) {
  return confirm(ctx, {"isSystemFsCurrentStatusWorseOrEqualForLastDepth", metric}, thresholdStatus,
                 currentStatus, database, depth,
                 [&](store::Tx& tx) -> store::Result<store::Bucket> {
                   auto perf = perfBucket(tx);
                   if (!perf) return perf;
                   // Nesting is the reverse of the process variant: metric first, then instance.
                   // Only the metric goes into the log label, so the status lines do not tell
                   // instances apart.
                   auto metricBucket = child(*perf, metric, "subbucket");
                   if (!metricBucket) return metricBucket;
                   return child(*metricBucket, instance, "subbucket2");
                 });
}

}  // namespace ardentis::evaluation
