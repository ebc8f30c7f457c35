/*
 * Runs the procfs readers against small made-up proc trees and then against the host's real one.
 * The readers take their root directory as an argument, so a fixture test writes just the files it
 * needs and passes its own folder instead of /proc. Results are tested for success before their
 * values are read, and error() supplies the failure message. The expected numbers are worked out
 * by hand from the text written just above them. The live test cannot know the host's values, so
 * it mostly checks ranges and relations between them.
 */
#include "common/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/netif.h"

namespace fs = std::filesystem;
using namespace common::procfs;

namespace {

// Gives each test its own folder, named after the process id and the test, so test programs
// running at the same time do not overwrite each other's files.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("procfs_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left; tests that expect a file to
    // be missing depend on an empty tree.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Takes a path relative to root_ and creates its parent folders, so "net/tcp" works directly.
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before a reader opens it. A second write to the same path replaces the first.
  void write(const fs::path& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  fs::path root_;
};

TEST_F(ProcFixture, CpuLineAndBootTime) {
  // The expected values come from the summed "cpu" line; taking "cpu0" by mistake would give a
  // user time of 50.
  write("stat",
        "cpu  100 5 50 1000 20 3 2 1 40 0\n"
        "cpu0 50 2 25 500 10 1 1 0 20 0\n"
        "intr 1 2 3\nbtime 1700000000\nprocesses 5\n");
  auto c = readCpuTimes(root_);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->user, 100);
  EXPECT_EQ(c->guest, 40);
  // guest is inside user already: not added to the total again.
  EXPECT_EQ(c->total(), 100 + 5 + 50 + 1000 + 20 + 3 + 2 + 1);
  // Busy is the total without idle and iowait: 1181 - 1000 - 20 = 161.
  EXPECT_EQ(c->busy(), 100 + 5 + 50 + 3 + 2 + 1);
  auto b = readBootTime(root_);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 1700000000u);
}

TEST_F(ProcFixture, MalformedAndMissingFilesAreErrorsNotCrashes) {
  // Each file is broken in its own way: words for numbers, a disk row that ends after two
  // counters, an empty file, an address that is not hexadecimal.
  write("stat", "cpu  x y z\n");
  write("meminfo", "MemTotal: lots kB\n");
  write("diskstats", "   8 0 sda 1 2\n");
  write("loadavg", "garbage\n");
  write("uptime", "");
  write("net/tcp", "  sl  local_address rem_address\n   0: zz:0050 00000000:0000 0A\n");
  EXPECT_FALSE(readCpuTimes(root_));
  EXPECT_FALSE(readMemInfo(root_));
  EXPECT_FALSE(readDiskStats(root_));
  EXPECT_FALSE(readLoadAvg(root_));
  EXPECT_FALSE(readUptime(root_));
  EXPECT_FALSE(readTcpSockets(root_));
  // The stat file exists here but has no btime line, which must also be an error.
  EXPECT_FALSE(readBootTime(root_));
  EXPECT_FALSE(readMounts(root_));
  // No hostname file was written; the message has to say which item could not be read.
  auto err = readHostname(root_);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("hostname"), std::string::npos);
}

TEST(CpuBusyPercent, Rules) {
  CpuTimes a{100, 0, 0, 900, 0, 0, 0, 0, 0, 0};
  CpuTimes b = a;
  b.user += 30;
  b.idle += 60;
  b.iowait += 10;  // I/O wait is not busy
  // The counters grew by 30 + 60 + 10 = 100 in total, 30 of them busy, hence 30 percent.
  EXPECT_DOUBLE_EQ(cpuBusyPercent(a, b), 30.0);
  // The total did not grow either, so the check for busy growth has to come before the one for
  // total growth; the other order would give 100 here.
  EXPECT_EQ(cpuBusyPercent(a, a), 0);  // busy did not grow
  CpuTimes c = a;
  c.user += 10;
  c.idle -= 10;  // busy grew, total did not
  // Busy grew by 10 while the total grew by 10 - 10 = 0; the result is pinned at 100 instead of
  // dividing by zero.
  EXPECT_EQ(cpuBusyPercent(a, c), 100);
}

TEST_F(ProcFixture, MemInfoUsedExcludesCacheAndReclaimable) {
  write("meminfo",
        "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
        "Buffers:          50 kB\nCached:          200 kB\nSwapCached:        0 kB\n"
        "SReclaimable:     50 kB\nSwapTotal:       10 kB\nSwapFree:         5 kB\n");
  auto m = readMemInfo(root_);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->total, 1000u * 1024);
  // 1000 - 100 - 50 - 200 - 50 = 600 kB, times 1024 for bytes. Subtracting MemAvailable from the
  // total would give 400 kB, so the test tells the two formulas apart.
  EXPECT_EQ(m->used(), (1000u - 100 - 50 - 200 - 50) * 1024);
  EXPECT_EQ(m->swapFree, 5u * 1024);
}

