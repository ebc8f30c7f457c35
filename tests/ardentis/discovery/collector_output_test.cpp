// The dashboard's copy of the last collector run: members taken byte for byte, malformed input
// refused, every part bounded, and the copy taken during a real ingestion.
#include "ardentis/discovery/collector_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "ardentis/discovery/ingest.h"
#include "ardentis/evaluation/fixture.h"
#include "ardentis/settings/settings.h"
#include "support/test_agent.h"

namespace ardentis::discovery {
namespace {

TEST(TopLevelMembers, FindsEachMemberAsWritten) {
  struct Case {
    std::string label, json;
    std::map<std::string, std::string> want;  // name -> raw text; empty: no member found
  };
  const std::vector<std::string_view> names = {"A", "B", "C"};
  const std::vector<Case> cases = {
      {"flat", R"({"A":1,"B":"x","C":null})", {{"A", "1"}, {"B", "\"x\""}, {"C", "null"}}},
      {"blanks and indentation kept inside",
       "{\n  \"A\": {\n    \"k\": [1, 2]\n  },\n  \"B\" : -1.5e3 \n}",
       {{"A", "{\n    \"k\": [1, 2]\n  }"}, {"B", "-1.5e3"}}},
      // Brackets and quotes inside strings do not end a value.
      {"brackets in strings",
       R"({"X":"}]","A":{"s":"a\"}]{[","t":["]"]},"B":[{"c":"\\"}]})",
       {{"A", R"({"s":"a\"}]{[","t":["]"]})"}, {"B", R"([{"c":"\\"}])"}}},
      {"nested member of the same name is not top level", R"({"Z":{"A":1},"A":2})", {{"A", "2"}}},
      {"first of two wins", R"({"A":1,"A":2})", {{"A", "1"}}},
      {"html escapes stay escaped", R"({"A":"\u003cimg\u003e"})", {{"A", R"("\u003cimg\u003e")"}}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) {
    auto got = topLevelMembers(c.json, names);
    ASSERT_TRUE(got.has_value()) << c.label;
    std::map<std::string, std::string> flat;
    for (auto& [k, v] : *got) flat[k] = std::string(v);
    EXPECT_EQ(flat, c.want) << c.label;
  }
}

TEST(TopLevelMembers, RefusesWhatIsNotOneJsonObject) {
  for (const std::string& bad : std::vector<std::string>{
           "", "[]", "null", "{\"A\":1", "{\"A\":1}}", "{\"A\":[1,}", "{A:1}", "{\"A\":1} {}",
           "{\"A\":\"unterminated}", std::string(100000, '[')}) {
    EXPECT_FALSE(topLevelMembers(bad, {"A"}).has_value()) << bad.substr(0, 40);
  }
  // Deep nesting that is well formed is walked without recursion.
  std::string deep = "{\"A\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  auto got = topLevelMembers(deep, {"A"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("A").size(), 100000u);
}

const std::string kMetrics =
    "{\n  \"SystemMetrics\": {\n    \"Displayname\": \"d\",\n    \"CollectTime\": 1700000000000,\n"
    "    \"Hostname\": \"web\\u003c1\\u003e\"\n  },\n  \"NetworkMetrics\": null,\n"
    "  \"ProcessMetrics\": [\n    {\n      \"PID\": -1,\n      \"Name\": \"gone\"\n    }\n  ],\n"
    "  \"CytoscapeData\": {\n    \"nodes\": [\n      {\n        \"data\": {\n"
    "          \"id\": \"10.0.0.5/-1\",\n          \"name\": \"gone\"\n        }\n      }\n"
    "    ],\n    \"edges\": []\n  }\n}";

TEST(KeptCollectorOutput, KeepsTheCollectorsTextAsWritten) {
  const std::string alerts = "{\n \"collect_time\": 1700000000000,\n \"alerts\": {}\n}\n";
  auto kept = makeKeptCollectorOutput(kMetrics, alerts);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->collectTime, 1700000000000);
  EXPECT_EQ(kept->hostnameJson, "\"web\\u003c1\\u003e\"");
  EXPECT_EQ(kept->networkMetrics, "null");
  EXPECT_EQ(kept->processMetrics,
            "[\n    {\n      \"PID\": -1,\n      \"Name\": \"gone\"\n    }\n  ]");
  EXPECT_TRUE(kept->cytoscapeData.starts_with("{\n    \"nodes\": [\n")) << kept->cytoscapeData;
  EXPECT_TRUE(kept->cytoscapeData.ends_with("\"edges\": []\n  }"));
  EXPECT_EQ(kept->alerts, alerts);
  EXPECT_TRUE(kept->omitted.empty());
}

