#pragma once

#include <atomic>
#include <cstdint>

namespace klv {

// A mutex in four bytes for objects kept by the ten thousand (parameters, equipment). It spins
// briefly, then sleeps on the word itself; critical sections guarded by it are short.
class SmallLock {
 public:
  void lock() {
    for (int i = 0; i < 64; ++i) {
      if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      pause();
    }
    // 2 marks "locked, somebody may sleep".
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
  }
  bool try_lock() {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<uint32_t> state_{0};
};

// A pointer to an optional value that copies deeply: an optional that costs one word while empty,
// for members that are rarely set.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const T& v) : p_(new T(v)) {}  // NOLINT: like std::optional
  Box(T&& v) : p_(new T(std::move(v))) {}  // NOLINT
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Box() { delete p_; }
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  void reset() {
    delete p_;
    p_ = nullptr;
  }
  T& emplace() {
    reset();
    p_ = new T();
    return *p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace klv
