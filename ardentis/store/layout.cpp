/*
 * Turns the bucket catalogue into single Store calls, each with its own transaction, so a failure
 * partway does not undo the buckets already handled.
 */
#include "ardentis/store/layout.h"

#include <string>

namespace ardentis::store::layout {

Status createBuckets(Store& store, const DatabaseLayout& db) {
  Status first;
  const std::string name(db.name);
  for (std::string_view bucket : db.buckets) {
    auto st = store.createBucket(name, std::string(bucket));
    // first tests true until a failure is stored in it, so later failures do not replace the
    // earliest one.
    if (!st && first) first = st;
  }
  return first;
}

void createStoreBuckets(Store& store) {
  for (const auto& db : kDatabases) (void)createBuckets(store, db);
}

void reinitEvaluationHistory(Store& store) {
  const std::string process(kProcessDB), system(kSystemDB);
  for (std::string_view b : kProcessReinitOrder) (void)store.deleteBucket(process, std::string(b));
  for (std::string_view b : kSystemReinitOrder) (void)store.deleteBucket(system, std::string(b));
  for (std::string_view b : kProcessReinitOrder) (void)store.createBucket(process, std::string(b));
  for (std::string_view b : kSystemReinitOrder) (void)store.createBucket(system, std::string(b));
}

}  // namespace ardentis::store::layout
