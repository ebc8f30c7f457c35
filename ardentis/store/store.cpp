// The open-database table: opens a database on first use, hands out the shared handle, closes
// handles that have been idle.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ardentis/log/logger.h"
#include "ardentis/store/file_check.h"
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

size_t storedKeySize(std::initializer_list<std::string_view> names) {
  std::string key;
  for (auto name : names) enc::append(key, name);
  return key.size();
}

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
    std::shared_ptr<Database> db;  // empty while `closing` for a database that was not open
    DatabaseImpl* impl = nullptr;  // owned by db
    bool closing = false;
  };
  mutable std::mutex mu;           // the table lock: held for opening, finding and closing only
  std::condition_variable closed;  // an entry marked `closing` went away
  std::unordered_map<std::string, DBData> data;
  std::atomic<size_t> initialMapSize{kDefaultMapSize};

  // The last backup of each database: running, or when it started and how it ended.
  struct BackupState {
    uint64_t started = 0;  // copies started, the running one included
    uint64_t ended = 0;    // copies ended
    std::chrono::steady_clock::time_point lastStart;
    Status outcome;  // of the last copy that ended
  };
  std::mutex backupMu;
  std::condition_variable backupEnded;
  std::unordered_map<std::string, BackupState> backups;
  BackupLimits backupLimits;

  std::mutex notesMu;
  std::vector<std::string> damageNotes;
  bool keepNotes = true;
  std::condition_variable_any wake;
  std::mutex wakeMu;
  std::jthread closer;  // last: stopped and joined before the table goes

  // Closing waits for the transactions running on a database, and such a transaction may itself
  // call getDB; so the wait happens outside the table lock, while the entry stays in the table
  // marked `closing`: getDB for that name waits until the close (and, for a deletion, the file
  // removal) is over and can never reopen the old file in between.
  void finishClosing(const std::vector<std::string>& names) {
    {
      std::lock_guard lock(mu);
      for (const auto& n : names) data.erase(n);
    }
    closed.notify_all();
  }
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
  std::unordered_map<std::string, Impl::DBData> entries;
  {
    std::lock_guard lock(impl_->mu);
    entries.swap(impl_->data);
  }
  for (auto& [name, entry] : entries)
    if (entry.impl != nullptr) entry.impl->close();
}

std::string Store::databasePath(const std::string& name) const {
  return installDir_ + "/dbs/" + name + ".db";
}

void Store::setInitialMapSize(size_t bytes) { impl_->initialMapSize = bytes; }

Result<std::shared_ptr<Database>> Store::getDB(const std::string& name) {
  return open(name, nullptr);
}

std::optional<std::string> Store::refuseNewDatabase(const std::string& name) {
  std::string refusal;
  (void)open(name, &refusal);
  if (refusal.empty()) return std::nullopt;
  return refusal;
}

size_t Store::openCount() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [name, entry] : impl_->data) n += entry.closing ? 0 : 1;
  return n;
}

namespace {

// Database files in dbs/ (not their lock files, not files set aside as damaged).
size_t countDatabaseFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".db" && it->is_regular_file(ec)) ++n;
  }
  return n;
}

}  // namespace

