// Fixed and automatic thresholds: baselines learnt from the stored samples, the report-side
// lookup, and the per-process thresholds document the collector reads.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/internal.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "common/io.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::evaluation {

namespace {

// Stands in for a baseline that cannot be read. It has the same keys, order and two decimals as
// the text getThresholds builds for fixed limits, so a reader can treat both alike.
constexpr std::string_view kNeverReached =
    R"({"critical":999999999999999.00,"major":999999999999999.00,"minor":999999999999999.00})";

// Metric spellings in the log and error texts, by ProcMetric.
struct MetricTexts {
  std::string_view failName;  // "updateAllThreshold - <X> update failed"
  std::string_view label;     // maxLabel / avgLabel / sdevLabel suffix
};
// The entries have to keep the order of kProcMetricNames, because updateAllThreshold and
// buildProcThresholdsJson use one index for both tables.
constexpr std::array<MetricTexts, 5> kMetricTexts{{
    {"CPU", "CPU"},
    {"Memory", "Mem"},
    {"Swap", "Swap"},
    {"IostatRead", "IostatRead"},
    {"IostatWrite", "IostatWrite"},
}};

// The y values of the samples that count: key at or after startTime (a key that is not a number
// counts as 0), a decodable object, a status of statusCheck and a numeric y. Decoding failures are
// logged under the name of each statistic that skips them.
std::vector<double> selectSamples(Logger& logger, const store::Bucket& bucket, int64_t startTime,
                                  std::initializer_list<std::string_view> callers) {
  // Walks the bucket from its first key and filters on the way, so the cost grows with all stored
  // samples and not just with those inside the window.
  std::vector<double> ys;
  auto cursor = bucket.cursor();
  for (auto e = cursor.first(); e; e = cursor.next()) {
    // A key that is not a number becomes 0, so it is dropped for a positive startTime but passes
    // when startTime is 0.
    int64_t key = common::parseInt(e->key).value_or(0);
    // Nested buckets are skipped here, before the value is dereferenced in the next step.
    if (key < startTime || e->isBucket()) continue;
    auto sample = detail::decodeSample(*e->value);
    if (!sample) {
      for (auto caller : callers)
        logger.error("{} - error unmarshalling: {}", caller, sample.error());
      continue;
    }
    if (!sample->y) continue;
    // A sample whose status is not in statusCheck is left out silently, unlike one that cannot be
    // decoded.
    bool counted = false;
    for (auto s : statusCheck) counted = counted || s == sample->s;
    if (counted) ys.push_back(*sample->y);
  }
  return ys;
}

// Starts at 0, so an empty list gives 0, and so does a list with only negative values.
double maxOf(const std::vector<double>& ys) {
  double m = 0;
  for (double y : ys) m = std::max(m, y);
  return m;
}

// For the samples 1, 2 and 2 the mean is 1.6667; times 100 and rounded that is 167, and the result
// is 1.67. An empty list gives 0 instead of a division by zero.
double avgOf(const std::vector<double>& ys) {
  if (ys.empty()) return 0;
  double sum = 0;
  for (double y : ys) sum += y;
  // Two decimals, halves away from zero.
  return std::round(sum / static_cast<double>(ys.size()) * 100) / 100;
}

// Sample standard deviation, dividing by n - 1, which is why fewer than two values return 0 early.
// For 10, 20 and 30 with an average of 20 the squares sum to 200, half of that is 100, and the
// result is 10.
double sdevOf(const std::vector<double>& ys, double avg) {
  if (ys.size() <= 1) return 0;
  double sum = 0;
  for (double y : ys) sum += (y - avg) * (y - avg);
  return std::sqrt(sum / static_cast<double>(ys.size() - 1));
}

// The enumerator serves as the index, so the order of ProcMetric has to match the order of
// procFixed.
const ThresholdDetails& fixedFor(const EvaluationSettings& s, ProcMetric m) {
  return s.procFixed[static_cast<size_t>(m)];
}

}  // namespace

