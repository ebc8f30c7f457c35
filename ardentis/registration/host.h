#pragma once
// The host's identity as the agent registers it: its first usable IPv4 address and its name.
#include <string>
#include <string_view>

namespace ardentis {
class Logger;
}

namespace ardentis::registration {

/// Text of the first interface address that is IPv4 (or IPv4 in IPv6 form), not loopback and
/// not link-local ("169.254"); "localhost" when none qualifies or the list cannot be read.
std::string GetLocalIP();

/// The kernel's host name; on failure logs "getLocalHostname - error: ..." and returns "".
std::string GetLocalHostname(Logger& logger);

/// True when the text is an IPv4 address in dotted form or an IPv6 address (no port, no zone
/// suffix other than what inet_pton accepts).
bool IsValidIP(std::string_view text);

}  // namespace ardentis::registration
