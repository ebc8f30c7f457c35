// Host and filesystem metrics against a fixture /proc tree whose counters move between samples.
#include "collector/collector/system_metrics.h"

#include <gtest/gtest.h>

#include "common/procfs.h"
#include "test_util.h"

using namespace sondrel;
using namespace sondrel::collector;
using sondrel::testing::Captured;
using sondrel::testing::TempDir;

namespace {

// A fixture host: CPU 30% busy per interval (10% I/O wait not counted), load 1.5 steady, sda
// moving, loop0 moving (ignored), sdb appearing only in the last sample.
class FixtureHost {
 public:
  // The TempDir must outlive the fixture, since only a reference to it is kept. The pause hook
  // captures this and env_ holds the address of clock_, so a fixture must not be copied: the
  // copy's hook would still move the original's counters.
  explicit FixtureHost(const TempDir& dir) : dir_(dir) {
    // Used memory works out as 1000 - 100 free - 50 buffers - 200 cached - 50 reclaimable = 600
    // kB, which is 60%.
    dir_.write("proc/meminfo",
               "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n"
               "SReclaimable: 50 kB\n");
    // The middle figure is the five-minute load. Ten readings of 1.50 add up to 15, just under the
    // minor level of 16 in kThresholds.
    dir_.write("proc/loadavg", "1.00 1.50 2.00 1/100 1\n");
    dir_.write("proc/uptime", "500.99 100.0\n");
    dir_.write("proc/sys/kernel/hostname", "fixture-host\n");
    dir_.write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    // Types marked nodev have no device behind them. Of the mounts set next, only / has a type
    // without that mark, so it alone can be measured.
    dir_.write("proc/filesystems", "nodev\ttmpfs\nnodev\tproc\n\text4\n");
    setMounts("/dev/vda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\nproc /proc proc rw 0 0\n");
    // State 0 has to be on disk before collection starts, because the first sample is read before
    // any pause.
    writeCounters(0);
    env_.procRoot = dir_ / "proc";
    env_.etcRoot = dir_ / "etc";
    env_.dataDir = dir_ / "data";
    env_.clock = &clock_;
    env_.out = out_.file();
    // Nothing really sleeps: each pause moves the counters on by one interval. The ten samples
    // thus see states 0 to 9, and the disk counters written by the tenth pause enter no figure.
    env_.pause = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(1000));
      writeCounters(++pauses_);
    };
  }

  void setMounts(const std::string& mounts) { dir_.write("proc/self/mounts", mounts); }
  void setThresholds(const std::string& json) { dir_.write("data/system_thresholds.json", json); }

  // Counters after k intervals.
  void writeCounters(int k) {
    // Each step adds 30 user, 60 idle and 10 I/O wait ticks, 100 in all, hence 30% busy. If I/O
    // wait were counted as busy, the result would be 40%.
    dir_.write("proc/stat", "cpu  " + std::to_string(1000 + 30 * k) + " 0 0 " +
                                std::to_string(5000 + 60 * k) + " " + std::to_string(100 + 10 * k) +
                                " 0 0 0 0 0\nbtime 1700000000\n");
    // Per step sda gains 5 reads, 8 sectors read, 2 writes and 16 sectors written. The totals and
    // rates expected in the tests are built from these four numbers.
    std::string disks = "   8 0 sda " + std::to_string(100 + 5 * k) + " 0 " +
                        std::to_string(1000 + 8 * k) + " 0 " + std::to_string(50 + 2 * k) + " 0 " +
                        std::to_string(400 + 16 * k) + " 0 0 0 0 0 0 0 0\n" + "   7 0 loop0 " +
                        std::to_string(7 * k) + " 0 " + std::to_string(7 * k) +
                        " 0 0 0 0 0 0 0 0\n";
    // State 9 is the one the tenth sample reads, so sdb has no earlier reading to take a
    // difference from.
    if (k >= 9) disks += "   8 16 sdb 1 0 1 0 1 0 1 0 0 0 0\n";
    dir_.write("proc/diskstats", disks);
  }

  // The reading taken at program start, one interval before the first sample here (in a real
  // run it is moments before, so the first sample adds almost nothing).
  std::optional<common::procfs::CpuTimes> startCpu() const {
    // These are the counters of state -1: 970 user, 4940 idle, 90 I/O wait. Against state 0 that
    // is again 30 busy ticks of 100, so the first sample gives the same 30% as the later ones.
    common::procfs::CpuTimes c;
    c.user = 1000 - 30;
    c.idle = 5000 - 60;
    c.iowait = 100 - 10;
    return c;
  }

  Environment& env() { return env_; }
  std::string printed() const { return out_.text(); }
  int pauses() const { return pauses_; }

 private:
  const TempDir& dir_;
  Environment env_;
  // The odd 789 ms make it visible that CollectTime is cut to whole seconds.
  common::FakeClock clock_{
      std::chrono::system_clock::time_point{std::chrono::milliseconds{1700000000789}}};
  Captured out_;
  int pauses_ = 0;
};

