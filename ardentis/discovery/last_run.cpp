#include "ardentis/discovery/last_run.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "common/json_read.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ardentis::discovery {

namespace {

using json = nlohmann::json;

constexpr int kMaxDepth = 64;

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nesting deeper than 64 levels") {}
};

// The member whose name equals `lowerName` without regard to case (the first one, in file order).
const json* member(const json& obj, std::string_view lowerName) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == lowerName.size() && common::toLower(k) == lowerName) return &*it;
  }
  return nullptr;
}

double number(const json* v, double fallback = 0) {
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

std::string text(const json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

const json* path(const json& obj, std::string_view a, std::string_view b) {
  const json* first = member(obj, a);
  return first != nullptr ? member(*first, b) : nullptr;
}

// "address:port", with the address in brackets when it is IPv6, so that the port stays readable.
std::string endpoint(const json* addr) {
  if (addr == nullptr) return ":0";
  std::string ip = text(member(*addr, "ip"));
  const json* port = member(*addr, "port");
  std::string p = port != nullptr && port->is_number_integer()
                      ? std::to_string(port->get<int64_t>())
                      : std::string("0");
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + p;
  return ip + ":" + p;
}

bool isWildcard(std::string_view ip) { return ip == "0.0.0.0" || ip == "::"; }

void readHost(const json& sys, CollectorSnapshot& s) {
  s.hasHost = true;
  s.collectTimeMillis = static_cast<int64_t>(number(member(sys, "collecttime")));
  s.cpuPercent = number(path(sys, "cpu", "cpupercent"));
  s.memoryUsedPercent = number(path(sys, "memory", "usedpercent"));
  s.memoryUsedBytes = number(path(sys, "memory", "used"));
  s.memoryTotalBytes = number(path(sys, "memory", "total"));
  s.loadAvg5min = number(path(sys, "loadavg5min", "loadavg5min"));
  std::set<std::string> seen;
  if (const json* fss = member(sys, "filesystems"); fss != nullptr && fss->is_array()) {
    for (const json& f : *fss) {
      if (!f.is_object()) continue;
      FilesystemSample fs{text(member(f, "mountpoint")), number(member(f, "usedpercent")),
                          number(member(f, "used")), number(member(f, "total"))};
      if (seen.insert(fs.mountpoint).second) s.filesystems.push_back(std::move(fs));
    }
  }
  seen.clear();
  if (const json* disks = member(sys, "iostats"); disks != nullptr && disks->is_array()) {
    for (const json& d : *disks) {
      if (!d.is_object()) continue;
      DiskSample disk{text(member(d, "name")), number(member(d, "diskreadbytespersec")),
                      number(member(d, "diskwritebytespersec"))};
      if (seen.insert(disk.device).second) s.disks.push_back(std::move(disk));
    }
  }
}

void readProcesses(const json& list, CollectorSnapshot& s) {
  std::set<std::pair<std::string, int64_t>> seen;
  for (const json& p : list) {
    if (!p.is_object()) continue;
    ProcessSample ps;
    ps.name = text(member(p, "name"));
    const json* pid = member(p, "pid");
    ps.pid = pid != nullptr && pid->is_number_integer() ? pid->get<int64_t>() : 0;
    // The evaluation's rule for a process the collector did not find.
    ps.present = text(member(p, "rootcause")).find(" is missing") == std::string::npos;
    if (ps.present) {
      ps.cpuPercent = number(member(p, "cpupercent"));
      ps.residentBytes = number(path(p, "meminfo", "rss"));
      ps.swapBytes = number(member(p, "swap")) * 1048576.0;
      ps.readBytesPerSec = number(path(p, "iostats", "readbytespersec"));
      ps.writeBytesPerSec = number(path(p, "iostats", "writebytespersec"));
      ps.readLatencySeconds = number(path(p, "iostats", "readlatencyavg")) / 1000.0;
      ps.writeLatencySeconds = number(path(p, "iostats", "writelatencyavg")) / 1000.0;
    }
    if (seen.emplace(ps.name, ps.pid).second) s.processes.push_back(std::move(ps));
  }
}

void readConnections(const json& list, CollectorSnapshot& s, size_t maxConnections) {
  using Key = std::tuple<std::string, std::string, std::string, bool>;
  std::map<Key, size_t> index;
  std::vector<ConnectionSample> all;
  for (const json& c : list) {
    if (!c.is_object()) continue;
    const json* conn = member(c, "connection");
    if (conn == nullptr || !conn->is_object()) continue;
    const json* local = member(*conn, "localaddr");
    const json* remote = member(*conn, "remoteaddr");
    if (isWildcard(local ? text(member(*local, "ip")) : "") ||
        isWildcard(remote ? text(member(*remote, "ip")) : ""))
      continue;
    const json* in = member(c, "isincoming");
    // The collector counts kilobits per second; Prometheus's base unit is the byte.
    ConnectionSample cs{text(member(c, "process")), endpoint(local), endpoint(remote),
                        in != nullptr && in->is_boolean() && in->get<bool>(),
                        number(member(c, "bandwidth")) * 1000.0 / 8};
    Key key{cs.process, cs.local, cs.remote, cs.incoming};
    auto [it, fresh] = index.emplace(key, all.size());
    if (fresh)
      all.push_back(std::move(cs));
    else
      all[it->second].bytesPerSecond += cs.bytesPerSecond;
  }
  // The busiest connections are the ones worth a series.
  std::stable_sort(all.begin(), all.end(),
                   [](const ConnectionSample& a, const ConnectionSample& b) {
                     return a.bytesPerSecond > b.bytesPerSecond;
                   });
  if (all.size() > maxConnections) {
    s.connectionsLeftOut = all.size() - maxConnections;
    all.resize(maxConnections);
  }
  s.connections = std::move(all);
}

}  // namespace

std::expected<CollectorSnapshot, std::string> parseCollectorSnapshot(std::string_view text,
                                                                     int64_t ingestedAtMillis,
                                                                     size_t maxConnections) {
  if (text.size() > kMaxMetricsFileBytes)
    return std::unexpected("metrics file larger than " + std::to_string(kMaxMetricsFileBytes) +
                           " bytes");
  // The depth is checked before parsing, not with a parse callback: with one, nlohmann scans the
  // enclosing list at the end of every element, minutes for 100,000 connections.
  if (common::jsonNestedDeeper(text, kMaxDepth)) return std::unexpected(TooDeep().what());
  json doc;
  try {
    // Process names and mount points come from the system as they are: a byte that is not UTF-8
    // becomes U+FFFD instead of costing the whole file.
    doc = json::parse(common::toValidUtf8(text));
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
  if (!doc.is_object()) return std::unexpected("the metrics file holds no JSON object");
  CollectorSnapshot s;
  s.ingestedAtMillis = ingestedAtMillis;
  if (const json* sys = member(doc, "systemmetrics"); sys != nullptr && sys->is_object())
    readHost(*sys, s);
  if (const json* procs = member(doc, "processmetrics"); procs != nullptr && procs->is_array())
    readProcesses(*procs, s);
  if (const json* net = member(doc, "networkmetrics"); net != nullptr && net->is_array())
    readConnections(*net, s, maxConnections);
  return s;
}

void LastRun::recordRun(std::string_view outcome, std::optional<int> exitCode, double endSeconds,
                        double durationSeconds) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < kRunOutcomes.size(); ++i)
    if (kRunOutcomes[i] == outcome) ++stats_.runs[i];
  if (!exitCode) return;
  stats_.collectorRan = true;
  stats_.lastRunEndSeconds = endSeconds;
  stats_.lastRunDurationSeconds = durationSeconds;
  stats_.lastExitCode = *exitCode;
  if (outcome == "OK") stats_.lastSuccessSeconds = endSeconds;
}

void LastRun::publish(std::shared_ptr<const CollectorSnapshot> snapshot) {
  if (snapshot) {
    std::lock_guard lock(mu_);
    stats_.connectionsLeftOutTotal += snapshot->connectionsLeftOut;
  }
  snapshot_.set(std::move(snapshot));
}

RunStats LastRun::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace ardentis::discovery
