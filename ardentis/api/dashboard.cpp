/*
 * Serves the dashboard's embedded files and the JSON data behind them. A file request is matched
 * by name against the embedded assets, and the path decides how long a browser may cache the
 * answer. The host report is built from the store, while the collector routes assemble their
 * replies from the last kept output, whose parts are already JSON text. Data that does not exist
 * yet is answered with 204 and no body.
 */
#include "ardentis/api/dashboard.h"

#include <string>
#include <vector>

#include "ardentis/agent.h"
#include "ardentis/discovery/collector_output.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/reports/reports.h"
#include "ardentis/store/store.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::api {

namespace {

std::string_view uiContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  // Module scripts are refused unless they come with a JavaScript type.
  if (name.ends_with(".js") || name.ends_with(".mjs")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  // With nosniff set, the browser does not guess a better type, so a new kind of asset needs its
  // own line above.
  return "application/octet-stream";
}

// Called before any path is looked at, so the 404 replies carry these headers too.
void securityHeaders(Context& ctx) {
  ctx.setHeader("Content-Security-Policy", std::string(kDashboardCsp));
  ctx.setHeader("X-Content-Type-Options", "nosniff");
  ctx.setHeader("X-Frame-Options", "DENY");
  ctx.setHeader("Referrer-Policy", "no-referrer");
}

const EmbeddedFile* findAsset(std::string_view name) {
  for (const EmbeddedFile& a : dashboardAssets())
    if (a.name == name) return &a;
  return nullptr;
}

// The members common to the collector-output replies.
void beginOutputReply(common::JsonWriter& w, const discovery::KeptCollectorOutput& kept) {
  // Leaves the object open: the caller adds its own members and must call endObject().
  w.beginObject().key("CollectTime").value(kept.collectTime).key("Hostname");
  // The kept host name is already JSON and goes in raw, as value() would quote it twice. An empty
  // one would leave the key without a value, hence the "".
  if (kept.hostnameJson.empty())
    w.value("");
  else
    w.raw(kept.hostnameJson);
}

void rawOrNull(common::JsonWriter& w, std::string_view name, const std::string& text) {
  // The key is written even without data, so a reader finds null rather than a missing member.
  w.key(name);
  if (text.empty())
    w.null();
  else
    w.raw(text);
}

void omittedList(common::JsonWriter& w, const discovery::KeptCollectorOutput& kept) {
  // With nothing omitted the member is absent, not an empty array.
  if (kept.omitted.empty()) return;
  w.key("omitted").beginArray();
  for (const auto& name : kept.omitted) w.value(name);
  w.endArray();
}

// Whether the host has been evaluated since its store was made: the first evaluation makes, in one
// transaction, every bucket the host report reads. Before it, that report fails for the missing
// buckets, which is no failure for the dashboard but its "no data yet". A store that cannot be read
// counts as evaluated, so that the report names the failure.
bool hostEvaluated(store::Store& store) {
  auto db = store.getDB("system");
  if (!db) return true;
  bool found = true;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    // Two buckets can stand for the whole set because they are all made in one transaction. A
    // missing one is reported through `found`, not the status, so a false `st` means the read
    // itself failed.
    found = tx.bucket(std::vector<std::string>{"change", "fs"}).has_value() &&
            tx.bucket(std::vector<std::string>{"perf", "fs"}).has_value();
    return {};
  });
  return !st || found;
}

// The shared pointer keeps this output alive while a reply is built from it, even if the agent
// moves on to a newer one.
std::shared_ptr<const discovery::KeptCollectorOutput> lastOutput(Agent& agent) {
  return agent.collectorOutput.get();
}

}  // namespace

void serveDashboard(Context& ctx) {
  securityHeaders(ctx);
  std::string_view any = ctx.param("any");
  if (any == "/" || any == "/index.html") {
    const EmbeddedFile* page = findAsset("index.html");
    if (!page) return ctx.text(404, "Not Found");
    // The page's address stays the same across bundles, so the browser must revalidate its copy
    // before using it.
    ctx.setHeader("Cache-Control", "no-cache");
    return replyEmbedded(ctx, *page, uiContentType(page->name));
  }
  // "/<bundle id>/<name>": only the current bundle's files exist.
  const std::string_view id = dashboardBundleId();
  // With the id "abcd1234", "/abcd1234/app.js" has 16 characters, more than 8 + 2; characters 1 to
  // 8 match the id, character 9 is the slash, and the name starts at 10. "/abcd1234/" has just 10
  // and fails the first test, which also keeps the index in range and the name non-empty.
  if (any.size() > id.size() + 2 && any.substr(1, id.size()) == id && any[id.size() + 1] == '/') {
    std::string_view name = any.substr(id.size() + 2);
    // The page is not served from here, since it would get the year-long caching below.
    if (name != "index.html") {
      if (const EmbeddedFile* a = findAsset(name)) {
        // One year in seconds. This holds only as long as changed files come with a new bundle id.
        ctx.setHeader("Cache-Control", "public, max-age=31536000, immutable");
        return replyEmbedded(ctx, *a, uiContentType(a->name));
      }
    }
  }
  ctx.text(404, "Not Found");
}

void dashboardHostReport(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> dashboardHostReport");
  if (!hostEvaluated(agent.store)) {
    ctx.reply().status = 204;
    return;
  }
  // A bound that does not parse counts as 0; the request is not refused for it.
  auto range = [&](std::string_view name) { return common::parseInt(ctx.param(name)).value_or(0); };
  auto r = reports::buildReportGraph(agent, "system", "", range("startTime"), range("endTime"));
  // Only a 200 body is sent as JSON; otherwise the body goes out as plain text under the report's
  // own status.
  if (r.status == 200)
    ctx.json(200, std::move(r.body));
  else
    ctx.text(r.status, std::move(r.body));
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
  // Empty alerts text is no valid JSON, so it is answered like missing output.
  if (!kept || kept->alerts.empty()) {
    ctx.reply().status = 204;
    return;
  }
  // Sent as kept, without the collect time and host name that the other two collector replies
  // begin with.
  ctx.json(200, kept->alerts);
}

}  // namespace ardentis::api
