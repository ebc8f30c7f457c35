/*
 * Installs and controls a systemd service by writing its unit file and running systemctl, and
 * keeps a foreground process alive until SIGTERM or SIGINT. The management operations check
 * available() and then go through systemctl(), which uses runProgram and turns the exit status and
 * output into a ServiceStatus; install() takes its unit text from systemdUnit(). run() needs no
 * systemctl: a TerminationSignalWaiter wakes it through a pipe whose write end the signal handler
 * finds in the global gSignalPipe.
 */
#include "ardentis/service/service_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/io.h"

extern char** environ;

namespace ardentis {
namespace {

namespace fs = std::filesystem;

// Runs a program with its arguments, capturing standard output and error together.
struct CommandOutcome {
  int exitStatus = -1;  // -1 when it could not start or ended by a signal
  std::string output;
  // Set when the pipe or the spawn failed, so no program ran. Callers check it before exitStatus,
  // which is also -1 after death by a signal.
  std::string startError;
};

// Blocks until the program has closed its output and ended; there is no timeout. argv must hold at
// least the program name, which is looked up in PATH when it has no slash.
CommandOutcome runProgram(const std::vector<std::string>& argv) {
  CommandOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.startError = fmt::format("pipe: {}", std::strerror(errno));
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: the pipe must be copied onto 1 and 2 before
  // everything above 2 is closed. The copies lose the close-on-exec flag, so they survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of the verb's own (its store, its log) reaches systemctl.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    outcome.startError = fmt::format("exec {}: {}", argv[0], std::strerror(rc));
    return outcome;
  }
  char buf[4096];
  // End of file comes only when every write end is closed, which is why the parent has closed its
  // own copy by now. Reading before waitpid matters too: a program that fills the pipe would block
  // and never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  return outcome;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// One word of ExecStart=: quoted when it holds blanks or quotes; "%" and "$" doubled so systemd
// takes them literally.
std::string execWord(std::string_view word) {
  std::string escaped;
  // An empty word needs quotes, or it would vanish from the command line and shift the arguments
  // after it.
  bool quote = word.empty();
  for (char c : word) {
    // The character is added here and again at the end of the loop. So 50% off becomes "50%% off",
    // quoted for its blank, while a$b becomes a$$b without quotes.
    if (c == '%' || c == '$') escaped.push_back(c);
    if (c == '"' || c == '\\') escaped.push_back('\\');
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'') quote = true;
    escaped.push_back(c);
  }
  return quote ? fmt::format("\"{}\"", escaped) : escaped;
}

// For unit settings other than ExecStart=, where "%" starts a specifier but "$" is not expanded,
// so only "%" is doubled.
std::string specifierSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(ServiceDefinition def) : def_(std::move(def)) {
#ifdef ARDENTIS_TEST_HOOKS
    // Test builds only: the verb tests install into a folder of their own with a stand-in
    // systemctl. A Release build reads no such switch from its environment.
    const char* dir = std::getenv("ARDENTIS_SYSTEMD_DIR");
    const char* ctl = std::getenv("ARDENTIS_SYSTEMCTL");
#else
    const char* dir = nullptr;
    const char* ctl = nullptr;
#endif
    // Without the test hooks `dir` is null, so this stays false and available() checks the real
    // system.
    redirected_ = dir && *dir;
    unitDir_ = redirected_ ? dir : "/etc/systemd/system";
    systemctl_ = ctl && *ctl ? ctl : "systemctl";
  }

  ServiceStatus install() override {
    if (auto ok = available(); !ok) return ok;
    std::string path = unitPath();
    if (fs::exists(path)) return std::unexpected(fmt::format("Init already exists: {}", path));
    auto unit = systemdUnit(def_);
    if (!unit) return std::unexpected(unit.error());
    // Replaced whole: systemd must never load a torn unit.
    if (auto w = common::writeFileAtomic(path, *unit, 0644); !w)
      return std::unexpected(fmt::format("cannot write {}: {}", path, w.error()));
    ::chmod(path.c_str(), 0644);
    // systemd has to read the new file before the unit is enabled.
    if (auto ok = systemctl({"daemon-reload"}); !ok) return ok;
    return systemctl({"enable", unitName()});
  }

  ServiceStatus uninstall() override {
    if (auto ok = available(); !ok) return ok;
    std::string path = unitPath();
    if (!fs::exists(path)) return std::unexpected(fmt::format("{} is not installed", def_.name));
    // Disabling comes before the removal because systemctl reads the unit file to find the links
    // it must delete. If it fails, the file stays and uninstall can be repeated.
    if (auto ok = systemctl({"disable", unitName()}); !ok) return ok;
    std::error_code ec;
    // remove also returns false when the file is already gone, without setting `ec`; only a real
    // error is reported.
    if (!fs::remove(path, ec) && ec) {
      return std::unexpected(fmt::format("remove {}: {}", path, ec.message()));
    }
    return systemctl({"daemon-reload"});
  }

  ServiceStatus start() override { return control("start"); }
  ServiceStatus stop() override { return control("stop"); }
  ServiceStatus restart() override { return control("restart"); }

 private:
  std::string unitName() const { return def_.name + ".service"; }
  std::string unitPath() const { return fmt::format("{}/{}", unitDir_, unitName()); }

