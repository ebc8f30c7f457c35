// Backups, their pruning, database deletion, and the layout's creation paths.
#include "ardentis/store/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "ardentis/store/layout.h"
#include "fixture.h"

namespace ardentis::store::testing {
namespace {

using Keys = std::vector<std::string>;

std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::string backupDir(const TempDir& dir) { return dir.path() + "/dbs/backup"; }

Keys listDir(const std::string& path) {
  Keys out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  struct utimbuf ut {};
  ut.actime = ut.modtime = std::chrono::system_clock::to_time_t(t);
  ASSERT_EQ(::utime(path.c_str(), &ut), 0) << path;
}

class StoreBackupTest : public StoreTest {};

TEST_F(StoreBackupTest, BackupIsAConsistentDatabaseCopyNamedByLocalTime) {
  clock.set(localTime(2025, 1, 2, 9, 5, 7));
  ASSERT_TRUE(store->createKey("discovery", "user", "admin", R"({"name":"admin"})"));
  ASSERT_TRUE(db("discovery").update([](Tx& tx) -> Status {
    return tx.createBucketIfMissing(Keys{"setting", "nested"})->put("n", "1");
  }));
  ASSERT_TRUE(backupDatabase(*store, "discovery"));
  const std::string file = backupDir(dir) + "/discovery_2025-01-02_090507.db";
  EXPECT_EQ(listDir(backupDir(dir)), Keys{"discovery_2025-01-02_090507.db"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kBackupFileMode);
  ASSERT_EQ(::stat(backupDir(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kBackupDirMode);

  // Open the copy as a database of its own.
  std::filesystem::copy_file(file, dir.path() + "/dbs/restored.db");
  EXPECT_EQ(*store->getBucketNames("restored"), (Keys{"setting", "user"}));
  EXPECT_EQ(store->getKey("restored", "user", "admin"), R"({"name":"admin"})");
  EXPECT_EQ(*store->getKeysFromDatabase("restored", "setting"), Keys{"nested"});

  // A request within the second of the last backup's start gets that backup: no new file.
  ASSERT_TRUE(store->createKey("discovery", "user", "later", "x"));
  ASSERT_TRUE(backupDatabase(*store, "discovery"));
  EXPECT_EQ(listDir(backupDir(dir)), Keys{"discovery_2025-01-02_090507.db"});
  // A second later (on the steady clock) a new copy is made. When its name is taken (the wall
  // clock stood still) it gets a name of its own; the first stays as it was.
  clock.advance(std::chrono::seconds(1));
  clock.set(localTime(2025, 1, 2, 9, 5, 7));
  ASSERT_TRUE(backupDatabase(*store, "discovery"));
  EXPECT_EQ(listDir(backupDir(dir)),
            (Keys{"discovery_2025-01-02_090507.db", "discovery_2025-01-02_090507_2.db"}));
  std::filesystem::copy_file(backupDir(dir) + "/discovery_2025-01-02_090507_2.db",
                             dir.path() + "/dbs/restored2.db");
  EXPECT_EQ(store->getKey("restored2", "user", "later"), "x");
  EXPECT_EQ(store->getKey("restored", "user", "later"), "");
}

// Many backups asked for at once (the schedule and a burst of requests) make one copy of each
// database per second: the callers that come while it runs, or within the second after its start,
// share its outcome. The copy is a whole database file.
TEST_F(StoreBackupTest, BackupsAreOnePerDatabaseAtATimeAndPerSecond) {
  clock.set(localTime(2025, 3, 4, 5, 6, 7));
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(
        store->createKey("discovery", "user", "u" + std::to_string(i), std::string(200, 'v')));
  ASSERT_TRUE(store->createKey("metrics", "uptime", "uptime", "1"));
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          if (!backupDatabase(*store, t % 2 ? "discovery" : "metrics")) ++failures;
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(listDir(backupDir(dir)),
            (Keys{"discovery_2025-03-04_050607.db", "metrics_2025-03-04_050607.db"}));
  std::filesystem::copy_file(backupDir(dir) + "/discovery_2025-03-04_050607.db",
                             dir.path() + "/dbs/copy.db");
  EXPECT_EQ(*store->getNumberKeysInBucket("copy", "user"), 300);

  // 100 more requests over ten seconds: one new copy per database and second.
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(backupDatabase(*store, "discovery"));
    ASSERT_TRUE(backupDatabase(*store, "metrics"));
  }
  EXPECT_EQ(listDir(backupDir(dir)).size(), 2u + 2 * 10);
}

// No backup starts when the copy would leave less than the margin free where backups go; the
// refusal names both figures and nothing is written. Free space comes from the injected source.
TEST_F(StoreBackupTest, BackupThatWouldLeaveTooLittleFreeSpaceIsRefused) {
  ASSERT_TRUE(store->createKey("discovery", "user", "admin", std::string(100000, 'a')));
  ASSERT_TRUE(store->createKey("metrics", "uptime", "uptime", "1"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/dbs/discovery.db").c_str(), &st), 0);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t free = 0;
  std::string askedFor;
  BackupLimits limits;
  limits.freeMargin = 1u << 20;
  limits.freeBytes = [&](const std::string& folder) -> std::expected<uint64_t, std::string> {
    askedFor = folder;
    return free;
  };
  store->setBackupLimits(limits);
  struct Case {
    uint64_t free;
    bool made;
  } cases[] = {
      {0, false},
      {size + limits.freeMargin - 1, false},  // one byte short of the margin after the copy
      {size - 1, false},                      // not even the copy fits
      {size + limits.freeMargin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    free = c.free;
    clock.advance(std::chrono::seconds(1));
    const size_t before = listDir(backupDir(dir)).size();
    auto r = backupDatabase(*store, "discovery");
    EXPECT_EQ(askedFor, backupDir(dir));
    if (c.made) {
      EXPECT_TRUE(r);
      EXPECT_EQ(listDir(backupDir(dir)).size(), before + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "backupDatabase discovery - not enough free space in " +
                                     backupDir(dir) + ": " + std::to_string(c.free) +
                                     " bytes free, the copy takes up to " + std::to_string(size) +
                                     " and 1048576 must stay free");
    EXPECT_EQ(listDir(backupDir(dir)).size(), before);  // no file, no temporary either
  }
  // The scheduled job reports the refusal and prunes nothing.
  free = 0;
  clock.advance(std::chrono::seconds(1));
  backupLocalKVStore(*store, 0);
  EXPECT_TRUE(log.has(Level::Error, "backupLocalKVStore - Backup local KV Store error"));
  EXPECT_EQ(listDir(backupDir(dir)).size(), 1u);
}

TEST_F(StoreBackupTest, MissingOrInvalidDatabaseIsNotCreated) {
  for (const std::string name : {"nosuch", "../dbs/x"}) {
    auto st = backupDatabase(*store, name);
    ASSERT_FALSE(st);
    if (name == "nosuch") {
      EXPECT_EQ(st.error().message, "Could not find 'nosuch'");
    }
    auto del = deleteDatabase(*store, name);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, st.error().message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/dbs/nosuch.db"));
  EXPECT_FALSE(std::filesystem::exists(backupDir(dir)));
  EXPECT_FALSE(store->isOpen("nosuch"));
}

TEST_F(StoreBackupTest, BackupFolderThatCannotBeCreated) {
  ASSERT_TRUE(store->createKey("metrics", "uptime", "uptime", "1"));
  // A file where the folder should be.
  std::ofstream(backupDir(dir)) << "x";
  auto st = backupDatabase(*store, "metrics");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "backupDatabase metrics - Failed to create backup folder");
}

TEST_F(StoreBackupTest, DeleteDatabaseClosesAndRemovesTheFile) {
  ASSERT_TRUE(store->createKey("process", "status", "k", "v"));
  auto held = store->getDB("process");
  ASSERT_TRUE(held);
  ASSERT_TRUE(deleteDatabase(*store, "process"));
  EXPECT_FALSE(store->isOpen("process"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/dbs/process.db"));
  // A task still holding the old handle gets a clear error.
  auto st = (*held)->view([](Tx&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database not open");
  // The next use starts from an empty file.
  EXPECT_EQ(*store->getBucketNames("process"), Keys{});
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/dbs/process.db"));

  // deleteDB on a database that is not open does nothing.
  deleteDB(*store, "never");
  EXPECT_FALSE(store->isOpen("never"));
}

// A deletion waits for the transactions running on the database; one of them using the store
// meanwhile must neither hang nor reopen the old file.
TEST_F(StoreBackupTest, DeletionWaitsForRunningTransactionWithoutBlockingTheTable) {
  ASSERT_TRUE(store->createKey("busy", "b", "k", "v"));
  ASSERT_TRUE(store->createKey("other", "b", "k", "o"));
  std::atomic<bool> inView{false};
  std::optional<Status> deleted;
  std::atomic<bool> deleteDone{false};
  std::string otherSeen, sameDbError;
  std::jthread deleter;
  ASSERT_TRUE(db("busy").view([&](Tx& tx) -> Status {
    inView = true;
    deleter = std::jthread([&] {
      deleted = deleteDatabase(*store, "busy");
      deleteDone = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store->isOpen("busy") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(store->isOpen("busy"));
    otherSeen = store->getKey("other", "b", "k");
    auto again = store->getDB("busy");
    if (!again) sameDbError = again.error().message;
    EXPECT_EQ(*tx.bucket("b")->get("k"), "v");  // the snapshot is still readable
    EXPECT_FALSE(deleteDone.load());
    return {};
  }));
  deleter.join();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(otherSeen, "o");
  EXPECT_EQ(sameDbError, "database not open");
  EXPECT_EQ(store->getKey("busy", "b", "k"), "");  // a new, empty file
}

TEST_F(StoreBackupTest, ScheduledBackupPrunesByHours) {
  clock.set(std::chrono::system_clock::now());
  ASSERT_TRUE(store->createKey("discovery", "setting", "key", "k"));
  ASSERT_TRUE(store->createKey("metrics", "uptime", "uptime", "1"));
  std::filesystem::create_directories(backupDir(dir));
  struct Old {
    std::string name;
    std::chrono::hours age;
    bool kept;
  };
  const std::vector<Old> olds = {
      {"discovery_old.db", std::chrono::hours(24 * 8), false},
      {"process_old.db", std::chrono::hours(24 * 8), false},
      {"metrics_recent.db", std::chrono::hours(24 * 6), true},
      {"system_edge.db", std::chrono::hours(167), true},
  };
  for (const auto& o : olds) {
    std::ofstream(backupDir(dir) + "/" + o.name) << "x";
    setMtime(backupDir(dir) + "/" + o.name, clock.now() - o.age);
  }
  backupLocalKVStore(*store, 168);
  Keys left = listDir(backupDir(dir));
  for (const auto& o : olds)
    EXPECT_EQ(std::find(left.begin(), left.end(), o.name) != left.end(), o.kept) << o.name;
  EXPECT_EQ(left.size(), 4u);  // two kept plus the two new backups
  EXPECT_TRUE(log.has(Level::Debug, "backupLocalKVStore - Backup local KV Store done"));
  EXPECT_TRUE(log.has(Level::Debug, "done deleting file " + backupDir(dir) + "/process_old.db"));
  bool timing = false;
  for (const auto& l : log.lines())
    timing = timing || l.find("initstart - ==> backupLocalKVStore took ") != std::string::npos;
  EXPECT_TRUE(timing);

  // With 0 hours every file goes, the fresh backups included.
  clock.set(std::chrono::system_clock::now() + std::chrono::seconds(1));
  backupLocalKVStore(*store, 0);
  EXPECT_EQ(listDir(backupDir(dir)), Keys{});
}

TEST_F(StoreBackupTest, FailedScheduledBackupPrunesNothing) {
  clock.set(std::chrono::system_clock::now());
  ASSERT_TRUE(store->createKey("discovery", "setting", "key", "k"));  // no "metrics" file
  std::filesystem::create_directories(backupDir(dir));
  std::ofstream(backupDir(dir) + "/discovery_old.db") << "x";
  setMtime(backupDir(dir) + "/discovery_old.db", clock.now() - std::chrono::hours(24 * 30));
  backupLocalKVStore(*store, 168);
  EXPECT_TRUE(log.has(Level::Error, "backupLocalKVStore - Backup local KV Store error"));
  EXPECT_TRUE(std::filesystem::exists(backupDir(dir) + "/discovery_old.db"));
}

TEST_F(StoreBackupTest, LayoutCreatesStartingBucketsAndKeepsContents) {
  layout::createStoreBuckets(*store);
  const std::vector<std::pair<std::string, Keys>> want = {
      {"discovery", {"cron", "jwt", "setting", "user"}},
      {"metrics", {"cpu", "loadavg", "memory", "uptime"}},
      {"process", {"baseline", "change", "perf", "status"}},
      {"system", {"change", "perf", "status"}},
  };
  for (const auto& [name, buckets] : want) EXPECT_EQ(*store->getBucketNames(name), buckets) << name;

  ASSERT_TRUE(store->createKey("discovery", "user", "admin", "rec"));
  ASSERT_TRUE(store->createKey("process", "perf", "1", "s"));
  ASSERT_TRUE(store->createKey("system", "status", "cpu", "OK"));
  ASSERT_TRUE(store->createKey("process", "other", "k", "kept"));
  layout::createStoreBuckets(*store);  // a second start keeps everything
  EXPECT_EQ(store->getKey("discovery", "user", "admin"), "rec");
  EXPECT_EQ(store->getKey("process", "perf", "1"), "s");

  layout::reinitEvaluationHistory(*store);
  EXPECT_EQ(*store->getNumberKeysInBucket("process", "perf"), 0);
  EXPECT_EQ(*store->getNumberKeysInBucket("system", "status"), 0);
  EXPECT_EQ(store->getKey("process", "other", "k"), "kept");
  EXPECT_EQ(store->getKey("discovery", "user", "admin"), "rec");
  EXPECT_EQ(*store->getBucketNames("process"),
            (Keys{"baseline", "change", "other", "perf", "status"}));
  EXPECT_EQ(*store->getBucketNames("system"), (Keys{"change", "perf", "status"}));
}

}  // namespace
}  // namespace ardentis::store::testing
