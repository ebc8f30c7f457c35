// The generic operations: each takes the handle from getDB and runs one transaction.
#include <fmt/format.h>

#include "ardentis/log/logger.h"
#include "ardentis/store/store.h"
#include "common/text.h"

namespace ardentis::store {

namespace {
// Shared by the reads that treat a missing bucket as an error; getThisKey and getAllValues return
// an empty result instead.
Status bucketDoesNotExist() { return std::unexpected(Error{std::string(kBucketDoesNotExist)}); }

// Gives "[a b]" for two names and "[]" for none; used for log lines.
std::string joinBlank(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}
}  // namespace

// An existing bucket counts as success, so the call can be repeated.
Status Store::createBucket(const std::string& db, const std::string& bucket) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) -> Status {
    auto b = tx.createBucketIfMissing(bucket);
    if (!b) return std::unexpected(b.error());
    return {};
  });
}

Result<std::vector<std::string>> Store::getBucketNames(const std::string& db) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  std::vector<std::string> names;
  auto st = (*h)->view([&](Tx& tx) -> Status {
    names = tx.bucketNames();
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return names;
}

Status Store::deleteBucket(const std::string& db, const std::string& bucket) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) { return tx.deleteBucket(bucket); });
}

// The bucket is created on demand in the same transaction as the write, so callers need not call
// createBucket first.
Status Store::createKey(const std::string& db, const std::string& bucket, const std::string& key,
                        const std::string& value) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) -> Status {
    auto b = tx.createBucketIfMissing(bucket);
    if (!b) return std::unexpected(b.error());
    return b->put(key, value);
  });
}

Status Store::updateKey(const std::string& db, const std::string& bucket, const std::string& key,
                        const std::string& value) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) -> Status {
    auto b = tx.bucket(bucket);
    // Unlike createKey, a missing bucket is not created: nothing is written and the call still
    // reports success.
    if (!b) return {};
    if (auto st = b->del(key); !st) return st;
    return b->put(key, value);
  });
}

Status Store::deleteKey(const std::string& db, const std::string& bucket, const std::string& key) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) -> Status {
    auto b = tx.bucket(bucket);
    // With no bucket there is nothing to delete, which counts as success.
    if (!b) return {};
    if (auto st = b->del(key); !st) return st;
    logger_.debug(" key: {} deleted", key);
    return {};
  });
}

// Handles the whole list in one transaction instead of one per key as repeated deleteKey calls
// would. The first failing deletion ends the loop and its error goes to update; an empty list
// succeeds.
Status Store::deleteKeys(const std::string& db, const std::string& bucket,
                         const std::vector<std::string>& keys) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) -> Status {
    auto b = tx.bucket(bucket);
    if (!b) return {};
    for (const auto& key : keys) {
      if (auto st = b->del(key); !st) return st;
      logger_.debug(" key: {} deleted", key);
    }
    return {};
  });
}

// Empties the bucket but leaves the bucket itself in place, unlike deleteBucket.
Status Store::deleteAllKeys(const std::string& db, const std::string& bucket) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  return (*h)->update([&](Tx& tx) -> Status {
    auto b = tx.bucket(bucket);
    if (!b) return {};
    Cursor c = b->cursor();
    // Entries are deleted under the cursor during the walk, so this relies on next() finding the
    // following entry after del().
    for (auto e = c.first(); e; e = c.next()) {
      if (auto st = c.del(); !st) return st;
    }
    return {};
  });
}

