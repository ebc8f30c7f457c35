/*
 * Drives discoveryDataFile over files planted in the data folder and checks what it stores,
 * uploads and logs. A run evaluates the metrics file into the store and the dispatcher, checks
 * that the file is valid JSON, pings the webserver, then uploads the metrics file and after it the
 * alerts file. FakeServer records the requests, so their order and their absence can both be
 * checked. The table tests share one store and one folder, so each case removes old files and
 * clears the log. Where a test looks up records by time, it first moves the clock to get a fresh
 * key.
 */
#include "ardentis/discovery/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ardentis/evaluation/fixture.h"
#include "ardentis/registration/fake_server.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "common/collector_files.h"
#include "support/test_agent.h"

namespace ardentis::discovery {
namespace {

using evaluation::testing::StoreFixture;
using testing_support::FakeServer;

// Keeps posts and alerts in memory instead of passing them on, so a test can count what the
// evaluation handed over.
class RecordingDispatcher : public evaluation::Dispatcher {
 public:
  void dataSent2Integrator(evaluation::IntegratorPost post) override {
    posts.push_back(std::move(post));
  }
  void handleAlerting(evaluation::AlertRequest alert) override {
    alerts.push_back(std::move(alert));
  }
  std::vector<evaluation::IntegratorPost> posts;
  std::vector<evaluation::AlertRequest> alerts;
};

// Member names in mixed case as other writers may use them; one process name is not UTF-8.
const std::string kMixedCaseMetrics =
    "{\"systemMetrics\":{\"CPU\":{\"cpupercent\":12.5},\"Memory\":{\"usedPercent\":40},"
    "\"loadavg5min\":{\"LoadAvg5min\":0.5},\"FileSystems\":[{\"mountpoint\":\"/\","
    "\"usedpercent\":55}]},\"processMetrics\":[{\"name\":\"nginx\",\"CPUPercent\":75,"
    "\"meminfo\":{\"RSS\":2097152}},{\"Name\":\"bad\xff name\",\"CPUPercent\":1}],"
    "\"CytoscapeData\":{\"nodes\":[]}}";
// The line breaks, the indentation and the final newline are there on purpose: they would be lost
// if the upload were a re-serialised copy and not the bytes of the file.
const std::string kAlerts = "{\n \"collect_time\": 1,\n \"alerts\": {}\n}\n";

// The agent is given the addresses of dispatcher_ and outbound_. It is declared after both, so it
// is destroyed before them.
class IngestTest : public StoreFixture {
 protected:
  void SetUp() override {
    // Comes first because the folder and the store handed to the agent below are set up by the
    // base fixture.
    StoreFixture::SetUp();
    outbound_.client.set(
        std::make_shared<const registration::Client>(registration::ClientOptions{}));
    agent_.emplace(testsupport::TestAgentParts{
        .installDir = dir_.string(),
        .logger = &logger_,
        .clock = &clock_,
        .store = store_.get(),
        .dispatcher = &dispatcher_,
        .outbound = &outbound_,
    });
    // The space shows that names are escaped in upload paths, where it becomes "agent%20one".
    settings_.thisName = "agent one";
    settings_.thisIP = "10.0.0.9";
    settings_.integratorEndPoint = "integrators";
  }
  // nullopt writes nothing and leaves an existing file in place, so a test that needs the file
  // absent has to remove it itself. Binary mode keeps the bytes exactly as given.
  void writeData(const std::string& file, const std::optional<std::string>& content) {
    if (content) std::ofstream(dir_ / "data" / file, std::ios::binary) << *content;
  }
  bool run() { return discoveryDataFile(*agent_, settings_, settings_.thisName, "http://"); }

