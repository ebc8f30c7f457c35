/*
 * Builds one graded record for each watched process it can read, plus a critical record for each
 * listed name it did not observe. collectProcessMetrics first takes a snapshot of the matching
 * processes, then runs one shared getStatsProcs window over their distinct names, and lastly adds
 * the compiler and swap reading to each snapshot and passes it to gradeProcess. I/O totals are
 * keyed by name, so processes sharing a name share those figures. Compiler detection reads ELF
 * section names first and printable text second. Reading failures of single processes are skipped
 * or logged, while a failed first listing fails the whole step.
 */
#include "collector/collector/process_metrics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "collector/collector/privileges.h"
#include "collector/collector/steps.h"
#include "common/text.h"

namespace sondrel::collector {
namespace {

std::string lower(std::string_view s) { return common::toLower(s); }

// A null stream discards the text, so callers can silence progress output without checking first.
// The length comes from the view, which need not end in a NUL.
void printOut(std::FILE* out, std::string_view text) {
  if (out != nullptr) std::fwrite(text.data(), 1, text.size(), out);
}

double secondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- ELF ---------------------------------------------------------------------------------------

class ElfFile {
 public:
  ElfFile() = default;
  // Copying is deleted because two objects holding the same handle and descriptor would both
  // release them.
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  ~ElfFile() {
    // The ELF handle goes before the descriptor it was created on. Both members keep their
    // defaults until adopt() runs, so destroying an object that never opened anything releases
    // nothing.
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file as an ELF object; the error text names the reason.
  std::expected<void, std::string> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open " + path + ": " + proc::errnoText(errno));
    return adopt(fd, path);
  }

  // Reads an open descriptor (owned from here on) as an ELF object; `path` names it in errors.
  std::expected<void, std::string> adopt(int fd, const std::string& path) {
    static std::once_flag once;
    // libelf requires elf_version() before elf_begin(), and call_once makes that hold for the
    // first file even when several threads get here together.
    std::call_once(once, [] { elf_version(EV_CURRENT); });
    // Stored before anything can fail, so the destructor closes the descriptor on the error
    // returns below as well; the caller must not close it after calling adopt().
    fd_ = fd;
    elf_ = elf_begin(fd_, ELF_C_READ_MMAP, nullptr);
    if (elf_ == nullptr) return std::unexpected(std::string(elf_errmsg(-1)));
    // elf_begin() also accepts archives and plain data files, so a non-null handle alone does not
    // prove the file is an ELF object.
    if (elf_kind(elf_) != ELF_K_ELF) return std::unexpected("not an ELF file: " + path);
    return {};
  }

