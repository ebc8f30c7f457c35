#pragma once
// Shared test fixture: a temporary installation directory with dbs/, a Store on it, and a
// logger whose lines are kept for inspection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/clock.h"

namespace ardentis::store::testing {

class CaptureSink : public LogSink {
 public:
  explicit CaptureSink(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardentis-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// A logger that keeps its lines; `has(level, msg)` looks for one with exactly that message.
class CapturedLogger {
 public:
  CapturedLogger() : lines_(std::make_shared<std::vector<std::string>>()) {
    logger.setLevel(Level::Trace);
    logger.setSink(std::make_unique<CaptureSink>(lines_));
  }
  std::vector<std::string> lines() {
    // The logger serialises writes under its own lock; reading after the writers are done.
    return *lines_;
  }
  static std::string suffix(Level level, std::string_view msg) {
    std::string s = " level=";
    s += levelName(level);
    s += " msg=";
    appendLogValue(s, msg);
    s += '\n';
    return s;
  }
  int count(Level level, std::string_view msg) {
    std::string want = suffix(level, msg);
    int n = 0;
    for (const auto& l : *lines_)
      if (l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0) ++n;
    return n;
  }
  bool has(Level level, std::string_view msg) { return count(level, msg) > 0; }
  void clear() { lines_->clear(); }
  Logger logger;

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    std::filesystem::create_directories(dir.path() + "/dbs");
    store = std::make_unique<Store>(dir.path(), log.logger, clock);
  }
  Database& db(const std::string& name) {
    auto h = store->getDB(name);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message);
    handles.push_back(*h);
    return **h;
  }
  TempDir dir;
  CapturedLogger log;
  common::FakeClock clock;
  std::unique_ptr<Store> store;
  std::vector<std::shared_ptr<Database>> handles;
};

}  // namespace ardentis::store::testing
