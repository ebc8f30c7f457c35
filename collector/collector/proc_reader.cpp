/*
 * Reads facts about processes from a procfs tree whose root is passed in: PIDs, names, executable
 * paths, CPU share, memory, swap, I/O counters and user IDs. The readers take a fresh look at the
 * small text files on each call and pick values out with the shared helpers for blanks, numbers
 * and "Key:" lines. A process can vanish between two calls, so failure is an ordinary outcome,
 * reported as an error, an empty value or 0 depending on the reader. Capabilities are raised just
 * around the reads that need them.
 */
#include "collector/collector/proc_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "collector/collector/privileges.h"
#include "common/procfs.h"
#include "common/text.h"

namespace sondrel::collector::proc {
namespace fs = std::filesystem;

namespace {

// The pieces are views into line, so the text behind it must outlive the result. Runs of blanks
// count as one separator and give no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts the text only if all of it is a number: "" and "12a" fail. A failed call may still have
// written out, as "12a" does with 12, so callers must not use the value then.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Value of the first "<key>" line of a status-style file, without the key and leading blanks.
std::optional<std::string_view> statusField(std::string_view content, std::string_view key) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    // A last line without a newline still counts.
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    // Keys are passed with their colon, so a longer field name that merely begins the same way
    // does not match. The returned view points into content.
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

fs::path pidDir(const fs::path& root, int32_t pid) { return root / std::to_string(pid); }

}  // namespace

Result<std::vector<int32_t>> listPids(const fs::path& procRoot) {
  std::error_code ec;
  fs::directory_iterator it(procRoot, ec);
  if (ec) return std::unexpected("open " + procRoot.string() + ": " + errnoText(ec.value()));
  std::vector<int32_t> pids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int32_t pid = 0;
    // Procfs also holds names such as "self" and "uptime"; the full-number test leaves them out.
    if (parseNumber(std::string_view(name), pid) && pid > 0) pids.push_back(pid);
  }
  // On an error, increment turns the iterator into the end iterator and the loop stops normally,
  // so the error has to be checked here; otherwise a partial list would pass as complete.
  if (ec) return std::unexpected("readdir " + procRoot.string() + ": " + errnoText(ec.value()));
  // findSocketOwners relies on ascending order to give a shared socket to the lowest PID.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Trailing slashes are ignored: "/usr/bin/" gives "bin", "///" gives "/", and an empty path gives
// ".".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::string> readProcessName(const fs::path& procRoot, int32_t pid) {
  auto status = common::procfs::readFile(pidDir(procRoot, pid) / "status");
  if (!status) return std::unexpected(status.error());
  const auto field = statusField(*status, "Name:");
  if (!field) return std::unexpected("no Name in status of process " + std::to_string(pid));
  std::string name(*field);
  // The kernel cuts a program's name to 15 bytes, so one this long may be incomplete.
  // "systemd-resolved" appears as "systemd-resolve", and the base name of its first argument
  // restores the last letter.
  if (name.size() >= 15) {
    auto cmdline = common::procfs::readFile(pidDir(procRoot, pid) / "cmdline");
    if (cmdline && !cmdline->empty()) {
      const std::string first = cmdline->substr(0, cmdline->find('\0'));
      std::string extended = baseName(first);
      // The command line can be rewritten by the process or name an interpreter, so it may only
      // extend the kernel's name, not replace it.
      if (extended.starts_with(name)) name = std::move(extended);
    }
  }
  return name;
}

std::string readExePath(const fs::path& procRoot, int32_t pid) {
  std::error_code ec;
  // Another user's process lets only a tracer read its links.
  RaisedCapabilities ptrace({CAP_SYS_PTRACE});
  fs::path target = fs::read_symlink(pidDir(procRoot, pid) / "exe", ec);
  // An empty string covers each failure, including kernel threads, which have no executable.
  return ec ? std::string() : target.string();
}

double readLifetimeCpuPercent(const fs::path& procRoot, int32_t pid) {
  auto stat = common::procfs::readFile(pidDir(procRoot, pid) / "stat");
  auto uptime = common::procfs::readFile(procRoot / "uptime");
  if (!stat || !uptime) return 0;
  // The command name in parentheses may hold blanks and parentheses: fields start after the last
  // ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  const auto f = fields(std::string_view(*stat).substr(close + 1));
  // f[0] is field 3 (state): field n is f[n - 3].
  if (f.size() < 40) return 0;
  double utime = 0, stime = 0, start = 0, blkio = 0;
  // Fields 14, 15, 22 and 42 are user time, system time, start time and block I/O delay, all in
  // clock ticks. The highest index used is 39, hence the size check above.
  if (!parseNumber(f[14 - 3], utime) || !parseNumber(f[15 - 3], stime) ||
      !parseNumber(f[22 - 3], start) || !parseNumber(f[42 - 3], blkio)) {
    return 0;
  }
  const auto up = fields(*uptime);
  double upSeconds = 0;
  if (up.empty() || !parseNumber(up[0], upSeconds)) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Start time counts from boot, as uptime does. At 100 ticks a second, a start of 50000 and an
  // uptime of 1500 give 1000 seconds; 5000 ticks of use are 50 seconds, so the result is 5.
  // Several busy threads can push it above 100.
  const double elapsed = upSeconds - start / ticks;
  if (elapsed <= 0) return 0;
  return 100.0 * ((utime + stime + blkio) / ticks) / elapsed;
}

