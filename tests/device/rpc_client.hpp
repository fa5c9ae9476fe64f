#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "model/runtime.hpp"
#include "platform/json.hpp"
#include "platform/mqtt.hpp"
#include "support/support.hpp"

namespace klv::test {

// The other side of a device's control channel: sends requests, collects replies and anything
// else published on topics it follows.
class RpcClient {
 public:
  RpcClient(model::Runtime& rt, const std::string& url, std::string name = "tester")
      : name_(std::move(name)) {
    mqtt::Options o;
    o.url = url;
    o.clientId = name_ + "-client";
    o.defaultHandler = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu_);
      received_.emplace_back(topic, payload);
      cv_.notify_all();
    };
    client_ = *mqtt::Client::create(rt.mqtt, o);
    client_->Connect()->wait(std::chrono::seconds(5));
    follow("/" + name_ + "/resp");
  }
  ~RpcClient() { client_->close(); }

  void follow(const std::string& topic) {
    client_->Subscribe(topic, 0, nullptr)->wait(std::chrono::seconds(5));
  }
  void publish(const std::string& topic, const std::string& payload) {
    client_->Publish(topic, payload, 0, false)->wait(std::chrono::seconds(5));
  }

  // Sends a request with `exp` a minute ahead (unless params say otherwise) and waits for the
  // reply with its id.
  std::optional<Json> call(const std::string& topic, const std::string& method, Json params,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    int64_t id = ++next_;
    Json req = Json::object();
    req["id"] = id;
    req["method"] = method;
    req["src"] = name_;
    req["params"] = std::move(params);
    publish(topic, json::dump(req));
    return replyTo(id, timeout);
  }
  // Pings until the device answers: a device is connected a moment before it has subscribed.
  bool waitForAnswer(const std::string& topic,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (call(topic, "klv.service.ping", withExp(), std::chrono::milliseconds(300))) return true;
    }
    return false;
  }
  static Json withExp(Json params = Json::object()) {
    params["exp"] = SystemClock().nowMs() + 60'000;
    return params;
  }

  std::optional<Json> replyTo(int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [topic, payload] : received_) {
        if (topic != "/" + name_ + "/resp") continue;
        auto doc = json::parse(payload);
        if (doc && doc->is_object() && (*doc)["id"] == id) {
          found = *doc;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The next payload on `topic` after `skip` earlier ones.
  std::optional<std::string> message(const std::string& topic, size_t skip = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& [t, p] : received_) {
        if (t == topic && seen++ == skip) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Everything received so far: topic and payload.
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count(const std::string& topic) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [t, p] : received_) n += t == topic;
    return n;
  }

 private:
  std::string name_;
  std::shared_ptr<mqtt::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> received_;
  int64_t next_ = 0;
};

}  // namespace klv::test
