/*
 * Pins down the text helpers: booleans, whole numbers, splitting and finite floats. Error messages
 * are compared in full, since they follow the wording of Go's strconv package. The boolean and
 * float tests walk tables whose rows choose between the accepting and the refusing branch, and
 * print the input text when a row fails.
 */
#include "common/text.h"

#include <gtest/gtest.h>

// Matching covers the whole text and a fixed set of spellings: mixed case such as "tRUE" and a
// leading blank are refused.
TEST(ParseBool, AcceptsOnlyTheTwelveWords) {
  struct Case {
    const char* text;
    int want;  // 1 true, 0 false, -1 error
  } cases[] = {{"1", 1}, {"t", 1},    {"T", 1},     {"TRUE", 1},  {"true", 1},  {"True", 1},
               {"0", 0}, {"f", 0},    {"F", 0},     {"FALSE", 0}, {"false", 0}, {"False", 0},
               {"", -1}, {"yes", -1}, {"tRUE", -1}, {" true", -1}};
  for (const auto& c : cases) {
    auto r = common::parseBool(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(),
                std::string("strconv.ParseBool: parsing \"") + c.text + "\": invalid syntax");
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.want == 1) << c.text;
    }
  }
}

TEST(ParseInt, WholeTextOnly) {
  // This value does not fit in 32 bits, so it also checks the width of the result.
  EXPECT_EQ(common::parseInt("1700000000000").value(), 1700000000000);
  EXPECT_EQ(common::parseInt("-5").value(), -5);
  EXPECT_EQ(common::parseInt("+5").value(), 5);
  EXPECT_FALSE(common::parseInt("abc"));
  EXPECT_FALSE(common::parseInt("12 "));
  EXPECT_FALSE(common::parseInt(""));
  // Only one sign is allowed; dropping the plus and parsing the rest would wrongly accept this as
  // -5.
  EXPECT_FALSE(common::parseInt("+-5"));
  // Twenty digits exceed the 64-bit maximum of 9223372036854775807; this must be told apart from
  // bad syntax.
  EXPECT_EQ(common::parseInt("99999999999999999999").error(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

TEST(Split, BehavesLikeGo) {
  // Empty text gives one empty piece, not an empty list.
  EXPECT_EQ(common::split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(common::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(common::removeBlanks(" a, b ,c"), "a,b,c");
}

TEST(ParseFiniteFloat, RefusesWhatIsNoOrdinaryNumber) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted with the same value as parseFloat
  } cases[] = {
      {"6", nullptr},
      {"-2.5e3", nullptr},
      {"999999999999999.00", nullptr},
      {"NaN", "strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {"nan", "strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      {"Inf", "strconv.ParseFloat: parsing \"Inf\": value out of range"},
      {"-infinity", "strconv.ParseFloat: parsing \"-infinity\": value out of range"},
      {"+Inf", "strconv.ParseFloat: parsing \"+Inf\": value out of range"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
  };
  // NaN is refused as a syntax error, while infinities count as out of range, just like 1e400,
  // which is beyond the largest double of about 1.8e308.
  for (const auto& c : cases) {
    auto r = common::parseFiniteFloat(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *common::parseFloat(c.text)) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}
