/*
 * Turns the command line into one action on the agent and its service, and holds the body that the
 * service runs. agentMain prepares the runtime folders, configuration, agent and service manager
 * in that order, then passes the arguments and a VerbContext to dispatchVerb, which runs them
 * through a short-lived Verbs object. Outcomes reach the operator as printed and logged lines, not
 * as an exit status. Program runs the service body on one thread, which may start a second for the
 * scheduled task, and Stop ends them in that order. When started as root with a run user
 * configured, agentMain also hands over the state files, and for service-body verbs drops
 * privileges before dispatching.
 */
#include "ardentis/service/cli.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ardentis/log/logger.h"
#include "ardentis/registration/host.h"
#include "ardentis/registration/registration.h"
#include "ardentis/service/initstart.h"
#include "ardentis/service/privilege.h"
#include "ardentis/service/runtime.h"
#include "common/clock.h"

namespace ardentis {
namespace {

namespace fs = std::filesystem;

// Compared with the whole reply text, so even a reply that differs only in spacing counts as no
// pong.
constexpr std::string_view kPong = R"({"message":"pong"})";
constexpr std::string_view kNeedToken = "You need to provide a JWT token to perform this action.";
constexpr std::string_view kReachWebserver =
    "Make sure that component can reach the Webserver API endpoint.";
constexpr std::string_view kCopyCertificate =
    "You need to copy this component certificate manually on the webserver certificates folder.";

// Carries out one verb. It keeps references to the context and its logger, so the VerbContext must
// outlive it. Verbs without a service manager still work as far as they can, because access to it
// goes through manager().
class Verbs {
 public:
  explicit Verbs(VerbContext& c) : c_(c), log_(c.agent.logger) {}

  // An unknown verb, or none, runs the service like "run" does, but with the other log wording.
  // Returns 0 even when the verb failed, so a script must read the output to learn the outcome.
  int dispatch(const std::vector<std::string>& args) {
    std::string verb = args.empty() ? "" : args[0];
    // Without arguments begin() + 1 would step past the end, so an empty range is built instead.
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (verb == "help") {
      help();
    } else if (verb == "run") {
      run(true);
    } else if (verb == "start") {
      simple("start", "started", [&] { return manager(&ServiceManager::start); });
    } else if (verb == "stop") {
      simple("stop", "stopped", [&] { return manager(&ServiceManager::stop); });
    } else if (verb == "restart") {
      simple("restart", "restarted", [&] { return manager(&ServiceManager::restart); });
    } else if (verb == "install") {
      install(rest);
    } else if (verb == "register") {
      registerVerb(rest);
    } else if (verb == "migrate") {
      migrate(rest);
    } else if (verb == "uninstall") {
      uninstall();
    } else {
      run(false);
    }
    std::fflush(c_.out);
    return 0;
  }

 private:
  // The format is checked at compile time and must be a constant, which is why run-time text is
  // passed as an argument to "{}".
  template <typename... Args>
  void print(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print(c_.out, f, std::forward<Args>(args)...);
  }

  // Takes a member function pointer so that one place handles the absent manager: the error from
  // creating it is then returned as if the operation itself had failed, and callers report both
  // alike.
  ServiceStatus manager(ServiceStatus (ServiceManager::*op)()) {
    if (!c_.manager) return std::unexpected(c_.managerError);
    return (c_.manager->*op)();
  }

  void help() {
    print("Kelvoran ardentis - version {}\n", kVersion);
    print("{}", kServiceDescription);
    print("\n");
    print("=== Usage:\n");
    print("\thelp: to display this help usage\n");
    print(
        "\tuninstall: to uninstall the component from the Windows service. ardentis.exe "
        "uninstall\n");
    print(
        "\tinstall: to install the component as a Windows service. ardentis.exe install "
        "<webserver_ip>:<webserver_api_port>\n");
    print(
        "\tregister: to register the component to the webserver. ardentis.exe register "
        "<webserver_ip>:<webserver_api_port>\n");
    print(
        "\tmigrate: to migrate the component to a new IP address. ardentis.exe migrate "
        "<webserver_ip>:<webserver_api_port> <webserver_api_token>\n");
    print("\trun: to run the component as a Windows process. ardentis.exe run\n");
    print("\tstart: to start the component as a Windows service. ardentis.exe start\n");
    print("\tstop: to stop the component as a Windows service. ardentis.exe stop\n");
    print("\trestart: to restart the component as a Windows service. ardentis.exe restart\n");
  }

