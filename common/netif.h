#pragma once
// The host's network interfaces with their addresses, in interface-index order.
#include <expected>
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

}  // namespace common::netif
