/*
 * Runs DiscoveryRunner against a bash script that plays the collector, and checks the outcome
 * word, the run statistics, the arguments and the overlap count. The fixture writes the script
 * into a fresh temporary folder, and a test picks its behaviour through a mode file before calling
 * execDiscovery, which starts it as a real process. Run times come from a fake clock, while the
 * kill limit and the waits on processes take real time. Tests that start processes themselves give
 * them their own process group, so one signal ends the whole group. The last tests check the
 * default counting command against /proc and the parsing of the count.
 */
#include "ardentis/discovery/discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ardentis/discovery/last_run.h"
#include "ardentis/log/logger.h"
#include "ardentis/settings/settings.h"
#include "common/clock.h"
#include "support/files.h"
#include "support/test_agent.h"
#include "support/wait.h"

namespace ardentis::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testsupport::readFile;

// Appends to a string owned by the test, so that string must live as long as lines can arrive.
// Nothing is put between the lines here.
class CaptureSink final : public LogSink {
 public:
  explicit CaptureSink(std::string* text) : text_(text) {}
  void write(std::string_view line) override { text_->append(line); }

 private:
  std::string* text_;
};

// Reads the state letter from /proc. The command name stands in parentheses and may itself contain
// one, so the search takes the last: in "123 (sleep) Z 1" the letter is two characters after it. A
// zombie counts as gone, because a killed process keeps its /proc entry until its parent reaps it.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all;
  std::getline(stat, all);
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

using testsupport::waitFor;

// An installation folder with a fake collector whose behaviour is read from a file next to it.
// Its name is unique to this test process, so the overlap count only sees our own collectors.
class FakeInstall : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "disco-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    name_ = "fakesondrel" + std::to_string(::getpid());
    collector_ = dir_ + "/" + name_;
    // The script saves its arguments one per line, then obeys the mode file: "hang" leaves a
    // background sleep, whose pid goes to the child file, and a second sleep in the foreground;
    // other text is used as the exit status. The temporary stream closes at the end of the
    // statement, which matters because Linux refuses to execute a file still open for writing.
    std::ofstream(collector_) << "#!/bin/bash\n"
                                 "here=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$@\" > \"$here/args\"\n"
                                 "mode=$(cat \"$here/mode\")\n"
                                 "case \"$mode\" in\n"
                                 "  hang) sleep 1000 & echo $! > \"$here/child\"; sleep 1000;;\n"
                                 "  *) echo collected; exit \"$mode\";;\n"
                                 "esac\n";
    ::chmod(collector_.c_str(), 0755);
    logger_.off();
    settings::Settings s;
    s.thisName = "host-a";
    s.thisDiscoCapInterval = 5;
    s.location = "lab";
    holder_.publish(s);
    agent_.emplace(testsupport::TestAgentParts{
        .installDir = dir_, .logger = &logger_, .clock = &clock_, .settings = &holder_});
  }
  void TearDown() override {
    agent_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<DiscoveryRunner> runner(DiscoveryRunner::Ingest ingest = {}) {
    auto r = std::make_unique<DiscoveryRunner>(*agent_, std::move(ingest));
    r->collectorPath = collector_;
    // "grep -v grep" drops the grep itself and also the shell that runs this pipeline, since both
    // carry the name in their command line.
    r->overlapCommand = "ps -ef | grep " + name_ + " | grep -v grep | wc -l";
    return r;
  }
  // Must be called before the collector starts, as the script reads the file once. Each call
  // replaces the previous mode.
  void mode(const std::string& m) { std::ofstream(dir_ + "/mode") << m; }

  std::string dir_, name_, collector_;
  Logger logger_;
  common::FakeClock clock_;
  settings::SettingsHolder holder_;
  std::optional<testsupport::TestAgent> agent_;
};

// The word follows from the exit status alone: 99 gives TIMEOUT although no limit was reached, and
// statuses without a word of their own, such as 3 or 255, give EXCEPTION. Only status 0 leads to
// ingestion.
TEST_F(FakeInstall, OutcomeWordsFromExitStatus) {
  struct Case {
    std::string mode, outcome;
    bool ingested;
  };
  const std::vector<Case> cases = {
      {"0", "OK", true},         {"2", "ERROR", false},    {"1", "EXCEPTION", false},
      {"3", "EXCEPTION", false}, {"99", "TIMEOUT", false}, {"255", "EXCEPTION", false},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    int ingests = 0;
    auto r = runner([&](Agent&, const settings::Settings& s) {
      ++ingests;
      EXPECT_EQ(s.thisName, "host-a");
      return true;
    });
    EXPECT_EQ(r->execDiscovery(), c.outcome) << c.mode;
    EXPECT_EQ(ingests, c.ingested ? 1 : 0) << c.mode;
  }
  // The script overwrites the args file on each start, so this shows the last case only.
  EXPECT_EQ(readFile(dir_ + "/args"), "--displayname=host-a\n--interval=5.00\n");
}

