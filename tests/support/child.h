#pragma once
// Running a piece of a test in a child process: for what must not touch the test program itself,
// such as entering a network namespace of its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace testsupport {

/// Runs `body` in a child process and returns what it reported. The child is killed by an alarm
/// if it hangs, so the test cannot wait forever; a child that did not end well adds
/// "ERR child status <n>" on a line of its own.
inline std::string runInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "ERR pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "ERR fork";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(120);
    const std::string report = body();
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "\nERR child status " + std::to_string(status);
  return report;
}

/// Runs `body` in a child process inside a fresh network namespace that `setup` (shell commands)
/// has prepared; "setup failed" when the namespace could not be made.
inline std::string inNewNetworkNamespace(const std::string& setup,
                                         const std::function<std::string()>& body) {
  return runInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0 || std::system(setup.c_str()) != 0) return "setup failed";
    return body();
  });
}

}  // namespace testsupport
