// Evaluation of the watched processes of one collector run.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/internal.h"
#include "ardentis/log/logger.h"
#include "common/text.h"

namespace ardentis::evaluation {

namespace detail {

// While the gate is closed processMetricsKV skips the depth check, so every metric keeps alert ==
// false. Integrator posts are still sent, and a missing process is reported without asking the
// gate. smtpEnabled is text and must be exactly "true".
bool alertGateOpen(const EvaluationSettings& s) {
  // Only the on-failure channels that can deliver open the gate; the script alone does not.
  return (s.smtpEnabled == "true" && !s.emailR.empty() && s.emailOnF) ||
         (!s.slackChan.empty() && !s.slackTok.empty() && s.slackOnF) ||
         (!s.teamsWH.empty() && s.teamsOnF) || (!s.pdAPI.empty() && s.pdOnF);
}

uint64_t wholeThreshold(double v) {
  // Truncated towards zero; below zero (or NaN) nothing but 0 compares sensibly.
  if (!(v > 0)) return 0;
  // The constant is 2^64. Converting a double of that size or more to uint64_t is undefined, so it
  // is capped first. The comparison uses 2^64 because the largest uint64_t has no exact double.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Checked from worst to mildest with strict comparisons, so a value equal to a truncated threshold
// does not exceed it. With 100.9, 80 and 50, a value of 100 is MAJOR and 101 is CRITICAL. A
// threshold of 0 does not switch a level off: any value from 1 up exceeds it.
std::string_view statusOfWhole(uint64_t value, const ThresholdDetails& t) {
  if (value > wholeThreshold(t.critical)) return "CRITICAL";
  if (value > wholeThreshold(t.major)) return "MAJOR";
  if (value > wholeThreshold(t.minor)) return "MINOR";
  return "OK";
}

}  // namespace detail

namespace {

struct ProcMetricTexts {
  std::string_view changeName;  // "failed to update <X> change"
  std::string_view statusName;  // "failed to update <X> status" / performance
  std::string_view titleWhat;   // "process %s <what>"
  std::string_view debugName;   // lastXStatus / xStatus / threshMinX
};
// Indexed by the same metric number as kProcMetricNames, procFixed, procAuto and the `ev` array in
// evaluateProcess, so the order must match in all of them. The cpu row has no debugName because
// cpu is left out of the debug lines.
constexpr std::array<ProcMetricTexts, 5> kTexts{{
    {"CPU", "CPU", "cpu", ""},
    {"Memory", "Memory", "mem", "Mem"},
    {"Swap", "Swap", "swap", "Swap"},
    {"IostatRead", "iostatRead", "iostat read latency", "IostatRead"},
    {"IostatWrite", "iostatWrite", "iostat write latency", "IostatWrite"},
}};

// Working state of one metric, filled step by step by the loops in evaluateProcess. `whole`
// decides which number counts: `count` when true, `real` when false.
struct MetricEval {
  ThresholdDetails t;
  std::string prev;
  std::string status;
  StatusChange change;
  // Stays false when the gate is closed or the depth check fails.
  bool alert = false;
  bool whole = false;
  double real = 0;
  uint64_t count = 0;
};

using Handoff = std::variant<IntegratorPost, AlertRequest>;

// `m` is cast to ProcMetric, so the enum values must equal the positions in `ev`. Each case must
// read the number that evaluateProcess filled for that metric, as the other one is still 0.
std::string message(size_t m, const std::string& proc, const MetricEval& e) {
  switch (static_cast<ProcMetric>(m)) {
    case ProcMetric::cpu:
      return fmt::format("process {} uses {:.3f} % of cpu", proc, e.real);
    case ProcMetric::mem:
      return fmt::format("process {} uses {} MB of mem", proc, e.count);
    case ProcMetric::swap:
      return fmt::format("process {} uses {} MB of swap", proc, e.count);
    case ProcMetric::iostatRead:
      return fmt::format("process {} iostat read latency is {:.3f} ms", proc, e.real);
    case ProcMetric::iostatWrite:
      return fmt::format("process {} iostat write latency is {:.3f} ms", proc, e.real);
  }
  // Reached only for an index outside the enum.
  return "";
}

store::Error wrap(std::string_view what, const std::string& cause) {
  return store::Error{fmt::format("{}: {}", what, cause)};
}

// Touches neither thresholds nor the store, so a process that stays missing is reported again on
// every pass. It produces one hand-off: a post if an integrator endpoint is set, otherwise an
// alert.
void missingProcess(const EvaluationSettings& s, const std::string& proc, int64_t now,
                    std::vector<Handoff>& out) {
  std::string msg = fmt::format("process {} is missing", proc);
  if (!s.integratorEndPoint.empty()) {
    IntegratorPost post;
    post.thresholdCritical = post.thresholdMajor = post.thresholdMinor = "0.0";
    post.item = proc;
    post.alerting = true;
    post.metric = "missing";
    post.epoch = now;
    post.status = "CRITICAL";
    // No change record is kept for a missing process, so the start is always the time of this
    // pass.
    post.since = now;
    post.value = 0.0;
    post.msg = msg;
    post.tags = s.tags;
    out.emplace_back(std::move(post));
    return;
  }
  const PlaceholderValues values{{"$displayName", "pelorin " + s.name + " process " + proc},
                                 {"$name", s.name + "-process-" + proc},
                                 {"$location", s.location},
                                 {"$status", "CRITICAL"},
                                 {"$hostname", s.localHostname},
                                 {"$procName", proc},
                                 {"$metric", "missing"},
                                 {"$tags", s.tags},
                                 {"$value", "0.0"},
                                 {"$thresholdCritical", "0.0"},
                                 {"$thresholdMajor", "0.0"},
                                 {"$thresholdMinor", "0.0"}};
  // Old and new status are both CRITICAL and the result is empty because no status change was
  // worked out.
  out.emplace_back(makeAlert("CRITICAL", "CRITICAL", "", msg, msg, s.scriptAction, values));
}

// Why the store cannot take the entries of this process name, if it cannot: an empty name is
// refused as a bucket name, and every key a pass writes must fit the store's key limit. The
// timeline (change/<name>/<metric>, keyed by the name again) holds the name twice.
std::optional<std::string> unstorableName(const std::string& proc, int64_t now) {
  if (proc.empty()) return "the process name is empty";
  const std::string time = std::to_string(now);
  size_t longest = 0;
  // Metric names differ in length, so the longest key is looked for over all of them.
  for (std::string_view metric : kProcMetricNames) {
    longest = std::max({longest, store::storedKeySize({"change", proc, metric, proc}),
                        store::storedKeySize({"perf", proc, metric, time}),
                        store::storedKeySize({"status", proc, metric}),
                        store::storedKeySize({"baseline", proc, metric})});
  }
  // A key of exactly the maximum size still fits.
  if (longest <= store::kMaxKeySize) return std::nullopt;
  return fmt::format(
      "the process name ({} bytes) makes store keys of {} bytes, above the limit of {}",
      proc.size(), longest, store::kMaxKeySize);
}

// Works in phases over all metrics: create buckets, judge, record changes, decide on alerts,
// collect hand-offs, then store statuses and samples. The first store or decoding error is
// returned and stops the caller's loop too. Hand-offs already added to `out` stay there and are
// still sent.
store::Status evaluateProcess(const Context& ctx, const EvaluationSettings& s, store::Tx& tx,
                              const ProcessMetrics& p, int64_t now, bool gate,
                              std::vector<Handoff>& out) {
  const std::string& proc = p.name;
  // Buckets, in the order the store has always received them.
  for (const char* top : {"status", "change", "perf"}) {
    if (auto b = tx.createBucketIfMissing(std::vector<std::string>{top, proc}); !b)
      return std::unexpected(b.error());
  }
  std::array<store::Bucket*, 5> changeB{}, perfB{};
  std::vector<store::Bucket> owned;
  owned.reserve(11);
  for (size_t m = 0; m < 5; ++m) {
    auto b = tx.createBucketIfMissing(
        std::vector<std::string>{"change", proc, std::string(kProcMetricNames[m])});
    if (!b) return std::unexpected(b.error());
    owned.push_back(std::move(*b));
  }
  for (size_t m = 0; m < 5; ++m) {
    auto b = tx.createBucketIfMissing(
        std::vector<std::string>{"perf", proc, std::string(kProcMetricNames[m])});
    if (!b) return std::unexpected(b.error());
    owned.push_back(std::move(*b));
  }
  // Created even if no metric is automatic. An empty bucket does no harm to
  // buildProcAutoThreshold, which then finds no record and uses the fixed values.
  auto baselineB = tx.createBucketIfMissing(std::vector<std::string>{"baseline", proc});
  if (!baselineB) return std::unexpected(baselineB.error());
  // Pointers are taken only now that `owned` has stopped growing, since a reallocation would leave
  // them dangling. Change buckets occupy 0 to 4 and perf buckets 5 to 9, so swap (m = 2) uses
  // owned[2] and owned[7].
  for (size_t m = 0; m < 5; ++m) {
    changeB[m] = &owned[m];
    perfB[m] = &owned[5 + m];
  }
  auto statusB = tx.bucket(std::vector<std::string>{"status", proc});
  if (!statusB) return std::unexpected(store::Error{std::string(store::kBucketNotFound)});

  std::array<MetricEval, 5> ev;
  ev[0].real = p.cpuPercent;
  ev[1].whole = true;
  // Integer division drops the remainder: 1572864 bytes count as 1 MB.
  ev[1].count = p.rss / 1048576;
  ev[2].whole = true;
  ev[2].count = p.swap;
  ev[3].real = p.readLatencyAvg;
  ev[4].real = p.writeLatencyAvg;

  for (size_t m = 0; m < 5; ++m) {
    auto& e = ev[m];
    const std::string metric(kProcMetricNames[m]);
    e.t = s.procFixed[m];
    if (s.procAuto[m]) {
      // Without a stored baseline the fixed thresholds set above remain in force. A baseline that
      // cannot be decoded ends the pass.
      if (auto rec = baselineB->get(metric)) {
        auto t = decodeThresholdDetails(*rec);
        if (!t) return std::unexpected(store::Error{t.error().message});
        e.t = *t;
      }
    }
    // Must be read before the new status is put further down. On the first pass for a process
    // there is no record and it is empty.
    e.prev = statusB->get(metric).value_or("");
    // Whole metrics are compared with truncated thresholds, the others with the thresholds as they
    // are.
    e.status = e.whole ? detail::statusOfWhole(e.count, e.t) : statusOf(e.real, e.t);
    if (m == 1 || m == 2) {
      ctx.logger.debug(
          "processMetricsKV - procName {} / last{}Status {} / {}Status {} / threshMin{} {:.2f} / "
          "threshMaj{} {:.2f} / threshCri{} {:.2f}",
          proc, kTexts[m].debugName, e.prev, metric, e.status, kTexts[m].debugName, e.t.minor,
          kTexts[m].debugName, e.t.major, kTexts[m].debugName, e.t.critical);
    } else if (m >= 3) {
      // Latency thresholds are logged with five decimals, megabytes above with two.
      ctx.logger.debug(
          "processMetricsKV - procName {} / last{}Status {} / {}Status {} / threshMin{} {:.5f} / "
          "threshMaj{} {:.5f} / threshCri{} {:.5f}",
          proc, kTexts[m].debugName, e.prev, metric, e.status, kTexts[m].debugName, e.t.minor,
          kTexts[m].debugName, e.t.major, kTexts[m].debugName, e.t.critical);
    }
  }

  for (size_t m = 0; m < 5; ++m) {
    // The failure arrives inside the returned StatusChange, not as an expected, hence the separate
    // check of its error member.
    ev[m].change = updateStatusChange(ctx.logger, *changeB[m], proc, ev[m].prev, ev[m].status, now);
    if (ev[m].change.error)
      return std::unexpected(wrap(fmt::format("failed to update {} change", kTexts[m].changeName),
                                  ev[m].change.error->message));
  }

  if (gate) {
    for (size_t m = 0; m < 5; ++m) {
      // The current status is passed as an argument because this pass has not yet put its own
      // sample.
      auto flag = isCurrentStatusWorseOrEqualForLastDepth(
          ctx, s.notifyStatus, ev[m].status, "process", std::string(kProcMetricNames[m]),
          s.notifyAfter, proc);
      if (!flag)
        ctx.logger.debug(
            "processMetricsKV - [{}] - isCurrentStatusWorseOrEqualForLastDepth run with err: {}",
            proc, flag.error().message);
      // A failed check means no alert for this metric; it is only logged at debug level and the
      // pass goes on.
      ev[m].alert = flag.value_or(false);
    }
  }

  for (size_t m = 0; m < 5; ++m) {
    const auto& e = ev[m];
    const std::string metric(kProcMetricNames[m]);
    std::string cri = common::formatFixed(e.t.critical, 2);
    std::string maj = common::formatFixed(e.t.major, 2);
    std::string min = common::formatFixed(e.t.minor, 2);
    std::string msg = message(m, proc, e);
    // With an integrator endpoint every metric is posted, even when OK, and the alert flag travels
    // inside the post. Without one, only metrics that alert produce a hand-off.
    if (!s.integratorEndPoint.empty()) {
      // Initialised by position, so this list must follow the field order of IntegratorPost. The
      // {} holds the place of `value`, which is set just below.
      IntegratorPost post{cri, maj,   min,      proc,           e.alert,         metric,
                          now, "1",   e.status, e.change.since, e.change.result, {},
                          msg, s.tags};
      // Two assignments instead of a conditional expression, which would convert the count to
      // double and lose its integer type.
      if (e.whole)
        post.value = e.count;
      else
        post.value = e.real;
      out.emplace_back(std::move(post));
    } else if (e.alert) {
      std::string value = e.whole ? std::to_string(e.count) : common::formatFixed(e.real, 2);
      const PlaceholderValues values{
          {"$displayName", "pelorin " + s.name + " " + metric + " process " + proc},
          {"$name", s.name + "-" + metric + "-process-" + proc},
          {"$location", s.location},
          {"$status", e.status},
          {"$hostname", s.localHostname},
          {"$procName", proc},
          {"$metric", metric},
          {"$tags", s.tags},
          {"$value", value},
          {"$thresholdCritical", cri},
          {"$thresholdMajor", maj},
          {"$thresholdMinor", min}};
      out.emplace_back(makeAlert(e.prev, e.status, e.change.result,
                                 fmt::format("process {} {}", proc, kTexts[m].titleWhat), msg,
                                 s.scriptAction, values));
    }
  }

  for (size_t m = 0; m < 5; ++m) {
    if (auto st = statusB->put(kProcMetricNames[m], ev[m].status); !st)
      return std::unexpected(wrap(fmt::format("failed to update {} status", kTexts[m].statusName),
                                  st.error().message));
  }
  // All samples of a pass share the collector run's time in milliseconds as their key, so the
  // metrics of one run can be matched across buckets.
  const std::string key = std::to_string(now);
  for (size_t m = 0; m < 5; ++m) {
    const auto& e = ev[m];
    // Whole metrics go through their own writer so that the count is not passed through a double.
    std::string sample =
        e.whole ? perfSampleWhole(now, e.count, e.status) : perfSampleReal(now, e.real, e.status);
    if (auto st = perfB[m]->put(key, sample); !st)
      return std::unexpected(
          wrap(fmt::format("failed to update {} performance", kTexts[m].statusName),
               st.error().message));
  }
  return {};
}

}  // namespace

namespace detail {
void dispatchAll(Dispatcher& dispatcher,
                 std::vector<std::variant<IntegratorPost, AlertRequest>>& out) {
  for (auto& h : out) {
    if (auto* post = std::get_if<IntegratorPost>(&h))
      dispatcher.dataSent2Integrator(std::move(*post));
    else
      dispatcher.handleAlerting(std::move(std::get<AlertRequest>(h)));
  }
  // The entries have been moved from; clearing keeps a second call from sending their remains.
  out.clear();
}
}  // namespace detail

Status processMetricsKV(const Context& ctx, const EvaluationSettings& settings,
                        Dispatcher& dispatcher, const std::vector<ProcessMetrics>& processes,
                        const std::vector<Filesystem>& /*filesystems*/, double /*cpuPercent*/,
                        double /*memUsedPercent*/, double /*loadAvg5min*/) {
  auto db = ctx.store.getDB("process");
  if (!db) return std::unexpected(Error{db.error().message});
  // Read once before the transaction, so every process and any repeated run of the callback use
  // the same time.
  const int64_t now = ctx.clock.nowMillis();
  const bool gate = detail::alertGateOpen(settings);

  // Hand-offs are collected while the transaction runs (the store may run it more than once) and
  // started once it has ended, committed or not.
  std::vector<Handoff> handoffs;
  auto st = (*db)->update([&](store::Tx& tx) -> store::Status {
    // Drops what an earlier run of the callback collected; otherwise its hand-offs would be sent
    // twice.
    handoffs.clear();
    for (const char* top : {"baseline", "status", "change", "perf"})
      if (auto b = tx.createBucketIfMissing(std::string_view(top)); !b)
        return std::unexpected(b.error());
    for (const auto& p : processes) {
      // A missing process is recognised by the text of its root cause. This comes before the name
      // check because missingProcess writes nothing to the store, so even a name the store would
      // refuse is still reported.
      if (p.rootCause.find(" is missing") != std::string::npos) {
        missingProcess(settings, p.name, now, handoffs);
        continue;
      }
      // One entry the store cannot take must not cost the others their pass.
      if (auto why = unstorableName(p.name, now)) {
        ctx.logger.error("processMetricsKV - [{}] Failed: entry skipped, {}",
                         detail::shortened(p.name), *why);
        continue;
      }
      // Unlike an unstorable name, an error here ends the whole pass: later processes are not
      // evaluated and the transaction ends as failed.
      if (auto r = evaluateProcess(ctx, settings, tx, p, now, gate, handoffs); !r) return r;
    }
    return {};
  });
  // Placed before the check of `st` so that alerts also go out when storing failed.
  detail::dispatchAll(dispatcher, handoffs);
  if (!st) return std::unexpected(Error{st.error().message});
  return {};
}

}  // namespace ardentis::evaluation
