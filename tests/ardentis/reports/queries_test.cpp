// Timeline and performance queries and the clipping of timelines, on a real store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ardentis/evaluation/fixture.h"
#include "ardentis/reports/reports.h"

namespace ardentis::reports {
namespace {

using evaluation::testing::StoreFixture;

std::string sample(int64_t x, const char* y, const char* s) {
  return std::string("{\"x\":") + std::to_string(x) + ",\"y\":" + y + ",\"s\":\"" + s + "\"}";
}

// ---------------------------------------------------------------------------------------------
// Clipping

struct ClipCase {
  const char* name;
  std::vector<Period> periods;
  int64_t a, b;
  const char* want;
};

const std::vector<Period> kTwo{{100, 200, "OK"}, {200, 300, "MAJOR"}};

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, SegmentsCoverTheRange) {
  const auto& c = GetParam();
  EXPECT_EQ(clipTimeline(c.periods, c.a, c.b), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipTest,
    ::testing::Values(
        ClipCase{"InsideBothPeriods", kTwo, 150, 250, R"([150,200,"OK"],[200,250,"MAJOR"])"},
        ClipCase{"WiderThanTheTimeline", kTwo, 50, 400,
                 R"([50,100,"UNKNOWN"],[100,200,"OK"],[200,300,"MAJOR"],[300,400,"UNKNOWN"])"},
        ClipCase{"AfterTheLastPeriod", kTwo, 500, 600, R"([500,600,"UNKNOWN"])"},
        ClipCase{"EmptyTimeline", {}, 10, 20, R"([10,20,"UNKNOWN"])"},
        ClipCase{"InsideOnePeriod", kTwo, 120, 180, R"([120,180,"OK"])"},
        ClipCase{"EndsWithTheLastPeriod", kTwo, 150, 300, R"([150,200,"OK"],[200,300,"MAJOR"])"},
        ClipCase{"StartsWithTheFirstPeriod", kTwo, 100, 250,
                 R"([100,100,"UNKNOWN"],[100,200,"OK"],[200,250,"MAJOR"])"},
        // A range before the first period: the walk stops at a period that starts after the
        // range, and the closing segment must still be [a, b], not [that period's end, b].
        ClipCase{"BeforeTheFirstPeriod", kTwo, 10, 50, R"([10,50,"UNKNOWN"])"},
        ClipCase{"GapAfterTheRangeStart",
                 {{100, 200, "OK"}, {300, 400, "MAJOR"}},
                 150,
                 250,
                 R"([150,200,"OK"],[200,250,"UNKNOWN"])"},
        ClipCase{"OldPeriodsSkipped",
                 {{10, 20, "CRITICAL"}, {20, 30, "OK"}},
                 100,
                 200,
                 R"([100,200,"UNKNOWN"])"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTimelineTest, ReadsStoredPeriodsAndRefusesOtherTexts) {
  auto p = decodeTimeline(R"([{"s":1,"e":2,"v":"OK"},{"s":2,"e":12,"v":"MAJOR"}])");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[1].s, 2);
  EXPECT_EQ((*p)[1].e, 12);
  EXPECT_EQ((*p)[1].v, "MAJOR");
  EXPECT_TRUE(decodeTimeline("[]")->empty());
  for (const char* bad : {"", "[{\"s\":1,\"e\":2}]", "[{\"s\":\"1\",\"e\":2,\"v\":\"OK\"}]", "{}",
                          "[{\"s\":1,\"e\":2,\"v\":\"OK\"},]"})
    EXPECT_FALSE(decodeTimeline(bad).has_value()) << bad;
}

// ---------------------------------------------------------------------------------------------
// Queries

class QueriesTest : public StoreFixture {};

TEST_F(QueriesTest, DataChangeWrapsTheStoredValue) {
  const std::string stored = R"({"s":1,"e":2,"v":"OK"},{"s":2,"e":3,"v":"MINOR"})";
  put("process", {"change", "nginx", "cpu"}, "nginx", stored);
  put("system", {"change", "mem"}, "mem", stored);

  auto r = getDataChange(*store_, "process", "cpu", "nginx");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text, "[" + stored + "]");
  EXPECT_EQ(getDataChange(*store_, "system", "mem", "ignored").text, "[" + stored + "]");

  for (auto [db, metric, item] :
       {std::tuple{"process", "mem", "nginx"}, std::tuple{"process", "cpu", "mysqld"},
        std::tuple{"system", "cpu", ""}, std::tuple{"other", "cpu", ""}}) {
    auto missing = getDataChange(*store_, db, metric, item);
    EXPECT_TRUE(missing.ok()) << db << metric << item;
    EXPECT_EQ(missing.text, "[]");
  }
  EXPECT_FALSE(store_->isOpen("other"));
}

TEST_F(QueriesTest, PerformanceArrayKeepsTheHalfOpenRange) {
  const int64_t S = 1700000000000, E = 1700000060000;
  for (int64_t k : {S - 1, S, S + 5, E - 1, E, E + 1}) {
    put("process", {"perf", "nginx", "cpu"}, std::to_string(k), sample(k, "1.500", "OK"));
    put("system", {"perf", "loadAvg5min"}, std::to_string(k), sample(k, "0.250", "MINOR"));
  }
  const std::string want = "[" + startMarker(S) + sample(S, "1.500", "OK") + "," +
                           sample(S + 5, "1.500", "OK") + "," + sample(E - 1, "1.500", "OK") + "," +
                           endMarker(E) + "]";
  auto r = getDataPerf(*store_, "process", "cpu", "nginx", S, E);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text, want);
  EXPECT_EQ(startMarker(S), R"({"x":1700000000000,"y":0,"m":"N/A"},)");
  EXPECT_EQ(endMarker(E), R"({"x":1700000060000,"y":0,"m":"N/A"})");
  // The document is a JSON array whatever the range.
  EXPECT_EQ(nlohmann::json::parse(r.text).size(), 5u);

  auto sys = getDataPerf(*store_, "system", "loadAvg5min", "", S, S + 1);
  EXPECT_EQ(sys.text,
            "[" + startMarker(S) + sample(S, "0.250", "MINOR") + "," + endMarker(S + 1) + "]");

  // No sample in the range, and a missing bucket: the end marker alone, no error.
  for (auto q : {getDataPerf(*store_, "process", "cpu", "nginx", E + 2, E + 100),
                 getDataPerf(*store_, "process", "swap", "nginx", S, E + 100),
                 getDataPerf(*store_, "system", "fs", "", S, E + 100)}) {
    EXPECT_TRUE(q.ok());
    EXPECT_EQ(q.text.substr(0, 2), "[{");
    EXPECT_EQ(q.text.find("\"x\":17"), 2u);
    EXPECT_EQ(nlohmann::json::parse(q.text).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(q.text)[0]["m"], "N/A");
  }
  EXPECT_EQ(getDataPerf(*store_, "process", "cpu", "nginx", E + 2, E + 100).text,
            "[" + endMarker(E + 100) + "]");
}

TEST_F(QueriesTest, HostSamplesAsPlainPoints) {
  put("metrics", {"cpu", "overall"}, "1000", "12.500000");
  put("metrics", {"cpu", "overall"}, "2000", "13.000000");
  put("metrics", {"cpu", "overall"}, "3000", "14.000000");
  auto r = getDataSysMetrics(*store_, "cpu", "overall", 1000, 3000);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(
      r.text,
      R"([{"x":1000,"y":0},{"x":1000,"y":12.500000},{"x":2000,"y":13.000000},{"x":3000,"y":0}])");
  auto none = getDataSysMetrics(*store_, "memory", "used_percent", 0, 5000);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text, R"([{"x":5000,"y":0}])");
}

