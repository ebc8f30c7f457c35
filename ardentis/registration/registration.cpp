/*
 * Registers the agent with its webserver and builds and sends the HTTP requests that go there. The
 * configuration is turned into a JSON record, which must be stored locally before it is posted;
 * the certificate uploads and the ping are separate operations. Functions given a
 * RegistrationContext take the client, logger and installation settings from it, while the
 * data-file senders get a client from the caller. Requests are built apart from being sent, and a
 * failure comes back as a status, a reply or an expected error rather than an exception of their
 * own.
 */
#include "ardentis/registration/registration.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>

#include "ardentis/log/logger.h"
#include "ardentis/registration/host.h"
#include "ardentis/settings/settings.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::registration {

namespace {

// A key that is not known and a key with an empty value look the same to callers: both give an
// empty text.
std::string get(const Config& c, std::string_view key) {
  const std::string* v = configField(c, key);
  return v == nullptr ? std::string() : *v;
}

// A notification flag: empty is false; an invalid text is false and logged.
std::string_view flag(const Config& c, std::string_view key, Logger& logger) {
  // The returned views point at string literals, so they stay valid after `v` is gone.
  std::string v = get(c, key);
  if (v.empty()) return "false";
  auto b = common::parseBool(v);
  if (!b) {
    logger.error("selfRegister - Please check parameter '{}': {}", key, b.error());
    return "false";
  }
  return *b ? "true" : "false";
}

std::string baseUrl(std::string_view scheme, std::string_view endPoint) {
  return std::string(scheme) + std::string(endPoint);
}

std::expected<std::string, std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("open " + p.string() + ": no such file or directory");
  std::ostringstream ss;
  // For an empty file this insertion sets the fail bit on `ss`, not on `in`, so the result is an
  // empty text and not an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + p.string() + ": I/O error");
  return ss.str();
}

// The shared client; a plain one (system roots) when none was built yet.
std::shared_ptr<const Client> currentClient(const RegistrationContext& ctx) {
  // The returned pointer keeps its client alive for the whole request, even when a reload
  // publishes another one meanwhile.
  auto c = ctx.client != nullptr ? ctx.client->get() : nullptr;
  return c ? c : std::make_shared<const Client>(ClientOptions{});
}

// Only call this for a failure: a result that has a response is described by its status, even when
// that is 200.
std::string errorText(const std::expected<Response, TransportError>& r) {
  if (!r) return r.error().text;
  return "status code " + std::to_string(r->status);
}

}  // namespace

