// The collector's metrics file as the agent decodes it before evaluation.
#include "ardentis/evaluation/evaluation.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = ardentis::evaluation::decodeMetrics(fuzz::asText(data, size));
  // Whatever decoded must be usable by the evaluation that follows.
  for (const auto& p : decoded.metrics.processMetrics) {
    (void)ardentis::evaluation::statusOf(p.cpuPercent, {});
  }
  for (const auto& f : decoded.metrics.systemMetrics.filesystems) {
    (void)ardentis::evaluation::statusOf(f.usedPercent, {});
  }
  return 0;
}
