/*
 * Copies databases into timestamped files under dbs/backup, prunes that folder and removes
 * database files. A backup checks the name and the source file, then does its work inside
 * Store::runBackup: it opens the database, creates the folder if needed, checks free space, copies
 * one read snapshot to a temporary file and renames that to the first free final name. The
 * scheduled job sends a fixed list of databases through the same path and prunes only when each of
 * them succeeded, so a failed run leaves older copies in place. It logs its failures, while the
 * other operations that can fail return them as a Status.
 */
#include "ardentis/store/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "ardentis/log/logger.h"
#include "ardentis/store/layout.h"
#include "common/unique_fd.h"

namespace ardentis::store {

namespace fs = std::filesystem;

namespace {

// Elapsed time the way the timing lines print it: largest unit first (250ms, 1.502s, 2m3.5s).
std::string formatElapsed(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 0) ns = 0;
  // Drops the trailing zeros of a fraction and then a bare point: 2.500000 becomes 2.5 and 3.000
  // becomes 3. Text without a point is left alone, so the zeros of a whole number are not cut.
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
  // From one second up, hours and minutes are split off and the rest is printed as seconds:
  // 123500000000 ns gives h = 0, m = 2 and 3500000000 ns left, so 2m3.5s.
  int64_t h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  int64_t m = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are still printed after hours: one hour and five seconds gives 1h0m5s.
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
  // localtime_r fills the caller's struct, so threads formatting a time at once share no static
  // buffer.
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
  return buf;
}

namespace {

std::expected<uint64_t, std::string> statvfsFree(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0)
    return std::unexpected(fmt::format("statvfs {}: {}", folder, std::strerror(errno)));
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize, so the
  // product is in bytes.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Refuses a copy that would leave less than the margin free. The copy takes at most the size of
// the database file (LMDB copies the pages in use).
Status checkFreeSpace(Store& store, const std::string& dbname, const std::string& dir) {
  const BackupLimits limits = store.backupLimits();
  struct stat st {};
  const uint64_t size =
      ::stat(store.databasePath(dbname).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A freeBytes function set in the limits takes the place of statvfs.
  auto free = limits.freeBytes ? limits.freeBytes(dir) : statvfsFree(dir);
  if (!free) return std::unexpected(Error{"backupDatabase " + dbname + " - " + free.error()});
  // The first test keeps the unsigned subtraction from wrapping. With 500 bytes free and a size of
  // 300, 200 would remain: a margin of 250 refuses the copy, a margin of 200 lets it through.
  if (*free < size || *free - size < limits.freeMargin)
    return std::unexpected(Error{fmt::format(
        "backupDatabase {} - not enough free space in {}: {} bytes free, the copy takes up to {} "
        "and {} must stay free",
        dbname, dir, *free, size, limits.freeMargin)});
  return {};
}

}  // namespace

Status backupDatabase(Store& store, const std::string& dbname) {
  if (auto st = checkExists(store, dbname); !st) return st;
  return store.runBackup(dbname, [&]() -> Status {
    auto h = store.getDB(dbname);
    if (!h) return std::unexpected(h.error());
    const std::string stamp = backupTimeText(store.clock().now());
    const std::string dir = store.installDir() + "/dbs/backup";
    std::error_code ec;
    // A folder that already exists keeps its mode. The chmod follows creation because the umask
    // may have reduced the permissions.
    if (!fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec || ::chmod(dir.c_str(), kBackupDirMode) != 0)
        return std::unexpected(
            Error{"backupDatabase " + dbname + " - Failed to create backup folder"});
    }
    if (auto room = checkFreeSpace(store, dbname, dir); !room) return room;
    // Each copy goes to a temporary file of its own (created exclusively) and is renamed into
    // place only when complete, never over an existing backup: no file under a final name is
    // ever incomplete. A name taken in the same second (a copy made after a restart, or once
    // the interval has passed) gets a suffix.
    static std::atomic<uint64_t> copies{0};
    const std::string base = dir + "/" + dbname + "_" + stamp;
    // The temporary file sits in the same folder as the final name, so the rename stays within one
    // filesystem.
    const std::string tmp =
        fmt::format("{}/.{}_{}.db.tmp-{}-{}", dir, dbname, stamp, ::getpid(), ++copies);
    if (auto copied = (*h)->view([&](Tx& tx) { return tx.copyTo(tmp, kBackupFileMode); }); !copied)
      return copied;
    for (int i = 1; i <= 1000; ++i) {
      // The first round tries the plain name, the second the suffix _2, and so on up to _1000.
      // RENAME_NOREPLACE checks and renames in one step, so two copies cannot both take a name.
      const std::string path = i == 1 ? base + ".db" : fmt::format("{}_{}.db", base, i);
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        common::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The new name is an entry of the folder, so the folder is synced too. The result is
        // ignored because the backup is already in place.
        if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
        return {};
      }
      if (errno != EEXIST) break;
    }
    // Taken before the unlink, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(Error{fmt::format("rename {}: {}", tmp, why)});
  });
}

void deleteDB(Store& store, const std::string& dbname) { store.closeDB(dbname); }

Status deleteDatabase(Store& store, const std::string& dbname) {
  if (auto st = checkExists(store, dbname); !st) return st;
  auto h = store.getDB(dbname);
  if (!h) return std::unexpected(h.error());
  // Lets go of this function's own handle before the store is asked to remove the file.
  h->reset();
  return store.removeDatabaseFile(dbname);
}

void backupLocalKVStore(Store& store, int64_t nbDaysBackup) {
  Logger& log = store.logger();
  const auto start = store.clock().steadyNow();
  // Logs from its destructor, so each return below is timed, the early ones included.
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
  // A failed backup does not end the loop; the remaining databases still get theirs.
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
    // lstat reads a symbolic link itself, so the link's own age counts, and fs::remove likewise
    // removes the link and not its target.
    if (::lstat(path.c_str(), &st) != 0) {
      log.error("backupLocalKVStore - error getting file info: {}", std::strerror(errno));
      continue;
    }
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The limit is in hours and exclusive: with 48, a file 49 hours old is deleted and one exactly
    // 48 hours old stays.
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
