// Wall time of the process step with 1, 10 and 40 running watched processes. All processes share
// one ten-tick I/O window, so the step should take about ten seconds whatever their number.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/collector/process_metrics.h"
#include "collector/collector/steps.h"

namespace {

using namespace sondrel;
namespace fs = std::filesystem;

// Starts a number of idle child processes under one private name, then times a single collection
// step that watches that name. Fleet owns the children and a data directory with their thresholds,
// and takes both down at the end. The name is used for the executable, the threshold entry and the
// watch list, so these must agree. At 11 characters it also fits the 15 that Linux keeps of a
// process name.
constexpr const char* kName = "c2benchproc";

struct Fleet {
  fs::path dir;
  std::vector<pid_t> pids;

  explicit Fleet(int count) {
    dir = fs::temp_directory_path() / ("process_step_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    // A renamed copy of sleep keeps other sleep processes on the machine from matching the watched
    // name.
    fs::copy_file("/bin/sleep", dir / kName, fs::copy_options::overwrite_existing);
    std::ofstream(dir / "data" / "process_thresholds.json")
        << R"({"procThresholds":[{")" << kName
        << R"(":{"cpu_thresholds":{"minor":50,"major":80,"critical":95},)"
           R"("mem_thresholds":{"minor":500,"major":800,"critical":1000},)"
           R"("swap_thresholds":{"minor":50,"major":80,"critical":100},)"
           R"("iostatRead_thresholds":{"minor":50,"major":80,"critical":100},)"
           R"("iostatWrite_thresholds":{"minor":50,"major":80,"critical":100}}}]})";
    const std::string exe = (dir / kName).string();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      // If exec fails, the child must leave through _exit, or it would carry on in this loop and
      // fork children of its own.
      if (pid == 0) {
        ::execl(exe.c_str(), kName, "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // A failed fork returns -1, which must not be stored: kill with -1 signals every process the
      // user may signal.
      if (pid > 0) pids.push_back(pid);
    }
    ::usleep(200000);  // let every child reach exec
  }

  ~Fleet() {
    // All children are signalled before the first wait, so they end side by side; waitpid then
    // reaps them.
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ProcessStep(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Fleet fleet(count);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  collector::Environment env;
  env.dataDir = fleet.dir / "data";
  env.out = devnull;
  env.err = devnull;
  size_t records = 0;
  for (auto _ : state) {
    auto result = collector::CollectProcessMetrics({{kName, {}}}, env);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      // A range-for loop does not stop on SkipWithError, and the line after it needs a valid
      // result.
      break;
    }
    records = result->size();
  }
  std::fclose(devnull);
  state.counters["records"] = static_cast<double>(records);
}
// Wall time is measured because the step mostly waits, which CPU time would not show. One
// iteration is enough for a step of about ten seconds.
BENCHMARK(BM_ProcessStep)
    ->Arg(1)
    ->Arg(10)
    ->Arg(40)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