  registration::Outbound outbound_;
  settings::Settings settings_;
  RecordingDispatcher dispatcher_;
  std::optional<testsupport::TestAgent> agent_;
};

TEST_F(IngestTest, EvaluatesThenUploadsBothFilesUnchanged) {
  writeData("sondrel.json", kMixedCaseMetrics);
  writeData("alerts.json", kAlerts);
  // The one route "/" answers all three requests: routes match by prefix.
  FakeServer server(dir_, {{"/", {{"status", 200}, {"body", "ok"}}}});
  settings_.thisWebserver = server.endPoint();
  EXPECT_TRUE(run());

  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method + " " + got[0].path, "GET /ping");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].method + " " + got[1].path,
            "POST /discoveryDataFile/pelorin/agent%20one/10.0.0.9");
  // The raw file is sent, including the byte that is not UTF-8. Only the evaluated copy has it
  // replaced.
  EXPECT_EQ(got[1].body, kMixedCaseMetrics);
  EXPECT_EQ(got[2].method + " " + got[2].path, "POST /alertsDataFile/pelorin/agent%20one");
  EXPECT_EQ(got[2].body, kAlerts);

  // Keys were matched without regard to case; the name that was not UTF-8 is read as U+FFFD.
  EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), "CRITICAL");
  // Perf records are keyed by the clock's time in milliseconds. The 2097152 bytes of RSS are
  // stored as 2, that is 2097152 / 1048576, so the value is in MiB.
  EXPECT_EQ(get("process", {"perf", "nginx", "mem"}, std::to_string(clock_.nowMillis())),
            R"({"x":1700000000000,"y":2,"s":"CRITICAL"})");
  EXPECT_TRUE(get("process", {"status", "bad\xEF\xBF\xBD name"}, "cpu").has_value());
  EXPECT_EQ(get("system", {"status", "fs"}, "/"), "CRITICAL");
  // Five posts per process and four host metrics, handed to the dispatcher during evaluation.
  EXPECT_EQ(dispatcher_.posts.size(), 5u * 2 + 4);

  // These are parts of log lines. Those with an address stop at the colon, since the port is not
  // fixed here.
  for (const char* line : {
           "discoveryDataFile - process metrics stored successfully",
           "discoveryDataFile - system metrics stored successfully",
           "discoveryDataFile - The file contains valid JSON.",
           "discoveryDataFile - Send the discovery data file sondrel.json successfully to "
           "webserver http://127.0.0.1:",
           "discoveryDataFile - The alerts data file contains valid JSON.",
           "discoveryDataFile - Send the alerts data file alerts.json successfully to webserver "
           "http://127.0.0.1:",
       })
    EXPECT_TRUE(logged(line)) << line;
}

