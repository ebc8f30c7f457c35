// The collector's watched-process and watched-port lists (data/process_list.txt,
// data/port_list.txt), read through the real file readers.
#include "collector/config/lists.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  const std::string& path = file.write(fuzz::asText(data, size));

  auto processes = sondrel::config::LoadProcessList(path);
  if (processes) {
    for (const auto& [name, tags] : *processes) {
      // Keys and tags are trimmed and never hold the separators they were split on.
      fuzz::check(name.find('\n') == std::string::npos, "process name holds a line feed");
      for (const auto& t : tags) fuzz::check(t.find(',') == std::string::npos, "tag holds ','");
    }
  }
  auto ports = sondrel::config::LoadPortList(path);
  // Both readers split the same lines: they fail or succeed together.
  fuzz::check(processes.has_value() == ports.has_value(), "list readers disagree");
  if (ports) fuzz::check(ports->size() <= processes->size(), "more ports than lines");
  return 0;
}
