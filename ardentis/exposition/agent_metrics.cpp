// The agent's families. Units are base units: seconds, bytes (bandwidth too: x 8 gives bits);
// percentages are named _percent and kept as the evaluation compares them.
#include <array>
#include <map>
#include <set>

#include "ardentis/delivery/stats_source.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/exposition/exposition.h"
#include "ardentis/store/store.h"

namespace ardentis::exposition {

namespace {

// Factor from the MiB in which mem and swap thresholds are kept to the bytes that are exposed: a
// threshold of 512 becomes 536870912.
constexpr double kMiB = 1048576.0;

// What the store says of one watched process: its current status per metric and the learned
// thresholds it holds.
struct StoredProcess {
  // Both arrays are indexed by position in evaluation::kProcMetricNames, which is also the numeric
  // value of ProcMetric. Loops run to the size of that table, so a new metric there needs larger
  // arrays here.
  std::array<std::optional<std::string>, 5> status;
  // Stays nullopt when the metric is not on automatic thresholds, has no baseline record, or has
  // one that does not decode; writeProcesses then falls back to the fixed threshold.
  std::array<std::optional<evaluation::ThresholdDetails>, 5> learned;
};

// One read transaction of "process" for all names; nullopt when the store cannot be read.
std::optional<std::map<std::string, StoredProcess>> readStore(
    store::Store& st, const std::vector<std::string>& names,
    const evaluation::EvaluationSettings* settings) {
  // The result is keyed by name and filled by the view callback through its reference capture.
  // Buckets that do not exist are not an error: the fields they would fill stay empty, so a fresh
  // store still gives a usable map.
  auto db = st.getDB("process");
  if (!db) return std::nullopt;
  std::map<std::string, StoredProcess> out;
  auto done = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto statusTop = tx.bucket("status");
    auto baselineTop = tx.bucket("baseline");
    for (const std::string& name : names) {
      // Indexing creates the entry before any bucket is looked up, so each requested name is in
      // the result even when the store knows nothing of it. A name listed twice shares one entry.
      StoredProcess& sp = out[name];
      if (statusTop) {
        if (auto b = statusTop->bucket(name)) {
          for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m)
            sp.status[m] = b->get(evaluation::kProcMetricNames[m]);
        }
      }
      // Without settings it is unknown which metrics use learned thresholds, so the baselines are
      // skipped while the statuses are still read.
      if (baselineTop && settings != nullptr) {
        if (auto b = baselineTop->bucket(name)) {
          for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m) {
            // A baseline record may exist for a metric that is set to fixed thresholds; skipping
            // it here keeps it from being reported as in force.
            if (!settings->procAuto[m]) continue;
            auto text = b->get(evaluation::kProcMetricNames[m]);
            if (!text) continue;
            // A record that does not decode is not in force: the evaluation would stop on it.
            if (auto t = evaluation::decodeThresholdDetails(*text)) sp.learned[m] = *t;
          }
        }
      }
    }
    return {};
  });
  // A failed transaction drops whatever was already filled in, so callers never see a partly read
  // map.
  if (!done) return std::nullopt;
  return out;
}

// The host's current statuses in "system": cpu, mem, loadAvg5min, then one per mount point.
struct StoredHost {
  // Same order as kHostMetricNames, which both the reading and the writing loop use as the index.
  std::array<std::optional<std::string>, 3> status;
  std::vector<std::optional<std::string>> filesystems;  // snapshot order
};
// These are the keys looked up in the store and also the values of the metric label, so a change
// here renames the exposed series too.
constexpr std::array<std::string_view, 3> kHostMetricNames{"cpu", "mem", "loadAvg5min"};