TEST(KeptCollectorOutput, RefusesOrLeavesOutWhatCannotBeShown) {
  // A metrics file that is no object keeps nothing (the previous copy stays).
  EXPECT_FALSE(makeKeptCollectorOutput("[1]", "{}").has_value());
  EXPECT_FALSE(makeKeptCollectorOutput("", "{}").has_value());
  // An alerts file that is no object is left out; absent members stay empty.
  auto kept = makeKeptCollectorOutput("{\"SystemMetrics\":{\"CollectTime\":1.5}}", "[]");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->collectTime, 0);
  EXPECT_TRUE(kept->alerts.empty());
  EXPECT_TRUE(kept->cytoscapeData.empty());
  EXPECT_TRUE(kept->hostnameJson.empty());
  // Ill-formed UTF-8 is kept as U+FFFD, so a browser can read every kept text.
  kept = makeKeptCollectorOutput("{\"ProcessMetrics\":[{\"Name\":\"a\xff\"}]}", "{}");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->processMetrics, "[{\"Name\":\"a\xEF\xBF\xBD\"}]");
}

TEST(KeptCollectorOutput, EveryPartIsBounded) {
  const std::string big(kMaxKeptGraphBytes, 'x');
  std::string metrics = "{\"CytoscapeData\":{\"nodes\":[],\"edges\":[],\"pad\":\"" + big +
                        "\"},\"NetworkMetrics\":null,\"ProcessMetrics\":[]}";
  std::string alerts = "{\"pad\":\"" + std::string(kMaxKeptAlertsBytes, 'y') + "\"}";
  auto kept = makeKeptCollectorOutput(metrics, alerts);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->cytoscapeData.empty());
  EXPECT_TRUE(kept->networkMetrics.empty());
  EXPECT_EQ(kept->processMetrics, "[]");
  EXPECT_TRUE(kept->alerts.empty());
  EXPECT_EQ(kept->omitted, (std::vector<std::string>{"CytoscapeData", "NetworkMetrics", "alerts"}));
}

TEST(ReadFileUpTo, ReadsOnlyFilesWithinTheBound) {
  auto dir = std::filesystem::temp_directory_path() /
             ("collector_output_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "small") << "0123456789";
  EXPECT_EQ(readFileUpTo((dir / "small").string(), 10), "0123456789");
  EXPECT_FALSE(readFileUpTo((dir / "small").string(), 9).has_value());
  EXPECT_FALSE(readFileUpTo((dir / "absent").string(), 10).has_value());
  EXPECT_FALSE(readFileUpTo(dir.string(), 1 << 20).has_value());  // a folder is no file
  // Nobody writes into this pipe: opening it to read must not wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(readFileUpTo((dir / "pipe").string(), 1 << 20).has_value());
  std::filesystem::remove_all(dir);
}

class IngestCopyTest : public evaluation::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    agent_.emplace(testsupport::TestAgentParts{
        .installDir = dir_.string(),
        .logger = &logger_,
        .clock = &clock_,
        .store = store_.get(),
        .collectorOutput = &copy_,
    });
  }
  void write(const std::string& file, const std::string& content) {
    std::ofstream(dir_ / "data" / file, std::ios::binary) << content;
  }
  std::optional<testsupport::TestAgent> agent_;
  settings::Settings settings_;
  CollectorOutputCopy copy_;
};

// The copy is taken even when nothing can be uploaded (no outbound client, no webserver), and a
// later run whose file is broken leaves the last good copy in place.
TEST_F(IngestCopyTest, IngestionKeepsTheLastRunsOutput) {
  EXPECT_EQ(copy_.get(), nullptr);
  write("sondrel.json", kMetrics);
  write("alerts.json", "{\"summary\":[]}\n");
  discoveryDataFile(*agent_, settings_, "n", "http://");
  auto first = copy_.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->collectTime, 1700000000000);
  EXPECT_EQ(first->alerts, "{\"summary\":[]}\n");
  EXPECT_NE(first->cytoscapeData.find("\"10.0.0.5/-1\""), std::string::npos);

  write("sondrel.json", "{ broken");
  discoveryDataFile(*agent_, settings_, "n", "http://");
  EXPECT_EQ(copy_.get(), first);

  std::filesystem::remove(dir_ / "data" / "alerts.json");
  write("sondrel.json", "{\"ProcessMetrics\":null}");
  discoveryDataFile(*agent_, settings_, "n", "http://");
  auto third = copy_.get();
  ASSERT_NE(third, first);
  EXPECT_EQ(third->processMetrics, "null");
  EXPECT_TRUE(third->alerts.empty());
}

}  // namespace
}  // namespace ardentis::discovery
