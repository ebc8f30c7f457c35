// The open-database table: opens a database on first use, hands out the shared handle, closes
// handles that have been idle.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ardentis/log/logger.h"
#include "ardentis/store/store_impl.h"

namespace ardentis::store {

namespace {
constexpr size_t kDefaultMapSize = size_t{64} << 20;

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

Status checkDatabaseName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::unexpected(Error{"invalid database name \"" + printable(name) + "\""});
  }
  return {};
}

struct Store::Impl {
  struct DBData {
    std::chrono::steady_clock::time_point lastEdited;
    std::shared_ptr<Database> db;
    DatabaseImpl* impl;  // owned by db
  };
  mutable std::mutex mu;  // the table lock: held for opening, finding and closing only
  std::unordered_map<std::string, DBData> data;
  std::atomic<size_t> initialMapSize{kDefaultMapSize};
  std::condition_variable_any wake;
  std::mutex wakeMu;
  std::jthread closer;  // last: stopped and joined before the table goes
};

Store::Store(std::string installDir, Logger& logger, const common::Clock& clock)
    : installDir_(std::move(installDir)),
      logger_(logger),
      clock_(clock),
      impl_(std::make_unique<Impl>()) {}

Store::~Store() {
  if (impl_->closer.joinable()) {
    impl_->closer.request_stop();
    impl_->closer.join();
  }
  std::lock_guard lock(impl_->mu);
  for (auto& [name, entry] : impl_->data) entry.impl->close();
  impl_->data.clear();
}

std::string Store::databasePath(const std::string& name) const {
  return installDir_ + "/dbs/" + name + ".db";
}

void Store::setInitialMapSize(size_t bytes) { impl_->initialMapSize = bytes; }

Result<std::shared_ptr<Database>> Store::getDB(const std::string& name) {
  if (auto st = checkDatabaseName(name); !st) return std::unexpected(st.error());
  std::lock_guard lock(impl_->mu);
  auto now = clock_.steadyNow();
  if (auto it = impl_->data.find(name); it != impl_->data.end()) {
    it->second.lastEdited = now;
    return it->second.db;
  }
  std::string path = databasePath(name);
  logger_.debug("Opening KV store {}\n", path);
  auto opened = openDatabase(name, path, kDatabaseFileMode, impl_->initialMapSize.load());
  if (!opened) return std::unexpected(opened.error());
  DatabaseImpl* raw = opened->get();
  auto db = std::make_shared<Database>(std::move(*opened));
  impl_->data.emplace(name, Impl::DBData{now, db, raw});
  return db;
}

void Store::closeIdleDBs(std::chrono::milliseconds idle) {
  auto now = clock_.steadyNow();
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->data.begin(); it != impl_->data.end();) {
    if (now - it->second.lastEdited >= idle) {
      logger_.debug("Closing idle KV store {}\n", it->first);
      if (!it->second.impl->close()) {
        ++it;  // this thread is inside one of its transactions; try at the next tick
        continue;
      }
      it = impl_->data.erase(it);
    } else {
      ++it;
    }
  }
}

void Store::startIdleCloser(std::chrono::milliseconds period) {
  if (impl_->closer.joinable()) return;
  impl_->closer = std::jthread([this, period](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + period;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(impl_->wakeMu);
        if (impl_->wake.wait_until(lock, stop, next, [] { return false; })) break;
      }
      if (stop.stop_requested()) break;
      closeIdleDBs(period);
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + period;
    }
  });
}

void Store::closeDB(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->data.find(name);
  if (it == impl_->data.end()) return;
  if (it->second.impl->close()) impl_->data.erase(it);
}

bool Store::isOpen(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  return impl_->data.contains(name);
}

Status Store::removeDatabaseFile(const std::string& name) {
  if (auto st = checkDatabaseName(name); !st) return st;
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->data.find(name); it != impl_->data.end()) {
    if (!it->second.impl->close())
      return std::unexpected(Error{"database " + name + " is in use by this task"});
    impl_->data.erase(it);
  }
  std::error_code ec;
  std::string path = databasePath(name);
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return std::unexpected(Error{"stat " + path + ": " + ec.message()});
    return std::unexpected(Error{"stat " + path + ": no such file or directory"});
  }
  if (!std::filesystem::remove(path, ec) || ec) {
    return std::unexpected(Error{"remove " + path + ": " + ec.message()});
  }
  // The lock file holds no data; a later open starts a fresh one either way.
  std::filesystem::remove(path + "-lock", ec);
  return {};
}

}  // namespace ardentis::store
