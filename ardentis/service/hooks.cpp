#include "ardentis/service/hooks.h"

#include <unistd.h>

#include <array>

#include "ardentis/api/routes.h"

namespace ardentis {

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

ServiceHooks defaultServiceHooks() {
  ServiceHooks hooks;
  hooks.serveAPI = api::serveAPI;
  // Registration with the webserver is not wired in yet: report the webserver as unreachable so
  // that the verbs take their "Failed" paths.
  hooks.selfRegister = [](Agent& agent, const Config& config, const std::string& endPoint) {
    return SelfRegisterResult{
        .status = "Failed",
        .name = config.name.empty() ? hostName() : config.name,
        .scheme = agent.httpMode,
        .endPoint = endPoint.empty() ? config.webserver : endPoint,
    };
  };
  hooks.selfRegisterCert = [](Agent&, const std::string&, const std::string&, const std::string&) {
    return std::string("Failed");
  };
  hooks.pingWebserver = [](Agent&, const std::string&) { return std::string(); };
  hooks.selfRegisterNewCert = [](Agent&, const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
    return CertUploadResult{0, "webserver client not available"};
  };
  return hooks;
}

}  // namespace ardentis