// A missing bucket yields 0, the same result as a bucket without a sample that counts.
double getMaxPerfValue(Logger& logger, const std::optional<store::Bucket>& bucket,
                       int64_t startTime) {
  if (!bucket) return 0;
  return maxOf(selectSamples(logger, *bucket, startTime, {"getMaxPerfValue"}));
}

double getAvgPerfValue(Logger& logger, const std::optional<store::Bucket>& bucket,
                       int64_t startTime) {
  if (!bucket) return 0;
  return avgOf(selectSamples(logger, *bucket, startTime, {"getAvgPerfValue"}));
}

// The average is the caller's and should come from the same bucket and startTime; otherwise the
// spread is measured around a centre that does not belong to these samples.
double getSdevPerfValue(Logger& logger, const std::optional<store::Bucket>& bucket,
                        int64_t startTime, double avg) {
  if (!bucket) return 0;
  return sdevOf(selectSamples(logger, *bucket, startTime, {"getSdevPerfValue"}), avg);
}

// Each limit is the average plus a factor times the deviation. With an average of 20, a deviation
// of 5 and factors 4, 3 and 2, the limits are 40, 35 and 30. The record replaces the one stored
// under the metric in the bucket of this item.
Status updateThisItemThreshold(Logger& logger, store::Bucket& baselineItem,
                               std::string_view /*database*/, std::string_view metric,
                               std::string_view item, double avg, double sdev, double autoThreshCri,
                               double autoThreshMaj, double autoThreshMin) {
  ThresholdDetails t;
  t.critical = autoThreshCri * sdev + avg;
  t.major = autoThreshMaj * sdev + avg;
  t.minor = autoThreshMin * sdev + avg;
  logger.debug(
      "updateThisItemThreshold - [{}][{}] baseline computed: critical {}, major {}, minor {}",
      metric, item, common::formatFixed(t.critical, 2), common::formatFixed(t.major, 2),
      common::formatFixed(t.minor, 2));
  // This test has to precede the cap for cpu: std::min would turn an infinite limit into 100 and
  // hide the overflow.
  if (!std::isfinite(t.critical) || !std::isfinite(t.major) || !std::isfinite(t.minor)) {
    // Samples or factors far out of range overflow the sums; the baseline stored before stays.
    return std::unexpected(Error{fmt::format(
        "the baseline of {} for {} is not a finite number (critical {}, major {}, minor {})",
        metric, item, t.critical, t.major, t.minor)});
  }
  if (metric == "cpu") {
    // A process cannot use more than all of the host's processors.
    t.critical = std::min(t.critical, 100.0);
    // With an average of 70, a deviation of 15 and factors 3, 2 and 1, the raw limits 115, 100 and
    // 85 are stored as 100, 100 and 85. Several levels can therefore share the same limit.
    t.major = std::min(t.major, 100.0);
    t.minor = std::min(t.minor, 100.0);
  }
  if (auto st = baselineItem.put(metric, baselineRecord(t)); !st)
    return std::unexpected(Error{st.error().message});
  return {};
}

