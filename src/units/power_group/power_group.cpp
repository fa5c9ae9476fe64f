/*
 * Shares one supply among consumers. Start pairs each channel's priority with its power_switch,
 * sets every switch's goal to 0 and arms a periodic tick. Each tick walks the groups in channel
 * order: the working group is switched off when its demand reaches 0, its time passes max_worktime
 * or its share of the cycle, and a group with fresh positive demand and enough rest is switched on
 * when none works. After a switch-off the walk may pause for time_wait ms and resume from the next
 * group on a timer, while busy_ makes ticks skip until the walk ends.
 */
#include "units/power_group/power_group.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

namespace klv::powerGroup {

namespace {

constexpr const char* kPriority = "priority";
constexpr const char* kSwitch = "power_switch";

}  // namespace

PowerGroup::PowerGroup(model::Runtime& runtime) : rt_(runtime) {}

PowerGroup::~PowerGroup() {
  cancelTimers();
}

bool PowerGroup::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("algorithm", "power_group");
  bool vars = equipment.checkVariables({
      vars::Declaration::number("sendingPeriod", "Время публикации, сек", 1, 1000, 5),
      vars::Declaration::number("equipment_timer", "Таймер проверки, ms", 100, 10000, 3000),
      vars::Declaration::number("max_worktime", "время максимальной работы, сек", 10, 300, 90),
      vars::Declaration::number("min_stop", "время минимального отдыха, сек", 10, 300, 10),
      vars::Declaration::number("time_period", "время цикла, сек", 10, 300, 60),
      vars::Declaration::number("time_wait", "время реакции на отключение, мсек", 100, 100000, 100),
      vars::Declaration::number("time_wait_tD",
                                "максимальное время перерыва в получении значения priority, сек", 1,
                                100, 6),
  });
  bool params = equipment.checkParameters({
      {kSwitch, "$B_RELAY", "$M_list", 0, source::Record{}, alarm::Record{}},
      {kPriority, "$B_NUMBER", "$M_list", 0, std::nullopt, std::nullopt},
  });
  return vars || params;
}

int64_t PowerGroup::seconds(const char* name) const {
  return vars::integerIn(equipment_->Variable(name), INT32_MIN, INT32_MAX, 0);
}

void PowerGroup::Start() {
  if (!equipment_) return;
  std::map<int64_t, Group> byChannel;
  for (const auto& p : equipment_->Parameters()) {
    if (p->Name() == kPriority) {
      // A std::map keeps the channels in ascending order, which is the order the walk serves them
      // in.
      byChannel[p->Channel()].priority = p;
    } else if (p->Name() == kSwitch) {
      byChannel[p->Channel()].powerSwitch = p;
      // Every switch starts with goal 0 before any walk can turn one on.
      p->GoalAction(0);
    }
  }
  std::vector<Group> groups;
  for (auto& [channel, g] : byChannel) {
    if (!g.priority || !g.powerSwitch) {
      log_.error(fmt::format("in {} channel is missing the {} parameter", channel,
                             g.priority ? kSwitch : kPriority));
      // One incomplete channel ends the whole start: no groups are kept and no timer is armed.
      return;
    }
    g.channel = channel;
    groups.push_back(std::move(g));
  }
  int64_t period = vars::integerIn(equipment_->Variable("equipment_timer"), 100, 10000, 3000);
  Settings s;
  // Four of the settings are seconds converted to ms; time_wait is already in ms.
  s.waitTdMs = seconds("time_wait_tD") * 1000;
  s.minStopMs = seconds("min_stop") * 1000;
  s.maxWorkMs = seconds("max_worktime") * 1000;
  s.periodMs = seconds("time_period") * 1000;
  s.waitMs = seconds("time_wait");

  cancelTimers();  // a second start replaces the first
  groups_ = std::move(groups);
  settings_ = s;
  working_ = nullptr;
  sum_ = 0;
  reportedIdle_ = false;
  busy_.store(false);
  std::lock_guard lock(timersMu_);
  // cancelTimers left stopping_ true; clearing it under the same lock as the new ticker lets this
  // run arm resumptions again.
  stopping_ = false;
  ticker_ = rt_.timers.every(std::chrono::milliseconds(period), [this] { tick(); });
}

