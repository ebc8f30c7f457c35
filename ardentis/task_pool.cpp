/*
 * Runs posted tasks on a fixed set of threads that share one queue, all state being guarded by
 * mu_. post wakes one worker through wake_; the worker runs the task outside the lock and signals
 * idle_, which drain waits on, once nothing is queued or running. stop sets its flag first, so
 * post refuses from then on, and then joins the workers.
 */
#include "ardentis/task_pool.h"

#include <algorithm>

namespace ardentis {

TaskPool::TaskPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this](std::stop_token st) { work(st); });
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= maxQueued_ || !task) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TaskPool::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Workers leave once the queue is empty (see work); joining here lets queued tasks finish.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // The joins run on a local list with mu_ released, because each worker needs that lock to take
    // its remaining tasks and leave.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

size_t TaskPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TaskPool::work(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, stop, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        if (stopping_ || stop.stop_requested()) return;
        continue;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, so drain can't see an empty queue and no running
      // task while this one is in hand.
      ++running_;
    }
    try {
      task();
    } catch (...) {
      // Fire-and-forget work reports its own failures; an escaped exception must not end the
      // worker or the process.
    }
    {
      std::lock_guard lock(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace ardentis
