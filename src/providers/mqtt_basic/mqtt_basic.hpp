#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bus/provider.hpp"
#include "bus/provider_bus.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/metrics.hpp"
#include "platform/mqtt.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"
#include "providers/mqtt_basic/host.hpp"

namespace klv::mqttBasic {

// A connection to an MQTT broker of its own: parameters subscribe topic filters (attribute 0),
// every matching message goes on the bus as a raw text value, and commands are published on
// "<topic>/<command>". Used as an equipment of its own and inside the providers that build on
// it (they give it a host under their negated index).
class Provider final : public bus::Provider, public std::enable_shared_from_this<Provider> {
 public:
  // Commands held for the first connection at most; more are dropped with a warning.
  static constexpr size_t kHeldCommands = 1000;

  explicit Provider(model::Runtime& runtime);
  ~Provider() override;

  // Binds the host and declares the variables; true when some were added.
  bool New(std::unique_ptr<Host> host);
  // As an equipment of its own: the equipment itself is the host.
  bool New(equipment::Equipment& equipment) {
    return New(std::make_unique<EquipmentHost>(equipment, false));
  }
  // Reads the settings, connects in the background and registers on the bus.
  void Start();
  // Disconnects and forgets the subscriptions; stays registered on the bus.
  void Stop();
  void Destroy();
  bool Connected() const;

  // bus::Provider
  types::Attributes Attributes() const override;
  Status Subscribe(const source::AttributeList& attribute) override;
  void Unsubscribe(const source::AttributeList& attribute) override;
  void SendCommand(const source::AttributeList& attribute, const Json& command,
                   bool retained) override;

 private:
  using Streams = std::map<uint64_t, int>;

  // A command for the broker: topic, payload, retained flag.
  struct Command {
    std::string topic;
    std::string payload;
    bool retained = false;
  };

  uint64_t streamHash(const source::AttributeList& attribute) const;
  // Connects and looks at the outcome in a callback; a failure is tried again after a minute.
  void connect(const std::shared_ptr<mqtt::Client>& client, bool first);
  void onConnect(const std::shared_ptr<mqtt::Client>& client);
  // After the subscriptions of a connection have been answered (or not in time).
  void connectDone(const std::shared_ptr<mqtt::Client>& client);
  void publish(const std::shared_ptr<mqtt::Client>& client, const Command& command);
  // The client's subscription of `topic` brought in line with its record after a change of it.
  mqtt::CompletionPtr settle(mqtt::Client& client, const std::string& topic, bool subscribe);
  // Logs a broker's answer that is an error or does not come within `wait`.
  void report(const mqtt::CompletionPtr& done, std::chrono::milliseconds wait,
              std::function<void(const std::string& error)> onError,
              std::function<void()> onSuccess = nullptr);
  // Network thread: never waits.
  void onMessage(const std::string& topic, const std::string& payload, bool retained);
  // Puts what waited aside on the bus, then lets the connection read again.
  void drain(std::stop_token stop);
  std::shared_ptr<mqtt::Client> client() const;

  model::Runtime& rt_;
  std::unique_ptr<Host> host_;
  Logger log_;
  std::string globalId_;
  int64_t index_ = 0;
  // Values handed on, counted on the network thread; set at Start.
  std::atomic<metrics::Counter*> received_{nullptr};

  // Guards the settings, the client pointer and the subscriptions; held for copies and changes
  // only, never while the broker is waited for.
  mutable std::shared_mutex mu_;
  std::string url_, login_, password_, command_;
  std::shared_ptr<mqtt::Client> client_;
  std::map<std::string, Streams> subscriptions_;
  // Until the first connection of a start, commands wait here (in order, bounded) instead of
  // being lost: the provider registers on the bus before it has connected.
  bool connectedOnce_ = false;
  std::deque<Command> held_;
  bool heldOverflow_ = false;

  // Values the bus could not take at once; reading from the broker pauses until they are in.
  std::mutex overflowMu_;
  std::deque<bus::Message> overflow_;
  bool draining_ = false;

  std::mutex timerMu_;  // the retry handle only
  Timer retry_;
  TaskGroup tasks_;
};

// The `provider_mqtt_basic` algorithm: an equipment that is a plain MQTT provider.
using Algorithm = equipment::SharedAlgorithm<Provider>;

// The broker a controller runs on the same machine: the address an empty `url` gets where a
// provider says so.
inline constexpr const char* kLocalBroker = "mqtt://127.0.0.1:1883";

// The inner provider's settings that a provider built on it owns.
struct OwnedSettings {
  // `command` becomes hidden with this value.
  std::string command;
  // Also when it is hidden already but holds another value.
  bool commandAlways = false;
  // An empty `url` becomes kLocalBroker.
  bool localBroker = false;
};
// Applies them to the equipment's variables; true when something changed (it must be saved).
bool enforce(equipment::Equipment& equipment, const OwnedSettings& settings);

// The attributes that address one topic filter of a plain provider.
inline source::AttributeList topicAttributes(const std::string& topic) {
  return {topic, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// A subscriber of one topic filter of the inner plain provider that the equipment (`globalId`,
// `index`) runs under `-index`; `receive` gets each message. Not yet subscribed: the caller
// subscribes it in a task of its own, never under a lock.
std::shared_ptr<bus::VirtualParameter> innerFollower(model::Runtime& runtime,
                                                     const std::string& globalId, int64_t index,
                                                     const Logger& log, const std::string& topic,
                                                     bus::VirtualParameter::ResultFunction receive);

types::Attributes attributes();
std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::mqttBasic
