// Removal of performance samples older than the retention period. Status records, timelines and
// baselines are kept.
#include <vector>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/internal.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"

namespace ardentis::evaluation {

// Turns a retention in hours into a cutoff in epoch milliseconds, or nullopt for a value that is
// not one of the four listed. With the clock at 1700000000.750 s and a retention of 168 hours
// (604800 s), the cut is 1699395200.750 s and the result is 1699395200000.
std::optional<int64_t> purgeCutoff(const common::Clock& clock, int64_t retentionHours) {
  switch (retentionHours) {
    case 168:
    case 336:
    case 672:
    case 1344:
      break;
    default:
      return std::nullopt;
  }
  auto cut = clock.now() - std::chrono::hours(retentionHours);
  // Going through whole seconds drops the fraction, so the cutoff can lie up to one second earlier
  // than the exact retention, but not later.
  return std::chrono::duration_cast<std::chrono::seconds>(cut.time_since_epoch()).count() * 1000;
}

// Works in two transactions: a read that copies the process names out of the status bucket, then a
// batch that purges the samples of each name.
Status purgeDiscoveryProcDataKVData(const Context& ctx, int64_t cutoff) {
  auto db = ctx.store.getDB("process");
  if (!db) return std::unexpected(Error{db.error().message});

  // Every process ever evaluated has a status bucket; a database without "status" (re-initialised)
  // has no samples worth walking, so nothing is removed.
  std::vector<std::string> names;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    // Starting from an empty list keeps a repeated run of the callback from collecting a name
    // twice.
    names.clear();
    auto status = tx.bucket("status");
    if (!status) return {};
    auto cursor = status->cursor();
    for (auto e = cursor.first(); e; e = cursor.next()) names.push_back(e->key);
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});
  if (names.empty()) return {};

  // Only these five buckets are walked under each process, so samples stored under a metric that
  // is not listed here would stay forever.
  static const std::vector<std::string> kMetrics{"cpu", "iostatRead", "iostatWrite", "mem", "swap"};
  st = (*db)->batch([&](store::Tx& tx) -> store::Status {
    for (const auto& name : names) {
      ctx.logger.trace("purgeDiscoveryProcDataKVData - [process]  [{}]", name);
      for (const auto& metric : kMetrics)
        store::purgeWithCursor(tx, ctx.logger, "perf", {name, metric}, cutoff);
    }
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});
  return {};
}

Status purgeDiscoverySysDataKVData(const Context& ctx, int64_t cutoff) {
  auto db = ctx.store.getDB("system");
  if (!db) return std::unexpected(Error{db.error().message});

  // Mount points are taken from the buckets nested in perf/fs; plain keys at that level are passed
  // over.
  std::vector<std::string> mounts;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    mounts.clear();
    auto fs = tx.bucket(std::vector<std::string>{"perf", "fs"});
    if (!fs) return {};
    auto cursor = fs->cursor();
    for (auto e = cursor.first(); e; e = cursor.next())
      if (e->isBucket()) mounts.push_back(e->key);
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});

  st = (*db)->batch([&](store::Tx& tx) -> store::Status {
    ctx.logger.trace("purgeDiscoverySysDataKVData - [system]");
    // The three host metrics are purged even when perf/fs does not exist, because the read above
    // then succeeds with an empty mount list.
    store::purgeWithCursor(tx, ctx.logger, "perf", {"cpu"}, cutoff);
    store::purgeWithCursor(tx, ctx.logger, "perf", {"mem"}, cutoff);
    store::purgeWithCursor(tx, ctx.logger, "perf", {"loadAvg5min"}, cutoff);
    for (const auto& mount : mounts) {
      ctx.logger.trace("purgeDiscoverySysDataKVData - [disco]  [{}]", mount);
      store::purgeWithCursor(tx, ctx.logger, "perf", {"fs", mount}, cutoff);
    }
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});
  return {};
}

void purgeDiscoveryProcData(const Context& ctx, int64_t retentionHours) {
  TimeTrack track(ctx.logger, ctx.clock, "==> purgeDiscoveryProcData");
  auto cutoff = purgeCutoff(ctx.clock, retentionHours);
  if (!cutoff) return;  // an unlisted retention keeps every sample
  // Errors are the store's; the nightly job goes on with the host purge regardless.
  (void)purgeDiscoveryProcDataKVData(ctx, *cutoff);
}

void purgeDiscoverySysData(const Context& ctx, int64_t retentionHours) {
  TimeTrack track(ctx.logger, ctx.clock, "==> purgeDiscoverySysData");
  auto cutoff = purgeCutoff(ctx.clock, retentionHours);
  if (!cutoff) return;
  (void)purgeDiscoverySysDataKVData(ctx, *cutoff);
}

// Each of the two calls reads the clock for itself, so the host cutoff can be later than the
// process cutoff by the time the first purge took.
void purgeDiscoveryJob(const Context& ctx, int64_t retentionHours) {
  ctx.logger.debug("gocronTask - [Job] [purging old files] Execute job every hour");
  purgeDiscoveryProcData(ctx, retentionHours);
  purgeDiscoverySysData(ctx, retentionHours);
}

}  // namespace ardentis::evaluation