// Mount points are matched by position: entry i of the result belongs to fss[i], so the caller
// must walk the same list in the same order when it writes the samples.
std::optional<StoredHost> readHostStatus(store::Store& st,
                                         const std::vector<discovery::FilesystemSample>& fss) {
  auto db = st.getDB("system");
  if (!db) return std::nullopt;
  StoredHost out;
  // Sized before the transaction, so that an absent bucket leaves one empty entry per mount point
  // and the caller can index without a check.
  out.filesystems.resize(fss.size());
  auto done = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto top = tx.bucket("status");
    // No status bucket yet counts as a successful read with nothing in it: the host series then
    // appear with -1 instead of being left out.
    if (!top) return {};
    for (size_t m = 0; m < kHostMetricNames.size(); ++m)
      out.status[m] = top->get(kHostMetricNames[m]);
    // The mount points live in a nested bucket, apart from the three host metrics, so a mount
    // point cannot collide with a key such as cpu.
    if (auto fs = top->bucket("fs"))
      for (size_t i = 0; i < fss.size(); ++i) out.filesystems[i] = fs->get(fss[i].mountpoint);
    return {};
  });
  if (!done) return std::nullopt;
  return out;
}

// Same order as the values arrays built from minor, major and critical in the writers below; the
// two are paired by index, so reordering one alone would mislabel the thresholds.
constexpr std::string_view kLevels[] = {"minor", "major", "critical"};

// The severity gauge's value: -1 for UNKNOWN, no record or a name the table does not know.
double severityValue(const std::optional<std::string>& status) {
  // UNKNOWN is handled before the table lookup, so its value here is -1 whatever statusSeverity
  // would give for it.
  if (!status || *status == "UNKNOWN") return -1;
  auto sev = evaluation::statusSeverity(*status);
  return sev ? *sev : -1;
}

// A threshold in the unit of the matching value series (bytes for mem and swap, seconds for the
// latencies).
double thresholdInBaseUnit(size_t metric, double v) {
  // Thresholds are stored in MiB for mem and swap and in milliseconds for the latencies. A read
  // latency threshold of 250 becomes 0.25 seconds and a mem threshold of 100 becomes 104857600
  // bytes; cpu falls to the default and stays in percent. A new metric whose stored unit is not
  // its base unit needs its own case.
  switch (static_cast<evaluation::ProcMetric>(metric)) {
    case evaluation::ProcMetric::mem:
    case evaluation::ProcMetric::swap:
      return v * kMiB;
    case evaluation::ProcMetric::iostatRead:
    case evaluation::ProcMetric::iostatWrite:
      return v / 1000.0;
    default:
      return v;
  }
}

// Opening a family sets the name, type and unit for the samples that follow it, so the samples of
// one family are written together before the next one is opened. Build and uptime are always
// written; the process figures need src.self.
void writeAgent(Writer& w, const Sources& src) {
  w.family("ardentis_build", "Version of the agent (always 1).", Type::Info)
      .sample({{"version", src.version}}, 1);
  w.family("ardentis_uptime_seconds", "Seconds since the agent's API started.", Type::Gauge,
           "seconds")
      .sample({}, src.uptimeSeconds);
  if (!src.self) return;
  const SelfProcess& p = *src.self;
  w.family("ardentis_process_cpu_seconds", "User and system CPU time of the agent in seconds.",
           Type::Counter, "seconds")
      .sample({}, p.cpuSeconds);
  w.family("ardentis_process_resident_memory_bytes", "Resident memory of the agent in bytes.",
           Type::Gauge, "bytes")
      .sample({}, p.residentBytes);
  w.family("ardentis_process_virtual_memory_bytes", "Virtual memory of the agent in bytes.",
           Type::Gauge, "bytes")
      .sample({}, p.virtualBytes);
  w.family("ardentis_process_open_fds", "Open file descriptors of the agent.", Type::Gauge)
      .sample({}, p.openFds);
  // A limit of 0 stands for no figure here: the family is left out, since a sample of 0 would read
  // as a limit already exceeded. The start time below is treated the same way.
  if (p.maxFds > 0)
    w.family("ardentis_process_max_fds", "Limit of open file descriptors of the agent.",
             Type::Gauge)
        .sample({}, p.maxFds);
  if (p.startTimeSeconds > 0)
    w.family("ardentis_process_start_time_seconds",
             "Start time of the agent since the Unix epoch in seconds.", Type::Gauge, "seconds")
        .sample({}, p.startTimeSeconds);
}