// A missing bucket or key gives an empty string and success, which looks the same as a stored
// empty value. Callers that must tell them apart can use getFromDatabase, where an absent key is
// absent from the map.
Result<std::string> Store::getThisKey(const std::string& db, const std::string& bucket,
                                      const std::string& key) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  std::string value;
  auto st = (*h)->view([&](Tx& tx) -> Status {
    if (auto b = tx.bucket(bucket))
      if (auto v = b->get(key)) value = std::move(*v);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return value;
}

// Folds errors into the empty string as well, so a database that cannot be opened reads like a
// missing key.
std::string Store::getKey(const std::string& db, const std::string& bucket,
                          const std::string& key) {
  auto v = getThisKey(db, bucket, key);
  return v ? std::move(*v) : std::string();
}

// Joins the stored values unchanged, without quoting or escaping: values {"a":1} and {"b":2}
// become [{"a":1},{"b":2}]. The result is valid JSON only if the stored values are.
Result<std::string> Store::getAllValues(const std::string& db, const std::string& bucket) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  std::string out;
  auto st = (*h)->view([&](Tx& tx) -> Status {
    // Resetting the text here lets the callback start afresh if it is run more than once.
    out.clear();
    out.push_back('[');
    auto b = tx.bucket(bucket);
    if (!b) return {};
    Cursor c = b->cursor();
    bool first = true;
    for (auto e = c.first(); e; e = c.next()) {
      if (!first) out.push_back(',');
      first = false;
      if (e->value) out.append(*e->value);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // The closing bracket is added outside the callback, so the early return for a missing bucket
  // also ends up as "[]".
  out.push_back(']');
  return out;
}

// An empty key list asks for the whole bucket. With a list, keys that are not found are left out
// of the map rather than reported, and repeated keys collapse into one entry.
Result<std::map<std::string, std::string>> Store::getFromDatabase(
    const std::string& db, const std::string& bucket, const std::vector<std::string>& keys) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  std::map<std::string, std::string> out;
  auto st = (*h)->view([&](Tx& tx) -> Status {
    auto b = tx.bucket(bucket);
    if (!b) return bucketDoesNotExist();
    if (!keys.empty()) {
      for (const auto& key : keys)
        if (auto v = b->get(key)) out[key] = std::move(*v);
      return {};
    }
    Cursor c = b->cursor();
    // Entries that carry no value are skipped here, so the map can hold fewer entries than
    // getKeysFromDatabase returns keys.
    for (auto e = c.first(); e; e = c.next())
      if (e->value) out.emplace(std::move(e->key), std::move(*e->value));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<int64_t> Store::getNumberKeysInBucket(const std::string& db, const std::string& bucket) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  int64_t n = 0;
  auto st = (*h)->view([&](Tx& tx) -> Status {
    auto b = tx.bucket(bucket);
    if (!b) return bucketDoesNotExist();
    n = static_cast<int64_t>(b->count());
    return {};
  });
  // Logged before the status is looked at, so a missing bucket shows up here as 0 keys and then as
  // an error.
  logger_.debug("Found {} keys in bucket '{}' in db '{}'", n, bucket, db);
  if (!st) return std::unexpected(st.error());
  return n;
}

Result<std::vector<std::string>> Store::getKeysFromDatabase(const std::string& db,
                                                            const std::string& bucket) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  std::vector<std::string> keys;
  auto st = (*h)->view([&](Tx& tx) -> Status {
    keys.clear();
    auto b = tx.bucket(bucket);
    if (!b) return bucketDoesNotExist();
    keys.reserve(b->count());
    Cursor c = b->cursor();
    // Takes the key whether or not the entry has a value.
    for (auto e = c.first(); e; e = c.next()) keys.push_back(std::move(e->key));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return keys;
}

// Searches the top-level buckets and answers with the bucket name and the text "true" or "false",
// not a bool. A key that is nowhere gives an empty name and success.
Result<Store::HasKey> Store::dbHasKey(const std::string& db, const std::string& key) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  HasKey result{"", "false"};
  auto st = (*h)->view([&](Tx& tx) -> Status {
    for (const auto& name : tx.bucketNames()) {
      // Skips names containing this text at any position; the comparison is case-sensitive.
      if (name.find("STATUS") != std::string::npos) continue;
      auto b = tx.bucket(name);
      // The loop does not stop at a match, so when several buckets hold the key, the last one in
      // bucketNames order is returned.
      if (b && b->get(key)) result = {name, "true"};
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

// Works like dbHasKey but leaves out the given bucket, to find out whether the key is also held
// elsewhere. The name is "No bucket" when it is not.
Result<Store::HasKey> Store::dbOtherHasKey(const std::string& db, const std::string& bucket,
                                           const std::string& key) {
  auto h = getDB(db);
  if (!h) return std::unexpected(h.error());
  HasKey result{"No bucket", "false"};
  auto st = (*h)->view([&](Tx& tx) -> Status {
    for (const auto& name : tx.bucketNames()) {
      if (name == bucket || name.find("STATUS") != std::string::npos) continue;
      auto b = tx.bucket(name);
      if (b && b->get(key)) result = {name, "true"};
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

// Deletes entries older than timeEpoch inside the caller's transaction. Problems are only logged,
// so the caller cannot tell a purge that did nothing from one that worked.
void purgeWithCursor(Tx& tx, Logger& logger, const std::string& bucket,
                     const std::vector<std::string>& subbuckets, int64_t timeEpoch) {
  const std::string subs = joinBlank(subbuckets);
  logger.trace("purgeWithCursor - [{}][{}]", bucket, subs);
  auto b = tx.bucket(bucket);
  if (!b) {
    logger.warning("purgeWithCursor - parent bucket '{}' does not exist", bucket);
    return;
  }
  for (const auto& name : subbuckets) {
    // The names form a path, not a list of siblings: bucket "x" with {"a", "b"} purges x/a/b. An
    // empty list purges the parent bucket itself.
    b = b->bucket(name);
    if (!b) {
      logger.warning("purgeWithCursor - sub-bucket '{}' does not exist", name);
      return;
    }
  }
  Cursor c = b->cursor();
  for (auto e = c.first(); e; e = c.next()) {
    auto n = common::parseInt(e->key);
    if (!n) {
      logger.error("purgeWithCursor - error parsing key '{}' to int64: {}", e->key, n.error());
      // A key that is not a number has no age to compare, so it is kept and the walk goes on.
      continue;
    }
    // Keys are compared as numbers and the walk covers the whole bucket, because text order can
    // differ: with timeEpoch 1000, "999" is deleted although it sorts after "1000" as text. A key
    // equal to timeEpoch stays.
    if (*n < timeEpoch) {
      logger.trace("purgeWithCursor - deleting key '{}' in bucket [{}][{}]", e->key, bucket, subs);
      if (auto st = c.del(); !st)
        logger.error("purgeWithCursor - error deleting key '{}': {}", e->key, st.error().message);
    }
  }
}

}  // namespace ardentis::store