// Relearns the baselines of all processes in one update transaction. autoSwitches is indexed like
// kProcMetricNames, and a metric that is switched off keeps the baseline it has.
Status updateAllThreshold(const Context& ctx, const std::string& database, int64_t startTime,
                          double autoThreshCri, double autoThreshMaj, double autoThreshMin,
                          const std::array<bool, 5>& autoSwitches) {
  auto db = ctx.store.getDB(database);
  if (!db) {
    ctx.logger.error("updateAllThreshold - error accessing db {}", db.error().message);
    return std::unexpected(Error{db.error().message});
  }
  auto st = (*db)->update([&](store::Tx& tx) -> store::Status {
    auto baseline = tx.bucket("baseline");
    auto perf = tx.bucket("perf");
    // A re-initialised database lacks them: nothing to learn from or to write into.
    if (!perf) return std::unexpected(store::Error{"bucket 'perf' not found"});
    if (!baseline) return std::unexpected(store::Error{"bucket 'baseline' not found"});
    auto cursor = perf->cursor();
    for (auto e = cursor.first(); e; e = cursor.next()) {
      const std::string& name = e->key;
      auto baselineItem = baseline->bucket(name);
      // Only items that already have a bucket under baseline are learnt; this loop does not create
      // one for a name found in perf alone.
      if (!baselineItem) continue;
      auto perfItem = perf->bucket(name);
      for (size_t m = 0; m < kProcMetricNames.size(); ++m) {
        if (!autoSwitches[m]) continue;
        std::string metric(kProcMetricNames[m]);
        std::optional<store::Bucket> samples;
        if (perfItem) samples = perfItem->bucket(metric);
        // Stays empty when the item has no bucket for this metric, and the three statistics below
        // then come out as 0.
        std::vector<double> ys;
        if (samples)
          ys = selectSamples(ctx.logger, *samples, startTime,
                             {"getMaxPerfValue", "getAvgPerfValue", "getSdevPerfValue"});
        // The samples are selected once and shared by the three statistics. The average has to be
        // computed before the deviation, which uses it; the maximum goes into the trace line only.
        double max = maxOf(ys), avg = avgOf(ys), sdev = sdevOf(ys, avg);
        auto label = kMetricTexts[m].label;
        ctx.logger.trace("updateAllThreshold {} / k {} / {} - max{}: {} /avg{} {} / sdev{} {}",
                         database, name, metric, label, common::formatFixed(max, 2), label,
                         common::formatFixed(avg, 2), label, common::formatFixed(sdev, 2));
        // A failure here is logged and the loop moves on, so one metric without a finite baseline
        // does not stop the others or fail the transaction.
        auto r = updateThisItemThreshold(ctx.logger, *baselineItem, database, metric, name, avg,
                                         sdev, autoThreshCri, autoThreshMaj, autoThreshMin);
        if (!r)
          ctx.logger.error("updateAllThreshold - {} update failed: {}", kMetricTexts[m].failName,
                           r.error().message);
      }
    }
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});
  return {};
}

// Returns the stored record as text, without decoding it. A missing baseline bucket, item or
// metric each gives its own error text, which getThresholds puts in its log line.
Result<std::string> getBaseline(const Context& ctx, const std::string& database,
                                const std::string& item, const std::string& metric) {
  auto db = ctx.store.getDB(database);
  if (!db) return std::unexpected(Error{db.error().message});
  std::string value;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto baseline = tx.bucket("baseline");
    if (!baseline) return std::unexpected(store::Error{"bucket 'baseline' not found"});
    auto itemBucket = baseline->bucket(item);
    if (!itemBucket)
      return std::unexpected(store::Error{"bucket '" + item + "' not found in 'baseline'"});
    auto v = itemBucket->get(metric);
    if (!v)
      return std::unexpected(
          store::Error{"key '" + metric + "' not found in bucket '" + item + "'"});
    // The text is moved into a variable outside the callback, because it has to outlive the read
    // transaction.
    value = std::move(*v);
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});
  return value;
}

