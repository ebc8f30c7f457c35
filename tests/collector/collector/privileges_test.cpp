// The collector's capability handling on the real kernel: an empty effective set after the drop,
// exactly the asked capability while a guard lives, nothing after it, and the reads that need one
// working again through their guards. Runs as root (whose permitted set is full) in a child
// process, so the test program keeps its own capabilities.
#include "collector/collector/privileges.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "collector/collector/proc_reader.h"
#include "collector/test_util.h"
#include "common/io.h"
#include "support/child.h"

namespace {

using namespace sondrel::collector;
using sondrel::testing::TempDir;

constexpr uint64_t bit(int capability) { return uint64_t{1} << capability; }

// A process of another user (nobody) that waits to be killed.
class ForeignProcess {
 public:
  ForeignProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
  }
  ~ForeignProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root's permitted set: capabilities not tested";
  }
};

TEST_F(Privileges, RaisesExactlyWhatOneReadNeedsAndLowersItAgain) {
  TempDir dir;
  // Readable only to its owner, nobody: root reads it only through a capability.
  dir.write("private", "theirs");
  ASSERT_EQ(::chown((dir / "private").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0600), 0);
  ForeignProcess foreign;
  ASSERT_GT(foreign.pid(), 0);
  // Until the child has switched users its files are root's.
  for (int i = 0;
       i < 500 &&
       proc::readUids("/proc", foreign.pid()).value_or(std::vector<int32_t>{0})[0] != 65534;
       ++i)
    ::usleep(2000);
  const std::string io = "/proc/" + std::to_string(foreign.pid()) + "/io";
  const std::string privateFile = (dir / "private").string();

  const std::string report = testsupport::runInChild([&]() -> std::string {
    std::string out;
    auto before = currentCapabilities();
    if (!before) return "ERR " + before.error();
    if (!dropEffectiveCapabilities()) return "ERR drop";
    auto after = currentCapabilities().value();
    out += "effective-after-drop " + std::to_string(after.effective) + "\n";
    out += "permitted-kept " + std::to_string(after.permitted == before->permitted) + "\n";
    // Nothing effective: neither the other user's file nor their counters.
    out += "private-without " + std::to_string(common::readFile(privateFile).has_value()) + "\n";
    out += "io-without " + std::to_string(common::readFile(io).has_value()) + "\n";
    {
      RaisedCapabilities search({CAP_DAC_READ_SEARCH});
      out += "effective-raised " + std::to_string(currentCapabilities().value().effective) + "\n";
      out += "private-with " + std::to_string(common::readFile(privateFile).has_value()) + "\n";
      {
        RaisedCapabilities ptrace({CAP_SYS_PTRACE});
        out += "effective-nested " + std::to_string(currentCapabilities().value().effective) + "\n";
      }
      out += "effective-unnested " + std::to_string(currentCapabilities().value().effective) + "\n";
    }
    out += "effective-lowered " + std::to_string(currentCapabilities().value().effective) + "\n";
    // The reader raises cap_sys_ptrace itself.
    out += "io-reader " + std::to_string(proc::readIoCounters("/proc", foreign.pid()).has_value()) +
           "\n";
    out +=
        "effective-after-reader " + std::to_string(currentCapabilities().value().effective) + "\n";
    // Once cap_sys_ptrace is no longer permitted, the guard cannot conjure it up.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capget, &header, data);
    data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, data) != 0) return out + "ERR capset";
    out += "io-unpermitted " +
           std::to_string(proc::readIoCounters("/proc", foreign.pid()).has_value()) + "\n";
    return out;
  });
  EXPECT_EQ(report,
            "effective-after-drop 0\n"
            "permitted-kept 1\n"
            "private-without 0\n"
            "io-without 0\n"
            "effective-raised " +
                std::to_string(bit(CAP_DAC_READ_SEARCH)) +
                "\n"
                "private-with 1\n"
                "effective-nested " +
                std::to_string(bit(CAP_DAC_READ_SEARCH) | bit(CAP_SYS_PTRACE)) +
                "\n"
                "effective-unnested " +
                std::to_string(bit(CAP_DAC_READ_SEARCH)) +
                "\n"
                "effective-lowered 0\n"
                "io-reader 1\n"
                "effective-after-reader 0\n"
                "io-unpermitted 0\n");
}

}  // namespace
