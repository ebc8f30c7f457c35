#pragma once
// The discovery routes of the API: an on-demand collector run and the on-demand recomputation of
// the automatic process thresholds. Both block until the work is done; the route table runs them
// on its worker pool.
namespace ardentis {
struct Agent;
namespace api {
class Context;
}
}  // namespace ardentis

namespace ardentis::discovery {

/// GET /runDiscovery: runs the collector to its end (ingestion included) and answers 200 with the
/// outcome word as plain text.
void runDiscovery(Agent& agent, api::Context& ctx);

/// POST /computeThreshold: recomputes the process baselines over the configured window and
/// answers 200 with a JSON string whatever the outcome.
void computeThreshold(Agent& agent, api::Context& ctx);

}  // namespace ardentis::discovery
