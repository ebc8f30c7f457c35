#pragma once
// Child-process runner shared by the discovery run and the script notification: the child leads
// a process group of its own, both outputs are captured whatever their size, and at the time limit
// the whole group is killed. The child is always reaped before runCommand returns.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis {

class Logger;

struct CommandResult {
  std::string stdoutText;
  std::string stderrText;
  // The child's exit status (0-255) when it ended by itself; -1 when a signal ended it; 99 when
  // the time limit was reached; 1 when it could not be started or waiting for it failed.
  int exitCode = 1;
  int pid = -1;  // -1 when the process could not be started
};

inline constexpr int kExitTimeout = 99;

/// Runs `name` (looked up in PATH when it holds no slash) with `args`, no shell, inheriting the
/// working directory and environment. `timeoutSeconds` (0 kills at once) counts from the start;
/// a stop request on `ctx` ends the child the same way. `title` and `cmdName` label the log lines.
CommandResult runCommand(Logger& log, std::stop_token ctx, int timeoutSeconds,
                         std::string_view title, std::string_view cmdName, const std::string& name,
                         const std::vector<std::string>& args);

}  // namespace ardentis
