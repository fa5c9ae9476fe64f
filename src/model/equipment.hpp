#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "model/parameter.hpp"
#include "model/vars.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/mqtt.hpp"
#include "platform/result.hpp"
#include "platform/small_lock.hpp"
#include "platform/timer_service.hpp"
#include "rpc/messages.hpp"

namespace klv::model {
class Runtime;
}
namespace klv::fileRouter {
class FileRouter;
}

namespace klv::equipment {

class Equipment;

// What an equipment needs from its device.
class Owner {
 public:
  virtual ~Owner() = default;
  virtual const std::string& GlobalId() const = 0;
  virtual const Logger& Log() const = 0;
  virtual std::string ProjectID() const = 0;
  virtual fileRouter::FileRouter& Files() = 0;
  virtual bool SaveEquipment(Equipment& equipment) = 0;
  virtual void Send(Equipment& equipment, bool force) = 0;
  virtual model::Runtime& Runtime() const = 0;
  // The value record of a parameter of this device; nullopt when there is no such parameter.
  virtual std::optional<types::Value> FindParamValue(uint64_t index, const std::string& name,
                                                     int64_t channel) const = 0;
  // Another equipment of this device; null when there is none.
  virtual std::shared_ptr<Equipment> EquipmentById(uint64_t index) const { return nullptr; }

  // The device's control channel, for providers that reach peer devices through it. Topics are
  // relative to the channel's location. A subscription made while the channel is down is made
  // when it connects. Each handler has an id of its own: unsubscribing removes that handler only,
  // and the broker's subscription goes with the topic's last handler.
  virtual std::string Location() const { return {}; }
  virtual mqtt::Subscription Subscribe(const std::string& topic, mqtt::MessageHandler handler) {
    return {0, Error("device has no control channel")};
  }
  virtual Status Unsubscribe(const std::string& topic, uint64_t id) {
    return Error("device has no control channel");
  }
  virtual Status Publish(const std::string& topic, const std::string& payload, bool retained) {
    return Error("device has no control channel");
  }
  // Joins the project the producer at `url` names (reports its own errors).
  virtual void LoadConfigOnLink(const std::string& url) {}
};

// The behaviour an equipment runs: a provider, the storage, a control algorithm.
class Algorithm {
 public:
  virtual ~Algorithm() = default;
  virtual void Destroy() = 0;
  virtual bool Hide() const = 0;
  // Binds to the equipment and declares variables and parameters; true when it must be saved.
  virtual bool New(Equipment& equipment) = 0;
  virtual bool Retained() const { return false; }
  virtual void Start() = 0;
  // After `Start` and the parameters' start: work that writes the equipment's own parameters.
  virtual void Started() {}
  virtual void Stop() = 0;
};

// An algorithm whose work lives in a shared object `T` (so that its timers, tasks and bus
// registrations can hold it weakly): the equipment's calls are handed on. `T` has
// `T(model::Runtime&)`, `New(Equipment&)`, `Start`, `Stop` and `Destroy`.
template <class T, bool kHide = true>
class SharedAlgorithm : public Algorithm {
 public:
  explicit SharedAlgorithm(model::Runtime& runtime) : impl_(std::make_shared<T>(runtime)) {}
  bool New(Equipment& equipment) override { return impl_->New(equipment); }
  void Start() override { impl_->Start(); }
  void Stop() override { impl_->Stop(); }
  void Destroy() override { impl_->Destroy(); }
  bool Hide() const override { return kHide; }

 protected:
  std::shared_ptr<T> impl_;
};

// Algorithms that take commanded values themselves instead of a provider.
class GoalHandler {
 public:
  virtual ~GoalHandler() = default;
  virtual void Goal(parameter::Parameter& parameter, int64_t value) = 0;
};

// Algorithms with something to undo when their device leaves its project (storage history).
class Detachable {
 public:
  virtual ~Detachable() = default;
  virtual Status Detach() = 0;
};

// Algorithms that read and write raw registers of field equipment (the Modbus TCP provider).
// Register bytes are laid out as the registers hold them; bits take two bytes each.
class RegisterAccess {
 public:
  virtual ~RegisterAccess() = default;
  virtual Result<std::string> ReadRegisters(std::stop_token stop, const std::string& type,
                                            uint8_t slaveId, uint16_t address, uint16_t count) = 0;
  virtual Result<std::string> WriteRegisters(std::stop_token stop, const std::string& type,
                                             uint8_t slaveId, uint16_t address,
                                             const std::string& bytes) = 0;
};

// Algorithms that carry RPC requests to peer devices and hand their replies back (the MQTT RPC
// provider). `handler` is called once: with the reply, or without one when the wait expired.
class ResultSender {
 public:
  using Handler = std::function<void(bool ok, const response::Model* reply)>;
  virtual ~ResultSender() = default;
  virtual void SendCommandWithResult(const source::AttributeList& attribute, request::Model request,
                                     bool retained, Handler handler) = 0;
};

// A parameter an algorithm requires, with what it gets when the library gives nothing.
struct ParameterDeclaration {
  std::string name;
  std::string essence;
  std::string measure;
  int64_t channel = 0;
  std::optional<source::Record> defaultSource;
  std::optional<alarm::Record> defaultAlarm;
  bool enable = true;
};

// One configured unit of a device: parameters, variables and an algorithm.
class Equipment {
 public:
  // A new equipment: algorithm and type "monitor", nothing else.
  Equipment();
  ~Equipment();
  Equipment(const Equipment&) = delete;
  Equipment& operator=(const Equipment&) = delete;