  // Borrowed pointer: it is valid only while this object lives, and callers must not end it. It is
  // null before a successful open.
  Elf* get() const { return elf_; }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

enum class Toolchain { kNone, kCpp, kGo };

constexpr std::array<std::string_view, 4> kGoMarkers = {"Go build", "runtime.gopanic",
                                                        "runtime.main", "GOROOT"};

// Go markers are tested first, so a run holding both "GCC" and "GOROOT" counts as Go. Matching is
// case-sensitive and finds a marker anywhere inside the run.
Toolchain classifyRun(std::string_view run) {
  for (auto marker : kGoMarkers) {
    if (run.find(marker) != std::string_view::npos) return Toolchain::kGo;
  }
  if (run.find("GCC") != std::string_view::npos || run.find("Clang") != std::string_view::npos) {
    return Toolchain::kCpp;
  }
  return Toolchain::kNone;
}

// Scans the runs of four or more printable ASCII characters of a buffer. Returns kGo at the first
// run naming Go; otherwise kCpp if a run named GCC or Clang.
Toolchain scanPrintableRuns(const unsigned char* data, size_t size) {
  Toolchain found = Toolchain::kNone;
  size_t start = 0;
  bool inRun = false;
  // Judges the run from `start` up to but not including `end`, and returns true only for Go, which
  // ends the scan. A C++ hit is merely remembered, since a later run may still name Go. A
  // three-character run such as a lone "GCC" between NUL bytes is too short and is ignored.
  auto check = [&](size_t end) {
    if (end - start < 4) return false;
    const Toolchain t =
        classifyRun(std::string_view(reinterpret_cast<const char*>(data) + start, end - start));
    if (t == Toolchain::kGo) return true;
    if (t == Toolchain::kCpp) found = Toolchain::kCpp;
    return false;
  };
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c >= 0x20 && c <= 0x7E) {
      if (!inRun) {
        start = i;
        inRun = true;
      }
    } else if (inRun) {
      inRun = false;
      if (check(i)) return Toolchain::kGo;
    }
  }
  // A run that reaches the end of the buffer has no terminating byte to trigger the check in the
  // loop, so it is judged here.
  if (inRun && check(size)) return Toolchain::kGo;
  return found;
}

// ---- grading -----------------------------------------------------------------------------------

std::string rootCauseMessage(size_t metric, const std::string& name, double threshold,
                             const output::ProcessMetrics& r) {
  // The case numbers are positions in the `checks` array of gradeProcess, so both must keep the
  // same order. Cases 1 and 2 dereference MemInfo and Swap, which collectProcessMetrics fills in
  // before grading.
  switch (metric) {
    case 0:
      return fmt::format("CPU usage of {} breached at threshold {:.2f}% (value: {:.3f}%)", name,
                         threshold, r.CPUPercent);
    case 1:
      return fmt::format("Memory usage of {} breached at threshold {:.2f}% (value: {:.3f}MB)", name,
                         threshold, static_cast<double>(r.MemInfo->rss) / 1048576.0);
    case 2:
      return fmt::format("Swap usage of {} breached at threshold {:.2f}% (value: {}MB)", name,
                         threshold, *r.Swap);
    case 3:
      return fmt::format(
          "iostat read avg latency of {} breached at threshold {:.2f}ms (value: {:.3f}ms)", name,
          threshold, r.IOStats->ReadLatencyAvg);
    default:
      return fmt::format(
          "iostat write avg latency of {} breached at threshold {:.2f}ms (value: {:.3f}ms)", name,
          threshold, r.IOStats->WriteLatencyAvg);
  }
}

// Snapshot of one process taken before the I/O window starts. Its CPU and memory figures therefore
// date from before the sampling, while swap and compiler are read after it.
struct Candidate {
  int32_t pid = 0;
  std::string name;
  std::string exe;
  double cpu = 0;
  output::MemoryInfoStat mem;
  Thresholds thresholds;
};

}  // namespace

// ---- I/O sampling
// --------------------------------------------------------------------------------

void accumulateProcessIOStats(ProcessIOStats& stats, IOSampleState& state,
                              const proc::IoCounters& current) {
  // Refers to the stored state rather than a copy, so the assignment at the end has to stay after
  // every use of `prev`.
  const proc::IoCounters& prev = state.previous;
  if (prev.rchar != 0 || prev.wchar != 0) {
    // Counters only grow for one process; a smaller reading means the lowest-PID process of the
    // name changed between ticks, and that interval contributes nothing instead of a wrapped
    // difference.
    if (current.rchar > prev.rchar) stats.readBytesTotal += current.rchar - prev.rchar;
    if (current.wchar > prev.wchar) stats.writeBytesTotal += current.wchar - prev.wchar;
    // The strict comparison also keeps the divisor above zero when no read call was made. For
    // example, 20 new calls after a sample that took 0.04 s add 0.002 s to the latency total.
    if (current.syscr > prev.syscr) {
      stats.readLatencyTotal +=
          state.elapsedSeconds / static_cast<double>(current.syscr - prev.syscr);
    }
    if (current.syscw > prev.syscw) {
      stats.writeLatencyTotal +=
          state.elapsedSeconds / static_cast<double>(current.syscw - prev.syscw);
    }
    // Counts intervals, not readings: the first reading only sets the baseline. An interval with
    // no growth still counts and so lowers the averages.
    ++stats.samples;
  }
  state.previous = current;
}

