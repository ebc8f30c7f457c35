/*
 * Answers two blocking API requests by calling into the agent and writing the result to the
 * context. The status is 200 on each path, so a client must read the body to learn the outcome.
 */
#include "ardentis/discovery/handlers.h"

#include "ardentis/agent.h"
#include "ardentis/api/http.h"
#include "ardentis/api/time_track.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/settings/settings.h"

namespace ardentis::discovery {

void runDiscovery(Agent& agent, api::Context& ctx) {
  // The label has always carried its placeholder unfilled.
  api::TimeTrack tt(*agent.logger, "==> runDiscovery - [%s]");
  // Without a runner the client gets the same word as for an unexpected collector exit code.
  if (agent.discovery == nullptr) {
    agent.logger->error("runDiscovery - the discovery runner is not available");
    return ctx.text(200, kOutcomeException);
  }
  ctx.text(200, agent.discovery->execDiscovery());
}

void computeThreshold(Agent& agent, api::Context& ctx) {
  auto s = agent.settings->get();
  ctx.json(200, evaluation::computeThreshold(evaluation::contextOf(agent),
                                             settings::evaluationSettings(*s)));
}

}  // namespace ardentis::discovery
