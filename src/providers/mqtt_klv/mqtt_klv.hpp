#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "bus/provider.hpp"
#include "bus/provider_bus.hpp"
#include "bus/value_backlog.hpp"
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
  // One followed equipment code: per parameter key ("name.channel"), the streams that want it,
  // and what is subscribed for it now. Each stream is counted once: the bus gives a stream once,
  // and gives it again when this provider registers anew.
  struct Topic {
    std::map<std::string, std::set<uint64_t>> keys;
    std::optional<std::string> followed;              // the value topic, once subscribed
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
  void receive(const std::string& code, const std::string& payload, int64_t time);
  // Topic subscriptions follow the records: one task at a time (the bus calls us holding a
  // stream; the channel waits for the broker) subscribes what is wanted and not followed and
  // unsubscribes what is followed and no longer wanted, in the order the records changed. While
  // the provider is stopped the records only change; its start follows them.
  void kick();  // under mu_, exclusively
  void sync(std::stop_token stop);
  // The channel's handler id in device mode, 0 otherwise.
  uint64_t follow(const Mode& mode, const std::string& code, const std::string& topic,
                  const std::shared_ptr<bus::VirtualParameter>& follower);
  void unfollow(const Mode& mode, const std::string& topic,
                const std::shared_ptr<bus::VirtualParameter>& follower, uint64_t subscription);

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
  bool running_ = false;
  bool syncing_ = false;
  std::map<std::string, Topic> topics_;  // by equipment code
  TaskGroup tasks_;
  // Values off the network thread, which never waits for room on the value queue.
  bus::ValueBacklog values_;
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
