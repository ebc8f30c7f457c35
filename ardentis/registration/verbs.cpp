#include "ardentis/registration/verbs.h"

#include <filesystem>
#include <ostream>

#include "ardentis/log/logger.h"
#include "ardentis/registration/host.h"

namespace ardentis::registration {

namespace {

constexpr std::string_view kManualCopy =
    "You need to copy this component certificate manually on the webserver certificates folder.";
constexpr std::string_view kMakeSure =
    "Make sure that component can reach the Webserver API endpoint.";
constexpr std::string_view kNeedToken = "You need to provide a JWT token to perform this action.";
// Compared byte for byte with the trimmed ping reply, so the same JSON with a space after the
// colon would count as unreachable.
constexpr std::string_view kPong = R"({"message":"pong"})";

// A missing key and an empty value look the same to the caller.
std::string cfg(const ConfigValues& c, std::string_view key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

void statusLine(std::ostream& out, const SelfRegisterResult& r) {
  out << fmt::format("\n=> self pre-registering ardentis {} at the webserver: {} / status: {}\n",
                     r.name, r.endPoint, r.status);
}

// The certificate step: only after an accepted registration in "https://" mode.
std::string certificateStep(RegistrationContext& ctx, const SelfRegisterResult& r) {
  // An empty result means no upload was attempted. Callers compare with "Success", so a skipped
  // step and a refused upload take the same branch.
  if (r.status != "Success" || r.scheme != "https://") return {};
  std::string certStatus = selfRegisterCert(ctx, r.name, r.scheme, r.endPoint);
  *ctx.out << fmt::format("\n=> self pre-registering certificate status: {}\n", certStatus);
  return certStatus;
}

void manualCopy(RegistrationContext& ctx) {
  *ctx.out << kManualCopy << "\n";
  ctx.logger->error("{}", kManualCopy);
}

void makeSure(RegistrationContext& ctx) {
  *ctx.out << kMakeSure << "\n";
  ctx.logger->error("{}", kMakeSure);
}

// The reply text matters only for status 200 or 201. Any other status, including 0 for no
// response, takes the error branch.
void reportNewCert(RegistrationContext& ctx, const NewCertResult& r) {
  std::ostream& out = *ctx.out;
  if (r.status == 200 || r.status == 201) {
    if (r.reply == "Success") {
      out << "\n=> SUCCESS: To enabled communication between this component and the webserver, "
             "you need to update that component IP/port number and reload the webserver's "
             "certificates store.";
    } else {
      out << "\n=> You need to copy this component certificate manually on the webserver "
             "certificates folder.\n=> To enabled communication between this component and the "
             "webserver, you need to update that component IP/port number and reload the "
             "webserver's certificates store.";
    }
  } else {
    out << "\n=> ERROR: sending new self-signed certificate failed with error: " << r.reply;
  }
  // None of these messages ends in a newline, so the flush is what pushes them out at once.
  out << std::flush;
}

}  // namespace

bool checkEndPointArg(std::string_view arg, std::ostream& out, Logger& logger) {
  auto colon = arg.find(':');
  if (colon != std::string_view::npos && IsValidIP(arg.substr(0, colon))) return true;
  std::string text = fmt::format(
      "Webserver endPoint '{}' is not valid: Should be of type <ipAddress>:<portNumber>.", arg);
  out << text << "\n";
  logger.info("{}", text);
  return false;
}

void verbInstall(RegistrationContext& ctx, const ConfigValues& config,
                 const std::vector<std::string>& args, const ServiceHooks& hooks) {
  *ctx.out << fmt::format("Installation directory: {}.\n", ctx.outbound.installDir.string());
  if (hooks.initstart) hooks.initstart();
  if (args.empty()) {
    SelfRegisterResult r = selfRegister(ctx, config, "");
    statusLine(*ctx.out, r);
    certificateStep(ctx, r);
    // Without an argument the service is installed whatever status the registration returned; with
    // one, only "Success" leads here.
    if (hooks.installService) hooks.installService();
    return;
  }
  if (!checkEndPointArg(args[0], *ctx.out, *ctx.logger)) return;
  SelfRegisterResult r = selfRegister(ctx, config, args[0]);
  statusLine(*ctx.out, r);
  if (r.status == "Success") {
    if (r.scheme == "https://") {
      if (certificateStep(ctx, r) != "Success") manualCopy(ctx);
    }
    if (hooks.installService) hooks.installService();
  } else if (r.status == "Failed") {
    // A reply that is neither "Success" nor "Failed" gets no hint, since the status line has
    // already shown it.
    makeSure(ctx);
  }
}

void verbRegister(RegistrationContext& ctx, const ConfigValues& config,
                  const std::vector<std::string>& args, const ServiceHooks& hooks) {
  if (hooks.stopService) hooks.stopService();
  if (hooks.initstart) hooks.initstart();
  if (args.empty()) {
    SelfRegisterResult r = selfRegister(ctx, config, "");
    statusLine(*ctx.out, r);
    if (certificateStep(ctx, r) != "Success") manualCopy(ctx);
    return;
  }
  if (!checkEndPointArg(args[0], *ctx.out, *ctx.logger)) return;
  SelfRegisterResult r = selfRegister(ctx, config, args[0]);
  statusLine(*ctx.out, r);
  std::string certStatus;
  if (r.status == "Success") {
    if (r.scheme == "https://") {
      certStatus = certificateStep(ctx, r);
      if (certStatus != "Success") manualCopy(ctx);
    }
  } else {
    makeSure(ctx);
  }
  // certStatus is filled only by the upload above, so the service starts only after the webserver
  // accepted the certificate.
  if (certStatus == "Success" && hooks.startService) hooks.startService();
}

void verbMigrate(RegistrationContext& ctx, const ConfigValues& config,
                 const std::vector<std::string>& args, const ServiceHooks& hooks) {
  if (hooks.stopService) hooks.stopService();
  // The old certificate is removed before initRestClient runs, so that the client is built without
  // it.
  const auto certPath = agentCertificatePath(ctx.outbound.installDir);
  std::error_code ec;
  // remove returns false without an error when the file does not exist, so the debug line appears
  // only for a file that was really deleted.
  if (std::filesystem::remove(certPath, ec)) {
    ctx.logger->debug("done deleting file {}", certPath.string());
  }
  auto client = initRestClient(ctx.outbound, *ctx.logger);
  // The fatal line ends the process, which is why the client can be dereferenced right after it.
  if (!client) ctx.logger->fatalText(client.error());
  ctx.client->set(*client);

  if (args.empty()) {
    *ctx.out << kNeedToken << std::flush;
    ctx.logger->error("{}", kNeedToken);
    return;
  }
  const std::string scheme = ctx.outbound.https ? "https://" : "http://";
  // A single argument is the token, with the end point taken from the configuration. Two arguments
  // are the end point, then the token.
  if (args.size() == 1) {
    const std::string& token = args[0];
    if (token.empty()) return;
    const std::string endPoint = cfg(config, "webserver");
    std::string reply = pingWebserver(ctx, endPoint);
    if (ctx.outbound.https && reply == kPong) {
      reportNewCert(ctx, selfRegisterNewCert(ctx, cfg(config, "name"), scheme, endPoint, token));
    }
    return;
  }
  const std::string& endPoint = args[0];
  const std::string& token = args[1];
  if (!checkEndPointArg(endPoint, *ctx.out, *ctx.logger)) return;
  if (token.empty()) {
    *ctx.out << kNeedToken << std::flush;
    ctx.logger->error("{}", kNeedToken);
    return;
  }
  // The ping also swaps the shared client and switches logging off, so it has to come after the
  // argument checks that still log their refusals.
  std::string reply = pingWebserver(ctx, endPoint);
  if (reply != kPong) {
    makeSure(ctx);
    return;
  }
  if (ctx.outbound.https) {
    reportNewCert(ctx, selfRegisterNewCert(ctx, cfg(config, "name"), scheme, endPoint, token));
  }
}

}  // namespace ardentis::registration
