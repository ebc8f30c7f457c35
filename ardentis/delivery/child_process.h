#pragma once
// One child process as the agent starts every child (the collector, the overlap count's shell,
// the script actions): no shell, a process group of its own, stdin from /dev/null, stdout and
// stderr captured up to a bound, and no other descriptor of the agent (the API's sockets, the
// store files, the log, outbound connections) - everything above stderr is closed in the child
// before it runs anything, whether or not it was marked close-on-exec.
//
// The child is tracked by a pidfd. Its end is seen without reaping it, so until release() the
// exited leader keeps its process id, and with it the group id, from being handed to another
// process: a group kill can never reach a stranger.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"

namespace ardentis::delivery {

/// How a child ended.
struct ChildExit {
  /// The exit status (0-255) when it ended by itself; -1 when a signal ended it.
  int code = -1;
  /// Waiting for it failed (errno in `waitErrno`); `code` means nothing then.
  bool waitFailed = false;
  int waitErrno = 0;
};

class ChildProcess {
 public:
  /// Starts `argv[0]` (looked up in PATH when it holds no slash) with the rest of `argv` as its
  /// arguments, inheriting the working directory and environment. Keeps the first `outputLimit`
  /// bytes of each output. Error: the errno value of the failure.
  static std::expected<std::unique_ptr<ChildProcess>, int> start(
      const std::vector<std::string>& argv, size_t outputLimit);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// A child still running is killed with its group; an ended one is reaped. One that cannot be
  /// reaped yet (it sits in an uninterruptible sleep) is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  /// What to poll for readability: each output while open, the pidfd until the end was seen
  /// (-1 for what is not to be polled).
  int stdoutFd() const { return out_.get(); }
  int stderrFd() const { return err_.get(); }
  int pidFd() const { return ended_ ? -1 : pidFd_.get(); }
  /// False when the kernel has no pidfds: the caller then checks ended() on a short timer.
  bool hasPidFd() const { return pidFd_.get() >= 0; }

  /// Reads what the outputs hold now (about a megabyte at most per call); a stream at its end is
  /// closed.
  void readOutputs();
  bool outputsOpen() const { return out_.get() >= 0 || err_.get() >= 0; }
  /// Stops listening to the outputs (a descendant that left the group still holds them).
  void closeOutputs();

  /// Whether the child has ended; checked without waiting, and without reaping it.
  bool ended();
  /// Waits up to `limit` for the end; true when it came.
  bool waitEnded(std::chrono::milliseconds limit);
  /// SIGKILL to the whole process group. A no-op once the child was released.
  void killGroup();
  /// Reaps an ended child and gives its exit. Call after ended() said true.
  ChildExit release();
  /// Gives up on a child that does not end (an uninterruptible sleep): it is neither waited for
  /// nor signalled again, and its outputs are closed.
  void abandon();

  common::BoundedCapture& stdoutText() { return outText_; }
  common::BoundedCapture& stderrText() { return errText_; }

 private:
  ChildProcess(pid_t pid, int pidFd, int out, int err, size_t limit);

  pid_t pid_ = -1;
  common::UniqueFd pidFd_, out_, err_;
  common::BoundedCapture outText_, errText_;
  bool ended_ = false;     // seen ended, not yet reaped
  bool released_ = false;  // reaped (or given up on): the pid is no longer ours
  ChildExit exit_{};
};

}  // namespace ardentis::delivery