// The filesystem levels lie above 100% on purpose: the root filesystem is the live machine's, and
// however full it is, it must not change the grade.
const char* kThresholds = R"({
    "cpu_thresholds": {"minor": 20, "major": 30, "critical": 40},
    "mem_thresholds": {"minor": 80, "major": 90, "critical": 95},
    "loadAvg5min_thresholds": {"minor": 16, "major": 20, "critical": 30},
    "fs_thresholds": {"minor": 101, "major": 102, "critical": 103},
    "fs_monitored": "^/$, ^/data$"
})";

TEST(CollectSystemMetrics, FiguresFromFixtureProc) {
  TempDir dir;
  FixtureHost host(dir);
  host.setThresholds(kThresholds);
  auto r = CollectSystemMetrics("web & db", host.env(), host.startCpu());
  ASSERT_TRUE(r) << r.error().message;
  auto& m = r->metrics;
  // There is one pause per sample, the last one included, so ten samples give ten pauses and not
  // nine.
  EXPECT_EQ(host.pauses(), 10);
  EXPECT_EQ(m.DisplayName, "web & db");
  EXPECT_EQ(m.CollectTime, 1700000000000);
  // The uptime of 500.99 seconds is cut, not rounded up to 501.
  EXPECT_EQ(m.Uptime, 500u);
  EXPECT_EQ(m.BootTime, 1700000000u);
  EXPECT_EQ(m.OS, "linux");
  EXPECT_EQ(m.Platform, "debian");
  EXPECT_EQ(m.PlatformVer, "12");
  EXPECT_EQ(m.Hostname, "fixture-host");
  // The address comes from the machine running the test, not from the fixture, so its value cannot
  // be fixed here.
  EXPECT_FALSE(m.LocalIP.empty());

  // 30 busy of 100 ticks each interval; exactly at the MAJOR threshold, so only MINOR.
  EXPECT_DOUBLE_EQ(m.CPU.CPUPercent, 30);
  EXPECT_EQ(m.CPU.ThresholdExceeded, "MINOR");
  EXPECT_EQ(m.CPU.RootCause, "CPU usage breached at threshold 20.00% (value: 30.00%)");
  EXPECT_DOUBLE_EQ(m.Memory.UsedPercent, 60);
  EXPECT_EQ(m.Memory.Used, 600.0 * 1024);
  EXPECT_EQ(m.Memory.Total, 1000.0 * 1024);
  EXPECT_EQ(m.Memory.ThresholdExceeded, "OK");
  // Memory and CPU get a cause text even at level OK, with 0.00% as the threshold. Load and
  // filesystems leave theirs empty in that case.
  EXPECT_EQ(m.Memory.RootCause, "Memory usage breached at threshold 0.00% (value: 60.00%)");
  // A steady 1.5 is reported as 15 (sum of ten samples).
  EXPECT_DOUBLE_EQ(m.LoadAvg5min.loadAvg5min, 15);
  EXPECT_EQ(m.LoadAvg5min.ThresholdExceeded, "OK");
  EXPECT_EQ(m.LoadAvg5min.RootCause, "");

  // Only sda: loop devices never, sdb seen in one sample only.
  ASSERT_EQ(m.IOStats.size(), 1u);
  EXPECT_EQ(m.IOStats[0].Name, "sda");
  // Totals are last sample minus first. Ten samples span nine steps, so 9 * 5 = 45 reads and 9 * 2
  // = 18 writes.
  EXPECT_EQ(m.IOStats[0].DiskReadTotal, 45u);
  EXPECT_EQ(m.IOStats[0].DiskWriteTotal, 18u);
  // The sectors of nine steps are turned into bytes and divided by the ten samples, not by the
  // nine intervals: 9 * 8 * 512 / 10 = 3686.4.
  EXPECT_DOUBLE_EQ(m.IOStats[0].DiskReadBytesPerSec, 9.0 * 8 * 512 / 10);
  EXPECT_DOUBLE_EQ(m.IOStats[0].DiskWriteBytesPerSec, 9.0 * 16 * 512 / 10);

  // Root filesystem measured with statfs; /data is not mounted on the fixture host.
  ASSERT_EQ(m.FS.size(), 1u);
  EXPECT_EQ(m.FS[0].Mountpoint, "/");
  // Only the total is compared with this second reading, since the used space of a live filesystem
  // can change between the two calls.
  auto live = common::procfs::statFs("/");
  ASSERT_TRUE(live);
  EXPECT_EQ(m.FS[0].Total, live->total);
  EXPECT_EQ(m.FS[0].ThresholdExceeded, "");
  EXPECT_EQ(r->unmatchedPatterns, std::vector<std::string>{"^/data$"});

  EXPECT_EQ(m.ThresholdExceeded, "MINOR");
  // The memory text is not joined in here, because its level is OK.
  EXPECT_EQ(m.RootCause, "CPU usage breached at threshold 20.00% (value: 30.00%)");
  EXPECT_EQ(host.printed(), "");
}

