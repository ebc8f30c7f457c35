// The collector's threshold files: data/system_thresholds.json (one record) and
// data/process_thresholds.json (a list of records per process name).
#include <cstdio>

#include "collector/collector/thresholds.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string& path = file.write(fuzz::asText(data, size));

  if (auto t = sondrel::collector::LoadThresholds(path)) {
    // The level rules must give an answer for whatever numbers the file held.
    auto level = sondrel::collector::GetThresholdLevel(50, t->cpu_thresholds);
    fuzz::check(sondrel::collector::severityRank(level.level) >= 0, "negative rank");
  }
  for (const char* name : {"nginx", "sshd", ""}) {
    auto lookup = sondrel::collector::LoadProcThresholds(name, path, sink);
    if (!lookup.found) {
      fuzz::check(lookup.thresholds.cpu_thresholds.critical == 0, "values without a match");
    }
  }
  return 0;
}