  // Blocks for as long as the service runs. namedVerb only selects the wording of the failure line
  // in the log.
  void run(bool namedVerb) {
    print("Running from directory: {}.\n", c_.agent.installDir);
    // Flushed now because the call below may not return for a long time, and buffered output would
    // stay unseen until then.
    std::fflush(c_.out);
    ServiceStatus result;
    if (c_.manager) {
      result = c_.manager->run(c_.program);
    } else {
      // Running in the foreground needs no service manager.
      TerminationSignalWaiter waiter;
      result = c_.program.Start();
      // Start only launches the body thread and returns, so this thread has to wait for a
      // termination signal before Stop joins the body.
      if (result) {
        waiter.wait();
        result = c_.program.Stop();
      }
    }
    if (!result) {
      print("Failed to run service '{}': {}.\n", kDisplayName, result.error());
      if (namedVerb) {
        log_.error("Failed to run '{}': {}.", kDisplayName, result.error());
      } else {
        log_.error("Failed to run service '{}': {}.", kDisplayName, result.error());
      }
      return;
    }
    print("Service '{}' run.\n", kDisplayName);
    log_.info("Service '{}' run.", kDisplayName);
  }

  // start, stop, restart
  template <typename Op>
  void simple(std::string_view what, std::string_view done, Op op) {
    // The operation is passed in as a callable and runs only here, so its result and both messages
    // stay together. With "stop" and "stopped" a success prints "Service '...' stopped." and a
    // failure "Failed to stop service '...'".
    auto result = op();
    if (!result) {
      print("Failed to {} service '{}': {}.\n", what, kDisplayName, result.error());
      log_.error("Failed to {} '{}': {}.", what, kDisplayName, result.error());
      return;
    }
    print("Service '{}' {}.\n", kDisplayName, done);
    log_.info("Service '{}' {}.", kDisplayName, done);
  }

  bool checkEndPoint(const std::string& endPoint) {
    if (isValidEndPoint(endPoint)) return true;
    print("Webserver endPoint '{}' is not valid: Should be of type <ipAddress>:<portNumber>.\n",
          endPoint);
    log_.info("Webserver endPoint '{}' is not valid: Should be of type <ipAddress>:<portNumber>.",
              endPoint);
    return false;
  }

  // Hooks are optional: an unset one is skipped here and in the steps below, as calling an empty
  // std::function would throw.
  void initstart() {
    if (c_.hooks.initstart) c_.hooks.initstart(c_.agent, c_.config);
  }

  // An empty end point stands for "none given on the command line". The end point printed is the
  // one in the result, not the argument.
  SelfRegisterResult selfRegister(const std::string& endPoint) {
    SelfRegisterResult r;
    if (c_.hooks.selfRegister) r = c_.hooks.selfRegister(c_.agent, c_.config, endPoint);
    print("\n=> self pre-registering ardentis {} at the webserver: {} / status: {}\n", r.name,
          r.endPoint, r.status);
    return r;
  }

  // Gives an empty status when no hook is set. Callers compare with "Success", so that counts as
  // not accepted.
  std::string certificateStep(const SelfRegisterResult& r) {
    std::string status;
    if (c_.hooks.selfRegisterCert) {
      status = c_.hooks.selfRegisterCert(c_.agent, r.name, r.scheme, r.endPoint);
    }
    print("\n=> self pre-registering certificate status: {}\n", status);
    return status;
  }

  void copyCertificateMessage() {
    print("{}\n", kCopyCertificate);
    log_.error("{}", kCopyCertificate);
  }

  void reachWebserverMessage() {
    print("{}\n", kReachWebserver);
    log_.error("{}", kReachWebserver);
  }

  void installService() {
    print("You are running on Windows\n");
    auto result = manager(&ServiceManager::install);
    if (!result) {
      print("Failed to install service '{}': {}.\n", kDisplayName, result.error());
      log_.error("Failed to install '{}': {}.", kDisplayName, result.error());
      return;
    }
    print("Service '{}' installed.\n", kDisplayName);
    log_.info("Service '{}' installed.", kDisplayName);
  }

