/*
 * Runs the process pass, the host pass and their common entry point against a real store, then
 * checks the stored statuses, samples and timelines as well as the posts and alerts handed to a
 * recording dispatcher. The settings in s_ carry thresholds and notification switches, and a test
 * changes them between passes. Several tests run two or more passes and advance the clock in
 * between, because status changes and alert confirmation are judged against what an earlier pass
 * committed. The last tests cover placeholder replacement and the decoding of the metrics file
 * without a store.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "fixture.h"

namespace ardentis::evaluation {
namespace {

using testing::Path;
using testing::StoreFixture;

// Keeps posts and alerts in the order in which the passes hand them over, so tests can address
// them by index. Both lists grow from pass to pass; a test that wants just the next pass has to
// clear them first.
class RecordingDispatcher : public Dispatcher {
 public:
  void dataSent2Integrator(IntegratorPost post) override { posts.push_back(std::move(post)); }
  void handleAlerting(AlertRequest alert) override { alerts.push_back(std::move(alert)); }
  std::vector<IntegratorPost> posts;
  std::vector<AlertRequest> alerts;
};

class PassTest : public StoreFixture {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the store that the passes write to.
    StoreFixture::SetUp();
    s_.name = "agent1";
    s_.location = "lab";
    s_.tags = "t1";
    s_.localHostname = "host1";
    // One threshold set per process metric, in the order cpu, mem, swap, iostatRead, iostatWrite.
    // A status is reached when the value is above its threshold, not equal to it.
    for (auto& t : s_.procFixed) t = {.minor = 50, .major = 70, .critical = 90};
    s_.discoCPUGFixed = {.minor = 50, .major = 70, .critical = 90};
    s_.discoMEMGFixed = {.minor = 50, .major = 70, .critical = 90};
    s_.discoLoadAvg5minGFixed = {.minor = 1, .major = 2, .critical = 3};
    s_.discoFSGFixed = {.minor = 80, .major = 90, .critical = 95};
    s_.notifyStatus = "MAJOR";
    s_.notifyAfter = 0;
  }
  // rss is given in bytes and evaluated in whole MB, while swap is compared as it stands. Figures
  // left at 0 come out as OK under the fixed thresholds.
  static ProcessMetrics proc(std::string name, double cpu, uint64_t rss = 0, uint64_t swap = 0,
                             double rl = 0, double wl = 0) {
    ProcessMetrics p;
    p.name = std::move(name);
    p.cpuPercent = cpu;
    p.rss = rss;
    p.swap = swap;
    p.readLatencyAvg = rl;
    p.writeLatencyAvg = wl;
    return p;
  }
  // The empty list and the zeros stand in the positions where systemMetricsKV takes the file
  // systems and the cpu, memory and load figures.
  Status runProcs(const std::vector<ProcessMetrics>& procs) {
    return processMetricsKV(ctx(), s_, d_, procs, {}, 0, 0, 0);
  }
  // Samples are keyed by the clock's milliseconds as decimal text, so this finds the sample of the
  // latest pass as long as the clock has not been advanced since.
  std::string now() const { return std::to_string(clock_.nowMillis()); }
  // Status alerts need both the webhook and its flag. The alert for a missing process gets through
  // without them, as MissingProcessLeavesRecordsAndAlertsEveryPass shows.
  void openGate() {
    s_.teamsWH = "https://hook";
    s_.teamsOnF = true;
  }
  EvaluationSettings s_;
  RecordingDispatcher d_;
};

TEST_F(PassTest, ProcessStatusesAndRecordsOnEqualityEdges) {
  // cpu exactly at critical but above major: MAJOR. mem 1048575 bytes is 0 MB: OK even against a
  // minor threshold of 0.9 (truncated to 0). swap 71 > 70: MAJOR. iostat read at 50: OK.
  s_.procFixed[1] = {.minor = 0.9, .major = 70, .critical = 90};
  auto st = runProcs({proc("nginx", 90, 1048575, 71, 50, 50.0001)});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), "MAJOR");
  EXPECT_EQ(get("process", {"status", "nginx"}, "mem"), "OK");
  EXPECT_EQ(get("process", {"status", "nginx"}, "swap"), "MAJOR");
  EXPECT_EQ(get("process", {"status", "nginx"}, "iostatRead"), "OK");
  EXPECT_EQ(get("process", {"status", "nginx"}, "iostatWrite"), "MINOR");
  // cpu samples carry three decimals, mem and swap samples are whole numbers.
  EXPECT_EQ(get("process", {"perf", "nginx", "cpu"}, now()),
            R"({"x":1700000000000,"y":90.000,"s":"MAJOR"})");
  EXPECT_EQ(get("process", {"perf", "nginx", "mem"}, now()),
            R"({"x":1700000000000,"y":0,"s":"OK"})");
  EXPECT_EQ(get("process", {"perf", "nginx", "swap"}, now()),
            R"({"x":1700000000000,"y":71,"s":"MAJOR"})");
  // A first timeline entry gets a provisional length of ten seconds: 1700000000000 + 10000 =
  // 1700000010000.
  EXPECT_EQ(get("process", {"change", "nginx", "cpu"}, "nginx"),
            R"({"s":1700000000000,"e":1700000010000,"v":"MAJOR"})");
  EXPECT_TRUE(get("process", {"baseline"}, "nginx") == std::nullopt);
  EXPECT_EQ(keys("process", {"baseline", "nginx"}).size(), 0u);
  // The last status is blank because no earlier pass stored one. The log shows the configured
  // 0.90, although the comparison uses the truncated 0.
  EXPECT_TRUE(
      logged("processMetricsKV - procName nginx / lastMemStatus  / memStatus OK / "
             "threshMinMem 0.90 / threshMajMem 70.00 / threshCriMem 90.00"));
  EXPECT_TRUE(logged("threshMinIostatRead 50.00000"));
  // No gate, no integrator: nothing leaves.
  EXPECT_TRUE(d_.alerts.empty());
  EXPECT_TRUE(d_.posts.empty());
}

TEST_F(PassTest, BaselineOrFixedThresholds) {
  put("process", {"baseline", "nginx"}, "cpu", R"({"critical":20.00,"major":10.00,"minor":5.00})");
  // The flags follow the metric order of procFixed. With cpu on, 15 is above the baseline's major
  // 10 but not its critical 20, hence MAJOR; against the fixed minor of 50 the same 15 is OK.
  s_.procAuto = {true, true, false, false, false};
  ASSERT_TRUE(runProcs({proc("nginx", 15), proc("java", 15)}));
  EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), "MAJOR");  // baseline
  EXPECT_EQ(get("process", {"status", "java"}, "cpu"), "OK");      // no baseline: fixed
  // A baseline that does not decode aborts the pass.
  put("process", {"baseline", "java"}, "cpu", "{oops");
  // A new time gives a new sample key. Without it a second sample for nginx would overwrite the
  // first, and the count below could not show that the pass was rolled back.
  clock_.advance(std::chrono::minutes(5));
  auto st = runProcs({proc("nginx", 15), proc("java", 15)});
  ASSERT_FALSE(st);
  // nginx comes first and its baseline decodes, yet its second sample is not there: one bad entry
  // undoes the work done before it in the same pass.
  EXPECT_EQ(keys("process", {"perf", "nginx", "cpu"}).size(), 1u);
}

TEST_F(PassTest, TimelineResultsAndSinceTravelInPosts) {
  s_.integratorEndPoint = "ep";
  // With an integrator set, the first pass already posts all five metrics. There is no timeline to
  // compare with yet, so the change result is empty and `since` is 0.
  ASSERT_TRUE(runProcs({proc("nginx", 10)}));
  ASSERT_EQ(d_.posts.size(), 5u);
  EXPECT_EQ(d_.posts[0].metric, "cpu");
  EXPECT_EQ(d_.posts[0].resultStatusChange, "");
  EXPECT_EQ(d_.posts[0].since, 0);
  d_.posts.clear();
  clock_.advance(std::chrono::minutes(5));
  // cpu goes from 10 to 95 and mem from 0 to 100 MB, both above the critical 90, while swap stays
  // at 0 and so reports no change.
  ASSERT_TRUE(runProcs({proc("nginx", 95, 100 * 1048576)}));
  ASSERT_EQ(d_.posts.size(), 5u);
  const auto& cpu = d_.posts[0];
  EXPECT_EQ(cpu.resultStatusChange, "status_has_changed");
  // `since` is the start of the entry that was current before this pass, not the time of the
  // change. The epoch is the time of this pass: 1700000000000 + 5 * 60 * 1000 = 1700000300000.
  EXPECT_EQ(cpu.since, 1700000000000);
  EXPECT_EQ(cpu.status, "CRITICAL");
  EXPECT_EQ(cpu.thresholdCritical, "90.00");
  EXPECT_EQ(cpu.thresholdMajor, "70.00");
  EXPECT_EQ(cpu.thresholdMinor, "50.00");
  EXPECT_EQ(cpu.item, "nginx");
  EXPECT_EQ(cpu.epoch, 1700000300000);
  EXPECT_EQ(cpu.monTTL, "1");
  // The value is a variant: double for cpu, uint64_t for mem. std::get with the wrong alternative
  // throws and fails the test.
  EXPECT_EQ(std::get<double>(cpu.value), 95);
  EXPECT_EQ(cpu.msg, "process nginx uses 95.000 % of cpu");
  EXPECT_EQ(cpu.tags, "t1");
  const auto& mem = d_.posts[1];
  EXPECT_EQ(mem.metric, "mem");
  EXPECT_EQ(std::get<uint64_t>(mem.value), 100u);
  EXPECT_EQ(mem.msg, "process nginx uses 100 MB of mem");
  EXPECT_EQ(mem.resultStatusChange, "status_has_changed");
  EXPECT_EQ(d_.posts[2].resultStatusChange, "status_not_changed");
  EXPECT_EQ(d_.posts[3].msg, "process nginx iostat read latency is 0.000 ms");
  EXPECT_EQ(d_.posts[4].metric, "iostatWrite");
  EXPECT_TRUE(d_.alerts.empty());
}

TEST_F(PassTest, IntegratorGetsFivePostsPerProcessWhateverTheFlags) {
  openGate();
  // OK as the lowest status to notify makes even java at 10 qualify, so the alerting flag depends
  // on the confirmation by an earlier sample alone.
  s_.notifyStatus = "OK";
  s_.notifyAfter = 1;
  const std::vector<ProcessMetrics> procs{proc("nginx", 95), proc("java", 10)};
  ASSERT_TRUE(runProcs(procs));  // nothing committed yet: no flag set, no alert
  EXPECT_TRUE(d_.alerts.empty());
  s_.integratorEndPoint = "ep";
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(runProcs(procs));
  ASSERT_EQ(d_.posts.size(), 10u);
  for (size_t i = 0; i < d_.posts.size(); ++i) {
    // Posts come process by process, five each. Index 7, for instance, belongs to java and has the
    // metric name at 7 % 5 = 2.
    EXPECT_EQ(d_.posts[i].item, i < 5 ? "nginx" : "java");
    EXPECT_EQ(d_.posts[i].metric, kProcMetricNames[i % 5]);
    EXPECT_TRUE(d_.posts[i].alerting) << i;  // confirmed over the committed sample
  }
  // The gate is open and the samples are confirmed, but with an integrator the posts take the
  // place of the alerts.
  EXPECT_TRUE(d_.alerts.empty());
}

TEST_F(PassTest, GateConfirmationAndAlertTexts) {
  // Only a script on failure: the gate stays shut.
  s_.scriptAction = "/bin/echo $displayName $value";
  // This pass also commits the CRITICAL sample that the next one needs for its confirmation.
  ASSERT_TRUE(runProcs({proc("nginx", 95)}));
  EXPECT_TRUE(d_.alerts.empty());

  openGate();
  s_.notifyAfter = 1;
  clock_.advance(std::chrono::minutes(5));
  // Previous sample committed as CRITICAL and now CRITICAL again: confirmed.
  ASSERT_TRUE(runProcs({proc("nginx", 95)}));
  // One alert for five metrics: the other four are at 0 and OK, which is below the MAJOR needed to
  // notify.
  ASSERT_EQ(d_.alerts.size(), 1u);
  const auto& a = d_.alerts[0];
  EXPECT_EQ(a.oldStatus, "CRITICAL");
  EXPECT_EQ(a.newStatus, "CRITICAL");
  EXPECT_EQ(a.resultStatusChange, "status_not_changed");
  EXPECT_EQ(a.title, "process nginx cpu");
  EXPECT_EQ(a.message, "process nginx uses 95.000 % of cpu");
  // $displayName expands to several words. $value has two decimals here, while the message shows
  // three.
  EXPECT_EQ(a.script, "/bin/echo pelorin agent1 cpu process nginx 95.00");

  // A new process: its first evaluation has no committed samples, so no alert.
  d_.alerts.clear();
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(runProcs({proc("fresh", 95)}));
  EXPECT_TRUE(d_.alerts.empty());
  // The failed look-up is logged and suppresses the alert, but the pass itself still succeeds.
  EXPECT_TRUE(
      logged("processMetricsKV - [fresh] - isCurrentStatusWorseOrEqualForLastDepth run "
             "with err: error retrieving last statuses: subbucket"));
}

TEST_F(PassTest, MissingProcessLeavesRecordsAndAlertsEveryPass) {
  ASSERT_TRUE(runProcs({proc("nginx", 10)}));
  auto before = get("process", {"change", "nginx", "cpu"}, "nginx");
  s_.scriptAction = "run $name $metric $status $value $thresholdMinor $procName $location";
  // A root cause marks the process as missing. Its zero figures are then not evaluated, as they
  // would otherwise be stored as OK samples.
  ProcessMetrics gone;
  gone.name = "nginx";
  gone.rootCause = "process nginx is missing";
  // Two passes give two alerts: a process that stays missing is reported again each time.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(std::chrono::minutes(5));
    ASSERT_TRUE(runProcs({gone}));
  }
  ASSERT_EQ(d_.alerts.size(), 2u);
  EXPECT_EQ(d_.alerts[0].title, "process nginx is missing");
  EXPECT_EQ(d_.alerts[0].message, "process nginx is missing");
  EXPECT_EQ(d_.alerts[0].resultStatusChange, "");
  EXPECT_EQ(d_.alerts[0].script, "run agent1-process-nginx missing CRITICAL 0.0 0.0 nginx lab");
  // Not even the end of the last timeline entry moves while the process is missing.
  EXPECT_EQ(get("process", {"change", "nginx", "cpu"}, "nginx"), before);
  EXPECT_EQ(keys("process", {"perf", "nginx", "cpu"}).size(), 1u);

  s_.integratorEndPoint = "ep";
  ASSERT_TRUE(runProcs({gone}));
  // A missing process gives a single post instead of one per metric.
  ASSERT_EQ(d_.posts.size(), 1u);
  EXPECT_EQ(d_.posts[0].metric, "missing");
  EXPECT_EQ(d_.posts[0].status, "CRITICAL");
  EXPECT_TRUE(d_.posts[0].alerting);
  // No earlier timeline entry feeds this post, so `since` is simply the time of the pass.
  EXPECT_EQ(d_.posts[0].since, d_.posts[0].epoch);
  EXPECT_EQ(d_.posts[0].thresholdCritical, "0.0");
  EXPECT_EQ(std::get<double>(d_.posts[0].value), 0);
}

// The four top-level buckets are created even without a process to store. Their names come back in
// sorted order.
TEST_F(PassTest, EmptyListCommitsTopLevelBucketsOnly) {
  ASSERT_TRUE(runProcs({}));
  std::vector<std::string> names;
  ASSERT_TRUE(db("process")->view([&](store::Tx& tx) -> store::Status {
    names = tx.bucketNames();
    return {};
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"baseline", "change", "perf", "status"}));
}

TEST_F(PassTest, ErrorAbortsTheWholePass) {
  // The second process's status bucket is taken by a plain value: the store refuses its buckets
  // and nothing of the pass is stored, not even the first process.
  put("process", {"status"}, "java", "not a bucket");
  auto st = runProcs({proc("nginx", 10), proc("java", 10)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "incompatible value");
  EXPECT_EQ(keys("process", {"perf", "nginx", "cpu"}).size(), 0u);
  EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), std::nullopt);
}

TEST_F(PassTest, EntriesTheStoreCannotTakeAreSkippedAndTheOthersStored) {
  // change/<name>/iostatWrite/<name>: 8 + (n + 2) + 13 + (n + 2) bytes, at most 511.
  const std::string longest(243, 'l');
  // With n = 243 the sum is 8 + 245 + 13 + 245 = 511 and just fits; n = 244 gives 513, the figure
  // in the log line expected below.
  const std::string tooLong(244, 't');
  const std::string huge(100000, 'h');
  auto st = runProcs(
      {proc("nginx", 10), proc("", 20), proc(tooLong, 30), proc(huge, 40), proc(longest, 50)});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), "OK");
  EXPECT_EQ(keys("process", {"perf", "nginx", "cpu"}).size(), 1u);
  // iostatWrite is the longest metric name, so this is the entry that reaches the limit.
  EXPECT_EQ(keys("process", {"perf", longest, "iostatWrite"}).size(), 1u);
  EXPECT_EQ(keys("process", {"change", longest, "iostatWrite"}),
            (std::vector<std::string>{longest}));
  std::vector<std::string> statusBuckets;
  ASSERT_TRUE(db("process")->view([&](store::Tx& tx) -> store::Status {
    // keys() leaves out nested buckets, and under "status" each process is a bucket, so the cursor
    // is walked here directly.
    auto c = tx.bucket("status")->cursor();
    for (auto e = c.first(); e; e = c.next()) statusBuckets.push_back(e->key);
    return {};
  }));
  EXPECT_EQ(statusBuckets, (std::vector<std::string>{longest, "nginx"}));
  EXPECT_TRUE(logged("processMetricsKV - [] Failed: entry skipped, the process name is empty"));
  // The log cuts a long name to its first 64 bytes but states the full length, which keeps a name
  // of 100000 bytes from flooding it.
  EXPECT_TRUE(logged("processMetricsKV - [" + tooLong.substr(0, 64) +
                     "...] Failed: entry skipped, the process name (244 bytes) makes store keys "
                     "of 513 bytes, above the limit of 511"));
  EXPECT_TRUE(logged("the process name (100000 bytes)"));

  // The same for the host pass: an empty or over-long mount point is skipped, "/" is stored.
  std::vector<Filesystem> fss{{.usedPercent = 96, .mountpoint = ""},
                              {.usedPercent = 96, .mountpoint = "/" + std::string(600, 'm')},
                              {.usedPercent = 96, .mountpoint = "/"}};
  ASSERT_TRUE(systemMetricsKV(ctx(), s_, d_, {}, fss, 10, 60, 3));
  // Unlike processes, file systems have plain values under status/fs, keyed by mount point, so
  // keys() lists them.
  EXPECT_EQ(keys("system", {"status", "fs"}), (std::vector<std::string>{"/"}));
  EXPECT_EQ(keys("system", {"perf", "fs", "/"}).size(), 1u);
  EXPECT_TRUE(
      logged("systemMetricsKV - Failed: filesystem entry skipped, its mount point is empty"));
  EXPECT_TRUE(logged("the mount point (601 bytes) makes store keys"));
}

TEST_F(PassTest, HostPass) {
  SystemMetrics sys;
  std::vector<Filesystem> fss{{.usedPercent = 96, .mountpoint = "/"},
                              {.usedPercent = 10, .mountpoint = "/var"}};
  // Load exactly at its critical threshold and above major: MAJOR.
  ASSERT_TRUE(systemMetricsKV(ctx(), s_, d_, {}, fss, 10, 60, 3));
  // 3 is not above the critical 3 but is above the major 2.
  EXPECT_EQ(get("system", {"status"}, "loadAvg5min"), "MAJOR");
  EXPECT_EQ(get("system", {"status"}, "cpu"), "OK");
  EXPECT_EQ(get("system", {"status"}, "mem"), "MINOR");
  EXPECT_EQ(get("system", {"status", "fs"}, "/"), "CRITICAL");
  EXPECT_EQ(get("system", {"status", "fs"}, "/var"), "OK");
  EXPECT_EQ(get("system", {"perf", "loadAvg5min"}, now()),
            R"({"x":1700000000000,"y":3.000,"s":"MAJOR"})");
  EXPECT_EQ(get("system", {"perf", "fs", "/var"}, now()),
            R"({"x":1700000000000,"y":10.000,"s":"OK"})");
  EXPECT_EQ(get("system", {"change", "fs"}, "/"),
            R"({"s":1700000000000,"e":1700000010000,"v":"CRITICAL"})");
  // Host metrics repeat their own name as the key in the timeline bucket, while file systems share
  // change/fs and use the mount point as key.
  EXPECT_EQ(get("system", {"change", "cpu"}, "cpu"),
            R"({"s":1700000000000,"e":1700000010000,"v":"OK"})");

  // Second pass: cpu changes, mem does not; "/var" vanished and keeps its records.
  openGate();
  // Lets metrics that are OK or unchanged raise alerts too, so each evaluated item shows up below.
  s_.notifyStatus = "OK";
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(systemMetricsKV(ctx(), s_, d_, {}, {fss[0]}, 75, 60, 3));
  std::map<std::string, AlertRequest> byTitle;
  // Looking alerts up by title keeps the checks independent of their order. The count is taken
  // from the list itself, since equal titles would collapse in the map.
  for (const auto& a : d_.alerts) byTitle[a.title] = a;
  ASSERT_EQ(d_.alerts.size(), 4u);
  EXPECT_EQ(byTitle["host host1 cpu"].resultStatusChange, "status_has_changed");
  EXPECT_EQ(byTitle["host host1 cpu"].message, "host host1 cpu usage is 75.000 %");
  EXPECT_EQ(byTitle["host host1 mem"].resultStatusChange, "status_not_changed");
  EXPECT_EQ(byTitle["host host1 load average"].message, "host host1 loadAvg5min is 3.000 %");
  EXPECT_EQ(byTitle["host host1 fs"].message, "host host1 fs / usage is 96.000 %");
  EXPECT_EQ(keys("system", {"perf", "fs", "/var"}).size(), 1u);
  EXPECT_EQ(get("system", {"status", "fs"}, "/var"), "OK");
  // On a change the old entry's end is moved from its provisional value to the time of the change,
  // where the new ten-second entry starts. Entries are joined by commas, without array brackets.
  EXPECT_EQ(get("system", {"change", "cpu"}, "cpu"),
            R"({"s":1700000000000,"e":1700000300000,"v":"OK"},)"
            R"({"s":1700000300000,"e":1700000310000,"v":"MAJOR"})");

  s_.integratorEndPoint = "ep";
  d_.alerts.clear();
  ASSERT_TRUE(systemMetricsKV(ctx(), s_, d_, {}, fss, 75, 60, 3));
  // Three host metrics in fixed order, then one post per file system in the order of the input
  // list.
  ASSERT_EQ(d_.posts.size(), 5u);
  EXPECT_EQ(d_.posts[0].metric, "loadAvg5min");
  EXPECT_EQ(d_.posts[1].metric, "cpu");
  EXPECT_EQ(d_.posts[2].metric, "mem");
  EXPECT_EQ(d_.posts[3].item, "/");
  EXPECT_EQ(d_.posts[4].item, "/var");
  EXPECT_EQ(d_.posts[4].thresholdCritical, "95.00");
  EXPECT_TRUE(d_.alerts.empty());
}

TEST_F(PassTest, HostPassWithoutFilesystems) {
  s_.integratorEndPoint = "ep";
  ASSERT_TRUE(systemMetricsKV(ctx(), s_, d_, {}, {}, 10, 60, 0.5));
  // Just the host metrics are posted, and no file system records appear.
  ASSERT_EQ(d_.posts.size(), 3u);
  EXPECT_EQ(get("system", {"status"}, "loadAvg5min"), "OK");
  EXPECT_EQ(get("system", {"status"}, "mem"), "MINOR");
  EXPECT_TRUE(keys("system", {"status", "fs"}).empty());
  EXPECT_TRUE(keys("system", {"change", "fs"}).empty());
}

TEST_F(PassTest, EvaluateDiscoveryDataRunsBothPasses) {
  evaluateDiscoveryData(ctx(), s_, d_, R"({"ProcessMetrics":[{"Name":"nginx","CPUPercent":75}],
      "SystemMetrics":{"cpu":{"CPUPercent":12},"filesystems":[{"Mountpoint":"/","UsedPercent":5}]}})");
  EXPECT_EQ(get("process", {"status", "nginx"}, "cpu"), "MAJOR");
  EXPECT_EQ(get("system", {"status"}, "cpu"), "OK");
  EXPECT_EQ(get("system", {"status", "fs"}, "/"), "OK");
  EXPECT_TRUE(logged("discoveryDataFile - process metrics stored successfully"));
  EXPECT_TRUE(logged("discoveryDataFile - system metrics stored successfully"));

  // Unreadable content: an empty record is still evaluated (host figures at 0).
  lines_->clear();
  // Gives the second evaluation its own sample key; the count of 2 below then proves that it
  // stored something despite the failed decoding.
  clock_.advance(std::chrono::minutes(5));
  evaluateDiscoveryData(ctx(), s_, d_, "");
  EXPECT_TRUE(logged("discoveryDataFile - The file content is not valid JSON:"));
  EXPECT_EQ(keys("system", {"perf", "cpu"}).size(), 2u);
}

// Inserted text is not scanned again: $name yields the literal $displayName, which stays as it is
// although that placeholder has a value. Unknown names and a lone $ are copied unchanged.
TEST(Placeholders, OnePassLeftToRight) {
  std::vector<std::pair<std::string_view, std::string>> v{
      {"$name", "$displayName"}, {"$displayName", "long"}, {"$value", "1.00"}};
  EXPECT_EQ(replacePlaceholders("x $displayName $name$value $other $", v),
            "x long $displayName1.00 $other $");
  EXPECT_EQ(replacePlaceholders("", v), "");
}

TEST(MetricsFile, DecodeWithoutRegardToCase) {
  // The keys are spelled in mixed case on purpose, and "other" checks that an unknown member is
  // ignored without an error.
  auto d = decodeMetrics(R"({
    "processMetrics": [{"pid": 12, "NAME": "nginx", "cpupercent": 1.5, "MemInfo": {"RSS": 2097152},
                        "Swap": 3, "IOStats": {"readLatencyAvg": 0.25, "writelatencyavg": 0.5},
                        "RootCause": ""}],
    "SystemMetrics": {"cpu": {"CPUPercent": 12.5}, "memory": {"UsedPercent": 40},
                      "loadAvg5min": {"LoadAvg5min": 0.75},
                      "filesystems": [{"UsedPercent": 55.5, "Mountpoint": "/"}]},
    "other": [1, 2]
  })");
  // The streamed part is evaluated only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(d.error.has_value()) << *d.error;
  ASSERT_EQ(d.metrics.processMetrics.size(), 1u);
  const auto& p = d.metrics.processMetrics[0];
  EXPECT_EQ(p.pid, 12);
  EXPECT_EQ(p.name, "nginx");
  EXPECT_EQ(p.cpuPercent, 1.5);
  EXPECT_EQ(p.rss, 2097152u);
  EXPECT_EQ(p.swap, 3u);
  EXPECT_EQ(p.readLatencyAvg, 0.25);
  EXPECT_EQ(p.writeLatencyAvg, 0.5);
  EXPECT_EQ(d.metrics.systemMetrics.cpuPercent, 12.5);
  EXPECT_EQ(d.metrics.systemMetrics.memUsedPercent, 40);
  EXPECT_EQ(d.metrics.systemMetrics.loadAvg5min, 0.75);
  ASSERT_EQ(d.metrics.systemMetrics.filesystems.size(), 1u);
  EXPECT_EQ(d.metrics.systemMetrics.filesystems[0].mountpoint, "/");

  // A wrong type is reported; the rest is still decoded.
  auto partial = decodeMetrics(R"({"ProcessMetrics":[{"Name":"a","Swap":-1}],
                                   "SystemMetrics":{"cpu":{"CPUPercent":"x"},"memory":{"UsedPercent":3}}})");
  // Swap cannot take -1 because it is unsigned, and CPUPercent is text. Either is an error, but
  // the name and the memory figure next to them must survive.
  ASSERT_TRUE(partial.error.has_value());
  EXPECT_EQ(partial.metrics.processMetrics.at(0).name, "a");
  EXPECT_EQ(partial.metrics.systemMetrics.memUsedPercent, 3);

  // Bytes that are not UTF-8 are read as U+FFFD instead of costing the whole file.
  auto latin1 = decodeMetrics("{\"ProcessMetrics\":[{\"Name\":\"caf\xe9\",\"CPUPercent\":2}]}");
  EXPECT_FALSE(latin1.error.has_value()) << *latin1.error;
  ASSERT_EQ(latin1.metrics.processMetrics.size(), 1u);
  // These three bytes are U+FFFD in UTF-8; they replace the single byte E9.
  EXPECT_EQ(latin1.metrics.processMetrics[0].name, "caf\xEF\xBF\xBD");
  EXPECT_EQ(latin1.metrics.processMetrics[0].cpuPercent, 2);

  // Covers valid JSON whose root is not an object as well as truncated and empty input. In each
  // case the error comes with an empty process list.
  for (const char* bad : {"[1,2]", "{\"ProcessMetrics\":", "", "42"}) {
    auto r = decodeMetrics(bad);
    EXPECT_TRUE(r.error.has_value()) << bad;
    EXPECT_TRUE(r.metrics.processMetrics.empty()) << bad;
  }
}

}  // namespace
}  // namespace ardentis::evaluation
