#pragma once
// Which delivery starts when: the queues per destination, the fair shares of the global cap, the
// bounds on what waits, the retry timers and the refusal of new work once stop is asked for. It
// knows nothing of how a delivery is carried out (libcurl, child processes): the engine hands it
// work, asks it each turn what to start, and tells it what ended. Thread-safe; time comes in as
// arguments, so it runs on a fake clock in tests.
//
// Fairness: every destination with work (queued or running) gets an equal share of the slots left
// to ordinary traffic - counting one destination more than have work, so that one arriving while
// the others hang finds slots free - and none starts beyond its share (or its own cap); the round
// that fills free slots starts one item per destination at a time, beginning after the
// destination that started last, so no destination is always first. The webserver's uploads and
// pings come first: a reserve of slots is theirs alone, so hanging integrators and floods of checks
// cannot hold every slot.
//
// Memory: the bounds count what waits in queues, what waits for a retry and what is in flight. A
// dropped item gives up its payload at once (Work::shed); only its callback waits for the engine.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis::delivery {

/// What a delivery is, for the counters (and the metrics exposition).
enum class Kind : uint8_t { integrator, slack, teams, pagerDuty, email, webserver, check, script };
inline constexpr size_t kKindCount = 8;
/// "integrator", "slack", "teams", "pagerduty", "email", "webserver", "check", "script".
std::string_view kindName(Kind kind);

/// How a delivery ended.
enum class Status {
  answered,   // HTTP: an answer with any status; SMTP: the message was accepted
  failed,     // no answer after every attempt (or the request could not be built)
  dropped,    // never sent: the queues were full and it was the oldest of the longest queue
  cancelled,  // the engine stopped before it could end
};

struct KindStats {
  uint64_t submitted = 0;
  uint64_t answered = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;
  uint64_t cancelled = 0;
  uint64_t retried = 0;  // attempts after the first
};

struct Stats {
  std::array<KindStats, kKindCount> kinds{};
  uint64_t queued = 0;  // waiting for a slot or a retry
  uint64_t queuedBytes = 0;
  uint64_t inFlight = 0;  // transfers and scripts running
  uint64_t inFlightBytes = 0;
  uint64_t destinations = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

/// One piece of work as the scheduler sees it; the engine's items derive from it.
struct Work {
  virtual ~Work() = default;
  /// Frees what is only needed to send it (bodies, messages, arguments). Called when the work is
  /// dropped, under the scheduler's lock: must be quick and must not call back.
  virtual void shed() {}

  Kind kind = Kind::integrator;
  std::string dest;
  size_t bytes = 0;                     // what it holds, as counted in the byte bound
  Status finalStatus = Status::failed;  // dropped or cancelled, for work that never ran
};
using WorkPtr = std::unique_ptr<Work>;

struct Limits {
  /// Items waiting for a slot or a retry, over all destinations.
  size_t maxPending = 50'000;
  /// Bytes of items waiting, waiting for a retry and in flight, over all destinations.
  size_t maxBytes = size_t{256} << 20;
  /// Concurrent transfers per destination; scripts have a cap of their own.
  int perDestination = 256;
  int scriptsAtOnce = 32;
  /// Concurrent items over all destinations.
  int maxInFlight = 1024;
};

/// The global cap for `wanted` at the descriptor limit `fdLimit` (0: none): a quarter of the
/// limit, at least 16 unless `wanted` is smaller, never more than `wanted` (at least 1).
int inFlightCap(int wanted, uint64_t fdLimit);

/// The slots kept for the webserver out of a global cap of `cap`.
int priorityReserve(int cap);

class Scheduler {
 public:
  explicit Scheduler(Limits limits);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Queues `work`. Once stop was asked for nothing is taken: the work comes back (counted as
  /// cancelled) for the caller to end. Items beyond the bounds are dropped now and handed to the
  /// next round.
  WorkPtr submit(WorkPtr work, SteadyTime now);

  struct Round {
    std::vector<WorkPtr> start;    // take a slot each; end each with ended() or retryLater()
    std::vector<WorkPtr> dropped;  // end each with callbackDone() after its callback
    /// The earliest retry due, if any.
    std::optional<SteadyTime> wake;
  };
  /// What to start now: due retries first in their queues, then one item per destination at a
  /// time within the shares. Nothing starts once stop was asked for.
  Round next(SteadyTime now);

  /// `work` (started by a round) ended with `status`; its slot is free.
  void ended(const Work& work, Status status);
  /// `work` (started by a round) failed and tries again at `due`; its slot is free meanwhile.
  /// After a stop request nothing waits: the work comes back for the caller to end.
  WorkPtr retryLater(WorkPtr work, SteadyTime due);
  /// One more attempt of a kind started.
  void countRetry(Kind kind);
  /// The callback of an item that was submitted has run.
  void callbackDone();
  /// Waits until every submitted item's callback has run, at most `limit`.
  bool waitIdle(std::chrono::milliseconds limit);

  /// Refuses new work from now on.
  void stop();
  bool stopping() const;
  /// Everything still queued or waiting for a retry (counted as cancelled), and the dropped items
  /// not yet handed out: for the final stop.
  std::pair<std::vector<WorkPtr>, std::vector<WorkPtr>> takeRest();
  /// Counts `work` (which held a slot) as cancelled and frees its slot.
  void cancelRunning(const Work& work);

  /// Per destination, the drops not reported yet (only those older than `delay` when set).
  std::vector<std::pair<std::string, uint64_t>> takeDrops(SteadyTime now,
                                                          std::chrono::milliseconds delay);

  Stats stats() const;
  const Limits& limits() const { return limits_; }
  int reserve() const { return reserve_; }

 private:
  struct Destination {
    Kind kind = Kind::integrator;
    int cap = 1;
    int active = 0;
    std::deque<WorkPtr> queue;
    uint64_t dropsUnreported = 0;
    SteadyTime firstUnreported;
  };

  Destination& destination(const Work& w);
  void enforceLimits(SteadyTime now);
  bool dropOne(SteadyTime now);
  void take(Destination& d, std::vector<WorkPtr>& out);
  void fill(std::vector<WorkPtr>& out);
  void freeSlot(const Work& w);
  static bool priority(Kind k) { return k == Kind::webserver; }

  const Limits limits_;
  const int reserve_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Destination> dests_;
  std::multimap<SteadyTime, WorkPtr> waiting_;
  std::vector<WorkPtr> dropped_;
  std::string cursor_;  // where the last round of ordinary traffic left off
  uint64_t pending_ = 0;
  uint64_t pendingBytes_ = 0;
  uint64_t inFlight_ = 0;
  uint64_t inFlightOrdinary_ = 0;  // of which not the webserver's
  uint64_t inFlightBytes_ = 0;
  uint64_t unfinished_ = 0;
  std::array<KindStats, kKindCount> kinds_{};
  bool stopping_ = false;
};

}  // namespace ardentis::delivery
