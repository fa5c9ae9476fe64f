#include "units/heater_floor/heater_floor.hpp"

namespace klv::heaterFloor {

namespace {

constexpr const char* kOutdoor = "outdoor_air-temperature";
constexpr const char* kSurface = "surface-temperature";
constexpr const char* kPriority = "priority";
constexpr int64_t kLowWarning = 2;
constexpr int64_t kNormal = 3;

vars::Declaration number(const char* name, const char* description, int64_t min, int64_t max,
                         int64_t value) {
  vars::Declaration d;
  d.name = name;
  d.type = "number";
  d.description = description;
  d.min = min;
  d.max = max;
  d.value = value;
  return d;
}

}  // namespace

HeaterFloor::HeaterFloor(model::Runtime& runtime) : rt_(runtime) {}

HeaterFloor::~HeaterFloor() {
  Stop();
}

bool HeaterFloor::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("algorithm", "heater_floor");
  bool vars = equipment.checkVariables({
      number("sendingPeriod", "Время публикации, сек", 1, 1000, 5),
      number("priority", "приоритет работы", 0, 10, 10),
      number("equipment_timer", "Таймер проверки, ms", 100, 10000, 3000),
  });
  bool params = equipment.checkParameters({
      {kOutdoor, "$B_TEMPERATURE", "$M_celsius", 0, source::Record{}, alarm::Record{}},
      {kSurface, "$B_TEMPERATURE", "$M_celsius", 0, source::Record{}, alarm::Record{}},
      {kPriority, "$B_NUMBER", "$M_list", 0, std::nullopt, std::nullopt},
  });
  return vars || params;
}

void HeaterFloor::Start() {
  if (!equipment_) return;
  Stop();
  // For each name the last parameter that has it.
  for (const auto& p : equipment_->Parameters()) {
    if (p->Name() == kOutdoor) outdoor_ = p;
    if (p->Name() == kSurface) surface_ = p;
    if (p->Name() == kPriority) priority_ = p;
  }
  if (!outdoor_ || !surface_ || !priority_) {
    log_.error("heater floor parameters are missing: the floor stays idle");
    return;
  }
  auto timer = equipment_->Variable("equipment_timer");
  auto periodVar = timer ? timer->number() : std::nullopt;
  int64_t period = periodVar && *periodVar >= 100 && *periodVar <= 10000
                       ? static_cast<int64_t>(*periodVar)
                       : 3000;
  reportedIdle_ = false;
  std::lock_guard lock(timerMu_);
  ticker_ = rt_.timers.every(std::chrono::milliseconds(period), [this] { tick(); });
}

void HeaterFloor::tick() {
  auto surface = surface_->Value().level;
  auto outdoor = outdoor_->Value().level;
  int64_t demand = 0;
  if (surface == kLowWarning && outdoor == kNormal) {
    auto v = equipment_->Variable(kPriority);
    auto n = v ? v->number() : std::nullopt;
    demand = n ? static_cast<int64_t>(*n) : 0;
  }
  if ((!surface || !outdoor) && !reportedIdle_) {
    log_.info(std::string("no value yet from ") + (!surface ? kSurface : kOutdoor) +
              ": the demand stays 0");
  }
  reportedIdle_ = !surface || !outdoor;
  priority_->Save(demand, rt_.clock.nowMs(), nullptr);
}

void HeaterFloor::Stop() {
  Timer ticker;
  {
    std::lock_guard lock(timerMu_);
    ticker = std::move(ticker_);
  }
  ticker.cancel();
}

void HeaterFloor::Destroy() {
  Stop();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<HeaterFloor>(runtime);
}

}  // namespace klv::heaterFloor