  // Without an end point the service is installed whatever the registration gave. With one,
  // installation needs a successful registration, but a refused certificate only adds the advice
  // to copy it by hand.
  void install(const std::vector<std::string>& args) {
    print("Installation directory: {}.\n", c_.agent.installDir);
    initstart();
    if (args.empty()) {
      auto r = selfRegister("");
      if (r.status == "Success" && r.scheme == "https://") certificateStep(r);
      installService();
      return;
    }
    if (!checkEndPoint(args[0])) return;
    auto r = selfRegister(args[0]);
    if (r.status == "Success") {
      if (r.scheme == "https://") {
        if (certificateStep(r) != "Success") copyCertificateMessage();
      }
      installService();
    } else if (r.status == "Failed") {
      reachWebserverMessage();
    }
  }

  void registerVerb(const std::vector<std::string>& args) {
    (void)manager(&ServiceManager::stop);  // the result does not matter: it may not be running
    initstart();
    std::string certStatus;
    if (args.empty()) {
      auto r = selfRegister("");
      if (r.status == "Success" && r.scheme == "https://") certStatus = certificateStep(r);
      // Without an end point the advice follows whenever no certificate was accepted, also when
      // no upload was tried (plain http, or a registration that did not succeed): the status of a
      // step that did not run is empty. With an end point it only follows a refused upload.
      if (certStatus != "Success") copyCertificateMessage();
      return;
    }
    if (!checkEndPoint(args[0])) return;
    auto r = selfRegister(args[0]);
    if (r.status == "Success") {
      if (r.scheme == "https://") {
        certStatus = certificateStep(r);
        if (certStatus != "Success") copyCertificateMessage();
      }
    } else {
      reachWebserverMessage();
    }
    // certStatus is filled only by an upload over https, so the service stopped at the top is
    // started again only after its certificate was accepted.
    if (certStatus == "Success") {
      simple("start", "started", [&] { return manager(&ServiceManager::start); });
    }
  }

  // Judges two levels: the HTTP status says whether the request went through, then the reply says
  // whether the certificate was taken. A 201 with a reply other than "Success" therefore leads to
  // the manual-copy advice, while a 500 prints the reply as the error.
  void reportNewCertificate(const CertUploadResult& r) {
    if (r.httpStatus == 200 || r.httpStatus == 201) {
      if (r.reply == "Success") {
        print(
            "\n=> SUCCESS: To enabled communication between this component and the webserver, "
            "you need to update that component IP/port number and reload the webserver's "
            "certificates store.");
      } else {
        print(
            "\n=> You need to copy this component certificate manually on the webserver "
            "certificates folder.\n=> To enabled communication between this component and the "
            "webserver, you need to update that component IP/port number and reload the "
            "webserver's certificates store.");
      }
      return;
    }
    print("\n=> ERROR: sending new self-signed certificate failed with error: {}", r.reply);
  }

  // Returns an empty text when no hook is set, which cannot equal kPong, so callers treat it as an
  // unreachable webserver.
  std::string ping(const std::string& endPoint) {
    // From here on only the printed lines reach the user.
    log_.off();
    return c_.hooks.pingWebserver ? c_.hooks.pingWebserver(c_.agent, endPoint) : std::string();
  }

  CertUploadResult sendNewCertificate(const std::string& endPoint, const std::string& token) {
    if (!c_.hooks.selfRegisterNewCert) return {};
    return c_.hooks.selfRegisterNewCert(c_.agent, c_.config.name, c_.agent.httpMode, endPoint,
                                        token);
  }

  // Accepts two forms: a token alone, which uses the webserver from the configuration, or an end
  // point followed by a token. The order matters, since a single argument is taken as the token.
  void migrate(const std::vector<std::string>& args) {
    (void)manager(&ServiceManager::stop);  // the result does not matter: it may not be running
    // The certificate carries the old address: remove it so the client build makes a new one.
    fs::path cert = fs::path(c_.agent.installDir) / "config/ssl/certificates/pelorin.pem";
    std::error_code ec;
    // remove returns false both for a file that was not there and for a failure, and with ec it
    // does not throw, so a repeated migration passes this step quietly.
    if (fs::remove(cert, ec)) log_.debug("done deleting file {}", cert.string());
    if (c_.hooks.initRestClient) c_.hooks.initRestClient(c_.agent);

    if (args.empty()) {
      print("{}", kNeedToken);
      log_.error("{}", kNeedToken);
      return;
    }
    if (args.size() == 1) {
      const std::string& token = args[0];
      if (token.empty()) return;
      std::string endPoint = c_.config.webserver;
      std::string reply = ping(endPoint);
      if (c_.agent.httpMode == "https://" && reply == kPong) {
        reportNewCertificate(sendNewCertificate(endPoint, token));
      }
      return;
    }
    const std::string& endPoint = args[0];
    const std::string& token = args[1];
    if (!checkEndPoint(endPoint)) return;
    if (token.empty()) {
      print("{}", kNeedToken);
      log_.error("{}", kNeedToken);
      return;
    }
    if (ping(endPoint) != kPong) {
      print("{}\n", kReachWebserver);
      log_.error("{}", kReachWebserver);
      return;
    }
    // Only https uses a certificate that the webserver must learn; with plain http the successful
    // ping is the last step.
    if (c_.agent.httpMode == "https://") reportNewCertificate(sendNewCertificate(endPoint, token));
  }

