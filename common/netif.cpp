/*
 * Lists the host's network interfaces with their addresses as text and picks the host's own IPv4
 * address from that list. The system reports one record per address, so listInterfaces() merges
 * records by name and then sorts by interface index. firstLocalIPv4() works purely on the
 * resulting "address/prefix" texts, so it depends on their format.
 */
#include "common/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace common::netif {
namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return bits;
}

}  // namespace

std::expected<std::vector<Interface>, std::string> listInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(std::string("getifaddrs: ") + strerror(errno));
  // Frees the list on every return path; raw stays valid for the walk below.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);

  std::map<std::string, Interface> byName;
  // IPv6 texts are held back here so that they can be appended after all IPv4 ones of the same
  // interface.
  std::map<std::string, std::vector<std::string>> v6;
  for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto& itf = byName[a->ifa_name];
    itf.name = a->ifa_name;
    itf.up = itf.up || (a->ifa_flags & IFF_UP) != 0;
    // The interface is already recorded at this point, so one without an address is still listed.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      itf.addrs.push_back(std::string(buf) + "/" + std::to_string(prefixLength(a->ifa_netmask)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      v6[a->ifa_name].push_back(std::string(buf) + "/" +
                                std::to_string(prefixLength(a->ifa_netmask)));
    }
  }
  std::vector<Interface> out;
  for (auto& [name, itf] : byName) {
    itf.index = if_nametoindex(name.c_str());
    for (auto& s : v6[name]) itf.addrs.push_back(s);
    out.push_back(std::move(itf));
  }
  // Being stable, the sort leaves interfaces with equal indexes in the name order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

std::optional<std::string> firstLocalIPv4(const LocalIPv4Rule& rule) {
  auto interfaces = listInterfaces();
  if (!interfaces) return std::nullopt;
  // The first pass takes plain IPv4 only, the second mapped addresses only, so a plain one on a
  // later interface beats a mapped one on an earlier.
  for (bool mapped : {false, true}) {
    if (mapped && !rule.withMapped) break;
    for (const auto& itf : *interfaces) {
      if (rule.upOnly && !itf.up) continue;
      for (const auto& a : itf.addrs) {
        std::string_view ip = std::string_view(a).substr(0, a.find('/'));
        if (mapped) {
          if (!ip.starts_with("::ffff:") || ip.find('.') == std::string_view::npos) continue;
          ip.remove_prefix(7);
        } else if (ip.find(':') != std::string_view::npos) {
          continue;
        }
        if (ip.starts_with("127.")) continue;
        if (rule.skipLinkLocal && ip.find("169.254") != std::string_view::npos) continue;
        return std::string(ip);
      }
    }
  }
  return std::nullopt;
}

}  // namespace common::netif
