#pragma once
// The chart routes of the webserver: the graph document of a process or of the host, and the
// agent's own host samples and their last-hour averages.
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// GET /:type/reportGraph/:key/:startTime/:endTime
void reportGraph(Agent& agent, Context& ctx);
/// GET /api/reportSysMetricsGraph/:startTime/:endTime
void reportSysMetricsGraph(Agent& agent, Context& ctx);
/// GET /api/metrics: always 200 with the last-hour averages of the agent's own host samples.
void apiMetrics(Agent& agent, Context& ctx);

}  // namespace ardentis::api
