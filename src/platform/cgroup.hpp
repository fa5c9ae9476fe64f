#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/timer_service.hpp"

namespace klv::cgroup {

inline constexpr int kThresholdPercent = 80;

struct Files {
  std::string current = "/sys/fs/cgroup/memory.current";
  std::string max = "/sys/fs/cgroup/memory.max";
};

// Watches the control group's memory files and signals once when the process is close to its
// limit, so a long query can stop before memory runs out.
class Model {
 public:
  Model(TimerService& timers, Logger log, Files files = Files());
  ~Model();

  // Tests once; when the files cannot be read, logs and does not watch. False then.
  bool start();
  // Stops watching.
  void Close();
  // True once the limit is near (checked without waiting).
  bool signalled() const { return signalled_.load(); }

  // current / max * 100 >= threshold.
  static Result<bool> closeToLimit(const Files& files, int thresholdPercent);

 private:
  void check();

  TimerService& timers_;
  Logger log_;
  Files files_;
  std::atomic<bool> signalled_{false};
  std::mutex mu_;
  Timer watch_;
  bool done_ = false;
};

}  // namespace klv::cgroup
