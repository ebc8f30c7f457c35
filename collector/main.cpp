// sondrel: one collector run; see collector/collector/run.h.
#include <string>
#include <vector>

#include "collector/collector/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  sondrel::collector::Environment env;
  return sondrel::collector::run(args, argc > 0 ? argv[0] : "sondrel", env);
}