// Whatever happens to the files or the webserver, the evaluation has stored its records first
// and only the steps after a failure are left out.
TEST_F(IngestTest, FailuresStopOnlyTheStepsAfterThem) {
  // One run with its files and server routes, the request paths expected in order, and parts of
  // log lines that must appear.
  struct Case {
    std::string label;
    std::optional<std::string> metrics, alerts;  // nullopt: the file is absent
    nlohmann::json routes;
    std::string webserver;  // "server": the fake server's end point
    std::vector<std::string> paths;
    std::vector<std::string> logs;
  };
  const nlohmann::json ok = {{"/", {{"status", 200}}}};
  const std::string disco = "/discoveryDataFile/pelorin/agent%20one/10.0.0.9";
  const std::string alerts = "/alertsDataFile/pelorin/agent%20one";
  // The expected paths show where a run stops. Unusable metrics end it before the ping, and a
  // failed ping prevents both uploads. A missing alerts file costs only the second upload. A
  // refused metrics upload does not hold back the alerts file, so that case still expects all
  // three paths.
  const std::vector<Case> cases = {
      {"ping answered 503",
       kMixedCaseMetrics,
       kAlerts,
       {{"/ping", {{"status", 503}}}},
       "server",
       {"/ping"},
       {"discoveryDataFile - Failed to reach the webserver http://127.0.0.1:",
        "with err status code 503"}},
      {"no webserver configured",
       kMixedCaseMetrics,
       kAlerts,
       ok,
       "",
       {},
       {"discoveryDataFile - Failed to reach the webserver http:// with err"}},
      {"metrics file holds a list",
       "[1,2]",
       kAlerts,
       ok,
       "server",
       {},
       {"discoveryDataFile - The file content is not valid JSON: json: cannot unmarshal array"}},
      {"metrics file holds null",
       "null",
       kAlerts,
       ok,
       "server",
       {},
       {"discoveryDataFile - The file content is not valid JSON: json: cannot unmarshal null"}},
      {"metrics file missing",
       std::nullopt,
       kAlerts,
       ok,
       "server",
       {},
       {"discoveryDataFile - Failed to read the discovery data file with err: open ",
        "sondrel.json: no such file or directory",
        "discoveryDataFile - The file content is not valid JSON:"}},
      {"alerts file missing",
       kMixedCaseMetrics,
       std::nullopt,
       ok,
       "server",
       {"/ping", disco},
       {"discoveryDataFile - Failed to read the alerts data file with err: open ",
        "discoveryDataFile - The alerts data file content is not valid JSON:"}},
      {"metrics upload refused",
       kMixedCaseMetrics,
       kAlerts,
       {{"/", {{"status", 200}}}, {"/discoveryDataFile", {{"status", 500}}}},
       "server",
       {"/ping", disco, alerts},
       {"discoveryDataFile - Failed to send the discovery data file sondrel.json to the "
        "webserver http://127.0.0.1:",
        "with err status code 500",
        "discoveryDataFile - Send the alerts data file alerts.json successfully"}},
      {"alerts upload refused",
       kMixedCaseMetrics,
       kAlerts,
       {{"/", {{"status", 200}}}, {"/alertsDataFile", {{"status", 404}}}},
       "server",
       {"/ping", disco, alerts},
       {"discoveryDataFile - Failed to send the alerts data file alerts.json to the webserver "
        "http://127.0.0.1:",
        "with err status code 404"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one folder. Without the removal, a case with an absent file would find the
    // one left by the case before.
    std::filesystem::remove(dir_ / "data" / "sondrel.json");
    std::filesystem::remove(dir_ / "data" / "alerts.json");
    writeData("sondrel.json", c.metrics);
    writeData("alerts.json", c.alerts);
    // Otherwise a line logged by an earlier case could satisfy this one.
    lines_->clear();
    FakeServer server(dir_, c.routes);
    settings_.thisWebserver = c.webserver == "server" ? server.endPoint() : c.webserver;
    // Gives this case its own time key, so the lookups below cannot find a record of an earlier
    // case.
    clock_.advance(std::chrono::minutes(5));
    const std::string now = std::to_string(clock_.nowMillis());
    EXPECT_TRUE(run());  // upload failures do not make the run fail

    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    // Comparing the whole list also proves the order and that no further request was made.
    EXPECT_EQ(paths, c.paths);
    for (const auto& line : c.logs) EXPECT_TRUE(logged(line)) << line;
    // The pass of this run is stored, an empty record when the file could not be read.
    EXPECT_TRUE(get("system", {"perf", "cpu"}, now).has_value());
    // The nginx record must exist exactly when the metrics were usable. An absent file, a list and
    // null each have to leave it out, while the host record above is stored regardless.
    EXPECT_EQ(get("process", {"perf", "nginx", "cpu"}, now).has_value(),
              c.metrics == kMixedCaseMetrics);
  }
}

// A FIFO planted where the collector's file belongs would block a plain read for ever (and with it
// every later run, which would find this one still going).
TEST_F(IngestTest, OnlyRegularFilesAreRead) {
  const auto metricsPath = dir_ / "data" / "sondrel.json";
  const auto alertsPath = dir_ / "data" / "alerts.json";
  struct Case {
    std::string label;
    // A function and not file content, because a FIFO has to be created by a system call.
    std::function<void()> prepare;
    std::vector<std::string> paths;
    std::string log;
  };
  const std::string disco = "/discoveryDataFile/pelorin/agent%20one/10.0.0.9";
  const std::vector<Case> cases = {
      {"metrics file is a FIFO",
       [&] {
         // ASSERT_EQ needs a function returning void, which this lambda is. A failure leaves the
         // lambda, not the test body.
         ASSERT_EQ(::mkfifo(metricsPath.c_str(), 0600), 0);
         writeData("alerts.json", kAlerts);
       },
       {},
       "discoveryDataFile - Failed to read the discovery data file with err: open " +
           metricsPath.string() + ": not a regular file"},
      {"alerts file is a FIFO",
       [&] {
         writeData("sondrel.json", kMixedCaseMetrics);
         ASSERT_EQ(::mkfifo(alertsPath.c_str(), 0600), 0);
       },
       {"/ping", disco},
       "discoveryDataFile - Failed to read the alerts data file with err: open " +
           alertsPath.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Deletes the name without opening it, so a FIFO from the previous case does not block here.
    // It is also needed because mkfifo fails when the path exists.
    std::filesystem::remove(metricsPath);
    std::filesystem::remove(alertsPath);
    c.prepare();
    lines_->clear();
    FakeServer server(dir_, {{"/", {{"status", 200}}}});
    settings_.thisWebserver = server.endPoint();
    clock_.advance(std::chrono::minutes(5));
    const std::string now = std::to_string(clock_.nowMillis());
    EXPECT_TRUE(run());
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    // With the metrics file unreadable not even the ping is sent. With only the alerts file
    // unreadable, the ping and the metrics upload have already happened.
    EXPECT_EQ(paths, c.paths);
    EXPECT_TRUE(logged(c.log)) << c.log;
    // A FIFO in place of the metrics is treated like a missing file: the pass is still stored,
    // with an empty record.
    EXPECT_TRUE(get("system", {"perf", "cpu"}, now).has_value());
  }
}

// A busy host's output of some 40 MiB is read whole: the values written after the connections
// are evaluated and the upload is the file itself. One byte above the bound both programs share,
// nothing is evaluated, stored or uploaded and the run is reported as failed (a part of the file
// would have been stored as zeros).
TEST_F(IngestTest, LargeOutputIsTakenWholeAndOneAboveTheBoundStoresNothing) {
  const auto metricsPath = dir_ / "data" / "sondrel.json";
  // The object stays open here. After the loop the members of kMixedCaseMetrics are appended
  // without their opening brace, so its closing brace ends the whole document.
  std::string big = "{\n  \"NetworkMetrics\": [";
  // Adds entries until the text reaches 40 * 1048576 = 41943040 bytes. The address and port vary
  // with i but stay valid: i = 12345 gives the last group 2345 and port 13369, and ports never go
  // above 61023.
  for (int i = 0; big.size() < (size_t{40} << 20); ++i) {
    big += i == 0 ? "\n" : ",\n";
    big += R"(    {"Connection": {"fd": 7, "family": 10, "type": 1, "localaddr": {"ip": )"
           R"("2001:db8:1234:5678:9abc:def0:1234:5678", "port": 443}, "remoteaddr": {"ip": )"
           R"("2001:db8:4321:8765:cba9:fed0:4321:)" +
           std::to_string(i % 10000) + R"(", "port": )" + std::to_string(1024 + i % 60000) +
           R"(}, "status": "ESTABLISHED", "uids": [0, 0, 0, 0], "pid": 321}, "Process": "nginx", )"
           R"("Bandwidth": 12.5, "IsIncoming": true, "Status": "ESTABLISHED"})";
  }
  // The values the evaluation needs come last, after 40 MiB.
  big += "\n  ],\n  " + kMixedCaseMetrics.substr(1);
  // These two checks pin the size between 40 MiB and the shared bound. If the bound were lowered
  // below it, the test would stop here and not fail later for a less obvious reason.
  ASSERT_GT(big.size(), size_t{40} << 20);
  ASSERT_LT(big.size(), common::kMaxCollectorOutputBytes);
  writeData("sondrel.json", big);
  writeData("alerts.json", kAlerts);
  {
    FakeServer server(dir_, {{"/", {{"status", 200}}}});
    settings_.thisWebserver = server.endPoint();
    clock_.advance(std::chrono::minutes(5));
    const std::string now = std::to_string(clock_.nowMillis());
    EXPECT_TRUE(run());
    const auto cpu = get("system", {"perf", "cpu"}, now);
    ASSERT_TRUE(cpu.has_value());
    // 12.5 is the cpupercent written after all the connections, so finding it proves that the
    // reading reached the end of the file.
    EXPECT_NE(cpu->find(R"("y":12.5)"), std::string::npos) << *cpu;
    EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), "CRITICAL");
    EXPECT_TRUE(get("process", {"perf", "nginx", "mem"}, now).has_value());
    // Makes the later check meaningful: there is a snapshot now, and the oversized run has to take
    // it away.
    ASSERT_NE(agent_->lastRun.snapshot(), nullptr);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].body.size(), big.size());
    // Compared as a plain bool, because EXPECT_EQ would print both 40 MiB strings on a failure.
    EXPECT_TRUE(got[1].body == big);
  }

  // Above the bound: nothing of the run anywhere, the reason in the log.
  std::filesystem::resize_file(metricsPath, common::kMaxCollectorOutputBytes + 1);
  lines_->clear();
  dispatcher_.posts.clear();
  FakeServer server(dir_, {{"/", {{"status", 200}}}});
  settings_.thisWebserver = server.endPoint();
  // A new time key, so the records of the accepted run cannot be mistaken for records of this one.
  clock_.advance(std::chrono::minutes(5));
  const std::string now = std::to_string(clock_.nowMillis());
  // Unlike a missing or malformed file, which still gives true, an oversized one makes the run
  // itself fail.
  EXPECT_FALSE(run());
  EXPECT_FALSE(get("system", {"perf", "cpu"}, now).has_value());
  EXPECT_FALSE(get("process", {"perf", "nginx", "mem"}, now).has_value());
  EXPECT_TRUE(dispatcher_.posts.empty());
  EXPECT_TRUE(server.requests().empty());
  // The snapshot of the earlier, accepted run is gone too, so old figures are not shown as the
  // result of the failed run.
  EXPECT_EQ(agent_->lastRun.snapshot(), nullptr);
  const std::string limit = std::to_string(common::kMaxCollectorOutputBytes);
  EXPECT_TRUE(logged("discoveryDataFile - Failed to read the discovery data file with err: read " +
                     metricsPath.string() + ": file too large (" +
                     std::to_string(common::kMaxCollectorOutputBytes + 1) + " bytes, limit " +
                     limit + ")"));
  EXPECT_TRUE(logged(
      "discoveryDataFile - nothing evaluated, stored or uploaded: the discovery data file is "
      "larger than " +
      limit + " bytes"));
}

