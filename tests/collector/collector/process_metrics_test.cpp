/*
 * Tests how per-process figures are gathered and graded. The small tests feed counters, status
 * files and thresholds straight to the helper functions, while the large one runs
 * collectProcessMetrics over a fixture tree with a replaced pause that moves the I/O counters on,
 * so no real time passes there. Captured stands in for the output and error streams. The toolchain
 * tests build real executables, so gcc and objcopy must be installed.
 */
#include "collector/collector/process_metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/collector/proc_fixture.h"

namespace {

using namespace sondrel;
using namespace sondrel::collector;
namespace fs = std::filesystem;

// Captures what a step writes to a FILE*.
class Captured {
 public:
  // buffer_ and size_ are declared before file_, so their initialisers have run before the stream
  // is given their addresses. The other order could wipe what open_memstream stored.
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // Closing comes first because fclose may still write to the buffer or move it; the buffer
    // belongs to the caller and is released with free.
    if (file_) std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // The stream brings buffer_ and size_ up to date only on a flush or close. The text is
    // cumulative: a later call returns the earlier output again with the new output after it.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// Makes one /proc/<pid>/stat line. The times are in clock ticks, which is why callers multiply
// seconds by hz, and the fields without a parameter read 0.
std::string statLine(int pid, const std::string& comm, long utime, long stime, long start,
                     long blkio) {
  // One entry more than the 52 fields lets the index equal the field number; entries 0 to 2 go
  // unused, since the PID and the name in parentheses are written separately.
  std::vector<std::string> f(53, "0");  // f[n] is field n
  f[14] = std::to_string(utime);
  f[15] = std::to_string(stime);
  f[22] = std::to_string(start);
  f[42] = std::to_string(blkio);
  std::string line = std::to_string(pid) + " (" + comm + ")";
  for (int n = 3; n <= 52; ++n) line += " " + f[n];
  return line + "\n";
}

// The storage counters stay at 0, so a rate above 0 in a test can only come from rchar and wchar.
std::string ioFile(unsigned long rchar, unsigned long wchar, unsigned long syscr,
                   unsigned long syscw) {
  return "rchar: " + std::to_string(rchar) + "\nwchar: " + std::to_string(wchar) +
         "\nsyscr: " + std::to_string(syscr) + "\nsyscw: " + std::to_string(syscw) +
         "\nread_bytes: 0\nwrite_bytes: 0\ncancelled_write_bytes: 0\n";
}

// A small C program built with gcc: its comment section names GCC.
bool buildPlainProgram(const fs::path& dir, const std::string& name) {
  // The temporary stream closes at the end of this statement, so the source is on disk before gcc
  // starts.
  std::ofstream(dir / (name + ".c")) << "int main(void) { return 0; }\n";
  const std::string cmd = "gcc -O0 -o " + (dir / name).string() + " " +
                          (dir / (name + ".c")).string() + " >/dev/null 2>&1";
  // system returns -1 if no child could be started, and otherwise a wait status that has to be
  // unpacked before the exit code can be compared.
  const int status = std::system(cmd.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProcessIO, AccumulationFollowsTheEstimate) {
  ProcessIOStats stats;
  IOSampleState state;
  // First reading: only remembered.
  accumulateProcessIOStats(stats, state, {1000, 2000, 10, 20});
  EXPECT_EQ(stats.samples, 0);
  // The caller sets the length of the window before each call. The reading below adds 600 bytes
  // and 10 calls on the read side and nothing on the write side.
  state.elapsedSeconds = 0.5;
  accumulateProcessIOStats(stats, state, {1600, 2000, 20, 20});
  EXPECT_EQ(stats.samples, 1);
  EXPECT_EQ(stats.readBytesTotal, 600u);
  EXPECT_EQ(stats.writeBytesTotal, 0u);
  EXPECT_DOUBLE_EQ(stats.readLatencyTotal, 0.05);  // 0.5 s over 10 calls
  EXPECT_DOUBLE_EQ(stats.writeLatencyTotal, 0);    // no calls: counts as 0
  state.elapsedSeconds = 0.2;
  // Against the reading before, this is 100 bytes in 2 read calls and 100 bytes in 4 write calls,
  // so 0.2 s gives 0.1 s and 0.05 s per call.
  accumulateProcessIOStats(stats, state, {1700, 2100, 22, 24});
  EXPECT_EQ(stats.samples, 2);
  EXPECT_DOUBLE_EQ(stats.readLatencyTotal, 0.05 + 0.1);
  EXPECT_DOUBLE_EQ(stats.writeLatencyTotal, 0.05);
  // Totals are divided by the number of samples, not by the elapsed time: 700 / 2 = 350 bytes and
  // 0.15 s / 2 = 75 ms for reads, 100 / 2 = 50 bytes and 0.05 s / 2 = 25 ms for writes.
  const auto io = ioFigures(stats);
  EXPECT_DOUBLE_EQ(io.ReadBytesPerSec, 350);
  EXPECT_DOUBLE_EQ(io.WriteBytesPerSec, 50);
  EXPECT_DOUBLE_EQ(io.ReadLatencyAvg, 75);
  EXPECT_DOUBLE_EQ(io.WriteLatencyAvg, 25);
  // Smaller counters (another process took the lowest PID) add nothing instead of wrapping.
  accumulateProcessIOStats(stats, state, {100, 100, 1, 1});
  EXPECT_EQ(stats.readBytesTotal, 700u);
  // The reading still counts as a sample, so it lowers the averages.
  EXPECT_EQ(stats.samples, 3);

  // A process that never read or wrote a byte is never measured.
  ProcessIOStats idle;
  IOSampleState idleState;
  // The call counts are not 0 here; it is the byte counters that decide. With no samples ioFigures
  // must return 0 instead of dividing by 0.
  for (int i = 0; i < 3; ++i) accumulateProcessIOStats(idle, idleState, {0, 0, 5, 5});
  EXPECT_EQ(idle.samples, 0);
  EXPECT_DOUBLE_EQ(ioFigures(idle).ReadLatencyAvg, 0);
}

TEST(ProcessIO, SwapFromStatus) {
  fixture::ProcTree tree("swap");
  tree.write("1/status", "Name:\tx\nVmSwap:\t    4096 kB\n");
  tree.write("2/status", "Name:\tkthreadd\nState:\tS\n");
  tree.write("3/status", "Name:\tx\nVmSwap:\tabc kB\n");
  tree.write("4/status", "Name:\tx\nVmSwap:\t1535 kB\n");
  // The result is in whole MiB, rounded down: 4096 kB gives 4 and 1535 kB gives 1. A status file
  // without a VmSwap line, as kernel threads have, counts as 0 and is no error.
  EXPECT_EQ(proc::GetProcessSwapUsage(tree.root(), 1).value(), 4u);
  EXPECT_EQ(proc::GetProcessSwapUsage(tree.root(), 2).value(), 0u);
  EXPECT_EQ(proc::GetProcessSwapUsage(tree.root(), 4).value(), 1u);
  EXPECT_EQ(proc::GetProcessSwapUsage(tree.root(), 3).error(),
            "failed to parse VmSwap value: strconv.ParseUint: parsing \"abc\": invalid syntax");
  const auto missing = proc::GetProcessSwapUsage(tree.root(), 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to read " + (tree.root() / "9/status").string() + ": open " +
                                 (tree.root() / "9/status").string() +
                                 ": no such file or directory");
}

TEST(ProcessIO, NamesUndoTheKernelTruncation) {
  fixture::ProcTree tree("names");
  // The length is passed because the arguments are separated by NUL bytes, at which a plain
  // literal would end.
  tree.process(1, "averyveryverylo", std::string("/opt/app/averyveryverylongname\0--x\0", 35));
  tree.process(2, "averyveryverylo", std::string("/opt/app/other\0", 15));
  tree.process(3, "short", std::string("/usr/bin/shortened-name\0", 24));
  tree.process(4, "fifteen-chars-x", std::string("fifteen-chars-x-and-more", 24));
  // The kernel keeps 15 characters of a name. Only a name of that length is completed, and only if
  // the last path part of the first argument begins with it: "other" does not, and "short" has 5
  // characters, so it stays although the argument would extend it.
  EXPECT_EQ(proc::readProcessName(tree.root(), 1).value(), "averyveryverylongname");
  EXPECT_EQ(proc::readProcessName(tree.root(), 2).value(), "averyveryverylo");
  EXPECT_EQ(proc::readProcessName(tree.root(), 3).value(), "short");
  EXPECT_EQ(proc::readProcessName(tree.root(), 4).value(), "fifteen-chars-x-and-more");
  EXPECT_FALSE(proc::readProcessName(tree.root(), 5));
}

// A whole step over a fixture tree: two "python" processes sharing the I/O of the lowest PID whose
// name matches ignoring case, a long name, a process without thresholds, a failed swap reading, a
// process that vanished, and listed names that are not running.
TEST(ProcessMetrics, StepOverFixtureTree) {
  fixture::ProcTree tree("procstep");
  const long hz = sysconf(_SC_CLK_TCK);
  // With an uptime of 110 s, a process started at 10 s has lived for 100 s.
  tree.write("uptime", "110.00 50.00\n");
  // PID 5: "PYTHON", not listed, but the lowest PID of the name ignoring case.
  tree.process(5, "PYTHON");
  tree.write("5/io", ioFile(1000, 2000, 10, 20));
  tree.process(10, "python", std::string("python3\0", 8), "VmSwap:\t    4096 kB\n");
  tree.write("10/stat", statLine(10, "python", 3 * hz, hz, 10 * hz, hz));  // 5 s over 100 s
  // statm counts pages, here 2560 in total and 1024 resident; with 4 KiB pages that is 10 MiB and
  // 4 MiB.
  tree.write("10/statm", "2560 1024 0 0 0 0 0\n");
  ASSERT_TRUE(buildPlainProgram(tree.root(), "plain"));
  tree.link("10/exe", (tree.root() / "plain").string());
  tree.process(20, "python", "", "VmSwap:\t       0 kB\n");
  tree.write("20/stat", statLine(20, "python", 0, 0, 10 * hz, 0));
  tree.write("20/statm", "100 10 0 0 0 0 0\n");
  tree.link("20/exe", (tree.root() / "plain").string());
  tree.process(30, "averyveryverylo", std::string("/opt/averyveryverylongname\0", 27),
               "VmSwap:\t   10240 kB\n");
  tree.write("30/stat", statLine(30, "averyveryverylo", 0, 0, 10 * hz, 0));
  tree.write("30/statm", "10 1 0 0 0 0 0\n");
  // This file never changes, so the rates for PID 30 come out as 0.
  tree.write("30/io", ioFile(5, 5, 1, 1));
  tree.link("30/exe", "/nonexistent/averyveryverylongname (deleted)");
  // It runs, but the threshold file has no entry for it, so it ends up among the missing names
  // below.
  tree.process(40, "nothresh");
  tree.process(50, "badswap", "", "VmSwap:\tabc kB\n");
  tree.write("50/statm", "10 1 0 0 0 0 0\n");
  tree.process(60, "gone");  // no statm: ended while being read
  tree.process(70, "unlisted");

  const fs::path dataDir = tree.root() / "data";
  // "python" appears twice; PID 10 is later graded against the limits of the first entry, so the
  // empty second one must not replace them. The empty entries for "badswap" and "gone" are enough
  // to get these two past the threshold lookup, so that their later failures are what is tested.
  tree.write("data/process_thresholds.json", R"({"procThresholds": [
    {"python": {"cpu_thresholds": {"minor": 1, "major": 2, "critical": 10},
                "mem_thresholds": {"minor": 1, "major": 3, "critical": 100},
                "swap_thresholds": {"minor": 10, "major": 20, "critical": 30},
                "iostatRead_thresholds": {"minor": 10, "major": 20, "critical": 30},
                "iostatWrite_thresholds": {"minor": 10, "major": 20, "critical": 30}}},
    {"averyveryverylongname": {"cpu_thresholds": {"minor": 10, "major": 20, "critical": 30},
                "mem_thresholds": {"minor": 10, "major": 20, "critical": 30},
                "swap_thresholds": {"minor": 1, "major": 2, "critical": 5},
                "iostatRead_thresholds": {"minor": 10, "major": 20, "critical": 30},
                "iostatWrite_thresholds": {"minor": 10, "major": 20, "critical": 30}}},
    {"badswap": {}}, {"gone": {}}, {"python": {}}
  ]})");

