/*
 * Gives each test its own store on disk and plain helpers to fill and read it. SetUp builds the
 * directory tree, the logger and then the store; after that ctx() hands store, logger and clock to
 * the code under test, while put and createBuckets write through update transactions and get and
 * keys read through view transactions. ctx() and these helpers dereference store_, so they may be
 * called only between SetUp and TearDown.
 */
#pragma once
// A real store in a temporary installation directory, a fake clock and a logger whose lines are
// kept for inspection.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/clock.h"

namespace ardentis::evaluation::testing {

using Path = std::vector<std::string>;

// Writes into a vector shared with the fixture, because the logger takes over the sink itself and
// the test still has to read the lines.
class CapturingSink : public LogSink {
 public:
  explicit CapturingSink(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ardentis-eval-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "dbs");
    std::filesystem::create_directories(dir_ / "data");
    logger_.setLevel(Level::Trace);
    logger_.setSink(std::make_unique<CapturingSink>(lines_));
    store_ = std::make_unique<store::Store>(dir_.string(), logger_, clock_);
  }
  void TearDown() override {
    // The store goes first so that its files are not deleted from under it.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Context ctx() { return Context{*store_, logger_, clock_}; }

  std::shared_ptr<store::Database> db(const std::string& name) {
    auto d = store_->getDB(name);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
    return *d;
  }

  /// Stores `value` under `key` in the bucket at `path`, creating buckets as needed.
  void put(const std::string& dbName, const std::vector<std::string>& path, const std::string& key,
           const std::string& value) {
    auto st = db(dbName)->update([&](store::Tx& tx) -> store::Status {
      auto b = tx.createBucketIfMissing(path);
      if (!b) return std::unexpected(b.error());
      return b->put(key, value);
    });
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  void createBuckets(const std::string& dbName, const std::vector<std::string>& path) {
    auto st = db(dbName)->update([&](store::Tx& tx) -> store::Status {
      auto b = tx.createBucketIfMissing(path);
      if (!b) return std::unexpected(b.error());
      return {};
    });
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  /// Value at path/key, nullopt when missing.
  std::optional<std::string> get(const std::string& dbName, const std::vector<std::string>& path,
                                 const std::string& key) {
    std::optional<std::string> out;
    // A missing bucket is no error here: `out` stays nullopt, just as for a missing key.
    auto st = db(dbName)->view([&](store::Tx& tx) -> store::Status {
      auto b = tx.bucket(path);
      if (b) out = b->get(key);
      return {};
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  /// Keys of the values (not nested buckets) at path, in order.
  std::vector<std::string> keys(const std::string& dbName, const std::vector<std::string>& path) {
    std::vector<std::string> out;
    auto st = db(dbName)->view([&](store::Tx& tx) -> store::Status {
      auto b = tx.bucket(path);
      // A missing bucket gives an empty list, so callers cannot tell it from an empty bucket.
      if (!b) return {};
      auto c = b->cursor();
      for (auto e = c.first(); e; e = c.next())
        if (!e->isBucket()) out.push_back(e->key);
      return {};
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  bool logged(std::string_view fragment) const {
    for (const auto& l : *lines_)
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir_;
  common::FakeClock clock_{
      std::chrono::system_clock::time_point{std::chrono::milliseconds{1700000000000}}};
  Logger logger_;
  // Made by the initializer because SetUp already passes it to the sink.
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  // Declared last and so destroyed before the logger and clock it was built with.
  std::unique_ptr<store::Store> store_;
};

}  // namespace ardentis::evaluation::testing
