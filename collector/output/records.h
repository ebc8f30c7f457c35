#pragma once
// The records of one collector run, as they are written to data/sondrel.json. Field names follow
// the file's keys; the writer (sondrel_json.h) decides the exact JSON form of each field:
//  - a std::vector that is empty is written as null (NetworkMetrics, ProcessMetrics, IOStats,
//    filesystems, uids), except the graph's node and edge lists, which are always lists, and a
//    node's tags, which are left out when empty;
//  - a std::optional that is empty is written as null (a missing process's MemInfo, Swap, IOStats);
//  - a filesystem's ThresholdExceeded/RootCause and a node's port/tags/compiler/status are left out
//    when empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sondrel::output {

// ---- host ----------------------------------------------------------------------------------

/// One block device's traffic over the sampling window.
struct DiskStats {
  std::string Name;
  double DiskReadBytesPerSec = 0;
  double DiskWriteBytesPerSec = 0;
  uint64_t DiskReadTotal = 0;
  uint64_t DiskWriteTotal = 0;
};

/// One measured filesystem ("filesystems" element; keys written in byte order).
struct FilesystemUsage {
  std::string Mountpoint;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  double UsedPercent = 0;
  std::string ThresholdExceeded;  // empty while OK: key left out
  std::string RootCause;          // empty while OK: key left out
};

/// The "cpu" dictionary.
struct CpuUsage {
  double CPUPercent = 0;
  std::string ThresholdExceeded;
  std::string RootCause;
};

/// The "memory" dictionary.
struct MemoryUsage {
  double UsedPercent = 0;
  double Used = 0;   // bytes
  double Total = 0;  // bytes
  std::string ThresholdExceeded;
  std::string RootCause;
};

/// The "loadAvg5min" dictionary.
struct LoadUsage {
  double loadAvg5min = 0;  // sum of ten five-minute load averages
  std::string ThresholdExceeded;
  std::string RootCause;  // empty when OK
};

/// The host record.
struct SystemMetrics {
  std::string DisplayName;  // written under "Displayname"
  int64_t CollectTime = 0;  // epoch milliseconds, whole seconds x 1000
  uint64_t Uptime = 0;      // seconds since boot
  uint64_t BootTime = 0;    // epoch seconds
  std::string OS;
  std::string Platform;
  std::string PlatformVer;
  std::string Hostname;
  std::string LocalIP;
  CpuUsage CPU;                             // "cpu"
  MemoryUsage Memory;                       // "memory"
  std::vector<output::DiskStats> IOStats;   // empty: null
  LoadUsage LoadAvg5min;                    // "loadAvg5min"
  std::vector<output::FilesystemUsage> FS;  // "filesystems"; empty: null
  std::string ThresholdExceeded;
  std::string RootCause;
};

// ---- network -------------------------------------------------------------------------------

/// One end of a socket.
struct Addr {
  std::string ip;  // dotted IPv4, compressed lower-case IPv6, IPv4-mapped IPv6 in dotted form
  uint32_t port = 0;
};

/// A TCP socket as the kernel's tables give it ("Connection" object).
struct ConnectionStat {
  uint32_t fd = 0;
  uint32_t family = 0;  // 2 IPv4, 10 IPv6
  uint32_t type = 0;    // 1 stream
  Addr localaddr;
  Addr remoteaddr;
  std::string status;         // "ESTABLISHED", "LISTEN", ...
  std::vector<int32_t> uids;  // real, effective, saved, filesystem; empty: null
  int32_t pid = 0;
};

/// One kept connection.
struct ConnectionInfo {
  ConnectionStat Connection;
  std::string Process;
  double Bandwidth = 0;  // kilobits per second of capture interval
  bool IsIncoming = false;
  std::string Status;
};

// ---- processes -----------------------------------------------------------------------------

/// Memory counters of a process ("MemInfo"; only rss and vms are filled).
struct MemoryInfoStat {
  uint64_t rss = 0;
  uint64_t vms = 0;
  uint64_t hwm = 0;
  uint64_t data = 0;
  uint64_t stack = 0;
  uint64_t locked = 0;
  uint64_t swap = 0;
};

/// I/O figures of a process ("IOStats" of a process record).
struct IOStats {
  double ReadBytesPerSec = 0;
  double WriteBytesPerSec = 0;
  double ReadLatencyAvg = 0;   // milliseconds
  double WriteLatencyAvg = 0;  // milliseconds
};

/// One watched process (or a missing one: negative PID, no MemInfo/Swap/IOStats, "NA").
struct ProcessMetrics {
  int32_t PID = 0;
  std::string Name;
  double CPUPercent = 0;
  std::optional<output::MemoryInfoStat> MemInfo;
  std::optional<uint64_t> Swap;  // MiB
  std::optional<output::IOStats> IOStats;
  std::string Compiler;
  std::string ThresholdExceeded;
  std::string RootCause;
};

// ---- graph ---------------------------------------------------------------------------------

struct CytoscapeNodeData {
  std::string ID;                 // "id"
  std::string Name;               // "name"
  std::string Port;               // "port", left out when empty
  std::vector<std::string> Tags;  // "tags", left out when empty
  std::string Compiler;           // "compiler", left out when empty
  std::string Status;             // "status", left out when empty
};

struct CytoscapeEdgeData {
  std::string ID;      // "id"
  std::string Source;  // "source"
  std::string Target;  // "target"
  double Usage = 0;    // "usage"
};

struct CytoscapeNode {
  CytoscapeNodeData Data;  // "data"
};

struct CytoscapeEdge {
  CytoscapeEdgeData Data;  // "data"
};

/// The graph; both lists are written as lists (possibly empty), never null.
struct CytoscapeGraph {
  std::vector<CytoscapeNode> Nodes;  // "nodes"
  std::vector<CytoscapeEdge> Edges;  // "edges"
};

// ---- the whole file ------------------------------------------------------------------------

struct CombinedMetrics {
  output::SystemMetrics SystemMetrics;
  std::vector<output::ConnectionInfo> NetworkMetrics;  // empty: null
  std::vector<output::ProcessMetrics> ProcessMetrics;  // empty: null
  output::CytoscapeGraph CytoscapeData;
};

}  // namespace sondrel::output
