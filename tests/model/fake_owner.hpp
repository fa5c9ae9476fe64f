/*
 * Stands in for the device that owns equipment: it counts SaveEquipment calls and forced and
 * change sends in atomics, answers with the fixed id "dev" and project "p", and owns a FileRouter
 * over the given directory. Equipment registered with add is kept in a vector under a mutex, and
 * FindParamValue and EquipmentById scan that vector by index. Tests must therefore add equipment
 * before anything looks it up.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/runtime.hpp"
#include "support/support.hpp"

namespace klv::test {

// A device stand-in that records what its equipment asked of it.
class FakeOwner : public equipment::Owner {
 public:
  // files_ is built from log_. That works only because log_ is declared above files_ and members
  // initialise in declaration order, so keep that order.
  FakeOwner(model::Runtime& runtime, const std::string& directory)
      : runtime_(runtime),
        log_(runtime.log.with("globalId", "dev")),
        files_(runtime, directory, log_) {}

  const std::string& GlobalId() const override { return id_; }
  const Logger& Log() const override { return log_; }
  std::string ProjectID() const override { return "p"; }
  fileRouter::FileRouter& Files() override { return files_; }
  bool SaveEquipment(equipment::Equipment&) override {
    ++saves;
    return true;
  }
  void Send(equipment::Equipment& e, bool force) override {
    if (force)
      ++forcedSends;
    else
      ++changeSends;
    // Publication takes the records as the device does.
    for (const auto& p : e.Parameters()) (void)p->takeForPublication(force);
  }
  model::Runtime& Runtime() const override { return runtime_; }
  // Returns the value of the first parameter matching name and channel, in the first equipment
  // whose Index, read as unsigned, equals index. A negative Index becomes a huge number and
  // matches no small index.
  std::optional<types::Value> FindParamValue(uint64_t index, const std::string& name,
                                             int64_t channel) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : equipment) {
      if (static_cast<uint64_t>(e->Index()) != index) continue;
      for (const auto& p : e->Parameters()) {
        if (p->Name() == name && p->Channel() == channel) return p->Value();
      }
    }
    return std::nullopt;
  }
  std::shared_ptr<equipment::Equipment> EquipmentById(uint64_t index) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : equipment)
      if (static_cast<uint64_t>(e->Index()) == index) return e;
    return nullptr;
  }
  // The equipment FindParamValue and EquipmentById look in.
  void add(std::shared_ptr<equipment::Equipment> e) {
    std::lock_guard lock(mu_);
    equipment.push_back(std::move(e));
  }

  std::atomic<int> saves{0};
  std::atomic<int> forcedSends{0};
  std::atomic<int> changeSends{0};

 private:
  model::Runtime& runtime_;
  std::string id_ = "dev";
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<equipment::Equipment>> equipment;
  Logger log_;
  fileRouter::FileRouter files_;
};

}  // namespace klv::test