// The statistics file is optional. When it is absent nothing is logged, and when it cannot be used
// the reason is logged. In each case the snapshot is still made, with an empty capture list.
TEST_F(IngestTest, CaptureStatisticsBesideTheOutputReachTheSnapshot) {
  const auto statsPath = dir_ / "data" / "capture_stats.json";
  const std::string failed = "discoveryDataFile - Failed to read the capture statistics with err: ";
  struct Case {
    std::string label;
    std::function<void()> prepare;
    size_t interfaces;
    std::string log;  // empty: nothing logged of it
  };
  const std::vector<Case> cases = {
      {"absent", [] {}, 0, ""},
      {"written by the collector",
       [&] {
         writeData("capture_stats.json",
                   R"({"interfaces":[{"name":"eth0","received":123,"dropped":4,"ifdropped":0}]})");
       },
       1, ""},
      {"not JSON", [&] { writeData("capture_stats.json", "{\"interfaces\":["); }, 0,
       failed + "[json.exception.parse_error"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(statsPath.c_str(), 0600), 0); }, 0,
       failed + "open " + statsPath.string() + ": not a regular file"},
      {"over the collector output's limit",
       [&] {
         // Starts as valid JSON and is then padded one byte past the limit, so the expected
         // complaint is about the size and not about parsing.
         writeData("capture_stats.json", "{}");
         std::filesystem::resize_file(statsPath, common::kMaxCollectorOutputBytes + 1);
       },
       0, failed + "read " + statsPath.string() + ": file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, which may be a FIFO or an oversized file.
    std::filesystem::remove(statsPath);
    writeData("sondrel.json", kMixedCaseMetrics);
    c.prepare();
    lines_->clear();
    run();
    auto snap = agent_->lastRun.snapshot();
    // Both ASSERTs guard what follows: the first the use of the pointer, the second the access to
    // capture[0].
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(snap->capture.size(), c.interfaces);
    if (c.interfaces == 1) {
      EXPECT_EQ(snap->capture[0].interface, "eth0");
      EXPECT_EQ(snap->capture[0].received, 123);
      EXPECT_EQ(snap->capture[0].dropped, 4);
    }
    // The shared prefix is enough here, as it would match a read failure for whatever reason.
    if (c.log.empty())
      EXPECT_FALSE(logged(failed));
    else
      EXPECT_TRUE(logged(c.log)) << c.log;
  }
}

TEST_F(IngestTest, StoreRefusingThePassIsReported) {
  // A folder where the process database belongs: the process pass is refused as a whole, the
  // host pass still stored.
  std::filesystem::create_directories(dir_ / "dbs" / "process.db");
  writeData("sondrel.json", R"({"ProcessMetrics":[{"Name":"nginx"}]})");
  // A store that refuses records makes the run return false, while a refused upload still returns
  // true. The host pass goes on after the process pass has failed.
  EXPECT_FALSE(run());
  EXPECT_TRUE(logged("discoveryDataFile - failed to store the process metrics in KV:"));
  EXPECT_TRUE(logged("discoveryDataFile - system metrics stored successfully"));
}

}  // namespace
}  // namespace ardentis::discovery
