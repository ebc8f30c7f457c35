// Readers of the host figures the minute pass stores: processor descriptions and per-processor
// time counters (load, uptime and memory come from the shared /proc readers).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <mutex>

#include "ardentis/hostmetrics/hostmetrics.h"
#include "common/text.h"

namespace ardentis::hostmetrics {

namespace procfs = common::procfs;

namespace {

// Line ends count as blanks because realOf may get the whole content of a one-line file, with its
// closing newline.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks count as one separator, so no word is empty. The words are views into `s` and
// must not outlive its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A last line without a newline is still passed on, and a closing newline adds no empty line:
// "a\nb\n" gives "a" and "b". The callback cannot stop the walk; its return only ends the current
// line.
template <typename F>
void forEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<double> realOf(std::string_view s) {
  auto v = common::parseFloat(trim(s));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Maximum frequency the frequency-scaling interface reports for processor `n`, in MHz.
std::optional<double> scalingMaxMHz(const Sources& src, int n) {
  auto text = procfs::readFile(src.sysCpuRoot / ("cpu" + std::to_string(n)) / "cpufreq" /
                               "cpuinfo_max_freq");
  if (!text) return std::nullopt;
  auto khz = realOf(*text);
  // Without a positive figure the caller keeps the frequency from the "cpu MHz" line.
  if (!khz || *khz <= 0) return std::nullopt;
  // 3,600,000 kHz gives 3600 MHz. The same processor reported in Hz gives 3,600,000 here, which is
  // above 9999 and is divided once more to 3600.
  double mhz = *khz / 1000;
  // Some drivers report Hz rather than kHz.
  if (mhz > 9999) mhz /= 1000;
  return mhz;
}

}  // namespace

Result<std::vector<CpuInfo>> readCpuInfo(const Sources& src) {
  auto text = procfs::readFile(src.procRoot / "cpuinfo");
  if (!text) return std::unexpected(Error{text.error()});
  std::vector<CpuInfo> out;
  std::vector<bool> haveMHz;
  forEachLine(*text, [&](std::string_view line) {
    // Cuts at the first colon, so a value may hold colons itself. The blank lines between entries
    // have none and are skipped.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "processor") {
      CpuInfo c;
      c.processor = static_cast<int>(common::parseInt(value).value_or(0));
      out.push_back(std::move(c));
      haveMHz.push_back(false);
      return;
    }
    // Lines ahead of the first "processor" line belong to no entry, and out.back() on an empty
    // vector would be undefined.
    if (out.empty()) return;
    CpuInfo& c = out.back();
    if (name == "model name") {
      c.modelName = std::string(value);
    } else if (name == "cpu MHz") {
      if (auto v = realOf(value)) c.mhz = *v;
    } else if (name == "cache size") {
      // "512 KB"
      auto w = words(value);
      if (!w.empty()) {
        auto v = common::parseInt(w[0]);
        if (v && *v >= 0) c.cacheSizeKB = static_cast<uint64_t>(*v);
      }
    } else if (name == "flags") {
      c.flags.clear();
      // Copied into strings because the words point into `text`, which is gone when the function
      // returns.
      for (auto w : words(value)) c.flags.emplace_back(w);
    }
  });
  // Runs after the parse because it needs each entry's processor number, and replaces the "cpu
  // MHz" figure where the scaling interface has one.
  for (auto& c : out)
    if (auto mhz = scalingMaxMHz(src, c.processor)) c.mhz = *mhz;
  return out;
}

int logicalProcessors(const Sources& src, size_t cpuInfoEntries) {
  auto times = readProcessorTimes(src.procRoot);
  if (times && !times->empty()) return static_cast<int>(times->size());
  return static_cast<int>(cpuInfoEntries);
}

// All or nothing: one malformed processor line fails the whole reading, so callers never work with
// part of the processors.
Result<std::vector<ProcessorTimes>> readProcessorTimes(const std::filesystem::path& procRoot) {
  auto path = procRoot / "stat";
  auto text = procfs::readFile(path);
  if (!text) return std::unexpected(Error{text.error()});
  std::vector<ProcessorTimes> out;
  bool bad = false;
  forEachLine(*text, [&](std::string_view line) {
    // The digit after "cpu" excludes the "cpu" line that sums all processors, which would
    // otherwise count as one more.
    if (bad || line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
      return;
    auto f = words(line);
    // The name and the first four counters, up to idle, are required; later columns that are
    // missing stay 0.
    if (f.size() < 5) {
      bad = true;
      return;
    }
    ProcessorTimes t;
    t.name = std::string(f[0]);
    // The order is that of the columns in /proc/stat. The guest columns after steal are not read,
    // since the kernel already includes guest time in user and nice.
    double* slots[] = {&t.user,   &t.nice, &t.system,  &t.idle,
                       &t.iowait, &t.irq,  &t.softirq, &t.steal};
    for (size_t i = 0; i < std::size(slots) && i + 1 < f.size(); ++i) {
      auto v = realOf(f[i + 1]);
      if (!v) {
        bad = true;
        return;
      }
      *slots[i] = *v;
    }
    out.push_back(std::move(t));
  });
  if (bad) return std::unexpected(Error{path.string() + ": malformed processor line"});
  return out;
}

// Busy time growing by 50 and total by 200 gives 25. Busy is tested first, so two identical
// readings give 0, not 100. If idle steps back, busy 50 over total 40 would be 125 and is cut to
// 100.
double processorUsage(const ProcessorTimes& before, const ProcessorTimes& after) {
  double busy = after.busy() - before.busy();
  double total = after.total() - before.total();
  if (busy <= 0) return 0;
  if (total <= 0) return 100;
  return std::clamp(busy / total * 100, 0.0, 100.0);
}

// Blocks the calling thread for the whole window, one second by default, so it should not run
// inside a store transaction.
std::optional<double> measureCpuUsage(const Sources& src) {
  auto before = readProcessorTimes(src.procRoot);
  if (!before || before->empty()) return std::nullopt;
  {
    // Waits out the window unless the service stops meanwhile.
    std::mutex mu;
    // The _any variant is the one whose wait takes a stop token. Nobody notifies it and the
    // predicate stays false, so only the stop request or the timeout ends the wait.
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, src.stop, src.usageWindow, [] { return false; });
  }
  // A stop cuts the window short, and usage over such a span would not compare with other samples.
  if (src.stop.stop_requested()) return std::nullopt;
  auto after = readProcessorTimes(src.procRoot);
  if (!after) return std::nullopt;
  double sum = 0;
  size_t n = 0;
  // Pairs by name, not position, because processors can go on or off line during the window. With
  // cpu0 and cpu1 before, cpu0 and cpu2 after, only cpu0 enters the mean.
  for (const auto& a : *after) {
    for (const auto& b : *before) {
      if (b.name != a.name) continue;
      sum += processorUsage(b, a);
      ++n;
      break;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace ardentis::hostmetrics