Result<std::shared_ptr<Database>> Store::open(const std::string& name, std::string* refusal) {
  if (auto st = checkDatabaseName(name); !st) return std::unexpected(st.error());
  std::unique_lock lock(impl_->mu);
  for (;;) {
    auto it = impl_->data.find(name);
    if (it == impl_->data.end()) break;
    if (!it->second.closing) {
      it->second.lastEdited = clock_.steadyNow();
      return it->second.db;
    }
    // Being closed. A task inside one of its transactions would wait for itself.
    if (it->second.impl != nullptr && it->second.impl->usedByThisThread())
      return std::unexpected(Error{std::string(kNotOpen)});
    impl_->closed.wait(lock);
  }
  std::string path = databasePath(name);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Only a regular file can be a torn database of ours; anything else in its place (a folder, a
  // pipe) was put there by someone else and is left where it is.
  if (exists && !S_ISREG(st.st_mode))
    return std::unexpected(Error{"the store file " + path + " is not a regular file"});
  if (!exists && refusal != nullptr) {
    const size_t files = countDatabaseFiles(installDir_ + "/dbs");
    if (files >= kMaxDatabaseFiles) {
      *refusal = "too many databases: dbs/ holds " + std::to_string(files) +
                 " database files, no request may create more";
      return std::unexpected(Error{*refusal});
    }
  }
  if (auto checked = checkDatabaseFile(path); !checked) {
    // Never mapped as it is: a read past its end would end the process, at every start.
    std::vector<std::string> lines;
    auto recovered =
        setAsideDamaged(installDir_, name, path, checked.error().message, logger_, clock_, lines);
    {
      std::lock_guard notes(impl_->notesMu);
      if (impl_->keepNotes)
        impl_->damageNotes.insert(impl_->damageNotes.end(), lines.begin(), lines.end());
    }
    if (!recovered) return std::unexpected(recovered.error());
  }
  // Room for this one: the least recently used databases that no task holds are closed (nobody
  // can be inside a transaction of a handle only the table holds).
  std::vector<std::pair<std::string, DatabaseImpl*>> evicted;
  for (;;) {
    size_t open = 0;
    Impl::DBData* oldest = nullptr;
    const std::string* oldestName = nullptr;
    for (auto& [n, entry] : impl_->data) {
      if (entry.closing) continue;
      ++open;
      if (entry.db.use_count() != 1 || entry.impl->usedByThisThread()) continue;
      if (oldest == nullptr || entry.lastEdited < oldest->lastEdited) {
        oldest = &entry;
        oldestName = &n;
      }
    }
    if (open < kMaxOpenDatabases || oldest == nullptr) break;
    logger_.debug("Closing KV store {}: {} databases open\n", *oldestName, open);
    oldest->closing = true;
    evicted.emplace_back(*oldestName, oldest->impl);
  }
  logger_.debug("Opening KV store {}\n", path);
  auto opened = openDatabase(name, path, kDatabaseFileMode, impl_->initialMapSize.load());
  std::shared_ptr<Database> db;
  if (opened) {
    DatabaseImpl* raw = opened->get();
    db = std::make_shared<Database>(std::move(*opened));
    impl_->data.emplace(name, Impl::DBData{clock_.steadyNow(), db, raw, false});
  }
  lock.unlock();
  if (!evicted.empty()) {
    std::vector<std::string> names;
    for (auto& [n, impl] : evicted) {
      impl->close();
      names.push_back(n);
    }
    impl_->finishClosing(names);
  }
  if (!opened) return std::unexpected(opened.error());
  return db;
}

std::vector<std::string> Store::takeEarlyDamageNotes() {
  std::lock_guard lock(impl_->notesMu);
  impl_->keepNotes = false;
  return std::move(impl_->damageNotes);
}

Status Store::runBackup(const std::string& name, const std::function<Status()>& copy) {
  std::unique_lock lock(impl_->backupMu);
  auto& b = impl_->backups[name];
  if (b.started != b.ended) {
    // One is running: its copy is this request's too.
    const uint64_t running = b.started;
    impl_->backupEnded.wait(lock, [&] { return b.ended >= running; });
    return b.outcome;
  }
  if (b.started > 0 && clock_.steadyNow() - b.lastStart < impl_->backupLimits.minInterval)
    return b.outcome;
  ++b.started;
  b.lastStart = clock_.steadyNow();
  lock.unlock();
  Status outcome;
  try {
    outcome = copy();
  } catch (const std::exception& e) {
    outcome = std::unexpected(Error{e.what()});
  }
  lock.lock();
  ++b.ended;
  b.outcome = std::move(outcome);
  Status result = b.outcome;
  lock.unlock();
  impl_->backupEnded.notify_all();
  return result;
}

void Store::setBackupLimits(BackupLimits limits) {
  std::lock_guard lock(impl_->backupMu);
  impl_->backupLimits = std::move(limits);
}

BackupLimits Store::backupLimits() const {
  std::lock_guard lock(impl_->backupMu);
  return impl_->backupLimits;
}

void Store::closeIdleDBs(std::chrono::milliseconds idle) {
  auto now = clock_.steadyNow();
  std::vector<std::pair<std::string, DatabaseImpl*>> closing;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [name, entry] : impl_->data) {
      if (entry.closing || now - entry.lastEdited < idle) continue;
      // This thread inside one of its transactions: leave it for the next tick.
      if (entry.impl->usedByThisThread()) continue;
      logger_.debug("Closing idle KV store {}\n", name);
      entry.closing = true;
      closing.emplace_back(name, entry.impl);
    }
  }
  std::vector<std::string> names;
  for (auto& [name, impl] : closing) {
    impl->close();
    names.push_back(name);
  }
  impl_->finishClosing(names);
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
  DatabaseImpl* impl = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->data.find(name);
    if (it == impl_->data.end() || it->second.closing) return;
    if (it->second.impl->usedByThisThread()) return;
    it->second.closing = true;
    impl = it->second.impl;
  }
  impl->close();
  impl_->finishClosing({name});
}

bool Store::isOpen(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->data.find(name);
  return it != impl_->data.end() && !it->second.closing;
}

Status Store::removeDatabaseFile(const std::string& name) {
  if (auto st = checkDatabaseName(name); !st) return st;
  DatabaseImpl* impl = nullptr;
  {
    std::unique_lock lock(impl_->mu);
    for (;;) {
      auto it = impl_->data.find(name);
      if (it == impl_->data.end()) {
        impl_->data.emplace(name, Impl::DBData{clock_.steadyNow(), nullptr, nullptr, true});
        break;
      }
      if (it->second.impl != nullptr && it->second.impl->usedByThisThread())
        return std::unexpected(Error{"database " + name + " is in use by this task"});
      if (!it->second.closing) {
        it->second.closing = true;
        impl = it->second.impl;
        break;
      }
      impl_->closed.wait(lock);
    }
  }
  if (impl != nullptr) impl->close();
  Status result;
  std::error_code ec;
  std::string path = databasePath(name);
  if (!std::filesystem::exists(path, ec)) {
    result = std::unexpected(
        Error{"stat " + path + ": " + (ec ? ec.message() : "no such file or directory")});
  } else if (!std::filesystem::remove(path, ec) || ec) {
    result = std::unexpected(Error{"remove " + path + ": " + ec.message()});
  } else {
    // The lock file holds no data; a later open starts a fresh one either way.
    std::filesystem::remove(path + "-lock", ec);
  }
  impl_->finishClosing({name});
  return result;
}

}  // namespace ardentis::store
