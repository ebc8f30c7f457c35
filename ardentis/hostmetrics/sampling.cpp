// The minute sampling pass and its store operations.
#include <functional>

#include "ardentis/agent.h"
#include "ardentis/hostmetrics/hostmetrics.h"
#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/text.h"

namespace ardentis::hostmetrics {

namespace procfs = common::procfs;

namespace {

constexpr const char* kDb = "metrics";

// Runs `fn` in one read-write transaction of "metrics"; the store's error becomes ours.
Status updateMetrics(const Context& ctx, const std::function<store::Status(store::Tx&)>& fn) {
  // Opening the database and running the transaction can fail separately. Both failures reach the
  // caller as an Error holding only the store's message.
  auto db = ctx.store.getDB(kDb);
  if (!db) return std::unexpected(Error{db.error().message});
  auto st = (*db)->update(fn);
  if (!st) return std::unexpected(Error{st.error().message});
  return {};
}

// Joins the flags with single spaces inside brackets: {"fpu", "vme"} gives "[fpu vme]", and an
// empty list gives "[]".
std::string flagsText(const std::vector<std::string>& flags) {
  std::string out = "[";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) out += ' ';
    out += flags[i];
  }
  out += ']';
  return out;
}

}  // namespace

Context contextOf(const Agent& agent) { return Context{agent.store, agent.logger, agent.clock}; }

// Drops the part below a second before scaling to milliseconds, so 1714551630.789 s gives
// 1714551630000. Two passes within the same second therefore get the same key.
int64_t timeKey(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() *
         1000;
}

// Stores each average under loadavg/<series name>/<timestamp>, with one bucket per series.
Status updateLoadAverage(const Context& ctx, const procfs::LoadAvg& avg, int64_t timestamp) {
  const std::string key = std::to_string(timestamp);
  auto st = updateMetrics(ctx, [&](store::Tx& tx) -> store::Status {
    auto load = tx.createBucketIfMissing("loadavg");
    if (!load) return std::unexpected(load.error());
    const std::pair<const char*, double> series[] = {
        {"load1", avg.load1}, {"load5", avg.load5}, {"load15", avg.load15}};
    for (const auto& [name, value] : series) {
      // Unlike a failed put below, a bucket that cannot be created ends the callback with an
      // error.
      auto b = load->createBucketIfMissing(name);
      if (!b) return std::unexpected(b.error());
      // A single value that cannot be written is skipped; the others still go in.
      (void)b->put(key, common::formatFixed(value, 6));
    }
    return {};
  });
  if (!st)
    ctx.logger.error("updateLoadAverage - Error storing Load Average: {}", st.error().message);
  return st;
}

// Uses one fixed key and no timestamp, so no history of uptimes builds up. The result of the put
// is returned here, since it is the only value in the transaction.
Status updateUptime(const Context& ctx, uint64_t value) {
  auto st = updateMetrics(ctx, [&](store::Tx& tx) -> store::Status {
    auto b = tx.createBucketIfMissing("uptime");
    if (!b) return std::unexpected(b.error());
    return b->put("uptime", common::formatFixed(static_cast<double>(value), 6));
  });
  if (!st) ctx.logger.error("updateUptime - Error storing uptime: {}", st.error().message);
  return st;
}

// Writes two kinds of data: the processor description under fixed keys in cpu/cpuinfo, and the
// usage sample under a timestamp in cpu/overall.
Status updateCPUInfo(const Context& ctx, const std::vector<CpuInfo>& cpuInfo, int cpuThreads,
                     std::optional<double> usage, int64_t timestamp) {
  auto st = updateMetrics(ctx, [&](store::Tx& tx) -> store::Status {
    auto cpu = tx.createBucketIfMissing("cpu");
    if (!cpu) return std::unexpected(cpu.error());
    for (const auto& c : cpuInfo) {
      auto b = cpu->createBucketIfMissing("cpuinfo");
      if (!b) return std::unexpected(b.error());
      // Every entry counts as one core, so the threads per core are the logical processors.
      constexpr int kCores = 1;
      (void)b->put("model_name", c.modelName);
      (void)b->put("cores", std::to_string(kCores));
      (void)b->put("threads_per_core", std::to_string(cpuThreads / kCores));
      (void)b->put("frequency_ghz", common::formatFixed(c.mhz / 1000, 2));
      (void)b->put("cache_size_kb", std::to_string(c.cacheSizeKB / 1024));
      (void)b->put("flags", flagsText(c.flags));
    }
    auto overall = cpu->createBucketIfMissing("overall");
    if (!overall) return std::unexpected(overall.error());
    // Without a measurement no key is written, so the series shows a gap instead of a false zero.
    if (usage) (void)overall->put(std::to_string(timestamp), common::formatFixed(*usage, 6));
    return {};
  });
  if (!st) ctx.logger.error("updateCPUInfo - Error storing CPU Info: {}", st.error().message);
  return st;
}

