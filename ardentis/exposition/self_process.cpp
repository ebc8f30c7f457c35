// The agent's own process figures: the only /proc reading a scrape does.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <vector>

#include "ardentis/exposition/exposition.h"
#include "common/procfs.h"

namespace ardentis::exposition {

namespace {

// Boot time does not change while the agent runs: read once.
std::optional<double> bootTime() {
  static const std::optional<double> cached = []() -> std::optional<double> {
    auto bt = common::procfs::readBootTime("/proc");
    if (!bt) return std::nullopt;
    return static_cast<double>(*bt);
  }();
  return cached;
}

std::optional<double> openFds() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

std::optional<SelfProcess> readSelfProcess() {
  auto stat = common::procfs::readFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The command name sits in parentheses and may hold blanks and parentheses itself: the fields
  // that follow start after the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
    size_t end = pos;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  auto field = [&](size_t number) -> double {
    if (number < 3 || number - 3 >= fields.size()) return 0;
    std::string_view f = fields[number - 3];
    uint64_t v = 0;
    std::from_chars(f.data(), f.data() + f.size(), v);
    return static_cast<double>(v);
  };
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  SelfProcess p;
  p.cpuSeconds = (field(14) + field(15)) / ticks;
  p.virtualBytes = field(23);
  p.residentBytes = field(24) * pageSize;
  if (auto bt = bootTime()) p.startTimeSeconds = *bt + field(22) / ticks;
  if (auto fds = openFds()) p.openFds = *fds;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    p.maxFds = lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(lim.rlim_cur);
  return p;
}

}  // namespace ardentis::exposition