TEST(CollectSystemMetrics, FailedReadingsCountAsSamplesAndPrint) {
  TempDir dir;
  FixtureHost host(dir);
  host.setThresholds(kThresholds);
  // The files stay missing for the whole run: the pause hook rewrites only stat and diskstats.
  std::filesystem::remove(dir / "proc/meminfo");
  std::filesystem::remove(dir / "proc/loadavg");
  auto r = CollectSystemMetrics("x", host.env(), host.startCpu());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_DOUBLE_EQ(r->metrics.CPU.CPUPercent, 30);  // still divided by all ten samples
  EXPECT_EQ(r->metrics.Memory.UsedPercent, 0);
  EXPECT_EQ(r->metrics.LoadAvg5min.loadAvg5min, 0);
  auto text = host.printed();
  size_t mem = 0, load = 0;
  // Stepping p on by one after each hit keeps find from returning the same position for ever.
  for (size_t p = 0; (p = text.find("Error fetching memory statistics: ", p)) != std::string::npos;
       ++p)
    ++mem;
  for (size_t p = 0; (p = text.find("Error fetching load average: ", p)) != std::string::npos; ++p)
    ++load;
  EXPECT_EQ(mem, 10u);
  EXPECT_EQ(load, 10u);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // these messages carry no line end
}

