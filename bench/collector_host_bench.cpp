// CPU cost of the collector's host sampling (ten samples of CPU, memory, disks and load, plus the
// filesystem measurement), the one-second pauses left out, beside the floor: a bare loop that
// reads the same kernel files ten times. Both report process CPU time (user + system).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "collector/collector/system_metrics.h"

namespace {

void BM_BareKernelFileReads(benchmark::State& state) {
  const char* files[] = {"/proc/stat", "/proc/meminfo", "/proc/diskstats", "/proc/loadavg"};
  char buf[65536];
  for (auto _ : state) {
    for (int i = 0; i < sondrel::collector::kSamples; ++i) {
      for (const char* f : files) {
        int fd = ::open(f, O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) benchmark::DoNotOptimize(buf[0]);
        ::close(fd);
      }
    }
  }
}
BENCHMARK(BM_BareKernelFileReads)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_HostSamplingWindow(benchmark::State& state) {
  sondrel::collector::Environment env;
  env.pause = [](std::chrono::milliseconds) {};
  for (auto _ : state) {
    auto acc = sondrel::collector::getStats(env);
    benchmark::DoNotOptimize(sondrel::collector::generateDiskStats(acc));
  }
}
BENCHMARK(BM_HostSamplingWindow)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_HostSamplingWindowAndFilesystems(benchmark::State& state) {
  sondrel::collector::Environment env;
  env.pause = [](std::chrono::milliseconds) {};
  env.out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    auto acc = sondrel::collector::getStats(env);
    benchmark::DoNotOptimize(sondrel::collector::generateDiskStats(acc));
    benchmark::DoNotOptimize(sondrel::collector::CollectFSUsage("", env));
  }
  std::fclose(env.out);
}
BENCHMARK(BM_HostSamplingWindowAndFilesystems)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