// ---------------------------------------------------------------------------------------------
// Filesystems

class FsQueriesTest : public StoreFixture {
 protected:
  void seed() {
    for (const char* mp : {"/", "/boot", "/mnt/a \"b\"", "/var/log"}) {
      put("system", {"change", "fs"}, mp, R"({"s":1,"e":2,"v":"OK"})");
      put("system", {"perf", "fs", mp}, "1500", sample(1500, "10.000", "OK"));
    }
  }
  // Mount points named by both queries, in order; both must agree.
  std::vector<std::string> matched(const std::vector<std::string>& patterns) {
    auto change = getFsDataChange(*store_, patterns);
    auto perf = getFsDataPerf(*store_, patterns, 1000, 2000);
    EXPECT_TRUE(change.ok()) << *change.error;
    EXPECT_TRUE(perf.ok()) << *perf.error;
    std::vector<std::string> fromChange, fromPerf;
    for (const auto& o : nlohmann::json::parse(change.text))
      fromChange.push_back(o.at("fs").get<std::string>());
    for (const auto& o : nlohmann::json::parse(perf.text)) {
      EXPECT_EQ(o.size(), 1u);
      fromPerf.push_back(o.begin().key());
    }
    EXPECT_EQ(fromChange, fromPerf);
    return fromChange;
  }
};

