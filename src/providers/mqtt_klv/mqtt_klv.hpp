#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "bus/provider.hpp"
#include "bus/provider_bus.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"
#include "providers/mqtt_basic/mqtt_basic.hpp"
#include "rpc/messages.hpp"

namespace klv::mqttKlv {

// The topic on which devices under `location` publish the values of equipment `code`.
std::string valueTopic(const std::string& location, const std::string& code);

// Parameters of other devices of the system: follows their value topics and sends them
// enciphered RPC requests. In device mode everything goes through the device's control channel;
// in own-broker mode values come from an inner plain provider under the negated index and
// nothing can be sent.
class Provider final : public bus::Provider,
                       public equipment::ResultSender,
                       public std::enable_shared_from_this<Provider> {
 public:
  explicit Provider(model::Runtime& runtime);
  ~Provider() override;

  bool New(equipment::Equipment& equipment);
  void Start();
  void Stop();
  void Destroy();

  types::Attributes Attributes() const override;
  Status Subscribe(const source::AttributeList& attribute) override;
  void Unsubscribe(const source::AttributeList& attribute) override;
  void SendCommand(const source::AttributeList& attribute, const Json& command,
                   bool retained) override;
  void SendCommandWithResult(const source::AttributeList& attribute, request::Model request,
                             bool retained, Handler handler) override;

 private:
  // One followed value topic: per parameter key ("name.channel"), the streams that want it.
  struct Topic {
    std::string topic;
    std::map<std::string, std::map<uint64_t, int>> keys;
    std::shared_ptr<bus::VirtualParameter> follower;  // own-broker mode
    uint64_t subscription = 0;                        // device mode: the channel's handler id
  };
  struct Mode {
    bool device = true;
    std::string location;
  };
  Mode mode() const;
  // Checks shared by both sends; false when the request must not go out.
  bool maySend(const source::AttributeList& attribute) const;
  // Fills in id, expiry, equipment code, addressing and the enciphered data. False (logged) when
  // the request must be skipped.
  enum class Prepared { ok, skip, stop };
  Prepared prepare(const source::AttributeList& attribute, request::Model& request,
                   bool channelRequired);
  void publish(const source::AttributeList& attribute, const request::Model& request,
               bool retained);
  void receive(uint64_t topicHash, const std::string& payload, int64_t time);
  void follow(uint64_t topicHash);
  void unfollow(uint64_t topicHash);

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  // The device outlives its equipment and so this provider's use of it.
  equipment::Owner* owner_ = nullptr;
  Logger log_;
  std::string globalId_;
  int64_t index_ = 0;
  std::shared_ptr<mqttBasic::Provider> inner_;
  mutable std::shared_mutex mu_;
  Mode mode_;
  std::map<uint64_t, Topic> topics_;
  TaskGroup tasks_;
  // Topic subscriptions and unsubscriptions run one after the other, off the caller's thread
  // (the bus calls us holding a stream; the channel waits for the broker).
  Strand topicOps_{tasks_};
};

class Algorithm final : public equipment::SharedAlgorithm<Provider>,
                        public equipment::ResultSender {
 public:
  using SharedAlgorithm::SharedAlgorithm;
  void SendCommandWithResult(const source::AttributeList& attribute, request::Model request,
                             bool retained, Handler handler) override {
    impl_->SendCommandWithResult(attribute, std::move(request), retained, std::move(handler));
  }
};

types::Attributes attributes();
std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::mqttKlv
