#include "ardentis/registration/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ardentis/log/logger.h"

namespace ardentis::registration {

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "localhost";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &v4, buf, sizeof buf) == nullptr) continue;
    std::string text(buf);
    if (text.find("169.254") != std::string::npos) continue;
    found = std::move(text);
  }
  freeifaddrs(list);
  return found.empty() ? "localhost" : found;
}

std::string GetLocalHostname(Logger& logger) {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    logger.error("getLocalHostname - error: {}.\n", std::strerror(errno));
    return "";
  }
  return buf;
}

bool IsValidIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace ardentis::registration
