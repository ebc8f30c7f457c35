#pragma once
// A shared object published to many readers: `get()` hands out the current one, `set()` replaces
// it; readers keep what they got for as long as they need it.
//
// A mutex rather than std::atomic<std::shared_ptr>: g++ 12's library releases that type's
// internal lock in load() with relaxed ordering, which leaves the read of the pointer unordered
// with a following store (ThreadSanitizer reports the race; weakly ordered processors could pair
// a new pointer with an old reference count). The lock is held for a reference-count increment.
#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
    // The previous object, if this was its last owner, is destroyed here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace common
