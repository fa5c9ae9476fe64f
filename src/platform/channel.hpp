#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace klv {

// A first-in-first-out queue of bounded capacity. Producers wait while it is full and
// consumers while it is empty; every wait ends early when its stop token is triggered.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the stop token ended the wait before there was room.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  bool tryPush(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
};

// A hand-over without buffering: `send` returns once a receiver has taken the item.
template <class T>
class Rendezvous {
 public:
  bool send(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !slot_.has_value(); })) return false;
    slot_ = std::move(item);
    uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return taken_ >= ticket; })) {
      if (taken_ < ticket) slot_.reset();  // nobody took it: withdraw
      cv_.notify_all();
      return taken_ >= ticket;
    }
    return true;
  }

  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return slot_.has_value(); })) return std::nullopt;
    T item = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace klv
