// The run log and the run's early exits (the full run is exercised on the real binary by
// test_sondrel_e2e.py).
#include "collector/collector/run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "collector/logger/logger.h"
#include "test_util.h"

using namespace sondrel;
using sondrel::testing::Captured;
using sondrel::testing::readAll;
using sondrel::testing::TempDir;

namespace {

TEST(RunLog, WritesOnlyInDebugModeWithAnOpenFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  Captured out;
  {
    // Lives in its own block, so it is destroyed before the file is read below.
    logger::RunLog log;
    log.initializeLogFileIn(dir.path(), out.file());
    // The file is open at this point, so only the debug flag holds this message back.
    log.LogMessage("not in debug mode", "INFO", out.file());
    log.setDebug(true);
    log.LogMessage("Starting pelorin", "INFO", out.file());
    log.LogMessage("Failed & <bad>", "ERROR", out.file());
  }
  auto text = readAll(dir / "log/sondrel.log");
  // The line breaks inside the raw strings are part of the pattern. As the whole text must match,
  // the message logged before debug mode cannot be in the file.
  std::string line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[INFO\] Starting pelorin
\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ERROR\] Failed & <bad>
)");
  EXPECT_TRUE(RE2::FullMatch(text, line)) << text;
  EXPECT_EQ(out.text(), "");

  // Appends on the next run.
  logger::RunLog again;
  // Debug mode is set before the file is opened here and after it above; both orders must work.
  again.setDebug(true);
  again.initializeLogFileIn(dir.path(), out.file());
  again.LogMessage("second", "INFO", out.file());
  EXPECT_TRUE(readAll(dir / "log/sondrel.log").starts_with(text));
}

TEST(RunLog, MissingLogDirectoryLeavesLoggingOff) {
  TempDir dir;
  Captured out;
  logger::RunLog log;
  log.setDebug(true);
  // The log folder was not created, so opening fails. The error is kept in openError and printed
  // once.
  log.initializeLogFileIn(dir.path(), out.file());
  ASSERT_TRUE(log.openError().has_value());
  EXPECT_EQ(out.text(), "Error opening log file: open " + (dir / "log/sondrel.log").string() +
                            ": no such file or directory\n");
  log.LogMessage("dropped", "INFO", out.file());
  // Logging must not create the folder on its own.
  EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

TEST(LocalTimestamp, Forms) {
  EXPECT_TRUE(
      RE2::FullMatch(logger::localTimestamp('/'), R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"));
  EXPECT_TRUE(
      RE2::FullMatch(logger::localTimestamp('-'), R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"));
}

TEST(Run, BadCommandLineExitsTwoWithUsage) {
  TempDir dir;
  Captured out, err;
  // Carries the data folder, the output streams and the pause function, which lets run be called
  // without touching real ones.
  collector::Environment env;
  env.dataDir = dir / "data";
  env.out = out.file();
  env.err = err.file();
  std::vector<std::string> args{"--interval=soon"};
  EXPECT_EQ(collector::run(args, "sondrel", env), 2);
  EXPECT_TRUE(err.text().starts_with(
      "invalid value \"soon\" for flag -interval: parse error\nUsage of sondrel:\n"))
      << err.text();
  // A bad command line ends the run before the data folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(Run, MissingThresholdsIsFatalBeforeDataIsCreated) {
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  Captured out, err;
  collector::Environment env;
  env.dataDir = dir / "data";
  env.out = out.file();
  env.err = err.file();
  // Called only if the run gets as far as waiting between samples, which would fail the test.
  env.pause = [](std::chrono::milliseconds) { FAIL() << "no sampling expected"; };
  std::vector<std::string> args{"--displayname=x"};
  EXPECT_EQ(collector::run(args, "sondrel", env), 1);
  // The time stamp uses slashes, unlike the dashes in the log file, and the wildcard covers the
  // temporary folder. Matching the whole text shows that nothing else went to the error stream.
  std::string fatal(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to collect system metrics: error opening thresholds file .*/data/system_thresholds\.json: no such file or directory
)");
  EXPECT_TRUE(RE2::FullMatch(err.text(), fatal)) << err.text();
  // The thresholds file is looked for inside this folder, yet a failed lookup must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

}  // namespace
