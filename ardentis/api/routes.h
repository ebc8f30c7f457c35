#pragma once
// The agent's route table and the server entry point. Other subsystems add their handlers in
// routes.cpp (one line each, in the table's order); a route without a handler is left out and
// falls to the not-found chain.
#include <chrono>
#include <memory>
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

/// Serves `r` on all interfaces at `port` (TLS with the agent's certificate when `ssl`) until the
/// process ends. When the listener cannot start, writes "ERROR: <err>" to standard output and
/// logs "ListenAndServe: <err>" at fatal level (exit status 1).
void server(const Router& r, Agent& agent, std::string_view typeServer, const std::string& port,
            bool ssl, std::string_view localIP);

}  // namespace ardentis::api
