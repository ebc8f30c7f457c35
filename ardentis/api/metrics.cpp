/*
 * Guards and answers the metrics scrape. metricsGuard either hands back the token guard or wraps
 * it with a loopback exemption; serveMetrics picks a format from the Accept header and lets the
 * shared rendering supply the text.
 */
#include "ardentis/api/metrics.h"

#include <memory>

#include "ardentis/agent.h"
#include "ardentis/api/routes.h"
#include "ardentis/delivery/engine.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/settings/settings.h"

namespace ardentis::api {

Router::Guard metricsGuard(const Agent& agent, Router::Guard tokenGuard) {
  if (!agent.metricsOpenOnLoopback) return tokenGuard;
  return [tokenGuard = std::move(tokenGuard)](Context& ctx) {
    // Returning without a reply lets the request pass. The match is on the exact text, so "::1"
    // still needs a token.
    if (ctx.peerAddress() == "127.0.0.1") return;
    tokenGuard(ctx);
  };
}

void serveMetrics(Agent& agent, Context& ctx, std::chrono::nanoseconds uptime,
                  exposition::SharedRendering& rendering) {
  const exposition::Format format = exposition::negotiate(ctx.header("Accept"));
  auto text = rendering.render(format, [&] {
    // One settings snapshot for the whole scrape: the thresholds shown are those of one moment.
    const evaluation::EvaluationSettings es = settings::evaluationSettings(*agent.settings.get());
    exposition::Sources src;
    src.version = kVersion;
    src.uptimeSeconds = std::chrono::duration<double>(uptime).count();
    src.self = exposition::readSelfProcess();
    src.lastRun = &agent.lastRun;
    src.store = &agent.store;
    // Points to a local of this lambda, so the text must be fully written before it returns.
    src.settings = &es;
    src.deliveries = &agent.delivery;
    return exposition::writeAgentMetrics(src, format);
  });
  Reply& r = ctx.reply();
  r.status = 200;
  r.contentType = std::string(exposition::contentType(format));
  r.body = *text;
}

}  // namespace ardentis::api
