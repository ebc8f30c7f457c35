#pragma once
// A bounded pool for fire-and-forget work (alerts, e-mail, integrator posts): a fixed number of
// worker threads and a queue with a limit, so the process can wait for the work (drain) or stop
// it, and tests can wait for it, instead of detached threads nobody owns.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ardentis {

class TaskPool {
 public:
  /// `threads` workers (at least 1); at most `maxQueued` tasks wait beside the running ones.
  TaskPool(size_t threads, size_t maxQueued);
  /// Stops the pool: queued tasks still run, then the workers are joined.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Queues a task. Returns false (and drops the task) when the queue is full or the pool is
  /// stopping; the caller decides whether to log it. A task that throws is contained.
  bool post(std::function<void()> task);

  /// Waits until the queue is empty and no task is running. Tasks posted while waiting are
  /// waited for too.
  void drain();

  /// Refuses new tasks, lets the queued ones run and joins the workers. Idempotent.
  void stop();

  size_t queued() const;

 private:
  void work(std::stop_token stop);

  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace ardentis
