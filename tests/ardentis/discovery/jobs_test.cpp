// The scheduled jobs on real schedulers, a real store and a fake collector, under a fake clock.
#include "ardentis/discovery/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/log/logger.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/clock.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"
#include "support/test_agent.h"
#include "support/wait.h"

namespace ardentis::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// timegm reads the fields as UTC whatever the time zone of the process, which mktime would not do.
// The text must have the exact form of the pattern, as in "2024-05-01T10:20:30Z".
system_clock::time_point utc(const std::string& s) {
  struct tm t {};
  strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  return system_clock::from_time_t(timegm(&t));
}

using testsupport::waitFor;

// Keeps the folder, the store, the settings and the clock for the whole test, while start() can
// replace the agent. That is how a restart of the agent on existing data is played.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-jobs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/dbs/backup");
    store_ = std::make_unique<store::Store>(dir_, logger_, clock_);
    // A collector that succeeds at once.
    std::ofstream(dir_ + "/sondrel") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir_ + "/sondrel").c_str(), 0755);
    // Needs store_, whose pointer goes into the agent, so it runs after the store has been
    // created.
    start();
    ASSERT_TRUE(store_->createBucket("discovery", "cron"));
  }
  void TearDown() override {
    // The agent holds a pointer to the store and the store has its files in the folder, so they go
    // in this order.
    agent_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // One start of the agent on the same store and settings, with new schedulers.
  void start() {
    // emplace destroys the previous agent first, and its schedulers with it, so job identifiers
    // begin at 1 again.
    agent_.emplace(testsupport::TestAgentParts{.installDir = dir_,
                                               .logger = &logger_,
                                               .clock = &clock_,
                                               .store = store_.get(),
                                               .settings = &holder_});
    // The overlap count sees no collector running.
    agent_->discovery.overlapCommand = "echo 0";
  }

  // Starts from the default settings on each call, so nothing of an earlier publish is kept. A
  // test that changes one value has to repeat the others it relies on.
  void publish(const std::function<void(settings::Settings&)>& edit) {
    settings::Settings s = settings::defaultSettings();
    edit(s);
    holder_.publish(std::move(s));
  }

  // Returns the recorded job identifiers by job name. If the keys cannot be listed, the test is
  // marked as failed and the map stays empty.
  std::map<std::string, std::string> cronRecord() {
    auto keys = store_->getKeysFromDatabase("discovery", "cron");
    EXPECT_TRUE(keys.has_value());
    std::map<std::string, std::string> out;
    for (const auto& k : keys.value_or(std::vector<std::string>{}))
      out[k] = store_->getKey("discovery", "cron", k);
    return out;
  }

  testsupport::ScopedTz zone_{"UTC"};  // schedules are read in local time
  std::string dir_;
  Logger logger_;
  // Attaches to logger_, so it has to be declared after it.
  testsupport::LogCapture log_{logger_};
  // Half a minute before a full minute, so jobs that run each minute are next due at 10:21:00.
  common::FakeClock clock_{utc("2024-05-01T10:20:30Z")};
  std::unique_ptr<store::Store> store_;
  settings::SettingsHolder holder_;
  std::optional<testsupport::TestAgent> agent_;
};

TEST(CronSpecOfTest, ScheduleCodes) {
  common::FakeClock clock;
  CronScheduler scheduler(clock);
  const std::pair<const char*, const char*> table[] = {
      {"1MIN", "* * * * *"},
      {"5MIN", "*/5 * * * *"},
      {"10MIN", "*/10 * * * *"},
      {"30MIN", "*/30 * * * *"},
      {"1H", "*/60 * * * *"},
      {"4H", "0 */4 * * *"},
      {"8H", "0 */8 * * *"},
      {"1D", "0 0 * * *"},
      {"", ""},
      {"1min", ""},
      {"2MIN", ""},
      {"1D ", ""},
  };
  for (const auto& [code, spec] : table) {
    EXPECT_EQ(cronSpecOf(code), spec) << code;
    // The scheduler takes every expression of the table and refuses the others.
    EXPECT_EQ(scheduler.addFunc(cronSpecOf(code), [] {}).has_value(), *spec != '\0') << code;
  }
}

