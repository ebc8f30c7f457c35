#include "ardentis/delivery/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace ardentis::delivery {

namespace {

using namespace std::chrono_literals;

// How long the destructor waits for a killed child before leaving it behind.
constexpr auto kReapWait = 2s;

// RAII for the two spawn structures.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, int> ChildProcess::start(
    const std::vector<std::string>& argv, size_t outputLimit) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(ENOENT);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  common::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  common::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, errWrite.get(), STDERR_FILENO);
  // Everything above stderr goes, marked close-on-exec or not (close_range in the child): a
  // collector that outlives a killed agent must not hold its port, its store or a peer's
  // connection.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  // Own process group (the time limit kills grandchildren too), a clean signal mask and default
  // dispositions: the agent's own signal handling must not leak into the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ); rc != 0)
    return std::unexpected(rc);
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  // Opened before anyone reaps the child, so it names this child and no other. Close-on-exec by
  // default.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, pidFd, outRead.release(), errRead.release(), outputLimit));
}

ChildProcess::ChildProcess(pid_t pid, int pidFd, int out, int err, size_t limit)
    : pid_(pid), pidFd_(pidFd), out_(out), err_(err), outText_(limit), errText_(limit) {}

ChildProcess::~ChildProcess() {
  if (released_) return;
  killGroup();
  if (waitEnded(kReapWait)) release();
}

void ChildProcess::readOutputs() {
  if (out_.get() >= 0 && common::drainInto(out_.get(), outText_) == common::DrainResult::closed)
    out_.reset();
  if (err_.get() >= 0 && common::drainInto(err_.get(), errText_) == common::DrainResult::closed)
    err_.reset();
}

void ChildProcess::closeOutputs() {
  out_.reset();
  err_.reset();
}

bool ChildProcess::ended() {
  if (ended_ || released_) return true;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: the exited leader stays a zombie, holding its pid and group id, until release().
    const int r =
        pidFd_.get() >= 0
            ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_.get()), &info,
                       WEXITED | WNOHANG | WNOWAIT)
            : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) return false;  // still running
    if (r == 0) {
      ended_ = true;
      exit_.code = info.si_code == CLD_EXITED ? info.si_status : -1;
      return true;
    }
    if (errno == EINTR) continue;
    // Not ours to wait for (SIGCHLD ignored, reaped elsewhere): nothing can be waited for.
    exit_.waitFailed = true;
    exit_.waitErrno = errno;
    ended_ = released_ = true;
    return true;
  }
}

bool ChildProcess::waitEnded(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidFd_.get() >= 0) {
      pollfd p{pidFd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
  return true;
}

void ChildProcess::killGroup() {
  // The leader is not reaped yet (at worst a zombie), so the group id is still this child's.
  if (!released_) ::kill(-pid_, SIGKILL);
}

ChildExit ChildProcess::release() {
  if (released_) return exit_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  released_ = true;
  pidFd_.reset();
  return exit_;
}

void ChildProcess::abandon() {
  released_ = true;
  closeOutputs();
  pidFd_.reset();
}

}  // namespace ardentis::delivery
