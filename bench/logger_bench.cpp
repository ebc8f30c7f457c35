// Lines per second written by the agent's logger to the size-rotating log file, with every line
// accepted (level info) and with a level filter that drops them (level warning).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ardentis/log/logger.h"
#include "ardentis/log/rotating_file.h"

namespace {

// Times logger.info calls against a rotating file sink in a temporary directory that is deleted
// afterwards. The benchmarks are thin wrappers that pass a level and a compression flag to run,
// which builds the directory, logger and sink before the timed loop.
struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logbench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void run(benchmark::State& state, ardentis::Level level, bool compress) {
  // Declared before the logger, so it is destroyed after it; the sink owned by the logger is gone
  // before the directory is removed.
  BenchDir dir;
  ardentis::Logger logger;
  logger.setLevel(level);
  logger.setSink(std::make_unique<ardentis::RotatingFileSink>(
      ardentis::RotatingFileOptions{.filename = dir.path + "/log/pelorin.log",
                                    .maxSizeMB = 10,
                                    .maxBackups = 2,
                                    .compress = compress}));
  int64_t n = 0;
  for (auto _ : state) {
    logger.info("gocronTask - [discovery] [Job] Execute monitor with cron {} run {}", "*/5 * * * *",
                ++n);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts calls, not lines on disk, so the filtered benchmark also reports a rate although its
  // lines are dropped.
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoggerToRotatingFile(benchmark::State& state) { run(state, ardentis::Level::Info, false); }
void BM_LoggerToRotatingFileCompressed(benchmark::State& state) {
  run(state, ardentis::Level::Info, true);
}
void BM_LoggerFilteredOut(benchmark::State& state) { run(state, ardentis::Level::Warning, false); }

BENCHMARK(BM_LoggerToRotatingFile)->UseRealTime();
BENCHMARK(BM_LoggerToRotatingFileCompressed)->UseRealTime();
BENCHMARK(BM_LoggerFilteredOut)->UseRealTime();
// Each thread runs the whole function with its own directory and logger, so the two do not compete
// for one sink.
BENCHMARK(BM_LoggerToRotatingFile)->Threads(2)->UseRealTime();

}  // namespace
