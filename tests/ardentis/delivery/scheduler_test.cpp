// The scheduler alone, on a fake clock: which work starts when, under shares, reserves, bounds,
// retry timers and a stop. No transfer runs; "ending" a piece of work is telling the scheduler.
#include "ardentis/delivery/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "common/clock.h"

namespace ardentis::delivery {
namespace {

using namespace std::chrono_literals;

struct Payload final : Work {
  void shed() override {
    body = std::string();
    shedAt = true;
  }
  std::string body;
  bool shedAt = false;
};

WorkPtr work(std::string dest, Kind kind = Kind::integrator, size_t bytes = 100) {
  auto w = std::make_unique<Payload>();
  w->dest = std::move(dest);
  w->kind = kind;
  w->bytes = bytes;
  w->body.assign(bytes, 'x');
  return w;
}

Limits limits(int maxInFlight, int perDestination = 256) {
  Limits l;
  l.maxInFlight = maxInFlight;
  l.perDestination = perDestination;
  return l;
}

std::map<std::string, int> byDest(const std::vector<WorkPtr>& started) {
  std::map<std::string, int> n;
  for (const auto& w : started) n[w->dest]++;
  return n;
}

class SchedulerTest : public ::testing::Test {
 protected:
  SteadyTime now() const { return clock_.steadyNow(); }
  void submit(Scheduler& s, const std::string& dest, int n, Kind kind = Kind::integrator) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(s.submit(work(dest, kind), now()), nullptr);
  }
  /// Ends every piece of work of `dest` among `running` as answered.
  static void endAll(Scheduler& s, std::vector<WorkPtr>& running, const std::string& dest) {
    for (auto it = running.begin(); it != running.end();) {
      if ((*it)->dest == dest) {
        s.ended(**it, Status::answered);
        s.callbackDone();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  static void take(std::vector<WorkPtr>& into, Scheduler::Round& r) {
    for (auto& w : r.start) into.push_back(std::move(w));
  }

  common::FakeClock clock_;
};

TEST(InFlightCapTest, AQuarterOfTheDescriptorLimitWithinItsBounds) {
  struct Case {
    int wanted;
    uint64_t fdLimit;
    int cap;
  };
  const Case cases[] = {
      {1024, 1024, 256}, {1024, 8192, 1024},
      {1024, 40, 16},    {1024, 0, 1024},
      {8, 40, 8},        {8, 1024, 8},
      {20, 40, 16},      {0, 1024, 1},
      {-5, 0, 1},        {1024, 1ull << 40, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wanted << " at " << c.fdLimit);
    EXPECT_EQ(inFlightCap(c.wanted, c.fdLimit), c.cap);
  }
  EXPECT_EQ(priorityReserve(256), 16);
  EXPECT_EQ(priorityReserve(1024), 64);
  EXPECT_EQ(priorityReserve(16), 1);
  EXPECT_EQ(priorityReserve(1), 0);
}

TEST_F(SchedulerTest, EachDestinationWithWorkGetsItsShareAndNoMore) {
  // 32 slots, 2 kept for the webserver: 30 shared by three hanging integrators and one destination
  // yet to come, 7 each.
  Scheduler s(limits(32));
  ASSERT_EQ(s.reserve(), 2);
  submit(s, "integrator a", 100);
  submit(s, "integrator b", 100);
  submit(s, "integrator c", 100);
  std::vector<WorkPtr> running;
  auto r = s.next(now());
  take(running, r);
  EXPECT_EQ(byDest(running), (std::map<std::string, int>{
                                 {"integrator a", 7}, {"integrator b", 7}, {"integrator c", 7}}));

  // A flood of checks arrives: they start at once in the slots kept free, one destination at a
  // time round the queues; the new share is 30 / 7 = 4, so the integrators get none of them.
  for (int i = 0; i < 3; ++i) submit(s, "check " + std::to_string(i), 20, Kind::check);
  r = s.next(now());
  EXPECT_EQ(byDest(r.start),
            (std::map<std::string, int>{{"check 0", 3}, {"check 1", 3}, {"check 2", 3}}));
  take(running, r);
  EXPECT_TRUE(s.next(now()).start.empty());

  // One integrator's transfers end: the freed slots go to the destinations below their share,
  // starting after the one that started last; the two integrators above it get none.
  endAll(s, running, "integrator a");
  r = s.next(now());
  EXPECT_EQ(byDest(r.start),
            (std::map<std::string, int>{
                {"check 0", 1}, {"check 1", 1}, {"check 2", 1}, {"integrator a", 4}}));
  take(running, r);
  EXPECT_EQ(s.stats().inFlight, 30u);
}

TEST_F(SchedulerTest, TheWebserverStartsWhileEverythingElseHangs) {
  for (int cap : {16, 256, 1024}) {
    SCOPED_TRACE(cap);
    Scheduler s(limits(cap));
    for (int i = 0; i < 3; ++i) submit(s, "integrator " + std::to_string(i), cap);
    for (int i = 0; i < 40; ++i) submit(s, "check " + std::to_string(i), 50, Kind::check);
    auto r = s.next(now());
    const int ordinary = static_cast<int>(r.start.size());
    EXPECT_LE(ordinary, cap - s.reserve());
    // Ordinary traffic is at its limit; the upload of a run still goes at once, and so do the
    // webserver's next requests up to the reserve (and beyond it while slots are free).
    submit(s, "webserver w", s.reserve() + 1, Kind::webserver);
    r = s.next(now());
    EXPECT_EQ(
        byDest(r.start),
        (std::map<std::string, int>{{"webserver w", std::min(s.reserve() + 1, cap - ordinary)}}));
  }
}

TEST_F(SchedulerTest, FillingStartsAfterTheDestinationThatStartedLast) {
  // 6 slots, 1 kept: 5 ordinary slots, 20 destinations with two items each, share 1.
  Scheduler s(limits(6));
  for (int i = 0; i < 20; ++i) {
    submit(s, (i < 10 ? "d0" : "d") + std::to_string(i), 2);
  }
  std::vector<std::string> order;
  for (int round = 0; round < 6; ++round) {
    auto r = s.next(now());
    ASSERT_EQ(r.start.size(), 5u) << round;
    for (auto& w : r.start) {
      order.push_back(w->dest);
      s.ended(*w, Status::answered);
    }
  }
  const std::vector<std::string> want = {
      "d00", "d01", "d02", "d03", "d04", "d05", "d06", "d07", "d08", "d09",
      "d10", "d11", "d12", "d13", "d14", "d15", "d16", "d17", "d18", "d19",
      "d00", "d01", "d02", "d03", "d04", "d05", "d06", "d07", "d08", "d09",
  };
  EXPECT_EQ(order, want);
}

TEST_F(SchedulerTest, OwnCapsHoldBesideTheShares) {
  Limits l = limits(64, 3);
  l.scriptsAtOnce = 2;
  Scheduler s(l);
  submit(s, "integrator a", 10);
  submit(s, "script", 10, Kind::script);
  auto r = s.next(now());
  EXPECT_EQ(byDest(r.start), (std::map<std::string, int>{{"integrator a", 3}, {"script", 2}}));
}

TEST_F(SchedulerTest, RetriesWaitOnTheirTimerAndGoFirstWhenDue) {
  Scheduler s(limits(16, 1));
  submit(s, "a", 1);
  auto r = s.next(now());
  ASSERT_EQ(r.start.size(), 1u);
  WorkPtr first = std::move(r.start.front());
  submit(s, "a", 1);
  const SteadyTime due = now() + 5s;
  ASSERT_EQ(s.retryLater(std::move(first), due), nullptr);
  // The retry does not start before its time, but its slot is free: the next item goes.
  r = s.next(now());
  ASSERT_TRUE(r.wake.has_value());
  EXPECT_EQ(*r.wake, due);
  ASSERT_EQ(r.start.size(), 1u);
  const Work* second = r.start.front().get();
  s.ended(*second, Status::answered);
  clock_.advance(4999ms);
  EXPECT_TRUE(s.next(now()).start.empty());
  clock_.advance(1ms);
  r = s.next(now());
  ASSERT_EQ(r.start.size(), 1u);
  EXPECT_FALSE(r.wake.has_value());
}

TEST_F(SchedulerTest, AfterStopNothingNewStarts) {
  Scheduler s(limits(16, 1));
  submit(s, "a", 3);
  auto r = s.next(now());
  ASSERT_EQ(r.start.size(), 1u);
  WorkPtr running = std::move(r.start.front());
  s.stop();
  // Queued work and new work stay put; a failed attempt gets no retry.
  EXPECT_TRUE(s.next(now()).start.empty());
  WorkPtr refused = s.submit(work("b"), now());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->finalStatus, Status::cancelled);
  WorkPtr back = s.retryLater(std::move(running), now());
  ASSERT_NE(back, nullptr);
  s.ended(*back, Status::failed);
  EXPECT_TRUE(s.next(now() + 1h).start.empty());
  auto [queued, dropped] = s.takeRest();
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_TRUE(dropped.empty());
  const Stats st = s.stats();
  const KindStats& k = st.kinds[static_cast<size_t>(Kind::integrator)];
  EXPECT_EQ(k.submitted, 4u);
  EXPECT_EQ(k.cancelled, 3u);  // the refused one and the two queued
  EXPECT_EQ(k.failed, 1u);
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.inFlight, 0u);
}

TEST_F(SchedulerTest, TheByteBoundCountsWorkInFlightAndWaitingForARetry) {
  Limits l = limits(16, 2);
  l.maxBytes = 1000;
  Scheduler s(l);
  submit(s, "a", 4);  // 2 start, 2 queue
  auto r = s.next(now());
  ASSERT_EQ(r.start.size(), 2u);
  // One of the running fails and waits for a retry: its bytes still count.
  ASSERT_EQ(s.retryLater(std::move(r.start.back()), now() + 1h), nullptr);
  r.start.pop_back();
  submit(s, "b", 6);  // 100 in flight + 100 waiting + 2 * 100 of a + 6 * 100 of b = 1000
  EXPECT_EQ(s.stats().kinds[static_cast<size_t>(Kind::integrator)].dropped, 0u);

  // One more: the oldest of the longest queue (b) goes, at once, and gives up its payload.
  submit(s, "a", 1);
  auto next = s.next(now());
  ASSERT_EQ(next.dropped.size(), 1u);
  EXPECT_EQ(next.dropped.front()->dest, "b");
  EXPECT_EQ(next.dropped.front()->finalStatus, Status::dropped);
  EXPECT_TRUE(static_cast<Payload&>(*next.dropped.front()).shedAt);
  EXPECT_TRUE(static_cast<Payload&>(*next.dropped.front()).body.empty());
  const Stats st = s.stats();
  EXPECT_EQ(st.queuedBytes + st.inFlightBytes, 1000u);
  auto drops = s.takeDrops(now(), 0ms);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops.front(), (std::pair<std::string, uint64_t>{"b", 1}));
}

TEST_F(SchedulerTest, WithOnlyRetriesLeftTheOneDueLastIsDropped) {
  Limits l = limits(16);
  l.maxPending = 2;
  Scheduler s(l);
  submit(s, "a", 2);
  auto r = s.next(now());
  submit(s, "a", 1);
  auto more = s.next(now());
  take(r.start, more);
  ASSERT_EQ(r.start.size(), 3u);
  // The retries may hold more than the count allows: a retry is not a new delivery.
  ASSERT_EQ(s.retryLater(std::move(r.start[0]), now() + 1s), nullptr);
  ASSERT_EQ(s.retryLater(std::move(r.start[1]), now() + 3s), nullptr);
  ASSERT_EQ(s.retryLater(std::move(r.start[2]), now() + 2s), nullptr);
  // Three waiting against a limit of two, and one more: the only queued item goes first, then
  // the retry due last.
  submit(s, "a", 1);
  auto next = s.next(now());
  ASSERT_EQ(next.dropped.size(), 2u);
  EXPECT_EQ(s.stats().queued, 2u);
  ASSERT_TRUE(next.wake.has_value());
  EXPECT_EQ(*next.wake, now() + 1s);
}

TEST_F(SchedulerTest, SubmittersOnManyThreadsAndOneEngine) {
  Limits l = limits(8, 2);
  l.maxPending = 100;
  Scheduler s(l);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> ended{0};
  std::thread engine([&] {
    std::vector<WorkPtr> running;
    while (ended.load() < kThreads * kEach) {
      auto r = s.next(now());
      for (size_t i = 0; i < r.dropped.size(); ++i) {
        ++ended;
        s.callbackDone();
      }
      take(running, r);
      for (auto& w : running) {
        s.ended(*w, Status::answered);
        s.callbackDone();
        ++ended;
      }
      running.clear();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (void)s.submit(work("d" + std::to_string(i % 7 + t)), now());
    });
  }
  for (auto& t : submitters) t.join();
  engine.join();
  EXPECT_TRUE(s.waitIdle(10s));
  const Stats st = s.stats();
  const KindStats& k = st.kinds[static_cast<size_t>(Kind::integrator)];
  EXPECT_EQ(k.submitted, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(k.answered + k.dropped, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(st.queued + st.inFlight + st.queuedBytes + st.inFlightBytes, 0u);
}

}  // namespace
}  // namespace ardentis::delivery
