// The child-process helper every child of the agent goes through: what the child inherits, and how
// its end is seen and its group killed without ever touching a recycled process id.
#include "ardentis/delivery/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace ardentis::delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> descriptorsOf(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(e.path().filename().string());
  return out;
}

char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  const auto close = all.rfind(')');
  return close == std::string::npos || all.size() < close + 3 ? '?' : all[close + 2];
}

// Waits until `pid` sleeps in nanosleep: its program has started (the dynamic loader, which opens
// files of its own for a moment, is done).
bool sleeping(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (in >> nr && (nr == 35 || nr == 230)) return true;  // nanosleep, clock_nanosleep
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ChildProcessTest, TheChildHoldsStdinStdoutAndStderrOnly) {
  // Descriptors of the parent that are not close-on-exec, on purpose: a socket, a file, a pipe.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_GE(sock, 3);
  auto child = ChildProcess::start({"sleep", "30"}, 1024);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = (*child)->pid();
  ASSERT_TRUE(sleeping(pid));
  EXPECT_EQ(descriptorsOf(pid), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own
  // The parent's own ends of the child's pipes and its pidfd are not inherited by later
  // children either: a second child sees the same three.
  auto second = ChildProcess::start({"sleep", "30"}, 1024);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(sleeping((*second)->pid()));
  EXPECT_EQ(descriptorsOf((*second)->pid()), (std::set<std::string>{"0", "1", "2"}));
  for (int fd : {sock, file, p[0], p[1]}) ::close(fd);
}

TEST(ChildProcessTest, OutputsExitAndReaping) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
      {{"/bin/sh", "-c", "printf 123456789; exit 7"}, 7, "12345", ""},
      {{"/bin/sh", "-c", "kill -9 $$"}, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = ChildProcess::start(c.argv, 5);
    ASSERT_TRUE(child.has_value());
    ChildProcess& ch = **child;
    while (ch.outputsOpen()) {
      std::this_thread::sleep_for(1ms);
      ch.readOutputs();
    }
    ASSERT_TRUE(ch.waitEnded(30s));
    // Ended but not reaped: the pid (and so the group id) is still this child's.
    EXPECT_EQ(stateOf(ch.pid()), 'Z');
    const ChildExit exit = ch.release();
    EXPECT_FALSE(exit.waitFailed);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(ch.stdoutText().text(), c.out);
    EXPECT_EQ(ch.stderrText().text(), c.err);
    EXPECT_EQ(::kill(ch.pid(), 0), -1);
  }
  EXPECT_EQ(ChildProcess::start({"/nonexistent/program"}, 5).error(), ENOENT);
}

TEST(ChildProcessTest, TheGroupIsKilledWhileTheLeaderIsHeldAndNeverAfter) {
  // The leader ends at once; its own child stays in the group and keeps the outputs open.
  auto child = ChildProcess::start({"/bin/sh", "-c", "sleep 30 & echo $!"}, 1024);
  ASSERT_TRUE(child.has_value());
  ChildProcess& ch = **child;
  ASSERT_TRUE(ch.waitEnded(30s));
  std::string text;
  for (int i = 0; i < 3000 && text.find('\n') == std::string::npos; ++i) {
    ch.readOutputs();
    text = ch.stdoutText().text();
    std::this_thread::sleep_for(1ms);
  }
  const pid_t grandchild = std::stoi(text);
  EXPECT_EQ(::getpgid(grandchild), ch.pid());
  // The exited leader holds the group id: the kill reaches what is left of the group.
  ch.killGroup();
  for (int i = 0; i < 3000 && ch.outputsOpen(); ++i) {
    ch.readOutputs();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ch.outputsOpen());
  (void)ch.release();
  // Released: the id may belong to someone else now, and nothing is sent to it any more.
  ch.killGroup();
  EXPECT_EQ(::kill(ch.pid(), 0), -1);
}

TEST(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start({"sleep", "30"}, 16);
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
    EXPECT_FALSE((*child)->ended());
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ardentis::delivery
