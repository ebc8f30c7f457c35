#include "ardentis/discovery/ingest.h"

#include <sys/stat.h>

#include <expected>
#include <nlohmann/json.hpp>

#include "ardentis/delivery/engine.h"
#include "ardentis/discovery/collector_output.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "common/collector_files.h"
#include "common/io.h"
#include "common/json_read.h"
#include "common/utf8.h"

namespace ardentis::discovery {

namespace {

// The whole file, or the reason in the form the log has always shown
// ("open <path>: no such file or directory").
std::expected<std::string, std::string> readCollectorFile(const std::string& path) {
  return common::readFile(path, common::ReadOptions{.maxBytes = common::kMaxCollectorOutputBytes});
}

// Whether a file that could not be read was refused for its size (the collector has ended:
// nobody changes it between the read and this look).
bool aboveTheBound(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) > common::kMaxCollectorOutputBytes;
}

// The capture's packet counts of this run, when the collector wrote them; a file that cannot be
// read or parsed is logged and shows no series.
std::vector<CaptureSample> readCaptureStats(Logger& log, const std::string& path) {
  auto read =
      common::readFileIfPresent(path, common::ReadOptions{.maxBytes = common::kMaxCollectorOutputBytes});
  if (read && !*read) return {};
  auto parsed =
      read ? parseCaptureStats(**read)
           : std::expected<std::vector<CaptureSample>, std::string>(std::unexpected(read.error()));
  if (!parsed) {
    log.error("discoveryDataFile - Failed to read the capture statistics with err: {}",
              parsed.error());
    return {};
  }
  return std::move(*parsed);
}

// Whether the text is one JSON object (ill-formed UTF-8 read as U+FFFD); the error text otherwise.
// A file holding `null` is no object: there is nothing to upload.
std::expected<void, std::string> checkJsonObject(std::string_view content) {
  auto doc = common::parseJson(common::toValidUtf8(content));
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object())
    return std::unexpected("json: cannot unmarshal " + std::string(doc->type_name()) +
                           " into Go value of type map[string]interface {}");
  return {};
}

std::string failureText(
    const std::expected<registration::Response, registration::TransportError>& r) {
  if (!r) return r.error().text;
  return "status code " + std::to_string(r->status);
}

// One request to the webserver through the delivery engine (in its own queue), waiting for the
// outcome: the uploads of a pass go one after the other on the discovery task, which reports
// once they are done.
std::expected<registration::Response, registration::TransportError> sendToWebserver(
    Agent& agent, const std::shared_ptr<const registration::Client>& client,
    const std::string& endPoint, registration::Request req) {
  delivery::Job job;
  job.kind = delivery::Kind::webserver;
  job.destination = "webserver " + endPoint;
  job.client = std::shared_ptr<const delivery::ClientOptions>(client, &client->options());
  job.transfer = std::move(req);
  delivery::Outcome o = agent.delivery.perform(std::move(job));
  if (o.status != delivery::Status::answered) return std::unexpected(o.error);
  return registration::Response{o.httpStatus, std::move(o.body)};
}

}  // namespace

