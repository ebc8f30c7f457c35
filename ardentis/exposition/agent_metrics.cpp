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

constexpr double kMiB = 1048576.0;

// What the store says of one watched process: its current status per metric and the learned
// thresholds it holds.
struct StoredProcess {
  std::array<std::optional<std::string>, 5> status;
  std::array<std::optional<evaluation::ThresholdDetails>, 5> learned;
};

// One read transaction of "process" for all names; nullopt when the store cannot be read.
std::optional<std::map<std::string, StoredProcess>> readStore(
    store::Store& st, const std::vector<std::string>& names,
    const evaluation::EvaluationSettings* settings) {
  auto db = st.getDB("process");
  if (!db) return std::nullopt;
  std::map<std::string, StoredProcess> out;
  auto done = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto statusTop = tx.bucket("status");
    auto baselineTop = tx.bucket("baseline");
    for (const std::string& name : names) {
      StoredProcess& sp = out[name];
      if (statusTop) {
        if (auto b = statusTop->bucket(name)) {
          for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m)
            sp.status[m] = b->get(evaluation::kProcMetricNames[m]);
        }
      }
      if (baselineTop && settings != nullptr) {
        if (auto b = baselineTop->bucket(name)) {
          for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m) {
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
  if (!done) return std::nullopt;
  return out;
}

// The severity gauge's value: -1 for UNKNOWN, no record or a name the table does not know.
double severityValue(const std::optional<std::string>& status) {
  if (!status || *status == "UNKNOWN") return -1;
  auto sev = evaluation::statusSeverity(*status);
  return sev ? *sev : -1;
}

// A threshold in the unit of the matching value series (bytes for mem and swap, seconds for the
// latencies).
double thresholdInBaseUnit(size_t metric, double v) {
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
  for (size_t i = 0; i < discovery::kRunOutcomes.size(); ++i)
    w.sampleInt({{"outcome", discovery::kRunOutcomes[i]}}, st.runs[i]);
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
  if (st.lastSuccessSeconds)
    w.family("ardentis_discovery_last_success_timestamp_seconds",
             "End of the last discovery run with outcome OK, Unix time in seconds.", Type::Gauge,
             "seconds")
        .sample({}, *st.lastSuccessSeconds);
}

void writeHost(Writer& w, const discovery::CollectorSnapshot& s) {
  if (!s.hasHost) return;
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
}

void writeProcesses(Writer& w, const discovery::CollectorSnapshot& s, const Sources& src) {
  // Names in file order, each once; a name is present when any of its records is.
  std::vector<std::string> names;
  std::map<std::string, bool> present;
  for (const auto& p : s.processes) {
    auto [it, fresh] = present.emplace(p.name, p.present);
    if (fresh)
      names.push_back(p.name);
    else
      it->second = it->second || p.present;
  }

  w.family("ardentis_watched_process_present",
           "Whether the watched process was running at the last collector run (1) or missing "
           "(0).",
           Type::Gauge);
  for (const auto& n : names) w.sample({{"process", n}}, present[n] ? 1 : 0);

  struct Figure {
    const char* name;
    const char* help;
    const char* unit;
    double discovery::ProcessSample::*field;
  };
  static const Figure figures[] = {
      {"ardentis_watched_process_cpu_percent", "CPU share of the machine in percent.", "percent",
       &discovery::ProcessSample::cpuPercent},
      {"ardentis_watched_process_resident_memory_bytes", "Resident memory in bytes.", "bytes",
       &discovery::ProcessSample::residentBytes},
      {"ardentis_watched_process_swap_bytes", "Swapped-out memory in bytes (whole MiB).", "bytes",
       &discovery::ProcessSample::swapBytes},
      {"ardentis_watched_process_io_read_bytes_per_second", "Bytes read per second.", "",
       &discovery::ProcessSample::readBytesPerSec},
      {"ardentis_watched_process_io_write_bytes_per_second", "Bytes written per second.", "",
       &discovery::ProcessSample::writeBytesPerSec},
      {"ardentis_watched_process_io_read_latency_seconds",
       "Estimated average latency of a read call in seconds.", "seconds",
       &discovery::ProcessSample::readLatencySeconds},
      {"ardentis_watched_process_io_write_latency_seconds",
       "Estimated average latency of a write call in seconds.", "seconds",
       &discovery::ProcessSample::writeLatencySeconds},
  };
  for (const Figure& f : figures) {
    w.family(f.name, f.help, Type::Gauge, f.unit);
    for (const auto& p : s.processes) {
      if (!p.present) continue;
      const std::string pid = std::to_string(p.pid);
      w.sample({{"process", p.name}, {"pid", pid}}, p.*(f.field));
    }
  }

  if (src.store == nullptr || names.empty()) return;
  auto stored = readStore(*src.store, names, src.settings);
  if (!stored) return;
  w.family("ardentis_watched_process_status_severity",
           "Current status of each metric of the watched process: OK 0, MINOR 1, MAJOR 2, "
           "CRITICAL 3, UNKNOWN -1 (no status, or the process is missing).",
           Type::Gauge);
  for (const auto& n : names) {
    const StoredProcess& sp = (*stored)[n];
    for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m)
      w.sample({{"process", n}, {"metric", evaluation::kProcMetricNames[m]}},
               present[n] ? severityValue(sp.status[m]) : -1);
  }
  if (src.settings == nullptr) return;
  w.family("ardentis_watched_process_threshold",
           "Threshold in force per metric and level, fixed or learned, in the unit of the metric's "
           "series: cpu percent, mem and swap bytes, iostatRead and iostatWrite seconds.",
           Type::Gauge);
  static constexpr std::string_view kLevels[] = {"minor", "major", "critical"};
  for (const auto& n : names) {
    const StoredProcess& sp = (*stored)[n];
    for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m) {
      const bool learned = src.settings->procAuto[m] && sp.learned[m].has_value();
      const evaluation::ThresholdDetails& t = learned ? *sp.learned[m] : src.settings->procFixed[m];
      const double values[] = {t.minor, t.major, t.critical};
      for (size_t l = 0; l < 3; ++l)
        w.sample({{"process", n},
                  {"metric", evaluation::kProcMetricNames[m]},
                  {"level", kLevels[l]},
                  {"source", learned ? "learned" : "fixed"}},
                 thresholdInBaseUnit(m, values[l]));
    }
  }
}

