/*
 * Starts real programs through runCommand, mostly scripts given to sh -c, and compares the exit
 * code, the captured output and the log text with what each script did. A sink collects the log in
 * memory, so a test can search it once the call has returned. Other checks ask the system itself:
 * waitpid tells whether the child was reaped, and /proc shows surviving processes, ignored signals
 * and open descriptors. The tests therefore need Linux with a mounted /proc and the usual shell
 * tools.
 */
#include "ardentis/discovery/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ardentis/log/logger.h"

namespace ardentis {
namespace {

namespace fs = std::filesystem;

// Appends each log line to a string it doesn't own, so that string must outlive the logger holding
// the sink.
class CaptureSink final : public LogSink {
 public:
  explicit CaptureSink(std::string* text) : text_(text) {}
  void write(std::string_view line) override { text_->append(line); }

 private:
  std::string* text_;
};

// A logger with its captured text. The text is declared first so that it is destroyed last, after
// the logger and its sink. The sink keeps the address of text, so an object of this type must stay
// where it was built.
struct Logged {
  std::string text;
  Logger logger;
  Logged() {
    logger.setSink(std::make_unique<CaptureSink>(&text));
    // The outputs of a command are logged at trace level; with a higher level the checks for
    // "stdout: " would find nothing.
    logger.setLevel(Level::Trace);
  }
};

// Runs a script with a stop token that never fires. "test" and "sh" are the labels that appear in
// brackets in the log lines.
CommandResult sh(Logger& log, const std::string& script, int timeout = 60) {
  return runCommand(log, {}, timeout, "test", "sh", "sh", {"-c", script});
}

// True if the pid is no longer a child to wait for: waitpid then fails with ECHILD. A running
// child would give 0 and a zombie its pid. WNOHANG keeps the check from blocking on a child that
// is still alive.
bool reaped(int pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunCommandTest, ExitCodesAndOutputs) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out, err;
    std::string logPart;
  };
  // Exit codes pass through unchanged, even 99, which is also the code of a timeout. Death by a
  // signal becomes -1, and output written before it is kept. An empty logPart matches any log.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", 0, "out\n", "err\n", "] Success Wait"},
      {"printf partial; exit 2", 2, "partial", "", "Success Start with timeout 60 s."},
      {"exit 1", 1, "", "", "Success Start with timeout 60 s."},
      {"exit 3", 3, "", "", ""},
      {"exit 99", 99, "", "", ""},
      {"exit 255", 255, "", "", ""},
      {"echo before; kill -9 $$", -1, "before\n", "", ""},
      {"kill -TERM $$", -1, "", "", ""},
  };
  for (const auto& c : cases) {
    Logged l;
    auto r = sh(l.logger, c.script);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.stdoutText, c.out) << c.script;
    EXPECT_EQ(r.stderrText, c.err) << c.script;
    EXPECT_GT(r.pid, 0);
    EXPECT_TRUE(reaped(r.pid)) << c.script;
    EXPECT_NE(l.text.find(c.logPart), std::string::npos) << l.text;
    EXPECT_NE(l.text.find("level=trace msg=\"runCommand - [test] [sh] [pid: " +
                          std::to_string(r.pid) + "] stdout: "),
              std::string::npos)
        << l.text;
  }
}