// Gives the limits for one figure as a JSON object. An unknown database or metric yields an empty
// string, so callers have to expect text that is not JSON.
std::string getThresholds(const Context& ctx, const EvaluationSettings& settings,
                          const std::string& database, bool autoThreshold,
                          const std::string& metric, const std::string& item) {
  // Limits of 90, 80 and 70 come out as {"critical":90.00,"major":80.00,"minor":70.00}.
  auto fixed = [](const ThresholdDetails& t) {
    return "{\"critical\":" + common::jsonFixed(t.critical, 2) +
           ",\"major\":" + common::jsonFixed(t.major, 2) +
           ",\"minor\":" + common::jsonFixed(t.minor, 2) + "}";
  };
  if (database == "process") {
    // In automatic mode a missing baseline does not fall back to the fixed limits: the lookup
    // error is logged and the very high triple is returned.
    if (autoThreshold) {
      auto b = getBaseline(ctx, database, item, metric);
      if (b) return *b;
      ctx.logger.error("getThresholds - [{}] [{}] baseline threshold not found: {}", item, metric,
                       b.error().message);
      return std::string(kNeverReached);
    }
    for (size_t m = 0; m < kProcMetricNames.size(); ++m)
      if (kProcMetricNames[m] == metric) return fixed(settings.procFixed[m]);
    return "";
  }
  if (database == "system") {
    if (metric == "fs") return fixed(settings.discoFSGFixed);
    if (metric == "cpu") return fixed(settings.discoCPUGFixed);
    if (metric == "mem") return fixed(settings.discoMEMGFixed);
    if (metric == "loadAvg5min") return fixed(settings.discoLoadAvg5minGFixed);
  }
  return "";
}

// Accepts one day besides the four spans that purgeCutoff knows. Other values are not an error;
// thresholdWindowStart replaces them with its fallback.
bool isThresholdRange(int64_t rangeHours) {
  switch (rangeHours) {
    case 24:
    case 168:
    case 336:
    case 672:
    case 1344:
      return true;
    default:
      return false;
  }
}

// Start of the learning window in epoch milliseconds. A range of 100 hours is not listed, so with
// a fallback of 24 the window covers the last day.
int64_t thresholdWindowStart(const common::Clock& clock, int64_t rangeHours,
                             int64_t fallbackHours) {
  const int64_t hours = isThresholdRange(rangeHours) ? rangeHours : fallbackHours;
  // Zero hours means no lower bound rather than an empty window: a start of 0 lets every sample
  // with a non-negative key through.
  if (hours == 0) return 0;
  auto start = clock.now() - std::chrono::hours(hours);
  return std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count() * 1000;
}

// Collects the limits of each configured process in a read transaction and writes the JSON after
// it has ended. For every metric a stored baseline wins over the fixed triple only if its
// automatic switch is on.
Result<std::string> buildProcThresholdsJson(const Context& ctx,
                                            const EvaluationSettings& settings) {
  auto db = ctx.store.getDB("process");
  if (!db) return std::unexpected(Error{db.error().message});

  struct Entry {
    std::string name;
    std::array<ThresholdDetails, 5> t;
  };
  std::vector<Entry> entries;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    entries.clear();
    auto baseline = tx.bucket("baseline");
    if (!baseline) return std::unexpected(store::Error{"baseline bucket does not exist"});
    // The configured list decides which processes appear and in what order, so one without a
    // baseline bucket is still written, with fixed limits.
    for (const auto& name : common::split(settings.processes, ',')) {
      Entry entry{name, {}};
      auto item = baseline->bucket(name);
      for (size_t m = 0; m < kProcMetricNames.size(); ++m) {
        // The fixed triple goes in first, so each continue below leaves a complete entry behind.
        entry.t[m] = fixedFor(settings, static_cast<ProcMetric>(m));
        if (!settings.procAuto[m] || !item) continue;
        auto record = item->get(kProcMetricNames[m]);
        if (!record) continue;
        // A record that is absent falls back to the fixed limits, but one that cannot be decoded
        // fails the whole document.
        auto decoded = decodeThresholdDetails(*record);
        if (!decoded) {
          std::string cause = "error unmarshalling " + std::string(kProcMetricNames[m]) +
                              " data: " + decoded.error().message;
          return std::unexpected(store::Error{"error processing " +
                                              std::string(kMetricTexts[m].failName) +
                                              " thresholds for " + name + ": " + cause});
        }
        entry.t[m] = *decoded;
      }
      entries.push_back(std::move(entry));
    }
    return {};
  });
  if (!st) {
    ctx.logger.error("buildProcAutoThreshold - Error reading from database: {}",
                     st.error().message);
    return std::unexpected(Error{st.error().message});
  }

  // Follows the metric order of Entry::t, since the loop below picks key and triple with the same
  // index.
  static constexpr std::array<std::string_view, 5> kFileKeys{
      "cpu_thresholds", "mem_thresholds", "swap_thresholds", "iostatRead_thresholds",
      "iostatWrite_thresholds"};
  common::JsonWriter w("    ");
  w.beginObject().key("procThresholds").beginArray();
  // Each process becomes an object with its name as the only key, giving
  // {"procThresholds":[{"name":{"cpu_thresholds":{...}}}]} with one array element per entry.
  for (const auto& e : entries) {
    w.beginObject().key(e.name).beginObject();
    for (size_t m = 0; m < kFileKeys.size(); ++m) {
      w.key(kFileKeys[m]).beginObject();
      w.key("minor").value(e.t[m].minor);
      w.key("major").value(e.t[m].major);
      w.key("critical").value(e.t[m].critical);
      w.endObject();
    }
    w.endObject().endObject();
  }
  w.endArray().endObject();
  return w.take();
}