void writeConnections(Writer& w, const discovery::CollectorSnapshot& s) {
  w.family("ardentis_connection_bandwidth_bytes_per_second",
           "Traffic of a kept connection over the capture window in bytes per second (the busiest "
           "connections, up to the cap).",
           Type::Gauge);
  for (const auto& c : s.connections)
    w.sample({{"process", c.process},
              {"local", c.local},
              {"remote", c.remote},
              {"direction", c.incoming ? "incoming" : "outgoing"}},
             c.bytesPerSecond);
  w.family("ardentis_connections_last_left_out",
           "Connections of the last collector output left out of the bandwidth series by the "
           "cap.",
           Type::Gauge)
      .sampleInt({}, s.connectionsLeftOut);
}

void writeDeliveries(Writer& w, const delivery::StatsSource& source) {
  delivery::DeliveryStats st = source.deliveryStats();
  w.family("ardentis_deliveries", "Outbound deliveries ended, by destination kind and result.",
           Type::Counter);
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

std::string writeAgentMetrics(const Sources& src, Format format) {
  Writer w(format);
  writeAgent(w, src);
  if (src.lastRun != nullptr) {
    const discovery::RunStats st = src.lastRun->stats();
    writeDiscovery(w, st);
    w.family("ardentis_connections_left_out",
             "Connections left out of the bandwidth series by the cap since the agent started.",
             Type::Counter)
        .sampleInt({}, st.connectionsLeftOutTotal);
    if (auto snap = src.lastRun->snapshot()) {
      writeHost(w, *snap);
      writeProcesses(w, *snap, src);
      writeConnections(w, *snap);
    }
  }
  if (src.deliveries != nullptr) writeDeliveries(w, *src.deliveries);
  return w.finish();
}

}  // namespace ardentis::exposition
