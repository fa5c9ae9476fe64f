#pragma once

#include <atomic>
#include <cstdint>

namespace klv {

// Admits work into an object while it is open and lets `close` wait until every admitted piece
// of work has left: deliveries, hook runs and other tasks that may still arrive after the
// object was stopped never run past its `Stop`. Each opening starts a new epoch, so work handed
// out before a stop does not run after the next start.
class Gate {
 public:
  // Enters when open (and, if given, still in the same epoch). Pair with `leave`.
  bool enter(uint32_t epoch = kAnyEpoch) {
    uint32_t s = state_.fetch_add(1);
    if ((s & kClosed) || (epoch != kAnyEpoch && epoch != epoch_.load())) {
      leave();
      return false;
    }
    return true;
  }
  void leave() {
    uint32_t s = state_.fetch_sub(1) - 1;
    if ((s & kClosed) && (s & kCount) == 0) state_.notify_all();
  }
  void open() {
    epoch_.fetch_add(1);
    state_.fetch_and(~kClosed);
  }
  // Refuses new work and waits until the work inside has left. Must not be called from inside.
  void close() {
    state_.fetch_or(kClosed);
    uint32_t s = state_.load();
    while (s & kCount) {
      state_.wait(s);
      s = state_.load();
    }
  }
  uint32_t epoch() const { return epoch_.load(); }
  bool isOpen() const { return !(state_.load() & kClosed); }

  static constexpr uint32_t kAnyEpoch = 0xffffffffu;

 private:
  static constexpr uint32_t kClosed = 0x80000000u;
  static constexpr uint32_t kCount = 0x7fffffffu;
  std::atomic<uint32_t> state_{kClosed};
  std::atomic<uint32_t> epoch_{0};
};

// Leaves the gate at the end of a scope.
class GateGuard {
 public:
  explicit GateGuard(Gate& gate, uint32_t epoch = Gate::kAnyEpoch)
      : gate_(gate), entered_(gate.enter(epoch)) {}
  ~GateGuard() {
    if (entered_) gate_.leave();
  }
  explicit operator bool() const { return entered_; }
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;

 private:
  Gate& gate_;
  bool entered_;
};

}  // namespace klv
