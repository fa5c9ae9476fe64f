#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/broker.hpp"
#include "bus/clients.hpp"
#include "bus/message.hpp"
#include "platform/executor.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"

namespace klv::bus {

// The hub between producers and subscribers of values, and between commanding sources and the
// providers that carry out commands. One per runtime.
//
// Values go on a bounded queue; `threads` workers take them off, look their subscribers up and
// hand each delivery to a pool drained on the shared executor. A delivery never waits for
// another: while one drainer is busy with a slow subscriber, another drainer is always queued
// for the rest.
class ProviderBus {
 public:
  static constexpr size_t kQueueCapacity = 50000;

  ProviderBus(Executor& executor, Logger log, size_t threads, size_t capacity = kQueueCapacity,
              size_t shards = ClientsType::kDefaultShards);
  ~ProviderBus();
  ProviderBus(const ProviderBus&) = delete;
  ProviderBus& operator=(const ProviderBus&) = delete;

  Broker& Brokers() { return broker_; }
  ClientsType& Clients() { return clients_; }

  // Registers a provider: replaces any earlier one at (globalId, index), subscribes its live
  // streams again and hands it the commands that waited for it.
  void Init(const std::string& globalId, int64_t index, const std::shared_ptr<Provider>& provider);

  // Puts a value on the queue, waiting while it is full. False when `stop` ended the wait.
  bool Put(Message message, std::stop_token stop = {});
  // The values of one collection together (one lock, one wake-up), in order.
  bool PutAll(std::vector<Message> messages, std::stop_token stop = {});
  // Never waits: false (and the message left as it was) when the queue is full. For callers
  // that must not block, such as handlers on the MQTT network thread.
  bool TryPut(Message& message);

  size_t queueDepth() const;
  size_t deliveriesPending() const;
  uint64_t delivered() const;

 private:
  struct Delivery {
    std::shared_ptr<source::Subscriber> subscriber;
    size_t message;  // index into the batch's messages
  };
  // The deliveries of one worker batch; drainers claim them one by one. The batch owns the
  // messages, so a message with several subscribers is kept once.
  struct Batch {
    std::vector<Message> messages;
    std::vector<Delivery> deliveries;
    std::atomic<size_t> next{0};
  };

  bool waitForRoom(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  void worker(std::stop_token stop);
  void enqueueDeliveries(std::shared_ptr<Batch> batch);
  void ensureDrainer();
  void drain();
  // The next unclaimed delivery, or null when the pool is empty.
  Delivery* claim(std::shared_ptr<Batch>& holder);

  Executor& executor_;
  Logger log_;
  Broker broker_;
  ClientsType clients_;

  // The value queue.
  const size_t capacity_;
  mutable std::mutex queueMu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<Message> queue_;
  std::atomic<size_t> queued_{0};
  size_t waitingConsumers_ = 0;
  size_t waitingProducers_ = 0;

  // The delivery pool.
  mutable std::mutex poolMu_;
  std::condition_variable poolIdle_;
  std::deque<std::shared_ptr<Batch>> pool_;
  std::atomic<size_t> pending_{0};  // deliveries not yet claimed
  std::atomic<size_t> tokens_{0};   // drainers posted but not started
  size_t drainers_ = 0;
  std::atomic<uint64_t> delivered_{0};

  TaskGroup workers_;
};

// A light subscriber for awaiting or relaying one stream without a configured parameter.
class VirtualParameter : public source::Subscriber,
                         public std::enable_shared_from_this<VirtualParameter> {
 public:
  using ResultFunction =
      std::function<void(const std::string& value, int64_t time, const ContextPtr& ctx)>;

  static std::shared_ptr<VirtualParameter> New(ProviderBus& bus, std::string id,
                                               std::string globalId, int64_t equipmentIndex,
                                               Logger log);

  void SetSource(source::Record record);
  void SetReceiveValue(ResultFunction fn);
  void Subscribe();
  void UnSubscribe();
  void Send(const Json& command);
  // Waits for the next value (true) or the stop (false); earlier values do not count.
  bool Wait(std::stop_token stop);

  struct Received {
    std::string value;
    int64_t time = 0;
    ContextPtr ctx;
  };
  Received Result() const;

  std::string GlobalId() const override { return globalId_; }
  std::string Id() const override { return id_; }
  int64_t Index() const override { return -equipmentIndex_; }
  Logger Log() const override { return log_; }
  void ReceiveValue(const std::string& value, int64_t timeDeposit, const ContextPtr& ctx) override;
  bool Retained() const override { return false; }

 private:
  VirtualParameter(ProviderBus& bus, std::string id, std::string globalId, int64_t equipmentIndex,
                   Logger log);

  ProviderBus& bus_;
  const std::string id_;
  const std::string globalId_;
  const int64_t equipmentIndex_;
  Logger log_;
  source::Record source_;
  ResultFunction fn_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool armed_ = false;
  bool signalled_ = false;
  Received last_;
};

}  // namespace klv::bus
