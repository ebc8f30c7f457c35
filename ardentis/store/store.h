#pragma once
// The agent's local store: one LMDB file per database under <installDir>/dbs, top-level buckets
// holding keys and nested buckets, all keys and values text. The Store owns the table of open
// databases (opened on first use, closed after an idle period); callers never close a handle.
//
// Errors carry the exact texts callers and the API answer with: "bucket not found",
// "Bucket does not exist", "incompatible value", "key required".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace ardentis {
class Logger;
}

namespace ardentis::store {

using Error = common::Error;
using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kBucketNotFound = "bucket not found";
inline constexpr std::string_view kBucketDoesNotExist = "Bucket does not exist";
inline constexpr std::string_view kIncompatibleValue = "incompatible value";
inline constexpr std::string_view kKeyRequired = "key required";

/// File mode of database files (owner only: they hold the encryption key and password hashes).
inline constexpr unsigned kDatabaseFileMode = 0600;

/// Most databases the table keeps open at once (three descriptors each): opening another first
/// closes the least recently used one that no task holds. The agent's own few always fit.
inline constexpr size_t kMaxOpenDatabases = 8;
/// Most database files dbs/ may hold before a name that comes from a request can no longer
/// create a new one (refuseNewDatabase).
inline constexpr size_t kMaxDatabaseFiles = 64;

/// Bounds on backups (Store::runBackup and backupDatabase).
struct BackupLimits {
  /// A backup of a database that started less than this long ago stands for a new request.
  std::chrono::milliseconds minInterval{1000};
  /// Free space that must be left where backups are written once the copy is made.
  uint64_t freeMargin = uint64_t{256} << 20;
  /// Free bytes for the agent on the filesystem holding the folder; statvfs when empty.
  std::function<std::expected<uint64_t, std::string>(const std::string& folder)> freeBytes;
};

/// Database names become file names under dbs/: refused when empty or holding "/", ".." or NUL.
Status checkDatabaseName(std::string_view name);

/// The longest key LMDB stores (its build default). Every bucket name along the path counts
/// towards it: a write whose path and key encode longer fails with "key too large".
inline constexpr size_t kMaxKeySize = 511;

/// The stored length of the entry named by `names`: the bucket path then the key (or the nested
/// bucket's name), each escaped and terminated. Compare it with kMaxKeySize before writing names
/// that come from outside.
size_t storedKeySize(std::initializer_list<std::string_view> names);

class TxImpl;  // private to the store
struct CursorState;

/// One entry of a bucket: a value, or (value empty optional) a nested bucket.
struct Entry {
  std::string key;
  std::optional<std::string> value;
  bool isBucket() const { return !value.has_value(); }
};

/// Walks a bucket's direct entries in byte order of keys. Valid only inside its transaction.
/// Deleting entries (through the bucket or `del`) while walking neither skips nor repeats
/// entries that existed when the walk started.
class Cursor {
 public:
  std::optional<Entry> first();
  std::optional<Entry> last();
  std::optional<Entry> next();
  std::optional<Entry> prev();
  /// First entry whose key is >= `key`.
  std::optional<Entry> seek(std::string_view key);
  /// Deletes the entry the cursor stands on (values only; a nested bucket gives
  /// "incompatible value").
  Status del();