TEST_F(FakeInstall, RunWhoseResultsTheStoreRefusedIsAnError) {
  mode("0");
  EXPECT_EQ(runner([](Agent&, const settings::Settings&) { return false; })->execDiscovery(),
            "ERROR");
}

TEST_F(FakeInstall, RunsAreCountedWithTheirExitCodeAndDuration) {
  common::FakeClock& clock = clock_;
  LastRun& lastRun = agent_->lastRun;
  const double start = clock.nowMillis() / 1000.0;
  mode("0");
  // The run takes 1.5 s of the fake clock, ingestion included.
  EXPECT_EQ(runner([&](Agent&, const settings::Settings&) {
              clock.advance(milliseconds(1500));
              return true;
            })->execDiscovery(),
            "OK");
  RunStats st = lastRun.stats();
  EXPECT_EQ(st.runs[0], 1u);
  EXPECT_EQ(st.lastExitCode, 0);
  EXPECT_DOUBLE_EQ(st.lastRunDurationSeconds, 1.5);
  EXPECT_DOUBLE_EQ(st.lastRunEndSeconds, start + 1.5);
  ASSERT_TRUE(st.lastSuccessSeconds.has_value());
  EXPECT_DOUBLE_EQ(*st.lastSuccessSeconds, start + 1.5);

  mode("2");
  EXPECT_EQ(runner()->execDiscovery(), "ERROR");
  auto missing = runner();
  missing->collectorPath = dir_ + "/not-there";
  EXPECT_EQ(missing->execDiscovery(), "EXCEPTION");
  st = lastRun.stats();
  // One OK, one ERROR and one EXCEPTION make the three ones. The failed runs count in their own
  // slots and leave the time of the last success where the first run put it.
  EXPECT_EQ(st.runs, (std::array<uint64_t, 5>{1, 1, 0, 1, 0}));
  EXPECT_EQ(st.lastExitCode, 1);  // could not be started
  EXPECT_DOUBLE_EQ(*st.lastSuccessSeconds, start + 1.5);
}

// The settings change after the agent was built, so they must be read at the run. The interval is
// printed with two decimals, 2.345 as 2.35, and an empty name still yields its argument.
TEST_F(FakeInstall, ArgumentsFollowTheWorkingSettings) {
  mode("0");
  holder_.update([](settings::Settings& s) {
    s.thisName = "";
    s.thisDiscoCapInterval = 2.345;
  });
  EXPECT_EQ(runner()->execDiscovery(), "OK");
  EXPECT_EQ(readFile(dir_ + "/args"), "--displayname=\n--interval=2.35\n");
}

TEST_F(FakeInstall, MissingCollectorIsAnException) {
  auto r = runner();
  r->collectorPath = dir_ + "/not-there";
  EXPECT_EQ(r->execDiscovery(), "EXCEPTION");
}

// Hang mode leaves two processes, the script and its background sleep. Killing only the script
// would leave the sleep running for 1000 seconds, so the test follows the pid in the child file.
TEST_F(FakeInstall, HangingCollectorAndItsChildrenAreKilledAtTheLimit) {
  mode("hang");
  auto r = runner();
  r->timeoutSeconds = 2;
  EXPECT_EQ(r->execDiscovery(), "TIMEOUT");
  int child = std::stoi(readFile(dir_ + "/child"));
  EXPECT_TRUE(waitFor([&] { return gone(child); })) << "child " << child << " survived";
  // Nothing of ours is left for the next overlap count.
  EXPECT_EQ(runner()->overlapDiscovery().count, 0);
}

// Zero is a limit that has already passed, not a way to switch the limit off.
TEST_F(FakeInstall, ZeroLimitGivesTimeout) {
  mode("hang");
  auto r = runner();
  r->timeoutSeconds = 0;
  EXPECT_EQ(r->execDiscovery(), "TIMEOUT");
}

