#pragma once
// The local dashboard under /ui/: its page, scripts, style sheets and libraries, embedded in the
// binary at build time, and the read-only routes that hand it the last ingested collector run.
#include <span>
#include <string_view>

#include "ardentis/api/embedded.h"
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// Every embedded dashboard file, named by its path under /ui/<bundle id>/, and "index.html"
/// with the bundle id already in its addresses (generated at build time).
std::span<const EmbeddedFile> dashboardAssets();
/// A digest of every embedded file: the folder the page loads its files from, so that a file's
/// address changes whenever any file does and each can be cached for good.
std::string_view dashboardBundleId();

/// The policy every /ui/ answer carries: scripts, styles and connections only from this agent,
/// no inline script, never framed.
inline constexpr std::string_view kDashboardCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// GET /ui/*any (open): "/ui/" and "/ui/index.html" give the page (revalidated every time),
/// "/ui/<bundle id>/<name>" the embedded files (cached for a year); anything else 404. Files go
/// out gzip-compressed to a client that takes it (replyEmbedded).
void serveDashboard(Context& ctx);

/// GET /api/dashboard/hostReport/:startTime/:endTime (token): the host's graph document as
/// /system/reportGraph/host gives it, as JSON; 204 without a body while no host evaluation has been
/// stored, where that route answers 500 for the buckets the first evaluation has not made yet.
void dashboardHostReport(Agent& agent, Context& ctx);

/// GET /api/collectorOutput/connections (token): {"CollectTime":..,"Hostname":..,
/// "CytoscapeData":..,"NetworkMetrics":..} with the two last members as the collector wrote them;
/// 204 without a body until a run has been ingested.
void collectorOutputConnections(Agent& agent, Context& ctx);
/// GET /api/collectorOutput/processes (token): {"CollectTime":..,"Hostname":..,
/// "ProcessMetrics":..}, likewise.
void collectorOutputProcesses(Agent& agent, Context& ctx);
/// GET /api/collectorOutput/alerts (token): the last ingested alerts file as it was written; 204
/// when there is none.
void collectorOutputAlerts(Agent& agent, Context& ctx);

}  // namespace ardentis::api
