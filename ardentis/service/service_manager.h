#pragma once
// The system service manager as the agent sees it: install, uninstall, start, stop and restart the
// installed service, and run in the foreground until a termination or interrupt signal.
//
// On Linux the manager is systemd. Where systemd is not running (containers, CI) every operation
// but `run` fails with kNoSystemd. Tests point the unit folder and the systemctl program elsewhere
// through the environment (ARDENTIS_SYSTEMD_DIR, ARDENTIS_SYSTEMCTL); with ARDENTIS_SYSTEMD_DIR set
// the host's systemd is never addressed unless ARDENTIS_SYSTEMCTL names the real systemctl.
#include <signal.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis {

using ServiceStatus = std::expected<void, std::string>;

inline constexpr std::string_view kNoSystemd = "systemd is not running on this host";

/// What the service manager is told about the service.
struct ServiceDefinition {
  std::string name;  // unit name without ".service"
  std::string displayName;
  std::string description;
  std::string userName;    // empty: the manager's default user
  std::string executable;  // absolute path
  std::vector<std::string> arguments;
  std::string workingDirectory;
};

/// The object the service manager drives: `Start` must return promptly, `Stop` ends the service.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual ServiceStatus Start() = 0;
  virtual ServiceStatus Stop() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceStatus install() = 0;
  virtual ServiceStatus uninstall() = 0;
  virtual ServiceStatus start() = 0;
  virtual ServiceStatus stop() = 0;
  virtual ServiceStatus restart() = 0;
  /// Calls program.Start(), waits for SIGTERM or SIGINT, calls program.Stop() and returns.
  virtual ServiceStatus run(ServiceProgram& program);
};

/// The systemd manager for `definition` (unit folder and systemctl from the environment, see
/// above). Creation itself does not need systemd to be running.
std::expected<std::unique_ptr<ServiceManager>, std::string> createServiceManager(
    ServiceDefinition definition);

/// The unit file text systemd is given for `definition`. Fails on texts a unit file cannot carry
/// (line breaks, a user name with blanks).
std::expected<std::string, std::string> systemdUnit(const ServiceDefinition& definition);

/// Catches SIGTERM and SIGINT from construction to destruction; `wait` returns once one arrived
/// (at once when one came before the call). Only one may exist at a time.
class TerminationSignalWaiter {
 public:
  TerminationSignalWaiter();
  ~TerminationSignalWaiter();
  TerminationSignalWaiter(const TerminationSignalWaiter&) = delete;
  TerminationSignalWaiter& operator=(const TerminationSignalWaiter&) = delete;
  void wait();

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldTerm_ {
  }, oldInt_{};
};

}  // namespace ardentis