  // Carries on after a failed stop, because the service may simply not be running. The result of
  // the removal is held back until the folders are dealt with, so they are cleared even when the
  // manager could not remove the service.
  void uninstall() {
    auto stopped = manager(&ServiceManager::stop);
    if (!stopped) {
      print("Failed to stop service '{}': {}.\n", kDisplayName, stopped.error());
      log_.error("Failed to stop '{}': {}.", kDisplayName, stopped.error());
    }
    auto removed = manager(&ServiceManager::uninstall);
    const std::string& dir = c_.agent.installDir;
    std::error_code ec;
    // The check for an empty name matters: executableDir gives "" on failure, and "" / "config"
    // would be the relative path "config", deleting folders from the current directory.
    if (!dir.empty() && fs::is_directory(dir, ec)) {
      // Only these subfolders go. The install directory stays because it holds the running
      // executable, and the last log line tells the operator it can be removed.
      for (std::string_view sub : {"config", "data", "dbs", "log", "scripts"}) {
        // A fresh error code for each folder lets one failed deletion be logged while the others
        // still proceed.
        std::error_code rmErr;
        fs::remove_all(fs::path(dir) / sub, rmErr);
        if (rmErr) log_.error("Error deleting {} dir {}", sub, dir);
      }
    }
    if (!removed) {
      print("Failed to remove service '{}': {}.\n", kDisplayName, removed.error());
      log_.error("Failed to remove '{}': {}.", kDisplayName, removed.error());
      return;
    }
    print("Service '{}' removed.\n", kDisplayName);
    log_.info("Service '{}' removed.", kDisplayName);
    log_.info("You can now remove the install dir '{}'.", dir);
  }

  VerbContext& c_;
  Logger& log_;
};

}  // namespace

bool isValidEndPoint(std::string_view endPoint) {
  auto colon = endPoint.find(':');
  return colon != std::string_view::npos && registration::IsValidIP(endPoint.substr(0, colon));
}

std::string executableDir() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminating zero, so the string below is built from the returned length. A
  // failure gives an empty directory name, which callers have to expect.
  if (n <= 0) return "";
  return fs::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path().string();
}

// Signals both threads before the jthread members are destroyed and joined, so neither join waits
// on a thread while the other has yet to be told to stop.
Program::~Program() {
  body_.request_stop();
  cron_.request_stop();
}

// Reports success as soon as the thread exists. Failures inside run() come later and go to
// log.fatal, not to this result.
ServiceStatus Program::Start() {
  body_ = std::jthread([this](std::stop_token stop) { run(stop); });
  return {};
}

// The body must be joined first: run() assigns cron_, so only after that join can cron_ no longer
// change. The joinable checks make the call harmless before Start or when repeated.
ServiceStatus Program::Stop() {
  body_.request_stop();
  if (body_.joinable()) body_.join();
  cron_.request_stop();
  if (cron_.joinable()) cron_.join();
  return {};
}

void Program::run(std::stop_token stop) {
  Logger& log = agent_.logger;
  if (hooks_.initstart) hooks_.initstart(agent_, config_);
  log.info("Installation directory: {}", agent_.installDir);
  // Makes relative paths resolve under the install directory from here on. An empty installDir
  // makes chdir fail and so ends in the fatal log line.
  if (::chdir(agent_.installDir.c_str()) != 0) log.fatal("Cannot change dir");
  // Set before the cron thread is created, so the task already finds it in the agent.
  agent_.ctx = stop;
  if (hooks_.gocronTask) {
    // This thread gets its own stop token, separate from the body's, which is why Stop has to
    // request both.
    cron_ = std::jthread([this](std::stop_token s) { hooks_.gocronTask(agent_, s); });
  }
  agent_.ssl = agent_.httpMode == "https://";
  if (hooks_.serveAPI) {
    if (auto served = hooks_.serveAPI(agent_, stop); !served) log.fatal("{}", served.error());
    return;
  }
  // No API server yet: the service idles until it is stopped.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true and nothing notifies, so only a stop request ends the wait; a
  // spurious wakeup goes back to sleep. The _any variant is needed because it accepts a stop
  // token.
  cv.wait(lock, stop, [] { return false; });
}

