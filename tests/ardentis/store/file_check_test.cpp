// The check of a data file against its meta pages, and what the store does with a file that
// fails it: set aside, and replaced by the newest sound backup or a new database.
#include "ardentis/store/file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ardentis/store/backup.h"
#include "fixture.h"

namespace ardentis::store::testing {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

class FileCheckTest : public StoreTest {
 protected:
  // A real database with a few hundred pages, closed again.
  std::string makeDatabase(const std::string& name, int keys) {
    auto h = store->getDB(name);
    EXPECT_TRUE(h.has_value());
    EXPECT_TRUE((*h)->update([&](Tx& tx) -> Status {
      auto b = tx.createBucketIfMissing("perf");
      if (!b) return std::unexpected(b.error());
      for (int i = 0; i < keys; ++i)
        if (auto st = b->put("k" + std::to_string(i), std::string(300, 'x')); !st) return st;
      return {};
    }));
    h->reset();
    store->closeDB(name);
    return store->databasePath(name);
  }
  Keys damagedFiles() {
    Keys out;
    for (const auto& e : fs::directory_iterator(dir.path() + "/dbs"))
      if (e.path().filename().string().find(".damaged-") != std::string::npos)
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileCheckTest, MetaPagesAgainstTheFileSize) {
  const std::string good = makeDatabase("good", 2000);
  auto meta = checkDatabaseFile(good);
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  EXPECT_EQ(meta->pageSize, static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_GT(meta->lastPage, 100u);
  EXPECT_GE(meta->fileSize, (meta->lastPage + 1) * meta->pageSize);
  const uint64_t size = fs::file_size(good);

  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string error;  // empty: passes
  } cases[] = {
      {"half", [&](const std::string& p) { fs::resize_file(p, size / 2); },
       "cut short: " + std::to_string(size / 2) + " bytes, its meta page claims " +
           std::to_string((meta->lastPage + 1) * meta->pageSize)},
      {"hundred", [](const std::string& p) { fs::resize_file(p, 100); },
       "too short for its meta pages"},
      {"garbage",
       [&](const std::string& p) {
         std::mt19937 rng(7);
         std::string junk(size, '\0');
         for (auto& c : junk) c = static_cast<char>(rng());
         std::ofstream(p, std::ios::binary | std::ios::trunc) << junk;
       },
       "meta page 0 is not valid"},
      {"second meta",
       [&](const std::string& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(meta->pageSize + 16);
         f.write("\0\0\0\0\0\0\0\0", 8);
       },
       "meta page 1 is not valid"},
      {"empty", [](const std::string& p) { fs::resize_file(p, 0); }, ""},
      {"missing", [](const std::string& p) { fs::remove(p); }, ""},
      {"fifo",
       [](const std::string& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       "not a regular file"},
      {"grown", [&](const std::string& p) { fs::resize_file(p, size * 2); }, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/dbs/case.db";
    fs::remove(path);
    fs::copy_file(good, path);
    c.damage(path);
    auto r = checkDatabaseFile(path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST_F(FileCheckTest, DamagedFileIsSetAsideAndANewDatabaseTakesItsPlace) {
  clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(1714557005)));
  const std::string path = makeDatabase("process", 2000);
  auto meta = checkDatabaseFile(path);
  ASSERT_TRUE(meta.has_value());
  const uint64_t half = fs::file_size(path) / 2;
  fs::resize_file(path, half);

  // Mapping this file would end the process with SIGBUS at the first read past its end.
  auto fresh = store->getBucketNames("process");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(*fresh, Keys{});
  EXPECT_TRUE(store->createKey("process", "perf", "after", "1"));
  const std::string aside = path + ".damaged-" + backupTimeText(clock.now());
  EXPECT_EQ(damagedFiles(), Keys{"process.db.damaged-" + backupTimeText(clock.now())});
  EXPECT_TRUE(log.has(Level::Error, "getDB - the store file " + path + " is damaged (cut short: " +
                                        std::to_string(half) + " bytes, its meta page claims " +
                                        std::to_string((meta->lastPage + 1) * meta->pageSize) +
                                        "): moved aside to " + aside));
  EXPECT_EQ(fs::file_size(aside), half);
  EXPECT_TRUE(log.has(Level::Error,
                      "getDB - " + path + " starts as a new empty database: no usable backup"));

  // The same again in the same second: the earlier damaged file is kept.
  store->closeDB("process");
  fs::resize_file(path, 100);
  ASSERT_EQ(store->getBucketNames("process").value_or(Keys{"error"}), Keys{});
  EXPECT_EQ(damagedFiles().size(), 2u);
}

TEST_F(FileCheckTest, DamagedFileIsReplacedByTheNewestSoundBackup) {
  auto at = [](int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  };
  // A minute between backups, on both clocks (a backup within a second of another is that one).
  auto moveTo = [&](int64_t s) {
    clock.advance(std::chrono::minutes(1));
    clock.set(at(s));
  };
  ASSERT_TRUE(store->createKey("system", "status", "cpu", "first"));
  moveTo(1714557005);
  ASSERT_TRUE(backupDatabase(*store, "system"));
  ASSERT_TRUE(store->createKey("system", "status", "cpu", "second"));
  moveTo(1714557065);
  ASSERT_TRUE(backupDatabase(*store, "system"));
  ASSERT_TRUE(store->createKey("system", "status", "cpu", "third"));
  moveTo(1714557125);
  ASSERT_TRUE(backupDatabase(*store, "system"));
  // A backup of another database whose name starts the same way is no candidate.
  ASSERT_TRUE(store->createKey("system_x", "status", "cpu", "other"));
  moveTo(1714557185);
  ASSERT_TRUE(backupDatabase(*store, "system_x"));
  // The newest backup of "system" is itself cut short: the one before it is used.
  const std::string backups = dir.path() + "/dbs/backup/";
  const std::string newest = backups + "system_" + backupTimeText(at(1714557125)) + ".db";
  const std::string second = backups + "system_" + backupTimeText(at(1714557065)) + ".db";
  fs::resize_file(newest, 4096 + 100);

  store->closeDB("system");
  const std::string path = store->databasePath("system");
  fs::resize_file(path, 4096 + 200);
  EXPECT_EQ(store->getKey("system", "status", "cpu"), "second");
  EXPECT_TRUE(log.has(Level::Error, "getDB - " + path + " restored from the backup " + second));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kDatabaseFileMode);
  // The backup stays as it was.
  EXPECT_TRUE(checkDatabaseFile(second).has_value());
  EXPECT_TRUE(fs::exists(second));
}

}  // namespace
}  // namespace ardentis::store::testing
