#include "ardentis/discovery/ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <nlohmann/json.hpp>

#include "ardentis/discovery/collector_output.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "common/utf8.h"

namespace ardentis::discovery {

namespace {

// An agent built without the notification side (a test, a tool) still evaluates; what would
// leave for the integrators or the channels goes nowhere.
class DroppingDispatcher final : public evaluation::Dispatcher {
 public:
  void dataSent2Integrator(evaluation::IntegratorPost) override {}
  void handleAlerting(evaluation::AlertRequest) override {}
};

// The whole file, or the system's reason in the form the log has always shown
// ("open <path>: no such file or directory").
std::expected<std::string, std::string> readWholeFile(const std::string& path) {
  auto reason = [](int err) {
    std::string text = std::strerror(err);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  };
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected("open " + path + ": " + reason(errno));
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read " + path + ": " + reason(errno));
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// Whether the text is one JSON object (ill-formed UTF-8 read as U+FFFD); the error text otherwise.
// A file holding `null` is no object: there is nothing to upload.
std::expected<void, std::string> checkJsonObject(std::string_view content) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(common::toValidUtf8(content));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());
  }
  if (!doc.is_object())
    return std::unexpected("json: cannot unmarshal " + std::string(doc.type_name()) +
                           " into Go value of type map[string]interface {}");
  return {};
}

std::string failureText(
    const std::expected<registration::Response, registration::TransportError>& r) {
  if (!r) return r.error().text;
  return "status code " + std::to_string(r->status);
}

std::string localHostname(const Agent& agent) {
  if (agent.outbound != nullptr && !agent.outbound->settings.localHostname.empty())
    return agent.outbound->settings.localHostname;
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

}  // namespace

bool discoveryDataFile(Agent& agent, const settings::Settings& s, const std::string& name,
                       const std::string& httpMode) {
  Logger& log = *agent.logger;
  const std::string dataDir = agent.installDir + "/data/";

  std::string metrics;
  if (auto read = readWholeFile(dataDir + "sondrel.json"); !read) {
    log.error("discoveryDataFile - Failed to read the discovery data file with err: {}",
              read.error());
  } else {
    metrics = std::move(*read);
  }

  // Evaluation first, and whatever the webserver's state: the store never depends on an upload.
  bool stored = true;
  {
    evaluation::EvaluationSettings es = settings::evaluationSettings(s);
    es.localHostname = localHostname(agent);
    DroppingDispatcher dropping;
    evaluation::Dispatcher& dispatcher = agent.dispatcher != nullptr
                                             ? *agent.dispatcher
                                             : static_cast<evaluation::Dispatcher&>(dropping);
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
    if (!host) {
      stored = false;
      log.error("discoveryDataFile - failed to store the system metrics in KV: {}",
                host.error().message);
    } else {
      log.debug("discoveryDataFile - system metrics stored successfully");
    }
  }

  // The dashboard's copy of this run, kept whatever becomes of the uploads.
  if (agent.collectorOutput != nullptr) {
    auto alerts = readFileUpTo(dataDir + "alerts.json", kMaxKeptAlertsBytes);
    if (auto kept = makeKeptCollectorOutput(metrics, alerts.value_or(std::string())))
      agent.collectorOutput->keep(std::move(*kept));
  }

  if (auto ok = checkJsonObject(metrics); !ok) {
    log.error("discoveryDataFile - The file content is not valid JSON: {}", ok.error());
    return stored;
  }
  log.debug("discoveryDataFile - The file contains valid JSON.");

  std::shared_ptr<const registration::Client> client =
      agent.outbound != nullptr ? agent.outbound->client.get() : nullptr;
  // The end point goes into the URL as a path segment would, so that no text in the settings can
  // change which route is asked for.
  const std::string endPoint = registration::pathEscape(s.thisWebserver);
  if (client == nullptr) {
    log.error("discoveryDataFile - Failed to reach the webserver {}{} with err {}", httpMode,
              s.thisWebserver, "outbound client not available");
    return stored;
  }
  if (auto ping = registration::getPing(*client, httpMode, endPoint);
      !ping || ping->status != 200) {
    log.error("discoveryDataFile - Failed to reach the webserver {}{} with err {}", httpMode,
              s.thisWebserver, failureText(ping));
    return stored;
  }

  auto sent = registration::postDiscoveryDataFile(*client, httpMode, endPoint, name, s.thisIP,
                                                  std::move(metrics));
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
  if (auto read = readWholeFile(dataDir + "alerts.json"); !read) {
    log.error("discoveryDataFile - Failed to read the alerts data file with err: {}", read.error());
  } else {
    alerts = std::move(*read);
  }
  if (auto ok = checkJsonObject(alerts); !ok) {
    log.error("discoveryDataFile - The alerts data file content is not valid JSON: {}", ok.error());
    return stored;
  }
  log.debug("discoveryDataFile - The alerts data file contains valid JSON.");

  auto sentAlerts =
      registration::postAlertsDataFile(*client, httpMode, endPoint, name, std::move(alerts));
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
