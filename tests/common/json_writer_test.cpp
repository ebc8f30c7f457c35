/*
 * Checks the exact text the JSON writer produces: string escapes, number forms, layout and fixed
 * decimals. Strings and numbers are tested through the free functions, and whole documents through
 * chained JsonWriter calls. Results are compared byte for byte, so a change in spacing or escaping
 * fails here.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

using common::JsonWriter;

TEST(JsonWriter, EscapesLikeGo) {
  std::string out;
  common::appendJsonString(out, "a<b>&\"\\\n\x01\xe2\x80\xa8\xff");
  EXPECT_EQ(out, R"("a\u003cb\u003e\u0026\"\\\n\u0001\u2028\ufffd")");
}

TEST(JsonWriter, NumbersInShortestGoForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},
               {1.5, "1.5"},
               {100, "100"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {-2.5, "-2.5"},
               {123456789.125, "123456789.125"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    std::string out;
    common::appendJsonNumber(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonWriter, CompactAndIndented) {
  // The writer is taken by value, so the same calls run on a fresh compact or indented one.
  auto build = [](JsonWriter w) {
    w.beginObject().key("a").value(1).key("b").beginArray().value("x").value(true).endArray();
    w.key("c").beginObject().endObject().key("d").beginArray().endArray().endObject();
    return w.take();
  };
  EXPECT_EQ(build(JsonWriter()), R"({"a":1,"b":["x",true],"c":{},"d":[]})");
  EXPECT_EQ(build(JsonWriter("  ")),
            "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    true\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

// JSON has no form for NaN or infinity, so zero is written with the requested decimals.
TEST(JsonWriter, FixedDecimalsNeverWriteNaNOrInfinity) {
  struct Case {
    double v;
    int decimals;
    const char* want;
  } cases[] = {{2.5, 2, "2.50"},
               {-0.125, 3, "-0.125"},
               {std::numeric_limits<double>::quiet_NaN(), 2, "0.00"},
               {std::numeric_limits<double>::infinity(), 2, "0.00"},
               {-std::numeric_limits<double>::infinity(), 3, "0.000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::jsonFixed(c.v, c.decimals), c.want) << c.v;
    JsonWriter w;
    w.beginObject().key("critical").fixed(c.v, c.decimals).endObject();
    EXPECT_EQ(w.str(), std::string(R"({"critical":)") + c.want + "}") << c.v;
  }
}
