// ardentis: the agent service and its own installer. The first argument is the verb.
#include <malloc.h>

#include "ardentis/service/cli.h"

int main(int argc, char** argv) {
  // The agent's threads come and go (a task per schedule firing, evaluation tasks, the delivery
  // thread); with glibc's defaults each new thread may get a heap arena of its own that keeps
  // its freed pages, and the mmap threshold creeps up after the first large buffer is freed, so a
  // pass's documents stay resident after it. Two arenas and a fixed threshold keep the working
  // set close to the idle one (bench/working_memory.sh).
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return ardentis::agentMain(argc, argv);
}
