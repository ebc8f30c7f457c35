/*
 * Maps webserver requests onto calls into the agent's store and the notify module, then turns the
 * outcome into a status and a text. Creating and updating share notify::storeEndPointTokens, whose
 * empty result means success and whose non-empty result goes into the 500 reply. Those routes work
 * on the "discovery"/"jwt" entries, while delJWTData clears "monitor"/"jwt". The connect check is
 * the one handler that may return before its reply is sent.
 */
#include "ardentis/api/integrators.h"

#include "ardentis/agent.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/notify/notify.h"
#include "ardentis/store/store.h"
#include "common/json_writer.h"

namespace ardentis::api {

namespace {

// Going through the writer quotes and escapes the text, so a failure text holding quotes still
// gives a valid JSON body.
std::string jsonString(std::string_view text) {
  common::JsonWriter w;
  w.value(text);
  return w.take();
}

}  // namespace

void handleCreateJWT4EndPoint(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleCreateJWT4EndPoint");
  auto failed = notify::storeEndPointTokens(agent, ctx.body(), "handleCreateJWT4EndPoint",
                                            "created", "create");
  if (failed.empty()) {
    ctx.json(200, jsonString("Created new JWT token for endPoint"));
  } else {
    ctx.json(500, jsonString("Created JWT tokens with failure " + failed));
  }
}

void handleUpdateJWT4EndPoint(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleUpdateJWT4EndPoint");
  // The old entries go first, so one that is missing from the new body does not survive. A failed
  // clear returns here, before anything new is stored.
  if (auto st = agent.store.deleteAllKeys("discovery", "jwt"); !st) {
    agent.logger.error("handleUpdateJWT4EndPoint - Could not delete all the JWT tokens");
    ctx.json(520, jsonString("Could not delete all the JWT tokens"));
    return;
  }
  agent.logger.debug("handleUpdateJWT4EndPoint - Successfully delete all the JWT tokens");
  auto failed = notify::storeEndPointTokens(agent, ctx.body(), "handleUpdateJWT4EndPoint",
                                            "updated", "update");
  if (failed.empty()) {
    ctx.json(200, jsonString("Updated JWT tokens"));
  } else {
    ctx.json(500, jsonString("Updated JWT tokens with failure " + failed));
  }
}

void handleDeleteAllJWT4EndPoint(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleDeleteAllJWT4EndPoint");
  if (auto st = agent.store.deleteAllKeys("discovery", "jwt"); !st) {
    agent.logger.error("handleDeleteAllJWT4EndPoint - Could not delete all the JWT tokens");
    ctx.json(520, jsonString("Could not delete all the JWT tokens"));
    return;
  }
  ctx.json(200, jsonString("handleDeleteAllJWT4EndPoint - Successfully delete all the JWT tokens"));
}

void checkConnectIntegrators(Agent& agent, Context& ctx) {
  // Shared ownership lets the callback below keep the timer alive after this function has
  // returned.
  auto tt = std::make_shared<TimeTrack>(agent.logger, "==> checkConnectIntegrators");
  auto checks = notify::IntegratorChecks::prepare(agent, ctx.body());
  // With nothing left to run the answer is already known, so the reply is sent at once and not
  // deferred.
  if (!checks.pending()) {
    ctx.text(200, checks.answer());
    return;
  }
  checks.run([reply = ctx.deferReply(), tt](std::string page) mutable {
    tt.reset();  // the handler's timing line, written before its reply leaves
    reply(Reply{200, std::string(kTextType), std::move(page), {}});
  });
}

void delJWTData(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> delJWTData");
  if (auto st = agent.store.deleteAllKeys("monitor", "jwt"); !st) {
    agent.logger.error("delJWTData - Could not delete hist data: {}", st.error().message);
    ctx.text(500, "delJWTData : Could not delete hist data");
    return;
  }
  ctx.text(200, "JWT entries deleted");
}

}  // namespace ardentis::api