void writeDiscovery(Writer& w, const discovery::RunStats& st) {
  w.family("ardentis_discovery_runs", "Discovery runs by outcome since the agent started.",
           Type::Counter);
  // The loop runs over the table of outcomes, not over those seen so far, so an outcome that has
  // not happened yet is exposed as 0 and its first occurrence shows as an increase. st.runs is
  // indexed in the order of kRunOutcomes.
  for (size_t i = 0; i < discovery::kRunOutcomes.size(); ++i)
    w.sampleInt({{"outcome", discovery::kRunOutcomes[i]}}, st.runs[i]);
  // Until a run has started the collector these gauges are absent; zeros would look like a run
  // that ended in 1970 with exit code 0.
  if (st.collectorRan) {
    w.family("ardentis_discovery_last_run_timestamp_seconds",
             "End of the last discovery run that started the collector, Unix time in seconds.",
             Type::Gauge, "seconds")
        .sample({}, st.lastRunEndSeconds);
    w.family("ardentis_discovery_last_run_duration_seconds",
             "Duration of the last discovery run that started the collector, in seconds.",
             Type::Gauge, "seconds")
        .sample({}, st.lastRunDurationSeconds);
    w.family("ardentis_discovery_collector_exit_code",
             "Exit code of the collector in the last run (99 time limit, -1 killed by a signal, 1 "
             "not started).",
             Type::Gauge)
        .sample({}, st.lastExitCode);
  }
  // Kept apart from the block above because it depends on a successful run: after runs that all
  // failed, the last-run gauges are there and this one is not.
  if (st.lastSuccessSeconds)
    w.family("ardentis_discovery_last_success_timestamp_seconds",
             "End of the last discovery run with outcome OK, Unix time in seconds.", Type::Gauge,
             "seconds")
        .sample({}, *st.lastSuccessSeconds);
}

// Statuses come from the store and thresholds from the settings, and each half is written without
// the other: an unreadable store drops the two status families but not the thresholds.
void writeHostStatus(Writer& w, const discovery::CollectorSnapshot& s, const Sources& src) {
  if (src.store != nullptr) {
    if (auto stored = readHostStatus(*src.store, s.filesystems)) {
      w.family("ardentis_host_status_severity",
               "Current status of a host metric: OK 0, MINOR 1, MAJOR 2, CRITICAL 3, UNKNOWN -1 "
               "(no status yet).",
               Type::Gauge);
      for (size_t m = 0; m < kHostMetricNames.size(); ++m)
        w.sample({{"metric", kHostMetricNames[m]}}, severityValue(stored->status[m]));
      w.family("ardentis_host_filesystem_status_severity",
               "Current status of a filesystem's used percent, as ardentis_host_status_severity.",
               Type::Gauge);
      // Index i is valid in both lists because readHostStatus was given this same s.filesystems
      // and sized its result from it.
      for (size_t i = 0; i < s.filesystems.size(); ++i)
        w.sample({{"mountpoint", s.filesystems[i].mountpoint}},
                 severityValue(stored->filesystems[i]));
    }
  }
  if (src.settings == nullptr) return;
  const evaluation::EvaluationSettings& es = *src.settings;
  w.family("ardentis_host_threshold_percent",
           "Fixed host threshold in force per metric (cpu, mem, fs) and level, in percent.",
           Type::Gauge, "percent");
  // Pointers into the settings avoid copying the thresholds; es outlives the table. The values are
  // already in percent and are written unchanged, giving nine samples: three metrics by three
  // levels.
  const std::pair<std::string_view, const evaluation::ThresholdDetails*> percent[] = {
      {"cpu", &es.discoCPUGFixed}, {"mem", &es.discoMEMGFixed}, {"fs", &es.discoFSGFixed}};
  for (const auto& [metric, t] : percent) {
    const double values[] = {t->minor, t->major, t->critical};
    for (size_t l = 0; l < 3; ++l) w.sample({{"metric", metric}, {"level", kLevels[l]}}, values[l]);
  }
  w.family("ardentis_host_load5_threshold",
           "Fixed threshold of the 5-minute load average per level.", Type::Gauge);
  const evaluation::ThresholdDetails& load = es.discoLoadAvg5minGFixed;
  const double loadValues[] = {load.minor, load.major, load.critical};
  for (size_t l = 0; l < 3; ++l) w.sample({{"level", kLevels[l]}}, loadValues[l]);
}

