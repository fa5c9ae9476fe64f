#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/mqtt.hpp"
#include "platform/result.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"
#include "rpc/reply_topic.hpp"

namespace klv::model {
class Runtime;
}
namespace klv::request {
struct Model;
}
namespace klv::response {
struct Model;
}

namespace klv::device {

using MessageHandler = mqtt::MessageHandler;

// What the control channel needs of its device.
class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual const std::string& GlobalId() const = 0;
  virtual const Logger& Log() const = 0;
  virtual void Processing(request::Model& request, response::Model& reply) = 0;
  virtual model::Runtime& Runtime() const = 0;
};

// What a device requires of its control channel.
class providerInt {
 public:
  virtual ~providerInt() = default;
  virtual void Destroy() = 0;
  virtual bool IsConnected() const = 0;
  virtual std::string Location() const = 0;
  virtual std::string ProjectID() const = 0;
  virtual Status Publish(const std::string& topic, const std::string& payload, bool retained) = 0;
  virtual Status PublishRaw(const std::string& topic, const std::string& payload,
                            bool retained) = 0;
  virtual void Start(ChannelOwner& device) = 0;
  virtual void Stop() = 0;
  // The handler's id removes exactly it again; the broker's subscription goes with the topic's
  // last handler.
  virtual mqtt::Subscription Subscribe(const std::string& topic, MessageHandler handler) = 0;
  virtual Status Unsubscribe(const std::string& topic, uint64_t id) = 0;
};

// The device's MQTT control channel: requests in on "rpc" and "inf", replies of peers in on
// "resp", replies and values out.
class ControlChannel : public providerInt, public std::enable_shared_from_this<ControlChannel> {
 public:
  struct Settings {
    std::string location;
    std::string url;
    std::string login;
    std::optional<std::string> password;
    std::optional<std::string> globalKey;
    std::string projectId;
  };

  // How long the channel waits for the broker, and how often it tries a first connection again.
  struct Timing {
    std::chrono::milliseconds dial{30'000};
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds wait{60'000};
    std::chrono::milliseconds retry{60'000};
  };

  static constexpr size_t kQueueCapacity = 10000;
  // Requests at least this large are reported to the memory trimmer once processed.
  static constexpr size_t kLargeRequest = 64 << 10;

  ControlChannel() = default;
  ~ControlChannel() override;

  void Register(std::string projectId, std::string url, std::string login, std::string location,
                std::optional<std::string> password, std::optional<std::string> globalKey);
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);
  Settings settings() const;
  // Before Start (tests shorten the waits).
  void setTiming(Timing timing);

  void Destroy() override;
  bool IsConnected() const override;
  std::string Location() const override;
  std::string ProjectID() const override;
  Status Publish(const std::string& topic, const std::string& payload, bool retained) override;
  Status PublishRaw(const std::string& topic, const std::string& payload, bool retained) override;
  void Start(ChannelOwner& device) override;
  void Stop() override;
  mqtt::Subscription Subscribe(const std::string& topic, MessageHandler handler) override;
  Status Unsubscribe(const std::string& topic, uint64_t id) override;

  // Queued requests not yet processed (tests, diagnostics).
  size_t queued() const;

 private:
  std::string topic(const std::string& suffix) const;
  // Logs the outcome of a first connection; after a failure the next try comes after `retry`.
  void connected(const std::shared_ptr<mqtt::Client>& client, const Status& outcome);
  void retry(const std::shared_ptr<mqtt::Client>& client);
  void onConnect();
  // One subscription of a connection's list after the other, each waiting for its answer (or
  // `wait`) as a callback, not on a thread; a failure ends the list until the next connection.
  struct Resubscription;
  void resubscribe(std::shared_ptr<Resubscription> list, size_t next);
  void message(const std::string& topic, const std::string& payload);
  void messageResponse(const std::string& topic, const std::string& payload);
  void roomAgain();
  void worker(RequestQueue::Entry& entry);
  void countRequest(const std::string& method, const response::Model& reply,
                    std::chrono::steady_clock::duration took);
  std::shared_ptr<mqtt::Client> client() const;
  Status wait(const mqtt::CompletionPtr& c) const;
  // One handler per topic for the client; it calls every handler recorded under the topic.
  MessageHandler dispatcherFor(const std::string& full);
  // The client's subscription of `full` brought in line with its record after a change of it.
  mqtt::CompletionPtr settle(mqtt::Client& client, const std::string& full, bool subscribe);

  // The settings and what Start binds; held only to copy them, never across a wait.
  mutable std::shared_mutex mu_;
  Settings settings_;
  ChannelOwner* device_ = nullptr;
  model::Runtime* runtime_ = nullptr;
  Logger log_;
  Logger queueLog_;  // the request workers' logger, made once
  // The network thread reads these two; their locks are never held across a wait.
  mutable std::mutex clientMu_;
  std::shared_ptr<mqtt::Client> client_;
  mutable std::mutex subsMu_;
  std::map<std::string, std::vector<std::pair<uint64_t, MessageHandler>>> subs_;
  uint64_t lastSubscription_ = 0;  // under subsMu_
  std::atomic<bool> connectedOnce_{false};
  std::atomic<uint64_t> connections_{0};  // a resubscription belongs to one connection
  Timing timing_;

  // Requests whose src cannot take a reply, logged once each.
  rpc::RefusedSources refusedSources_;

  std::unique_ptr<RequestQueue> queue_;
  // Messages read while the request queue was full, handed on when there is room.
  mutable std::mutex overflowMu_;  // also guards which queue_ is current
  std::deque<RequestQueue::Entry> overflow_;
  bool paused_ = false;

  std::unique_ptr<TaskGroup> tasks_;
  std::mutex retryMu_;
  Timer retry_;           // under retryMu_
  bool stopped_ = false;  // under retryMu_: Stop called, no retry is armed until the next Start
};

}  // namespace klv::device