// Prefers the name found when the settings were built and asks the kernel again only when that is
// empty. The last byte of the buffer is kept zero, so a name that fills it still ends properly.
std::string localHostnameOf(const Outbound& outbound) {
  if (!outbound.settings.localHostname.empty()) return outbound.settings.localHostname;
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

RegistrationContext registrationContext(Outbound& outbound, Logger& logger) {
  RegistrationContext ctx;
  // The context points at the holder and the logger, so both must outlive it. Going through the
  // holder also lets it see clients published later.
  ctx.client = &outbound.client;
  ctx.logger = &logger;
  ctx.outbound = outbound.settings;
  ctx.working = outbound.working;
  ctx.storeSettingsRecord = outbound.storeSettingsRecord;
  ctx.out = &std::cout;
  return ctx;
}

OutboundSettings outboundSettingsFor(const std::string& installDir, const std::string& httpMode,
                                     const Config& config, Logger& logger) {
  OutboundSettings s;
  s.installDir = installDir;
  // An exact match: "https" without "://", or any other text, selects plain HTTP.
  s.https = httpMode == "https://";
  s.localIP = GetLocalIP();
  s.localHostname = GetLocalHostname(logger);
  // An empty setting keeps the default of CertificateSubject, so without certOrganization the
  // organization stays "Kelvoran".
  auto take = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  take(s.subject.country, config.certCountry);
  take(s.subject.organization, config.certOrganization);
  take(s.subject.organizationDomain, config.certOrganizationDomain);
  take(s.subject.locality, config.certLocality);
  take(s.subject.province, config.certProvince);
  take(s.subject.streetAddress, config.certStreetAddress);
  take(s.subject.postalCode, config.certPostalCode);
  take(s.subject.dnsName, config.certDNSName);
  return s;
}

// Produces the one JSON text that is both stored locally and posted. It reads the configuration as
// given, so defaults must be applied by the caller beforehand.
std::string buildRegistrationRecord(const Config& c, std::string_view name, std::string_view ip,
                                    std::string_view endPoint, const WorkingChannels& working,
                                    Logger& logger) {
  // Read the ten flags first so their log lines come in the configuration's order.
  std::string_view emailOnF = flag(c, "emailOnF", logger);
  std::string_view emailOnSC = flag(c, "emailOnSC", logger);
  std::string_view slackOnF = flag(c, "slackOnF", logger);
  std::string_view slackOnSC = flag(c, "slackOnSC", logger);
  std::string_view teamsOnF = flag(c, "teamsOnF", logger);
  std::string_view teamsOnSC = flag(c, "teamsOnSC", logger);
  std::string_view pdOnF = flag(c, "pdOnF", logger);
  std::string_view pdOnSC = flag(c, "pdOnSC", logger);
  std::string_view scriptOnF = flag(c, "scriptOnF", logger);
  std::string_view scriptOnSC = flag(c, "scriptOnSC", logger);

  // A port that does not parse becomes "0". A number is written back from its parsed value, so the
  // record holds a plain decimal text.
  auto smtpPort = common::parseInt(get(c, "smtpPort"));
  std::string port = std::to_string(smtpPort ? *smtpPort : 0);

  common::JsonWriter w;
  w.beginObject();
  // Values go in as JSON strings, including flags ("true") and numbers ("0"). `copy` keeps the
  // key's name, and a key without a value is still present with an empty text.
  auto put = [&](std::string_view k, std::string_view v) { w.key(k).value(v); };
  auto copy = [&](std::string_view k) { put(k, get(c, k)); };
  put("name", name);
  put("os", "linux");
  put("typeServer", "pelorin");
  copy("nbDaysBackup");
  copy("backupInterval");
  put("ip", ip);
  put("port", get(c, "PortAPI"));
  copy("smtpEnabled");
  copy("smtpServerName");
  put("smtpPort", port);
  copy("smtpUsername");
  copy("smtpPwd");
  copy("smtpTLS");
  // These come from the working channels passed in, while slackChan, slackTok, teamsWH and pdAPI
  // further down carry the configured values under their own keys.
  put("slackChannel", working.slackChannel);
  put("slackToken", working.slackToken);
  put("teamsWebhook", working.teamsWebhook);
  put("pagerDutyAPIKey", working.pagerDutyAPIKey);
  put("state", "pending");
  put("typeServer", "pelorin");
  copy("location");
  copy("description");
  copy("logLevel");
  copy("maxBackups");
  copy("maxAge");
  copy("maxSize");
  copy("logCompress");
  copy("sched");
  // Blanks are taken out of these two values before they are registered; the other configuration
  // values are copied as they are.
  put("processes", common::removeBlanks(get(c, "processes")));
  put("ports", common::removeBlanks(get(c, "ports")));
// The macro turns each entry of the settings list into one copy() call with the entry's name as
// the key, so a setting added to that list is registered without a change here.
#define ARDENTIS_REGISTERED(key, ...) copy(#key);
  ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_REGISTERED)
#undef ARDENTIS_REGISTERED
  copy("tags");
  put("webserver", endPoint);
  put("emailOnF", emailOnF);
  copy("emailR");
  put("emailOnSC", emailOnSC);
  put("slackOnF", slackOnF);
  put("slackOnSC", slackOnSC);
  copy("slackChan");
  copy("slackTok");
  put("teamsOnF", teamsOnF);
  put("teamsOnSC", teamsOnSC);
  copy("teamsWH");
  put("pdOnF", pdOnF);
  put("pdOnSC", pdOnSC);
  copy("pdAPI");
  put("scriptOnF", scriptOnF);
  put("scriptOnSC", scriptOnSC);
  copy("scriptAction");
  copy("scriptActionT");
  // Not configuration keys, but settings every start and every push parse: registered with the
  // values an agent without a record works with, so the first record loads without complaints.
  const settings::Settings unset = settings::defaultSettings();
  put("notifyStatus", unset.thisNotifyStatus);
  put("notifyAfter", std::to_string(unset.thisNotifyAfter));
  w.endObject();
  return w.take();
}