 private:
  friend class Bucket;
  Cursor(TxImpl* tx, std::string prefix) : tx_(tx), prefix_(std::move(prefix)) {}
  // Settle on the direct entry at or after (forward) / at or before (backward) the raw
  // position `key` of an LMDB step that found something (`found`).
  std::optional<Entry> forward(bool found, std::string_view key, std::string_view data);
  std::optional<Entry> backward(bool found, std::string_view key, std::string_view data);
  std::optional<Entry> land(std::string_view fullKey, std::string_view data);
  CursorState* state();
  TxImpl* tx_;
  std::string prefix_;                  // encoded path of the bucket
  std::string current_;                 // encoded full key of the current entry
  std::shared_ptr<CursorState> state_;  // the LMDB cursor, opened on first move
};

/// A bucket seen through a transaction. Valid only inside it.
class Bucket {
 public:
  /// Value under `key`; nullopt when missing or when the key names a nested bucket.
  std::optional<std::string> get(std::string_view key) const;
  /// Stores a value ("key required" for an empty key, "incompatible value" when the key names a
  /// nested bucket). Read-only transactions fail with the store's error.
  Status put(std::string_view key, std::string_view value);
  /// Deletes a value; a missing key is no error; a nested bucket gives "incompatible value".
  Status del(std::string_view key);
  std::optional<Bucket> bucket(std::string_view name) const;
  Result<Bucket> createBucketIfMissing(std::string_view name);
  /// Deletes a nested bucket with its whole subtree ("bucket not found" when missing).
  Status deleteBucket(std::string_view name);
  Cursor cursor() const { return Cursor(tx_, prefix_); }
  /// Number of direct entries, nested buckets included.
  size_t count() const;
  const std::string& name() const { return name_; }

 private:
  friend class Tx;
  Bucket(TxImpl* tx, std::string prefix, std::string name)
      : tx_(tx), prefix_(std::move(prefix)), name_(std::move(name)) {}
  TxImpl* tx_;
  std::string prefix_;
  std::string name_;
};

/// A read-only ("view") or read-write ("update") transaction.
class Tx {
 public:
  explicit Tx(TxImpl* impl) : impl_(impl) {}
  std::optional<Bucket> bucket(std::string_view name) const;
  /// Top-level bucket then nested buckets along the path; nullopt when any is missing.
  std::optional<Bucket> bucket(const std::vector<std::string>& path) const;
  Result<Bucket> createBucketIfMissing(std::string_view name);
  /// Creates every missing bucket along the path.
  Result<Bucket> createBucketIfMissing(const std::vector<std::string>& path);
  Status deleteBucket(std::string_view name);
  /// Top-level bucket names in byte order.
  std::vector<std::string> bucketNames() const;
  bool writable() const;
  /// Consistent copy of the whole database as this transaction sees it, new file with `mode`.
  Status copyTo(const std::string& path, unsigned mode) const;

 private:
  TxImpl* impl_;
};

class DatabaseImpl;

/// An open database. Shared by every task that uses it; owned by the Store.
class Database {
 public:
  explicit Database(std::unique_ptr<DatabaseImpl> impl);
  ~Database();
  const std::string& name() const;
  const std::string& path() const;
  /// Read-only transaction; many run at once. The function's error is returned unchanged.
  Status view(const std::function<Status(Tx&)>& fn);
  /// Read-write transaction, one at a time per database. An error rolls everything back. A full
  /// map grows and the function is run again, so it must tolerate running more than once. An
  /// update of a database nested in an update of the same database on the same thread fails
  /// (it would wait for itself); a view nested in an update sees only committed data.
  Status update(const std::function<Status(Tx&)>& fn);
  /// Batched write: may be merged with concurrent batch calls; the function may run more than once.
  Status batch(const std::function<Status(Tx&)>& fn);