int dispatchVerb(const std::vector<std::string>& args, VerbContext& ctx) {
  return Verbs(ctx).dispatch(args);
}

int agentMain(int argc, char** argv) {
  // Locals are destroyed in reverse order, so the logger, clock, hooks and configuration outlive
  // the runtime, program and context that are built from them. Keep that order when adding
  // objects.
  Logger logger;
  common::SystemClock clock;
  const std::string installDir = executableDir();
  // A tree or key pair that cannot be made leaves the agent unusable: end at once (the folder
  // case without a message, the key-pair case after its own log line).
  if (auto made = service::initRuntime(installDir, logger); !made) std::exit(1);
  const ServiceHooks hooks = defaultServiceHooks();

  auto path = getConfigPath();
  if (!path) {
    fmt::print("==> Error cannot access the ardentis.json config file. Error: {}\n", path.error());
    logger.fatal("==> Error cannot access the ardentis.json config file. Error: {}", path.error());
  }
  // Dereferences path without another check, so it relies on logger.fatal not returning; the same
  // holds for config below.
  auto config = getConfigService(*path);
  if (!config) {
    fmt::print("==> Error reading the ardentis.json config file. Error: {}\n", config.error());
    logger.fatal("==> Error reading the ardentis.json config file. Error: {}", config.error());
  }
  service::AgentRuntime runtime(logger, clock, service::agentOptions(installDir, *config, logger));
  Agent& agent = runtime.agent();

  std::error_code exeErr;
  std::string exe = fs::read_symlink("/proc/self/exe", exeErr).string();
  // The "run" argument makes the installed service come back through dispatch as the run verb.
  auto manager = createServiceManager(ServiceDefinition{
      .name = std::string(kServiceName),
      .displayName = std::string(kDisplayName),
      .description = std::string(kServiceDescription),
      .userName = agent.runUser,
      .executable = exe,
      .arguments = {"run"},
      .workingDirectory = agent.installDir,
  });
  std::string managerError;
  // Not fatal, because help and a foreground run need no manager. The context gets a null pointer
  // and this text, which Verbs::manager returns to the verbs that do need one.
  if (!manager) {
    managerError = manager.error();
    logger.error("Failed to initialize service: {}.", managerError);
  }
  Program program(agent, *config, hooks);
  VerbContext ctx{agent,   *config, manager ? manager->get() : nullptr, managerError, hooks,
                  program, stdout};
  // Skips the program name, so {"agent", "stop"} becomes {"stop"}. With argc 0 nothing is skipped
  // and the range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string verb = args.empty() ? "" : args[0];
  // Taken before privileges may be dropped. Without a configured run user it is false, and both
  // the handover and the drop are left out.
  bool asRoot = ::geteuid() == 0 && !agent.runUser.empty();
  if (asRoot && service::isServiceBodyVerb(verb)) {
    // Started by hand as root although a run user is configured: the service never runs as root.
    std::string why;
    // The order is essential: the files are handed over while the process is still root, since it
    // could no longer change their owner after the drop. The first failing step fills why and the
    // later ones are skipped.
    if (auto user = service::lookupRunUser(agent.runUser); !user) {
      why = user.error();
    } else if (auto handed = service::handOverState(agent.installDir, *user); !handed) {
      why = handed.error();
    } else if (auto dropped = service::dropPrivileges(*user); !dropped) {
      why = dropped.error();
    }
    if (!why.empty()) {
      fmt::print("==> Error cannot run as user {}: {}\n", agent.runUser, why);
      logger.fatal("==> Error cannot run as user {}: {}", agent.runUser, why);
    }
  }
  int status = dispatchVerb(args, ctx);
  if (asRoot && (verb == "install" || verb == "register" || verb == "migrate")) {
    // These verbs ran as root and created the stores, keys and logs the service will use as its
    // run user. Only logged: the verb's printed output is what the operator scripts read.
    auto user = service::lookupRunUser(agent.runUser);
    std::string why = user ? "" : user.error();
    if (user) {
      if (auto handed = service::handOverState(agent.installDir, *user); !handed) {
        why = handed.error();
      }
    }
    if (!why.empty()) logger.error("==> Error: {}", why);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace ardentis