TEST_F(JobsTest, PendingStateSchedulesOnlyTheHousekeepingJobs) {
  publish([](settings::Settings& s) {
    s.thisState = "pending";
    s.thisSched = "5MIN";
  });
  // Identifiers left by an earlier process.
  ASSERT_TRUE(store_->createKey("discovery", "cron", "discovery", "3"));
  ASSERT_TRUE(store_->createKey("discovery", "cron", "autoProcessThreshold", "6"));

  gocronTask(*agent_, {}, {}, milliseconds(0));

  // Both planted identifiers must be gone. They belonged to schedulers that no longer exist, and
  // the same numbers could now stand for other jobs.
  EXPECT_TRUE(cronRecord().empty());
  EXPECT_TRUE(agent_->myCronDiscovery.entryIds().empty());
  // Identifiers are given in the order the jobs are added. The switch for the automatic threshold
  // is not set here, so there is no fifth job.
  ASSERT_EQ(agent_->myCron.entryIds(), (std::vector<int>{1, 2, 3, 4}));
  // backup every 24 hours, minute samples, host-sample purge at 01:00, history purge at 03:00.
  EXPECT_EQ(agent_->myCron.nextRun(1), utc("2024-05-02T00:00:00Z"));
  EXPECT_EQ(agent_->myCron.nextRun(2), utc("2024-05-01T10:21:00Z"));
  EXPECT_EQ(agent_->myCron.nextRun(3), utc("2024-05-02T01:00:00Z"));
  EXPECT_EQ(agent_->myCron.nextRun(4), utc("2024-05-02T03:00:00Z"));
  for (const char* line : {
           "gocronTask - initializing.",
           "gocronTask - [Job] [auto-backup KV] Success: cron job backupLocalKVStore created "
           "(cronID 1)",
           "gocronTask - [Job] [collect sys metrics] Success: cron job created (cronID 2)",
           "gocronTask - [Job] [purging sys metrics] Success: cron job created (cronID 3)",
           "gocronTask - [Job] [purging KV store files] Success: cron job created (cronID 4)",
           "gocronTask - [Job] [autoProcessThreshold]: to update the 'discovery' KV store",
           "gocronTask - [Job] [autoProcessThreshold]: delete KV cron job",
           "gocronTask - initialized",
       }) {
    EXPECT_TRUE(log_.contains(line)) << line;
  }
  EXPECT_FALSE(log_.contains("[discovery] [Job]"));
}

// Each scheduler numbers its own jobs. The discovery job is therefore 1 in myCronDiscovery, while
// the threshold job follows the four housekeeping jobs in myCron and gets 5.
TEST_F(JobsTest, ScheduledStateAndAnAutomaticSwitchRecordBothIdentifiers) {
  publish([](settings::Settings& s) {
    s.thisState = "true";
    s.thisSched = "4H";
    s.backupInterval = 6;
    s.thisDiscoSwapPAutoThreshold = true;
  });
  gocronTask(*agent_, {}, {}, milliseconds(0));

  EXPECT_EQ(cronRecord(), (std::map<std::string, std::string>{{"autoProcessThreshold", "5"},
                                                              {"discovery", "1"}}));
  EXPECT_EQ(agent_->myCronDiscovery.entryIds(), (std::vector<int>{1}));
  EXPECT_EQ(agent_->myCronDiscovery.nextRun(1), utc("2024-05-01T12:00:00Z"));
  EXPECT_EQ(agent_->myCron.nextRun(1), utc("2024-05-01T12:00:00Z"));  // backups at 0, 6, 12, 18
  EXPECT_EQ(agent_->myCron.nextRun(5), utc("2024-05-02T02:00:00Z"));
  EXPECT_TRUE(log_.contains("gocronTask - [discovery] [Job] Success: cron job created (cronID 1)"));
  EXPECT_TRUE(
      log_.contains("gocronTask - [discovery] [Job] Success: cron job key/value created !"));
  EXPECT_TRUE(log_.contains(
      "gocronTask - [Job] [autoProcessThreshold] Success: cron job key/value created !"));

  // A second start in the same store rebuilds the record from the new schedulers' identifiers.
  start();
  publish([](settings::Settings& s) { s.thisState = "false"; });
  gocronTask(*agent_, {}, {}, milliseconds(0));
  // With the state "false" and the switch at its default, neither job is added, so both keys
  // recorded by the first start have to be removed.
  EXPECT_TRUE(cronRecord().empty());
}

