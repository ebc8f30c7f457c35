// Last-hour averages (GET /api/metrics) and the daily purge of the minute samples.
#include <cmath>

#include "ardentis/agent.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/hostmetrics/hostmetrics.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::hostmetrics {

namespace {

constexpr int64_t kHourMillis = 3'600'000;

// Walks every sample of the bucket in key order and keeps the values keyed at or after `from`.
// A key or value that does not parse ends the walk with what was collected so far.
std::vector<double> collectSince(const store::Bucket& bucket, int64_t from) {
  std::vector<double> out;
  // The walk starts at the first key, so its cost grows with all the samples kept in the bucket,
  // not just with those of the last hour.
  auto c = bucket.cursor();
  for (auto e = c.first(); e; e = c.next()) {
    auto key = common::parseInt(e->key);
    if (!key) break;
    if (*key < from) continue;
    // A nested bucket has no value to read, so this test has to come before `e->value` is
    // dereferenced.
    if (e->isBucket()) break;
    auto v = common::parseFloat(*e->value);
    if (!v) break;
    // "NaN" and "Inf" read as numbers but would poison the average (and cannot be sent as JSON).
    if (!std::isfinite(*v)) continue;
    out.push_back(*v);
  }
  return out;
}

// The values of bucket/subbucket since `from`; missing buckets give the error texts, or an empty
// series when `missingIsEmpty`.
Result<std::vector<double>> seriesValues(const Context& ctx, const char* bucket,
                                         const char* subbucket, int64_t from, bool missingIsEmpty) {
  auto db = ctx.store.getDB("metrics");
  if (!db) return std::unexpected(Error{db.error().message});
  std::vector<double> values;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    // Each run of the callback starts from an empty list, so values can never pile up from one run
    // to another.
    values.clear();
    auto top = tx.bucket(bucket);
    if (!top) {
      // Success with no values, which average() later turns into 0, whereas the error below also
      // reaches the log.
      if (missingIsEmpty) return {};
      return std::unexpected(store::Error{std::string(bucket) + " bucket not found"});
    }
    auto sub = top->bucket(subbucket);
    if (!sub) {
      if (missingIsEmpty) return {};
      return std::unexpected(
          store::Error{std::string(bucket) + " " + subbucket + " bucket not found"});
    }
    // The numbers are copied out as doubles while the transaction is open, so the result does not
    // refer to store data once the view has ended.
    values = collectSince(*sub, from);
    return {};
  });
  if (!st) return std::unexpected(Error{st.error().message});
  return values;
}

// A failed reading and an empty series both give 0, which also avoids dividing by zero; the result
// alone cannot tell them from a true average of 0. Values 10, 20 and 60 give 90 / 3 = 30.
double average(const Result<std::vector<double>>& values) {
  if (!values || values->empty()) return 0;
  double sum = 0;
  for (double v : *values) sum += v;
  return sum / static_cast<double>(values->size());
}

}  // namespace

// The window is one hour and includes its lower edge: a search time of 1,700,000,000,000 keeps
// keys from 1,699,996,400,000 on. There is no upper limit, so a sample stored after the search
// time was taken is counted as well.
Result<std::vector<double>> getLoadavg15Values(const Context& ctx, int64_t timestampSearch) {
  auto r = seriesValues(ctx, "loadavg", "load15", timestampSearch - kHourMillis, true);
  if (!r)
    ctx.logger.error(
        "getLoadavg15Values - Error retrieving the loadavg15 metric values from the database "
        "within the last hour: {}",
        r.error().message);
  return r;
}

// Unlike the load series, a missing bucket is an error here, so before the first processor usage
// is stored this logs and returns the error.
Result<std::vector<double>> getCpuValues(const Context& ctx, int64_t timestampSearch) {
  auto r = seriesValues(ctx, "cpu", "overall", timestampSearch - kHourMillis, false);
  if (!r)
    ctx.logger.error(
        "getCpuValues - Error retrieving the cpu metric values from the database within the last "
        "hour: {}",
        r.error().message);
  return r;
}

