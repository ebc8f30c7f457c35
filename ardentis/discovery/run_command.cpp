#include "ardentis/discovery/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "common/io.h"
#include "common/unique_fd.h"

extern char** environ;

namespace ardentis {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CommandResult runCommand(Logger& log, std::stop_token ctx, int timeoutSeconds,
                         std::string_view title, std::string_view cmdName, const std::string& name,
                         const std::vector<std::string>& args) {
  const auto started = Clock::now();
  TimeTrack timing(log, fmt::format("==> runCommand - [{}] [{}]", title, cmdName));

  const auto deadline = started + std::chrono::seconds(std::max(timeoutSeconds, 0));
  CommandResult result;

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    log.error("runCommand - [{}] [{}] Failed Start: {}", title, cmdName, std::strerror(errno));
    log.trace("runCommand - [{}] [{}] Failed default exitCode: {}", title, cmdName, 1);
    return result;
  }
  common::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    log.error("runCommand - [{}] [{}] Failed Start: {}", title, cmdName, std::strerror(errno));
    log.trace("runCommand - [{}] [{}] Failed default exitCode: {}", title, cmdName, 1);
    return result;
  }
  common::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group (so the limit can kill grandchildren too), a clean signal mask and default
  // dispositions: the agent's own signal handling must not leak into the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    log.error("runCommand - [{}] [{}] Failed Start: fork/exec {}: {}", title, cmdName, name,
              std::strerror(rc));
    log.trace("runCommand - [{}] [{}] Failed default exitCode: {}", title, cmdName, 1);
    return result;
  }
  result.pid = pid;
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  common::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  common::BoundedCapture outText(kMaxCapturedOutput), errText(kMaxCapturedOutput);
  bool outOpen = true, errOpen = true, exited = false;
  int status = 0;
  int waitErr = 0;
  auto reap = [&](int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        exited = true;
        return;
      }
      if (r == 0) return;  // still running
      if (errno == EINTR) continue;
      waitErr = errno;
      exited = true;
      return;
    }
  };

  // The child's outputs are read while it runs, so a child writing megabytes never blocks on a
  // full pipe; the wait ends when both outputs are closed and the child has ended.
  while (outOpen || errOpen || !exited) {
    auto now = Clock::now();
    if (now >= deadline || ctx.stop_requested()) {
      ::kill(-pid, SIGKILL);
      if (!exited) reap(0);  // reaped here so no zombie outlives the call
      log.error(
          "runCommand - [{}] [{}] [pid: {}] timeout occured. Consider changing the timeout value",
          title, cmdName, pid);
      result.exitCode = kExitTimeout;
      return result;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {outRead.get(), POLLIN, 0};
    if (errOpen) fds[n++] = {errRead.get(), POLLIN, 0};
    bool watchPid = !exited && pidFd.get() >= 0;
    if (watchPid) fds[n++] = {pidFd.get(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Short slices keep the stop request and (without a pidfd) the child's end noticed promptly.
    int slice = static_cast<int>(std::min<int64_t>(left, watchPid || exited ? 200 : 20));
    int pr = ::poll(fds, n, slice);
    if (pr < 0 && errno != EINTR) break;
    if (outOpen && common::drainInto(outRead.get(), outText) == common::DrainResult::closed)
      outOpen = false;
    if (errOpen && common::drainInto(errRead.get(), errText) == common::DrainResult::closed)
      errOpen = false;
    if (!exited) reap(WNOHANG);
  }

  if (waitErr == 0 && !exited) reap(0);
  if (waitErr != 0) {
    log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", title, cmdName,
              pid, timeoutSeconds);
    log.error("runCommand - [{}] [{}] [pid: {}] Failed Wait: wait: {}", title, cmdName, pid,
              std::strerror(waitErr));
    result.exitCode = 1;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    log.debug("runCommand - [{}] [{}] [pid: {}] Success Wait", title, cmdName, pid);
    result.exitCode = 0;
  } else {
    log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", title, cmdName,
              pid, timeoutSeconds);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.stdoutDropped = outText.dropped();
  result.stderrDropped = errText.dropped();
  result.stdoutText = outText.take();
  result.stderrText = errText.take();
  if (result.stdoutDropped != 0 || result.stderrDropped != 0) {
    log.warning(
        "runCommand - [{}] [{}] [pid: {}] output beyond {} bytes per stream was dropped: stdout {} "
        "bytes cut, stderr {} bytes cut",
        title, cmdName, pid, kMaxCapturedOutput, result.stdoutDropped, result.stderrDropped);
  }
  log.trace("runCommand - [{}] [{}] [pid: {}] stdout: {}, stderr: {}, exitCode: {}", title, cmdName,
            pid, common::withCutNote(result.stdoutText, result.stdoutDropped),
            common::withCutNote(result.stderrText, result.stderrDropped), result.exitCode);
  return result;
}

}  // namespace ardentis
