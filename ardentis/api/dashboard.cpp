#include "ardentis/api/dashboard.h"

#include <string>

#include "ardentis/agent.h"
#include "ardentis/discovery/collector_output.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "common/json_writer.h"

namespace ardentis::api {

namespace {

std::string_view uiContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  // Module scripts are refused unless they come with a JavaScript type.
  if (name.ends_with(".js") || name.ends_with(".mjs")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void securityHeaders(Context& ctx) {
  ctx.setHeader("Content-Security-Policy", std::string(kDashboardCsp));
  ctx.setHeader("X-Content-Type-Options", "nosniff");
  ctx.setHeader("X-Frame-Options", "DENY");
  ctx.setHeader("Referrer-Policy", "no-referrer");
}

const UiAsset* findAsset(std::string_view name) {
  for (const UiAsset& a : dashboardAssets())
    if (a.name == name) return &a;
  return nullptr;
}

// The page names its files under the bundle folder; the placeholder is filled once.
const std::string& indexPage() {
  static const std::string page = [] {
    const UiAsset* a = findAsset("index.html");
    std::string text = a ? std::string(a->data) : std::string();
    const std::string_view mark = "@BUNDLE@";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), dashboardBundleId());
    return text;
  }();
  return page;
}

// The members common to the collector-output replies.
void beginOutputReply(common::JsonWriter& w, const discovery::KeptCollectorOutput& kept) {
  w.beginObject().key("CollectTime").value(kept.collectTime).key("Hostname");
  if (kept.hostnameJson.empty())
    w.value("");
  else
    w.raw(kept.hostnameJson);
}

void rawOrNull(common::JsonWriter& w, std::string_view name, const std::string& text) {
  w.key(name);
  if (text.empty())
    w.null();
  else
    w.raw(text);
}

void omittedList(common::JsonWriter& w, const discovery::KeptCollectorOutput& kept) {
  if (kept.omitted.empty()) return;
  w.key("omitted").beginArray();
  for (const auto& name : kept.omitted) w.value(name);
  w.endArray();
}

std::shared_ptr<const discovery::KeptCollectorOutput> lastOutput(Agent& agent) {
  return agent.collectorOutput.get();
}

}  // namespace

void serveDashboard(Context& ctx) {
  securityHeaders(ctx);
  std::string_view any = ctx.param("any");
  if (any == "/" || any == "/index.html") {
    if (indexPage().empty()) return ctx.text(404, "Not Found");
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.reply().status = 200;
    ctx.reply().contentType = uiContentType("index.html");
    ctx.reply().body = indexPage();
    return;
  }
  // "/<bundle id>/<name>": only the current bundle's files exist.
  const std::string_view id = dashboardBundleId();
  if (any.size() > id.size() + 2 && any.substr(1, id.size()) == id && any[id.size() + 1] == '/') {
    std::string_view name = any.substr(id.size() + 2);
    if (name != "index.html") {
      if (const UiAsset* a = findAsset(name)) {
        ctx.setHeader("Cache-Control", "public, max-age=31536000, immutable");
        ctx.reply().status = 200;
        ctx.reply().contentType = uiContentType(a->name);
        ctx.reply().body.assign(a->data);
        return;
      }
    }
  }
  ctx.text(404, "Not Found");
}

void collectorOutputConnections(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> collectorOutputConnections");
  auto kept = lastOutput(agent);
  if (!kept) {
    ctx.reply().status = 204;
    return;
  }
  common::JsonWriter w;
  beginOutputReply(w, *kept);
  rawOrNull(w, "CytoscapeData", kept->cytoscapeData);
  rawOrNull(w, "NetworkMetrics", kept->networkMetrics);
  omittedList(w, *kept);
  w.endObject();
  ctx.json(200, w.take());
}

void collectorOutputProcesses(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> collectorOutputProcesses");
  auto kept = lastOutput(agent);
  if (!kept) {
    ctx.reply().status = 204;
    return;
  }
  common::JsonWriter w;
  beginOutputReply(w, *kept);
  rawOrNull(w, "ProcessMetrics", kept->processMetrics);
  omittedList(w, *kept);
  w.endObject();
  ctx.json(200, w.take());
}

void collectorOutputAlerts(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> collectorOutputAlerts");
  auto kept = lastOutput(agent);
  if (!kept || kept->alerts.empty()) {
    ctx.reply().status = 204;
    return;
  }
  ctx.json(200, kept->alerts);
}

}  // namespace ardentis::api