// Treats missing buckets as errors, as getCpuValues does, and reads only the percentage series,
// not the megabyte ones.
Result<std::vector<double>> getMemUsedValues(const Context& ctx, int64_t timestampSearch) {
  auto r = seriesValues(ctx, "memory", "used_percent", timestampSearch - kHourMillis, false);
  if (!r)
    ctx.logger.error(
        "getMemUsedValues - Error retrieving the mem metric values from the database within the "
        "last hour: {}",
        r.error().message);
  return r;
}

MetricValues lastHourAverages(const Context& ctx) {
  // Taken once so that the three averages cover the same hour even if a minute sample is stored
  // between the readings.
  const int64_t timestampSearch = timeKey(ctx.clock);
  auto load = getLoadavg15Values(ctx, timestampSearch);
  if (!load) ctx.logger.error("apiMetrics - Failed to compute last hour avg loadavg15Values");
  auto cpu = getCpuValues(ctx, timestampSearch);
  if (!cpu) ctx.logger.error("apiMetrics - Failed to compute last hour avg cpuValues");
  auto mem = getMemUsedValues(ctx, timestampSearch);
  if (!mem) ctx.logger.error("apiMetrics - Failed to compute last hour avg memUsedValues");
  // The initializers follow the member order of MetricValues (cpu, memory, load), not the order of
  // the readings above. All three are doubles, so a swap would compile unnoticed.
  return MetricValues{average(cpu), average(mem), average(load)};
}

// JSON has no form for NaN or infinity; the averages are built from finite values only because
// collectSince leaves the others out. The key names are part of the API's reply.
std::string metricValuesJson(const MetricValues& v) {
  common::JsonWriter w;
  w.beginObject()
      .key("cpu")
      .value(v.cpu)
      .key("mem_used_pct")
      .value(v.mem_used_pct)
      .key("loadavg15")
      .value(v.loadavg15)
      .endObject();
  return w.take();
}

void purgeSysMetricsKVData(const Context& ctx, int64_t timeEpoch) {
  auto db = ctx.store.getDB("metrics");
  if (!db) return;
  // `timeEpoch` must be in the unit of the sample keys, milliseconds since 1970; a cut-off in
  // seconds would lie below practically every key and delete nothing. A new time-keyed series
  // needs its own line here, or its samples are never purged.
  auto st = (*db)->batch([&](store::Tx& tx) -> store::Status {
    store::purgeWithCursor(tx, ctx.logger, "cpu", {"overall"}, timeEpoch);
    store::purgeWithCursor(tx, ctx.logger, "loadavg", {"load1"}, timeEpoch);
    store::purgeWithCursor(tx, ctx.logger, "loadavg", {"load5"}, timeEpoch);
    store::purgeWithCursor(tx, ctx.logger, "loadavg", {"load15"}, timeEpoch);
    store::purgeWithCursor(tx, ctx.logger, "memory", {"total_mb"}, timeEpoch);
    store::purgeWithCursor(tx, ctx.logger, "memory", {"used_mb"}, timeEpoch);
    store::purgeWithCursor(tx, ctx.logger, "memory", {"used_percent"}, timeEpoch);
    return {};
  });
  if (!st) ctx.logger.error("purgeSysMetricsKVData - purge failed: {}", st.error().message);
}

// A retention of 168 puts the cut-off 7 days back, which is 604,800,000 in key units.
void purgeSysMetrics(const Context& ctx, int64_t nbDaysBackup) {
  TimeTrack tt(ctx.logger, "==> purgeSysMetrics");
  // An unlisted retention gives the cut-off 0: nothing is older than that.
  purgeSysMetricsKVData(ctx, evaluation::purgeCutoff(ctx.clock, nbDaysBackup).value_or(0));
}

// The retention is read from the settings on each run and not kept between runs.
void purgeSysMetrics(Agent& agent) {
  purgeSysMetrics(contextOf(agent), agent.settings.get()->nbDaysBackup);
}

}  // namespace ardentis::hostmetrics
