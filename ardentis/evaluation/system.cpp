// Evaluation of the host's own figures of one collector run: load, cpu, memory, filesystems.
#include <fmt/format.h>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/internal.h"
#include "ardentis/log/logger.h"
#include "common/text.h"

namespace ardentis::evaluation {

namespace {

using Handoff = std::variant<IntegratorPost, AlertRequest>;

// One host figure on its way through a run. describe or describeFs fills the metric, item, value,
// limits and texts; decide adds prev, status and change; flagOf sets alert; handOff reads the
// result. A field read before its step still holds its default.
struct HostEval {
  std::string metric;  // "loadAvg5min", "cpu", "mem", "fs"
  std::string item;    // "system" or the mount point
  double value = 0;
  ThresholdDetails t;
  std::string prev;
  std::string status;
  StatusChange change;
  bool alert = false;
  std::string title;
  std::string msg;
  std::string displayName;  // "$displayName"
  std::string shortName;    // "$name"
};

// The metric name selects both the limits and the wording. A name other than loadAvg5min or cpu
// falls into the last branch and gets the memory limits, so a new host metric needs a branch of
// its own.
HostEval describe(const EvaluationSettings& s, std::string metric, double value) {
  HostEval e;
  e.metric = metric;
  e.item = "system";
  e.value = value;
  const std::string& host = s.localHostname;
  if (metric == "loadAvg5min") {
    e.t = s.discoLoadAvg5minGFixed;
    e.title = fmt::format("host {} load average", host);
    e.msg = fmt::format("host {} loadAvg5min is {:.3f} %", host, value);
  } else if (metric == "cpu") {
    e.t = s.discoCPUGFixed;
    e.title = fmt::format("host {} cpu", host);
    e.msg = fmt::format("host {} cpu usage is {:.3f} %", host, value);
  } else {
    e.t = s.discoMEMGFixed;
    e.title = fmt::format("host {} mem", host);
    e.msg = fmt::format("host {} mem usage is {:.3f} %", host, value);
  }
  // With the settings name "prod" and the metric "cpu" these become "pelorin prod cpu system" and
  // "prod-cpu-system".
  e.displayName = "pelorin " + s.name + " " + metric + " system";
  e.shortName = s.name + "-" + metric + "-system";
  return e;
}

// All mount points share the one filesystem triple from the settings; what tells them apart is the
// item, which later serves as store key and as the end of both names.
HostEval describeFs(const EvaluationSettings& s, const Filesystem& fs) {
  HostEval e;
  e.metric = "fs";
  e.item = fs.mountpoint;
  e.value = fs.usedPercent;
  e.t = s.discoFSGFixed;
  e.title = fmt::format("host {} fs", s.localHostname);
  e.msg = fmt::format("host {} fs {} usage is {:.3f} %", s.localHostname, fs.mountpoint,
                      fs.usedPercent);
  e.displayName = "pelorin " + s.name + " fs system " + fs.mountpoint;
  e.shortName = s.name + "-fs-system-" + fs.mountpoint;
  return e;
}

// Queues at most one message per figure and sends nothing itself. A configured integrator endpoint
// takes precedence over the alert path, so one figure does not go out both ways.
void handOff(const EvaluationSettings& s, const HostEval& e, int64_t now,
             std::vector<Handoff>& out) {
  std::string cri = common::formatFixed(e.t.critical, 2);
  std::string maj = common::formatFixed(e.t.major, 2);
  std::string min = common::formatFixed(e.t.minor, 2);
  // The integrator receives the figure whether or not the alert flag is set; the flag travels
  // inside the post.
  if (!s.integratorEndPoint.empty()) {
    out.emplace_back(IntegratorPost{cri, maj, min, e.item, e.alert, e.metric, now, "1", e.status,
                                    e.change.since, e.change.result, e.value, e.msg, s.tags});
    return;
  }
  // On the alert path an unconfirmed figure ends here, before the placeholder table is built.
  if (!e.alert) return;
  // These values go to makeAlert together with the script action. The numbers are already text
  // with two decimals, so a value of 91.237 appears as 91.24, while the message built by describe
  // shows three decimals.
  const PlaceholderValues values{{"$displayName", e.displayName},
                                 {"$name", e.shortName},
                                 {"$location", s.location},
                                 {"$status", e.status},
                                 {"$hostname", s.localHostname},
                                 {"$procName", "system"},
                                 {"$metric", e.metric},
                                 {"$tags", s.tags},
                                 {"$value", common::formatFixed(e.value, 2)},
                                 {"$thresholdCritical", cri},
                                 {"$thresholdMajor", maj},
                                 {"$thresholdMinor", min}};
  out.emplace_back(
      makeAlert(e.prev, e.status, e.change.result, e.title, e.msg, s.scriptAction, values));
}

// Logs the cause and wraps it as a store error, the type that the transaction callback has to
// return.
store::Error timelineFailure(Logger& logger, const Error& cause) {
  logger.error("systemMetricsKV - failed to update system bucket: {}", cause.message);
  return store::Error{"failed to update system bucket: " + cause.message};
}

// Previous status, decision, status record, timeline; the sample is written by the caller.
store::Status decide(Logger& logger, store::Bucket& statusB, std::string_view statusKey,
                     store::Bucket& changeB, int64_t now, HostEval& e,
                     const std::string& statusFailure) {
  // The old status has to be read before the put below overwrites it. On the first evaluation of a
  // key there is none, and prev is then the empty string.
  e.prev = statusB.get(statusKey).value_or("");
  e.status = statusOf(e.value, e.t);
  if (auto st = statusB.put(statusKey, e.status); !st)
    return std::unexpected(store::Error{statusFailure + ": " + st.error().message});
  // The timeline step needs both the old and the new status, and it reports its failure in the
  // error field of the returned change rather than as a Status.
  e.change = updateStatusChange(logger, changeB, statusKey, e.prev, e.status, now);
  if (e.change.error) return std::unexpected(timelineFailure(logger, *e.change.error));
  return {};
}

}  // namespace

// Evaluates one run inside a single update transaction: the buckets are ensured, then load, cpu
// with memory, and each filesystem are decided and stored. Messages are collected meanwhile and
// dispatched once the transaction is over. The process list is not used here.
Status systemMetricsKV(const Context& ctx, const EvaluationSettings& settings,
                       Dispatcher& dispatcher, const std::vector<ProcessMetrics>& /*processes*/,
                       const std::vector<Filesystem>& filesystems, double cpuPercent,
                       double memUsedPercent, double loadAvg5min) {
  auto db = ctx.store.getDB("system");
  if (!db) return std::unexpected(Error{db.error().message});
  // The clock is read once, so every sample, timeline entry and message of this run carries the
  // same time, and the same text serves as the sample key in each perf bucket.
  const int64_t now = ctx.clock.nowMillis();
  const std::string key = std::to_string(now);
  const bool gate = detail::alertGateOpen(settings);
  using Path = std::vector<std::string>;

  // Asks whether the status has been bad enough for long enough, using notifyStatus and
  // notifyAfter from the settings. While the gate is closed the store is not asked and alert keeps
  // its default of false.
  auto flagOf = [&](HostEval& e) {
    if (!gate) return;
    Result<bool> flag =
        e.metric == "fs"
            ? isSystemFsCurrentStatusWorseOrEqualForLastDepth(ctx, settings.notifyStatus, e.status,
                                                              "system", "fs", settings.notifyAfter,
                                                              e.item)
            : isSystemCurrentStatusWorseOrEqualForLastDepth(
                  ctx, settings.notifyStatus, e.status, "system", e.metric, settings.notifyAfter);
    if (!flag) {
      if (e.metric == "fs")
        ctx.logger.debug(
            "systemMetricsKV - [system] - isSystemFsCurrentStatusWorseOrEqualForLastDepth run "
            "with err: {}",
            flag.error().message);
      else
        ctx.logger.debug(
            "systemMetricsKV - [system] - isCurrentStatusWorseOrEqualForLastDepth run with err: {}",
            flag.error().message);
    }
    // A failed lookup counts as not confirmed: it is logged at debug level and the run goes on
    // without an alert for this figure.
    e.alert = flag.value_or(false);
  };

  std::vector<Handoff> handoffs;
  auto st = (*db)->update([&](store::Tx& tx) -> store::Status {
    // The list lives outside the callback, so it is emptied at the start; a repeated run would
    // otherwise queue the same messages twice.
    handoffs.clear();
    // Parents stand before their children, for example status before status/fs, so that each
    // nested path finds its parent in place. Buckets for single mount points are not listed,
    // because their names are known only from the filesystem entries.
    const std::vector<Path> order = {
        {"status"},        {"status", "fs"},          {"change"},
        {"change", "cpu"}, {"change", "mem"},         {"change", "fs"},
        {"perf"},          {"perf", "cpu"},           {"perf", "mem"},
        {"perf", "fs"},    {"change", "loadAvg5min"}, {"perf", "loadAvg5min"}};
    for (const auto& path : order)
      if (auto b = tx.createBucketIfMissing(path); !b) return std::unexpected(b.error());
    auto statusB = tx.bucket(Path{"status"});
    auto statusFsB = tx.bucket(Path{"status", "fs"});
    auto changeFsB = tx.bucket(Path{"change", "fs"});
    auto perfFsB = tx.bucket(Path{"perf", "fs"});
    // These four handles are dereferenced below without further checks, so a missing one has to
    // end the callback here.
    if (!statusB || !statusFsB || !changeFsB || !perfFsB)
      return std::unexpected(store::Error{std::string(store::kBucketNotFound)});

    // Load average: decided, stored and handed off on its own.
    {
      HostEval e = describe(settings, "loadAvg5min", loadAvg5min);
      auto changeB = tx.bucket(Path{"change", "loadAvg5min"});
      auto perfB = tx.bucket(Path{"perf", "loadAvg5min"});
      if (!changeB || !perfB)
        return std::unexpected(store::Error{std::string(store::kBucketNotFound)});
      // The status is needed for the sample stored next, so this call has to come before the perf
      // put. It also fills the change that handOff reports.
      if (auto r = decide(ctx.logger, *statusB, "loadAvg5min", *changeB, now, e,
                          "failed to update status loadAvg5min system bucket");
          !r)
        return r;
      if (auto r = perfB->put(key, perfSampleReal(now, e.value, e.status)); !r)
        return std::unexpected(
            store::Error{"failed to update perf loadAvg5min system bucket: " + r.error().message});
      flagOf(e);
      handOff(settings, e, now, handoffs);
    }

    // Cpu then memory: both stored first, then both confirmed, then both handed off.
    std::array<HostEval, 2> cm{describe(settings, "cpu", cpuPercent),
                               describe(settings, "mem", memUsedPercent)};
    // The metric name is the key in the status bucket and also the name of the bucket under change
    // and perf, so both figures can share this loop.
    for (auto& e : cm) {
      auto changeB = tx.bucket(Path{"change", e.metric});
      auto perfB = tx.bucket(Path{"perf", e.metric});
      if (!changeB || !perfB)
        return std::unexpected(store::Error{std::string(store::kBucketNotFound)});
      if (auto r = decide(ctx.logger, *statusB, e.metric, *changeB, now, e,
                          "failed to update status " + e.metric + " system bucket");
          !r)
        return r;
      if (auto r = perfB->put(key, perfSampleReal(now, e.value, e.status)); !r)
        return std::unexpected(store::Error{"failed to update perf " + e.metric +
                                            " system bucket: " + r.error().message});
    }
    // Separate loops keep the order described above: a store failure on memory returns before
    // either figure has been confirmed or queued.
    for (auto& e : cm) flagOf(e);
    for (auto& e : cm) handOff(settings, e, now, handoffs);

    for (const auto& fs : filesystems) {
      // One entry the store cannot take must not cost the others their pass: an empty mount
      // point is no key, and the longest key it makes is perf/fs/<mount point>/<time>.
      if (fs.mountpoint.empty()) {
        ctx.logger.error(
            "systemMetricsKV - Failed: filesystem entry skipped, its mount point is "
            "empty");
        continue;
      }
      // The size is checked before decide runs, so a refused mount point gets no status, timeline
      // or sample in this run. The time key is part of the sum because the sample key is the
      // longest of those the entry needs.
      if (size_t longest = store::storedKeySize({"perf", "fs", fs.mountpoint, key});
          longest > store::kMaxKeySize) {
        ctx.logger.error(
            "systemMetricsKV - [{}] Failed: filesystem entry skipped, the mount point ({} bytes) "
            "makes store keys of {} bytes, above the limit of {}",
            detail::shortened(fs.mountpoint), fs.mountpoint.size(), longest, store::kMaxKeySize);
        // Skipping only this entry lets the remaining filesystems be evaluated, whereas a store
        // error further down ends the whole callback.
        continue;
      }
      HostEval e = describeFs(settings, fs);
      // Status and timeline are keyed by mount point directly in status/fs and change/fs; only the
      // samples get a bucket per mount point.
      if (auto r = decide(ctx.logger, *statusFsB, fs.mountpoint, *changeFsB, now, e,
                          "failed to update status filesystem " + fs.mountpoint + " UsedPercent");
          !r)
        return r;
      flagOf(e);
      handOff(settings, e, now, handoffs);
      // The sample bucket of a mount point is created when it is first seen, which is how a newly
      // mounted filesystem gets its history without any setup.
      auto perfB = perfFsB->createBucketIfMissing(fs.mountpoint);
      if (!perfB) return std::unexpected(perfB.error());
      if (auto r = perfB->put(key, perfSampleReal(now, e.value, e.status)); !r)
        return std::unexpected(store::Error{"failed to update perf filesystem " + fs.mountpoint +
                                            " UsedPercent: " + r.error().message});
    }
    return {};
  });
  // Dispatching waits until the update call has returned, so sending does not take place inside
  // the write transaction. It comes before the check of st, so messages queued ahead of a failing
  // step are still passed on.
  detail::dispatchAll(dispatcher, handoffs);
  if (!st) return std::unexpected(Error{st.error().message});
  return {};
}

}  // namespace ardentis::evaluation
