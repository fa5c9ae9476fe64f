#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "bus/provider.hpp"
#include "bus/provider_bus.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"
#include "providers/mqtt_basic/mqtt_basic.hpp"

namespace klv::mqttJson {

// The text a member of a JSON object gives its parameters: texts as they are, numbers in their
// shortest decimal form without exponent, booleans as true/false. Null gives none; an object or
// an array is an error naming its type.
Result<std::optional<std::string>> memberText(const Json& value);

// Devices that publish one JSON object per topic: a parameter names a topic and a member. The
// connection is an inner plain MQTT provider under the negated equipment index; this provider
// follows whole topics from it through the bus and splits each message into member values.
class Provider final : public bus::Provider, public std::enable_shared_from_this<Provider> {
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

 private:
  // One followed topic: its members, and for each the streams that want it.
  struct Topic {
    std::map<std::string, std::map<uint64_t, int>> members;
    std::shared_ptr<bus::VirtualParameter> follower;
  };
  void receive(uint64_t topicHash, const std::string& payload, int64_t time,
               const bus::ContextPtr& ctx);

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  std::string globalId_;
  int64_t index_ = 0;
  // Looked up once a start: the look-up takes the registry's lock, the count is per message.
  std::atomic<metrics::Counter*> received_{nullptr};
  std::shared_ptr<mqttBasic::Provider> inner_;
  mutable std::shared_mutex mu_;
  std::map<uint64_t, Topic> topics_;
  // The followers subscribe and unsubscribe in tasks (the bus calls us holding a stream), one
  // after the other in the order asked: an unsubscription never overtakes its subscription.
  TaskGroup tasks_;
  Strand followerOps_{tasks_};
};

using Algorithm = equipment::SharedAlgorithm<Provider>;

types::Attributes attributes();
std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::mqttJson
