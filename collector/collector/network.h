#pragma once
// Network step: the kernel's TCP socket table with owning processes, the connection filter, and
// the per-connection bandwidth measured by capturing on every usable interface for the interval.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/collector/capture.h"
#include "collector/collector/environment.h"
#include "collector/collector/error.h"
#include "collector/config/lists.h"
#include "collector/output/records.h"

namespace sondrel::collector {

/// Text form of a 16-byte address: dotted decimal for an IPv4-mapped address, otherwise the
/// compressed lower-case IPv6 form (the longest run of two or more zero groups becomes "::").
std::string formatIp(const IpBytes& ip);
/// Reads a text address back (dotted IPv4 into its mapped form, or IPv6).
std::optional<IpBytes> parseIp(const std::string& text);

/// Socket owner: the process (lowest PID) and descriptor (lowest number) whose open descriptors
/// include the socket inode.
struct SocketOwner {
  int32_t pid = 0;
  uint32_t fd = 0;
};
/// Owners of the given inodes, found by walking <procRoot>/<pid>/fd.
std::map<uint64_t, SocketOwner> findSocketOwners(const std::filesystem::path& procRoot,
                                                 const std::vector<uint64_t>& inodes);

/// The TCP socket table (IPv4 first, then IPv6) as socket records with owners, uids and fds.
Result<std::vector<output::ConnectionStat>> readConnections(const std::filesystem::path& procRoot);

/// True for "127.0.0.1", "::1", "0.0.0.0", "::", or an address of one of the host's interfaces
/// (a text with ":" is first cut before its first ":", so other IPv6 addresses never match).
/// When the interface list cannot be read, prints "Error fetching network interfaces: %v\n".
bool isLocalAddress(const std::string& ip, std::FILE* out = stdout);

/// Name of a running process (as the process step reads it); an error if it cannot be read.
Result<std::string> getProcessName(const std::filesystem::path& procRoot, int32_t pid);

bool containsKey(const config::ProcessList& m, const std::string& key);
bool portInMap(const config::PortList& m, uint32_t port);

/// Whether a device name is left out of the capture ("docker*", "br-*", "lo", "veth*").
bool skipCaptureDevice(const std::string& name);

/// Test seams of the step.
struct NetworkHooks {
  /// Called on the step's thread once the capture threads run (or right away without handles).
  std::function<void()> onCaptureStarted;
  /// The local-address test; defaults to isLocalAddress over the host's interfaces.
  std::function<bool(const std::string&)> isLocal;
  /// The capture devices; defaults to listCaptureDevices().
  std::function<std::expected<std::vector<std::string>, std::string>()> listDevices;
};

/// The step (CollectNetworkMetrics) with its seams. When `captures` is given, it receives the
/// packet counters of every interface captured on, in capture order.
Result<std::vector<output::ConnectionInfo>> collectNetworkMetrics(
    const config::ProcessList& processTags, const config::PortList& portTags,
    double captureInterval, const Environment& env, const NetworkHooks& hooks,
    std::vector<CaptureStats>* captures = nullptr);

}  // namespace sondrel::collector
