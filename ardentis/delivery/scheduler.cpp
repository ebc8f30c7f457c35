/*
 * Keeps the accounting of outbound work under one mutex: what waits, what may start now, what is
 * dropped at the limits. Work enters through submit(), is handed out by next(), and comes back
 * through ended() or, for another attempt, retryLater(). Nothing is run here and no callback is
 * called: dropped and cancelled items go back to the caller with finalStatus set. An accepted item
 * counts as unfinished until callbackDone(), which is what waitIdle() waits for. At shutdown
 * stop() blocks new starts and takeRest() empties the queues.
 */
#include "ardentis/delivery/scheduler.h"

#include <algorithm>

namespace ardentis::delivery {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::integrator:
      return "integrator";
    case Kind::slack:
      return "slack";
    case Kind::teams:
      return "teams";
    case Kind::pagerDuty:
      return "pagerduty";
    case Kind::email:
      return "email";
    case Kind::webserver:
      return "webserver";
    case Kind::check:
      return "check";
    case Kind::script:
      return "script";
  }
  return "unknown";
}

// A limit of 0 means unknown or unlimited here and leaves `wanted` as it is, raised to at least 1.
int inFlightCap(int wanted, uint64_t fdLimit) {
  const long long most = std::max(1, wanted);
  if (fdLimit == 0) return static_cast<int>(most);
  // Leave most descriptors to the server, the store, the log and the children.
  const auto quarter = static_cast<long long>(std::min<uint64_t>(fdLimit / 4, INT32_MAX));
  // The floor of 16 gives way to a smaller `wanted`. With 1024 wanted, 1024 descriptors give 256
  // and 40 give 16 rather than 10; with 8 wanted the result is 8.
  return static_cast<int>(std::clamp<long long>(quarter, std::min(16LL, most), most));
}

// A cap of 1 reserves nothing, or ordinary work could never start; 16 reserves 1 and 1024 reserves
// 64.
int priorityReserve(int cap) { return cap >= 2 ? std::max(1, cap / 16) : 0; }

Scheduler::Scheduler(Limits limits)
    : limits_(limits), reserve_(priorityReserve(std::max(1, limits.maxInFlight))) {}

// Kind and cap are fixed by the work that creates the entry. next() erases idle entries, so a
// retry may have to create its destination anew.
Scheduler::Destination& Scheduler::destination(const Work& w) {
  auto [it, made] = dests_.try_emplace(w.dest);
  if (made) {
    it->second.kind = w.kind;
    it->second.cap =
        std::max(1, w.kind == Kind::script ? limits_.scriptsAtOnce : limits_.perDestination);
  }
  return it->second;
}

// Returns null when the work is accepted, or the work itself, cancelled, once stopping. Accepted
// work can still be dropped at once by enforceLimits() and then comes out of next() or takeRest().
WorkPtr Scheduler::submit(WorkPtr work, SteadyTime now) {
  std::lock_guard lock(mu_);
  auto& k = kinds_[static_cast<size_t>(work->kind)];
  k.submitted++;
  if (stopping_) {
    k.cancelled++;
    work->finalStatus = Status::cancelled;
    return work;
  }
  ++unfinished_;
  Destination& d = destination(*work);
  pending_++;
  pendingBytes_ += work->bytes;
  d.queue.push_back(std::move(work));
  enforceLimits(now);
  return nullptr;
}

void Scheduler::enforceLimits(SteadyTime now) {
  // Bytes in flight count too but cannot be dropped, so large running transfers can push out
  // everything that waits.
  while (pending_ > limits_.maxPending || pendingBytes_ + inFlightBytes_ > limits_.maxBytes) {
    if (!dropOne(now)) return;  // only what is in flight is left
  }
}