// Settles name, address and webserver, stores the record, then posts it. The returned status is
// "Failed" or the webserver's own reply text, so callers have to read it and not just test for
// success.
SelfRegisterResult selfRegister(const RegistrationContext& ctx, const Config& original,
                                std::string_view endPoint) {
  Logger& logger = *ctx.logger;
  SelfRegisterResult res;
  std::string ip = original.ip;
  if (!IsValidIP(ip)) ip = ctx.outbound.localIP;
  res.name = original.name;
  if (res.name.empty()) res.name = ctx.outbound.localHostname;
  // The argument wins over the configured webserver, and the record carries the same choice.
  res.endPoint = endPoint.empty() ? original.webserver : std::string(endPoint);
  // Taken from the configuration's HTTPS key, not from ctx.outbound.https. Only the exact text
  // "true" selects https.
  res.scheme = get(original, "HTTPS") == "true" ? "https://" : "http://";
  // Defaults go into a copy. The name, address, end point and scheme above were read from the
  // original, before any default could fill them.
  Config config = original;
  applyDefaults(config, ctx.outbound.localHostname);

  std::string record =
      buildRegistrationRecord(config, res.name, ip, res.endPoint, ctx.working, logger);
  // Storing comes first: when it fails, or no store function is set, nothing is sent, so the
  // webserver does not learn of a record the agent has not kept.
  if (!ctx.storeSettingsRecord || !ctx.storeSettingsRecord(record)) {
    logger.error("selfRegister - Failed to update setting");
    res.status = "Failed";
    return res;
  }

  auto client = currentClient(ctx);
  Request req;
  req.method = "POST";
  req.url = baseUrl(res.scheme, res.endPoint) + "/selfRegister";
  req.headers.push_back({"Content-Type", "application/json"});
  // The record is moved only here, after the store function has used it.
  req.body = std::move(record);
  auto r = client->send(req);
  // Only 200 counts as success; a 201 or a redirect is logged with its status and reported as
  // "Failed".
  if (!r || r->status != 200) {
    logger.error("selfRegister - Failed to reach the webserver {}{} with err {}", res.scheme,
                 res.endPoint, errorText(r));
    res.status = "Failed";
    return res;
  }
  res.status = std::string(trimSpace(r->body));
  return res;
}

namespace {

// The common part of both certificate uploads.
std::expected<Response, TransportError> uploadCertificate(
    const RegistrationContext& ctx, std::string_view route, std::string_view name,
    std::string_view scheme, std::string_view endPoint, std::string_view token,
    std::string_view who) {
  Logger& logger = *ctx.logger;
  Request req;
  req.method = "POST";
  // The name is escaped as one segment, so "db/1" gives the path ending "/pelorin/db%2F1" and
  // cannot add a path level.
  req.url = baseUrl(scheme, endPoint) + std::string(route) + "/pelorin/" + pathEscape(name);
  // Read from disk at each upload, so a certificate made since the last call is the one sent. A
  // failed read is logged under the caller's name in `who`, and the request still goes out, with
  // no body set.
  auto body = readFile(agentCertificatePath(ctx.outbound.installDir));
  if (!body) {
    logger.error("{} - Failed to read the certificate file with err: {}", who, body.error());
  } else {
    req.body = std::move(*body);
  }
  req.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  req.bearerToken = std::string(token);
  return currentClient(ctx)->send(req);
}

}  // namespace

NewCertResult selfRegisterCertResult(const RegistrationContext& ctx, std::string_view name,
                                     std::string_view scheme, std::string_view endPoint) {
  auto r =
      uploadCertificate(ctx, "/selfRegisterCert", name, scheme, endPoint, "", "selfRegisterCert");
  if (!r || r->status != 200) {
    ctx.logger->error("selfRegisterCert - Failed to reach the webserver {}{} with err {}", scheme,
                      endPoint, errorText(r));
  } else {
    ctx.logger->debug(
        "selfRegisterCert - Send the certificate of the component {} successfully to webserver {}",
        name, endPoint);
  }
  // Any HTTP answer fills status and reply, also one that is not 200, so the caller can show the
  // webserver's own words. Without an answer the result keeps its initial values.
  NewCertResult res;
  if (r) {
    res.status = r->status;
    res.reply = std::string(trimSpace(r->body));
  }
  return res;
}

std::string selfRegisterCert(const RegistrationContext& ctx, std::string_view name,
                             std::string_view scheme, std::string_view endPoint) {
  // Drops the status: the caller cannot tell an error page from a success by this text alone.
  return selfRegisterCertResult(ctx, name, scheme, endPoint).reply;
}