// Without host figures nothing about the host is written, including the statuses and thresholds,
// because writeHostStatus is reached from the end of this function.
void writeHost(Writer& w, const discovery::CollectorSnapshot& s, const Sources& src) {
  if (!s.hasHost) return;
  // Dividing by 1000.0 keeps the milliseconds as a fraction: 1700000000250 becomes 1700000000.25.
  // A time of 0 leaves the family out.
  if (s.collectTimeMillis > 0)
    w.family("ardentis_host_collect_timestamp_seconds",
             "When the collector took the last ingested figures, Unix time in seconds.",
             Type::Gauge, "seconds")
        .sample({}, static_cast<double>(s.collectTimeMillis) / 1000.0);
  w.family("ardentis_host_cpu_percent", "Host CPU use in percent (last collector output).",
           Type::Gauge, "percent")
      .sample({}, s.cpuPercent);
  w.family("ardentis_host_memory_used_percent", "Host memory used in percent.", Type::Gauge,
           "percent")
      .sample({}, s.memoryUsedPercent);
  w.family("ardentis_host_memory_used_bytes", "Host memory used in bytes.", Type::Gauge, "bytes")
      .sample({}, s.memoryUsedBytes);
  w.family("ardentis_host_memory_total_bytes", "Host memory in bytes.", Type::Gauge, "bytes")
      .sample({}, s.memoryTotalBytes);
  w.family("ardentis_host_load5", "Host load average over 5 minutes.", Type::Gauge)
      .sample({}, s.loadAvg5min);
  w.family("ardentis_host_filesystem_used_percent", "Filesystem space used in percent.",
           Type::Gauge, "percent");
  // Each figure walks the whole list again instead of writing all figures of one filesystem at
  // once, because the samples of a family have to stay together in the output.
  for (const auto& f : s.filesystems) w.sample({{"mountpoint", f.mountpoint}}, f.usedPercent);
  w.family("ardentis_host_filesystem_used_bytes", "Filesystem space used in bytes.", Type::Gauge,
           "bytes");
  for (const auto& f : s.filesystems) w.sample({{"mountpoint", f.mountpoint}}, f.usedBytes);
  w.family("ardentis_host_filesystem_size_bytes", "Filesystem size in bytes.", Type::Gauge,
           "bytes");
  for (const auto& f : s.filesystems) w.sample({{"mountpoint", f.mountpoint}}, f.totalBytes);
  w.family("ardentis_host_disk_read_bytes_per_second", "Disk bytes read per second.", Type::Gauge);
  for (const auto& d : s.disks) w.sample({{"device", d.device}}, d.readBytesPerSec);
  w.family("ardentis_host_disk_write_bytes_per_second", "Disk bytes written per second.",
           Type::Gauge);
  for (const auto& d : s.disks) w.sample({{"device", d.device}}, d.writeBytesPerSec);
  writeHostStatus(w, s, src);
}

