/*
 * Two thin handlers that run their work on the calling thread and put its result in a 200 reply.
 */
#include "ardentis/api/discovery_runs.h"

#include "ardentis/agent.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/settings/settings.h"

namespace ardentis::api {

void runDiscovery(Agent& agent, Context& ctx) {
  // The label has always carried its placeholder unfilled.
  TimeTrack tt(agent.logger, "==> runDiscovery - [%s]");
  ctx.text(200, agent.discovery.execDiscovery());
}

void computeThreshold(Agent& agent, Context& ctx) {
  // Held in a local through the call, so evaluationSettings reads from one fetched settings
  // object.
  auto s = agent.settings.get();
  ctx.json(200, evaluation::computeThreshold(evaluation::contextOf(agent),
                                             settings::evaluationSettings(*s)));
}

}  // namespace ardentis::api
