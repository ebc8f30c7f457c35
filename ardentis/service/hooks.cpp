#include "ardentis/service/hooks.h"

#include <unistd.h>

#include <array>

#include "ardentis/api/secret.h"
#include "ardentis/log/logger.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"

namespace ardentis {

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

namespace {

// initstart builds the shared client; a verb that reaches registration without one (initstart
// not wired or returned early) builds it here, which in https mode also makes the certificate.
void ensureClient(Agent& agent) {
  if (agent.outbound->client.get()) return;
  auto client = registration::initRestClient(agent.outbound->settings, *agent.logger);
  if (!client) agent.logger->fatalText(client.error());
  agent.outbound->client.set(*client);
}

// The registration context of the agent: the settings record is encrypted with the installation
// key and written to "discovery"/"setting"/"setting"; the channel values come from the working
// settings.
registration::RegistrationContext contextOf(Agent& agent) {
  auto ctx = registration::registrationContext(*agent.outbound, *agent.logger);
  if (agent.settings != nullptr) {
    auto s = agent.settings->get();
    ctx.working = {s->slackChannel, s->slackToken, s->teamsWebhook, s->pagerDutyAPIKey};
  }
  if (!ctx.storeSettingsRecord && agent.store != nullptr && agent.keyEncryption != nullptr) {
    store::Store* st = agent.store;
    api::KeyHolder* key = agent.keyEncryption;
    ctx.storeSettingsRecord = [st,
                               key](const std::string& record) -> std::expected<void, std::string> {
      auto enc = api::encrypt(record, key->get());
      if (!enc) return std::unexpected(enc.error());
      auto db = st->getDB("discovery");
      if (!db) return std::unexpected(db.error().message);
      auto done = (*db)->update([&](store::Tx& tx) -> store::Status {
        auto bucket = tx.createBucketIfMissing("setting");
        if (!bucket) return std::unexpected(bucket.error());
        return bucket->put("setting", *enc);
      });
      if (!done) return std::unexpected(done.error().message);
      return {};
    };
  }
  return ctx;
}

}  // namespace

ServiceHooks defaultServiceHooks() {
  ServiceHooks hooks;
  // Registration with the webserver goes through the agent's outbound side. Without one (a test
  // Agent) the webserver counts as unreachable, so the verbs take their "Failed" paths.
  hooks.selfRegister = [](Agent& agent, const Config& config, const std::string& endPoint) {
    if (agent.outbound == nullptr || agent.logger == nullptr) {
      return SelfRegisterResult{
          .status = "Failed",
          .name = config.name.empty() ? hostName() : config.name,
          .scheme = agent.httpMode,
          .endPoint = endPoint.empty() ? config.webserver : endPoint,
      };
    }
    ensureClient(agent);
    auto ctx = contextOf(agent);
    auto r = registration::selfRegister(ctx, config, endPoint);
    return SelfRegisterResult{r.status, r.name, r.scheme, r.endPoint};
  };
  hooks.selfRegisterCert = [](Agent& agent, const std::string& name, const std::string& scheme,
                              const std::string& endPoint) {
    if (agent.outbound == nullptr || agent.logger == nullptr) return std::string("Failed");
    ensureClient(agent);
    auto ctx = contextOf(agent);
    return registration::selfRegisterCert(ctx, name, scheme, endPoint);
  };
  hooks.initRestClient = [](Agent& agent) {
    if (agent.outbound == nullptr || agent.logger == nullptr) return;
    auto client = registration::initRestClient(agent.outbound->settings, *agent.logger);
    if (!client) agent.logger->fatalText(client.error());
    agent.outbound->client.set(*client);
  };
  hooks.pingWebserver = [](Agent& agent, const std::string& endPoint) {
    if (agent.outbound == nullptr || agent.logger == nullptr) return std::string();
    auto ctx = contextOf(agent);
    return registration::pingWebserver(ctx, endPoint);
  };
  hooks.selfRegisterNewCert = [](Agent& agent, const std::string& name, const std::string& scheme,
                                 const std::string& endPoint, const std::string& token) {
    if (agent.outbound == nullptr || agent.logger == nullptr)
      return CertUploadResult{0, "webserver client not available"};
    ensureClient(agent);
    auto ctx = contextOf(agent);
    auto r = registration::selfRegisterNewCert(ctx, name, scheme, endPoint, token);
    return CertUploadResult{static_cast<int>(r.status), r.reply};
  };
  return hooks;
}

}  // namespace ardentis