bool discoveryDataFile(Agent& agent, const settings::Settings& s, const std::string& name,
                       const std::string& httpMode) {
  Logger& log = agent.logger;
  const std::string dataDir = agent.installDir + "/data/";

  std::string metrics;
  if (auto read = readCollectorFile(dataDir + "sondrel.json"); !read) {
    log.error("discoveryDataFile - Failed to read the discovery data file with err: {}",
              read.error());
    if (aboveTheBound(dataDir + "sondrel.json")) {
      // Evaluating the part that fits would store zeros as if they had been measured; the run is
      // reported as failed instead, and the scrape shows no figures rather than the last run's.
      log.error(
          "discoveryDataFile - nothing evaluated, stored or uploaded: the discovery data file is "
          "larger than {} bytes",
          common::kMaxCollectorOutputBytes);
      agent.lastRun.publish(nullptr);
      return false;
    }
  } else {
    metrics = std::move(*read);
  }

  // Evaluation first, and whatever the webserver's state: the store never depends on an upload.
  bool stored = true;
  {
    evaluation::EvaluationSettings es = settings::evaluationSettings(s);
    es.localHostname = registration::localHostnameOf(agent.outbound);
    evaluation::Dispatcher& dispatcher = agent.dispatcher;
    const evaluation::Context ctx = evaluation::contextOf(agent);
    auto decoded = evaluation::decodeMetrics(metrics);
    if (decoded.error)
      log.error("discoveryDataFile - The file content is not valid JSON: {}", *decoded.error);
    const auto& m = decoded.metrics;
    const auto& sys = m.systemMetrics;
    auto proc = evaluation::processMetricsKV(ctx, es, dispatcher, m.processMetrics, sys.filesystems,
                                             sys.cpuPercent, sys.memUsedPercent, sys.loadAvg5min);
    if (!proc) {
      stored = false;
      log.error("discoveryDataFile - failed to store the process metrics in KV: {}",
                proc.error().message);
    } else {
      log.debug("discoveryDataFile - process metrics stored successfully");
    }
    auto host = evaluation::systemMetricsKV(ctx, es, dispatcher, m.processMetrics, sys.filesystems,
                                            sys.cpuPercent, sys.memUsedPercent, sys.loadAvg5min);
    // The deliveries dropped while this pass handed its metrics over are logged once, now.
    agent.delivery.reportDrops();
    if (!host) {
      stored = false;
      log.error("discoveryDataFile - failed to store the system metrics in KV: {}",
                host.error().message);
    } else {
      log.debug("discoveryDataFile - system metrics stored successfully");
    }
  }

  // The scrape end point shows this output from now on; an unreadable one shows nothing rather
  // than the previous run's figures as if they were current.
  if (auto snap = parseCollectorSnapshot(metrics, agent.clock.nowMillis()); snap) {
    snap->capture = readCaptureStats(log, dataDir + "capture_stats.json");
    agent.lastRun.publish(std::make_shared<const CollectorSnapshot>(std::move(*snap)));
  } else {
    log.debug("discoveryDataFile - no snapshot of the metrics file for the scrape: {}",
              snap.error());
    agent.lastRun.publish(nullptr);
  }

  // The dashboard's copy of this run, kept whatever becomes of the uploads.
  {
    auto alerts = readFileUpTo(dataDir + "alerts.json", kMaxKeptAlertsBytes);
    if (auto kept = makeKeptCollectorOutput(metrics, alerts.value_or(std::string())))
      agent.collectorOutput.keep(std::move(*kept));
  }

  if (auto ok = checkJsonObject(metrics); !ok) {
    log.error("discoveryDataFile - The file content is not valid JSON: {}", ok.error());
    return stored;
  }
  log.debug("discoveryDataFile - The file contains valid JSON.");

  std::shared_ptr<const registration::Client> client = agent.outbound.client.get();
  // The end point goes into the URL as a path segment would, so that no text in the settings can
  // change which route is asked for.
  const std::string endPoint = registration::pathEscape(s.thisWebserver);
  if (client == nullptr) {
    log.error("discoveryDataFile - Failed to reach the webserver {}{} with err {}", httpMode,
              s.thisWebserver, "outbound client not available");
    return stored;
  }
  if (auto ping = sendToWebserver(agent, client, s.thisWebserver,
                                  registration::pingRequest(httpMode, endPoint));
      !ping || ping->status != 200) {
    log.error("discoveryDataFile - Failed to reach the webserver {}{} with err {}", httpMode,
              s.thisWebserver, failureText(ping));
    return stored;
  }

  auto sent = sendToWebserver(agent, client, s.thisWebserver,
                              registration::discoveryDataFileRequest(httpMode, endPoint, name,
                                                                     s.thisIP, std::move(metrics)));
  if (!sent || sent->status != 200) {
    log.error(
        "discoveryDataFile - Failed to send the discovery data file sondrel.json to the webserver "
        "{}{} with err {}",
        httpMode, s.thisWebserver, failureText(sent));
  } else {
    log.debug(
        "discoveryDataFile - Send the discovery data file sondrel.json successfully to webserver "
        "{}{}",
        httpMode, s.thisWebserver);
  }

  std::string alerts;
  if (auto read = readCollectorFile(dataDir + "alerts.json"); !read) {
    log.error("discoveryDataFile - Failed to read the alerts data file with err: {}", read.error());
  } else {
    alerts = std::move(*read);
  }
  if (auto ok = checkJsonObject(alerts); !ok) {
    log.error("discoveryDataFile - The alerts data file content is not valid JSON: {}", ok.error());
    return stored;
  }
  log.debug("discoveryDataFile - The alerts data file contains valid JSON.");

  auto sentAlerts = sendToWebserver(
      agent, client, s.thisWebserver,
      registration::alertsDataFileRequest(httpMode, endPoint, name, std::move(alerts)));
  if (sentAlerts && sentAlerts->status == 200) {
    log.debug(
        "discoveryDataFile - Send the alerts data file alerts.json successfully to webserver {}{}",
        httpMode, s.thisWebserver);
  } else {
    log.error(
        "discoveryDataFile - Failed to send the alerts data file alerts.json to the webserver {}{} "
        "with err {}",
        httpMode, s.thisWebserver, failureText(sentAlerts));
  }
  return stored;
}

}  // namespace ardentis::discovery
