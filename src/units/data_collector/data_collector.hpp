#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/cron.hpp"
#include "platform/task_group.hpp"

namespace klv::dataCollector {

// The report of an equipment's enabled parameters, keys in their fixed order; nullopt when no
// parameter is enabled.
struct Settings {
  std::string receiver;
  std::string sender;
  std::string key;
  double method = 0;
};
std::optional<Json> report(const equipment::Equipment& equipment, const Settings& settings,
                           int64_t nowMs);
// HMAC-SHA256 of the body under the key, standard Base64 without padding.
std::string signature(const std::string& key, const std::string& body);

// The `data_collector` algorithm: on a cron schedule, posts a signed report of its parameters'
// values to the collection server.
class DataCollector final : public equipment::Algorithm {
 public:
  explicit DataCollector(model::Runtime& runtime);
  ~DataCollector() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return false; }
  bool Retained() const override { return false; }

  // One report now (what the schedule runs).
  void send();

 private:
  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  std::mutex mu_;  // the settings taken at start
  Settings settings_;
  std::unique_ptr<cron::Scheduler> scheduler_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::dataCollector
