/*
 * Joins the kernel's TCP sockets to their owning processes, keeps those that pass the process and
 * port lists, and works out a bandwidth for connections seen during one capture window. Capture
 * handles are opened first; then the socket table is read and turned into entries, whose address
 * pairs go into a flow table shared by one capture thread per usable device. The threads work to a
 * common deadline and are joined before the byte counts are read back into the entries. Without a
 * usable device the entries are still returned, with no traffic counted.
 */
#include "collector/collector/network.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>
#include <thread>
#include <unordered_map>

#include "collector/collector/privileges.h"
#include "collector/collector/proc_reader.h"
#include "collector/collector/steps.h"
#include "common/netif.h"
#include "common/procfs.h"

namespace sondrel::collector {
namespace fs = std::filesystem;

namespace {

void printOut(std::FILE* out, std::string_view text) {
  if (out != nullptr) std::fwrite(text.data(), 1, text.size(), out);
}

// The part of an interface address before its "/prefix".
std::string_view addressPart(std::string_view cidr) { return cidr.substr(0, cidr.find('/')); }

bool isLocalAddressIn(const std::string& ip,
                      const std::expected<std::vector<common::netif::Interface>, std::string>& ifs,
                      std::FILE* out) {
  if (ip == "127.0.0.1" || ip == "::1" || ip == "0.0.0.0" || ip == "::") return true;
  std::string_view text = ip;
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    text = text.substr(0, colon);
  }
  if (!ifs) {
    printOut(out, fmt::format("Error fetching network interfaces: {}\n", ifs.error()));
    return false;
  }
  for (const auto& iface : *ifs) {
    for (const auto& addr : iface.addrs) {
      if (addr == text || addressPart(addr) == text) return true;
    }
  }
  return false;
}

// One text form for every address, whichever way the table reader spelled it (inet_ntop writes
// "::0.0.0.2" where the compressed hexadecimal form is "::2").
std::string canonicalIp(const std::string& text) {
  // Text that does not parse is passed through unchanged, so the row stays in the result; it gets
  // no flow later because parseIp fails on it again.
  auto bytes = parseIp(text);
  return bytes ? formatIp(*bytes) : text;
}

// One future result row. flow stays kNone for listeners and for addresses or ports that have no
// binary key, and such a row keeps the bandwidth of 0 it was stored with.
struct MapEntry {
  output::ConnectionInfo info;
  uint32_t flow = FlowTable::kNone;
};

}  // namespace

std::string formatIp(const IpBytes& ip) {
  char buf[64];
  if (isIpv4Mapped(ip)) {
    auto n = fmt::format_to_n(buf, sizeof buf - 1, "{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
    return std::string(buf, n.size);
  }
  // Longest run of at least two zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestEnd = -1;
  // i and j are byte offsets that move in steps of two, one 16-bit group at a time. The strict
  // comparison below keeps the first of two equally long runs.
  for (int i = 0; i < 16;) {
    int j = i;
    while (j < 16 && ip[j] == 0 && ip[j + 1] == 0) j += 2;
    if (j > i && j - i > bestEnd - bestStart) {
      bestStart = i;
      bestEnd = j;
    }
    i = j > i ? j : i + 2;
  }
  // The length is in bytes, so 2 means a single zero group, which is written as "0" and not
  // shortened.
  if (bestEnd - bestStart <= 2) bestStart = bestEnd = -1;
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i == bestStart) {
      out += "::";
      // Jumps to the first group after the run, which is then printed without another colon: for
      // 2001:db8:0:0:0:0:0:1 the run covers bytes 4 to 14, "::" follows "2001:db8", and i = 14
      // prints "1". A run reaching byte 16 ends the text, as in "fe80::".
      i = bestEnd;
      if (i >= 16) break;
    } else if (i > 0) {
      out += ':';
    }
    fmt::format_to(std::back_inserter(out), "{:x}", (ip[i] << 8) | ip[i + 1]);
  }
  return out;
}