void writeProcesses(Writer& w, const discovery::CollectorSnapshot& s, const Sources& src) {
  // One series per name and figure: the processes of a name add up, so a restart or a new worker
  // changes values, not series.
  w.family("ardentis_watched_process_present",
           "Whether the watched process was running at the last collector run (1) or missing "
           "(0).",
           Type::Gauge);
  // A missing process still gets its sample, with 0, so an alert can tell a watched process that
  // is down from one that is no longer watched.
  for (const auto& p : s.processes) w.sample({{"process", p.name}}, p.present ? 1 : 0);
  w.family("ardentis_watched_process_instances",
           "Running processes of the watched name at the last collector run.", Type::Gauge);
  for (const auto& p : s.processes) w.sampleInt({{"process", p.name}}, p.instances);

  // One row per gauge. The member pointer selects the field of ProcessSample, so another
  // per-process figure needs just a row in the table below; its value must already be in the unit
  // named there, as the loop does no conversion.
  struct Figure {
    const char* name;
    const char* help;
    const char* unit;
    double discovery::ProcessSample::*field;
  };
  static const Figure figures[] = {
      {"ardentis_watched_process_cpu_percent",
       "CPU share of the machine in percent, summed over the processes of the name.", "percent",
       &discovery::ProcessSample::cpuPercent},
      {"ardentis_watched_process_resident_memory_bytes",
       "Resident memory in bytes, summed over the processes of the name.", "bytes",
       &discovery::ProcessSample::residentBytes},
      {"ardentis_watched_process_swap_bytes",
       "Swapped-out memory in bytes (whole MiB), summed over the processes of the name.", "bytes",
       &discovery::ProcessSample::swapBytes},
      {"ardentis_watched_process_io_read_bytes_per_second",
       "Bytes read per second, summed over the processes of the name.", "",
       &discovery::ProcessSample::readBytesPerSec},
      {"ardentis_watched_process_io_write_bytes_per_second",
       "Bytes written per second, summed over the processes of the name.", "",
       &discovery::ProcessSample::writeBytesPerSec},
      {"ardentis_watched_process_io_read_latency_seconds",
       "Estimated average latency of a read call in seconds, the slowest process of the name.",
       "seconds", &discovery::ProcessSample::readLatencySeconds},
      {"ardentis_watched_process_io_write_latency_seconds",
       "Estimated average latency of a write call in seconds, the slowest process of the name.",
       "seconds", &discovery::ProcessSample::writeLatencySeconds},
  };
  for (const Figure& f : figures) {
    w.family(f.name, f.help, Type::Gauge, f.unit);
    // A missing process gets no sample for these figures: a 0 would read as a running but idle
    // process. Its absence is reported by the present gauge above.
    for (const auto& p : s.processes)
      if (p.present) w.sample({{"process", p.name}}, p.*(f.field));
  }

  // Everything from here on needs the store. That includes the fixed thresholds, because whether a
  // learned one replaces them is known just from the store.
  if (src.store == nullptr || s.processes.empty()) return;
  std::vector<std::string> names;
  names.reserve(s.processes.size());
  for (const auto& p : s.processes) names.push_back(p.name);
  auto stored = readStore(*src.store, names, src.settings);
  // If the store cannot be read, statuses and thresholds are both left out, so a fixed threshold
  // is not shown as in force where a learned one may apply.
  if (!stored) return;
  w.family("ardentis_watched_process_status_severity",
           "Current status of each metric of the watched process: OK 0, MINOR 1, MAJOR 2, "
           "CRITICAL 3, UNKNOWN -1 (no status, or the process is missing).",
           Type::Gauge);
  for (const auto& p : s.processes) {
    // The lookup finds an existing entry, since readStore made one for each name in names, which
    // was filled from this same list.
    const StoredProcess& sp = (*stored)[p.name];
    // The stored status may date from before the process went missing, so for a missing process it
    // is overridden with -1. A process last stored as CRITICAL shows 3 while present and -1 once
    // it is gone.
    for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m)
      w.sample({{"process", p.name}, {"metric", evaluation::kProcMetricNames[m]}},
               p.present ? severityValue(sp.status[m]) : -1);
  }
  if (src.settings == nullptr) return;
  // One family per unit, each in the unit of the value series it is compared with.
  using evaluation::ProcMetric;
  // Groups metrics by unit. A metric belongs in the family whose unit matches what
  // thresholdInBaseUnit returns for it, so the two must be changed together.
  struct ThresholdFamily {
    const char* name;
    const char* help;
    const char* unit;
    std::vector<ProcMetric> metrics;
  };
  static const ThresholdFamily families[] = {
      {"ardentis_watched_process_threshold_percent",
       "Threshold in force per metric (cpu) and level, fixed or learned, in percent.",
       "percent",
       {ProcMetric::cpu}},
      {"ardentis_watched_process_threshold_bytes",
       "Threshold in force per metric (mem, swap) and level, fixed or learned, in bytes.",
       "bytes",
       {ProcMetric::mem, ProcMetric::swap}},
      {"ardentis_watched_process_threshold_seconds",
       "Threshold in force per metric (iostatRead, iostatWrite) and level, fixed or learned, in "
       "seconds.",
       "seconds",
       {ProcMetric::iostatRead, ProcMetric::iostatWrite}},
  };
  for (const ThresholdFamily& f : families) {
    w.family(f.name, f.help, Type::Gauge, f.unit);
    // Missing processes are not skipped here: their thresholds stay in force and are still
    // exposed, unlike their value series.
    for (const auto& p : s.processes) {
      const StoredProcess& sp = (*stored)[p.name];
      for (ProcMetric metric : f.metrics) {
        // The enumerator doubles as the index into procAuto, procFixed, learned and
        // kProcMetricNames, so all of them must keep the order of ProcMetric.
        const auto m = static_cast<size_t>(metric);
        // A learned threshold counts when the metric is set to automatic and a decodable record
        // exists. With automatic on but nothing learned yet, the fixed values are written with
        // source fixed. When learning completes, the source label changes, so the old series ends
        // and a new one begins.
        const bool learned = src.settings->procAuto[m] && sp.learned[m].has_value();
        const evaluation::ThresholdDetails& t =
            learned ? *sp.learned[m] : src.settings->procFixed[m];
        // Still in the stored unit; the conversion happens per sample below. Fixed and learned
        // values go through the same conversion, so both must be kept in the same unit.
        const double values[] = {t.minor, t.major, t.critical};
        for (size_t l = 0; l < 3; ++l)
          w.sample({{"process", p.name},
                    {"metric", evaluation::kProcMetricNames[m]},
                    {"level", kLevels[l]},
                    {"source", learned ? "learned" : "fixed"}},
                   thresholdInBaseUnit(m, values[l]));
      }
    }
  }
}

