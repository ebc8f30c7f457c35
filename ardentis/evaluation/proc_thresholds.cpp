// buildProcAutoThreshold: the per-process thresholds file from stored baselines or fixed settings.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ardentis/discovery/files.h"
#include "ardentis/evaluation/threshold_files.h"
#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"

namespace ardentis::evaluation {
namespace {

// A stored baseline {"critical":..,"major":..,"minor":..}; absent members stay 0.
std::expected<ThresholdDetails, std::string> decodeBaseline(const std::string& text) {
  nlohmann::json doc;
  // The parser reports bad text by throwing. It is turned into an error value here, so the
  // exception does not pass through the store's view call, inside which this function runs.
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("baseline is not a JSON object"));
  ThresholdDetails d;
  // The pointers lead into `d`, so the loop fills the struct directly.
  std::pair<const char*, double*> members[] = {
      {"critical", &d.critical}, {"major", &d.major}, {"minor", &d.minor}};
  for (auto& [key, dest] : members) {
    auto it = doc.find(key);
    // A null member is treated like an absent one: {"critical":90,"major":null} gives 90, 0 and 0.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_number()) {
      return std::unexpected(std::string("baseline member '") + key + "' is not a number");
    }
    *dest = it->get<double>();
  }
  return d;
}

}  // namespace

// Collects the thresholds of all listed processes inside one read transaction and writes the file
// only after it has ended. If reading fails, the function returns before the file is touched.
std::expected<void, std::string> buildProcAutoThreshold(store::Store& store,
                                                        const ProcThresholdSettings& settings,
                                                        const std::string& installDir,
                                                        Logger& logger) {
  auto db = store.getDB("process");
  if (!db) return std::unexpected(db.error().message);

  std::vector<std::pair<std::string, Thresholds>> perProcess;
  auto read = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto baseline = tx.bucket("baseline");
    // The callback fills a captured vector, so it starts from empty in case it is run again.
    perProcess.clear();
    // Fails the whole build even if every metric is set to fixed values. processMetricsKV creates
    // this bucket at the start of its transaction.
    if (!baseline) return std::unexpected(store::Error{"baseline bucket does not exist"});
    for (const auto& name : settings.processList) {
      auto procBucket = baseline->bucket(name);
      // Falls back to the fixed thresholds in three cases: the metric is not automatic, the
      // process has no baseline bucket, or the bucket has no record for the metric. A record that
      // exists but cannot be decoded is no such case: it ends the build with an error, so a
      // damaged baseline is not silently replaced by fixed values.
      auto pick = [&](const char* metric, const char* label,
                      const ProcMetricSetting& m) -> std::expected<ThresholdDetails, std::string> {
        if (m.automatic && procBucket) {
          if (auto stored = procBucket->get(metric)) {
            auto d = decodeBaseline(*stored);
            if (!d) {
              return std::unexpected(
                  fmt::format("error processing {} thresholds for {}: {}", label, name,
                              fmt::format("error unmarshalling {} data: {}", metric, d.error())));
            }
            return *d;
          }
        }
        return m.fixed;
      };
      Thresholds t;
      // `metric` is the store key and `label` only appears in messages, as in "error processing
      // CPU thresholds for web: error unmarshalling cpu data: ...".
      auto cpu = pick("cpu", "CPU", settings.cpu);
      if (!cpu) return std::unexpected(store::Error{cpu.error()});
      auto mem = pick("mem", "Memory", settings.mem);
      if (!mem) return std::unexpected(store::Error{mem.error()});
      auto swap = pick("swap", "Swap", settings.swap);
      if (!swap) return std::unexpected(store::Error{swap.error()});
      auto rd = pick("iostatRead", "IostatRead", settings.iostatRead);
      if (!rd) return std::unexpected(store::Error{rd.error()});
      auto wr = pick("iostatWrite", "IostatWrite", settings.iostatWrite);
      if (!wr) return std::unexpected(store::Error{wr.error()});
      t.cpu = *cpu;
      t.mem = *mem;
      t.swap = *swap;
      t.iostatRead = *rd;
      t.iostatWrite = *wr;
      // One entry per name in the order of processList, including names the store knows nothing
      // about.
      perProcess.emplace_back(name, std::move(t));
    }
    return {};
  });
  if (!read) {
    logger.error("buildProcAutoThreshold - Error reading from database: {}", read.error().message);
    return std::unexpected(read.error().message);
  }
  const std::string path = installDir + "/data/process_thresholds.json";
  // The mode is octal: the owner may write, everyone else may only read.
  if (auto w = discovery::writeWholeFile(path, procThresholdsFileText(perProcess), 0644); !w) {
    logger.error("buildProcAutoThreshold - Error writing to file: {}", w.error());
    return std::unexpected(w.error());
  }
  logger.debug("buildProcAutoThreshold - JSON data successfully written to {}",
               "./data/process_thresholds.json");
  return {};
}

}  // namespace ardentis::evaluation