std::optional<IpBytes> parseIp(const std::string& text) {
  IpBytes out{};
  uint8_t four[4];
  if (inet_pton(AF_INET, text.c_str(), four) == 1) {
    mapIpv4(four, out);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::map<uint64_t, SocketOwner> findSocketOwners(const fs::path& procRoot,
                                                 const std::vector<uint64_t>& inodes) {
  std::map<uint64_t, SocketOwner> owners;
  std::unordered_map<uint64_t, bool> wanted;
  for (uint64_t inode : inodes) {
    // Inode 0 marks a socket no process holds any more, such as one in TIME_WAIT, so it must not
    // be searched for.
    if (inode != 0) wanted.emplace(inode, true);
  }
  if (wanted.empty()) return owners;
  auto pids = proc::listPids(procRoot);
  if (!pids) return owners;
  // Another user's descriptors are listed only to a tracer; nothing but these links is read here.
  RaisedCapabilities ptrace({CAP_SYS_PTRACE});
  for (int32_t pid : *pids) {
    std::error_code ec;
    fs::directory_iterator it(procRoot / std::to_string(pid) / "fd", ec);
    // A process may exit during the walk, or its directory may stay unreadable; it is passed over
    // and its sockets simply remain without an owner.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string target = fs::read_symlink(it->path(), ec).string();
      if (ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      uint64_t inode = 0;
      // The number in "socket:[12345]" starts after the 8 characters of "socket:[" and ends before
      // the "]". Parsing has to stop exactly there, or the link is ignored.
      const char* first = target.data() + 8;
      const char* last = target.data() + target.size() - 1;
      if (std::from_chars(first, last, inode).ptr != last || !wanted.contains(inode)) continue;
      const std::string fdName = it->path().filename().string();
      uint32_t fd = 0;
      std::from_chars(fdName.data(), fdName.data() + fdName.size(), fd);
      // listPids returns ascending PIDs and emplace keeps the first entry, so the lowest PID wins
      // for a shared socket. Directory order need not be numeric, hence the extra test: if PID 120
      // shows descriptor 9 and then 4, 4 is kept, and a later PID 300 changes nothing.
      auto [pos, inserted] = owners.emplace(inode, SocketOwner{pid, fd});
      if (!inserted && pos->second.pid == pid && fd < pos->second.fd) pos->second.fd = fd;
    }
  }
  return owners;
}

Result<std::vector<output::ConnectionStat>> readConnections(const fs::path& procRoot) {
  auto sockets = common::procfs::readTcpSockets(procRoot);
  if (!sockets) return fail(sockets.error());
  std::vector<uint64_t> inodes;
  inodes.reserve(sockets->size());
  for (const auto& s : *sockets) inodes.push_back(s.inode);
  const auto owners = findSocketOwners(procRoot, inodes);
  // Keeps one status read per process, however many sockets it owns. A failed read is cached too,
  // as an empty optional, and leaves uids untouched.
  std::map<int32_t, std::optional<std::vector<int32_t>>> uidCache;
  std::vector<output::ConnectionStat> out;
  out.reserve(sockets->size());
  for (const auto& s : *sockets) {
    output::ConnectionStat c;
    c.family = s.family;
    c.type = 1;
    c.localaddr = {canonicalIp(s.localIp), s.localPort};
    c.remoteaddr = {canonicalIp(s.remoteIp), s.remotePort};
    c.status = common::procfs::tcpStateName(s.state);
    // A socket without a known owner is still returned, with pid, fd and uids at their defaults.
    if (auto owner = owners.find(s.inode); owner != owners.end()) {
      c.pid = owner->second.pid;
      c.fd = owner->second.fd;
      auto cached = uidCache.find(c.pid);
      if (cached == uidCache.end()) {
        cached = uidCache.emplace(c.pid, proc::readUids(procRoot, c.pid)).first;
      }
      if (cached->second) c.uids = *cached->second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool isLocalAddress(const std::string& ip, std::FILE* out) {
  // Answers the fixed addresses before the interfaces are listed, which saves the listing and the
  // error message it could print.
  if (ip == "127.0.0.1" || ip == "::1" || ip == "0.0.0.0" || ip == "::") return true;
  return isLocalAddressIn(ip, common::netif::listInterfaces(), out);
}

Result<std::string> getProcessName(const fs::path& procRoot, int32_t pid) {
  auto name = proc::readProcessName(procRoot, pid);
  if (!name) return fail(name.error());
  return *name;
}

bool containsKey(const config::ProcessList& m, const std::string& key) { return m.contains(key); }

bool portInMap(const config::PortList& m, uint32_t port) {
  return m.contains(static_cast<int64_t>(port));
}

bool skipCaptureDevice(const std::string& name) {
  // "lo" must match in full and "br-" needs its hyphen, so a bridge called "br0" is still captured
  // on.
  return name.starts_with("docker") || name.starts_with("br-") || name == "lo" ||
         name.starts_with("veth");
}

Result<std::vector<output::ConnectionInfo>> collectNetworkMetrics(
    const config::ProcessList& processTags, const config::PortList& portTags,
    double captureInterval, const Environment& env, const NetworkHooks& hooks,
    std::vector<CaptureStats>* captures) {
  using namespace std::chrono;
  // The window holds the interval's whole seconds; below one second it is empty.
  const double wholeSeconds = captureInterval >= 1 ? std::floor(captureInterval) : 0;
  // The deadline is fixed before any device is opened, so the time spent on opening handles and
  // reading sockets comes out of the window. All threads share this one end point.
  const auto deadline =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(wholeSeconds));

  // Owns an open handle until targets is cleared or the function returns. The capture threads hold
  // references to these elements, so the vector must not grow or shrink while they run.
  struct Target {
    std::string name;
    PcapHandle handle;
    int linkType = 0;
  };
  std::vector<Target> targets;
  auto devices = hooks.listDevices ? hooks.listDevices() : listCaptureDevices();
  // Trouble with devices is only printed, here and for single devices below; a socket table that
  // cannot be read is what makes the step fail.
  if (!devices) {
    printOut(env.out,
             fmt::format("Error finding devices for packet capture: {}. Proceeding without "
                         "capturing packets.\n",
                         devices.error()));
  } else if (devices->empty()) {
    printOut(env.out,
             "No interfaces available for packet capture. Proceeding without capturing "
             "packets.\n");
  } else {
    for (const auto& name : *devices) {
      if (skipCaptureDevice(name)) {
        printOut(env.out, fmt::format("Skipping interface {}\n", name));
        continue;
      }
      auto handle = PcapHandle::openLive(name, kSnapLength, true, kCaptureTimeoutMillis,
                                         captureBufferBytes(captureInterval));
      if (!handle) {
        printOut(env.out, fmt::format("Error opening device {}: {}\n", name, handle.error()));
        continue;
      }
      const int linkType = handle->datalink();
      // These are the two link types decodePacket can take apart; on another type it would return
      // false for every frame.
      if (linkType != kLinkTypeEthernet && linkType != kLinkTypeIeee80211) {
        printOut(env.out, fmt::format("Ignoring interface {} due to unsupported LinkType {}\n",
                                      name, linkType));
        continue;  // the handle closes here
      }
      printOut(env.out, fmt::format("Capturing on interface: {}\n", name));
      targets.push_back(Target{name, std::move(*handle), linkType});
    }
  }

  auto sockets = readConnections(env.procRoot);
  if (!sockets) return std::unexpected(sockets.error());

  // Interfaces are read once for the whole walk; a failure is reported at every test, as each
  // test would have met it.
  std::optional<std::expected<std::vector<common::netif::Interface>, std::string>> interfaces;
  auto isLocal = [&](const std::string& ip) {
    if (hooks.isLocal) return hooks.isLocal(ip);
    if (ip == "127.0.0.1" || ip == "::1" || ip == "0.0.0.0" || ip == "::") return true;
    if (!interfaces) interfaces = common::netif::listInterfaces();
    return isLocalAddressIn(ip, *interfaces, env.out);
  };
  // An empty list accepts everything, and when both lists are filled both must match. With process
  // "nginx" and port 443 listed, nginx passes if either end uses 443, while curl talking to port
  // 443 does not.
  auto filter = [&](const std::string& process, const output::ConnectionStat& c) {
    return (processTags.empty() || containsKey(processTags, process)) &&
           (portTags.empty() || portInMap(portTags, c.localaddr.port) ||
            portInMap(portTags, c.remoteaddr.port));
  };

  std::vector<MapEntry> entries;
  std::unordered_map<std::string, size_t> connectionMap;
  // Returns the entry's index, which stays valid because entries only grows. A repeated key
  // replaces the earlier record in place, so the row keeps its first position and the index can be
  // handed out twice.
  auto store = [&](std::string key, output::ConnectionInfo info) {
    auto [pos, inserted] = connectionMap.emplace(std::move(key), entries.size());
    if (inserted) {
      entries.push_back(MapEntry{std::move(info)});
    } else {
      entries[pos->second] = MapEntry{std::move(info)};
    }
    return pos->second;
  };
  std::vector<size_t> ordinary;  // entries that can receive traffic
  std::set<uint32_t> listeningPorts;
  for (const auto& c : *sockets) {
    const bool listener =
        c.status == "LISTEN" &&
        (c.localaddr.ip == "0.0.0.0" || c.localaddr.ip == "::" || isLocal(c.localaddr.ip));
    if (listener) {
      // Recorded before the filter runs, so a listener that is filtered out still marks its port
      // for the connections that follow it in the table.
      listeningPorts.insert(c.localaddr.port);
      auto name = getProcessName(env.procRoot, c.pid);
      // A listener whose process name cannot be read goes on with an empty name, which normally
      // passes only without a process list. An ordinary connection in the same position is dropped
      // below.
      const std::string process = name ? *name : std::string();
      if (filter(process, c)) {
        // The "LISTEN_" prefix keeps these keys apart from connection keys, and the PID separates
        // processes that listen on the same address and port.
        store(fmt::format("LISTEN_{}:{}-{}", c.localaddr.ip, c.localaddr.port, c.pid),
              output::ConnectionInfo{c, process, 0, true, c.status});
      }
      continue;
    }
    auto name = getProcessName(env.procRoot, c.pid);
    if (!name || !filter(*name, c)) continue;
    // The flag for a listening local port looks at the rows walked so far, so changing the order
    // of the table can change it.
    ordinary.push_back(store(
        fmt::format("{}:{}-{}:{}", c.localaddr.ip, c.localaddr.port, c.remoteaddr.ip,
                    c.remoteaddr.port),
        output::ConnectionInfo{c, *name, 0, listeningPorts.contains(c.localaddr.port), c.status}));
  }

  // The binary form of every ordinary key; the capture threads only read this table.
  FlowTable table(entries.size());
  for (size_t index : ordinary) {
    MapEntry& e = entries[index];
    // An index appears twice in ordinary when a repeated key replaced its record; the entry needs
    // just one flow.
    if (e.flow != FlowTable::kNone) continue;
    const auto& c = e.info.Connection;
    auto local = parseIp(c.localaddr.ip);
    auto remote = parseIp(c.remoteaddr.ip);
    // Checked before the casts to 16 bits, which would silently turn 65616 into 80.
    if (!local || !remote || c.localaddr.port > 0xFFFF || c.remoteaddr.port > 0xFFFF) continue;
    FlowKey key;
    key.srcIp = *local;
    key.dstIp = *remote;
    key.srcPort = static_cast<uint16_t>(c.localaddr.port);
    key.dstPort = static_cast<uint16_t>(c.remoteaddr.port);
    e.flow = table.add(key);
  }
  table.seal();

  if (!targets.empty()) {
    {
      // The inner block exists for its end: the jthread destructors wait there, so the threads are
      // finished before statistics and byte counts are read, and t and table outlive the
      // references they hold.
      std::vector<std::jthread> threads;
      threads.reserve(targets.size());
      for (auto& t : targets) {
        threads.emplace_back(
            [&t, &table, deadline] { runCapture(t.handle, t.linkType, table, deadline); });
      }
      if (hooks.onCaptureStarted) hooks.onCaptureStarted();
    }  // joins every capture thread
    // What the kernel handed over and what it had to drop tells whether the figures are whole.
    for (const auto& t : targets) {
      // The counters belong to the open handle, so they must be read before targets is cleared.
      auto stats = t.handle.stats();
      if (!stats) {
        printOut(env.out, fmt::format("Error reading capture statistics of interface {}: {}\n",
                                      t.name, stats.error()));
        continue;
      }
      stats->name = t.name;
      printOut(env.out, fmt::format("Capture on interface {}: {} packets received, {} dropped, {} "
                                    "dropped by the interface\n",
                                    t.name, stats->received, stats->dropped, stats->ifdropped));
      if (captures != nullptr) captures->push_back(std::move(*stats));
    }
    targets.clear();  // closes every handle
  } else if (hooks.onCaptureStarted) {
    hooks.onCaptureStarted();
  }

  std::vector<output::ConnectionInfo> result;
  result.reserve(entries.size());
  for (auto& e : entries) {
    // An interval of zero or below would divide by zero; such a window captured nothing anyway.
    if (e.flow != FlowTable::kNone && captureInterval > 0) {
      // Bytes become kilobits per second: 1,000,000 bytes in a 10 second interval are 8,000,000
      // bits, 8000 kilobits, and so 800.
      e.info.Bandwidth = static_cast<double>(table.bytes(e.flow)) * 8 / 1000 / captureInterval;
    }
    result.push_back(std::move(e.info));
  }
  return result;
}

Result<std::vector<output::ConnectionInfo>> CollectNetworkMetrics(
    const config::ProcessList& processTags, const config::PortList& portTags,
    double captureInterval, const Environment& env, std::vector<CaptureStats>* captures) {
  // Empty hooks select the real device list and the host's own interfaces.
  return collectNetworkMetrics(processTags, portTags, captureInterval, env, NetworkHooks{},
                               captures);
}

}  // namespace sondrel::collector
