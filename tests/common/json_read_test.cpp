#include "common/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `depth` arrays opened inside one another, then closed (inside an object when `inObject`).
std::string nested(size_t depth, bool inObject = false) {
  std::string s = inObject ? R"({"x":)" : "";
  s.append(depth, '[');
  s.append(depth, ']');
  if (inObject) s += '}';
  return s;
}

TEST(JsonRead, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t limit;
    bool deeper;
  } cases[] = {
      {"", 1, false},
      {"12", 0, false},
      {"{}", 1, false},
      {"{}", 0, true},
      {R"({"a":[1,{"b":[]}]})", 4, false},
      {R"({"a":[1,{"b":[]}]})", 3, true},
      {"[[]][[]]", 2, false},  // siblings do not add up
      // Brackets inside strings, escaped quotes and escaped backslashes are no nesting.
      {R"(["[[[[{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},
      {R"(["\\",[[]]])", 3, false},
      {R"(["\\",[[]]])", 2, true},
      // Stray closing brackets never make the count go below zero.
      {"]]]]][[", 2, false},
      {"]]]]][[[", 2, true},
      {nested(64, true), 65, false},
      {nested(64, true), 64, true},
      {nested(100000, true), common::kMaxJsonDepth, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::jsonNestedDeeper(c.text, c.limit), c.deeper)
        << c.text.substr(0, 80) << " limit " << c.limit;
  }
}

TEST(JsonRead, ParseRefusesDeepInputAndReportsMalformedInput) {
  struct Case {
    std::string text;
    bool ok;
    bool tooDeep;
    std::string brief;  // the short form of the error
  } cases[] = {
      {R"({"name":"web-01","list":[1,2,{"a":null}]})", true, false, ""},
      {nested(common::kMaxJsonDepth), true, false, ""},
      {nested(common::kMaxJsonDepth + 1), false, true, "JSON nested deeper than 64 levels"},
      // The body of the reported crash: a settings push nested 100000 levels deep.
      {nested(100000, true), false, true, "JSON nested deeper than 64 levels"},
      {R"({"name":)", false, false, "invalid JSON"},
      {"{} {}", false, false, "invalid JSON"},  // one document only
      {"", false, false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto doc = common::parseJson(c.text);
    ASSERT_EQ(doc.has_value(), c.ok) << c.text.substr(0, 80);
    if (c.ok) continue;
    EXPECT_EQ(doc.error().tooDeep, c.tooDeep) << c.text.substr(0, 80);
    EXPECT_EQ(doc.error().brief(), c.brief) << c.text.substr(0, 80);
    if (!c.tooDeep) {
      EXPECT_NE(doc.error().message.find("parse_error"), std::string::npos) << doc.error().message;
    }
  }
}

TEST(JsonRead, OrderedDocumentsKeepTheirKeyOrderAndDumpAtTheLimit) {
  auto doc = common::parseJson<nlohmann::ordered_json>(R"({"z":1,"a":2})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->begin().key(), "z");
  // What the parser accepts can be written back (dump recurses once per level).
  auto deepest = common::parseJson(nested(common::kMaxJsonDepth));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(deepest->dump(), nested(common::kMaxJsonDepth));
}

}  // namespace
