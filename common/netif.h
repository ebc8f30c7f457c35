#pragma once
// The host's network interfaces with their addresses, in interface-index order.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace common::netif {

struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  /// "address/prefix-length", IPv4 ones before IPv6 ones.
  std::vector<std::string> addrs;
};

std::expected<std::vector<Interface>, std::string> listInterfaces();

/// Which addresses count as the host's own IPv4 address. Loopback (127.0.0.0/8) never does.
struct LocalIPv4Rule {
  bool upOnly = false;         // only on interfaces that are up
  bool withMapped = false;     // IPv4-mapped IPv6 addresses too, after every plain IPv4 one
  bool skipLinkLocal = false;  // leave out an address whose text holds "169.254"
};

/// The first address that `rule` lets through, in interface-index order; none when there is
/// none or the interfaces cannot be listed.
std::optional<std::string> firstLocalIPv4(const LocalIPv4Rule& rule);

}  // namespace common::netif