std::map<std::string, ProcessIOStats> getStatsProcs(const std::vector<std::string>& names,
                                                    const Environment& env, int samples) {
  std::map<std::string, ProcessIOStats> totals;
  std::map<std::string, IOSampleState> states;
  std::set<std::string> wanted;
  for (const auto& n : names) {
    // Creates an entry for each name even if no sample ever succeeds; collectProcessMetrics relies
    // on this when it looks names up with at().
    totals[n];
    states[n];
    wanted.insert(lower(n));
  }
  // With nothing to sample, the window and its pauses are skipped entirely.
  if (names.empty()) return totals;
  for (int tick = 0; tick < samples; ++tick) {
    const auto t0 = env.clock->steadyNow();
    // One listing serves every name: lower-cased name -> (lowest PID, its name).
    std::map<std::string, std::pair<int32_t, std::string>> lowest;
    auto pids = proc::listPids(env.procRoot);
    if (pids) {
      for (int32_t pid : *pids) {
        auto name = proc::readProcessName(env.procRoot, pid);
        if (!name) continue;
        std::string key = lower(*name);
        // listPids returns ascending PIDs, so the first match for a key is the lowest one and
        // later matches are ignored.
        if (wanted.contains(key) && !lowest.contains(key)) {
          lowest.emplace(std::move(key), std::make_pair(pid, std::move(*name)));
          // Once each wanted name has its process, the remaining PIDs cannot change the result and
          // their status files are left unread.
          if (lowest.size() == wanted.size()) break;
        }
      }
    }
    const double listing = secondsBetween(t0, env.clock->steadyNow());
    for (const auto& name : names) {
      IOSampleState& state = states[name];
      const auto t1 = env.clock->steadyNow();
      if (!pids) {
        logWithDate(env.err, *env.clock, "Error: failed to fetch processes: " + pids.error());
      } else if (auto it = lowest.find(lower(name)); it == lowest.end()) {
        // A failed tick leaves `previous` untouched, so the next good reading is compared with the
        // last good one and counts as a single interval.
        logWithDate(env.err, *env.clock, fmt::format("Error: process '{}' not found", name));
      } else {
        printOut(env.out, fmt::format("Detected process: {}\n", it->second.second));
        auto io = proc::readIoCounters(env.procRoot, it->second.first);
        if (!io) {
          logWithDate(env.err, *env.clock, "Error: failed to fetch I/O counters: " + io.error());
        } else {
          printOut(env.out, fmt::format("Current I/O: ReadBytes={}, WriteBytes={}, ReadCount={}, "
                                        "WriteCount={}\n",
                                        io->rchar, io->wchar, io->syscr, io->syscw));
          accumulateProcessIOStats(totals[name], state, *io);
        }
      }
      // What a sample of this name alone would have taken: the listing plus its own reading.
      state.elapsedSeconds = listing + secondsBetween(t1, env.clock->steadyNow());
    }
    env.pause(kIOSamplePause);
  }
  return totals;
}

output::IOStats ioFigures(const ProcessIOStats& s) {
  output::IOStats out;
  if (s.samples == 0) return out;
  const double n = s.samples;
  out.ReadBytesPerSec = static_cast<double>(s.readBytesTotal) / n;
  out.WriteBytesPerSec = static_cast<double>(s.writeBytesTotal) / n;
  out.ReadLatencyAvg = s.readLatencyTotal / n * 1000;
  out.WriteLatencyAvg = s.writeLatencyTotal / n * 1000;
  return out;
}

// ---- compiler
// ------------------------------------------------------------------------------------

namespace {

std::string scanElf(ElfFile& file, std::FILE* err, const common::Clock& clock) {
  Elf* e = file.get();
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(e, &shstrndx) != 0) {
    logWithDate(err, clock, std::string("Error opening ELF file: ") + elf_errmsg(-1));
    return "Unknown";
  }
  // First pass: section names alone can settle the answer for Go, without reading any section
  // contents.
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* name = elf_strptr(e, shstrndx, shdr.sh_name);
    if (name != nullptr && std::string_view(name) == ".note.go.buildid") return "Go";
  }
  bool cpp = false;
  // Second pass: a Go marker in any section outranks C++ text in an earlier one, so a C++ hit sets
  // a flag and the scan goes on. Each section is scanned separately, so text never joins across
  // two of them.
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    // Sections without file contents (.bss and the like) hold no text to look at.
    if (shdr.sh_type == SHT_NOBITS || shdr.sh_size == 0) continue;
    Elf_Data* data = elf_rawdata(scn, nullptr);
    if (data == nullptr) {
      logWithDate(err, clock, std::string("Failed to read section data: ") + elf_errmsg(-1));
      continue;
    }
    if (data->d_buf == nullptr) continue;
    const Toolchain t =
        scanPrintableRuns(static_cast<const unsigned char*>(data->d_buf), data->d_size);
    if (t == Toolchain::kGo) return "Go";
    if (t == Toolchain::kCpp) cpp = true;
  }
  return cpp ? "C++" : "Unknown";
}

// Works on the text alone and never touches the disk, so symbolic links are not resolved.
// "/usr/./bin/../lib/" becomes "/usr/lib", while "/" keeps its only separator.
std::string cleanPath(const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"); a cleaned path has none.
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

}  // namespace

