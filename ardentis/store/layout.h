#pragma once
// The catalogue of what the agent keeps in its store: database, bucket and fixed key names in
// one place, the top-level buckets every database starts with, and the re-creation paths.
// Nested buckets (<procName>, <metric>, <mountPoint>) are created on demand by their writers.
#include <array>
#include <span>
#include <string_view>

#include "ardentis/store/store.h"

namespace ardentis::store::layout {

// Databases (files dbs/<name>.db).
inline constexpr std::string_view kDiscoveryDB = "discovery";  // identity, settings, jobs
inline constexpr std::string_view kMetricsDB = "metrics";      // minute samples of the host
inline constexpr std::string_view kProcessDB = "process";      // evaluation history of processes
inline constexpr std::string_view kSystemDB = "system";        // evaluation history of the host
// Opened only by the integrator clean-up, which empties its "jwt" bucket; nothing writes it.
inline constexpr std::string_view kMonitorDB = "monitor";

// "discovery"
inline constexpr std::string_view kJwtBucket = "jwt";          // endpoint name -> token record
inline constexpr std::string_view kUserBucket = "user";        // user name -> user record
inline constexpr std::string_view kSettingBucket = "setting";  // the two keys below
inline constexpr std::string_view kSettingKey = "setting";     // encrypted settings record
inline constexpr std::string_view kEncryptionKeyKey = "key";   // 64 hex characters
inline constexpr std::string_view kCronBucket = "cron";        // job name -> scheduler id
inline constexpr std::string_view kCronDiscoveryKey = "discovery";
inline constexpr std::string_view kCronAutoProcessThresholdKey = "autoProcessThreshold";

// "metrics": time keys under loadavg/<loadN>, cpu/overall, memory/<measure>.
inline constexpr std::string_view kLoadavgBucket = "loadavg";
inline constexpr std::string_view kLoad1Bucket = "load1";
inline constexpr std::string_view kLoad5Bucket = "load5";
inline constexpr std::string_view kLoad15Bucket = "load15";
inline constexpr std::string_view kUptimeBucket = "uptime";
inline constexpr std::string_view kUptimeKey = "uptime";
inline constexpr std::string_view kCpuBucket = "cpu";
inline constexpr std::string_view kCpuInfoBucket = "cpuinfo";
inline constexpr std::string_view kCpuOverallBucket = "overall";
inline constexpr std::array<std::string_view, 6> kCpuInfoKeys = {
    "model_name", "cores", "threads_per_core", "frequency_ghz", "cache_size_kb", "flags"};
inline constexpr std::string_view kMemoryBucket = "memory";
inline constexpr std::string_view kMemoryTotalMBBucket = "total_mb";
inline constexpr std::string_view kMemoryUsedMBBucket = "used_mb";
inline constexpr std::string_view kMemoryUsedPercentBucket = "used_percent";

// "process" and "system".
inline constexpr std::string_view kStatusBucket = "status";      // last status per metric
inline constexpr std::string_view kChangeBucket = "change";      // status-change timelines
inline constexpr std::string_view kPerfBucket = "perf";          // time key -> sample
inline constexpr std::string_view kBaselineBucket = "baseline";  // automatic thresholds (process)
inline constexpr std::string_view kFsBucket = "fs";              // host: per mount point

// Metric names used as bucket and key names.
inline constexpr std::array<std::string_view, 5> kProcessMetrics = {"cpu", "mem", "swap",
                                                                    "iostatRead", "iostatWrite"};
inline constexpr std::array<std::string_view, 4> kHostMetrics = {"cpu", "mem", "loadAvg5min", "fs"};

// Top-level buckets each database starts with, in creation order.
inline constexpr std::array<std::string_view, 4> kDiscoveryBuckets = {kJwtBucket, kUserBucket,
                                                                      kSettingBucket, kCronBucket};
inline constexpr std::array<std::string_view, 4> kMetricsBuckets = {kLoadavgBucket, kUptimeBucket,
                                                                    kCpuBucket, kMemoryBucket};
inline constexpr std::array<std::string_view, 4> kProcessBuckets = {kChangeBucket, kStatusBucket,
                                                                    kPerfBucket, kBaselineBucket};
inline constexpr std::array<std::string_view, 3> kSystemBuckets = {kChangeBucket, kStatusBucket,
                                                                   kPerfBucket};

struct DatabaseLayout {
  std::string_view name;
  std::span<const std::string_view> buckets;
};
/// The four databases in the order first-start initialization makes sure of them.
inline constexpr std::array<DatabaseLayout, 4> kDatabases = {{
    {kDiscoveryDB, kDiscoveryBuckets},
    {kMetricsDB, kMetricsBuckets},
    {kProcessDB, kProcessBuckets},
    {kSystemDB, kSystemBuckets},
}};

// Re-creation paths.
/// Evaluation history: deleted, then created again, in this order.
inline constexpr std::array<std::string_view, 4> kProcessReinitOrder = {
    kStatusBucket, kPerfBucket, kChangeBucket, kBaselineBucket};
inline constexpr std::array<std::string_view, 3> kSystemReinitOrder = {kStatusBucket, kPerfBucket,
                                                                       kChangeBucket};
/// Store re-initialization deletes these database files and creates their buckets again.
inline constexpr std::array<std::string_view, 2> kReinitDatabases = {kDiscoveryDB, kMetricsDB};
/// The scheduled backup copies these; the backup endpoint copies all four of kDatabases.
inline constexpr std::array<std::string_view, 2> kScheduledBackupDatabases = {kDiscoveryDB,
                                                                              kMetricsDB};

/// Creates the starting top-level buckets of one database of kDatabases, in order, keeping
/// existing ones. Every bucket is attempted; the first failure is returned.
Status createBuckets(Store& store, const DatabaseLayout& db);
/// Makes sure of all four databases and their buckets, in order; failures are not reported.
void createStoreBuckets(Store& store);
/// Deletes the evaluation-history buckets of "process" and "system" and creates them again
/// (kProcessReinitOrder, kSystemReinitOrder); results are not checked.
void reinitEvaluationHistory(Store& store);

}  // namespace ardentis::store::layout