// The oldest queued item of the longest queue goes; with no queue left, the retry due last.
bool Scheduler::dropOne(SteadyTime now) {
  Destination* victim = nullptr;
  size_t longest = 0;
  for (auto& [key, d] : dests_) {
    // The strict comparison leaves a tie with the first destination in map order.
    if (d.queue.size() > longest) {
      longest = d.queue.size();
      victim = &d;
    }
  }
  WorkPtr old;
  if (victim != nullptr) {
    old = std::move(victim->queue.front());
    victim->queue.pop_front();
  } else if (!waiting_.empty()) {
    auto last = std::prev(waiting_.end());
    old = std::move(last->second);
    waiting_.erase(last);
    victim = &destination(*old);
  } else {
    return false;
  }
  pending_--;
  pendingBytes_ -= old->bytes;
  kinds_[static_cast<size_t>(old->kind)].dropped++;
  // The time of the first unreported drop starts the delay that takeDrops() measures.
  if (victim->dropsUnreported++ == 0) victim->firstUnreported = now;
  old->finalStatus = Status::dropped;
  old->shed();
  dropped_.push_back(std::move(old));
  return true;
}

// The caller holds the mutex and has checked that the queue is not empty. Bytes move from pending
// to in flight, so the sum tested by enforceLimits() stays the same.
void Scheduler::take(Destination& d, std::vector<WorkPtr>& out) {
  WorkPtr w = std::move(d.queue.front());
  d.queue.pop_front();
  d.active++;
  inFlight_++;
  if (!priority(d.kind)) inFlightOrdinary_++;
  pending_--;
  pendingBytes_ -= w->bytes;
  inFlightBytes_ += w->bytes;
  out.push_back(std::move(w));
}

void Scheduler::fill(std::vector<WorkPtr>& out) {
  const auto cap = static_cast<uint64_t>(std::max(1, limits_.maxInFlight));
  // The webserver first, up to the whole cap.
  for (auto& [key, d] : dests_) {
    if (!priority(d.kind)) continue;
    while (inFlight_ < cap && d.active < d.cap && !d.queue.empty()) take(d, out);
  }
  // Everything else shares what the reserve leaves, equally among the destinations with work and
  // one more: what is running cannot be taken back, so the share of a destination yet to come is
  // kept free, and a newcomer starts at once even while the others hang.
  const uint64_t ordinaryCap = cap - static_cast<uint64_t>(reserve_);
  uint64_t busy = 0;
  for (const auto& [key, d] : dests_)
    if (!priority(d.kind) && (d.active > 0 || !d.queue.empty())) ++busy;
  if (busy == 0) return;
  // With a cap of 1024 and 64 reserved, 960 slots are shared: one busy destination may have 480,
  // two 320 each, three 240 each, each further bounded by its own cap.
  const auto share = static_cast<int>(std::max<uint64_t>(1, ordinaryCap / (busy + 1)));
  // Each pass gives a destination at most one slot, so scarce slots are spread instead of going to
  // the first long queue. The loop ends after a pass that starts nothing.
  for (bool progress = true; progress;) {
    progress = false;
    // The cursor is a key, not an iterator, so it stays usable after its destination is erased;
    // the next call resumes behind the one served last.
    auto it = dests_.upper_bound(cursor_);
    for (size_t n = 0; n < dests_.size(); ++n, ++it) {
      if (it == dests_.end()) it = dests_.begin();
      Destination& d = it->second;
      if (priority(d.kind) || d.queue.empty() || d.active >= std::min(d.cap, share)) continue;
      if (inFlight_ >= cap || inFlightOrdinary_ >= ordinaryCap) return;
      take(d, out);
      cursor_ = it->first;
      progress = true;
    }
  }
}

Scheduler::Round Scheduler::next(SteadyTime now) {
  Round r;
  std::lock_guard lock(mu_);
  if (!stopping_) {
    // Retries whose wait is over go to the front of their queue: they were started first.
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      WorkPtr w = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      Destination& d = destination(*w);
      d.queue.push_front(std::move(w));
    }
    fill(r.start);
  }
  r.dropped.swap(dropped_);
  if (!waiting_.empty()) r.wake = waiting_.begin()->first;
  // Unreported drops keep an otherwise idle entry alive, since takeDrops() reads the count from
  // it.
  for (auto it = dests_.begin(); it != dests_.end();) {
    const Destination& d = it->second;
    if (d.active == 0 && d.queue.empty() && d.dropsUnreported == 0)
      it = dests_.erase(it);
    else
      ++it;
  }
  return r;
}

