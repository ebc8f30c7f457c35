// Store throughput: walking a week of minute samples, the write transaction of one evaluation
// pass, point reads; the same walk over a SQLite table as a reference.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/clock.h"

namespace {

using ardentis::store::Database;
using ardentis::store::Status;
using ardentis::store::Store;
using ardentis::store::Tx;
using Keys = std::vector<std::string>;

// All benchmarks share one Env, whose store is filled with a week of samples for a process named
// proc when it is first needed. Reads walk or look up those samples through views. The write
// benchmarks use other buckets, proc0 to proc99 and the discovery database, so the sample count
// behind the read rates stays fixed. The SQLite benchmark loads the same keys and values into a
// table of its own, in the same directory.
constexpr int kSamples = 10080;  // a week of minutes
constexpr int64_t kStart = 1700000000000;

// Builds the JSON text for minute i. For i = 7 it gives value 7.25 and time 1700000420000, which
// is kStart plus 7 * 60000.
std::string sample(int i) {
  return R"({"value":)" + std::to_string(i % 100) + R"(.25,"status":"OK","time":)" +
         std::to_string(kStart + int64_t{i} * 60000) + "}";
}

struct Env {
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/dbs");
    logger.off();
    store = std::make_unique<Store>(dir, logger, clock);
    db = *store->getDB("process");
    (void)db->update([](Tx& tx) -> Status {
      auto b = tx.createBucketIfMissing(Keys{"perf", "proc", "cpu"});
      for (int i = 0; i < kSamples; ++i)
        if (auto st = b->put(std::to_string(kStart + int64_t{i} * 60000), sample(i)); !st)
          return st;
      return {};
    });
  }
  ~Env() {
    // The database handle is dropped before the store, and both before their files are deleted.
    db.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  ardentis::Logger logger;
  common::SystemClock clock;
  std::unique_ptr<Store> store;
  std::shared_ptr<Database> db;
};

// Created on the first call and kept until the program ends, so what one benchmark writes is still
// there for the next.
Env& env() {
  static Env e;
  return e;
}

void BM_WalkSamples(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    size_t bytes = 0;
    (void)e.db->view([&](Tx& tx) -> Status {
      auto c = tx.bucket(Keys{"perf", "proc", "cpu"})->cursor();
      // Adding up the value sizes makes the walk touch each entry's value; the loop ends when the
      // cursor returns an empty entry.
      for (auto en = c.first(); en; en = c.next()) bytes += en->value->size();
      return {};
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["entries/s"] =
      benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkSamples)->Unit(benchmark::kMillisecond);

void BM_WalkSamplesBackwardFromSeek(benchmark::State& state) {
  auto& e = env();
  // The confirmation/report pattern: seek into the range and step back over the last hour.
  for (auto _ : state) {
    int n = 0;
    (void)e.db->view([&](Tx& tx) -> Status {
      auto c = tx.bucket(Keys{"perf", "proc", "cpu"})->cursor();
      // Starts at the last entry and steps back over at most 60, one hour of minute samples.
      for (auto en = c.last(); en && n < 60; en = c.prev()) ++n;
      return {};
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkSamplesBackwardFromSeek)->Unit(benchmark::kMicrosecond);

void BM_SqliteWalkReference(benchmark::State& state) {
  auto& e = env();
  std::string path = e.dir + "/ref.sqlite";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // WITHOUT ROWID keeps the rows in the primary key's own tree, so a walk in key order needs no
  // second lookup per row.
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS perf(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  // One transaction for all inserts; otherwise SQLite would commit each row separately and the
  // setup would be very slow.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // The library may call this function several times on the same file. Replacing existing rows
  // lets the load repeat without key conflicts and keeps the table at 10,080 rows.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO perf VALUES(?,?)", -1, &ins, nullptr);
  for (int i = 0; i < kSamples; ++i) {
    std::string k = std::to_string(kStart + int64_t{i} * 60000), v = sample(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on strings that
    // die at the end of this pass.
    sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, v FROM perf ORDER BY k", -1, &sel, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      // Copies, as the store's cursor hands out owned texts.
      std::string k(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
      std::string v(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)));
      bytes += v.size() + k.size();
    }
    // Rewinds the finished query so the next iteration reads from the first row again.
    sqlite3_reset(sel);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  state.counters["entries/s"] =
      benchmark::Counter(double(kSamples) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteWalkReference)->Unit(benchmark::kMillisecond);

// One evaluation pass: 100 processes x 5 metrics, each a status record, a rewritten status
// timeline and a new performance sample, in one committed write transaction.
void BM_EvaluationPassWrite(benchmark::State& state) {
  auto& e = env();
  static const char* metrics[] = {"cpu", "mem", "swap", "iostatRead", "iostatWrite"};
  // Filler of 600 bytes: only the amount written matters here, not the content.
  const std::string timeline(600, 't');
  // Starts just past the seeded week, and each iteration moves on one minute, so every pass within
  // a run adds new sample keys.
  int64_t t = kStart + int64_t{kSamples} * 60000;
  for (auto _ : state) {
    t += 60000;
    auto st = e.db->update([&](Tx& tx) -> Status {
      for (int p = 0; p < 100; ++p) {
        std::string proc = "proc" + std::to_string(p);
        auto status = tx.createBucketIfMissing(Keys{"status", proc});
        if (!status) return std::unexpected(status.error());
        for (const char* m : metrics) {
          if (auto s = status->put(m, "OK"); !s) return s;
          auto change = tx.createBucketIfMissing(Keys{"change", proc, m});
          if (!change) return std::unexpected(change.error());
          if (auto s = change->put(proc, timeline); !s) return s;
          auto perf = tx.createBucketIfMissing(Keys{"perf", proc, m});
          if (!perf) return std::unexpected(perf.error());
          if (auto s = perf->put(std::to_string(t), sample(int(t % 1000))); !s) return s;
        }
      }
      return {};
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  // 100 processes * 5 metrics * 3 puts (status, change and perf) make 1,500 per pass.
  state.counters["puts/s"] =
      benchmark::Counter(1500.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluationPassWrite)->Unit(benchmark::kMillisecond);

void BM_PointReadsInOneView(benchmark::State& state) {
  auto& e = env();
  int i = 0;
  for (auto _ : state) {
    (void)e.db->view([&](Tx& tx) -> Status {
      auto b = tx.bucket(Keys{"perf", "proc", "cpu"});
      for (int j = 0; j < 1000; ++j) {
        // 7919 and 10,080 share no factor, so the steps jump around the week (0, 7919, 5758, 3597)
        // and reach every sample once before repeating. The index lives outside the timed loop, so
        // the next view carries on from there.
        i = (i + 7919) % kSamples;
        benchmark::DoNotOptimize(b->get(std::to_string(kStart + int64_t{i} * 60000)));
      }
      return {};
    });
  }
  state.counters["gets/s"] =
      benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointReadsInOneView)->Unit(benchmark::kMicrosecond);

// Unlike the point reads above, each get names the database, bucket and key again instead of
// reusing an open view and bucket.
void BM_GetThisKeyThroughTheTable(benchmark::State& state) {
  auto& e = env();
  (void)e.store->createKey("discovery", "setting", "key", std::string(64, 'a'));
  for (auto _ : state) benchmark::DoNotOptimize(e.store->getThisKey("discovery", "setting", "key"));
  state.counters["gets/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetThisKeyThroughTheTable)->Unit(benchmark::kMicrosecond);

void BM_SingleKeyUpdate(benchmark::State& state) {
  auto& e = env();
  int i = 0;
  for (auto _ : state) {
    // The key stays the same while the value changes on each call, so this measures overwriting
    // one entry, not a growing bucket.
    auto st = e.store->createKey("discovery", "cron", "discovery", std::to_string(++i));
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  state.counters["puts/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleKeyUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