TEST_F(ProcFixture, DiskStatsLoadUptime) {
  write("diskstats",
        "   7       0 loop0 10 0 80 1 0 0 0 0 0 0 0 0 0 0 0\n"
        "   8       0 sda 100 5 2000 30 40 2 800 50 0 60 80 0 0 0 0\n");
  write("loadavg", "0.50 1.25 2.00 1/100 1234\n");
  write("uptime", "12345.67 999.00\n");
  auto d = readDiskStats(root_);
  ASSERT_TRUE(d) << d.error();
  // The loop device is kept, and rows stay in file order, so sda is at index 1.
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[1].name, "sda");
  EXPECT_EQ((*d)[1].readsCompleted, 100u);
  EXPECT_EQ((*d)[1].writesCompleted, 40u);
  // The kernel counts sectors of 512 bytes here whatever the disk's own sector size: 2000 sectors
  // are 1024000 bytes.
  EXPECT_EQ((*d)[1].readBytes, 2000u * 512);
  EXPECT_EQ((*d)[1].writeBytes, 800u * 512);
  auto l = readLoadAvg(root_);
  ASSERT_TRUE(l);
  // 1.25 has an exact binary form, so plain equality works without a tolerance.
  EXPECT_EQ(l->load5, 1.25);
  auto u = readUptime(root_);
  ASSERT_TRUE(u);
  // The fraction is cut off, not rounded: 12345.67 becomes 12345.
  EXPECT_EQ(*u, 12345u);
}

// /proc/filesystems and /proc/self/mounts as a Debian host with network namespaces, an sshfs
// mount and a USB disk shows them: only the mounts of types the kernel lists without "nodev" count.
TEST_F(ProcFixture, DevicePartitionsAreTheMountsOfListedDeviceTypes) {
  // A line without "nodev" still starts with a tab, so the type is the text after the tab in both
  // forms.
  write("filesystems",
        "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\tcgroup2\nnodev\tdevtmpfs\n"
        "nodev\tmqueue\n\text3\n\text2\n\text4\n\tvfat\n\tfuseblk\nnodev\tfuse\n"
        "nodev\toverlay\n\txfs\n");
  struct Case {
    const char* line;
    const char* mountpoint;  // expected in the result, or nullptr when skipped
  };
  // The doubled backslash puts the four characters \040 into the file, the octal escape for a
  // space. Mount lines separate their fields with spaces, so the reader has to decode the escape
  // after splitting.
  const Case cases[] = {
      {"sysfs /sys sysfs rw 0 0", nullptr},           // nodev
      {"proc /proc proc rw 0 0", nullptr},            // nodev
      {"/dev/vda1 / ext4 rw 0 0", "/"},               // listed, device-backed
      {"tmpfs /run tmpfs rw 0 0", nullptr},           // nodev
      {"nsfs /run/netns/blue nsfs rw 0 0", nullptr},  // not listed at all
      {"nsfs /run/netns/red nsfs rw 0 0", nullptr},   // not listed at all
      {"none /weird ext4 rw 0 0", nullptr},           // device "none"
      {"/dev/vdb1 /mnt/my\\040disk vfat rw 0 0", "/mnt/my disk"},
      {"me@host: /mnt/remote fuse.sshfs rw 0 0", nullptr},    // fuse subtype, not listed
      {"/dev/sdc1 /media/usb fuseblk rw 0 0", "/media/usb"},  // listed without nodev
      {"overlay /var/lib/docker/x overlay rw 0 0", nullptr},  // nodev
      {"/dev/vdc /srv xfs rw 0 0", "/srv"},
  };
  std::string mounts;
  std::vector<std::string> expected;
  // Builds the input and the expected list from the same rows, so the comparison below also
  // requires the mounts in file order.
  for (const Case& c : cases) {
    mounts += std::string(c.line) + "\n";
    if (c.mountpoint != nullptr) expected.emplace_back(c.mountpoint);
  }
  write("self/mounts", mounts);
  auto p = readDevicePartitions(root_);
  ASSERT_TRUE(p) << p.error();
  std::vector<std::string> got;
  for (auto& m : *p) got.push_back(m.mountpoint);
  EXPECT_EQ(got, expected);
  // Index 1 is the second accepted mount, the vfat row, not the second line of the file.
  EXPECT_EQ((*p)[1].device, "/dev/vdb1");
  EXPECT_EQ((*p)[1].fstype, "vfat");

  // Without the kernel's list of types no mount can be judged: an error, not a guess.
  fs::remove(root_ / "filesystems");
  EXPECT_FALSE(readDevicePartitions(root_));
}

