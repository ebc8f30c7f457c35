// Transactions, buckets and cursors over one LMDB environment.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ardentis/store/store_impl.h"

namespace ardentis::store {

// ---------------------------------------------------------------------------------------------
// Key encoding

namespace enc {

// Writes one key component so that byte order in LMDB equals the order of the plain strings. A NUL
// becomes 00 FF and the end is marked 00 01: "a" gives 61 00 01, "a" plus a NUL gives 61 00 FF 00
// 01 and "ab" gives 61 62 00 01, which is also their sorted order. The pair 00 01 cannot arise
// inside escaped text, so the end can be found without a length.
void append(std::string& out, std::string_view component) {
  for (char c : component) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  out.push_back('\0');
  out.push_back('\x01');
}

// The same escaping without the terminator, for seeking: the result sorts before the finished form
// of the component and before longer components that begin with it.
static void appendEscaped(std::string& out, std::string_view component) {
  for (char c : component) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
}

// Returns the index just past the terminator of the component that starts at from, or npos when
// there is none. For 61 00 01 62 00 01 it gives 3 from 0 and 6 from 3.
size_t componentEnd(std::string_view key, size_t from) {
  for (size_t i = from; i + 1 < key.size(); ++i) {
    if (key[i] != '\0') continue;
    if (key[i + 1] == '\x01') return i + 2;
    ++i;  // escaped NUL
  }
  return std::string_view::npos;
}

// Expects the component without its terminator; Cursor::land cuts those two bytes off first.
std::string decode(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    out.push_back(escaped[i]);
    if (escaped[i] == '\0') ++i;  // skip the 0xFF of an escaped NUL
  }
  return out;
}

}  // namespace enc

