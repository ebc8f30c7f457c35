#pragma once
// Ingestion of the collector's output after a successful run: the metrics file is evaluated into
// the store (processes, then the host), then both files are uploaded unchanged to the webserver.
#include <string>

#include "ardentis/agent.h"

namespace ardentis::settings {
struct Settings;
}

namespace ardentis::discovery {

/// Reads data/sondrel.json and data/alerts.json of the installation directory, has the metrics
/// evaluated and stored (each pass finished before the next step), then pings the webserver
/// (`s.thisWebserver`) and uploads both files byte for byte to
/// /discoveryDataFile/pelorin/{name}/{thisIP} and /alertsDataFile/pelorin/{name}. A file is
/// uploaded only when it holds a JSON object. Every failure is logged and ends nothing but the
/// step it belongs to; an upload never changes the store.
///
/// Uses the agent's store, logger, clock, dispatcher (hand-offs dropped when there is none) and
/// outbound client; runs on the caller's thread. Returns false when the store refused either
/// evaluation pass (what happened to the uploads does not count).
bool discoveryDataFile(Agent& agent, const settings::Settings& s, const std::string& name,
                       const std::string& httpMode);

}  // namespace ardentis::discovery