TEST_F(ProcFixture, TcpTablesBothFamilies) {
  // 127.0.0.1:80 LISTEN, 10.0.0.5:443 <- 10.0.0.9:51000 ESTABLISHED; IPv6 :: 22 LISTEN and an
  // IPv4-mapped ::ffff:192.168.1.2 port 8080 ESTABLISHED.
  write("net/tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1111 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0500000A:01BB 0900000A:C738 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 2222 1 0000000000000000 20 4 30 10 -1\n");
  // An IPv6 address is printed as four 32-bit words, each in the byte order of a little-endian
  // host. The words FFFF0000 and 0201A8C0 therefore stand for the bytes 00 00 FF FF and C0 A8 01
  // 02, which is the mapped form of 192.168.1.2. In the same way a last word of 01000000 makes the
  // remote address ::1.
  write("net/tcp6",
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 3333 1 0 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000201A8C0:1F90 00000000000000000000000001000000:D431 01 "
        "00000000:00000000 00:00000000 00000000     0        0 4444 1 0 100 0 0 10 0\n");
  auto t = readTcpSockets(root_);
  ASSERT_TRUE(t) << t.error();
  // The rows of net/tcp come first and those of net/tcp6 follow, so indexes 2 and 3 are the IPv6
  // entries.
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[0].localIp, "127.0.0.1");
  EXPECT_EQ((*t)[0].localPort, 80u);
  EXPECT_EQ(tcpStateName((*t)[0].state), "LISTEN");
  EXPECT_EQ((*t)[1].remoteIp, "10.0.0.9");
  EXPECT_EQ((*t)[1].remotePort, 51000u);
  EXPECT_EQ((*t)[1].uid, 1000u);
  EXPECT_EQ((*t)[1].inode, 2222u);
  EXPECT_EQ(tcpStateName((*t)[1].state), "ESTABLISHED");
  // 10 is AF_INET6 on Linux.
  EXPECT_EQ((*t)[2].family, 10u);
  EXPECT_EQ((*t)[2].localIp, "::");
  // A mapped address is reported in plain dotted form, without the ::ffff: prefix.
  EXPECT_EQ((*t)[3].localIp, "192.168.1.2");
  EXPECT_EQ((*t)[3].remoteIp, "::1");
  EXPECT_EQ((*t)[3].localPort, 8080u);
}

TEST_F(ProcFixture, MissingTcp6MeansNoIpv6Sockets) {
  // Only the heading line is present, so the IPv4 table is valid but has no sockets. A kernel
  // without IPv6 has no tcp6 file, which must not fail the whole read.
  write("net/tcp", "  sl  local_address rem_address   st\n");
  auto t = readTcpSockets(root_);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->empty());
}

TEST_F(ProcFixture, OsReleaseUnquotes) {
  write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  auto r = readOsRelease(root_);
  EXPECT_EQ(r.id, "debian");
  EXPECT_EQ(r.versionId, "12");
  // This reader returns a plain value, so a missing file shows up as empty fields and not as an
  // error.
  EXPECT_EQ(readOsRelease(root_ / "nowhere").id, "");
}

// The live host: the readers must understand the real kernel files.
TEST(LiveProc, ReadersWorkOnThisHost) {
  auto c = readCpuTimes("/proc");
  ASSERT_TRUE(c) << c.error();
  EXPECT_GT(c->total(), 0);
  auto m = readMemInfo("/proc");
  ASSERT_TRUE(m) << m.error();
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->used(), m->total);
  ASSERT_TRUE(readDiskStats("/proc"));
  ASSERT_TRUE(readLoadAvg("/proc"));
  auto boot = readBootTime("/proc");
  ASSERT_TRUE(boot);
  EXPECT_LT(*boot, static_cast<uint64_t>(::time(nullptr)));
  auto parts = readDevicePartitions("/proc");
  ASSERT_TRUE(parts) << parts.error();
  // The list may be empty, for example in a container, so only the types that must not appear are
  // checked.
  for (auto& p : *parts) {
    EXPECT_NE(p.fstype, "proc");
    EXPECT_NE(p.fstype, "nsfs");  // network namespaces' mounts under /run/netns
  }
  auto root = statFs("/");
  ASSERT_TRUE(root) << root.error();
  EXPECT_GT(root->total, 0u);
  EXPECT_GE(root->usedPercent, 0);
  EXPECT_LE(root->usedPercent, 100);
  ASSERT_TRUE(readTcpSockets("/proc"));
  auto h = readHostname("/proc");
  ASSERT_TRUE(h);
  // The zeroed buffer and the length one byte short keep the name terminated even if gethostname
  // cuts it off.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(*h, buf);
  auto itfs = common::netif::listInterfaces();
  ASSERT_TRUE(itfs) << itfs.error();
  bool sawLo = false;
  for (auto& i : *itfs) {
    if (i.name == "lo") {
      sawLo = true;
      EXPECT_TRUE(i.up);
      ASSERT_FALSE(i.addrs.empty());
      EXPECT_EQ(i.addrs[0], "127.0.0.1/8");
    }
  }
  EXPECT_TRUE(sawLo);
  EXPECT_FALSE(statFs("/definitely/not/here"));
}

}  // namespace