  Captured out, err;
  common::FakeClock clock;
  Environment env;
  env.procRoot = tree.root();
  env.dataDir = dataDir;
  env.clock = &clock;
  env.out = out.file();
  env.err = err.file();
  int ticks = 0;
  // Takes the place of the sleep between two I/O readings. Each tick adds 500 bytes read, 100
  // bytes written and 5 read calls for PID 5, so the averages are 500 and 100 however many windows
  // are taken. The write calls stay at 20, which covers a window with bytes but no calls.
  env.pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(1000));
    ++ticks;
    tree.write("5/io", ioFile(1000 + 500 * ticks, 2000 + 100 * ticks, 10 + 5 * ticks, 20));
  };
  const config::ProcessList list = {{"python", {}},     {"averyveryverylongname", {}},
                                    {"nothresh", {}},   {"badswap", {}},
                                    {"gone", {}},       {"ghost", {}},
                                    {"zzz-missing", {}}};
  auto result = collectProcessMetrics(list, env, 2);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ticks, 10);  // one shared window for all processes
  const auto& r = *result;
  // PIDs 10, 20 and 30 plus three missing names. PID 5 lends its counters but gets no record,
  // because "PYTHON" itself is not listed.
  ASSERT_EQ(r.size(), 6u);

  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(r[0].PID, 10);
  EXPECT_EQ(r[0].Name, "python");
  // 3 s user, 1 s system and 1 s of block I/O wait over 100 s are 5 percent, and the 2 passed to
  // collectProcessMetrics halves that.
  EXPECT_DOUBLE_EQ(r[0].CPUPercent, 2.5);
  ASSERT_TRUE(r[0].MemInfo);
  EXPECT_EQ(r[0].MemInfo->rss, static_cast<uint64_t>(1024 * page));
  EXPECT_EQ(r[0].MemInfo->vms, static_cast<uint64_t>(2560 * page));
  EXPECT_EQ(r[0].Swap, 4u);
  ASSERT_TRUE(r[0].IOStats);
  EXPECT_DOUBLE_EQ(r[0].IOStats->ReadBytesPerSec, 500);
  EXPECT_DOUBLE_EQ(r[0].IOStats->WriteBytesPerSec, 100);
  EXPECT_EQ(r[0].Compiler, "C++");
  // The resident size in MiB depends on the page size, so the grade is checked only for 4 KiB
  // pages. CPU at 2.5 lies between major 2 and critical 10.
  if (page == 4096) {
    // CPU MAJOR and memory MAJOR (4 MiB): the CPU message alone.
    EXPECT_EQ(r[0].ThresholdExceeded, "MAJOR");
    EXPECT_EQ(r[0].RootCause, "CPU usage of python breached at threshold 2.00% (value: 2.500%)");
  }

  EXPECT_EQ(r[1].PID, 20);
  EXPECT_DOUBLE_EQ(r[1].CPUPercent, 0);
  EXPECT_EQ(r[1].Swap, 0u);  // its own figure
  ASSERT_TRUE(r[1].IOStats);
  EXPECT_DOUBLE_EQ(r[1].IOStats->ReadBytesPerSec, 500);  // shared with PID 10
  // The I/O shared with PID 10 is graded here too, so this also requires both latencies to stay
  // below the minor limit of 10.
  EXPECT_EQ(r[1].ThresholdExceeded, "OK");
  EXPECT_EQ(r[1].RootCause, "");

  EXPECT_EQ(r[2].PID, 30);
  EXPECT_EQ(r[2].Name, "averyveryverylongname");
  EXPECT_EQ(r[2].Compiler, "Unknown");
  EXPECT_EQ(r[2].Swap, 10u);
  EXPECT_DOUBLE_EQ(r[2].IOStats->ReadBytesPerSec, 0);
  // 10240 kB are 10 MiB of swap, above the critical limit of 5, while the CPU and I/O figures are
  // 0.
  EXPECT_EQ(r[2].ThresholdExceeded, "CRITICAL");
  EXPECT_EQ(r[2].RootCause,
            "Swap usage of averyveryverylongname breached at threshold 5.00% (value: 10MB)");

  // Missing names in list order, numbered from -1; "badswap" and "gone" were observed and are
  // neither recorded nor missing.
  const std::vector<std::pair<int32_t, std::string>> missing = {
      {-1, "ghost"}, {-2, "nothresh"}, {-3, "zzz-missing"}};
  // The records follow the three measured processes in alphabetical order: "ghost" comes before
  // "nothresh" although the initialiser names it later. Negative PIDs cannot clash with real ones,
  // and the absent optionals keep "not measured" apart from a measured 0.
  for (size_t i = 0; i < missing.size(); ++i) {
    const auto& m = r[3 + i];
    EXPECT_EQ(m.PID, missing[i].first);
    EXPECT_EQ(m.Name, missing[i].second);
    EXPECT_EQ(m.CPUPercent, 0);
    EXPECT_FALSE(m.MemInfo);
    EXPECT_FALSE(m.Swap);
    EXPECT_FALSE(m.IOStats);
    EXPECT_EQ(m.Compiler, "NA");
    EXPECT_EQ(m.ThresholdExceeded, "CRITICAL");
    EXPECT_EQ(m.RootCause, "process " + missing[i].second + " is missing");
  }

  const std::string printed = out.text();
  EXPECT_NE(printed.find("\n ==> No thresholds found for process: nothresh"), std::string::npos);
  EXPECT_NE(
      printed.find("Error retrieving swap usage for process badswap (PID 50): failed to "
                   "parse VmSwap value: strconv.ParseUint: parsing \"abc\": invalid syntax\n"),
      std::string::npos);
  // The counters printed are those of PID 5 before the first tick, which shows where the I/O for
  // "python" was read.
  EXPECT_NE(printed.find("Detected process: PYTHON\nCurrent I/O: ReadBytes=1000, WriteBytes=2000, "
                         "ReadCount=10, WriteCount=20\n"),
            std::string::npos);
  const std::string errors = err.text();
  EXPECT_NE(errors.find(" Error opening ELF file: open /nonexistent/averyveryverylongname "
                        "(deleted): no such file or directory\n"),
            std::string::npos)
      << errors;
  // Only PIDs 5 and 30 have an io file. A failed read for another process is logged and does not
  // end the step.
  EXPECT_NE(errors.find(" Error: failed to fetch I/O counters: open "), std::string::npos);
}