namespace {

// Which databases the current thread is inside a transaction of, so that a transaction nested in
// another one on the same thread (a view inside an update, say) neither re-takes the shared lock
// nor waits for itself.
struct ThreadUse {
  const DatabaseImpl* db;
  // Counts the SharedUse objects this thread holds on db, as writing counts its WritingMark
  // objects. The entry goes away when both reach zero.
  int shared;
  int writing;
};
thread_local std::vector<ThreadUse> tUse;

ThreadUse* threadUse(const DatabaseImpl* db) {
  for (auto& u : tUse)
    if (u.db == db) return &u;
  return nullptr;
}
// The reference points into the vector and lasts only until an entry is added or erased, so use it
// at once.
ThreadUse& threadUseOrAdd(const DatabaseImpl* db) {
  if (auto* u = threadUse(db)) return *u;
  tUse.push_back({db, 0, 0});
  return tUse.back();
}
void dropIfUnused(const DatabaseImpl* db) {
  std::erase_if(tUse,
                [db](const ThreadUse& u) { return u.db == db && u.shared == 0 && u.writing == 0; });
}

// Marks this thread as inside an update of db for as long as the object lives;
// DatabaseImpl::update looks at the count to refuse nesting.
struct WritingMark {
  explicit WritingMark(const DatabaseImpl* db) : db_(db) { threadUseOrAdd(db).writing++; }
  ~WritingMark() {
    threadUseOrAdd(db_).writing--;
    dropIfUnused(db_);
  }
  const DatabaseImpl* db_;
};

constexpr size_t kMaxMapSize = size_t{1} << 40;  // 1 TiB of address space

// Outcome of one cursor move. The views point into memory owned by LMDB and hold only until the
// next write or the end of the transaction, so keep a copy of anything needed longer.
struct Raw {
  bool found = false;
  std::string_view key;
  std::string_view data;
};

Raw step(MDB_cursor* c, MDB_cursor_op op, std::string_view seek = {}) {
  // LMDB refuses an empty key. Nothing sorts before it, so the first entry is the right answer.
  if ((op == MDB_SET_RANGE || op == MDB_SET_KEY) && seek.empty()) op = MDB_FIRST;
  MDB_val k = lmdb::toVal(seek);
  MDB_val d{0, nullptr};
  if (mdb_cursor_get(c, &k, &d, op) != 0) return {};
  return {true, lmdb::fromVal(k), lmdb::fromVal(d)};
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// LMDB opens its lock file and its synchronous writer close-on-exec, but not the main descriptor
// of the data file: no child of the agent may inherit it.
void markCloseOnExec(MDB_env* env) {
  mdb_filehandle_t fd = -1;
  if (mdb_env_get_fd(env, &fd) == 0 && fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

// Shared use of a database for one transaction; see DatabaseImpl::use_.
class SharedUse {
 public:
  // Only the outermost use on a thread takes the lock. A second lock_shared could queue behind a
  // waiting close, which in turn waits for the first one.
  explicit SharedUse(DatabaseImpl* db) : db_(db) {
    auto& u = threadUseOrAdd(db);
    if (u.shared == 0) {
      db_->use_.lock_shared();
      locked_ = true;
    }
    u.shared++;
    held_ = true;
  }
  ~SharedUse() { release(); }
  // Can be called early: view and update do so before they need the exclusive lock, and the
  // destructor then finds held_ false and does nothing.
  void release() {
    if (!held_) return;
    held_ = false;
    auto& u = threadUseOrAdd(db_);
    if (--u.shared == 0 && locked_) db_->use_.unlock_shared();
    locked_ = false;
    dropIfUnused(db_);
  }
  // Only meaningful while the lock is held, since close sets closed_ under the exclusive lock.
  bool open() const { return !db_->closed_; }

 private:
  DatabaseImpl* db_;
  bool locked_ = false;
  bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// Cursor pool

void CursorPool::closeAll() noexcept {
  // Clearing txnAlive makes a second call do nothing and tells each CursorState that outlives the
  // transaction not to hand its cursor back. The loop walks all rather than idle, so cursors still
  // in use are closed as well.
  if (!txnAlive) return;
  txnAlive = false;
  for (MDB_cursor* c : all) mdb_cursor_close(c);
  all.clear();
  idle.clear();
}

CursorState::~CursorState() {
  // Hands the cursor back for takeCursor to reuse instead of closing it. After closeAll the handle
  // is already closed and is simply dropped.
  if (pool && pool->txnAlive && cursor != nullptr) pool->idle.push_back(cursor);
}

// ---------------------------------------------------------------------------------------------
// TxImpl

TxImpl::TxImpl(DatabaseImpl* db, MDB_txn* txn, MDB_dbi dbi, bool writable)
    : db_(db), txn_(txn), dbi_(dbi), writable_(writable), pool_(std::make_shared<CursorPool>()) {
  pool_->readOnly = !writable;
}

// Runs before the transaction is destroyed, because view and update declare the lmdb::Txn ahead of
// the TxImpl.
TxImpl::~TxImpl() { pool_->closeAll(); }

Error TxImpl::fail(int rc) {
  // Remembered for update, which reruns the function on a larger map even if the function ignored
  // this error and returned success.
  if (rc == MDB_MAP_FULL) mapFull_ = true;
  if (rc == MDB_BAD_VALSIZE) return Error{"key too large"};
  return Error{lmdb::errorText(rc)};
}

std::optional<std::string_view> TxImpl::getRaw(std::string_view key) const {
  MDB_val k = lmdb::toVal(key);
  MDB_val d{0, nullptr};
  if (mdb_get(txn_, dbi_, &k, &d) != 0) return std::nullopt;
  return lmdb::fromVal(d);
}

Status TxImpl::putRaw(std::string_view key, std::string_view data) {
  if (!writable_) return std::unexpected(Error{std::string(kNotWritable)});
  MDB_val k = lmdb::toVal(key);
  MDB_val d = lmdb::toVal(data);
  // Raised before the write, so cursors look up their place again even when the put fails.
  ++generation_;
  if (int rc = mdb_put(txn_, dbi_, &k, &d, 0); rc != 0) return std::unexpected(fail(rc));
  return {};
}

Status TxImpl::delRaw(std::string_view key) {
  if (!writable_) return std::unexpected(Error{std::string(kNotWritable)});
  MDB_val k = lmdb::toVal(key);
  ++generation_;
  int rc = mdb_del(txn_, dbi_, &k, nullptr);
  // Deleting a key that is not there counts as success.
  if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(fail(rc));
  return {};
}

// Deletes the keys from from up to, but not including, to.
Status TxImpl::delRange(std::string_view from, std::string_view to) {
  if (!writable_) return std::unexpected(Error{std::string(kNotWritable)});
  auto cur = takeCursor();
  if (!cur) return std::unexpected(cur.error());
  CursorState holder{pool_, *cur, 0, {}};
  ++generation_;
  for (;;) {
    // Seeks again each round: the entry just deleted is gone, so the first key at or after from is
    // the next one to delete.
    Raw r = step(*cur, MDB_SET_RANGE, from);
    if (!r.found || r.key >= to) break;
    if (int rc = mdb_cursor_del(*cur, 0); rc != 0) return std::unexpected(fail(rc));
  }
  return {};
}

// Reuses an idle cursor if there is one; a new one is also entered in all so that closeAll finds
// it. A reused cursor keeps its old position, so move it before reading. The caller puts it into a
// CursorState, which gives it back.
Result<MDB_cursor*> TxImpl::takeCursor() {
  if (!pool_->idle.empty()) {
    MDB_cursor* c = pool_->idle.back();
    pool_->idle.pop_back();
    return c;
  }
  MDB_cursor* c = nullptr;
  if (int rc = mdb_cursor_open(txn_, dbi_, &c); rc != 0) return std::unexpected(fail(rc));
  pool_->all.push_back(c);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Cursor

CursorState* Cursor::state() {
  if (!state_) {
    auto c = tx_->takeCursor();
    if (!c) return nullptr;
    state_ = std::make_shared<CursorState>();
    state_->pool = tx_->pool();
    state_->cursor = *c;
  }
  return state_.get();
}

// Makes this entry the current position. The key and the write generation are noted so that next
// and prev can tell whether the LMDB cursor still stands here.
std::optional<Entry> Cursor::land(std::string_view fullKey, std::string_view data) {
  current_.assign(fullKey);
  state_->at.assign(fullKey);
  state_->generation = tx_->generation();
  Entry e;
  // What lies between the prefix and the two terminator bytes is the entry's own name: with prefix
  // 61 00 01 and key 61 00 01 62 00 01 this is substr(3, 1), the single byte 62.
  e.key = enc::decode(fullKey.substr(prefix_.size(), fullKey.size() - prefix_.size() - 2));
  // A nested bucket leaves e.value unset; a value is handed out without its tag byte.
  if (data.empty() || data[0] != kBucketTag) {
    e.value.emplace(data.empty() ? std::string_view{} : data.substr(1));
  }
  return e;
}

// Starting from the key just read, goes forward to the nearest direct entry of this bucket and
// lands there.
std::optional<Entry> Cursor::forward(bool found, std::string_view key, std::string_view data) {
  MDB_cursor* c = state_->cursor;
  for (;;) {
    // Keys of one bucket are contiguous, so the first key outside the prefix ends the walk. With
    // current_ cleared, later calls of next, prev and del do nothing.
    if (!found || !startsWith(key, prefix_) || key.size() == prefix_.size()) {
      current_.clear();
      return std::nullopt;
    }
    size_t end = enc::componentEnd(key, prefix_.size());
    // When the component ends where the key ends, exactly one component follows the prefix and
    // this is a direct entry. A smaller end means a key deeper down.
    if (end == key.size()) return land(key, data);
    // Inside a nested bucket's subtree: the marker precedes it, so this happens only if the
    // marker is missing; step over the subtree.
    std::string past =
        enc::pastSubtree(key.substr(0, end == std::string_view::npos ? key.size() : end));
    // Without a terminator there is no subtree to pass. The key plus one NUL byte is its immediate
    // successor in byte order, so the loop still advances.
    if (end == std::string_view::npos) past = std::string(key) + '\0';
    Raw r = step(c, MDB_SET_RANGE, past);
    found = r.found;
    key = r.key;
    data = r.data;
  }
}

std::optional<Entry> Cursor::backward(bool found, std::string_view key, std::string_view data) {
  MDB_cursor* c = state_->cursor;
  for (;;) {
    if (!found || !startsWith(key, prefix_) || key.size() == prefix_.size()) {
      current_.clear();
      return std::nullopt;
    }
    size_t end = enc::componentEnd(key, prefix_.size());
    if (end == key.size()) return land(key, data);
    if (end != std::string_view::npos) {
      // Last key of a nested bucket's subtree: the entry is the bucket's marker.
      std::string marker(key.substr(0, end));
      Raw r = step(c, MDB_SET_KEY, marker);
      if (r.found) return land(r.key, r.data);
      // The marker is missing, so this goes to the first key of the subtree and the MDB_PREV below
      // leaves the subtree in one step.
      r = step(c, MDB_SET_RANGE, marker);
    }
    Raw r = step(c, MDB_PREV);
    found = r.found;
    key = r.key;
    data = r.data;
  }
}

std::optional<Entry> Cursor::first() {
  CursorState* s = state();
  if (s == nullptr) return std::nullopt;
  Raw r = step(s->cursor, MDB_SET_RANGE, prefix_);
  // The key equal to the prefix is this bucket's own marker, not one of its entries.
  if (r.found && !prefix_.empty() && r.key == prefix_) r = step(s->cursor, MDB_NEXT);
  return forward(r.found, r.key, r.data);
}

std::optional<Entry> Cursor::last() {
  CursorState* s = state();
  if (s == nullptr) return std::nullopt;
  Raw r;
  if (prefix_.empty()) {
    r = step(s->cursor, MDB_LAST);
  } else {
    // The last key of the bucket is the one just before the first key past its subtree. When
    // nothing lies past it, that is the last key of the database.
    r = step(s->cursor, MDB_SET_RANGE, enc::pastSubtree(prefix_));
    r = r.found ? step(s->cursor, MDB_PREV) : step(s->cursor, MDB_LAST);
  }
  return backward(r.found, r.key, r.data);
}

// Lands on the first entry at or after key: with entries b and d, seeking c gives d and seeking b
// gives b.
std::optional<Entry> Cursor::seek(std::string_view key) {
  CursorState* s = state();
  if (s == nullptr) return std::nullopt;
  std::string target = prefix_;
  enc::appendEscaped(target, key);
  Raw r = step(s->cursor, MDB_SET_RANGE, target);
  // An empty key makes the target equal to the prefix, so the marker is stepped over as in first.
  if (r.found && !prefix_.empty() && r.key == prefix_) r = step(s->cursor, MDB_NEXT);
  return forward(r.found, r.key, r.data);
}

std::optional<Entry> Cursor::next() {
  if (current_.empty() || state_ == nullptr) return std::nullopt;
  MDB_cursor* c = state_->cursor;
  bool atBucket;
  // The LMDB cursor is still on current_ only if nothing was written since and its last landing
  // was on this same key.
  if (state_->generation == tx_->generation() && state_->at == current_) {
    Raw cur = step(c, MDB_GET_CURRENT);
    atBucket = cur.found && !cur.data.empty() && cur.data[0] == kBucketTag;
  } else {
    // Something was written since the last move: find our place again by key.
    Raw r = step(c, MDB_SET_RANGE, current_);
    // The current entry was deleted, so the cursor already stands on its successor; another step
    // would skip that one.
    if (!r.found || r.key != current_) return forward(r.found, r.key, r.data);
    atBucket = !r.data.empty() && r.data[0] == kBucketTag;
  }
  // The contents of a nested bucket sort right after its marker, so they are jumped over in one
  // seek instead of being read key by key.
  Raw r = atBucket ? step(c, MDB_SET_RANGE, enc::pastSubtree(current_)) : step(c, MDB_NEXT);
  return forward(r.found, r.key, r.data);
}

std::optional<Entry> Cursor::prev() {
  if (current_.empty() || state_ == nullptr) return std::nullopt;
  MDB_cursor* c = state_->cursor;
  if (!(state_->generation == tx_->generation() && state_->at == current_)) {
    Raw r = step(c, MDB_SET_RANGE, current_);
    if (!r.found) {
      // Nothing is left at or after the old place, so the last key of the database is the one
      // before it.
      r = step(c, MDB_LAST);
      return backward(r.found, r.key, r.data);
    }
  }
  // One step back is right in both cases: from current_ itself, or from its successor if current_
  // was deleted.
  Raw r = step(c, MDB_PREV);
  return backward(r.found, r.key, r.data);
}

// Leaves current_ as it is. The write raises the generation, so the following next or prev finds
// its place by key, and entries can be deleted during a walk. A nested bucket is refused here and
// has to go through deleteBucket.
Status Cursor::del() {
  if (current_.empty()) return {};
  auto raw = tx_->getRaw(current_);
  if (!raw) return {};
  if (!raw->empty() && (*raw)[0] == kBucketTag)
    return std::unexpected(Error{std::string(kIncompatibleValue)});
  return tx_->delRaw(current_);
}

// ---------------------------------------------------------------------------------------------
// Bucket

std::optional<std::string> Bucket::get(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  auto raw = tx_->getRaw(enc::join(prefix_, key));
  // A nested bucket of this name reads as absent, because only data that starts with kValueTag is
  // a value.
  if (!raw || raw->empty() || (*raw)[0] != kValueTag) return std::nullopt;
  // Copied, since the view into LMDB's memory does not outlast the transaction.
  return std::string(raw->substr(1));
}

Status Bucket::put(std::string_view key, std::string_view value) {
  if (key.empty()) return std::unexpected(Error{std::string(kKeyRequired)});
  // An empty prefix means the root, which holds buckets and no values.
  if (prefix_.empty()) return std::unexpected(Error{std::string(kIncompatibleValue)});
  std::string full = enc::join(prefix_, key);
  // Overwriting a marker would leave the nested bucket's keys behind with nothing leading to them.
  if (auto raw = tx_->getRaw(full); raw && !raw->empty() && (*raw)[0] == kBucketTag)
    return std::unexpected(Error{std::string(kIncompatibleValue)});
  std::string data;
  data.reserve(value.size() + 1);
  // With the tag in front even an empty value is stored as one byte, and the first byte tells
  // values from buckets.
  data.push_back(kValueTag);
  data.append(value);
  return tx_->putRaw(full, data);
}

Status Bucket::del(std::string_view key) {
  if (key.empty()) return {};
  std::string full = enc::join(prefix_, key);
  auto raw = tx_->getRaw(full);
  if (!raw) {
    // There is nothing to delete, but a read-only transaction gets the same error as it would for
    // a key that exists.
    if (!tx_->writable()) return std::unexpected(Error{std::string(kNotWritable)});
    return {};
  }
  if (!raw->empty() && (*raw)[0] == kBucketTag)
    return std::unexpected(Error{std::string(kIncompatibleValue)});
  return tx_->delRaw(full);
}

std::optional<Bucket> Bucket::bucket(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  std::string full = enc::join(prefix_, name);
  auto raw = tx_->getRaw(full);
  if (!raw || raw->empty() || (*raw)[0] != kBucketTag) return std::nullopt;
  // The marker's full key doubles as the prefix of everything inside the nested bucket.
  return Bucket(tx_, std::move(full), std::string(name));
}

Result<Bucket> Bucket::createBucketIfMissing(std::string_view name) {
  if (name.empty()) return std::unexpected(Error{std::string(kBucketNameRequired)});
  std::string full = enc::join(prefix_, name);
  if (auto raw = tx_->getRaw(full)) {
    if (raw->empty() || (*raw)[0] != kBucketTag)
      return std::unexpected(Error{std::string(kIncompatibleValue)});
    return Bucket(tx_, std::move(full), std::string(name));
  }
  // A bucket exists through this one-byte entry, so an empty bucket is still found.
  const char marker = kBucketTag;
  if (auto st = tx_->putRaw(full, std::string_view(&marker, 1)); !st)
    return std::unexpected(st.error());
  return Bucket(tx_, std::move(full), std::string(name));
}

Status Bucket::deleteBucket(std::string_view name) {
  std::string full = enc::join(prefix_, name);
  auto raw = tx_->getRaw(full);
  if (name.empty() || !raw) return std::unexpected(Error{std::string(kBucketNotFound)});
  if (raw->empty() || (*raw)[0] != kBucketTag)
    return std::unexpected(Error{std::string(kIncompatibleValue)});
  // The marker is the smallest key of the subtree, so this range removes it together with
  // everything nested at any depth.
  return tx_->delRange(full, enc::pastSubtree(full));
}

// Walks the direct entries, so the cost grows with their number. A nested bucket counts as one,
// whatever it holds.
size_t Bucket::count() const {
  size_t n = 0;
  Cursor c = cursor();
  for (auto e = c.first(); e; e = c.next()) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Tx

std::optional<Bucket> Tx::bucket(std::string_view name) const {
  // A Bucket with an empty prefix stands for the root, so the lookup is the same as for nested
  // buckets.
  return Bucket(impl_, "", "").bucket(name);
}

std::optional<Bucket> Tx::bucket(const std::vector<std::string>& path) const {
  if (path.empty()) return std::nullopt;
  std::optional<Bucket> b = Bucket(impl_, "", "");
  for (const auto& name : path) {
    b = b->bucket(name);
    if (!b) return std::nullopt;
  }
  return b;
}

Result<Bucket> Tx::createBucketIfMissing(std::string_view name) {
  return Bucket(impl_, "", "").createBucketIfMissing(name);
}

// Creates the missing levels from the outside in. If a later level fails, the earlier ones stay in
// the transaction, and they are kept if the caller's function still returns success.
Result<Bucket> Tx::createBucketIfMissing(const std::vector<std::string>& path) {
  if (path.empty()) return std::unexpected(Error{std::string(kBucketNameRequired)});
  Bucket b(impl_, "", "");
  for (const auto& name : path) {
    auto next = b.createBucketIfMissing(name);
    if (!next) return next;
    b = std::move(*next);
  }
  return b;
}

Status Tx::deleteBucket(std::string_view name) { return Bucket(impl_, "", "").deleteBucket(name); }

std::vector<std::string> Tx::bucketNames() const {
  std::vector<std::string> names;
  Cursor c = Bucket(impl_, "", "").cursor();
  for (auto e = c.first(); e; e = c.next())
    if (e->isBucket()) names.push_back(std::move(e->key));
  return names;
}

bool Tx::writable() const { return impl_->writable(); }

Status Tx::copyTo(const std::string& path, unsigned mode) const {
  // A logical copy through this transaction's own snapshot: exactly what it sees, compacted,
  // and it takes no lock of the source database, so it also works inside an update.
  auto failWith = [&](std::string msg) -> Status {
    ::unlink(path.c_str());
    return std::unexpected(Error{std::move(msg)});
  };
  // The file is made here, exclusively: the copy never writes into a file someone else has.
  int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  // Returns without failWith: a file that is in the way belongs to someone else and must not be
  // unlinked.
  if (created < 0)
    return std::unexpected(Error{fmt::format("create {}: {}", path, std::strerror(errno))});
  ::close(created);
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw); rc != 0) return failWith(lmdb::errorText(rc));
  lmdb::Env env(raw);
  // Nothing here grows the map and retries as update does, so the copy gets the source's map size,
  // with 1 MiB as the least.
  size_t mapSize = std::max<size_t>(impl_->db()->mapSize(), size_t{1} << 20);
  mdb_env_set_mapsize(env.get(), mapSize);
  // Single writer and nobody else has the file yet: no lock file next to the backup.
  if (int rc = mdb_env_open(env.get(), path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, mode); rc != 0)
    return failWith(lmdb::errorText(rc));
  markCloseOnExec(env.get());
  // The creation mode went through the umask; the copy gets exactly the mode asked for.
  if (::chmod(path.c_str(), mode) != 0)
    return failWith(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  MDB_txn* wraw = nullptr;
  if (int rc = mdb_txn_begin(env.get(), nullptr, 0, &wraw); rc != 0)
    return failWith(lmdb::errorText(rc));
  lmdb::Txn wtxn(wraw);
  MDB_dbi dst;
  if (int rc = mdb_dbi_open(wtxn.get(), nullptr, 0, &dst); rc != 0)
    return failWith(lmdb::errorText(rc));
  auto src = impl_->takeCursor();
  if (!src) return failWith(src.error().message);
  // Gives the source cursor back to the pool on each return below.
  CursorState holder;
  holder.pool = impl_->pool();
  holder.cursor = *src;
  for (Raw r = step(*src, MDB_FIRST); r.found; r = step(*src, MDB_NEXT)) {
    MDB_val k = lmdb::toVal(r.key);
    MDB_val d = lmdb::toVal(r.data);
    // MDB_APPEND requires ascending keys, which the source cursor delivers, and adds each entry at
    // the end without searching for its place.
    if (int rc = mdb_put(wtxn.get(), dst, &k, &d, MDB_APPEND); rc != 0)
      return failWith(lmdb::errorText(rc));
  }
  if (int rc = wtxn.commit(); rc != 0) return failWith(lmdb::errorText(rc));
  // Forces the data to disk before success is reported; backupDatabase gives the file its final
  // name right afterwards.
  if (int rc = mdb_env_sync(env.get(), 1); rc != 0) return failWith(lmdb::errorText(rc));
  return {};
}

// ---------------------------------------------------------------------------------------------
// DatabaseImpl

DatabaseImpl::DatabaseImpl(std::string name, std::string path, lmdb::Env env, MDB_dbi dbi,
                           size_t mapSize)
    : name_(std::move(name)),
      path_(std::move(path)),
      env_(std::move(env)),
      dbi_(dbi),
      mapSize_(mapSize) {}

DatabaseImpl::~DatabaseImpl() = default;

bool DatabaseImpl::closed() const {
  std::shared_lock lock(use_);
  return closed_;
}

bool DatabaseImpl::usedByThisThread() const {
  auto* u = threadUse(this);
  return u != nullptr && (u->shared > 0 || u->writing > 0);
}

bool DatabaseImpl::close() {
  // Waiting for the exclusive lock would never end here, because this thread's own transaction
  // holds the shared one.
  if (usedByThisThread()) return false;
  std::unique_lock lock(use_);
  if (closed_) return true;
  // With the exclusive lock granted no transaction is running, so the environment can be released.
  // Later callers find closed_ set.
  closed_ = true;
  env_.reset();
  return true;
}

// Doubles the map, where seen is the size the caller's run had. LMDB allows a resize only while
// the process has no active transaction, hence the exclusive lock. Only shared is tested for this
// thread, since update's WritingMark is still alive during the call.
Status DatabaseImpl::grow(size_t seen) {
  if (auto* u = threadUse(this); u != nullptr && u->shared > 0) {
    // An enclosing transaction of this thread keeps the map in use; it cannot be resized now.
    return std::unexpected(Error{lmdb::errorText(MDB_MAP_FULL)});
  }
  std::unique_lock lock(use_);
  if (closed_) return std::unexpected(Error{std::string(kNotOpen)});
  // If two writers both filled a 64 MiB map and the first has made it 128 MiB, the second finds
  // 128 instead of 64 and just reruns, without going on to 256.
  if (mapSize_.load() != seen) return {};  // another writer grew it meanwhile
  if (seen >= kMaxMapSize) return std::unexpected(Error{lmdb::errorText(MDB_MAP_FULL)});
  if (int rc = mdb_env_set_mapsize(env_.get(), seen * 2); rc != 0)
    return std::unexpected(Error{lmdb::errorText(rc)});
  MDB_envinfo info;
  mdb_env_info(env_.get(), &info);
  mapSize_ = info.me_mapsize;
  return {};
}

Status DatabaseImpl::adoptResize() {
  if (auto* u = threadUse(this); u != nullptr && u->shared > 0)
    return std::unexpected(Error{lmdb::errorText(MDB_MAP_RESIZED)});
  std::unique_lock lock(use_);
  if (closed_) return std::unexpected(Error{std::string(kNotOpen)});
  // A size of 0 makes LMDB take over the size that another process has given the map.
  if (int rc = mdb_env_set_mapsize(env_.get(), 0); rc != 0)
    return std::unexpected(Error{lmdb::errorText(rc)});
  MDB_envinfo info;
  mdb_env_info(env_.get(), &info);
  mapSize_ = info.me_mapsize;
  return {};
}

Status DatabaseImpl::view(const std::function<Status(Tx&)>& fn) {
  for (;;) {
    SharedUse use(this);
    if (!use.open()) return std::unexpected(Error{std::string(kNotOpen)});
    MDB_txn* raw = nullptr;
    int rc = mdb_txn_begin(env_.get(), nullptr, MDB_RDONLY, &raw);
    if (rc == MDB_MAP_RESIZED) {
      // adoptResize needs the exclusive lock, which would wait for this thread's shared one.
      use.release();
      if (auto st = adoptResize(); !st) return st;
      continue;
    }
    if (rc != 0) return std::unexpected(Error{lmdb::errorText(rc)});
    // The order of these declarations matters: they are destroyed in reverse, so the cursors close
    // first, then the transaction ends, and only then is the shared lock released.
    lmdb::Txn txn(raw);
    TxImpl impl(this, raw, dbi_, false);
    Tx tx(&impl);
    return fn(tx);
  }
}

// fn can run more than once, each time in a fresh transaction on a larger map, so it must reset
// whatever it collects outside the transaction.
Status DatabaseImpl::update(const std::function<Status(Tx&)>& fn) {
  if (auto* u = threadUse(this); u != nullptr && u->writing > 0) {
    // LMDB's writer lock is not recursive: this would wait for itself forever.
    return std::unexpected(Error{"update of database " + name_ + " nested in another update"});
  }
  for (;;) {
    SharedUse use(this);
    if (!use.open()) return std::unexpected(Error{std::string(kNotOpen)});
    // Read under the shared lock, so it is the size this run works with; grow compares it to
    // notice a resize by another writer.
    size_t seen = mapSize_.load();
    MDB_txn* raw = nullptr;
    int rc = mdb_txn_begin(env_.get(), nullptr, 0, &raw);
    if (rc == MDB_MAP_RESIZED) {
      use.release();
      if (auto st = adoptResize(); !st) return st;
      continue;
    }
    if (rc != 0) return std::unexpected(Error{lmdb::errorText(rc)});
    lmdb::Txn txn(raw);
    WritingMark mark(this);
    TxImpl impl(this, raw, dbi_, true);
    Tx tx(&impl);
    Status st = fn(tx);
    bool full = impl.mapFull();
    // LMDB cursors must not be closed after their write transaction has ended, so this comes
    // before both the abort and the commit.
    impl.pool()->closeAll();
    if (full) {
      // Nothing of this run is kept; grow the map and run the function again.
      txn.abort();
      use.release();
      if (auto g = grow(seen); !g) return g;
      continue;
    }
    // Returns without a commit, so a function that fails changes nothing in the database.
    if (!st) return st;
    rc = txn.commit();
    // The commit itself may need more pages. LMDB has ended the transaction by then, so only the
    // lock is left to release before growing.
    if (rc == MDB_MAP_FULL) {
      use.release();
      if (auto g = grow(seen); !g) return g;
      continue;
    }
    if (rc != 0) return std::unexpected(Error{lmdb::errorText(rc)});
    return {};
  }
}

Result<std::unique_ptr<DatabaseImpl>> openDatabase(const std::string& name, const std::string& path,
                                                   unsigned mode, size_t initialMapSize) {
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw); rc != 0) return std::unexpected(Error{lmdb::errorText(rc)});
  lmdb::Env env(raw);
  mdb_env_set_mapsize(env.get(), initialMapSize);
  // The reader limit can only be set before the environment is opened.
  mdb_env_set_maxreaders(env.get(), 512);
  // MDB_NOTLS: read transactions belong to no thread slot, so a thread may hold a read
  // transaction beside its own write transaction (seeing only committed data) and a task may
  // move between threads.
  if (int rc = mdb_env_open(env.get(), path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, mode); rc != 0)
    return std::unexpected(Error{fmt::format("open {}: {}", path, lmdb::errorText(rc))});
  markCloseOnExec(env.get());
  // The main database needs no creation, so a read transaction serves to get its handle and
  // opening never waits for another process's writer.
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn); rc != 0)
    return std::unexpected(Error{lmdb::errorText(rc)});
  lmdb::Txn t(txn);
  MDB_dbi dbi;
  if (int rc = mdb_dbi_open(t.get(), nullptr, 0, &dbi); rc != 0)
    return std::unexpected(Error{lmdb::errorText(rc)});
  // Committed rather than aborted, because a handle opened in an aborted transaction is closed
  // with it.
  if (int rc = t.commit(); rc != 0) return std::unexpected(Error{lmdb::errorText(rc)});
  MDB_envinfo info;
  mdb_env_info(env.get(), &info);
  // Records the size LMDB reports, which can exceed initialMapSize when the existing file already
  // needs more.
  return std::make_unique<DatabaseImpl>(name, path, std::move(env), dbi, info.me_mapsize);
}

// ---------------------------------------------------------------------------------------------
// Database

Database::Database(std::unique_ptr<DatabaseImpl> impl) : impl_(std::move(impl)) {}
// Defined where DatabaseImpl is a complete type, which the unique_ptr needs in order to delete it.
Database::~Database() = default;
const std::string& Database::name() const { return impl_->name(); }
const std::string& Database::path() const { return impl_->path(); }
Status Database::view(const std::function<Status(Tx&)>& fn) { return impl_->view(fn); }
Status Database::update(const std::function<Status(Tx&)>& fn) { return impl_->update(fn); }
// Writes are short here; a batch is an update of its own.
Status Database::batch(const std::function<Status(Tx&)>& fn) { return impl_->update(fn); }

}  // namespace ardentis::store
