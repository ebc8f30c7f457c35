// sondrel: one collector run; see collector/collector/run.h.
#include <cstdio>
#include <string>
#include <vector>

#include "collector/collector/privileges.h"
#include "collector/collector/run.h"

int main(int argc, char** argv) {
  // Before anything is opened: the file capabilities stay permitted, and only the reads that need
  // one raise it (collector/collector/privileges.h).
  if (auto dropped = sondrel::collector::dropEffectiveCapabilities(); !dropped) {
    std::fprintf(stderr, "Cannot lower the collector's capabilities: %s\n",
                 dropped.error().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  sondrel::collector::Environment env;
  return sondrel::collector::run(args, argc > 0 ? argv[0] : "sondrel", env);
}
