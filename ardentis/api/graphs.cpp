/*
 * Each handler starts a TimeTrack, has a builder in reports or hostmetrics produce the document,
 * and moves the result into the reply. The handlers keep no state of their own; all data comes
 * through the agent and the path parameters.
 */
#include "ardentis/api/graphs.h"

#include "ardentis/agent.h"
#include "ardentis/hostmetrics/hostmetrics.h"
#include "ardentis/log/time_track.h"
#include "ardentis/reports/reports.h"
#include "common/text.h"

namespace ardentis::api {

namespace {

// A range parameter: decimal milliseconds, anything else counts as 0.
int64_t rangeParam(std::string_view text) { return common::parseInt(text).value_or(0); }

}  // namespace

void reportGraph(Agent& agent, Context& ctx) {
  const std::string type(ctx.param("type"));
  const std::string key(ctx.param("key"));
  TimeTrack tt(agent.logger, "==> reportGraph [" + type + "] - [" + key + "]");
  // A start or end that does not parse goes in as 0 instead of being rejected here.
  auto r = reports::buildReportGraph(agent, type, key, rangeParam(ctx.param("startTime")),
                                     rangeParam(ctx.param("endTime")));
  // Unknown types get an empty answer without a content type.
  if (r.body.empty() && r.status == 200) return;
  // An error status is sent from here even when its body is empty.
  ctx.text(r.status, std::move(r.body));
}

void reportSysMetricsGraph(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> reportSysMetricsGraph");
  auto r = reports::buildSysMetricsGraph(agent, rangeParam(ctx.param("startTime")),
                                         rangeParam(ctx.param("endTime")));
  // Unlike reportGraph, an empty body with status 200 still gets the text content type.
  ctx.text(r.status, std::move(r.body));
}

void apiMetrics(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiMetrics");
  ctx.json(200, hostmetrics::metricValuesJson(
                    hostmetrics::lastHourAverages(hostmetrics::contextOf(agent))));
}

}  // namespace ardentis::api