Result<output::MemoryInfoStat> readMemoryInfo(const fs::path& procRoot, int32_t pid) {
  const fs::path path = pidDir(procRoot, pid) / "statm";
  auto statm = common::procfs::readFile(path);
  if (!statm) return std::unexpected(statm.error());
  const auto f = fields(*statm);
  uint64_t size = 0, resident = 0;
  if (f.size() < 2 || !parseNumber(f[0], size) || !parseNumber(f[1], resident)) {
    return std::unexpected("malformed " + path.string());
  }
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  output::MemoryInfoStat mem;
  // statm counts pages: 250 resident pages of 4096 bytes are 1,024,000 bytes.
  mem.rss = resident * page;
  mem.vms = size * page;
  return mem;
}

Result<uint64_t> GetProcessSwapUsage(const fs::path& procRoot, int32_t pid) {
  const fs::path path = pidDir(procRoot, pid) / "status";
  auto status = common::procfs::readFile(path);
  if (!status) return std::unexpected("failed to read " + path.string() + ": " + status.error());
  size_t pos = 0;
  const std::string_view content = *status;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(pos, end - pos);
    if (line.starts_with("VmSwap:")) {
      const auto f = fields(line);
      const std::string_view value = f.size() > 1 ? f[1] : std::string_view();
      uint64_t kb = 0;
      if (!parseNumber(value, kb)) {
        // Parsed again only to choose the message: digits too large for 64 bits are out of range,
        // anything else is invalid syntax.
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
        const bool range =
            ec == std::errc::result_out_of_range && ptr == value.data() + value.size();
        return std::unexpected("failed to parse VmSwap value: strconv.ParseUint: parsing \"" +
                               std::string(value) +
                               "\": " + (range ? "value out of range" : "invalid syntax"));
      }
      // The file gives kB and the result is in whole MiB, rounded down: 1500 becomes 1, and
      // anything under 1024 becomes 0.
      return kb / 1024;
    }
    pos = end + 1;
  }
  // Kernel threads have no VmSwap line, so its absence counts as no swap and not as an error.
  return 0;
}

Result<IoCounters> readIoCounters(const fs::path& procRoot, int32_t pid) {
  const fs::path path = pidDir(procRoot, pid) / "io";
  // The lambda ends the guard as soon as the file is read, so parsing runs without the raised
  // capabilities.
  auto io = [&] {
    // The file is its owner's alone (0400), and its counters are for a tracer: both are needed.
    RaisedCapabilities read({CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH});
    return common::procfs::readFile(path);
  }();
  if (!io) return std::unexpected(io.error());
  IoCounters c;
  const std::pair<std::string_view, uint64_t*> keys[] = {
      {"rchar:", &c.rchar}, {"wchar:", &c.wchar}, {"syscr:", &c.syscr}, {"syscw:", &c.syscw}};
  // All four counters are required; one missing or unreadable value fails the call, so no
  // half-filled record is returned.
  for (const auto& [key, target] : keys) {
    const auto value = statusField(*io, key);
    if (!value || !parseNumber(*value, *target)) {
      return std::unexpected("malformed " + path.string() + ": " + std::string(key));
    }
  }
  return c;
}

std::optional<std::vector<int32_t>> readUids(const fs::path& procRoot, int32_t pid) {
  auto status = common::procfs::readFile(pidDir(procRoot, pid) / "status");
  if (!status) return std::nullopt;
  const auto field = statusField(*status, "Uid:");
  if (!field) return std::nullopt;
  std::vector<int32_t> uids;
  for (const auto f : fields(*field)) {
    // User IDs are unsigned 32-bit numbers, so they are parsed wide and then narrowed: 4294967294
    // is accepted and stored as -2, where parsing straight into int32_t would fail.
    int64_t v = 0;
    if (!parseNumber(f, v)) return std::nullopt;
    uids.push_back(static_cast<int32_t>(v));
  }
  return uids;
}

}  // namespace sondrel::collector::proc
