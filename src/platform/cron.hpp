#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "platform/timer_service.hpp"

namespace klv::cron {

// A parsed schedule: five fields (minute hour day-of-month month day-of-week), an optional
// leading seconds field, or a descriptor (@hourly, @every 90s, ...), with an optional leading
// TZ= or CRON_TZ= zone (local time otherwise).
//
// Fields are matched against the civil time of the zone at each instant, so a job with a fixed
// hour is skipped on the day that hour does not exist and runs in both passes of an hour that
// happens twice, while interval jobs keep their pace across clock changes.
class Schedule {
 public:
  static Result<Schedule> Parse(std::string_view spec);

  // The first fire time strictly after `afterMs` (ms since the Unix epoch, whole seconds);
  // nullopt when there is none within five years (a 30 February).
  std::optional<int64_t> Next(int64_t afterMs) const;

 private:
  struct Fields {
    uint64_t second = 0;
    uint64_t minute = 0;
    uint32_t hour = 0;
    uint32_t dayOfMonth = 0;  // bits 1..31
    uint16_t month = 0;       // bits 1..12
    uint8_t dayOfWeek = 0;    // bits 0..6, Sunday 0
    bool dayStar = false;     // day of month or day of week given as * or ?
  };
  struct Zone;

  bool dayMatches(int day, int weekday) const;

  Fields fields_;
  int64_t everyMs_ = 0;  // > 0: a fixed interval
  std::shared_ptr<const Zone> zone_;
};

// Jobs on cron schedules, run by the shared timer service. Each job runs on the executor and is
// scheduled again when it ends, so two runs of one job never overlap.
class Scheduler {
 public:
  using JobId = uint64_t;

  Scheduler(TimerService& timers, Clock& clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; it runs once the scheduler is started (at once when it already is).
  Result<JobId> Add(std::string_view spec, std::function<void()> task);
  void Start();
  // Stops every job: no further runs; a run in progress is waited for.
  void StopJobs();
  void Remove(JobId id);
  void RemoveAll();
  // Stops and removes everything; the scheduler takes no more jobs.
  void Shutdown();
  size_t jobs() const;

 private:
  struct Job;
  void arm(const std::shared_ptr<Job>& job);

  TimerService& timers_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<JobId, std::shared_ptr<Job>> jobs_;
  JobId next_ = 1;
  bool started_ = false;
  bool shutdown_ = false;
};

}  // namespace klv::cron