void writeConnections(Writer& w, const discovery::CollectorSnapshot& s) {
  w.family("ardentis_connection_bandwidth_bytes_per_second",
           "Traffic of a process over the capture window in bytes per second, through one "
           "listening port (incoming) or to one remote address and port (outgoing); the busiest, "
           "up to the cap.",
           Type::Gauge);
  // The two directions carry different labels in the same family: an incoming connection on port
  // 8080 has local_port 8080 and no remote, an outgoing one has remote and no local_port. Queries
  // that group by one of these labels should filter on direction first.
  for (const auto& c : s.connections) {
    if (c.incoming) {
      const std::string port = std::to_string(c.localPort);
      w.sample({{"process", c.process}, {"direction", "incoming"}, {"local_port", port}},
               c.bytesPerSecond);
    } else {
      w.sample({{"process", c.process}, {"direction", "outgoing"}, {"remote", c.remote}},
               c.bytesPerSecond);
    }
  }
}

// Gauges and not counters, because the figures describe the last collector run alone and can fall
// from one run to the next. The three families share the interface label, so drops can be divided
// by packets received per interface.
void writeCapture(Writer& w, const discovery::CollectorSnapshot& s) {
  w.family("ardentis_capture_packets_received",
           "Packets the capture received on the interface during the last collector run.",
           Type::Gauge);
  for (const auto& c : s.capture) w.sample({{"interface", c.interface}}, c.received);
  w.family("ardentis_capture_packets_dropped",
           "Packets the capture dropped for want of buffer room during the last collector run: "
           "the bandwidth figures are low by as much.",
           Type::Gauge);
  for (const auto& c : s.capture) w.sample({{"interface", c.interface}}, c.dropped);
  w.family("ardentis_capture_packets_interface_dropped",
           "Packets the interface or its driver dropped during the last collector run.",
           Type::Gauge);
  for (const auto& c : s.capture) w.sample({{"interface", c.interface}}, c.ifDropped);
}

