/*
 * Lets a producer put values on the bus without blocking. offer hands values to the queue directly
 * while nothing waits and no drainer runs; otherwise it appends them to a bounded deque and spawns
 * at most one drain task, which passes whole batches to the blocking PutAll. One mutex guards the
 * deque, byte count, flags and drop counters. Values are queued only between start and stop, and
 * stop empties the backlog.
 */
#include "bus/value_backlog.hpp"

#include <fmt/format.h>

namespace klv::bus {

ValueBacklog::ValueBacklog(ProviderBus& bus, Executor& executor, size_t maxMessages,
                           size_t maxBytes)
    : bus_(bus),
      maxMessages_(maxMessages == 0 ? 1 : maxMessages),
      maxBytes_(maxBytes),
      tasks_(executor) {
  tasks_.stop();  // nothing is drained before start
}

ValueBacklog::~ValueBacklog() {
  stop();
}

// Estimated cost of a waiting message: the fixed struct plus its owned strings, e.g. a 10-byte id
// and 5-byte value weigh sizeof(Message) + 15.
size_t ValueBacklog::weight(const Message& m) {
  return sizeof(Message) + m.GlobalId.size() + m.Value.size() +
         (m.Ctx && m.Ctx->fullMessage ? m.Ctx->fullMessage->size() : 0);
}

void ValueBacklog::start(Logger log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
  tasks_.restart();
  running_ = true;
}

void ValueBacklog::stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  tasks_.stop();
  // The dropped messages move into `gone`, which is declared before the lock and so is destroyed
  // after the lock is released.
  std::deque<Message> gone;
  std::lock_guard lock(mu_);
  gone.swap(waiting_);
  bytes_ = 0;
  draining_ = false;
  droppedEpisode_ = 0;
}

void ValueBacklog::offer(std::vector<Message> messages) {
  bool direct;
  {
    std::lock_guard lock(mu_);
    direct = waiting_.empty() && !draining_;
  }
  size_t put = 0;
  // Behind a backlog, new values queue up behind it to keep their order.
  while (direct && put < messages.size() && bus_.TryPut(messages[put])) ++put;
  if (put == messages.size()) return;
  bool warn = false;
  size_t backlog;
  Logger log;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      dropped_ += messages.size() - put;
      return;
    }
    for (size_t i = put; i < messages.size(); ++i) {
      bytes_ += weight(messages[i]);
      waiting_.push_back(std::move(messages[i]));
    }
    size_t dropped = 0;
    // The byte bound never drops the last message, so one message heavier than maxBytes still
    // waits. With a bound of 4096 and three messages over, the three oldest go.
    while (waiting_.size() > maxMessages_ || (bytes_ > maxBytes_ && waiting_.size() > 1)) {
      bytes_ -= weight(waiting_.front());
      waiting_.pop_front();
      ++dropped;
    }
    // Only the first drop of an episode warns; the total is logged once the drainer finds the
    // deque empty.
    warn = dropped > 0 && droppedEpisode_ == 0;
    droppedEpisode_ += dropped;
    dropped_ += dropped;
    backlog = waiting_.size();
    if (warn) log = log_;
    if (!draining_) {
      // The task group is a leaf: posting under this lock keeps one drainer at a time.
      draining_ = tasks_.spawn([this](std::stop_token stop) { drain(stop); });
    }
  }
  if (warn)
    log.warn("value queue full: the oldest waiting values are dropped",
             {{"waiting", std::to_string(backlog)}});
}

void ValueBacklog::drain(std::stop_token stop) {
  for (;;) {
    std::vector<Message> batch;
    uint64_t dropped = 0;
    Logger log;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        draining_ = false;
        log = log_;
        dropped = droppedEpisode_;
        droppedEpisode_ = 0;
      } else {
        batch.reserve(waiting_.size());
        for (auto& m : waiting_) batch.push_back(std::move(m));
        waiting_.clear();
        bytes_ = 0;
      }
    }
    if (batch.empty()) {
      if (dropped > 0)
        log.warn(fmt::format("{} values were dropped while the value queue was full", dropped));
      return;
    }
    // When PutAll fails, the task returns with draining_ still set; stop clears it.
    if (!bus_.PutAll(std::move(batch), stop)) return;
  }
}

size_t ValueBacklog::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

uint64_t ValueBacklog::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace klv::bus
