#pragma once
// The certificate routes: the agent's certificate for download, peer certificates received into
// the certificates folder, the two rebuilds of the shared outbound client's trusted roots, and an
// upload of the agent's certificate to a webserver on request.
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

void getCert(Agent& agent, Context& ctx);
void getCertFile(Agent& agent, Context& ctx);
void reloadCertificates(Agent& agent, Context& ctx);
void apiReloadCertificatesFolder(Agent& agent, Context& ctx);
void getNewCert(Agent& agent, Context& ctx);

}  // namespace ardentis::api