std::string detectELF(const std::string& filename, std::FILE* err, const common::Clock& clock) {
  ElfFile file;
  if (auto opened = file.open(filename); !opened) {
    logWithDate(err, clock, "Error opening ELF file: " + opened.error());
    return "Unknown";
  }
  return scanElf(file, err, clock);
}

std::string DetectCompiler(const std::string& path, std::FILE* err, const common::Clock& clock) {
  return detectELF(cleanPath(path), err, clock);
}

std::string detectProcessCompiler(const std::filesystem::path& procRoot, int32_t pid,
                                  const std::string& exePath, std::FILE* err,
                                  const common::Clock& clock) {
  // Used only in error texts; the file itself is opened through the link below.
  const std::string name = cleanPath(exePath);
  const std::string link = (procRoot / std::to_string(pid) / "exe").string();
  // The process's own link always leads to the file it runs, a regular file, whatever its path
  // names by now; opening the path text with these capabilities could be steered by whoever owns
  // a folder on it to any file or device of the host.
  int openErrno = 0;
  const int fd = [&] {
    // Lives only inside the lambda, which limits its scope to this one open() call; the ELF
    // parsing that follows runs after it has been destroyed.
    RaisedCapabilities read({CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH});
    // O_NONBLOCK keeps the open from waiting on something like a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The file type can be checked only once the
    // descriptor exists.
    const int opened = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Saved before `read` is destroyed, because system calls made in a destructor could overwrite
    // errno. The value is meaningful only when `opened` is negative.
    openErrno = errno;
    return opened;
  }();
  std::string error;
  struct stat st {};
  if (fd < 0) {
    error = "open " + name + ": " + proc::errnoText(openErrno);
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) {
    // Deleted since the process started: the path no longer opens, as before.
    error = "open " + name + ": " + proc::errnoText(ENOENT);
    ::close(fd);
  }
  if (!error.empty()) {
    logWithDate(err, clock, "Error opening ELF file: " + error);
    return "Unknown";
  }
  ElfFile file;
  // From here `file` owns the descriptor and closes it on both returns below; the error paths
  // above had to deal with it themselves.
  if (auto opened = file.adopt(fd, name); !opened) {
    logWithDate(err, clock, "Error opening ELF file: " + opened.error());
    return "Unknown";
  }
  return scanElf(file, err, clock);
}

// ---- grading and the step ----------------------------------------------------------------------

void gradeProcess(output::ProcessMetrics& r, const Thresholds& t) {
  // Absent figures are graded as 0. The resident size is converted to MiB, so an rss of 209715200
  // bytes is compared as 200.
  const double memMiB = static_cast<double>(r.MemInfo ? r.MemInfo->rss : 0) / 1048576.0;
  const double swap = static_cast<double>(r.Swap.value_or(0));
  const output::IOStats io = r.IOStats.value_or(output::IOStats{});
  // This order decides which metric is named when several share the worst level, and its indexes
  // select the text in rootCauseMessage.
  const std::array<LevelCheck, 5> checks = {
      GetThresholdLevel(r.CPUPercent, t.cpu_thresholds),
      GetThresholdLevel(memMiB, t.mem_thresholds),
      GetThresholdLevel(swap, t.swap_thresholds),
      GetThresholdLevel(io.ReadLatencyAvg, t.iostatRead_thresholds),
      GetThresholdLevel(io.WriteLatencyAvg, t.iostatWrite_thresholds),
  };
  std::vector<std::string> levels;
  for (const auto& c : checks) levels.push_back(c.level);
  r.ThresholdExceeded = MaxSeverity(levels);
  r.RootCause.clear();
  if (r.ThresholdExceeded == kOK) return;
  for (size_t i = 0; i < checks.size(); ++i) {
    // The first check at the overall level supplies the cause. If memory and read latency are both
    // at that level, the message names memory; checks at a lower level are not mentioned.
    if (checks[i].level != kOK && checks[i].level == r.ThresholdExceeded) {
      r.RootCause = rootCauseMessage(i, r.Name, checks[i].threshold, r);
      return;
    }
  }
}

int availableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask reflects CPU restrictions placed on this process, which the machine's total
  // would miss. The call fails when the kernel's mask is larger than cpu_set_t, and the count
  // below then takes over.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency() may return 0 when the count is unknown. Falling back to 1 keeps the
  // result positive, as collectProcessMetrics divides by it.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void logWithDate(std::FILE* err, const common::Clock& clock, std::string_view message) {
  if (err == nullptr) return;
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  // The formatted prefix takes 20 characters plus the terminating NUL for a four-digit year, so it
  // fits.
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(message);
  // A message that already ends in a newline gets no second one. The complete line is then handed
  // over in one fwrite call.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), err);
}

Result<std::vector<output::ProcessMetrics>> collectProcessMetrics(
    const config::ProcessList& processList, const Environment& env, int cpuCount) {
  auto pids = proc::listPids(env.procRoot);
  if (!pids) return fail(pids.error());
  const std::filesystem::path thresholdsFile = env.dataDir / "process_thresholds.json";

  std::set<std::string> observed;
  std::vector<Candidate> candidates;
  for (int32_t pid : *pids) {
    auto name = proc::readProcessName(env.procRoot, pid);
    if (!name) continue;  // ended since the listing
    if (!processList.contains(*name)) continue;
    std::string exe = proc::readExePath(env.procRoot, pid);
    const ProcThresholdsLookup lookup = LoadProcThresholds(*name, thresholdsFile, env.out);
    if (!lookup.found) {
      printOut(env.out, fmt::format("\n ==> No thresholds found for process: {}", *name));
      continue;
    }
    // Recorded before the memory and swap readings, so a process that disappears during them loses
    // its own record but is not reported as missing.
    observed.insert(*name);
    // Turns a share of one CPU into a share of all available ones: 150% on 4 CPUs becomes 37.5%.
    // `cpuCount` must not be 0.
    const double cpu = proc::readLifetimeCpuPercent(env.procRoot, pid) / cpuCount;
    auto mem = proc::readMemoryInfo(env.procRoot, pid);
    // A process that ended before its memory counters could be read has nothing to report; like
    // a failed swap reading it is dropped without being called missing.
    if (!mem) continue;
    candidates.push_back(Candidate{pid, *name, std::move(exe), cpu, *mem, lookup.thresholds});
  }

  std::vector<std::string> names;
  for (const auto& c : candidates) {
    // Several processes can share a name, and getStatsProcs would sample and count a repeated name
    // twice per tick. The linear search keeps the order of first appearance.
    if (std::find(names.begin(), names.end(), c.name) == names.end()) names.push_back(c.name);
  }
  const auto io = getStatsProcs(names, env);

  std::vector<output::ProcessMetrics> records;
  std::map<std::string, std::string> compilers;  // one scan per executable file
  for (const auto& c : candidates) {
    output::ProcessMetrics r;
    r.PID = c.pid;
    r.Name = c.name;
    r.CPUPercent = c.cpu;
    r.MemInfo = c.mem;
    r.IOStats = ioFigures(io.at(c.name));
    auto compiler = compilers.find(c.exe);
    // Processes running the same executable path reuse the first result, so the file is scanned
    // and its failures are logged once per path.
    if (compiler == compilers.end()) {
      compiler = compilers
                     .emplace(c.exe, detectProcessCompiler(env.procRoot, c.pid, c.exe, env.err,
                                                           *env.clock))
                     .first;
    }
    r.Compiler = compiler->second;
    auto swap = proc::GetProcessSwapUsage(env.procRoot, c.pid);
    if (!swap) {
      printOut(env.out, fmt::format("Error retrieving swap usage for process {} (PID {}): {}\n",
                                    c.name, c.pid, swap.error()));
      // Drops the whole record, since grading needs the swap figure; the other candidates carry
      // on.
      continue;
    }
    r.Swap = *swap;
    gradeProcess(r, c.thresholds);
    records.push_back(std::move(r));
  }

  // Missing names get -1, -2, -3 and so on, which keeps their records distinct and cannot collide
  // with a real PID.
  int32_t missingPID = -1;
  for (const auto& [name, tags] : processList) {
    if (observed.contains(name)) continue;
    output::ProcessMetrics r;
    r.PID = missingPID--;
    r.Name = name;
    r.Compiler = "NA";
    r.ThresholdExceeded = std::string(kCritical);
    r.RootCause = fmt::format("process {} is missing", name);
    records.push_back(std::move(r));
  }
  return records;
}

Result<std::vector<output::ProcessMetrics>> CollectProcessMetrics(
    const config::ProcessList& processList, const Environment& env) {
  return collectProcessMetrics(processList, env, availableCpuCount());
}

}  // namespace sondrel::collector
