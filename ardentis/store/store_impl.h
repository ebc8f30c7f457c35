#pragma once
// Private to the store: how buckets live in LMDB's single ordered key space, and the objects
// behind the public Database/Tx handles.
//
// Key encoding. Every path component (bucket name or key) is written escaped (0x00 -> 0x00 0xFF)
// and terminated (0x00 0x01). An entry of the bucket whose encoded path is P, with name k, is
// stored under P + enc(k); its data starts with a tag byte: kValueTag followed by the value, or
// kBucketTag alone for a nested bucket's marker. A nested bucket's own entries therefore sort
// right after its marker and before its next sibling, and P + enc(k) with the last byte replaced
// by 0x02 is the first key past the whole subtree, so cursors step over a subtree with one seek.
#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/store/lmdb.h"
#include "ardentis/store/store.h"

namespace ardentis::store {

inline constexpr char kBucketTag = '\x00';
inline constexpr char kValueTag = '\x01';
inline constexpr std::string_view kNotWritable = "transaction not writable";
inline constexpr std::string_view kNotOpen = "database not open";
inline constexpr std::string_view kBucketNameRequired = "bucket name required";

namespace enc {
/// Appends the escaped and terminated form of one component.
void append(std::string& out, std::string_view component);
inline std::string join(std::string_view prefix, std::string_view component) {
  std::string out;
  out.reserve(prefix.size() + component.size() + 2);
  out.append(prefix);
  append(out, component);
  return out;
}
/// Index just past the terminator of the component starting at `from`, or npos.
size_t componentEnd(std::string_view key, size_t from);
/// The plain text of an encoded component (without its terminator).
std::string decode(std::string_view escaped);
/// First key after every key that starts with `encoded` (an encoded path ending in a terminator).
inline std::string pastSubtree(std::string_view encoded) {
  std::string out(encoded);
  out.back() = '\x02';
  return out;
}
}  // namespace enc

/// MDB cursors of one transaction, reused by the Cursor objects that come and go inside it. LMDB
/// frees a write transaction's cursors itself at its end, while a read transaction's must be
/// closed by us; the pool outlives the transaction when a Cursor does, and then closes nothing.
struct CursorPool {
  bool readOnly = true;
  bool txnAlive = true;
  std::vector<MDB_cursor*> all;
  std::vector<MDB_cursor*> idle;
  void closeAll() noexcept;
};

struct CursorState {
  std::shared_ptr<CursorPool> pool;
  MDB_cursor* cursor = nullptr;
  uint64_t generation = 0;  // the transaction's write count when `at` was set
  std::string at;           // key the MDB cursor stands on
  ~CursorState();
};

class DatabaseImpl;

class TxImpl {
 public:
  TxImpl(DatabaseImpl* db, MDB_txn* txn, MDB_dbi dbi, bool writable);
  ~TxImpl();
  TxImpl(const TxImpl&) = delete;
  TxImpl& operator=(const TxImpl&) = delete;

  DatabaseImpl* db() const { return db_; }
  MDB_txn* txn() const { return txn_; }
  MDB_dbi dbi() const { return dbi_; }
  bool writable() const { return writable_; }
  uint64_t generation() const { return generation_; }
  bool mapFull() const { return mapFull_; }

  /// Raw data under a full key (tag byte included); nullopt when absent.
  std::optional<std::string_view> getRaw(std::string_view key) const;
  Status putRaw(std::string_view key, std::string_view data);
  Status delRaw(std::string_view key);
  /// Deletes every key in [from, to).
  Status delRange(std::string_view from, std::string_view to);
  Result<MDB_cursor*> takeCursor();
  std::shared_ptr<CursorPool> pool() const { return pool_; }
  Error fail(int rc);

 private:
  DatabaseImpl* db_;
  MDB_txn* txn_;
  MDB_dbi dbi_;
  bool writable_;
  bool mapFull_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<CursorPool> pool_;
};

class DatabaseImpl {
 public:
  DatabaseImpl(std::string name, std::string path, lmdb::Env env, MDB_dbi dbi, size_t mapSize);
  ~DatabaseImpl();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  Status view(const std::function<Status(Tx&)>& fn);
  Status update(const std::function<Status(Tx&)>& fn);
  /// Waits for the running transactions, then closes the environment; later transactions fail
  /// with "database not open". Returns false when the calling thread itself is inside a
  /// transaction of this database (closing would wait for itself).
  bool close();
  bool closed() const;
  size_t mapSize() const { return mapSize_.load(); }

 private:
  friend class SharedUse;
  Status grow(size_t seen);
  Status adoptResize();

  std::string name_;
  std::string path_;
  lmdb::Env env_;
  MDB_dbi dbi_;
  std::atomic<size_t> mapSize_;
  // Shared by every transaction, exclusive to resize the map or close: LMDB allows neither
  // while a transaction of the process is active.
  mutable std::shared_mutex use_;
  bool closed_ = false;
};

/// Opens an environment on `path` (one file plus "-lock"), creating the file with `mode`.
Result<std::unique_ptr<DatabaseImpl>> openDatabase(const std::string& name, const std::string& path,
                                                   unsigned mode, size_t initialMapSize);

}  // namespace ardentis::store
