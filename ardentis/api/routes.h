#pragma once
// The agent's route table and the server entry point. Other subsystems add their handlers in
// routes.cpp (one line each, in the table's order); a route without a handler is left out and
// falls to the not-found chain.
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ardentis/api/router.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

struct Issuers;

inline constexpr std::string_view kVersion = "v1.0.0";

/// Uptime text: "%dd %dh", "%dh %dm", "%dm %ds" or "%ds" by size.
std::string formatDuration(std::chrono::nanoseconds elapsed);

/// Builds the route table. `agent` and `issuers` must outlive the router. The API start time is
/// taken now from agent.clock.
std::unique_ptr<Router> routerAPI(Agent& agent, const Issuers& issuers);

/// The start banner line (with its newline).
std::string startBanner(std::string_view typeServer, bool ssl, std::string_view localIP,
                        std::string_view port);

/// The service's API: builds the four issuers from the key pair under config/sec (with the store's
/// user records), the route table and the server from agent.portAPI / agent.ssl, prints the
/// banner and serves until `stop`. When the listener fails, writes "ERROR: <err>" to standard
/// output and returns "ListenAndServe: <err>" for the caller's fatal line.
std::expected<void, std::string> serveAPI(Agent& agent, std::stop_token stop);

/// First non-loopback IPv4 address of this host ("127.0.0.1" when there is none).
std::string firstLocalIPv4();

}  // namespace ardentis::api
