#include "ardentis/service/hooks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

#include "ardentis/api/secret.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/rotating_file.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"

namespace ardentis {
namespace {

// The process-wide objects built at package start-up. Owned by the hooks (which live as long as
// the process's command-line stage), reached through the Agent.
struct Runtime {
  Runtime(const std::string& installDir, Logger& logger, const common::Clock& clock)
      : store(installDir, logger, clock) {}
  store::Store store;
  settings::SettingsHolder settings;
  api::KeyHolder keyEncryption;
};

}  // namespace

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

ServiceHooks defaultServiceHooks() {
  ServiceHooks hooks;
  auto runtime = std::make_shared<std::unique_ptr<Runtime>>();
  hooks.packageStartup = [runtime](Agent& agent) {
    // A tree or key pair that cannot be made leaves the agent unusable: end at once (the folder
    // case without a message, the key-pair case after its own log line).
    if (auto dirs = service::createDir(agent.installDir); !dirs) std::exit(1);
    if (auto keys = service::genRSA256KeyPair(agent.installDir, *agent.logger); !keys) {
      std::exit(1);
    }
    static const common::SystemClock systemClock;
    const common::Clock& clock = agent.clock ? *agent.clock : systemClock;
    *runtime = std::make_unique<Runtime>(agent.installDir, *agent.logger, clock);
    agent.store = &(*runtime)->store;
    agent.settings = &(*runtime)->settings;
    agent.keyEncryption = &(*runtime)->keyEncryption;
  };
  hooks.initstart = [](Agent& agent, const Config& config) {
    if (!agent.store || !agent.settings || !agent.keyEncryption) return;
    service::InitialUsers users;
    users.adminPassword = config.initialAdminPassword;
    users.adminXMVPassword = config.initialAdminXMVPassword;
    if (!config.initialAdminEmail.empty()) users.adminEmail = config.initialAdminEmail;
    if (!config.initialAdminXMVEmail.empty()) users.adminXMVEmail = config.initialAdminXMVEmail;
    service::InitHooks steps;
    steps.openLogFile = [&agent](const settings::Settings& s) {
      RotatingFileOptions opts;
      opts.filename = agent.installDir + "/log/pelorin.log";
      opts.maxSizeMB = s.maxSize;
      auto toInt = [](int64_t v) {
        return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
      };
      opts.maxBackups = toInt(s.maxBackups);
      opts.maxAgeDays = toInt(s.maxAge);
      opts.compress = s.logCompress;
      opts.clock = agent.clock;
      agent.logger->setSink(std::make_unique<RotatingFileSink>(std::move(opts)));
    };
    // The outbound client and the schedulers are wired here as their subsystems land.
    auto result = service::initstart(agent, users, steps);
    if (!result && result.error().fatal)
      agent.logger->fatal("initstart - {}", result.error().message);
  };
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