NewCertResult selfRegisterNewCert(const RegistrationContext& ctx, std::string_view name,
                                  std::string_view scheme, std::string_view endPoint,
                                  std::string_view token) {
  auto r = uploadCertificate(ctx, "/selfRegisterNewCert", name, scheme, endPoint, token,
                             "selfRegisterNewCert");
  NewCertResult res;
  if (r) {
    res.status = r->status;
    res.reply = std::string(trimSpace(r->body));
  }
  if (!r || r->status != 200) {
    // The general advice is built once for both places: the output stream gets it alone, and the
    // log line adds the actual cause. A null `out` skips the stream.
    std::string text = fmt::format(
        "selfRegisterNewCert - Failed to reach the webserver {}{}. Make sure it is up and running "
        "and that the provided token is correct.",
        scheme, endPoint);
    if (ctx.out != nullptr) *ctx.out << text << std::flush;
    ctx.logger->error("{} Error: {}", text, errorText(r));
  } else {
    ctx.logger->debug(
        "selfRegisterNewCert - Send the certificate of the component {} successfully to webserver "
        "{}",
        name, endPoint);
  }
  return res;
}

// Returns the trimmed reply of a 200 answer. Every other outcome gives an empty text, and so does
// a 200 with an empty body. ctx.client must not be null here, since the holder is used without a
// check.
std::string pingWebserver(RegistrationContext& ctx, std::string_view endPoint) {
  const auto started = std::chrono::steady_clock::now();
  auto client = initRestClientBrowser(ctx.outbound);
  // The reachability client replaces the published one and is not put back afterwards, so later
  // requests through this holder use its limits too.
  ctx.client->set(client);
  ctx.logger->off();
  std::string scheme = ctx.outbound.https ? "https://" : "http://";
  auto r = getPing(*client, scheme, endPoint);
  std::string reply;
  if (!r || r->status != 200) {
    ctx.logger->error("pingWebserver - Failed to reach the webserver {}{} with err {}", scheme,
                      endPoint, errorText(r));
  } else {
    reply = std::string(trimSpace(r->body));
  }
  ctx.logger->trace(
      "==> pingWebserver {:.6f}s",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return reply;
}

// Only describes the request, without sending it, so the same one can be given to any sender;
// getPing is the blocking way.
Request pingRequest(std::string_view scheme, std::string_view endPoint) {
  Request req;
  req.method = "GET";
  req.url = baseUrl(scheme, endPoint) + "/ping";
  req.headers.push_back({"Content-Type", "application/json"});
  return req;
}

Request discoveryDataFileRequest(std::string_view scheme, std::string_view endPoint,
                                 std::string_view name, std::string_view ip, std::string body) {
  Request req;
  req.method = "POST";
  // Both parts are escaped as separate segments. Name "db 1" and address "fe80::1" give
  // "/discoveryDataFile/pelorin/db%201/fe80::1", as the colon is among the characters kept.
  req.url = baseUrl(scheme, endPoint) + "/discoveryDataFile/pelorin/" + pathEscape(name) + "/" +
            pathEscape(ip);
  req.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  req.body = std::move(body);
  return req;
}

// Same shape as the discovery request, but the path names only the component and carries no
// address.
Request alertsDataFileRequest(std::string_view scheme, std::string_view endPoint,
                              std::string_view name, std::string body) {
  Request req;
  req.method = "POST";
  req.url = baseUrl(scheme, endPoint) + "/alertsDataFile/pelorin/" + pathEscape(name);
  req.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  req.body = std::move(body);
  return req;
}

// Blocks the calling thread through all retries and waits of the given client. A status other than
// 200 is still a response, which the caller has to check.
std::expected<Response, TransportError> getPing(const Client& client, std::string_view scheme,
                                                std::string_view endPoint) {
  return client.send(pingRequest(scheme, endPoint));
}

std::expected<Response, TransportError> postDiscoveryDataFile(
    const Client& client, std::string_view scheme, std::string_view endPoint, std::string_view name,
    std::string_view ip, std::string body) {
  // The body is moved through to the request, so a large data file is not copied on the way.
  return client.send(discoveryDataFileRequest(scheme, endPoint, name, ip, std::move(body)));
}

std::expected<Response, TransportError> postAlertsDataFile(const Client& client,
                                                           std::string_view scheme,
                                                           std::string_view endPoint,
                                                           std::string_view name,
                                                           std::string body) {
  return client.send(alertsDataFileRequest(scheme, endPoint, name, std::move(body)));
}

}  // namespace ardentis::registration