TEST(ProcessMetrics, UnreadableProcessListFailsTheStep) {
  Environment env;
  env.procRoot = "/nonexistent/proc";
  auto result = collectProcessMetrics({{"x", {}}}, env, 1);
  // An unreadable proc root has to come back as an error; an empty list would look like a machine
  // on which the listed process is merely missing.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "open /nonexistent/proc: no such file or directory");
}

TEST(ProcessMetrics, GradingPicksTheFirstMetricAtTheOverallLevel) {
  Thresholds t;
  t.cpu_thresholds = {1, 2, 3};
  t.mem_thresholds = {1, 2, 3};
  t.swap_thresholds = {1, 2, 3};
  t.iostatRead_thresholds = {1, 2, 3};
  t.iostatWrite_thresholds = {1, 2, 3};
  output::ProcessMetrics r;
  r.Name = "db";
  // The optionals are filled with zeros, which lie below the minor limit of 1, and the lines
  // further down write through them.
  r.MemInfo = output::MemoryInfoStat{};
  r.Swap = 0;
  r.IOStats = output::IOStats{};
  gradeProcess(r, t);
  EXPECT_EQ(r.ThresholdExceeded, "OK");
  EXPECT_EQ(r.RootCause, "");

  r.CPUPercent = 1.5;                // MINOR
  r.IOStats->WriteLatencyAvg = 2.5;  // MAJOR
  r.IOStats->ReadLatencyAvg = 0.5;   // OK
  // The product is taken before the division, so 5 * 1048576 / 2 is exactly 2621440 bytes. The CPU
  // is only MINOR and therefore not named, although it is checked before memory.
  r.MemInfo->rss = 5 * 1048576 / 2;  // 2.5 MiB: MAJOR, earlier than the write latency
  gradeProcess(r, t);
  EXPECT_EQ(r.ThresholdExceeded, "MAJOR");
  EXPECT_EQ(r.RootCause, "Memory usage of db breached at threshold 2.00% (value: 2.500MB)");

  r.IOStats->WriteLatencyAvg = 3.25;  // CRITICAL
  // The record is graded again without a reset, so gradeProcess has to overwrite the earlier level
  // and message.
  gradeProcess(r, t);
  EXPECT_EQ(r.ThresholdExceeded, "CRITICAL");
  EXPECT_EQ(r.RootCause,
            "iostat write avg latency of db breached at threshold 3.00ms (value: 3.250ms)");

  r = output::ProcessMetrics{};
  r.Name = "db";
  r.MemInfo = output::MemoryInfoStat{};
  r.Swap = 0;
  r.IOStats = output::IOStats{};
  // The comparison uses the unrounded value: 1.0001 is over the limit of 1 although the message
  // prints 1.000.
  r.IOStats->ReadLatencyAvg = 1.0001;
  gradeProcess(r, t);
  EXPECT_EQ(r.ThresholdExceeded, "MINOR");
  EXPECT_EQ(r.RootCause,
            "iostat read avg latency of db breached at threshold 1.00ms (value: 1.000ms)");
}

