// Status timelines as stored ({"s":..,"e":..,"v":".."},...): the evaluation reads the start of
// the last period and rewrites its end in the stored text. The text comes from the store, which
// an older version, a restored backup or a damaged file may have filled with anything.
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/store/store.h"
#include "common/clock.h"
#include "fuzz_logger.h"
#include "fuzz_support.h"

using namespace ardentis;

namespace {

struct World {
  fuzz::TempDir dir;
  common::FakeClock clock;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<store::Database> db;
  World() {
    std::filesystem::create_directories(dir.path() / "dbs");
    store = std::make_unique<store::Store>(dir.path().string(), fuzz::quietLogger(), clock);
    auto d = store->getDB("process");
    if (!d) std::abort();
    db = *d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  static constexpr std::string_view kStatuses[] = {"OK", "MINOR", "MAJOR", "CRITICAL"};
  const std::string_view oldStatus = kStatuses[data[0] & 3];
  const std::string_view newStatus = kStatuses[(data[0] >> 2) & 3];
  const std::string stored(fuzz::asText(data + 1, size - 1));
  constexpr int64_t kNow = 1700000000000;

  // Every input runs in a transaction that is rolled back, so the store never grows.
  (void)world.db->update([&](store::Tx& tx) -> store::Status {
    auto bucket = tx.createBucketIfMissing(std::vector<std::string>{"status", "fuzz"});
    if (!bucket) std::abort();
    if (!stored.empty() && !bucket->put("cpu", stored)) {
      return std::unexpected(store::Error{"not stored"});
    }
    auto change = evaluation::updateStatusChange(fuzz::quietLogger(), *bucket, "cpu", oldStatus,
                                                 newStatus, kNow);
    auto after = bucket->get("cpu");
    fuzz::check(change.result == evaluation::kStatusError || after.has_value(),
                "timeline lost without an error");
    if (change.result == evaluation::kStatusHasChanged) {
      // The new period is appended; earlier bytes before the last end are kept.
      fuzz::check(after->ends_with(evaluation::timelinePeriod(kNow, kNow + 10000, newStatus)),
                  "new period not at the end");
    }
    return std::unexpected(store::Error{"rolled back on purpose"});
  });
  return 0;
}
