#pragma once
// Small readers of the kernel's /proc files and statfs, shared by the collector and the agent's
// host self-metrics. Every reader takes the proc root so tests can point it at a fixture tree.
// Errors are texts naming the file and the reason.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace common::procfs {

template <typename T>
using Result = std::expected<T, std::string>;

/// Text of an errno value in the lower-case form the programs print ("no such file or directory").
std::string errnoText(int err);

/// Whole content of a (small) kernel file.
Result<std::string> readFile(const std::filesystem::path& path);

/// The aggregate "cpu" line of <root>/stat, in clock ticks.
struct CpuTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guestNice = 0;
  /// All time; guest time is already inside user/nice, so it is not added again.
  double total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
  /// All time except idle and I/O wait.
  double busy() const { return total() - idle - iowait; }
};
Result<CpuTimes> readCpuTimes(const std::filesystem::path& root);

/// Busy share in percent between two readings: 0 when busy time did not grow, 100 when total time
/// did not grow, otherwise clamped to [0, 100].
double cpuBusyPercent(const CpuTimes& before, const CpuTimes& after);

/// <root>/meminfo, values in bytes.
struct MemInfo {
  uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, sReclaimable = 0,
           swapTotal = 0, swapFree = 0;
  /// total - free - buffers - (cached + sReclaimable), never below 0.
  uint64_t used() const;
};
Result<MemInfo> readMemInfo(const std::filesystem::path& root);

/// One line of <root>/diskstats: cumulative counters.
struct DiskCounters {
  std::string name;
  uint64_t readsCompleted = 0;
  uint64_t writesCompleted = 0;
  uint64_t readBytes = 0;   // sectors x 512
  uint64_t writeBytes = 0;  // sectors x 512
};
Result<std::vector<DiskCounters>> readDiskStats(const std::filesystem::path& root);

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};
Result<LoadAvg> readLoadAvg(const std::filesystem::path& root);

/// Boot time (epoch seconds, "btime" of <root>/stat).
Result<uint64_t> readBootTime(const std::filesystem::path& root);
/// Seconds since boot (first field of <root>/uptime, truncated).
Result<uint64_t> readUptime(const std::filesystem::path& root);
/// <root>/sys/kernel/hostname without its line end.
Result<std::string> readHostname(const std::filesystem::path& root);

/// ID and VERSION_ID of <etcRoot>/os-release (quotes removed); empty texts when missing.
struct OsRelease {
  std::string id;
  std::string versionId;
};
OsRelease readOsRelease(const std::filesystem::path& etcRoot);

/// One line of the mount table (<root>/self/mounts), octal escapes decoded.
struct MountEntry {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string options;
};
Result<std::vector<MountEntry>> readMounts(const std::filesystem::path& root);
/// The filesystem types the kernel has registered (<root>/filesystems), each with whether it is
/// marked "nodev" (needs no block device).
struct FilesystemType {
  std::string name;
  bool nodev = false;
};
Result<std::vector<FilesystemType>> readFilesystemTypes(const std::filesystem::path& root);
/// Mounted filesystems backed by a device, in mount-table order: the mount table without device
/// "none", without the nodev types and without types the kernel does not list at all (nsfs under
/// /run/netns, fuse subtypes such as fuse.sshfs: pseudo or userspace filesystems with no device).
Result<std::vector<MountEntry>> readDevicePartitions(const std::filesystem::path& root);

/// statfs of a path, sizes in bytes.
struct FsUsage {
  uint64_t total = 0;      // block size x blocks
  uint64_t free = 0;       // block size x blocks available to unprivileged users
  uint64_t used = 0;       // block size x (blocks - free blocks)
  double usedPercent = 0;  // used / (used + free) x 100, 0 when that sum is 0
};
Result<FsUsage> statFs(const std::filesystem::path& path);

/// One socket of <root>/net/tcp or <root>/net/tcp6.
struct TcpSocket {
  uint32_t family = 0;  // 2 or 10
  std::string localIp;  // text form; IPv4-mapped IPv6 in dotted form
  uint32_t localPort = 0;
  std::string remoteIp;
  uint32_t remotePort = 0;
  unsigned state = 0;  // kernel state code (1 ESTABLISHED ... 10 LISTEN, 11 CLOSING)
  uint32_t uid = 0;
  uint64_t inode = 0;
};
/// The kernel's TCP table: IPv4 entries first, then IPv6. A missing tcp6 file (IPv6 disabled)
/// counts as empty; a missing or malformed tcp file is an error.
Result<std::vector<TcpSocket>> readTcpSockets(const std::filesystem::path& root);
/// The state name of a kernel TCP state code ("ESTABLISHED", "LISTEN", ...), empty if unknown.
std::string tcpStateName(unsigned state);

}  // namespace common::procfs
