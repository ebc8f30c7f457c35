// Transactions: isolation, rollback, map growth, copies, concurrency and crash safety.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace ardentis::store::testing {
namespace {

using Keys = std::vector<std::string>;

// Writes the half-open range [from, to), so the ranges 0 to 20000 and 20000 to 20100 used below
// meet without overlap. Keys are padded to eight digits: 19999 is stored as "00019999".
Status putAll(Tx& tx, const std::string& bucket, int from, int to, const std::string& value) {
  auto b = tx.createBucketIfMissing(bucket);
  if (!b) return std::unexpected(b.error());
  // The first failed put ends the loop, and callers return it from their callback so that the
  // transaction fails with it.
  for (int i = from; i < to; ++i)
    if (auto st = b->put(fmt::format("{:08d}", i), value); !st) return st;
  return {};
}

class TransactionTest : public StoreTest {};

TEST_F(TransactionTest, ReadInsideWriteOnSameThreadSeesOnlyCommittedData) {
  Database& d = db("iso");
  ASSERT_TRUE(store->createKey("iso", "b", "old", "1"));
  std::optional<std::string> seenNew, seenOld;
  ASSERT_TRUE(d.update([&](Tx& tx) -> Status {
    // Both puts stay pending until the outer callback returns, which leaves one new key and one
    // changed key for the reads below to miss.
    if (auto st = tx.bucket("b")->put("new", "2"); !st) return st;
    if (auto st = tx.bucket("b")->put("old", "changed"); !st) return st;
    // The generic operations open their own read transactions, on this very thread.
    seenOld = store->getKey("iso", "b", "old");
    // This view starts while the update is still open on the same thread. It reads through rtx,
    // not tx, so the pending put of "new" must not show.
    return d.view([&](Tx& rtx) -> Status {
      seenNew = rtx.bucket("b")->get("new");
      return {};
    });
  }));
  EXPECT_EQ(seenOld, "1");
  EXPECT_FALSE(seenNew.has_value());
  // The same key is readable once update has returned, so the earlier miss came from isolation and
  // not from a lost write.
  EXPECT_EQ(store->getKey("iso", "b", "new"), "2");
}

TEST_F(TransactionTest, ErrorRollsBackEveryWrite) {
  Database& d = db("rb");
  ASSERT_TRUE(store->createKey("rb", "keep", "k", "v"));
  auto st = d.update([](Tx& tx) -> Status {
    // The callback creates one bucket and deletes another, so the rollback has to undo an addition
    // as well as a removal.
    if (auto s = putAll(tx, "new", 0, 100, "x"); !s) return s;
    if (auto s = tx.deleteBucket("keep"); !s) return s;
    // Returning an error is what discards the writes. The caller must get this same message back
    // from update.
    return std::unexpected(Error{"caller gave up"});
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "caller gave up");
  EXPECT_EQ(*store->getBucketNames("rb"), Keys{"keep"});
  EXPECT_EQ(store->getKey("rb", "keep", "k"), "v");
}

TEST_F(TransactionTest, NestedUpdateOnSameThreadFailsInsteadOfHanging) {
  Database& d = db("nest");
  Status inner;
  ASSERT_TRUE(d.update([&](Tx& tx) -> Status {
    // createKey needs its own write transaction on "nest", which this thread already holds, so it
    // must fail rather than wait for itself. The result is stored, not returned, because returning
    // it would also fail the outer transaction.
    inner = store->createKey("nest", "b", "k", "v");
    return putAll(tx, "outer", 0, 1, "x");
  }));
  ASSERT_FALSE(inner);
  EXPECT_EQ(store->getKey("nest", "outer", "00000000"), "x");
  // Other databases are not affected.
  ASSERT_TRUE(d.update([&](Tx&) -> Status { return store->createKey("other", "b", "k", "v"); }));
}

TEST_F(TransactionTest, FullMapGrowsAndLosesNoWrite) {
  // 20,000 values of 1,000 bytes cannot fit in 1 MiB, so the big transaction is bound to fill the
  // map.
  store->setInitialMapSize(size_t{1} << 20);  // 1 MiB
  Database& d = db("grow");
  ASSERT_TRUE(store->createKey("grow", "small", "k", "v"));
  int runs = 0;
  const std::string value(1000, 'v');
  // About 20 MiB in one transaction, plus a write after growth: nothing may be lost.
  ASSERT_TRUE(d.update([&](Tx& tx) -> Status {
    // A transaction that fills the map is run again after growth, so the callback may run more
    // than once. Repeating putAll is harmless as it writes the same keys and values, but the
    // counter keeps rising.
    ++runs;
    return putAll(tx, "big", 0, 20000, value);
  }));
  EXPECT_GT(runs, 1);
  ASSERT_TRUE(d.batch([&](Tx& tx) -> Status { return putAll(tx, "big", 20000, 20100, value); }));
  EXPECT_EQ(*store->getNumberKeysInBucket("grow", "big"), 20100);
  // The file holds it all after a close and reopen.
  store->closeDB("grow");
  EXPECT_EQ(*store->getNumberKeysInBucket("grow", "big"), 20100);
  // "00019999" is the last key of the transaction that outgrew the map.
  EXPECT_EQ(store->getKey("grow", "big", "00019999"), value);
  EXPECT_EQ(store->getKey("grow", "small", "k"), "v");
}

TEST_F(TransactionTest, CopyShowsWhatTheTransactionSees) {
  Database& d = db("src");
  ASSERT_TRUE(store->createKey("src", "b", "k", "v"));
  ASSERT_TRUE(d.update([](Tx& tx) -> Status {
    // A list of names is a path: "nested" is a bucket inside "b".
    return tx.createBucketIfMissing(Keys{"b", "nested"})->put("n", "1");
  }));
  // The copies go into the dbs directory with a .db suffix, so that the store can open them below
  // by the names "copy1" and "copy2".
  std::string copy1 = dir.path() + "/dbs/copy1.db";
  std::string copy2 = dir.path() + "/dbs/copy2.db";
  ASSERT_TRUE(d.view([&](Tx& tx) { return tx.copyTo(copy1, 0600); }));
  ASSERT_TRUE(d.update([&](Tx& tx) -> Status {
    if (auto st = tx.bucket("b")->put("uncommitted", "u"); !st) return st;
    // The copy is taken before the commit, so copy2 must include the pending "uncommitted" key.
    return tx.copyTo(copy2, 0640);
  }));
  struct stat st {};
  ASSERT_EQ(::stat(copy2.c_str(), &st), 0);
  // st_mode also holds the file type, and the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Checked before the store first opens copy2, so the result speaks for the copying alone.
  EXPECT_FALSE(std::filesystem::exists(copy2 + "-lock"));
  // The name of a nested bucket is listed among the keys of its parent.
  EXPECT_EQ(*store->getKeysFromDatabase("copy1", "b"), (Keys{"k", "nested"}));
  EXPECT_EQ(*store->getKeysFromDatabase("copy2", "b"), (Keys{"k", "nested", "uncommitted"}));
  auto n = store->getDB("copy1");
  ASSERT_TRUE((*n)->view([](Tx& tx) -> Status {
    EXPECT_EQ(tx.bucket(Keys{"b", "nested"})->get("n"), "1");
    return {};
  }));
}

// Many readers beside writers on one database, all through getDB. Every write transaction moves
// one unit between two keys of a bucket; readers must always see the sum unchanged.
TEST_F(TransactionTest, ReadersBesideWritersSeeConsistentSnapshots) {
  ASSERT_TRUE(db("conc").update([](Tx& tx) -> Status {
    auto b = tx.createBucketIfMissing("acct");
    if (!b) return std::unexpected(b.error());
    if (auto st = b->put("a", "1000"); !st) return st;
    return b->put("b", "0");
  }));
  // Three writers with 60 moves each make 180 moves, so the balances must end at 820 and 180.
  constexpr int kWriters = 3, kReaders = 6, kMoves = 60;
  std::atomic<int> bad{0}, reads{0}, writeErrors{0};
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  // Each thread has its own slot, writers first and readers after them, so the vector needs no
  // lock while the threads run.
  std::vector<std::shared_ptr<Database>> seenHandles(kWriters + kReaders);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kMoves; ++i) {
        auto h = store->getDB("conc");
        if (!h) {
          ++writeErrors;
          continue;
        }
        seenHandles[w] = *h;
        auto st = (*h)->update([&](Tx& tx) -> Status {
          auto b = tx.bucket("acct");
          // Both balances are read inside the write transaction. If two writers could overlap
          // here, one move would be overwritten and "b" would end below 180.
          int a = std::stoi(*b->get("a")), bb = std::stoi(*b->get("b"));
          if (auto s = b->put("a", std::to_string(a - 1)); !s) return s;
          // Between the two balance puts the pending sum is 999, so a reader that saw uncommitted
          // data would raise bad.
          if (auto s = b->put("log" + std::to_string(w), std::to_string(i)); !s) return s;
          return b->put("b", std::to_string(bb + 1));
        });
        if (!st) ++writeErrors;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (!done.load()) {
        auto h = store->getDB("conc");
        if (!h) {
          ++bad;
          continue;
        }
        seenHandles[kWriters + r] = *h;
        (void)(*h)->view([&](Tx& tx) -> Status {
          auto b = tx.bucket("acct");
          if (std::stoi(*b->get("a")) + std::stoi(*b->get("b")) != 1000) ++bad;
          ++reads;
          return {};
        });
        (void)store->getAllValues("conc", "acct");
      }
    });
  }
  // The writers are joined first so that readers run beside all of the writes. done must be set
  // before clear(), whose jthread destructors join the readers, or their loops would never end.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(writeErrors.load(), 0);
  // Without at least one completed read, a zero in bad would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(store->getKey("conc", "acct", "b"), std::to_string(kWriters * kMoves));
  // All threads must have been given one shared Database, and the log line below must show a
  // single opening.
  for (const auto& h : seenHandles) EXPECT_EQ(h.get(), seenHandles[0].get());
  EXPECT_EQ(log.count(Level::Debug, "Opening KV store " + dir.path() + "/dbs/conc.db\n"), 1);
}

