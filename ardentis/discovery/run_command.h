#pragma once
// The blocking child-process runner of the discovery run and the overlap count, on the same child
// model as the script actions (delivery/child_process.h): no descriptor but stdin, stdout and
// stderr, a process group of its own, the first 64 KiB of each output kept (the rest is read,
// counted and dropped, so a chatty child neither blocks nor swamps the agent), and at the time
// limit the whole group is killed. The child is reaped before runCommand returns.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis {

class Logger;

struct CommandResult {
  std::string stdoutText;      // at most kMaxCapturedOutput bytes
  std::string stderrText;      // at most kMaxCapturedOutput bytes
  uint64_t stdoutDropped = 0;  // bytes printed beyond the kept part
  uint64_t stderrDropped = 0;
  // The child's exit status (0-255) when it ended by itself; -1 when a signal ended it; 99 when
  // the time limit was reached; 1 when it could not be started or waiting for it failed.
  int exitCode = 1;
  int pid = -1;  // -1 when the process could not be started
};

inline constexpr int kExitTimeout = 99;
/// Bytes kept of each output stream of a child.
inline constexpr size_t kMaxCapturedOutput = size_t{64} << 10;

/// Runs `name` (looked up in PATH when it holds no slash) with `args`, no shell, inheriting the
/// working directory and environment. `timeoutSeconds` (0 kills at once) counts from the start;
/// a stop request on `ctx` ends the child the same way. `title` and `cmdName` label the log lines.
CommandResult runCommand(Logger& log, std::stop_token ctx, int timeoutSeconds,
                         std::string_view title, std::string_view cmdName, const std::string& name,
                         const std::vector<std::string>& args);

}  // namespace ardentis
