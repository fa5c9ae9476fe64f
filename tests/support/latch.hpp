#pragma once

#include <future>

namespace klv::test {

// Holds whatever waits on it (a task posted to block a loop on purpose) until released; released
// at the latest when it goes, so a failed assertion never leaves a loop blocked for ever.
class Latch {
 public:
  Latch() : released_(promise_.get_future().share()) {}
  ~Latch() { release(); }
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // What a blocked task keeps and waits on.
  std::shared_future<void> future() const { return released_; }
  void release() {
    if (!done_) promise_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_;
  bool done_ = false;
};

}  // namespace klv::test
