#pragma once

#include <atomic>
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
#include "platform/timer_service.hpp"
#include "providers/mqtt_basic/mqtt_basic.hpp"

namespace klv::mqttWb {

// The broker a controller runs on the same machine: the address an empty `url` gets.
using mqttBasic::kLocalBroker;

// Controls of a controller that follows the /devices/<device>/controls/<control> conventions:
// values (retained) on the control topic, errors on "<control topic>/meta/error", new values
// requested on "<control topic>/on". The connection is an inner plain provider under the negated
// index; this provider follows each control's two topics from it through the bus.
class Provider final : public bus::Provider, public std::enable_shared_from_this<Provider> {
 public:
  static constexpr std::chrono::milliseconds kSettle{500};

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
  // What retained messages said at subscription; passed on once they settle, unless an error
  // was among them.
  struct Retained {
    std::mutex mu;
    std::optional<std::string> value;
    std::optional<std::string> error;
    Timer settle;
  };
  struct Control {
    std::string topic;
    std::map<uint64_t, int> streams;
    std::shared_ptr<bus::VirtualParameter> value, error;
    std::shared_ptr<Retained> retained = std::make_shared<Retained>();
  };
  void deliver(uint64_t key, const std::string& text, int64_t time, const bus::ContextPtr& ctx);
  void settle(uint64_t key);
  void put(uint64_t key, const std::string& text, int64_t time);

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  std::string globalId_;
  int64_t index_ = 0;
  // Looked up once a start: the look-up takes the registry's lock, the count is per message.
  std::atomic<metrics::Counter*> received_{nullptr};
  std::shared_ptr<mqttBasic::Provider> inner_;
  mutable std::shared_mutex mu_;
  std::map<uint64_t, Control> controls_;
  // The followers subscribe and unsubscribe in tasks (the bus calls us holding a stream), one
  // after the other in the order asked: an unsubscription never overtakes its subscription.
  TaskGroup tasks_;
  Strand followerOps_{tasks_};
};

using Algorithm = equipment::SharedAlgorithm<Provider>;

types::Attributes attributes();
std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::mqttWb
