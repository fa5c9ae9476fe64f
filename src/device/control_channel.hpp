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
  virtual Status Subscribe(const std::string& topic, MessageHandler handler) = 0;
  virtual Status Unsubscribe(const std::string& topic) = 0;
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

  static constexpr size_t kQueueCapacity = 10000;
  static constexpr std::chrono::seconds kWait{60};
  static constexpr std::chrono::seconds kRetry{60};
  // Requests at least this large are reported to the memory trimmer once processed.
  static constexpr size_t kLargeRequest = 64 << 10;

  ControlChannel() = default;
  ~ControlChannel() override;

  void Register(std::string projectId, std::string url, std::string login, std::string location,
                std::optional<std::string> password, std::optional<std::string> globalKey);
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);
  Settings settings() const;

  void Destroy() override;
  bool IsConnected() const override;
  std::string Location() const override;
  std::string ProjectID() const override;
  Status Publish(const std::string& topic, const std::string& payload, bool retained) override;
  Status PublishRaw(const std::string& topic, const std::string& payload, bool retained) override;
  void Start(ChannelOwner& device) override;
  void Stop() override;
  Status Subscribe(const std::string& topic, MessageHandler handler) override;
  Status Unsubscribe(const std::string& topic) override;

  // Queued requests not yet processed (tests, diagnostics).
  size_t queued() const;

 private:
  std::string topic(const std::string& suffix) const;
  bool connect();
  // The client, made from the options when there is none yet (null when it cannot be made).
  std::shared_ptr<mqtt::Client> clientOrCreate();
  void onConnect();
  void message(const std::string& topic, const std::string& payload);
  void messageResponse(const std::string& topic, const std::string& payload);
  void roomAgain();
  void worker(RequestQueue::Entry& entry);
  std::shared_ptr<mqtt::Client> client() const;
  Status wait(const mqtt::CompletionPtr& c) const;
  // One handler per topic for the client; it calls every handler recorded under the topic.
  MessageHandler dispatcherFor(const std::string& full);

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
  mqtt::Options options_;  // under clientMu_
  mutable std::mutex subsMu_;
  std::map<std::string, std::vector<MessageHandler>> subs_;
  std::atomic<bool> connectedOnce_{false};

  // Requests whose src cannot take a reply, logged once each.
  rpc::RefusedSources refusedSources_;

  std::unique_ptr<RequestQueue> queue_;
  // Messages read while the request queue was full, handed on when there is room.
  std::mutex overflowMu_;
  std::deque<RequestQueue::Entry> overflow_;
  bool paused_ = false;

  std::unique_ptr<TaskGroup> tasks_;
  Timer retry_;
};

}  // namespace klv::device
