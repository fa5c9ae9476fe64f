#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

#include "bus/message.hpp"
#include "bus/provider_bus.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"

namespace klv::bus {

// Values of a producer that must not wait for room on the value queue (it runs on the MQTT
// network thread or the response queue's task). What the queue takes now goes at once; the rest
// waits here, in order, for the one drainer task that waits for room. The backlog is bounded in
// messages and bytes: beyond either bound the oldest waiting values are dropped, with a warning
// when dropping begins and a count when the backlog has drained.
class ValueBacklog {
 public:
  static constexpr size_t kMessages = 4096;
  static constexpr size_t kBytes = 4 << 20;

  ValueBacklog(ProviderBus& bus, Executor& executor, size_t maxMessages = kMessages,
               size_t maxBytes = kBytes);
  ~ValueBacklog();
  ValueBacklog(const ValueBacklog&) = delete;
  ValueBacklog& operator=(const ValueBacklog&) = delete;

  // Takes values from now on; warnings go to `log`.
  void start(Logger log);
  // Ends the drainer and drops what waits; until the next start, what the queue does not take at
  // once is dropped.
  void stop();
  // Never waits.
  void offer(std::vector<Message> messages);

  size_t waiting() const;
  uint64_t dropped() const;

 private:
  static size_t weight(const Message& m);
  void drain(std::stop_token stop);

  ProviderBus& bus_;
  const size_t maxMessages_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  Logger log_;
  bool running_ = false;
  bool draining_ = false;
  std::deque<Message> waiting_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;         // in all
  uint64_t droppedEpisode_ = 0;  // since the backlog last drained
  TaskGroup tasks_;
};

}  // namespace klv::bus
