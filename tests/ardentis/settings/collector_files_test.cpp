// The collector input files as the agent writes them, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ardentis/discovery/files.h"
#include "ardentis/evaluation/threshold_files.h"
#include "ardentis/log/logger.h"
#include "ardentis/settings/settings.h"
#include "common/text.h"
#include "support/files.h"

namespace ardentis {
namespace {

namespace fs = std::filesystem;

using testsupport::readFile;

// Returns the permission bits with setuid, setgid and sticky included, or 0 when stat fails, so a
// missing file shows up as a wrong mode in the comparison with 0666.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class CollectorFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("collector-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The umask belongs to the whole process. With a common mask of 022 a file created as 0666
    // would end up 0644, so it is cleared here and put back in TearDown.
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(CollectorFilesTest, ListFilesOneLinePerPiece) {
  struct Case {
    std::string setting;
    std::string file;
  };
  // Pieces are written as split, one newline after each. "nginx,,mysqld" has an empty middle piece
  // and gives a blank line; "" is one empty piece and gives "\n", not an empty file. The space
  // before "java" stays.
  const Case cases[] = {
      {"nginx,mysqld", "nginx\nmysqld\n"},
      {"nginx,,mysqld", "nginx\n\nmysqld\n"},
      {"", "\n"},
      {"nginx:web, java", "nginx:web\n java\n"},
      {"80,443,8080:api", "80\n443\n8080:api\n"},
  };
  for (const auto& c : cases) {
    auto path = dir_ / "process_list.txt";
    ASSERT_TRUE(discovery::writeToFile(path, common::split(c.setting, ',')).has_value());
    EXPECT_EQ(readFile(path), c.file) << c.setting;
    EXPECT_EQ(modeOf(path), 0666u);
  }
}

TEST_F(CollectorFilesTest, WriteToFileTruncatesAndReportsErrors) {
  auto path = dir_ / "port_list.txt";
  ASSERT_TRUE(discovery::writeToFile(path, {"1", "2", "3", "4"}).has_value());
  // The second write is shorter on purpose: without truncation the file would read "9\n2\n3\n4\n".
  ASSERT_TRUE(discovery::writeToFile(path, {"9"}).has_value());
  EXPECT_EQ(readFile(path), "9\n");
  auto missing = discovery::writeToFile(dir_ / "no-such-dir" / "x.txt", {"a"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("no such file or directory"), std::string::npos)
      << missing.error();
}

TEST_F(CollectorFilesTest, SystemThresholdsFileFromRegistrationDefaults) {
  // The texts take the full path: loadSettingsAtStart turns them into numbers, systemThresholds
  // groups them and writeThresholdFile prints them.
  settings::Configuration c;
  c.discoCPUGFixedThreshCri = "98";
  c.discoCPUGFixedThreshMaj = "96";
  c.discoCPUGFixedThreshMin = "90";
  c.discoMEMGFixedThreshCri = "98";
  c.discoMEMGFixedThreshMaj = "96";
  c.discoMEMGFixedThreshMin = "90";
  c.discoLoadAvg5minGFixedThreshCri = "200";
  c.discoLoadAvg5minGFixedThreshMaj = "150";
  c.discoLoadAvg5minGFixedThreshMin = "100";
  c.discoFSGFixedThreshCri = "98.5";
  c.discoFSGFixedThreshMaj = "96";
  c.discoFSGFixedThreshMin = "0.000001";
  c.discoFSGMonitored = "/^$,^/var<&>";
  Logger logger;
  logger.off();
  auto s = settings::loadSettingsAtStart(c, {}, logger);
  auto path = dir_ / "system_thresholds.json";
  ASSERT_TRUE(discovery::writeThresholdFile(path, settings::systemThresholds(s)).has_value());
  const std::string expected = R"({
    "cpu_thresholds": {
        "minor": 90,
        "major": 96,
        "critical": 98
    },
    "mem_thresholds": {
        "minor": 90,
        "major": 96,
        "critical": 98
    },
    "loadAvg5min_thresholds": {
        "minor": 100,
        "major": 150,
        "critical": 200
    },
    "fs_thresholds": {
        "minor": 0.000001,
        "major": 96,
        "critical": 98.5
    },
    "fs_monitored": "/^$,^/var\u003c\u0026\u003e"
})";
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(modeOf(path), 0666u);
}

TEST_F(CollectorFilesTest, SystemThresholdsFileWithoutMonitoredPatterns) {
  settings::Settings s;
  // A value this large switches to exponent form, 1e+21. The pattern is left empty, and then the
  // fs_monitored key is missing altogether instead of being written as "".
  s.thisDiscoCpuGFixedThreshCri = 1e21;
  auto path = dir_ / "system_thresholds.json";
  ASSERT_TRUE(discovery::writeThresholdFile(path, settings::systemThresholds(s)).has_value());
  const std::string expected = R"({
    "cpu_thresholds": {
        "minor": 0,
        "major": 0,
        "critical": 1e+21
    },
    "mem_thresholds": {
        "minor": 0,
        "major": 0,
        "critical": 0
    },
    "loadAvg5min_thresholds": {
        "minor": 0,
        "major": 0,
        "critical": 0
    },
    "fs_thresholds": {
        "minor": 0,
        "major": 0,
        "critical": 0
    }
})";
  EXPECT_EQ(readFile(path), expected);
}

}  // namespace
}  // namespace ardentis
