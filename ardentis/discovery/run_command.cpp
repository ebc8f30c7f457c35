/*
 * Runs one external program until it ends, its time limit passes or a stop is requested, and
 * returns its captured output with an exit code. After the spawn, one poll loop both drains the
 * output pipes and watches for the child's end, checking deadline and stop token at the top of
 * each round. A child that ended is released for its exit status and its texts go into the result,
 * while a failed start or a kill returns early with empty texts. Failures are logged and mapped to
 * exit codes, so the caller gets a CommandResult, not an error type.
 */
#include "ardentis/discovery/run_command.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ardentis/delivery/child_process.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "common/io.h"

namespace ardentis {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CommandResult runCommand(Logger& log, std::stop_token ctx, int timeoutSeconds,
                         std::string_view title, std::string_view cmdName, const std::string& name,
                         const std::vector<std::string>& args) {
  // Taken before the spawn, so the time needed to start the child counts against the limit.
  const auto started = Clock::now();
  TimeTrack timing(log, fmt::format("==> runCommand - [{}] [{}]", title, cmdName));

  // A negative limit is treated as 0, and the first round of the loop then already finds the
  // deadline reached.
  const auto deadline = started + std::chrono::seconds(std::max(timeoutSeconds, 0));
  CommandResult result;

  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = delivery::ChildProcess::start(argv, kMaxCapturedOutput);
  if (!spawned) {
    log.error("runCommand - [{}] [{}] Failed Start: fork/exec {}: {}", title, cmdName, name,
              std::strerror(spawned.error()));
    log.trace("runCommand - [{}] [{}] Failed default exitCode: {}", title, cmdName, 1);
    return result;
  }
  delivery::ChildProcess& child = **spawned;
  const int pid = child.pid();
  result.pid = pid;

  // The child's outputs are read while it runs, so a child writing megabytes never blocks on a
  // full pipe; the wait ends when both outputs are closed and the child has ended.
  while (child.outputsOpen() || !child.ended()) {
    auto now = Clock::now();
    if (now >= deadline || ctx.stop_requested()) {
      // Killed with its group; the child's destructor reaps it, so no zombie outlives the call.
      child.killGroup();
      log.error(
          "runCommand - [{}] [{}] [pid: {}] timeout occured. Consider changing the timeout value",
          title, cmdName, pid);
      // Output read so far is not copied into the result, so both texts stay empty; a stop request
      // gives the same 99 as the time limit.
      result.exitCode = kExitTimeout;
      return result;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {child.stdoutFd(), child.stderrFd(), child.pidFd()})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would give 0 and poll would spin until the deadline;
    // the added 1 makes it wait 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Short slices keep the stop request and (without a pidfd) the child's end noticed promptly.
    const bool watched = child.hasPidFd() || child.ended();
    int slice = static_cast<int>(std::min<int64_t>(left, watched ? 200 : 20));
    // A signal that interrupts poll just goes on to the reads; any other failure leaves the loop
    // and, if the child has not ended, is reported below as a failed wait with EIO.
    if (::poll(fds, n, slice) < 0 && errno != EINTR) break;
    child.readOutputs();
  }

  const delivery::ChildExit exit = child.ended() ? child.release() : delivery::ChildExit{};
  const bool waitFailed = exit.waitFailed || !child.ended();
  if (waitFailed) {
    log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", title, cmdName,
              pid, timeoutSeconds);
    log.error("runCommand - [{}] [{}] [pid: {}] Failed Wait: wait: {}", title, cmdName, pid,
              std::strerror(exit.waitFailed ? exit.waitErrno : EIO));
    result.exitCode = 1;
  } else if (exit.code == 0) {
    log.debug("runCommand - [{}] [{}] [pid: {}] Success Wait", title, cmdName, pid);
    result.exitCode = 0;
  } else {
    log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", title, cmdName,
              pid, timeoutSeconds);
    result.exitCode = exit.code;
  }
  result.stdoutDropped = child.stdoutText().dropped();
  result.stderrDropped = child.stderrText().dropped();
  result.stdoutText = child.stdoutText().take();
  result.stderrText = child.stderrText().take();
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