TEST_F(FsQueriesTest, PatternsMatchAnywhereInTheMountPoint) {
  seed();
  using V = std::vector<std::string>;
  const V all{"/", "/boot", "/mnt/a \"b\"", "/var/log"};
  struct Case {
    V patterns;
    V want;
  };
  for (const auto& c : std::vector<Case>{
           {{"^/$"}, {"/"}},
           {{"/"}, all},
           {{""}, all},
           {{}, {}},
           {{"^/var", "boot"}, {"/boot", "/var/log"}},
           {{"log$"}, {"/var/log"}},
           {{"^/mnt/a \"b\"$"}, {"/mnt/a \"b\""}},
           {{"^/usr"}, {}},
       }) {
    std::string label;
    for (const auto& p : c.patterns) label += "[" + p + "]";
    EXPECT_EQ(matched(c.patterns), c.want) << label;
  }
  EXPECT_EQ(getFsDataChange(*store_, {}).text, "[]");
  EXPECT_EQ(getFsDataPerf(*store_, {}, 0, 1).text, "[]");
}

TEST_F(FsQueriesTest, DocumentsAreBuiltFromTheStoredTexts) {
  seed();
  auto change = getFsDataChange(*store_, {"^/(boot)?$"});
  EXPECT_EQ(change.text, R"([{"fs":"/","timeline":[{"s":1,"e":2,"v":"OK"}]},)"
                         R"({"fs":"/boot","timeline":[{"s":1,"e":2,"v":"OK"}]}])");
  auto perf = getFsDataPerf(*store_, {"^/$"}, 1000, 2000);
  EXPECT_EQ(perf.text, "[{\"/\":[" + startMarker(1000) + sample(1500, "10.000", "OK") + "," +
                           endMarker(2000) + "]}]");
  // A mount point with quotes stays a readable JSON string.
  auto quoted = getFsDataChange(*store_, {"mnt"});
  EXPECT_EQ(nlohmann::json::parse(quoted.text)[0]["fs"], "/mnt/a \"b\"");
}

TEST_F(FsQueriesTest, SettingBecomesPatterns) {
  EXPECT_EQ(fsPatterns(" ^/$ , /var\t"), (std::vector<std::string>{"^/$", "/var"}));
  EXPECT_EQ(fsPatterns(""), (std::vector<std::string>{""}));
}

TEST_F(FsQueriesTest, FailuresFollowTheTable) {
  // Nothing stored yet: the "change" and "perf" buckets are missing.
  auto c = getFsDataChange(*store_, {"/"});
  EXPECT_EQ(c.text, "[]");
  EXPECT_EQ(c.error, "bucket 'change' does not exist");
  auto p = getFsDataPerf(*store_, {"/"}, 0, 1);
  EXPECT_EQ(p.text, "[]");
  EXPECT_EQ(p.error, "bucket 'perf' does not exist");

  createBuckets("system", {"change"});
  createBuckets("system", {"perf"});
  EXPECT_EQ(getFsDataChange(*store_, {"/"}).error, "subbucket 'fs' does not exist");
  EXPECT_EQ(getFsDataPerf(*store_, {"/"}, 0, 1).error, "subbucket 'fs' does not exist");

  seed();
  for (auto r : {getFsDataChange(*store_, {"/", "(unclosed"}),
                 getFsDataPerf(*store_, {"(unclosed"}, 0, 1)}) {
    EXPECT_EQ(r.text, "status_error");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->rfind("invalid regular expression (unclosed: ", 0), 0u) << *r.error;
  }
}

}  // namespace
}  // namespace ardentis::reports
