#pragma once
// The routes through which the webserver manages the stored integrator endpoint list and checks
// that the integrators answer.
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

void handleCreateJWT4EndPoint(Agent& agent, Context& ctx);     // POST /createJWT
void handleUpdateJWT4EndPoint(Agent& agent, Context& ctx);     // POST /updateJWT
void handleDeleteAllJWT4EndPoint(Agent& agent, Context& ctx);  // DELETE /deleteJWT
// POST /checkConnectIntegrators: the checks run on the delivery engine (at most 32 at once, the
// rest in turn) and the reply is deferred until the last one has ended, so no worker waits on an
// integrator.
void checkConnectIntegrators(Agent& agent, Context& ctx);
void delJWTData(Agent& agent, Context& ctx);  // POST /delJWTData

}  // namespace ardentis::api
