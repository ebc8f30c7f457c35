/*
 * Turns the collector's JSON files into in-memory figures and keeps the latest ones beside
 * counters of the runs. Both parsers go through parseDocument, which bounds size and nesting
 * before it parses. The read functions then look members up leniently, merge records that share a
 * key, and cap the result last. Parsing touches no shared state; only LastRun is shared between
 * threads. It guards its counters with a mutex and holds the snapshot apart from them, so a reader
 * fetching both may see one newer than the other.
 */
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

// The message of TooDeep spells this number out, so the two have to change together.
constexpr int kMaxDepth = 64;

// Used only for its text: parseDocument builds one and returns what() as the error.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nesting deeper than 64 levels") {}
};

// The member whose name equals `lowerName` without regard to case (the first one, in file order).
const json* member(const json& obj, std::string_view lowerName) {
  // Null for anything but an object, so a lookup in a member of the wrong type ends quietly. The
  // pointer returned refers into `obj` and is good only while that document lives unchanged.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // `lowerName` must already be in lower case, or nothing matches. Comparing sizes first avoids
    // lowering names that cannot match.
    if (k.size() == lowerName.size() && common::toLower(k) == lowerName) return &*it;
  }
  return nullptr;
}

// Accepts integers and fractions alike, but not a number written as a string: "12" in quotes gives
// the fallback.
double number(const json* v, double fallback = 0) {
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

// An absent name becomes the empty string, so the nameless records of a list share one key and are
// merged like any other repeats.
std::string text(const json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

const json* path(const json& obj, std::string_view a, std::string_view b) {
  const json* first = member(obj, a);
  return first != nullptr ? member(*first, b) : nullptr;
}

// "address:port", with the address in brackets when it is IPv6, so that the port stays readable.
std::string endpoint(const std::string& ip, int64_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// Takes null for an absent address. A port written as a fraction, such as 443.0, is not an integer
// to the parser and gives 0, as an absent one does.
int64_t portOf(const json* addr) {
  const json* port = addr != nullptr ? member(*addr, "port") : nullptr;
  return port != nullptr && port->is_number_integer() ? port->get<int64_t>() : 0;
}

// Keeps the first `cap` items and counts the rest.
template <typename T>
void capTo(std::vector<T>& items, size_t cap, uint64_t& leftOut) {
  // The items to keep must already stand first. At or below the cap leftOut is not touched and
  // keeps its initial 0; 503 items under a cap of 500 leave 3.
  if (items.size() <= cap) return;
  leftOut = items.size() - cap;
  items.resize(cap);
}

bool isWildcard(std::string_view ip) { return ip == "0.0.0.0" || ip == "::"; }

// An absent figure reads as 0, the same as a measured zero; hasHost only tells that the section
// was there.
void readHost(const json& sys, CollectorSnapshot& s, const SeriesCaps& caps) {
  s.hasHost = true;
  // Passing through a double loses nothing here: present-day Unix milliseconds, about 1.7e12, lie
  // far below 2^53.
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
      // Repeats are dropped before the cap is applied, so they neither use up places nor count as
      // left out. The set copies the name before the sample is moved.
      if (seen.insert(fs.mountpoint).second) s.filesystems.push_back(std::move(fs));
    }
  }
  // Without this a disk named like a mount point would be taken for a repeat.
  seen.clear();
  if (const json* disks = member(sys, "iostats"); disks != nullptr && disks->is_array()) {
    for (const json& d : *disks) {
      if (!d.is_object()) continue;
      DiskSample disk{text(member(d, "name")), number(member(d, "diskreadbytespersec")),
                      number(member(d, "diskwritebytespersec"))};
      if (seen.insert(disk.device).second) s.disks.push_back(std::move(disk));
    }
  }
  capTo(s.filesystems, caps.filesystems, s.filesystemsLeftOut);
  capTo(s.disks, caps.filesystems, s.disksLeftOut);
}

// Each name gets an entry at its first record, even one reported missing, so a watched name
// without a process still appears with present false. Records of one name with pids 10, 11 and 10
// again, at 5, 7 and 5 percent, give one entry with 2 instances and 12 percent.
void readProcesses(const json& list, CollectorSnapshot& s, size_t maxNames) {
  std::map<std::string, size_t> index;        // name -> position in s.processes
  std::set<std::pair<size_t, int64_t>> pids;  // running (name, pid) already counted
  for (const json& p : list) {
    if (!p.is_object()) continue;
    std::string name = text(member(p, "name"));
    // The map stores its own copy of the name, because the original is moved into the sample next.
    // It keeps a position rather than a pointer, since the vector may reallocate as it grows.
    auto [it, fresh] = index.emplace(name, s.processes.size());
    if (fresh) s.processes.push_back(ProcessSample{.name = std::move(name)});
    // The evaluation's rule for a process the collector did not find.
    if (text(member(p, "rootcause")).find(" is missing") != std::string::npos) continue;
    const json* pid = member(p, "pid");
    // The pair includes the name's position, so one pid under two names counts for both. A record
    // without an integer pid counts as pid 0, hence several such records of a name count once.
    if (!pids.emplace(it->second,
                      pid != nullptr && pid->is_number_integer() ? pid->get<int64_t>() : 0)
             .second)
      continue;
    ProcessSample& ps = s.processes[it->second];
    ps.present = true;
    ++ps.instances;
    ps.cpuPercent += number(member(p, "cpupercent"));
    ps.residentBytes += number(path(p, "meminfo", "rss"));
    // The swap figure is scaled by 1024 x 1024: 3 becomes 3145728 bytes.
    ps.swapBytes += number(member(p, "swap")) * 1048576.0;
    ps.readBytesPerSec += number(path(p, "iostats", "readbytespersec"));
    ps.writeBytesPerSec += number(path(p, "iostats", "writebytespersec"));
    // Latencies take the maximum because adding them up over processes would describe none of
    // them. Dividing by 1000 turns 25 into 0.025 seconds.
    ps.readLatencySeconds =
        std::max(ps.readLatencySeconds, number(path(p, "iostats", "readlatencyavg")) / 1000.0);
    ps.writeLatencySeconds =
        std::max(ps.writeLatencySeconds, number(path(p, "iostats", "writelatencyavg")) / 1000.0);
  }
  // Capping only after the whole list is read lets late records still add to the names that are
  // kept, and makes the left-out count one of names, not records.
  capTo(s.processes, maxNames, s.processesLeftOut);
}

// Records with an equal key add up: two outgoing ones of the same process to the same remote end,
// with bandwidths 8 and 16, become one sample of 1000 + 2000 = 3000 bytes per second.
void readConnections(const json& list, CollectorSnapshot& s, size_t maxConnections) {
  using Key = std::tuple<std::string, bool, uint16_t, std::string>;
  std::map<Key, size_t> index;
  std::vector<ConnectionSample> all;
  for (const json& c : list) {
    if (!c.is_object()) continue;
    const json* conn = member(c, "connection");
    if (conn == nullptr || !conn->is_object()) continue;
    const json* local = member(*conn, "localaddr");
    const json* remote = member(*conn, "remoteaddr");
    const std::string remoteIp = remote ? text(member(*remote, "ip")) : "";
    // An absent address reads as empty text, which is no wildcard, so such a record is kept.
    if (isWildcard(local ? text(member(*local, "ip")) : "") || isWildcard(remoteIp)) continue;
    const json* in = member(c, "isincoming");
    ConnectionSample cs;
    cs.process = text(member(c, "process"));
    // A missing or non-boolean flag counts as outgoing.
    cs.incoming = in != nullptr && in->is_boolean() && in->get<bool>();
    if (cs.incoming)
      cs.localPort = static_cast<uint16_t>(portOf(local));
    else
      cs.remote = endpoint(remoteIp, portOf(remote));
    // The collector counts kilobits per second; Prometheus's base unit is the byte.
    cs.bytesPerSecond = number(member(c, "bandwidth")) * 1000.0 / 8;
    // The key copies its fields before the sample is moved into the list. The end that does not
    // apply keeps its default, 0 or empty, and so never separates two records.
    Key key{cs.process, cs.incoming, cs.localPort, cs.remote};
    auto [it, fresh] = index.emplace(std::move(key), all.size());
    if (fresh)
      all.push_back(std::move(cs));
    else
      all[it->second].bytesPerSecond += cs.bytesPerSecond;
  }
  // The busiest connections are the ones worth a series.
  std::stable_sort(all.begin(), all.end(),
                   [](const ConnectionSample& a, const ConnectionSample& b) {
                     // The strict comparison with a stable sort keeps equal bandwidths in order of
                     // first appearance, so the cut at the cap is the same for the same file.
                     return a.bytesPerSecond > b.bytesPerSecond;
                   });
  capTo(all, maxConnections, s.connectionsLeftOut);
  s.connections = std::move(all);
}

// The JSON document of a collector file: ill-formed UTF-8 read as U+FFFD, nesting bounded.
std::expected<json, std::string> parseDocument(std::string_view content) {
  // Checked first, so an oversized text costs neither the depth scan nor the parse. A text of
  // exactly the limit passes.
  if (content.size() > kMaxMetricsFileBytes)
    return std::unexpected("file larger than " + std::to_string(kMaxMetricsFileBytes) + " bytes");
  // The depth is checked before parsing, not with a parse callback: with one, nlohmann scans the
  // enclosing list at the end of every element, minutes for 100,000 connections.
  if (common::jsonNestedDeeper(content, kMaxDepth)) return std::unexpected(TooDeep().what());
  try {
    // Process names and mount points come from the system as they are: a byte that is not UTF-8
    // becomes U+FFFD instead of costing the whole file.
    json doc = json::parse(common::toValidUtf8(content));
    // Valid JSON of another kind, such as a list or null, is refused here, so the callers can look
    // up members straight away.
    if (!doc.is_object()) return std::unexpected("the file holds no JSON object");
    return doc;
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace

// Each section is optional: an empty object gives a successful snapshot with hasHost false and
// empty lists. The capture list is not filled here; its figures come from parseCaptureStats.
std::expected<CollectorSnapshot, std::string> parseCollectorSnapshot(std::string_view text,
                                                                     int64_t ingestedAtMillis,
                                                                     SeriesCaps caps) {
  auto doc = parseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  CollectorSnapshot s;
  s.ingestedAtMillis = ingestedAtMillis;
  if (const json* sys = member(*doc, "systemmetrics"); sys != nullptr && sys->is_object())
    readHost(*sys, s, caps);
  if (const json* procs = member(*doc, "processmetrics"); procs != nullptr && procs->is_array())
    readProcesses(*procs, s, caps.processes);
  if (const json* net = member(*doc, "networkmetrics"); net != nullptr && net->is_array())
    readConnections(*net, s, caps.connections);
  return s;
}

std::expected<std::vector<CaptureSample>, std::string> parseCaptureStats(std::string_view content) {
  auto doc = parseDocument(content);
  if (!doc) return std::unexpected(doc.error());
  const json* list = member(*doc, "interfaces");
  // Unlike the sections of the metrics file, this list is required; an empty one is accepted and
  // gives an empty result.
  if (list == nullptr || !list->is_array()) return std::unexpected("no \"interfaces\" list");
  std::vector<CaptureSample> out;
  std::set<std::string> seen;
  for (const json& i : *list) {
    if (!i.is_object()) continue;
    CaptureSample c{text(member(i, "name")), number(member(i, "received")),
                    number(member(i, "dropped")), number(member(i, "ifdropped"))};
    if (!seen.insert(c.interface).second) continue;
    // Tested after the repeat check, so a full list ends the loop only at a new name. The
    // interfaces beyond the cap are not counted anywhere.
    if (out.size() == kMaxCaptureInterfaces) break;
    out.push_back(std::move(c));
  }
  return out;
}

void LastRun::recordRun(std::string_view outcome, std::optional<int> exitCode, double endSeconds,
                        double durationSeconds) {
  std::lock_guard lock(mu_);
  // A word outside kRunOutcomes raises no counter, yet the facts of the run below are still
  // recorded.
  for (size_t i = 0; i < kRunOutcomes.size(); ++i)
    if (kRunOutcomes[i] == outcome) ++stats_.runs[i];
  // Without a collector start the facts of the previous collector run stay as they are.
  if (!exitCode) return;
  stats_.collectorRan = true;
  stats_.lastRunEndSeconds = endSeconds;
  stats_.lastRunDurationSeconds = durationSeconds;
  stats_.lastExitCode = *exitCode;
  // A failed run leaves the earlier success time standing, so the age of the last good run can
  // still be told.
  if (outcome == "OK") stats_.lastSuccessSeconds = endSeconds;
}

void LastRun::publish(std::shared_ptr<const CollectorSnapshot> snapshot) {
  // A null snapshot adds nothing to the totals but still replaces the old one below, so stale
  // figures do not linger. The totals must be taken first, because the pointer is moved away
  // afterwards. Publishing the same snapshot twice would count it twice.
  if (snapshot) {
    std::lock_guard lock(mu_);
    stats_.processesLeftOutTotal += snapshot->processesLeftOut;
    stats_.filesystemsLeftOutTotal += snapshot->filesystemsLeftOut;
    stats_.disksLeftOutTotal += snapshot->disksLeftOut;
    stats_.connectionsLeftOutTotal += snapshot->connectionsLeftOut;
  }
  snapshot_.set(std::move(snapshot));
}

RunStats LastRun::stats() const {
  // The copy is made under the lock, so its figures belong to one moment and the caller can read
  // them without holding anything.
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace ardentis::discovery
