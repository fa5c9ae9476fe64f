#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "model/vars.hpp"

namespace klv::mqttBasic {

// What the plain MQTT provider needs of the equipment it serves.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string GlobalId() const = 0;
  // The index the provider registers under on the bus.
  virtual int64_t Index() const = 0;
  virtual Logger Log() const = 0;
  virtual std::optional<vars::Variable> Variable(const std::string& name) const = 0;
  // Adds the declared variables that are missing; true when something was added.
  virtual bool checkVariables(const std::vector<vars::Declaration>& declarations) = 0;
  virtual model::Runtime& Runtime() const = 0;
  // Called in a task of its own after each connection.
  virtual void OnConnect() {}
};

// An equipment as the plain provider sees it: as it is, or (for a provider that runs a plain
// one inside) under the negated equipment index, so the inner one registers on the bus beside
// the outer one and shares its variables.
class EquipmentHost : public Host {
 public:
  EquipmentHost(equipment::Equipment& equipment, bool negated)
      : equipment_(equipment), negated_(negated) {}

  std::string GlobalId() const override { return equipment_.GlobalId(); }
  int64_t Index() const override { return negated_ ? -equipment_.Index() : equipment_.Index(); }
  Logger Log() const override { return equipment_.Log(); }
  std::optional<vars::Variable> Variable(const std::string& name) const override {
    return equipment_.Variable(name);
  }
  bool checkVariables(const std::vector<vars::Declaration>& declarations) override {
    return equipment_.checkVariables(declarations);
  }
  model::Runtime& Runtime() const override { return equipment_.Device()->Runtime(); }

 private:
  equipment::Equipment& equipment_;
  const bool negated_;
};

}  // namespace klv::mqttBasic
