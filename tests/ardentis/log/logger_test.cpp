#include "ardentis/log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_tz.h"

namespace ardentis {
namespace {

using namespace std::chrono;

// Collects whole lines as the logger hands them over.
class CaptureSink final : public LogSink {
 public:
  explicit CaptureSink(std::vector<std::string>* lines) : lines_(lines) {}
  void write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

TEST(LogLineTest, ValueQuoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"ok", "ok"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"two words", "\"two words\""},
      {"key=value", "\"key=value\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\rret", "\"line\\nbreak\\ttab\\rret\""},
      {std::string("nul\x01", 4), "\"nul\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"broken\xff utf-8", "\"broken\xff utf-8\""},
      {"initstart - [job] done: 12ms", "\"initstart - [job] done: 12ms\""},
      {"a,b", "\"a,b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLogValue(out, c.value);
    EXPECT_EQ(out, c.written) << "value: " << c.value;
  }
}

TEST(LogLineTest, TimeLevelAndMessage) {
  struct Case {
    const char* tz;
    system_clock::time_point when;
    Level level;
    std::string msg;
    std::string line;
  };
  const auto t = at(2024, 5, 1, 8, 20, 30, 123);
  const std::vector<Case> cases = {
      {"UTC", t, Level::Info, "ok", "time=\"2024-05-01T08:20:30.123Z\" level=info msg=ok\n"},
      {"Europe/Paris", t, Level::Error, "disk full",
       "time=\"2024-05-01T10:20:30.123+02:00\" level=error msg=\"disk full\"\n"},
      {"America/New_York", at(2024, 1, 15, 12, 0, 0, 7), Level::Warning, "x",
       "time=\"2024-01-15T07:00:00.007-05:00\" level=warning msg=x\n"},
      {"Asia/Kolkata", t, Level::Trace, "", "time=\"2024-05-01T13:50:30.123+05:30\" level=trace\n"},
      {"UTC", t, Level::Debug, "a=\"b\"",
       "time=\"2024-05-01T08:20:30.123Z\" level=debug msg=\"a=\\\"b\\\"\"\n"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedTz tz(c.tz);
    EXPECT_EQ(formatLogLine(c.when, c.level, c.msg), c.line) << c.tz;
  }
}

TEST(LoggerTest, LevelFilter) {
  struct Case {
    Level level;
    std::vector<std::string> expected;  // level names of the lines that remain
  };
  const std::vector<Case> cases = {
      {Level::Warning, {"error", "warning"}},
      {Level::Info, {"error", "warning", "info"}},
      {Level::Trace, {"error", "warning", "info", "debug", "trace"}},
      {Level::Error, {"error"}},
      {Level::Panic, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    Logger logger;
    logger.setSink(std::make_unique<CaptureSink>(&lines));
    logger.setLevel(c.level);
    logger.error("e {}", 1);
    logger.warning("w {}", 2);
    logger.info("i {}", 3);
    logger.debug("d {}", 4);
    logger.trace("t {}", 5);
    std::vector<std::string> got;
    for (const auto& l : lines) {
      auto p = l.find(" level=");
      ASSERT_NE(p, std::string::npos) << l;
      got.push_back(l.substr(p + 7, l.find(' ', p + 7) - p - 7));
      EXPECT_TRUE(l.ends_with("\"\n")) << l;
    }
    EXPECT_EQ(got, c.expected) << levelName(c.level);
  }
}

TEST(LoggerTest, SetLevelFromName) {
  struct Case {
    std::string name;
    bool matched;
    Level after;  // starting from info
  };
  const std::vector<Case> cases = {
      {"warning", true, Level::Warning}, {"WARNING", true, Level::Warning},
      {"Debug", true, Level::Debug},     {"trace", true, Level::Trace},
      {"panic", true, Level::Panic},     {"fatal", true, Level::Fatal},
      {"error", true, Level::Error},     {"info", true, Level::Info},
      {"verbose", false, Level::Info},   {"", false, Level::Info},
      {"warn", false, Level::Info},      {" info", false, Level::Info},
  };
  for (const auto& c : cases) {
    Logger logger;
    EXPECT_EQ(logger.level(), Level::Info);
    EXPECT_EQ(logger.setLevelFromName(c.name), c.matched) << c.name;
    EXPECT_EQ(logger.level(), c.after) << c.name;
  }
}

TEST(LoggerTest, WarningLevelDropsInfoLines) {
  std::vector<std::string> lines;
  Logger logger;
  logger.setSink(std::make_unique<CaptureSink>(&lines));
  ASSERT_TRUE(logger.setLevelFromName("warning"));
  logger.info("started");
  logger.warning("careful");
  logger.error("broken");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=warning msg=careful\n"), std::string::npos);
  EXPECT_NE(lines[1].find("level=error msg=broken\n"), std::string::npos);
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.fatal("==> Error cannot access the {} config file.", "ardentis.json");
      },
      testing::ExitedWithCode(1),
      "level=fatal msg=\"==> Error cannot access the ardentis.json config file.\"");
}

TEST(LoggerDeathTest, OffWritesNothing) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.off();
        logger.error("hidden");
        logger.fatal("also hidden");
      },
      testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace ardentis
