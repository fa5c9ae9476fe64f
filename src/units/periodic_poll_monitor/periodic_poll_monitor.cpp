/*
 * On a cron schedule that may include seconds, asks the bus's brokers to read the PROVIDER sources
 * of this equipment's parameters. Start registers poll as the scheduler's job; poll gathers the
 * source hashes and runs the broker request on the task group. Stop and Destroy end the jobs
 * first, then wait for the requests already spawned.
 */
#include "units/periodic_poll_monitor/periodic_poll_monitor.hpp"

#include "bus/subscriber.hpp"

namespace klv::periodicPollMonitor {

PeriodicPollMonitor::PeriodicPollMonitor(model::Runtime& runtime)
    : rt_(runtime), tasks_(runtime.executor) {}

PeriodicPollMonitor::~PeriodicPollMonitor() {
  Destroy();
}

bool PeriodicPollMonitor::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("algorithm", "periodic_poll_monitor");
  return equipment.checkVariables(
      {{"crontab", "string",
        "Crontab строка c поддержкой секунд с расписанием запросов к провайдерам", 0, 0,
        Json("")}});
}

void PeriodicPollMonitor::Start() {
  if (!equipment_) return;
  auto v = equipment_->Variable("crontab");
  std::string spec = v && v->text() ? *v->text() : std::string();
  if (spec.empty()) {
    log_.warn("No crontab variable found");
    return;
  }
  if (!scheduler_) scheduler_ = std::make_unique<cron::Scheduler>(rt_.timers, rt_.clock);
  // The spec's field count is not checked here; Add alone accepts or refuses it.
  auto job = scheduler_->Add(spec, [this] { poll(); });
  if (!job) {
    log_.error("Error starting job", {{"error", job.message()}});
    return;
  }
  scheduler_->Start();
}

void PeriodicPollMonitor::poll() {
  if (!equipment_) return;
  std::vector<uint64_t> hashes;
  for (const auto& p : equipment_->Parameters()) {
    const auto& source = p->Source();
    // Exactly PROVIDER: other spellings are left to their own pace.
    if (source && source->type == "PROVIDER") hashes.push_back(source::HashOf(*source));
  }
  // With no PROVIDER source no request is made at all.
  if (hashes.empty()) return;
  std::string globalId = equipment_->GlobalId();
  // The group is only ever waited for, never stopped: it refuses nothing.
  (void)tasks_.spawn(
      [this, globalId, hashes](std::stop_token) { rt_.bus.Brokers().Request(globalId, hashes); });
}

void PeriodicPollMonitor::Stop() {
  if (scheduler_) {
    scheduler_->StopJobs();
    scheduler_->RemoveAll();
  }
  // After this wait no request task still uses this object.
  tasks_.wait();
}

void PeriodicPollMonitor::Destroy() {
  if (scheduler_) scheduler_->Shutdown();
  tasks_.wait();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<PeriodicPollMonitor>(runtime);
}

}  // namespace klv::periodicPollMonitor
