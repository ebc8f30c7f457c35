#include "common/gofmt.h"

#include <gtest/gtest.h>

namespace {

TEST(GoFormat, DurationAndQuote) {
  using namespace std::chrono;
  EXPECT_EQ(common::goDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(common::goDuration(nanoseconds(999)), "999ns");
  EXPECT_EQ(common::goDuration(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(common::goDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(common::goDuration(milliseconds(1502)), "1.502s");
  EXPECT_EQ(common::goDuration(milliseconds(123500)), "2m3.5s");
  EXPECT_EQ(common::goDuration(hours(1) + seconds(1)), "1h0m1s");
  EXPECT_EQ(common::goQuote("web"), "\"web\"");
  EXPECT_EQ(common::goQuote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(common::goQuote("é"), "\"é\"");
  EXPECT_EQ(common::goQuote("\xff"), "\"\\xff\"");
  // The log lines' form leaves every byte of 0x80 and above as it is, broken UTF-8 too.
  EXPECT_EQ(common::goQuote("\xff\n", common::HighBytes::AsIs), "\"\xff\\n\"");
  // Every control byte has an escape: the short ones Go knows, \xNN for the rest.
  EXPECT_EQ(common::goQuote("\r\a\b\f\v\t\x7f"), "\"\\r\\a\\b\\f\\v\\t\\x7f\"");
}

}  // namespace
