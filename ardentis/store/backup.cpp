#include "ardentis/store/backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "ardentis/log/logger.h"
#include "ardentis/store/layout.h"

namespace ardentis::store {

namespace fs = std::filesystem;

namespace {

// Elapsed time the way the timing lines print it: largest unit first (250ms, 1.502s, 2m3.5s).
std::string formatElapsed(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 0) ns = 0;
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns == 0) return "0s";
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  int64_t h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  int64_t m = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
  return out;
}

Status couldNotFind(const std::string& dbname) {
  return std::unexpected(Error{"Could not find '" + dbname + "'"});
}

// Whether dbs/ holds the database file; invalid names are refused before any file access.
Status checkExists(Store& store, const std::string& dbname) {
  if (auto st = checkDatabaseName(dbname); !st) return st;
  std::error_code ec;
  if (!fs::is_regular_file(store.databasePath(dbname), ec)) return couldNotFind(dbname);
  return {};
}

}  // namespace

std::string backupTimeText(std::chrono::system_clock::time_point when) {
  time_t secs = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
  return buf;
}

Status backupDatabase(Store& store, const std::string& dbname) {
  if (auto st = checkExists(store, dbname); !st) return st;
  auto h = store.getDB(dbname);
  if (!h) return std::unexpected(h.error());
  const std::string stamp = backupTimeText(store.clock().now());
  const std::string dir = store.installDir() + "/dbs/backup";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), kBackupDirMode) != 0)
      return std::unexpected(
          Error{"backupDatabase " + dbname + " - Failed to create backup folder"});
  }
  const std::string path = dir + "/" + dbname + "_" + stamp + ".db";
  return (*h)->view([&](Tx& tx) { return tx.copyTo(path, kBackupFileMode); });
}

void deleteDB(Store& store, const std::string& dbname) { store.closeDB(dbname); }

Status deleteDatabase(Store& store, const std::string& dbname) {
  if (auto st = checkExists(store, dbname); !st) return st;
  auto h = store.getDB(dbname);
  if (!h) return std::unexpected(h.error());
  h->reset();
  return store.removeDatabaseFile(dbname);
}

void backupLocalKVStore(Store& store, int64_t nbDaysBackup) {
  Logger& log = store.logger();
  const auto start = store.clock().steadyNow();
  struct Timing {
    Logger& log;
    const common::Clock& clock;
    std::chrono::steady_clock::time_point start;
    ~Timing() {
      log.trace("initstart - {} took {}", "==> backupLocalKVStore",
                formatElapsed(clock.steadyNow() - start));
    }
  } timing{log, store.clock(), start};

  bool ok = true;
  for (std::string_view db : layout::kScheduledBackupDatabases)
    if (!backupDatabase(store, std::string(db))) ok = false;
  if (!ok) {
    log.error("backupLocalKVStore - Backup local KV Store error");
    return;
  }
  log.debug("backupLocalKVStore - Backup local KV Store done");

  const std::string dir = store.installDir() + "/dbs/backup";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log.error("backupLocalKVStore - delete old backup file with err: {}", ec.message());
    return;
  }
  const auto now = store.clock().now();
  const auto keep = std::chrono::hours(nbDaysBackup);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      log.error("backupLocalKVStore - error getting file info: {}", std::strerror(errno));
      continue;
    }
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - modified <= keep) continue;
    // Pruning is a few unlinks: done here rather than on tasks nobody waits for.
    std::error_code rec;
    if (fs::remove(path, rec)) {
      log.debug("done deleting file {}", path.string());
    } else if (rec) {
      log.error("backupLocalKVStore - error deleting {}: {}", path.string(), rec.message());
    }
  }
}

}  // namespace ardentis::store