 private:
  std::unique_ptr<DatabaseImpl> impl_;
};

/// The open-database table and the generic operations on top of it.
class Store {
 public:
  Store(std::string installDir, Logger& logger, const common::Clock& clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& installDir() const { return installDir_; }
  Logger& logger() const { return logger_; }
  const common::Clock& clock() const { return clock_; }

  /// Handle of <installDir>/dbs/<name>.db, opened (and created) on first use. Names that could
  /// leave dbs/ are refused (checkDatabaseName). While the database is being closed or deleted,
  /// waits until that is over (a caller inside one of its transactions gets "database not open").
  Result<std::shared_ptr<Database>> getDB(const std::string& name);
  /// One pass of the idle closer: closes databases whose last getDB is at least `idle` old.
  void closeIdleDBs(std::chrono::milliseconds idle);
  /// Runs closeIdleDBs every `period` on its own thread until the Store is destroyed.
  void startIdleCloser(std::chrono::milliseconds period);
  /// Closes the database (waiting for running transactions) and removes it from the table.
  /// Does nothing when called from inside a transaction of that database.
  void closeDB(const std::string& name);
  /// Whether the table holds an open handle for `name` (for tests and administration).
  bool isOpen(const std::string& name) const;
  /// Closes the database if open and removes its file, holding the table lock from the close
  /// until the file is gone so that no task reopens the old file in between. The error is that
  /// of the name check, of closing (when the caller is inside a transaction of it) or of the
  /// removal.
  Status removeDatabaseFile(const std::string& name);
  /// For a database name that comes from a request: the refusal text when `name` has no file yet
  /// and dbs/ already holds kMaxDatabaseFiles database files ("too many databases: ..."). Else
  /// nothing, and the database is open (created when new) under the table lock, so that requests
  /// racing each other cannot pass the bound together. An open that fails for another reason is
  /// left to the caller's next operation to report.
  std::optional<std::string> refuseNewDatabase(const std::string& name);
  /// Number of databases open now.
  size_t openCount() const;
  /// Map size given to databases opened from now on; maps grow on demand in any case.
  void setInitialMapSize(size_t bytes);
  /// Runs `copy` as a backup of `name`, unless one is running (then its outcome is waited for
  /// and shared) or the last one started less than BackupLimits::minInterval ago (its outcome is
  /// shared): at most one copy of a database at a time and one per interval, however many
  /// callers ask.
  Status runBackup(const std::string& name, const std::function<Status()>& copy);
  void setBackupLimits(BackupLimits limits);
  BackupLimits backupLimits() const;
  /// The lines logged about damaged store files so far, once: initstart repeats them in the log
  /// file, which opens after the stores. Lines logged after this call are not kept.
  std::vector<std::string> takeEarlyDamageNotes();
  /// Path of the database file <installDir>/dbs/<name>.db.
  std::string databasePath(const std::string& name) const;

  // Generic operations: each opens one transaction on one database.
  Status createBucket(const std::string& db, const std::string& bucket);
  Result<std::vector<std::string>> getBucketNames(const std::string& db);
  Status deleteBucket(const std::string& db, const std::string& bucket);
  Status createKey(const std::string& db, const std::string& bucket, const std::string& key,
                   const std::string& value);
  Status updateKey(const std::string& db, const std::string& bucket, const std::string& key,
                   const std::string& value);
  Status deleteKey(const std::string& db, const std::string& bucket, const std::string& key);
  Status deleteKeys(const std::string& db, const std::string& bucket,
                    const std::vector<std::string>& keys);
  Status deleteAllKeys(const std::string& db, const std::string& bucket);
  Result<std::string> getThisKey(const std::string& db, const std::string& bucket,
                                 const std::string& key);
  std::string getKey(const std::string& db, const std::string& bucket, const std::string& key);
  Result<std::string> getAllValues(const std::string& db, const std::string& bucket);
  Result<std::map<std::string, std::string>> getFromDatabase(const std::string& db,
                                                             const std::string& bucket,
                                                             const std::vector<std::string>& keys);
  Result<int64_t> getNumberKeysInBucket(const std::string& db, const std::string& bucket);
  Result<std::vector<std::string>> getKeysFromDatabase(const std::string& db,
                                                       const std::string& bucket);
  struct HasKey {
    std::string bucket;
    std::string doesHaveKey;  // "true" / "false"
  };
  Result<HasKey> dbHasKey(const std::string& db, const std::string& key);
  Result<HasKey> dbOtherHasKey(const std::string& db, const std::string& bucket,
                               const std::string& key);

 private:
  struct Impl;
  std::string installDir_;
  Logger& logger_;
  const common::Clock& clock_;
  std::unique_ptr<Impl> impl_;

  Result<std::shared_ptr<Database>> open(const std::string& name, std::string* refusal);
};

/// Deletes, in bucket/subbuckets..., every key that reads as a decimal integer below `timeEpoch`.
/// Never fails: problems are logged and skipped.
void purgeWithCursor(Tx& tx, Logger& logger, const std::string& bucket,
                     const std::vector<std::string>& subbuckets, int64_t timeEpoch);

}  // namespace ardentis::store