// ELF fixtures built by the test: a C program (its comment section names GCC), the same with a
// Go build-id note added, a program holding a Go runtime string, one without any marker, and
// files that are no ELF at all.
class ElfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("collector2_elf_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static bool run(const std::string& command) {
    // Tool output is discarded, so a failing command shows up only as a false result in the
    // calling assertion.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool compile(const std::string& name, const std::string& source) {
    std::ofstream(path(name + ".c")) << source;
    return run("gcc -O0 -o " + path(name) + " " + path(name + ".c"));
  }

  fs::path dir_;
};

TEST_F(ElfFixture, DetectsTheToolchain) {
  ASSERT_TRUE(buildPlainProgram(dir_, "plain"));
  // gcc adds its own comment section here as well, so the Go string has to outweigh the GCC
  // marker.
  ASSERT_TRUE(compile("gostring",
                      "const char marker[] = \"runtime.main\";\n"
                      "int main(void) { return marker[0] == 0; }\n"));
  // Three 4-byte words, "Go" padded to 4 bytes and 7 more bytes make 23; the explicit length keeps
  // the NULs inside.
  std::ofstream(path("note")) << std::string("\x04\0\0\0\x53\0\0\0\x04\0\0\0Go\0\0buildid", 23);
  ASSERT_TRUE(run("objcopy --add-section .note.go.buildid=" + path("note") + " " + path("plain") +
                  " " + path("gonote")));
  // Without the comment section nothing names a toolchain, yet the file is still a valid ELF, so
  // "Unknown" must come without an error line.
  ASSERT_TRUE(run("objcopy --remove-section .comment " + path("plain") + " " + path("bare")));
  // The text contains both names, so a search that skipped the ELF check would be fooled.
  std::ofstream(path("script")) << "#!/bin/sh\necho GCC Go build\n";

  Captured err;
  common::FakeClock clock;
  EXPECT_EQ(detectELF(path("plain"), err.file(), clock), "C++");
  EXPECT_EQ(detectELF(path("gonote"), err.file(), clock), "Go");
  EXPECT_EQ(detectELF(path("gostring"), err.file(), clock), "Go");
  EXPECT_EQ(detectELF(path("bare"), err.file(), clock), "Unknown");
  EXPECT_EQ(err.text(), "");

  EXPECT_EQ(detectELF(path("script"), err.file(), clock), "Unknown");
  EXPECT_NE(err.text().find("Error opening ELF file: "), std::string::npos);
  // A cleaned path reaches the same file.
  EXPECT_EQ(DetectCompiler(dir_.string() + "//./sub/../plain", err.file(), clock), "C++");
  // An executable deleted after its process started.
  fs::copy_file(path("plain"), path("deleted"));
  // The kernel appends " (deleted)" to the exe link of a removed file; the copy is deleted first
  // so that neither spelling of the path opens.
  const std::string deleted = path("deleted");
  fs::remove(deleted);
  EXPECT_EQ(DetectCompiler(deleted + " (deleted)", err.file(), clock), "Unknown");
  // The error lines carry the date prefix "YYYY/MM/DD HH:MM:SS ".
  const std::string errors = err.text();
  // Stops the test before the fixed positions up to 19 are read from a shorter text. The first
  // line is the one from the script, as nothing had been logged before it.
  ASSERT_GE(errors.size(), 20u);
  EXPECT_EQ(errors[4], '/');
  EXPECT_EQ(errors[7], '/');
  EXPECT_EQ(errors[13], ':');
  EXPECT_EQ(errors[19], ' ');
}

}  // namespace