TEST(RunCommandTest, StartFailures) {
  std::string tmpl = (fs::temp_directory_path() / "runcmd-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a string of its own to change.
  std::string dir = mkdtemp(tmpl.data());
  std::string notExec = dir + "/script.sh";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // its mode is set.
  std::ofstream(notExec) << "#!/bin/sh\necho hi\n";
  ::chmod(notExec.c_str(), 0644);
  // Three ways to fail: a name not found on the PATH, a path that doesn't exist, and a file
  // without execute permission.
  for (const std::string& prog : {std::string("no-such-program-here"), dir + "/missing", notExec}) {
    Logged l;
    auto r = runCommand(l.logger, {}, 10, "sondrel", "discovery", prog, {"--x"});
    // A program can also end with 1 by itself; the pid of -1 is what marks one that never started.
    EXPECT_EQ(r.exitCode, 1) << prog;
    EXPECT_EQ(r.pid, -1) << prog;
    EXPECT_TRUE(r.stdoutText.empty() && r.stderrText.empty());
    EXPECT_NE(l.text.find("level=error msg=\"runCommand - [sondrel] [discovery] Failed Start: "),
              std::string::npos)
        << l.text;
    EXPECT_NE(l.text.find("Failed default exitCode: 1"), std::string::npos) << l.text;
  }
  fs::remove_all(dir);
}

TEST(RunCommandTest, MegabytesOnBothOutputsAreReadButOnlyTheFirst64KiBKept) {
  Logged l;
  // All of stdout before any of stderr: a runner that read one output after the other would
  // deadlock on the full stderr pipe; one that stopped reading at the limit would block the child.
  auto r = sh(l.logger,
              "head -c 6000000 /dev/zero | tr '\\0' a; head -c 5000000 /dev/zero | tr '\\0' b >&2; "
              "head -c 3000000 /dev/zero | tr '\\0' c");
  ASSERT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.stdoutText, std::string(kMaxCapturedOutput, 'a'));
  ASSERT_EQ(r.stderrText, std::string(kMaxCapturedOutput, 'b'));
  // Stdout carries 6000000 + 3000000 bytes, of which 65536 are kept and 8934464 dropped; for
  // stderr it is 5000000 - 65536 = 4934464. The kept part is the beginning, so no c appears in it.
  EXPECT_EQ(r.stdoutDropped, 9000000u - kMaxCapturedOutput);
  EXPECT_EQ(r.stderrDropped, 5000000u - kMaxCapturedOutput);
  // The operator sees how much was cut, at warning level and in the trace line of the outputs;
  // no line carries more than the kept parts.
  EXPECT_NE(
      l.text.find("level=warning msg=\"runCommand - [test] [sh] [pid: " + std::to_string(r.pid) +
                  "] output beyond 65536 bytes per stream was dropped: stdout 8934464 bytes "
                  "cut, stderr 4934464 bytes cut\""),
      std::string::npos)
      << l.text.substr(0, 2000);
  // Appended rather than added with `+`: g++ 12 at -O1 with ThreadSanitizer takes the latter for
  // an out-of-bounds copy.
  std::string keptEnd(100, 'a');
  keptEnd.append(" [8934464 bytes cut], stderr: ");
  EXPECT_NE(l.text.find(keptEnd), std::string::npos);
  // The trace line holds both kept parts, 131072 bytes. The bound of 262144 leaves room for the
  // other lines but not for the megabytes.
  EXPECT_LT(l.text.size(), 4 * kMaxCapturedOutput);
}

// Exactly 65536 bytes is the edge: the limit itself still fits, and only a byte beyond it counts
// as dropped.
TEST(RunCommandTest, OutputWithinTheLimitIsKeptWholeWithoutANote) {
  Logged l;
  auto r = sh(l.logger, "head -c 65536 /dev/zero | tr '\\0' x");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText.size(), kMaxCapturedOutput);
  EXPECT_EQ(r.stdoutDropped, 0u);
  EXPECT_EQ(l.text.find("bytes cut"), std::string::npos);
}

// A process that is gone or a zombie no longer runs anything.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all;
  std::getline(stat, all);
  // The process name stands in parentheses and may itself contain spaces or a ')', so the search
  // runs from the end. In "12 (sleep) Z 1" the state letter is two places after the last ')'.
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

