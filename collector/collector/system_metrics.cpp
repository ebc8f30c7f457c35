/*
 * Measures the host over a window of samples and grades the result against thresholds. getStats
 * calls accumulateStats repeatedly on one StatsAccumulator, which carries running totals plus the
 * previous CPU and disk readings, because those two are measured as differences between samples.
 * CollectSystemMetrics turns the totals into means, rates and a load sum, adds the filesystems
 * selected by regex, and has gradeSystemMetrics derive levels and messages. Grading must come
 * after all figures are filled in. Patterns that selected nothing are returned beside the record.
 */
#include "collector/collector/system_metrics.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "collector/collector/privileges.h"
#include "collector/collector/thresholds.h"
#include "common/netif.h"

namespace sondrel::collector {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Text of whitespace alone gives an empty string. For " /home " the first and last kept positions
// are 1 and 5, so 5 characters are copied.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Splits at each comma and trims the pieces, so "/, /var" gives "/" and "/var". A comma is always
// a separator, so a pattern cannot contain one: a{1,2} becomes two pieces. Empty pieces are kept,
// and an empty regex matches every mount point; an empty setting therefore selects all device
// partitions.
std::vector<std::string> splitPatterns(const std::string& fsMonitored) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = fsMonitored.find(',', start);
    out.push_back(
        trim(std::string_view(fsMonitored)
                 .substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Stops RE2 from logging bad patterns itself; matchesAnyRegex prints its own message for them.
RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// The readings are independent: one that fails prints its message and the others still count.
// Nothing here resets `acc`, so a new window needs a new accumulator.
void accumulateStats(StatsAccumulator& acc, const Environment& env) {
  namespace pf = common::procfs;
  // 1. CPU busy share since the previous reading.
  if (auto cpu = pf::readCpuTimes(env.procRoot); cpu) {
    // Without a previous reading this sample only sets the baseline. After a failed reading the
    // old baseline stays, so the next success covers the longer interval but is added once.
    if (acc.previousCpu) acc.cpuUsageTotal += pf::cpuBusyPercent(*acc.previousCpu, *cpu);
    acc.previousCpu = *cpu;
  } else {
    fmt::print(env.out, "Error fetching CPU usage: {}", cpu.error());
  }
  // 2. Memory.
  if (auto mem = pf::readMemInfo(env.procRoot); mem) {
    double used = static_cast<double>(mem->used());
    double total = static_cast<double>(mem->total);
    // Percentages are summed for a later mean, while the absolute figures below are overwritten
    // and end up as the last successful reading. With 4 GiB used of 16, this adds 25.
    acc.memoryUsageTotal += used / total * 100;
    acc.memoryUsed = used;
    acc.memoryTotal = total;
  } else {
    fmt::print(env.out, "Error fetching memory statistics: {}", mem.error());
  }
  // 3. Disk counters.
  std::vector<pf::DiskCounters> disks;
  if (auto d = pf::readDiskStats(env.procRoot); d) {
    disks = std::move(*d);
  } else {
    fmt::print(env.out, "Error fetching disk I/O statistics: {}", d.error());
  }
  // 4. Load.
  if (auto l = pf::readLoadAvg(env.procRoot); l) {
    acc.LoadAvg5min += l->load5;
  } else {
    fmt::print(env.out, "Error fetching load average: {}", l.error());
  }
  // 5. The sample counts even when a reading failed.
  acc.samples++;
  // 6. Disk differences against the previous sample.
  for (auto& d : disks) {
    if (d.name.starts_with("loop")) continue;
    // The first sight of a device only stores its counters, so a device seen in a single sample
    // gets no totals and does not appear in the output.
    if (auto prev = acc.previousDiskStats.find(d.name); prev != acc.previousDiskStats.end()) {
      // Counters only go backwards when a device was replaced; count nothing then.
      auto delta = [](uint64_t now, uint64_t before) { return now >= before ? now - before : 0; };
      // The lambda avoids unsigned wrap-around: 5 after 100 gives 0, not a huge number. All four
      // maps get the key together, even for a zero difference, and generateDiskStats relies on
      // that.
      acc.diskReadTotal[d.name] += delta(d.readsCompleted, prev->second.readsCompleted);
      acc.diskWriteTotal[d.name] += delta(d.writesCompleted, prev->second.writesCompleted);
      acc.diskReadBytes[d.name] += delta(d.readBytes, prev->second.readBytes);
      acc.diskWriteBytes[d.name] += delta(d.writeBytes, prev->second.writeBytes);
    }
    acc.previousDiskStats[d.name] = d;
  }
}

StatsAccumulator getStats(const Environment& env,
                          std::optional<common::procfs::CpuTimes> startCpu) {
  StatsAccumulator acc;
  acc.previousCpu = startCpu;
  // Without this fallback the first sample would have nothing to compare with and would add no CPU
  // share, yet still count in the mean.
  if (!acc.previousCpu) {
    if (auto cpu = common::procfs::readCpuTimes(env.procRoot); cpu) acc.previousCpu = *cpu;
  }
  // The first sample is taken at once and a pause follows each one, the last included, so ten
  // samples take about ten seconds.
  for (int i = 0; i < kSamples; ++i) {
    accumulateStats(acc, env);
    env.pause(kSamplePause);
  }
  return acc;
}

// The totals are operations completed during the window, not since boot. The rates divide by the
// number of samples, treating each as one second: 5,000,000 bytes over 10 samples gives 500,000
// per second. That holds only while kSamplePause is one second.
std::vector<output::DiskStats> generateDiskStats(const StatsAccumulator& acc) {
  std::vector<output::DiskStats> out;
  double samples = acc.samples > 0 ? acc.samples : 1;
  for (auto& [name, reads] : acc.diskReadTotal) {
    output::DiskStats d;
    d.Name = name;
    d.DiskReadTotal = reads;
    // at() throws on a missing key; it finds one here because accumulateStats fills the four maps
    // together.
    d.DiskWriteTotal = acc.diskWriteTotal.at(name);
    d.DiskReadBytesPerSec = static_cast<double>(acc.diskReadBytes.at(name)) / samples;
    d.DiskWriteBytesPerSec = static_cast<double>(acc.diskWriteBytes.at(name)) / samples;
    out.push_back(std::move(d));
  }
  return out;
}

// Stops at the first match, so an invalid pattern is reported once for each mount point that
// reaches it. Since matching is unanchored, "/var" also selects "/srv/var"; "^/var$" selects only
// the one.
bool matchesAnyRegex(const std::string& mountpoint, const std::vector<std::string>& regexList,
                     std::FILE* out) {
  for (auto& pattern : regexList) {
    RE2 re(pattern, quietOptions());
    if (!re.ok()) {
      fmt::print(out, "Invalid regex pattern: {}, error: {}\n", pattern, re.error());
      continue;
    }
    if (RE2::PartialMatch(mountpoint, re)) return true;
  }
  return false;
}

// Tests each pattern against all selected mount points, whichever pattern selected them. With "/"
// and "/data", the mount "/data" is already selected by "/", but "/data" still counts as matched.
std::vector<std::string> trackUnmatchedRegex(const std::vector<std::string>& regexList,
                                             const std::vector<std::string>& matchedPartitions) {
  std::vector<std::string> out;
  for (auto& pattern : regexList) {
    RE2 re(pattern, quietOptions());
    bool matched = false;
    if (re.ok()) {
      for (auto& m : matchedPartitions) {
        if (RE2::PartialMatch(m, re)) {
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(pattern);
  }
  return out;
}

Result<FSUsageResult> CollectFSUsage(const std::string& fsMonitored, const Environment& env) {
  auto partitions = common::procfs::readDevicePartitions(env.procRoot);
  if (!partitions) return fail("error retrieving disk partitions: " + partitions.error());
  auto patterns = splitPatterns(fsMonitored);
  FSUsageResult result;
  std::vector<std::string> matched;
  for (auto& p : *partitions) {
    if (!matchesAnyRegex(p.mountpoint, patterns, env.out)) continue;
    // The lambda bounds the lifetime of `search`: it is destroyed once statFs has returned, before
    // the result is looked at.
    auto usage = [&] {
      // A mount point below another user's private folder is reached only with this one.
      RaisedCapabilities search({CAP_DAC_READ_SEARCH});
      return common::procfs::statFs(p.mountpoint);
    }();
    // One selected filesystem that cannot be measured fails the whole collection. Mount points
    // that no pattern selects are skipped before measuring, so they cannot cause this.
    if (!usage)
      return fail("error retrieving disk usage for " + p.mountpoint + ": " + usage.error());
    matched.push_back(p.mountpoint);
    output::FilesystemUsage fs;
    fs.Mountpoint = p.mountpoint;
    fs.Total = usage->total;
    fs.Used = usage->used;
    fs.Free = usage->free;
    fs.UsedPercent = usage->usedPercent;
    result.filesystems.push_back(std::move(fs));
  }
  result.unmatched = trackUnmatchedRegex(patterns, matched);
  return result;
}

void gradeSystemMetrics(output::SystemMetrics& m, const Thresholds& t) {
  // CPU and memory messages are kept whatever the level (threshold 0.00 when OK).
  auto cpuLevel = GetThresholdLevel(m.CPU.CPUPercent, t.cpu_thresholds);
  m.CPU.ThresholdExceeded = cpuLevel.level;
  m.CPU.RootCause = fmt::format("CPU usage breached at threshold {:.2f}% (value: {:.2f}%)",
                                cpuLevel.threshold, m.CPU.CPUPercent);
  auto memLevel = GetThresholdLevel(m.Memory.UsedPercent, t.mem_thresholds);
  m.Memory.ThresholdExceeded = memLevel.level;
  m.Memory.RootCause = fmt::format("Memory usage breached at threshold {:.2f}% (value: {:.2f}%)",
                                   memLevel.threshold, m.Memory.UsedPercent);
  // CollectSystemMetrics passes the sum of the load readings, so a steady load of 0.5 over ten
  // samples is graded as 5.0. The load thresholds have to be on that scale.
  auto loadLevel = GetThresholdLevel(m.LoadAvg5min.loadAvg5min, t.loadAvg5min_thresholds);
  m.LoadAvg5min.ThresholdExceeded = loadLevel.level;
  m.LoadAvg5min.RootCause.clear();
  if (loadLevel.level != kOK) {
    m.LoadAvg5min.RootCause =
        fmt::format("loadAvg5min breached at threshold {:.2f}% (value: {:.2f}%)",
                    loadLevel.threshold, m.LoadAvg5min.loadAvg5min);
  }
  std::string fsLevel(kOK);
  std::vector<std::string> fsCauses;
  for (auto& f : m.FS) {
    auto l = GetThresholdLevel(f.UsedPercent, t.fs_thresholds);
    // fsLevel only rises, ending as the worst level of any filesystem. With limits 80, 90 and 95,
    // usages of 91 and 96 give major and critical, so fsLevel is critical and both messages are
    // kept.
    if (severityRank(l.level) > severityRank(fsLevel)) fsLevel = l.level;
    f.ThresholdExceeded.clear();
    f.RootCause.clear();
    if (l.level != kOK) {
      f.ThresholdExceeded = l.level;
      f.RootCause =
          fmt::format("Filesystem {} usage breached at threshold {:.2f}% (value: {:.2f}%)",
                      f.Mountpoint, l.threshold, f.UsedPercent);
      fsCauses.push_back(f.RootCause);
    }
  }
  std::vector<std::string> levels{cpuLevel.level, memLevel.level, fsLevel, loadLevel.level};
  std::string overall = MaxSeverity(levels);
  // Root causes of the metrics at the overall level; every filesystem that is not OK goes with
  // the filesystem level.
  std::vector<std::string> causes;
  if (overall != kOK) {
    // Metrics below the overall level are left out: with CPU critical and memory major, only the
    // CPU message appears. Metrics that tie are all listed.
    if (cpuLevel.level == overall) causes.push_back(m.CPU.RootCause);
    if (memLevel.level == overall) causes.push_back(m.Memory.RootCause);
    if (loadLevel.level == overall) causes.push_back(m.LoadAvg5min.RootCause);
    if (fsLevel == overall) causes.insert(causes.end(), fsCauses.begin(), fsCauses.end());
  }
  std::string rootCause;
  for (auto& c : causes) {
    if (!rootCause.empty()) rootCause += ", ";
    rootCause += c;
  }
  m.ThresholdExceeded = overall;
  m.RootCause = rootCause;
}

Result<SystemMetricsResult> CollectSystemMetrics(const std::string& displayname,
                                                 const Environment& env,
                                                 std::optional<common::procfs::CpuTimes> startCpu) {
  namespace pf = common::procfs;
  // 1. Thresholds.
  auto thresholds = LoadThresholds(env.dataDir / "system_thresholds.json");
  // Thresholds and host information are read before sampling, so a failure there ends the call
  // without waiting for the window.
  if (!thresholds) return std::unexpected(thresholds.error());

  // 2. Host information.
  auto boot = pf::readBootTime(env.procRoot);
  if (!boot) return fail(boot.error());
  auto uptime = pf::readUptime(env.procRoot);
  if (!uptime) return fail(uptime.error());
  auto hostname = pf::readHostname(env.procRoot);
  if (!hostname) return fail(hostname.error());
  auto release = pf::readOsRelease(env.etcRoot);

  // 3. Sampling window.
  StatsAccumulator acc = getStats(env, startCpu);
  // Failed readings lower the mean, since they count as samples: nine CPU readings of 50% and one
  // failure give 450 / 10 = 45%.
  double samples = acc.samples > 0 ? acc.samples : 1;

  output::SystemMetrics m;
  m.CPU.CPUPercent = acc.cpuUsageTotal / samples;
  m.Memory.UsedPercent = acc.memoryUsageTotal / samples;
  m.Memory.Used = acc.memoryUsed;
  m.Memory.Total = acc.memoryTotal;
  // The load figure is the sum over the window, not the mean.
  m.LoadAvg5min.loadAvg5min = acc.LoadAvg5min;
  auto fs = CollectFSUsage(thresholds->fs_monitored, env);
  if (!fs) return fail("error collecting filesystem usage: " + fs.error().message);
  m.FS = std::move(fs->filesystems);
  gradeSystemMetrics(m, *thresholds);

  // Identity and time.
  m.DisplayName = displayname;
  // Milliseconds since the epoch, cut to whole seconds: 12.7 s becomes 12000.
  m.CollectTime =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch())
          .count() *
      1000;
  m.Uptime = *uptime;
  m.BootTime = *boot;
  m.OS = "linux";
  m.Platform = release.id;
  m.PlatformVer = release.versionId;
  m.Hostname = *hostname;
  m.LocalIP = GetLocalIP();
  m.IOStats = generateDiskStats(acc);
  // Only `filesystems` was moved out of `fs` earlier, so `unmatched` is still intact.
  return SystemMetricsResult{std::move(m), std::move(fs->unmatched)};
}

// Having no qualifying address is not an error. The result is then a name, so readers cannot
// assume that it parses as IPv4.
std::string GetLocalIP() {
  return common::netif::firstLocalIPv4({.upOnly = true, .skipLinkLocal = true})
      .value_or("localhost");
}

}  // namespace sondrel::collector