// A child process killed in the middle of its write loop leaves a database that opens and holds
// every transaction whose commit it reported.
TEST_F(TransactionTest, KilledWriterLosesNoCommittedTransaction) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The child builds its own logger, clock and store on the same directory and leaves through
    // _exit, so it never runs the fixture's teardown.
    Logger quiet;
    quiet.off();
    common::SystemClock clock;
    Store child(dir.path(), quiet, clock);
    auto h = child.getDB("crash");
    // Exit codes 2, 3 and 4 tell a failed open, transaction and pipe write apart. The parent
    // prints the wait status if the child ended by itself.
    if (!h) ::_exit(2);
    for (int i = 0;; ++i) {
      auto st = (*h)->update([&](Tx& tx) -> Status {
        auto b = tx.createBucketIfMissing(Keys{"perf", "proc"});
        if (!b) return std::unexpected(b.error());
        for (int j = 0; j < 50; ++j)
          if (auto s = b->put(fmt::format("{:08d}-{:02d}", i, j), std::string(200, 'x')); !s)
            return s;
        // The index is stored in the same transaction as its 50 rows, so the two can be checked
        // against each other after the kill.
        return tx.createBucketIfMissing("last")->put("i", std::to_string(i));
      });
      if (!st) ::_exit(3);
      // The index is sent only after update has succeeded, so each number in the pipe stands for a
      // committed transaction.
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // -1 means nothing was reported. The parent has closed its write end, so read meets end of file
  // once the child is gone instead of blocking.
  int last = -1, got;
  while (last < 40 && ::read(fds[0], &got, sizeof got) == sizeof got) last = got;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Commits reported after we stopped reading count too.
  while (::read(fds[0], &got, sizeof got) == sizeof got) last = got;
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(last, 40);

  auto stored = store->getThisKey("crash", "last", "i");
  ASSERT_TRUE(stored) << stored.error().message;
  int lastStored = std::stoi(*stored);
  // The stored index may be ahead of the reported one, since the kill can fall between a commit
  // and its pipe write.
  EXPECT_GE(lastStored, last);
  // Indices start at 0: a stored 40 means 41 transactions, hence 2050 rows. A partly applied
  // transaction would break this equality.
  int64_t want = static_cast<int64_t>(lastStored + 1) * 50;
  std::optional<int64_t> count;
  ASSERT_TRUE(db("crash").view([&](Tx& tx) -> Status {
    count = static_cast<int64_t>(tx.bucket(Keys{"perf", "proc"})->count());
    return {};
  }));
  EXPECT_EQ(count, want);
}

}  // namespace
}  // namespace ardentis::store::testing