void Scheduler::freeSlot(const Work& w) {
  auto d = dests_.find(w.dest);
  if (d != dests_.end() && d->second.active > 0) d->second.active--;
  if (inFlight_ > 0) inFlight_--;
  if (!priority(w.kind) && inFlightOrdinary_ > 0) inFlightOrdinary_--;
  inFlightBytes_ -= std::min<uint64_t>(inFlightBytes_, w.bytes);
}

// Frees the slot and counts the result, but leaves the work unfinished until callbackDone(). Drops
// are not counted here because dropOne() has done so.
void Scheduler::ended(const Work& work, Status status) {
  std::lock_guard lock(mu_);
  freeSlot(work);
  auto& k = kinds_[static_cast<size_t>(work.kind)];
  if (status == Status::answered) k.answered++;
  if (status == Status::failed) k.failed++;
  if (status == Status::cancelled) k.cancelled++;
}

// When the work is handed back, its slot is still taken, so the caller must still report it
// through ended().
WorkPtr Scheduler::retryLater(WorkPtr work, SteadyTime due) {
  std::lock_guard lock(mu_);
  if (stopping_) return work;  // the caller ends it: no new attempt during the grace period
  freeSlot(*work);
  pending_++;
  pendingBytes_ += work->bytes;
  waiting_.emplace(due, std::move(work));
  return nullptr;
}

void Scheduler::countRetry(Kind kind) {
  std::lock_guard lock(mu_);
  kinds_[static_cast<size_t>(kind)].retried++;
}

void Scheduler::callbackDone() {
  std::lock_guard lock(mu_);
  if (unfinished_ > 0 && --unfinished_ == 0) idle_.notify_all();
}

bool Scheduler::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return unfinished_ == 0; });
}

void Scheduler::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

bool Scheduler::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// The first list holds queued and waiting work, cancelled here; the second holds drops not yet
// handed out, already counted. Running work keeps its slots until cancelRunning() or ended().
std::pair<std::vector<WorkPtr>, std::vector<WorkPtr>> Scheduler::takeRest() {
  std::pair<std::vector<WorkPtr>, std::vector<WorkPtr>> out;
  std::lock_guard lock(mu_);
  stopping_ = true;
  auto cancel = [&](WorkPtr w) {
    kinds_[static_cast<size_t>(w->kind)].cancelled++;
    w->finalStatus = Status::cancelled;
    out.first.push_back(std::move(w));
  };
  for (auto& [key, d] : dests_) {
    for (auto& w : d.queue) cancel(std::move(w));
    d.queue.clear();
  }
  for (auto& [due, w] : waiting_) cancel(std::move(w));
  waiting_.clear();
  out.second.swap(dropped_);
  pending_ = 0;
  pendingBytes_ = 0;
  return out;
}

void Scheduler::cancelRunning(const Work& work) { ended(work, Status::cancelled); }

// A delay of zero reports everything. With 30 s, drops at 10 s and 35 s are reported together from
// 40 s on, as the first one sets the clock.
std::vector<std::pair<std::string, uint64_t>> Scheduler::takeDrops(
    SteadyTime now, std::chrono::milliseconds delay) {
  std::vector<std::pair<std::string, uint64_t>> report;
  std::lock_guard lock(mu_);
  for (auto& [key, d] : dests_) {
    if (d.dropsUnreported == 0) continue;
    if (delay.count() > 0 && now - d.firstUnreported < delay) continue;
    report.emplace_back(key, d.dropsUnreported);
    d.dropsUnreported = 0;
  }
  return report;
}

Stats Scheduler::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.kinds = kinds_;
  // Includes retries waiting on their timer, not just the queues.
  s.queued = pending_;
  s.queuedBytes = pendingBytes_;
  s.inFlight = inFlight_;
  s.inFlightBytes = inFlightBytes_;
  s.destinations = dests_.size();
  return s;
}

}  // namespace ardentis::delivery