void PowerGroup::tick() {
  // Skipped while the previous walk is still running or paused for resume_; busy_ is released only
  // at the end of a full walk, and Start resets it.
  if (busy_.exchange(true, std::memory_order_acq_rel)) return;  // a pause is not over yet
  walk(0, rt_.clock.nowMs());
}

void PowerGroup::walk(size_t from, int64_t now) {
  const Settings& s = settings_;
  bool anyValue = false;
  for (size_t i = from; i < groups_.size(); ++i) {
    Group& g = groups_[i];
    types::Value demand = g.priority->Value();
    anyValue = anyValue || demand.value.has_value();
    if (working_ == &g) {
      int64_t p = demand.value.value_or(0);
      // The working group's share in ms: when its demand equals the sum it gets max_worktime, with
      // a sum of 0 it is unbounded, otherwise demand/sum*period, e.g. 2 of 5 with a 60 s period
      // gives 24000 ms.
      double share = static_cast<double>(p) == sum_ ? static_cast<double>(s.maxWorkMs)
                     : sum_ == 0                    ? std::numeric_limits<double>::infinity()
                                 : static_cast<double>(p) / sum_ * static_cast<double>(s.periodMs);
      int64_t elapsed = now - g.startMs;
      // elapsed above max_worktime ends the run even when the share is unbounded.
      bool off = p == 0 || elapsed > s.maxWorkMs || static_cast<double>(elapsed) > share;
      if (off) {
        g.powerSwitch->GoalAction(0);
        g.stopMs = now;
        g.startMs = 0;
        working_ = nullptr;
        sum_ = 0;
      }
      // The sum restarts from the working group's own demand, and the fresh demands of the groups
      // after it add to it.
      if (demand.value) sum_ = static_cast<double>(*demand.value);
      if (off && s.waitMs > 0) {
        // The switch needs time to act: no other decision until then.
        std::lock_guard lock(timersMu_);
        if (stopping_) return;
        resume_ = rt_.timers.after(std::chrono::milliseconds(s.waitMs),
                                   [this, i, now] { walk(i + 1, now); });
        return;
      }
      continue;
    }
    // A group with no value or no deposit time is neither started nor counted in the sum.
    if (!demand.value || !demand.deposit) continue;
    // Fresh is positive demand deposited at most time_wait_tD ago: with 6 s, a value deposited
    // 7000 ms before now is stale.
    bool fresh = *demand.value > 0 && now - *demand.deposit <= s.waitTdMs;
    // Only one group works at a time, and it must have rested more than min_stop; a group never
    // stopped has stopMs 0.
    if (fresh && !working_ && now - g.stopMs > s.minStopMs) {
      g.powerSwitch->GoalAction(1);
      working_ = &g;
      g.startMs = now;
      // A newly started group begins a new sum; its own demand is added just below.
      sum_ = 0;
    }
    if (fresh) sum_ += static_cast<double>(*demand.value);
  }
  // Judged only on walks from the first group, since a resumed walk sees only the groups after the
  // pause.
  if (from == 0 && !anyValue && !reportedIdle_ && !groups_.empty()) {
    log_.info("no priority has a value yet: the group stays idle");
    reportedIdle_ = true;
  } else if (anyValue) {
    reportedIdle_ = false;
  }
  // Counted only when a walk reaches the end, not when it pauses.
  walks_.fetch_add(1);
  busy_.store(false, std::memory_order_release);
}

void PowerGroup::Stop() {
  cancelTimers();
  if (!equipment_) return;
  for (const auto& p : equipment_->Parameters()) {
    // Every switch is sent 0, whether or not Start paired it with a priority.
    if (p->Name() == kSwitch) p->SendCommand("0");  // raw: not through the transform
  }
}

void PowerGroup::cancelTimers() {
  Timer ticker, resume;
  {
    std::lock_guard lock(timersMu_);
    // Set before the handles are taken, so a walk that reaches timersMu_ afterwards arms no new
    // resume_.
    stopping_ = true;
    ticker = std::move(ticker_);
    resume = std::move(resume_);
  }
  // Cancelled outside the lock, since a walk in progress may itself be waiting for timersMu_.
  ticker.cancel();
  resume.cancel();
}

void PowerGroup::Destroy() {
  cancelTimers();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<PowerGroup>(runtime);
}

}  // namespace klv::powerGroup