  // Reads a file's content into this equipment. Absent keys leave code, type, algorithm and
  // description empty; parameters and variables keep what the equipment held.
  Status Decode(const Json& j, const Logger& log);
  // The file's content: compact JSON, keys in their fixed order, without virtual parameters.
  Json ToJson() const;
  std::string Encode() const;

  // Binds the device, creates the algorithm object; true when the file must be saved.
  bool Init(Owner& owner);
  void Start();
  void Stop();
  void Destroy();

  // Asks the device to write the file now.
  bool Save();
  // Only equipment whose code is more than its index publishes values.
  bool InProject() const;
  // Value publication, one at a time: true when the caller is to publish; false when another
  // caller is publishing and will publish once more for this change.
  bool beginPublication();
  // True when the publisher is done; false when changes came meanwhile (it publishes again).
  bool endPublication();
  void abandonPublication() { publication_.store(kIdle); }

  std::string Code() const;
  std::string Type() const;
  std::string Algorithm() const;
  int64_t Index() const;
  int64_t PZ() const;
  std::string Description() const;
  bool Hide() const;
  std::optional<std::string> Key() const;
  bool Retained() const;
  bool Change() const;
  Json Data() const;

  void SetCode(std::string v);
  void SetType(std::string v);
  void SetAlgorithm(std::string v);
  void SetIndex(int64_t v);
  void SetPz(int64_t v);
  void SetDescription(std::string v);
  void SetKey(std::optional<std::string> v);
  void SetChange(bool v);
  void SetData(Json object);

  // A snapshot of the parameter list.
  std::vector<parameter::ParameterPtr> Parameters() const;
  // The first parameter of that name, or null.
  parameter::ParameterPtr ParameterNamed(const std::string& name) const;
  void InsParameter(parameter::ParameterPtr p);
  void ReplaceParameters(std::vector<parameter::ParameterPtr> list);
  // A snapshot of the variables.
  vars::Map Variables() const;
  std::optional<vars::Variable> Variable(const std::string& name) const;
  void SetVariables(const std::vector<vars::Variable>& list);
  // Adds the declared variables that are missing; true when something was added.
  bool checkVariables(const std::vector<vars::Declaration>& declarations);
  // Adds the declared parameters that are missing (by name); true when something was added.
  bool checkParameters(const std::vector<ParameterDeclaration>& declarations);

  // The device's logger with this equipment's fields, made when asked for.
  Logger Log() const;
  Owner* Device() const { return owner_; }
  equipment::Algorithm* Action() const { return action_.get(); }
  std::string GlobalId() const;
  std::string ProjectID() const;
  fileRouter::FileRouter& Files() const;

 private:
  void startSender();

  mutable SmallLock mu_;
  std::string code_;
  std::string type_ = "monitor";
  std::string algorithm_ = "monitor";
  int64_t index_ = 0;
  int64_t pz_ = 0;
  std::string description_;
  std::optional<std::string> key_;
  std::vector<parameter::ParameterPtr> parameters_;
  vars::Map variables_;
  bool hide_ = false;
  bool retained_ = false;
  bool change_ = false;
  std::optional<Json> data_;

  Owner* owner_ = nullptr;
  std::unique_ptr<equipment::Algorithm> action_;
  enum : uint8_t { kIdle, kPublishing, kAgain };
  std::atomic<uint8_t> publication_{kIdle};
  Timer sender_;  // under mu_
};

using EquipmentPtr = std::shared_ptr<Equipment>;

}  // namespace klv::equipment