TEST(CollectSystemMetrics, FatalErrors) {
  TempDir dir;
  FixtureHost host(dir);
  auto noThresholds = CollectSystemMetrics("x", host.env());
  ASSERT_FALSE(noThresholds);
  EXPECT_TRUE(noThresholds.error().message.starts_with(
      "error opening thresholds file " + (dir / "data/system_thresholds.json").string() + ": "))
      << noThresholds.error().message;
  // Thresholds are loaded before the first sample, so a missing file fails at once instead of
  // after ten intervals.
  EXPECT_EQ(host.pauses(), 0);  // nothing sampled

  host.setThresholds(kThresholds);
  // The second mount has a device and a measurable type, so it is not filtered out. Its path does
  // not exist, and that one failure ends the collection instead of dropping the mount from the
  // list.
  host.setMounts("/dev/vda1 / ext4 rw 0 0\n/dev/vdc1 /no/such/mount ext4 rw 0 0\n");
  host.setThresholds(R"({"fs_monitored": ""})");
  auto badMount = CollectSystemMetrics("x", host.env());
  ASSERT_FALSE(badMount);
  EXPECT_TRUE(badMount.error().message.starts_with(
      "error collecting filesystem usage: error retrieving disk usage for /no/such/mount: "))
      << badMount.error().message;

  std::filesystem::remove(dir / "proc/self/mounts");
  auto noMounts = CollectSystemMetrics("x", host.env());
  ASSERT_FALSE(noMounts);
  EXPECT_TRUE(noMounts.error().message.starts_with(
      "error collecting filesystem usage: error retrieving disk partitions: "))
      << noMounts.error().message;

  host.setMounts("/dev/vda1 / ext4 rw 0 0\n");
  // The thresholds and the mounts file exist again at this point; pointing procRoot at a missing
  // folder is what makes the call fail.
  host.env().procRoot = dir / "proc-missing";
  auto noHost = CollectSystemMetrics("x", host.env());
  ASSERT_FALSE(noHost);
}

TEST(CollectFSUsage, PatternRules) {
  TempDir dir;
  TempDir other;
  FixtureHost host(dir);
  // The second TempDir is a real folder, so it can be measured like a mount point. The last entry
  // has a device-backed type but "none" as its source, and the cases expect it to be left out.
  host.setMounts("/dev/vda1 / ext4 rw 0 0\n/dev/vdb1 " + other.path().string() +
                 " ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\nnone /none ext4 rw 0 0\n");
  // Patterns are split at commas and trimmed. A mount that two patterns match is measured once. A
  // pattern that does not compile is printed and listed as unmatched, while the others still
  // apply.
  struct Case {
    std::string patterns;
    std::vector<std::string> measured;
    std::vector<std::string> unmatched;
    bool printsInvalid;
  } cases[] = {
      {"", {"/", other.path().string()}, {}, false},
      {"^/$", {"/"}, {}, false},
      {"^/$, ^/data$", {"/"}, {"^/data$"}, false},
      {"sondrel_", {other.path().string()}, {}, false},  // unanchored
      {"[abc, ^/$", {"/"}, {"[abc"}, true},
      {"^/run$", {}, {"^/run$"}, false},  // tmpfs is not device-backed
      {" ^/$ ,^/$", {"/"}, {}, false},
  };
  for (auto& c : cases) {
    // A new capture for each case keeps the invalid-pattern message of one case from being found
    // in the next.
    Captured out;
    host.env().out = out.file();
    auto r = CollectFSUsage(c.patterns, host.env());
    ASSERT_TRUE(r) << c.patterns << ": " << r.error().message;
    std::vector<std::string> measured;
    for (auto& f : r->filesystems) {
      measured.push_back(f.Mountpoint);
      EXPECT_GT(f.Total, 0u);
      EXPECT_GE(f.UsedPercent, 0);
      EXPECT_LE(f.UsedPercent, 100);
    }
    EXPECT_EQ(measured, c.measured) << c.patterns;
    EXPECT_EQ(r->unmatched, c.unmatched) << c.patterns;
    EXPECT_EQ(out.text().find("Invalid regex pattern: [abc, error: ") != std::string::npos,
              c.printsInvalid)
        << out.text();
  }
}

