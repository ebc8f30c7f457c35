#pragma once
// Ingestion of the collector's output after a successful run: the metrics file is evaluated into
// the store (processes, then the host), then both files are uploaded unchanged to the webserver.
#include <cstddef>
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
/// uploaded only when it holds a JSON object. Only regular files up to
/// common::kMaxCollectorOutputBytes (the bound the collector writes to) are read, and never with
/// a read that could block (a FIFO or device is refused at once). A metrics file refused for its
/// size ends the ingestion at once: nothing is evaluated, stored or uploaded. Every other failure
/// is logged and ends nothing but the step it belongs to; an upload never changes the store.
///
/// Uses the agent's store, logger, clock, dispatcher (hand-offs dropped when there is none) and
/// outbound client; runs on the caller's thread. Returns false when the metrics file was refused
/// for its size or the store refused either evaluation pass (what happened to the uploads does
/// not count).
bool discoveryDataFile(Agent& agent, const settings::Settings& s, const std::string& name,
                       const std::string& httpMode);

}  // namespace ardentis::discovery
