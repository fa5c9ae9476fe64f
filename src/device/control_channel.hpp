#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace klv::device {

class Device;

using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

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
  virtual void Start(Device& device) = 0;
  virtual void Stop() = 0;
  virtual Status Subscribe(const std::string& topic, MessageHandler handler) = 0;
  virtual Status Unsubscribe(const std::string& topic) = 0;
};

// The device's MQTT control channel: its settings (the content of provider.json) and, once
// started, its connection.
class ControlChannel : public providerInt {
 public:
  struct Settings {
    std::string location;
    std::string url;
    std::string login;
    std::optional<std::string> password;
    std::optional<std::string> globalKey;
    std::string projectId;
  };

  ControlChannel() = default;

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
  void Start(Device& device) override;
  void Stop() override;
  Status Subscribe(const std::string& topic, MessageHandler handler) override;
  Status Unsubscribe(const std::string& topic) override;

 private:
  mutable std::mutex mu_;
  Settings settings_;
};

}  // namespace klv::device
