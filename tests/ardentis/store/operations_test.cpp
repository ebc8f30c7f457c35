// The generic operations on real database files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixture.h"

namespace ardentis::store::testing {
namespace {

using Map = std::map<std::string, std::string>;

// GoogleTest builds a new fixture for each test, so every test starts with an empty dbs/ directory
// and can reuse names such as "t" without meeting leftovers.
class StoreOperationsTest : public StoreTest {
 protected:
  // Seeds database "t": bucket "b" with plain keys and one nested bucket "nested" holding a key.
  void seed(const Map& values) {
    // ASSERT_TRUE needs a void function and returns from seed alone, so a failed seed marks the
    // test as failed but does not stop its body.
    for (const auto& [k, v] : values) ASSERT_TRUE(store->createKey("t", "b", k, v));
    // The nested bucket needs a two-part path, so it goes through a transaction of its own. db()
    // also puts a handle in the fixture's handles, which keeps the Database object for "t" alive
    // until the test ends.
    ASSERT_TRUE(db("t").update([](Tx& tx) -> Status {
      auto n = tx.createBucketIfMissing(std::vector<std::string>{"b", "nested"});
      if (!n) return std::unexpected(n.error());
      return n->put("inner", "x");
    }));
  }
};

TEST_F(StoreOperationsTest, GetDBSharesOneHandleAndOpensOnce) {
  auto a = store->getDB("one");
  auto b = store->getDB("one");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  // A count of exactly one shows that the second getDB took the open entry. The trailing newline
  // belongs to the message, because count compares the whole logged text.
  EXPECT_EQ(log.count(Level::Debug, "Opening KV store " + dir.path() + "/dbs/one.db\n"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/dbs/one.db"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/dbs/one.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kDatabaseFileMode);
}

// No child of the agent may inherit a store file: every descriptor the store holds on it (the
// data file, its lock file) is close-on-exec.
TEST_F(StoreOperationsTest, EveryDescriptorOnAStoreFileIsCloseOnExec) {
  // Writing a key forces the database open, so its descriptors exist before the scan.
  ASSERT_TRUE(store->createKey("t", "b", "k", "v"));
  int onStore = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // /proc/self/fd also lists descriptors that have nothing to do with the store, the one of this
    // directory scan among them, and a link may fail to resolve. Only targets below dbs/ count.
    if (ec || !target.starts_with(dir.path() + "/dbs/")) continue;
    ++onStore;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // Without this lower bound the test would pass when the scan matched nothing. Two stands for the
  // data file and its lock file.
  EXPECT_GE(onStore, 2);
}

TEST_F(StoreOperationsTest, StoredKeySizeMatchesWhatLmdbTakes) {
  // Bucket path {"b", <name>} and key "k": 3 + (n + 2) + 3 bytes, plus one per NUL in the name.
  struct Case {
    std::string name;
    // Worked out by hand: 503 characters give 3 + 505 + 3 = 511, and 504 give 512. The third name
    // has 3 + 499 = 502 bytes, one of them NUL, so 3 + 504 + 3 + 1 = 511.
    size_t size;
  } cases[] = {{std::string(503, 'n'), 511},
               {std::string(504, 'n'), 512},
               // Appended rather than added with `+`: g++ 12 at -O1 with ThreadSanitizer takes the
               // latter for an out-of-bounds copy.
               {std::string("a\0b", 3).append(499, 'n'), 511}};
  for (const auto& c : cases) {
    ASSERT_EQ(storedKeySize({"b", c.name, "k"}), c.size);
    // An error from creating the bucket or from the put comes out through the same status, so the
    // check below holds whichever step meets the limit.
    auto st = db("t").update([&](Tx& tx) -> Status {
      auto b = tx.createBucketIfMissing(std::vector<std::string>{"b", c.name});
      if (!b) return std::unexpected(b.error());
      return b->put("k", "v");
    });
    // The real database must agree with the constant: a size up to kMaxKeySize has to be stored, a
    // larger one has to fail. Changing storedKeySize or the limit alone breaks one of the
    // branches.
    if (c.size <= kMaxKeySize) {
      EXPECT_TRUE(st.has_value()) << c.size << " " << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.size;
      EXPECT_EQ(st.error().message, "key too large");
    }
  }
}

TEST_F(StoreOperationsTest, GetDBRefusesNamesLeavingTheDirectory) {
  // The last name is built with an explicit length, since a plain literal would end at the NUL and
  // become the valid name "a". "a..b" has no separator and is refused all the same.
  for (const std::string& name :
       std::vector<std::string>{"", "../x", "a/b", "..", "a..b", std::string("a\0b", 3)}) {
    auto h = store->getDB(name);
    ASSERT_FALSE(h) << name;
    EXPECT_TRUE(h.error().message.starts_with("invalid database name")) << h.error().message;
    EXPECT_FALSE(store->createKey(name, "b", "k", "v"));
  }
  // Seen from dbs/, the name "../x" would have put its file here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x.db"));
}

TEST_F(StoreOperationsTest, GetDBFailureLeavesNoEntryAndRetries) {
  // With dbs/ gone there is no place to create the file, which makes the open fail.
  std::filesystem::remove_all(dir.path() + "/dbs");
  auto h = store->getDB("late");
  ASSERT_FALSE(h);
  EXPECT_FALSE(store->isOpen("late"));
  // getKey has no error channel and turns the failed open into an empty string, while
  // getBucketNames below passes the error on.
  EXPECT_EQ(store->getKey("late", "b", "k"), "");
  auto names = store->getBucketNames("late");
  EXPECT_FALSE(names);
  std::filesystem::create_directories(dir.path() + "/dbs");
  // The same name opens once the directory is back, so an earlier failure must not be remembered
  // for it.
  EXPECT_TRUE(store->getDB("late"));
}

TEST_F(StoreOperationsTest, IdleDatabaseIsClosedAndReopenedTransparently) {
  ASSERT_TRUE(store->createKey("idle", "b", "k", "v"));
  ASSERT_TRUE(store->getDB("busy"));
  clock.advance(std::chrono::minutes(4));
  ASSERT_TRUE(store->getDB("busy"));  // refreshes busy only
  clock.advance(std::chrono::minutes(1));
  // At this point "idle" was last used five minutes ago and "busy" one minute ago. An idle time
  // exactly equal to the limit already closes the database.
  store->closeIdleDBs(std::chrono::minutes(5));
  EXPECT_FALSE(store->isOpen("idle"));
  EXPECT_TRUE(store->isOpen("busy"));
  EXPECT_TRUE(log.has(Level::Debug, "Closing idle KV store idle\n"));
  EXPECT_FALSE(log.has(Level::Debug, "Closing idle KV store busy\n"));
  // The read reopens the file by itself, and the value written before the close is still there.
  EXPECT_EQ(store->getKey("idle", "b", "k"), "v");
  EXPECT_TRUE(store->isOpen("idle"));
}

TEST_F(StoreOperationsTest, ClosedHandleFailsWithDatabaseNotOpen) {
  auto h = store->getDB("gone");
  ASSERT_TRUE(h);
  // The test still holds h, so closeDB closes the database under a living handle. The shared
  // pointer keeps the object valid, and its transactions then report an error.
  store->closeDB("gone");
  EXPECT_FALSE(store->isOpen("gone"));
  auto st = (*h)->view([](Tx&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database not open");
}

TEST_F(StoreOperationsTest, IdleCloserThreadClosesOnItsTick) {
  ASSERT_TRUE(store->getDB("ticked"));
  // Two clocks are at work: idleness is measured on the fake clock, moved here by an hour, while
  // the closer thread ticks in real time. The wait below therefore uses steady_clock.
  clock.advance(std::chrono::hours(1));
  store->startIdleCloser(std::chrono::milliseconds(20));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop ends as soon as the database is closed; the 30 seconds are only spent when the closer
  // does not work.
  while (store->isOpen("ticked") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(store->isOpen("ticked"));
  // Destroying the store stops the closer promptly (the test would hang otherwise).
  store.reset();
}

TEST_F(StoreOperationsTest, CreateBucketKeepsExistingContents) {
  ASSERT_TRUE(store->createKey("t", "b", "k", "v"));
  ASSERT_TRUE(store->createBucket("t", "b"));
  EXPECT_EQ(store->getKey("t", "b", "k"), "v");
  ASSERT_TRUE(store->createBucket("t", "a"));
  // "b" was created first, yet "a" is listed first: names come back sorted, not in order of
  // creation.
  EXPECT_EQ(*store->getBucketNames("t"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreOperationsTest, DeleteBucketRemovesSubtreeAndReportsMissing) {
  seed({{"k", "v"}});
  // A neighbouring bucket with the same key shows that the delete stays inside "b".
  ASSERT_TRUE(store->createKey("t", "c", "k", "other"));
  ASSERT_TRUE(store->deleteBucket("t", "b"));
  EXPECT_EQ(*store->getBucketNames("t"), std::vector<std::string>{"c"});
  auto st = store->deleteBucket("t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "bucket not found");
  // Recreated, it is empty: nothing of the old subtree came back.
  ASSERT_TRUE(store->createBucket("t", "b"));
  EXPECT_EQ(*store->getNumberKeysInBucket("t", "b"), 0);
  EXPECT_EQ(store->getKey("t", "c", "k"), "other");
}

TEST_F(StoreOperationsTest, CreateKeyCreatesBucketUpdateKeyDoesNot) {
  ASSERT_TRUE(store->createKey("t", "new", "k", "v1"));
  EXPECT_EQ(store->getKey("t", "new", "k"), "v1");
  ASSERT_TRUE(store->createKey("t", "new", "k", "v2"));
  EXPECT_EQ(store->getKey("t", "new", "k"), "v2");
  ASSERT_TRUE(store->updateKey("t", "new", "k", "v3"));
  EXPECT_EQ(store->getKey("t", "new", "k"), "v3");

  // Updating in a missing bucket reports success but writes nothing, so a caller cannot tell from
  // the status. The bucket list below proves that none was created.
  ASSERT_TRUE(store->updateKey("t", "missing", "k", "v"));
  EXPECT_EQ(*store->getBucketNames("t"), std::vector<std::string>{"new"});
}

TEST_F(StoreOperationsTest, StoreErrorsRollBack) {
  seed({{"k", "v"}});
  struct Case {
    const char* what;
    // The operations are stored as callables so that each runs inside the loop, directly before
    // the checks on its effect.
    std::function<Status()> op;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty key", [&] { return store->createKey("t", "b", "", "v"); }, "key required"},
      {"put over nested bucket", [&] { return store->createKey("t", "b", "nested", "v"); },
       "incompatible value"},
      {"update of nested bucket", [&] { return store->updateKey("t", "b", "nested", "v"); },
       "incompatible value"},
      {"delete of nested bucket", [&] { return store->deleteKey("t", "b", "nested"); },
       "incompatible value"},
      {"deleteKeys second is nested",
       [&] {
         // "k" is a valid key named before the failing one, so its survival shows that the whole
         // list is deleted in one transaction or not at all.
         return store->deleteKeys("t", "b", {"k", "nested"});
       },
       "incompatible value"},
      {"deleteAllKeys meets nested", [&] { return store->deleteAllKeys("t", "b"); },
       "incompatible value"},
  };
  // All cases share one database, so each must leave it as seeded for the next: "k" still holds
  // "v", and the count is 2 because "nested" counts as an entry.
  for (const auto& c : cases) {
    auto st = c.op();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, c.error) << c.what;
    EXPECT_EQ(store->getKey("t", "b", "k"), "v") << c.what;
    EXPECT_EQ(*store->getNumberKeysInBucket("t", "b"), 2) << c.what;
  }
}

TEST_F(StoreOperationsTest, DeletesLogAndTolerateMissing) {
  seed({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_TRUE(store->deleteKey("t", "b", "a"));
  EXPECT_TRUE(log.has(Level::Debug, " key: a deleted"));
  ASSERT_TRUE(store->deleteKey("t", "b", "nosuch"));
  ASSERT_TRUE(store->deleteKey("t", "nobucket", "a"));
  ASSERT_TRUE(store->deleteKeys("t", "b", {"b", "zz"}));
  EXPECT_TRUE(log.has(Level::Debug, " key: b deleted"));
  // "zz" never existed but is logged as deleted: the line records the request, not a change.
  EXPECT_TRUE(log.has(Level::Debug, " key: zz deleted"));
  EXPECT_EQ(*store->getKeysFromDatabase("t", "b"), (std::vector<std::string>{"c", "nested"}));
  ASSERT_TRUE(store->deleteAllKeys("t", "nobucket"));
  // A bucket without nested ones is needed here, because deleteAllKeys fails on "b" with
  // "incompatible value".
  ASSERT_TRUE(store->createKey("t", "plain", "x", "1"));
  ASSERT_TRUE(store->createKey("t", "plain", "y", "2"));
  ASSERT_TRUE(store->deleteAllKeys("t", "plain"));
  // A count of 0 instead of an error shows that the emptied bucket itself remains.
  EXPECT_EQ(*store->getNumberKeysInBucket("t", "plain"), 0);
}

TEST_F(StoreOperationsTest, GetThisKeyAndGetKey) {
  seed({{"k", "v"}});
  EXPECT_EQ(*store->getThisKey("t", "b", "k"), "v");
  // A missing key, a missing bucket and a nested bucket's name all give a successful empty string,
  // so the result does not tell them apart from an empty value.
  EXPECT_EQ(*store->getThisKey("t", "b", "nosuch"), "");
  EXPECT_EQ(*store->getThisKey("t", "nobucket", "k"), "");
  EXPECT_EQ(*store->getThisKey("t", "b", "nested"), "");
  EXPECT_EQ(store->getKey("t", "b", "k"), "v");
  EXPECT_EQ(store->getKey("../bad", "b", "k"), "");
}

TEST_F(StoreOperationsTest, GetAllValues) {
  ASSERT_TRUE(store->createKey("t", "docs", "k2", R"({"n":2})"));
  ASSERT_TRUE(store->createKey("t", "docs", "k1", R"({"n":1})"));
  // The values are joined as raw text in key order, so k1 comes first although it was written
  // second. Nothing is quoted or parsed, and the output is valid JSON only if each value is.
  EXPECT_EQ(*store->getAllValues("t", "docs"), R"([{"n":1},{"n":2}])");
  EXPECT_EQ(*store->getAllValues("t", "missing"), "[]");
  ASSERT_TRUE(store->createBucket("t", "empty"));
  EXPECT_EQ(*store->getAllValues("t", "empty"), "[]");
  seed({{"a", "1"}, {"z", "2"}});
  EXPECT_EQ(*store->getAllValues("t", "b"), "[1,,2]");  // the nested bucket gives an empty element
}

TEST_F(StoreOperationsTest, GetFromDatabase) {
  seed({{"x", "1"}, {"w", "0"}});
  // Keys that are not found are left out of the map instead of appearing with an empty value.
  EXPECT_EQ(*store->getFromDatabase("t", "b", {"x", "y"}), (Map{{"x", "1"}}));
  EXPECT_EQ(*store->getFromDatabase("t", "b", {"nested"}), Map{});
  // An empty key list means the whole bucket. "nested" is left out here, unlike in the counts and
  // key lists.
  EXPECT_EQ(*store->getFromDatabase("t", "b", {}), (Map{{"w", "0"}, {"x", "1"}}));
  auto missing = store->getFromDatabase("t", "nobucket", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Bucket does not exist");
}

TEST_F(StoreOperationsTest, CountsAndKeyListsIncludeNestedBuckets) {
  seed({{"a", "1"}, {"z", "2"}});
  EXPECT_EQ(*store->getNumberKeysInBucket("t", "b"), 3);
  EXPECT_TRUE(log.has(Level::Debug, "Found 3 keys in bucket 'b' in db 't'"));
  EXPECT_EQ(*store->getKeysFromDatabase("t", "b"), (std::vector<std::string>{"a", "nested", "z"}));

  auto n = store->getNumberKeysInBucket("t", "nobucket");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "Bucket does not exist");
  // The count line is logged with 0 even though the call returns an error.
  EXPECT_TRUE(log.has(Level::Debug, "Found 0 keys in bucket 'nobucket' in db 't'"));
  auto keys = store->getKeysFromDatabase("t", "nobucket");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "Bucket does not exist");
}

TEST_F(StoreOperationsTest, DbHasKeyAndDbOtherHasKey) {
  // The key sits in three ordinary buckets, so the cases below can show which match wins.
  for (const char* b : {"c", "a", "b"}) ASSERT_TRUE(store->createKey("h", b, "key", b));
  ASSERT_TRUE(store->createKey("h", "zSTATUS", "key", "s"));
  ASSERT_TRUE(store->createKey("h", "only", "solo", "1"));
  ASSERT_TRUE(store->createKey("h", "STATUSonly", "hidden", "1"));
  ASSERT_TRUE(db("h").update([](Tx& tx) -> Status {
    auto n = tx.createBucketIfMissing(std::vector<std::string>{"deep", "inner"});
    if (!n) return std::unexpected(n.error());
    return n->put("deepkey", "1");
  }));

  struct Case {
    std::string bucket;  // empty: dbHasKey
    std::string key;
    std::string wantBucket;
    std::string wantFlag;
  };
  // Among several matches the last bucket in name order wins: "c" out of a, b and c, and "b" once
  // "c" is excluded. "zSTATUS" sorts later still but is skipped, as is "STATUSonly", so STATUS
  // counts at either end of the name.
  std::vector<Case> cases = {
      {"", "key", "c", "true"},
      {"", "solo", "only", "true"},
      {"", "hidden", "", "false"},   // only in a STATUS bucket
      {"", "deepkey", "", "false"},  // only in a nested bucket
      {"", "inner", "", "false"},    // names a nested bucket, not a value
      {"", "nosuch", "", "false"},
      {"c", "key", "b", "true"},
      {"only", "solo", "No bucket", "false"},
      {"a", "nosuch", "No bucket", "false"},
      {"a", "hidden", "No bucket", "false"},
  };
  for (const auto& c : cases) {
    // The two calls report a miss differently: dbHasKey leaves the bucket empty, dbOtherHasKey
    // returns the text "No bucket". The flag is a string in both.
    auto r =
        c.bucket.empty() ? store->dbHasKey("h", c.key) : store->dbOtherHasKey("h", c.bucket, c.key);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->bucket, c.wantBucket) << c.bucket << "/" << c.key;
    EXPECT_EQ(r->doesHaveKey, c.wantFlag) << c.bucket << "/" << c.key;
  }
  // An invalid database name is an error, not a "false" answer.
  EXPECT_FALSE(store->dbHasKey("a/b", "key"));
  EXPECT_FALSE(store->dbOtherHasKey("a/b", "x", "key"));
}

TEST_F(StoreOperationsTest, PurgeWithCursorBoundsAndBadKeys) {
  // The reference stays valid because db() keeps the shared handle in the fixture.
  Database& d = db("p");
  ASSERT_TRUE(d.update([](Tx& tx) -> Status {
    auto b = tx.createBucketIfMissing(std::vector<std::string>{"perf", "proc", "cpu"});
    if (!b) return std::unexpected(b.error());
    for (const char* k : {"1700000000000", "1700000100000", "abc", "1700000200000", "-5"})
      if (auto st = b->put(k, "s"); !st) return st;
    return {};
  }));
  ASSERT_TRUE(d.update([&](Tx& tx) -> Status {
    // The purge returns no status, so its findings show only in the log, and its deletes are
    // committed by the surrounding update.
    purgeWithCursor(tx, log.logger, "perf", {"proc", "cpu"}, 1700000100000);
    return {};
  }));
  std::vector<std::string> keys;
  // Reading in a second transaction checks what was really committed.
  ASSERT_TRUE(d.view([&](Tx& tx) -> Status {
    auto b = tx.bucket(std::vector<std::string>{"perf", "proc", "cpu"});
    Cursor c = b->cursor();
    for (auto e = c.first(); e; e = c.next()) keys.push_back(e->key);
    return {};
  }));
  // The bound is exclusive: 1700000100000 equals it and stays, 1700000000000 is below it and goes.
  // "-5" is a valid number below the bound and goes too, while "abc" cannot be parsed and is kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"1700000100000", "1700000200000", "abc"}));
  EXPECT_TRUE(log.has(Level::Trace, "purgeWithCursor - [perf][[proc cpu]]"));
  EXPECT_TRUE(
      log.has(Level::Error,
              "purgeWithCursor - error parsing key 'abc' to int64: strconv.ParseInt: parsing "
              "\"abc\": invalid syntax"));
  EXPECT_TRUE(log.has(
      Level::Trace, "purgeWithCursor - deleting key '1700000000000' in bucket [perf][[proc cpu]]"));
  EXPECT_TRUE(
      log.has(Level::Trace, "purgeWithCursor - deleting key '-5' in bucket [perf][[proc cpu]]"));

  // Missing buckets only cause warnings and the update still succeeds, so a purge can run before
  // any data exists. The two calls cover a missing sub-bucket and a missing parent, which are
  // worded differently.
  ASSERT_TRUE(d.update([&](Tx& tx) -> Status {
    purgeWithCursor(tx, log.logger, "perf", {"proc", "nosuch"}, 1800000000000);
    purgeWithCursor(tx, log.logger, "nosuch", {}, 1800000000000);
    return {};
  }));
  EXPECT_TRUE(log.has(Level::Warning, "purgeWithCursor - sub-bucket 'nosuch' does not exist"));
  EXPECT_TRUE(log.has(Level::Warning, "purgeWithCursor - parent bucket 'nosuch' does not exist"));
}

}  // namespace
}  // namespace ardentis::store::testing