  ServiceStatus available() const {
    if (redirected_) return {};
    // This directory exists only when systemd is the running init system; an installed systemctl
    // alone would not prove that.
    if (fs::is_directory("/run/systemd/system")) return {};
    return std::unexpected(std::string(kNoSystemd));
  }

  ServiceStatus control(const char* verb) {
    if (auto ok = available(); !ok) return ok;
    return systemctl({verb, unitName()});
  }

  // `args` is taken by value because the program is put in front of it. The message leaves that
  // first element out and reads, for example, "systemctl stop x.service: exit status 5: ..."
  // whatever program was used.
  ServiceStatus systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), systemctl_);
    auto r = runProgram(args);
    if (!r.startError.empty()) return std::unexpected(r.startError);
    if (r.exitStatus == 0) return {};
    std::string out = trimmed(r.output);
    std::string cmd = fmt::format("systemctl {}", fmt::join(args.begin() + 1, args.end(), " "));
    if (out.empty()) return std::unexpected(fmt::format("{}: exit status {}", cmd, r.exitStatus));
    return std::unexpected(fmt::format("{}: exit status {}: {}", cmd, r.exitStatus, out));
  }

  ServiceDefinition def_;
  bool redirected_ = false;
  std::string unitDir_;
  std::string systemctl_;
};

// Write end of the live waiter's pipe, or -1 when there is none. It is global because a signal
// handler receives no context of its own.
std::atomic<int> gSignalPipe{-1};

extern "C" void onTerminationSignal(int) {
  // The handler may interrupt code between a failed call and its look at errno, so the value is
  // put back at the end. The handler does nothing but write(), which is allowed in signal context;
  // the byte's value has no meaning.
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char c = 1;
    if (::write(fd, &c, 1) < 0) {
    }
  }
  errno = saved;
}

}  // namespace

std::expected<std::string, std::string> systemdUnit(const ServiceDefinition& d) {
  for (char c : d.userName) {
    // This narrow character set also keeps "%" and blanks out, so User= is written without
    // escaping. An empty name passes, and the line is left out.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    if (!ok) return std::unexpected(fmt::format("invalid user name \"{}\"", d.userName));
  }
  for (std::string_view s :
       {std::string_view(d.name), std::string_view(d.description), std::string_view(d.executable),
        std::string_view(d.workingDirectory), std::string_view(d.userName)}) {
    if (hasLineBreak(s)) return std::unexpected("a service text holds a line break");
  }
  for (const auto& a : d.arguments) {
    if (hasLineBreak(a)) return std::unexpected("a service argument holds a line break");
  }
  std::string exec = execWord(d.executable);
  for (const auto& a : d.arguments) exec = fmt::format("{} {}", exec, execWord(a));
  std::string unit;
  unit += "[Unit]\n";
  unit += fmt::format("Description={}\n", specifierSafe(d.description));
  unit += "After=network-online.target\nWants=network-online.target\n";
  unit += fmt::format("ConditionFileIsExecutable={}\n\n", specifierSafe(d.executable));
  unit += "[Service]\n";
  unit += fmt::format("ExecStart={}\n", exec);
  unit += fmt::format("WorkingDirectory={}\n", specifierSafe(d.workingDirectory));
  if (!d.userName.empty()) unit += fmt::format("User={}\n", d.userName);
  // A known descriptor limit: the API caps its connections below it and keeps the rest for the
  // store, the log, child processes and outbound calls.
  unit += "LimitNOFILE=8192\n";
  unit += "Restart=always\nRestartSec=120\n\n";
  unit += "[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

TerminationSignalWaiter::TerminationSignalWaiter() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // Published before the handlers are installed, so the first signal already finds the pipe. The
  // destructor goes the other way: handlers back first, then -1, then the close, so that a late
  // signal does not write to a closed descriptor.
  gSignalPipe.store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  ::sigaction(SIGINT, &sa, &oldInt_);
}

TerminationSignalWaiter::~TerminationSignalWaiter() {
  if (fds_[0] < 0) return;
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::sigaction(SIGINT, &oldInt_, nullptr);
  gSignalPipe.store(-1);
  ::close(fds_[1]);
  ::close(fds_[0]);
}

void TerminationSignalWaiter::wait() {
  // The constructor installed no handlers in this case. The signals are blocked before sigwait
  // because an unblocked one would take its default action and end the process.
  if (fds_[0] < 0) {
    // Without a pipe, wait for the signal itself.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return;
  }
  char c;
  for (;;) {
    ssize_t n = ::read(fds_[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

ServiceStatus ServiceManager::run(ServiceProgram& program) {
  // Handlers go in before Start so that a signal arriving early is not lost (nor fatal).
  TerminationSignalWaiter waiter;
  // When Start fails, Stop is not called; the waiter's destructor still restores the previous
  // handlers.
  if (auto ok = program.Start(); !ok) return ok;
  waiter.wait();
  return program.Stop();
}

std::expected<std::unique_ptr<ServiceManager>, std::string> createServiceManager(
    ServiceDefinition definition) {
  // The name becomes the unit's file name, so an empty one would give just ".service".
  if (definition.name.empty()) return std::unexpected("service name is empty");
  return std::make_unique<SystemdManager>(std::move(definition));
}

}  // namespace ardentis