// Needs memInfo.total to be non-zero because it is the divisor below; getMemoryInfo checks this
// before calling.
Status updateMemoryInfo(const Context& ctx, const procfs::MemInfo& memInfo, int64_t timestamp) {
  const std::string key = std::to_string(timestamp);
  const uint64_t used = memInfo.used();
  // Both operands become double first, as an integer division would give 0 for any use below 100
  // percent. With 6 GiB used of 8 GiB the result is 75.
  const double usedPercent = static_cast<double>(used) / static_cast<double>(memInfo.total) * 100;
  auto st = updateMetrics(ctx, [&](store::Tx& tx) -> store::Status {
    auto mem = tx.createBucketIfMissing("memory");
    if (!mem) return std::unexpected(mem.error());
    // The shift by 20 divides by 1048576 and drops the remainder, so 8589934592 becomes 8192.
    const std::pair<const char*, std::string> series[] = {
        {"used_percent", common::formatFixed(usedPercent, 2)},
        {"total_mb", std::to_string(memInfo.total >> 20)},
        {"used_mb", std::to_string(used >> 20)}};
    for (const auto& [name, value] : series) {
      auto b = mem->createBucketIfMissing(name);
      if (!b) return std::unexpected(b.error());
      (void)b->put(key, value);
    }
    return {};
  });
  if (!st) ctx.logger.error("updateMemoryInfo - Error storing Memory Info: {}", st.error().message);
  return st;
}

// When there is no reading, nothing is stored for this timestamp, and the caller is not told.
void getLoadAverage(const Context& ctx, const Sources& src, int64_t timestamp) {
  auto avg = procfs::readLoadAvg(src.procRoot);
  if (!avg) {
    ctx.logger.error("getLoadAverage - Load Average: Not available on this platform.");
    return;
  }
  (void)updateLoadAverage(ctx, *avg, timestamp);
}

// A reading that is not available is stored as 0.
void getUptime(const Context& ctx, const Sources& src) {
  (void)updateUptime(ctx, procfs::readUptime(src.procRoot).value_or(0));
}

// A failed read of the processor description does not end this step. It goes on with an empty
// list, so the thread count falls to logicalProcessors with 0 entries and the usage sample can
// still be stored.
void getCPUInfo(const Context& ctx, const Sources& src, int64_t timestamp) {
  auto info = readCpuInfo(src);
  if (!info) ctx.logger.error("getCPUInfo - Error reading CPU Info: {}", info.error().message);
  std::vector<CpuInfo> entries = info ? std::move(*info) : std::vector<CpuInfo>{};
  const int threads = logicalProcessors(src, entries.size());
  // The one-second measurement runs before the write transaction opens, so the "metrics"
  // database is not held for a second every minute.
  std::optional<double> usage = measureCpuUsage(src);
  if (!usage)
    ctx.logger.debug("getCPUInfo - processor usage could not be measured, no sample stored");
  (void)updateCPUInfo(ctx, entries, threads, usage, timestamp);
}

void getMemoryInfo(const Context& ctx, const Sources& src, int64_t timestamp) {
  auto mem = procfs::readMemInfo(src.procRoot);
  // The zero test protects the percentage in updateMemoryInfo. In that case mem holds a value and
  // has no error text, which is why the message below chooses between two sources.
  if (!mem || mem->total == 0) {
    ctx.logger.error("getMemoryInfo - Error reading Memory Info: {}",
                     mem ? std::string("total memory is 0") : mem.error());
    return;
  }
  (void)updateMemoryInfo(ctx, *mem, timestamp);
}

// Takes the timestamp once, before the CPU step spends its second measuring, so the load, usage
// and memory samples of one pass share a key. The four steps return nothing, so a failure in one
// does not keep the next from running.
void collectMetricsPeriodically(const Context& ctx, const Sources& src) {
  const int64_t timestamp = timeKey(ctx.clock);
  getLoadAverage(ctx, src, timestamp);
  getUptime(ctx, src);
  getCPUInfo(ctx, src, timestamp);
  getMemoryInfo(ctx, src, timestamp);
}

void collectMetricsPeriodically(Agent& agent) {
  Sources src;
  // Hands the agent's stop signal to the readers; the other fields of Sources keep their defaults.
  src.stop = agent.ctx;
  collectMetricsPeriodically(contextOf(agent), src);
}

}  // namespace ardentis::hostmetrics