TEST(RunCommandTest, TimeLimitKillsTheWholeGroup) {
  std::string tmpl = (fs::temp_directory_path() / "runcmd-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string pids = dir + "/pids";
  Logged l;
  auto start = std::chrono::steady_clock::now();
  // Leaves two background processes, one of them a subshell with a child of its own, and notes
  // their pids in a file. They inherit the output pipes, so killing the shell alone would leave
  // the pipes open as well as the processes running.
  auto r = sh(l.logger,
              "sleep 1000 & echo $! >> " + pids + "; (sleep 1000; true) & echo $! >> " + pids +
                  "; echo started; sleep 1000",
              2);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 99);
  // The script did print "started", but a run that timed out returns no output.
  EXPECT_TRUE(r.stdoutText.empty());
  EXPECT_GT(r.pid, 0);
  EXPECT_TRUE(reaped(r.pid));
  EXPECT_LT(took, std::chrono::seconds(60));  // far below the children's own 1000 s
  EXPECT_NE(
      l.text.find("level=error msg=\"runCommand - [test] [sh] [pid: " + std::to_string(r.pid) +
                  "] timeout occured. Consider changing the timeout value\""),
      std::string::npos)
      << l.text;
  std::ifstream in(pids);
  std::vector<int> children;
  for (int p; in >> p;) children.push_back(p);
  ASSERT_EQ(children.size(), 2u);
  for (int p : children) {
    // Once the shell is dead, these processes are no longer waited for by it and may take a moment
    // to vanish, so the check polls for up to 30 s.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone(p)) << "grandchild " << p << " survived";
  }
  fs::remove_all(dir);
}

TEST(RunCommandTest, ZeroLimitAndStopRequestEndAtOnce) {
  Logged l;
  // A limit of 0 means no time at all, not "no limit".
  auto r = sh(l.logger, "sleep 30", 0);
  EXPECT_EQ(r.exitCode, 99);
  EXPECT_TRUE(reaped(r.pid));

  std::stop_source stop;
  // The stop is requested before the call, so the runner must notice a token that has already
  // fired. The result is the same 99 as for a timeout.
  stop.request_stop();
  auto s = runCommand(l.logger, stop.get_token(), 300, "t", "c", "sleep", {"30"});
  EXPECT_EQ(s.exitCode, 99);
  EXPECT_TRUE(reaped(s.pid));
}

TEST(RunCommandTest, ChildGetsItsOwnProcessGroupAndDefaultSignals) {
  Logged l;
  // Even if the agent ignores SIGPIPE or SIGTERM, the child starts with the defaults.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across fork and exec, so the runner has to restore it in the
  // child. The grep inherits the shell's setting, which is why its own /proc/self/status is good
  // enough.
  auto r = sh(l.logger, "ps -o pgid= -p $$; grep SigIgn /proc/self/status");
  ::signal(SIGPIPE, oldPipe);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  std::istringstream out(r.stdoutText);
  int pgid = 0;
  out >> pgid;
  // A group id equal to the child's pid means the child leads its own group, which lets a timeout
  // kill the group without touching the agent.
  EXPECT_EQ(pgid, r.pid);
  std::string label, mask;
  out >> label >> mask;
  EXPECT_EQ(label, "SigIgn:");
  // The mask is hexadecimal with signal n at bit n - 1, so an ignored SIGPIPE (13) would show as
  // 1000.
  unsigned long long ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

TEST(RunCommandTest, TheChildHoldsStdinStdoutAndStderrOnly) {
  // Descriptors of the agent that are not close-on-exec, on purpose: a listening socket (as the
  // API's was) and a file (as a store's could be).
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  // Besides showing that both opened, 3 or more rules out that one took the place of a standard
  // stream, which the child would have anyway.
  ASSERT_GE(sock, 3);
  ASSERT_GE(file, 3);
  Logged l;
  // $$ is the shell's pid. Listing /proc/self/fd instead would show the descriptors of ls,
  // including the one it opens to read the directory.
  auto r = sh(l.logger, "ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(sock);
  ::close(file);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "0\n1\n2\n/dev/null\n");
}

}  // namespace
}  // namespace ardentis
