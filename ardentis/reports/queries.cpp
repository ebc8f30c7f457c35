// Timeline and performance queries: JSON texts assembled from the stored record texts.
#include <re2/re2.h>

#include <memory>

#include "ardentis/reports/internal.h"
#include "ardentis/reports/reports.h"
#include "ardentis/store/store.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::reports {

namespace {

// Key of a sample as a time; an unparsable key counts as 0 (and so falls outside any range that
// starts after the epoch).
int64_t keyTime(std::string_view key) { return common::parseInt(key).value_or(0); }

}  // namespace

// The comma can be built in because appendPerfPoints writes this marker only right before a first
// sample, so it is never left dangling. For 1000 the text is {"x":1000,"y":0,"m":"N/A"}, with the
// comma after it.
std::string startMarker(int64_t startTime) {
  return "{\"x\":" + std::to_string(startTime) + ",\"y\":0,\"m\":\"N/A\"},";
}

// Has no comma, unlike startMarker, because it closes the list of points.
std::string endMarker(int64_t endTime) {
  return "{\"x\":" + std::to_string(endTime) + ",\"y\":0,\"m\":\"N/A\"}";
}

namespace detail {

void appendPerfPoints(std::string& out, const store::Bucket& bucket, int64_t startTime,
                      int64_t endTime) {
  // Every key is visited: an unparsable key reads as 0, so no seek could stand in for the walk
  // without changing what a range starting at 0 keeps.
  bool any = false;
  auto c = bucket.cursor();
  for (auto e = c.first(); e; e = c.next()) {
    if (e->isBucket()) continue;
    int64_t t = keyTime(e->key);
    // The range is half open: for [1000, 2000) a key of 1000 or 1999 is kept and 2000 is dropped,
    // so two adjoining ranges do not both show the same sample.
    if (t < startTime || t >= endTime) continue;
    // The start marker waits for the first kept sample, so a range without samples gives the end
    // marker alone.
    if (!any) {
      out += startMarker(startTime);
      any = true;
    }
    out += *e->value;
    out += ',';
  }
  // Written even when nothing was kept. It also follows the comma left by the last sample, which
  // keeps the list valid JSON once a caller adds the brackets.
  out += endMarker(endTime);
}

// Stops at the first bad pattern, and the expressions compiled so far are freed with the vector.
// They are held by pointer because an RE2 object can be neither copied nor moved. An empty list
// compiles to an empty result, which is no error.
std::expected<std::vector<std::unique_ptr<RE2>>, std::string> compilePatterns(
    const std::vector<std::string>& patterns) {
  std::vector<std::unique_ptr<RE2>> out;
  RE2::Options opts;
  // RE2 logs parse errors itself by default. The cause is returned to the caller here, so that
  // extra output is turned off.
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) return std::unexpected("invalid regular expression " + p + ": " + re->error());
    out.push_back(std::move(re));
  }
  return out;
}

// With no expressions the answer is false, so an empty pattern list selects no mount point.
// Because the search is unanchored, "/data" also matches "/mnt/data2"; a pattern needs ^ and $ to
// name exactly one mount point.
bool matchesAny(const std::vector<std::unique_ptr<RE2>>& res, std::string_view mountpoint) {
  for (const auto& re : res)
    if (RE2::PartialMatch(mountpoint, *re)) return true;
  return false;
}

store::Status forEachFsTimeline(
    store::Store& store, const std::vector<std::unique_ptr<RE2>>& res,
    const std::function<void(const std::string& mountpoint, const std::string& stored)>& fn) {
  auto db = store.getDB("system");
  if (!db) return std::unexpected(db.error());
  // Both missing-bucket errors are returned before the first call of fn, so neither can follow
  // output that fn has already produced.
  return (*db)->view([&](store::Tx& tx) -> store::Status {
    auto change = tx.bucket("change");
    if (!change) return std::unexpected(store::Error{"bucket 'change' does not exist"});
    auto fs = change->bucket("fs");
    if (!fs) return std::unexpected(store::Error{"subbucket 'fs' does not exist"});
    auto c = fs->cursor();
    for (auto e = c.first(); e; e = c.next()) {
      // Nested buckets are skipped before the value is dereferenced below. The test order also
      // spares them the pattern matching.
      if (e->isBucket() || !matchesAny(res, e->key)) continue;
      fn(e->key, *e->value);
    }
    return {};
  });
}

void appendJsonText(std::string& out, std::string_view s) {
  // Mount points may hold quotes or backslashes (the mount table decodes octal escapes); writing
  // them as JSON strings keeps the document readable whatever they hold.
  common::appendJsonString(out, s, /*escapeHtml=*/false);
}

}  // namespace detail

QueryResult getDataChange(store::Store& store, const std::string& database,
                          const std::string& metric, const std::string& item) {
  std::vector<std::string> path;
  std::string key;
  if (database == "process") {
    // The item names both a bucket and the key inside it: item "web" with metric "cpu" reads key
    // "web" in change/web/cpu. For "system" the metric plays that double part and the item is
    // ignored.
    path = {"change", item, metric};
    key = item;
  } else if (database == "system") {
    path = {"change", metric};
    key = metric;
  } else {
    return {"[]", std::nullopt};
  }
  auto db = store.getDB(database);
  if (!db) return {"[]", db.error().message};
  // Stays as it is when the bucket or key is missing, since the lambda then returns success
  // without touching it.
  std::string out = "[]";
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto b = tx.bucket(path);
    if (!b) return {};
    auto v = b->get(key);
    if (!v) return {};
    out.clear();
    out.reserve(v->size() + 2);
    out += '[';
    // The stored value is a run of periods without brackets, so wrapping it is enough to make the
    // array. It is appended inside the transaction, and nothing from the store is used after it
    // ends.
    out += *v;
    out += ']';
    return {};
  });
  if (!st) return {"[]", st.error().message};
  return {std::move(out), std::nullopt};
}

