/*
 * Finds the machine's address and name and tells whether a text is an IP address, with plain
 * fallbacks in place of errors: "localhost" for the address, an empty text for the name.
 */
#include "ardentis/registration/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ardentis/log/logger.h"
#include "common/netif.h"

namespace ardentis::registration {

std::string GetLocalIP() {
  return common::netif::firstLocalIPv4({.withMapped = true, .skipLinkLocal = true})
      .value_or("localhost");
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
  // inet_pton needs a NUL-terminated text, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace ardentis::registration
