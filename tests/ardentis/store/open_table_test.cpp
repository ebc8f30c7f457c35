// The open-database table under many names: how many databases stay open (and so how many
// descriptors the store holds), and how many database files names from requests may create.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace ardentis::store::testing {
namespace {

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t databaseFiles(const TempDir& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/dbs"))
    n += e.path().extension() == ".db" ? 1 : 0;
  return n;
}

class OpenTableTest : public StoreTest {};

TEST_F(OpenTableTest, ManyDatabasesKeepABoundedNumberOpen) {
  auto held = store->getDB("held");
  ASSERT_TRUE(held);
  ASSERT_TRUE(store->createKey("held", "b", "k", "kept"));
  const size_t before = openDescriptors();
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(store->createKey("db" + std::to_string(i), "b", "k", std::to_string(i)));
  EXPECT_LE(store->openCount(), kMaxOpenDatabases);
  const size_t after = openDescriptors();
  // Three descriptors per open database (data, lock, metadata writes), the held one included.
  EXPECT_LE(after, before + 3 * kMaxOpenDatabases) << before << " -> " << after;
  EXPECT_TRUE(log.has(Level::Debug, "Closing KV store db0: 8 databases open\n"));

  // A handle a task holds is never closed under it; the others reopen on their next use.
  EXPECT_TRUE(store->isOpen("held"));
  EXPECT_TRUE((*held)->view([](Tx& tx) -> Status {
    EXPECT_EQ(tx.bucket("b")->get("k"), "kept");
    return {};
  }));
  EXPECT_FALSE(store->isOpen("db0"));
  EXPECT_EQ(store->getKey("db0", "b", "k"), "0");
  EXPECT_EQ(store->getKey("db399", "b", "k"), "399");
  EXPECT_LE(store->openCount(), kMaxOpenDatabases);
}

TEST_F(OpenTableTest, NamesFromRequestsCreateAtMostTheBoundOfFiles) {
  ASSERT_TRUE(store->createKey("discovery", "user", "admin", "a"));
  ASSERT_TRUE(store->createKey("metrics", "uptime", "uptime", "1"));
  // Eight request handlers at once, 400 new names: exactly the bound of files, never more.
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto r = store->refuseNewDatabase("new" + std::to_string(t) + "_" + std::to_string(i));
          if (!r) continue;
          ++refused;
          EXPECT_EQ(*r,
                    "too many databases: dbs/ holds 64 database files, no request may create "
                    "more");
        }
      });
  }
  EXPECT_EQ(databaseFiles(dir), kMaxDatabaseFiles);
  EXPECT_EQ(refused.load(), static_cast<int>(400 - (kMaxDatabaseFiles - 2)));

  // At the bound: existing databases still serve; the agent's own opens are not bounded.
  EXPECT_EQ(store->refuseNewDatabase("discovery"), std::nullopt);
  EXPECT_EQ(store->getKey("discovery", "user", "admin"), "a");
  ASSERT_TRUE(store->createKey("process", "status", "k", "v"));
  EXPECT_EQ(databaseFiles(dir), kMaxDatabaseFiles + 1);
  ASSERT_TRUE(store->removeDatabaseFile("process"));

  // A deleted database makes room for one new name.
  std::string victim;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/dbs"))
    if (e.path().filename().string().starts_with("new")) victim = e.path().stem().string();
  ASSERT_TRUE(store->removeDatabaseFile(victim));
  EXPECT_EQ(store->refuseNewDatabase("fresh"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/dbs/fresh.db"));
  EXPECT_TRUE(store->refuseNewDatabase("fresher").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/dbs/fresher.db"));
}

}  // namespace
}  // namespace ardentis::store::testing