QueryResult getDataPerf(store::Store& store, const std::string& database, const std::string& metric,
                        const std::string& item, int64_t startTime, int64_t endTime) {
  std::vector<std::string> path;
  if (database == "process") {
    path = {"perf", item, metric};
  } else if (database == "system") {
    path = {"perf", metric};
  } else {
    return {"[" + endMarker(endTime) + "]", std::nullopt};
  }
  auto db = store.getDB(database);
  if (!db) return {std::string(kStatusError), db.error().message};
  std::string out;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    out = "[";
    auto b = tx.bucket(path);
    if (b) {
      detail::appendPerfPoints(out, *b, startTime, endTime);
    } else {
      // Gives the same text as a bucket without a sample in the range, so a caller cannot tell the
      // two cases apart.
      out += endMarker(endTime);
    }
    out += ']';
    return {};
  });
  if (!st) return {std::string(kStatusError), st.error().message};
  return {std::move(out), std::nullopt};
}

QueryResult getFsDataChange(store::Store& store, const std::vector<std::string>& patterns) {
  auto res = detail::compilePatterns(patterns);
  if (!res) return {std::string(kStatusError), res.error()};
  std::string out = "[";
  bool first = true;
  auto st = detail::forEachFsTimeline(
      store, *res, [&](const std::string& mountpoint, const std::string& stored) {
        if (!first) out += ',';
        first = false;
        out += "{\"fs\":";
        detail::appendJsonText(out, mountpoint);
        out += ",\"timeline\":[";
        out += stored;
        out += "]}";
      });
  if (!st) {
    const auto& msg = st.error().message;
    // The cases are told apart by message text, so these strings must stay identical to those in
    // forEachFsTimeline. If one changed there, a missing bucket would be answered with
    // "status_error" instead of "[]".
    bool missingBucket =
        msg == "bucket 'change' does not exist" || msg == "subbucket 'fs' does not exist";
    return {missingBucket ? "[]" : std::string(kStatusError), msg};
  }
  out += ']';
  return {std::move(out), std::nullopt};
}

QueryResult getFsDataPerf(store::Store& store, const std::vector<std::string>& patterns,
                          int64_t startTime, int64_t endTime) {
  auto res = detail::compilePatterns(patterns);
  if (!res) return {std::string(kStatusError), res.error()};
  auto db = store.getDB("system");
  if (!db) return {std::string(kStatusError), db.error().message};
  std::string out;
  // Set inside the lambda to separate a missing bucket from a store failure, so no message has to
  // be compared as getFsDataChange does.
  bool missingBucket = false;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    out = "[";
    auto perf = tx.bucket("perf");
    if (!perf) {
      missingBucket = true;
      return std::unexpected(store::Error{"bucket 'perf' does not exist"});
    }
    auto fs = perf->bucket("fs");
    if (!fs) {
      missingBucket = true;
      return std::unexpected(store::Error{"subbucket 'fs' does not exist"});
    }
    bool first = true;
    auto c = fs->cursor();
    for (auto e = c.first(); e; e = c.next()) {
      // The layout is the reverse of the timelines: here each mount point is a bucket of samples,
      // so plain values are skipped. A matching mount point without samples in the range still
      // gets an entry, holding the end marker alone.
      if (!e->isBucket() || !detail::matchesAny(*res, e->key)) continue;
      auto samples = fs->bucket(e->key);
      if (!samples) continue;
      if (!first) out += ',';
      first = false;
      out += '{';
      detail::appendJsonText(out, e->key);
      out += ":[";
      detail::appendPerfPoints(out, *samples, startTime, endTime);
      out += "]}";
    }
    out += ']';
    return {};
  });
  if (!st) return {missingBucket ? "[]" : std::string(kStatusError), st.error().message};
  return {std::move(out), std::nullopt};
}

QueryResult getDataSysMetrics(store::Store& store, const std::string& bucket,
                              const std::string& subbucket, int64_t startTime, int64_t endTime) {
  auto db = store.getDB("metrics");
  if (!db) return {std::string(kStatusError), db.error().message};
  const std::string end = "{\"x\":" + std::to_string(endTime) + ",\"y\":0}";
  std::string out;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    out = "[";
    auto b = tx.bucket(std::vector<std::string>{bucket, subbucket});
    if (b) {
      bool any = false;
      auto c = b->cursor();
      for (auto e = c.first(); e; e = c.next()) {
        if (e->isBucket()) continue;
        int64_t t = keyTime(e->key);
        if (t < startTime || t >= endTime) continue;
        if (!any) {
          out += "{\"x\":" + std::to_string(startTime) + ",\"y\":0},";
          any = true;
        }
        // The stored value is only the y part, so the point is built around it, whereas
        // appendPerfPoints copies whole stored points.
        out += "{\"x\":";
        out += std::to_string(t);
        out += ",\"y\":";
        out += *e->value;
        out += "},";
      }
    }
    out += end;
    out += ']';
    return {};
  });
  if (!st) return {std::string(kStatusError), st.error().message};
  return {std::move(out), std::nullopt};
}

// Blanks go before the split, so "/data, /home" gives "/data" and "/home" without a leading space
// that would have to match. A pattern therefore cannot contain a blank itself.
std::vector<std::string> fsPatterns(std::string_view discoFSGMonitored) {
  return common::split(common::removeBlanks(discoFSGMonitored), ',');
}

}  // namespace ardentis::reports
