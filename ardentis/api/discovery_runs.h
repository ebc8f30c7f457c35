#pragma once
// The discovery routes: an on-demand collector run and the on-demand recomputation of
// the automatic process thresholds. Both block until the work is done; the route table runs them
// on its worker pool.
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// GET /runDiscovery: runs the collector to its end (ingestion included) and answers 200 with the
/// outcome word as plain text.
void runDiscovery(Agent& agent, Context& ctx);

/// POST /computeThreshold: recomputes the process baselines over the configured window and
/// answers 200 with a JSON string whatever the outcome.
void computeThreshold(Agent& agent, Context& ctx);

}  // namespace ardentis::api