Status buildProcAutoThreshold(const Context& ctx, const EvaluationSettings& settings,
                              const std::string& installDir) {
  auto json = buildProcThresholdsJson(ctx, settings);
  // Returning before the write leaves the file from an earlier run in place when the store cannot
  // be read.
  if (!json) return std::unexpected(json.error());
  std::string path = installDir + "/data/process_thresholds.json";
  // Replaced whole: the collector may start while the file is being rewritten.
  std::string err;
  // Mode 0644 lets the owner write and everyone else read, so the collector can open the file
  // under another account.
  if (auto w = common::writeFileAtomic(path, *json, 0644); !w) err = w.error();
  if (!err.empty()) {
    ctx.logger.error("buildProcAutoThreshold - Error writing to file: {}", err);
    return std::unexpected(Error{err});
  }
  ctx.logger.debug("buildProcAutoThreshold - JSON data successfully written to {}", path);
  return {};
}

// Relearns the process baselines on request, with the last 24 hours as the window if the
// configured range is not a listed one. A failure goes to the log; the returned body is the same
// either way.
std::string computeThreshold(const Context& ctx, const EvaluationSettings& settings) {
  TimeTrack track(ctx.logger, ctx.clock, "==> computeThreshold");
  int64_t start = thresholdWindowStart(ctx.clock, settings.discoPAutoThresholdRange, 24);
  auto st = updateAllThreshold(ctx, "process", start, settings.discoPAutoThreshCri,
                               settings.discoPAutoThreshMaj, settings.discoPAutoThreshMin,
                               settings.procAuto);
  if (!st)
    ctx.logger.error("computeThreshold [process] - compute with error {}", st.error().message);
  // The body is a JSON string literal, quotes included, and not an object.
  std::string body;
  common::appendJsonString(body, "Success: threshold computation triggered!");
  return body;
}

// Does the same work as computeThreshold but with a fallback of 0, so an unlisted range makes the
// scheduled run learn from the whole stored history instead of the last day.
void autoProcessThresholdJob(const Context& ctx, const EvaluationSettings& settings) {
  ctx.logger.debug("gocronTask - [Job] [autoProcessThreshold] Execute job every day at 2AM");
  int64_t start = thresholdWindowStart(ctx.clock, settings.discoPAutoThresholdRange, 0);
  auto st = updateAllThreshold(ctx, "process", start, settings.discoPAutoThreshCri,
                               settings.discoPAutoThreshMaj, settings.discoPAutoThreshMin,
                               settings.procAuto);
  if (!st)
    ctx.logger.error("gocronTask [process] - compute baseline with error {}", st.error().message);
}

}  // namespace ardentis::evaluation
