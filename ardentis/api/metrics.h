#pragma once
// GET /metrics: the agent as a Prometheus scrape target. Behind the token guard like the other
// guarded routes; the configuration may let requests from 127.0.0.1 through without a token.
#include <chrono>

#include "ardentis/api/router.h"
#include "ardentis/exposition/exposition.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// The route's guard: with agent.metricsOpenOnLoopback, a request whose client address is
/// 127.0.0.1 passes; every other request goes through `tokenGuard`.
Router::Guard metricsGuard(const Agent& agent, Router::Guard tokenGuard);

/// Answers the scrape: OpenMetrics text when the Accept header asks for it, text 0.0.4 otherwise.
/// Reads the agent's memory (run counters, last collector output), the store (statuses, learned
/// thresholds) and its own /proc/self figures; starts nothing. `uptime` is the time since the API
/// started. Scrapes that arrive together share one rendering of their format.
void serveMetrics(Agent& agent, Context& ctx, std::chrono::nanoseconds uptime,
                  exposition::SharedRendering& rendering);

}  // namespace ardentis::api