// The unknown code 2MIN becomes an empty expression and a backup interval of 0 gives no valid one
// either. Both jobs are refused without stopping the setup.
TEST_F(JobsTest, RejectedExpressionsAreLoggedAndTheOtherJobsStillAdded) {
  publish([](settings::Settings& s) {
    s.thisState = "true";
    s.thisSched = "2MIN";
    s.backupInterval = 0;
  });
  gocronTask(*agent_, {}, {}, milliseconds(0));

  EXPECT_TRUE(cronRecord().empty());
  EXPECT_TRUE(agent_->myCronDiscovery.entryIds().empty());
  // A refused job uses up no identifier, so the three remaining jobs get 1 to 3 where they had 2
  // to 4 beside a working backup. Code must not rely on fixed numbers.
  EXPECT_EQ(agent_->myCron.entryIds(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(
      log_.contains("gocronTask - [discovery] [Job] Failed: cron job not created with error:"));
  EXPECT_TRUE(log_.contains(
      "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created with "
      "error:"));
  EXPECT_TRUE(log_.contains("gocronTask - initialized"));
}

TEST_F(JobsTest, FiringsRunTheirBodies) {
  publish([](settings::Settings& s) {
    s.thisState = "true";
    s.thisSched = "1MIN";
    s.nbDaysBackup = 336;
  });
  // Atomic because the bodies can run on scheduler threads while the test polls the values. The -1
  // means that no purge has run yet.
  std::atomic<int> samples{0};
  std::atomic<int64_t> purgedWith{-1};
  JobBodies bodies;
  bodies.collectMetricsPeriodically = [&](Agent&) { ++samples; };
  bodies.purgeSysMetrics = [&](Agent&, int64_t hours) { purgedWith = hours; };
  gocronTask(*agent_, bodies, {}, milliseconds(0));
  // gocronTask only adds the jobs; they fire once their scheduler has been started. The discovery
  // jobs have a scheduler of their own, so both need the call.
  agent_->myCron.start();
  agent_->myCronDiscovery.start();

  clock_.advance(seconds(30));  // 10:21:00: the discovery run and a minute sample
  // Advancing the clock does not wait for the jobs to finish, so the test polls for their effects.
  ASSERT_TRUE(waitFor([&] {
    return samples >= 1 && log_.contains("gocronTask - [discovery] [Job] finish with status OK");
  }));
  EXPECT_TRUE(log_.contains("gocronTask - [discovery] [Job] Execute monitor with cron * * * * *"));
  EXPECT_TRUE(log_.contains("gocronTask - [Job] [collect sys metrics] Execute job every minutes"));

  // The night: backup at 00:00, host-sample purge at 01:00 with the retention read at run time.
  publish([](settings::Settings& s) {
    s.thisState = "true";
    s.thisSched = "1MIN";
    s.nbDaysBackup = 168;
  });
  // One jump from 10:21 over midnight. The backup due at 00:00 and the purge due at 01:00 both
  // have to fire. The purge must receive 168, and a value stored when the jobs were added would
  // still be 336.
  clock_.set(utc("2024-05-02T01:00:00Z"));
  ASSERT_TRUE(waitFor([&] {
    return purgedWith == 168 &&
           log_.contains(
               "gocronTask - [Job] [auto-backup KV] Execute job backupLocalKVStore every 24 hour");
  }));
  EXPECT_TRUE(log_.contains("gocronTask - [Job] [purging sys metrics] Execute job every hour"));
  // The bodies hold references to samples and purgedWith, so the schedulers are stopped before
  // these locals go out of scope.
  agent_->myCron.stop();
  agent_->myCronDiscovery.stop();
}

// Calling an empty std::function throws std::bad_function_call, so a job without a body must not
// call it. The firing is still logged, which is what the test waits for.
TEST_F(JobsTest, EmptyBodiesAreSafe) {
  publish([](settings::Settings& s) { s.thisState = "false"; });
  gocronTask(*agent_, {}, {}, milliseconds(0));
  agent_->myCron.start();
  // The jump makes the backup, the minute sample and the host-sample purge due, all of them
  // without a body.
  clock_.set(utc("2024-05-02T01:00:00Z"));
  ASSERT_TRUE(waitFor([&] {
    return log_.contains("gocronTask - [Job] [purging sys metrics] Execute job every hour");
  }));
  agent_->myCron.stop();
}

}  // namespace
}  // namespace ardentis::discovery