TEST(GradeSystemMetrics, LevelsAndRootCauses) {
  Thresholds t;
  // The three numbers are the minor, major and critical levels, in that order. A level counts only
  // when the value is above it.
  t.cpu_thresholds = {90, 96, 98};
  t.mem_thresholds = {80, 90, 95};
  t.loadAvg5min_thresholds = {10, 20, 30};
  t.fs_thresholds = {70, 80, 90};
  // Every figure starts below its minor level, so each block raises just the values it is about.
  auto base = [] {
    output::SystemMetrics m;
    m.CPU.CPUPercent = 10;
    m.Memory.UsedPercent = 10;
    m.LoadAvg5min.loadAvg5min = 1;
    return m;
  };

  // Everything OK.
  auto ok = base();
  // The fifth member is the used percentage, the figure that is graded; the two empty strings
  // receive the level and the cause.
  ok.FS.push_back({"/", 1, 1, 1, 5, "", ""});
  gradeSystemMetrics(ok, t);
  EXPECT_EQ(ok.ThresholdExceeded, "OK");
  EXPECT_EQ(ok.RootCause, "");
  EXPECT_EQ(ok.CPU.RootCause, "CPU usage breached at threshold 0.00% (value: 10.00%)");
  EXPECT_EQ(ok.LoadAvg5min.RootCause, "");
  EXPECT_EQ(ok.FS[0].ThresholdExceeded, "");

  // CPU MAJOR, one filesystem MAJOR, another MINOR.
  auto m = base();
  m.CPU.CPUPercent = 97;
  m.FS.push_back({"/", 1, 1, 1, 85, "", ""});
  m.FS.push_back({"/data", 1, 1, 1, 75.555, "", ""});
  // Exactly at the minor level of 70 is no breach, so this entry keeps an empty level and adds
  // nothing to the joined cause.
  m.FS.push_back({"/ok", 1, 1, 1, 70, "", ""});
  gradeSystemMetrics(m, t);
  EXPECT_EQ(m.CPU.ThresholdExceeded, "MAJOR");
  EXPECT_EQ(m.CPU.RootCause, "CPU usage breached at threshold 96.00% (value: 97.00%)");
  EXPECT_EQ(m.FS[0].RootCause, "Filesystem / usage breached at threshold 80.00% (value: 85.00%)");
  EXPECT_EQ(m.FS[1].ThresholdExceeded, "MINOR");
  EXPECT_EQ(m.FS[1].RootCause,
            "Filesystem /data usage breached at threshold 70.00% (value: 75.56%)");
  EXPECT_EQ(m.FS[2].ThresholdExceeded, "");
  EXPECT_EQ(m.ThresholdExceeded, "MAJOR");
  // CPU comes first, then the filesystems in list order. /data is included although it is only
  // MINOR and the overall level is MAJOR.
  EXPECT_EQ(m.RootCause,
            "CPU usage breached at threshold 96.00% (value: 97.00%), "
            "Filesystem / usage breached at threshold 80.00% (value: 85.00%), "
            "Filesystem /data usage breached at threshold 70.00% (value: 75.56%)");

  // Memory and load both CRITICAL: memory then load; the MINOR CPU is left out.
  auto c = base();
  // 91 is above 90 but not above 96, so the CPU is MINOR and stays out of the overall cause.
  c.CPU.CPUPercent = 91;
  c.Memory.UsedPercent = 99;
  c.LoadAvg5min.loadAvg5min = 31;
  gradeSystemMetrics(c, t);
  EXPECT_EQ(c.ThresholdExceeded, "CRITICAL");
  EXPECT_EQ(c.LoadAvg5min.RootCause, "loadAvg5min breached at threshold 30.00% (value: 31.00%)");
  EXPECT_EQ(c.RootCause,
            "Memory usage breached at threshold 95.00% (value: 99.00%), "
            "loadAvg5min breached at threshold 30.00% (value: 31.00%)");
}

TEST(GetLocalIP, LiveHostGivesIPv4OrLocalhost) {
  auto ip = GetLocalIP();
  // "localhost" is the fallback result, and there is no address to check then.
  if (ip == "localhost") return;
  EXPECT_FALSE(ip.starts_with("127.")) << ip;
  EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  EXPECT_EQ(ip.find("169.254"), std::string::npos) << ip;
  EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
}

}  // namespace