TEST_F(FakeInstall, CollectorStartedByHandMakesTheRunOverlap) {
  mode("hang");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Makes the child leader of its own group, so that kill(-pid) below also reaches the sleep
    // processes it starts.
    setpgid(0, 0);
    execl(collector_.c_str(), collector_.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffers inherited from the
    // test process.
    _exit(127);
  }
  auto r = runner();
  // fork returns before the child has become the script, so the count is polled until the
  // collector's name shows up.
  ASSERT_TRUE(waitFor([&] { return r->overlapDiscovery().count > 0; }));
  EXPECT_EQ(r->execDiscovery(), "OVERLAP");
  ::kill(-pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

TEST_F(FakeInstall, SecondRunInsideTheAgentOverlapsAtOnce) {
  mode("hang");
  auto r = runner();
  // Long enough that the limit does not end the first run while the test is looking at it.
  r->timeoutSeconds = 120;
  std::string lines;
  logger_.setSink(std::make_unique<CaptureSink>(&lines));
  logger_.setLevel(Level::Debug);
  std::string first;
  // Declared after r, lines and first, so on an early return it is joined before they are
  // destroyed.
  std::jthread t([&] { first = r->execDiscovery(); });
  // The shell creates the file before it writes the number: wait for the whole line.
  ASSERT_TRUE(waitFor([&] {
    auto text = readFile(dir_ + "/child");
    return !text.empty() && text.back() == '\n';
  }));
  EXPECT_EQ(r->execDiscovery(), "OVERLAP");
  // End the first run by killing its collector group; the runner reports how it ended.
  int child = std::stoi(readFile(dir_ + "/child"));
  ::kill(-getpgid(child), SIGKILL);
  // The thread writes first, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first, "EXCEPTION");  // ended by a signal: exit code -1
  logger_.off();
  // The second request answered before counting processes: one count line in all.
  size_t counts = 0;
  for (size_t p = lines.find("count overlap"); p != std::string::npos;
       p = lines.find("count overlap", p + 1))
    ++counts;
  EXPECT_EQ(counts, 1u) << lines;
  EXPECT_NE(lines.find("execDiscovery onDemand - execution overlap. Rerun later"),
            std::string::npos);
}

// Processes whose command name is exactly "sondrel", read from /proc.
int64_t collectorsInProc() {
  int64_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this open. The read then fails and the entry is
    // not counted.
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "sondrel") ++n;
  }
  return n;
}

// Returns the child's pid, or -1 if fork failed, which callers must check before they signal the
// group. The caller also has to kill and reap the child.
pid_t spawnSleeper(const std::string& program) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl(program.c_str(), program.c_str(), "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST_F(FakeInstall, DefaultOverlapCountsOnlyProcessesNamedLikeTheCollector) {
  // A program named sondrel is a collector run; a program that only has the word in its path (and
  // so in its arguments) is not, nor is the counting command itself.
  fs::create_directories(dir_ + "/sondrel-lookalike");
  // The kernel takes a process's command name from the file it executes, so this copy of sleep
  // shows up as "sondrel".
  fs::copy_file("/bin/sleep", dir_ + "/sondrel");
  fs::copy_file("/bin/sleep", dir_ + "/sondrel-lookalike/snooze");
  pid_t collector = spawnSleeper(dir_ + "/sondrel");
  pid_t lookalike = spawnSleeper(dir_ + "/sondrel-lookalike/snooze");
  ASSERT_GT(collector, 0);
  ASSERT_GT(lookalike, 0);
  ASSERT_TRUE(waitFor([] { return collectorsInProc() > 0; }));

  DiscoveryRunner r(*agent_);  // the default counting command
  // Collectors of other programs on this machine may come and go: take a count that /proc agrees
  // with just before and just after it.
  int64_t count = -1;
  // This is also where the lookalike would be noticed: if the command counted it, its number would
  // exceed the one from /proc on each try and the wait would fail.
  ASSERT_TRUE(waitFor([&] {
    int64_t before = collectorsInProc();
    count = r.overlapDiscovery().count;
    return count == before && collectorsInProc() == before;
  }));
  EXPECT_GE(count, 1);

  for (pid_t pid : {collector, lookalike}) {
    ::kill(-pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
}

// Text that is no number and missing output both give 0, and the command's own exit code is still
// passed on, here 4.
TEST(OverlapCountTest, NonNumericOutputCountsZero) {
  Logger logger;
  logger.off();
  testsupport::TestAgent agent(testsupport::TestAgentParts{.logger = &logger});
  DiscoveryRunner r(agent);
  r.overlapCommand = "echo nonsense";
  EXPECT_EQ(r.overlapDiscovery().count, 0);
  r.overlapCommand = "echo 3";
  EXPECT_EQ(r.overlapDiscovery().count, 3);
  r.overlapCommand = "exit 4";
  auto c = r.overlapDiscovery();
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.exitCode, 4);
}

}  // namespace
}  // namespace ardentis::discovery
