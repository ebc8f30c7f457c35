/*
 * Thin route handlers: each hands its request to the registration or download code and turns the
 * result into a status and a text. A received certificate goes through a name check, a write to
 * disk and then a reload, and a failed step ends the request before the next one. The handlers
 * keep no state of their own; the reloads work on the outbound client held by the agent.
 */
#include "ardentis/api/certificates.h"

#include <filesystem>

#include "ardentis/agent.h"
#include "ardentis/api/download.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/registration/certificate.h"
#include "ardentis/registration/outbound.h"
#include "ardentis/registration/registration.h"
#include "common/json_writer.h"

namespace ardentis::api {

namespace {

// Gives an empty string when the claims are no object, or "group" is missing or not a string. An
// empty group never equals "admin", so such a token is refused.
std::string groupOf(const Context& ctx) {
  const auto& claims = ctx.claims();
  if (claims.is_object())
    if (auto it = claims.find("group"); it != claims.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

}  // namespace

void getCert(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> getCert");
  const auto path = registration::certificatesFolder(agent.installDir) / "pelorin.pem";
  sendAttachment(ctx, path.string(), "pelorin.pem", "Certficate file Not Found");
}

void getCertFile(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> getCertFile");
  Logger& log = agent.logger;
  const std::string name(ctx.param("filename"));
  // The name comes from the request, so it is checked before it reaches the disk. A refused name
  // is shown in its JSON-quoted form, which keeps a line break in it from splitting the log line.
  if (auto bad = registration::checkCertFileName(name)) {
    std::string shown;
    common::appendJsonString(shown, name);
    log.error("getCertFile - refused file name {}: {}", shown, *bad);
    return ctx.text(400, "Invalid file name: " + shown);
  }
  log.debug("getCertFile - writing cert file {}", name);
  // The error detail goes to the log only; the caller gets a fixed text.
  if (auto w = registration::writeCertFile(agent.outbound.settings, name, ctx.body()); !w) {
    log.error("getCertFile - could not write cert file {}: {}", name, w.error());
    return ctx.text(500, "Could not write the certificate file");
  }
  // Must follow the write, so that the reload finds the new file in the folder.
  registration::reloadCertificates(agent.outbound.client, agent.outbound.settings, log,
                                   registration::ReloadCaller::getCertFile);
  ctx.reply().status = 200;  // no body
}

void reloadCertificates(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> reloadCertificates");
  // Both outcomes answer 200, so a caller can tell a missing folder from success by the body
  // alone.
  if (!registration::reloadCertificates(agent.outbound.client, agent.outbound.settings,
                                        agent.logger,
                                        registration::ReloadCaller::reloadCertificates)) {
    const auto folder = registration::certificatesFolder(agent.outbound.settings.installDir);
    return ctx.text(200, "The certificates folder " + folder.string() + " is missing");
  }
  ctx.text(200, "success");
}

void apiReloadCertificatesFolder(Agent& agent, Context& ctx) {
  TimeTrack outer(agent.logger, "==> apiReloadCertificates");
  TimeTrack inner(agent.logger, "==> apiReloadCertificatesFolder");
  const std::string group = groupOf(ctx);
  if (group != "admin") {
    agent.logger.error(
        "apiReloadCertificatesFolder - [{}][{}] You don't have the rights to perform this action",
        ctx.userName(), group);
    return ctx.text(401, codeMessage(401, "You don't have the rights to perform this action"));
  }
  // Here a failed reload gives 500 with the error's own text.
  if (auto r = registration::apiReloadCertificatesFolder(agent.outbound.client,
                                                         agent.outbound.settings, agent.logger);
      !r)
    return ctx.text(500, codeMessage(500, r.error()));
  ctx.text(200, codeMessage(200, "Success reloading certificates folder"));
}

void getNewCert(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> getNewCert");
  auto rctx = registration::registrationContext(agent.outbound, agent.logger);
  // Any upload status but 200 becomes 502 for the caller, whatever the webserver answered.
  auto r = registration::selfRegisterCertResult(rctx, ctx.param("name"), agent.httpMode,
                                                ctx.param("webserverEP"));
  // The upload's outcome is logged by the upload itself; the caller learns it from the status.
  if (r.status != 200) return ctx.text(502, "certificate file not sent");
  ctx.text(200, "certificate file sent");
}

}  // namespace ardentis::api