// What the caps left out: the last output's count and the total since the agent started, per
// kind of series.
void writeLeftOut(Writer& w, const discovery::RunStats& st, const discovery::CollectorSnapshot* s) {
  // Ties one kind of series to its two figures, which live in different structs: the count of the
  // last output in the snapshot and the running total in the run statistics.
  struct Kind {
    const char* what;   // the plural of the family names
    const char* items;  // what a left-out item is, for the help text
    uint64_t discovery::CollectorSnapshot::*last;
    uint64_t discovery::RunStats::*total;
  };
  static const Kind kinds[] = {
      {"processes", "Watched process names", &discovery::CollectorSnapshot::processesLeftOut,
       &discovery::RunStats::processesLeftOutTotal},
      {"filesystems", "Mount points", &discovery::CollectorSnapshot::filesystemsLeftOut,
       &discovery::RunStats::filesystemsLeftOutTotal},
      {"disks", "Disks", &discovery::CollectorSnapshot::disksLeftOut,
       &discovery::RunStats::disksLeftOutTotal},
      {"connections", "Connections", &discovery::CollectorSnapshot::connectionsLeftOut,
       &discovery::RunStats::connectionsLeftOutTotal},
  };
  for (const Kind& k : kinds) {
    // Made a std::string so that the names can be joined with +. For disks the two families are
    // ardentis_disks_left_out and ardentis_disks_last_left_out.
    const std::string what = k.what;
    const std::string items = k.items;
    w.family("ardentis_" + what + "_left_out",
             items + " left out of the series by the cap since the agent started.", Type::Counter)
        .sampleInt({}, st.*(k.total));
    // The total is written even before there is a snapshot, so the counter exists from the start;
    // the figure of the last output needs the snapshot, and s may be null here.
    if (s != nullptr)
      w.family("ardentis_" + what + "_last_left_out",
               items + " of the last collector output left out of the series by the cap.",
               Type::Gauge)
          .sampleInt({}, s->*(k.last));
  }
}

void writeDeliveries(Writer& w, const delivery::StatsSource& source) {
  // The figures are taken in one call and all families below are written from that local result,
  // so the source is not asked again between families.
  delivery::DeliveryStats st = source.deliveryStats();
  w.family("ardentis_deliveries", "Outbound deliveries ended, by destination kind and result.",
           Type::Counter);
  // Samples exist for the kind and result pairs that the source lists; no zero is added here for a
  // pair it does not list.
  for (const auto& d : st.deliveries)
    w.sampleInt({{"kind", d.kind}, {"result", d.result}}, d.count);
  w.family("ardentis_delivery_retries", "Delivery attempts after the first, by destination kind.",
           Type::Counter);
  for (const auto& d : st.retries) w.sampleInt({{"kind", d.kind}}, d.count);
  w.family("ardentis_delivery_queue_depth", "Outbound deliveries waiting for a slot or a retry.",
           Type::Gauge)
      .sampleInt({}, st.queued);
  w.family("ardentis_delivery_queue_bytes", "Bytes of the deliveries waiting.", Type::Gauge,
           "bytes")
      .sampleInt({}, st.queuedBytes);
  w.family("ardentis_deliveries_in_flight", "Outbound transfers and scripts running now.",
           Type::Gauge)
      .sampleInt({}, st.inFlight);
}

}  // namespace

// Builds the whole exposition text in one pass. Each source pointer may be null, which leaves its
// families out and does not fail the call, so a scrape still gets the build and uptime series when
// nothing else is available.
std::string writeAgentMetrics(const Sources& src, Format format) {
  Writer w(format);
  writeAgent(w, src);
  if (src.lastRun != nullptr) {
    // The statistics are fetched once and used for both the discovery and the left-out families,
    // so those agree with each other within one scrape.
    const discovery::RunStats st = src.lastRun->stats();
    writeDiscovery(w, st);
    // Held in a local until the end of the block, so the host, process, connection and capture
    // writers all describe the same collector output even if a new one arrives meanwhile. It may
    // be null, which writeLeftOut accepts and the other writers do not, hence the check below.
    auto snap = src.lastRun->snapshot();
    writeLeftOut(w, st, snap.get());
    if (snap) {
      writeHost(w, *snap, src);
      writeProcesses(w, *snap, src);
      writeConnections(w, *snap);
      writeCapture(w, *snap);
    }
  }
  if (src.deliveries != nullptr) writeDeliveries(w, *src.deliveries);
  // Comes last, after all families have been written, and yields the text in the format the writer
  // was created with.
  return w.finish();
}

}  // namespace ardentis::exposition
