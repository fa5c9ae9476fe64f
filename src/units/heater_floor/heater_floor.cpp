/*
 * Turns the alarm levels of two temperatures into a heating demand. Start looks up the outdoor,
 * surface and priority parameters and arms a periodic timer; each tick reads the two levels and
 * saves the demand into the priority parameter. Stop takes the timer handle out under the mutex
 * and cancels it outside, and Start calls Stop first so a restart never leaves two timers running.
 */
#include "units/heater_floor/heater_floor.hpp"

namespace klv::heaterFloor {

namespace {

constexpr const char* kOutdoor = "outdoor_air-temperature";
constexpr const char* kSurface = "surface-temperature";
constexpr const char* kPriority = "priority";
// The levels tick compares against: demand is non-zero only when the surface is at level 2 and the
// outdoor air at level 3.
constexpr int64_t kLowWarning = 2;
constexpr int64_t kNormal = 3;

}  // namespace

HeaterFloor::HeaterFloor(model::Runtime& runtime) : rt_(runtime) {}

HeaterFloor::~HeaterFloor() {
  Stop();
}

bool HeaterFloor::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("algorithm", "heater_floor");
  bool vars = equipment.checkVariables({
      vars::Declaration::number("sendingPeriod", "Время публикации, сек", 1, 1000, 5),
      vars::Declaration::number("priority", "приоритет работы", 0, 10, 10),
      vars::Declaration::number("equipment_timer", "Таймер проверки, ms", 100, 10000, 3000),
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
  // Cancels a timer from an earlier start before looking the parameters up again.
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
  // Read with the same range and default as its declaration.
  int64_t period = vars::integerIn(equipment_->Variable("equipment_timer"), 100, 10000, 3000);
  reportedIdle_ = false;
  std::lock_guard lock(timerMu_);
  ticker_ = rt_.timers.every(std::chrono::milliseconds(period), [this] { tick(); });
}

void HeaterFloor::tick() {
  // A false level, whatever its type, counts below as no value yet.
  auto surface = surface_->Value().level;
  auto outdoor = outdoor_->Value().level;
  int64_t demand = 0;
  if (surface == kLowWarning && outdoor == kNormal) {
    // The demand comes from the priority variable, not from the parameter of the same name.
    demand = vars::integerIn(equipment_->Variable(kPriority), INT32_MIN, INT32_MAX, 0);
  }
  // Logs once per idle spell: reportedIdle_ stays true while either value is missing and clears
  // when both are present, so the next gap logs again.
  if ((!surface || !outdoor) && !reportedIdle_) {
    log_.info(std::string("no value yet from ") + (!surface ? kSurface : kOutdoor) +
              ": the demand stays 0");
  }
  reportedIdle_ = !surface || !outdoor;
  // Saved on every tick, 0 included, so a reader that checks the deposit time sees it refreshed
  // each period.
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
