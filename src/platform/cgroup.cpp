/*
 * Reads the cgroup memory usage and limit files and reports whether usage has reached a percentage
 * of the limit. start checks once synchronously, then a 10 ms repeating timer runs check until it
 * sees the threshold reached or a read error; either sets done_, which ends further checks. Close
 * sets done_ and cancels the timer, and the destructor calls it.
 */
#include "platform/cgroup.hpp"

#include "platform/files.hpp"
#include "platform/strings.hpp"

namespace klv::cgroup {

namespace {
Result<uint64_t> readNumber(const std::string& path) {
  auto text = files::read(path);
  if (!text) return text.error();
  auto v = strings::parseUnsigned(strings::trim(*text));
  // A limit file holding text rather than digits fails here and becomes an error.
  if (!v) return Error("parse " + path + ": not a number");
  return *v;
}
}  // namespace

Model::Model(TimerService& timers, Logger log, Files files)
    : timers_(timers), log_(std::move(log)), files_(std::move(files)) {}

Model::~Model() {
  Close();
}

Result<bool> Model::closeToLimit(const Files& files, int thresholdPercent) {
  auto current = readNumber(files.current);
  if (!current) return current.error();
  auto max = readNumber(files.max);
  if (!max) return max.error();
  // A zero limit would divide by zero, so it is reported as an error.
  if (*max == 0) return Error("memory.max is 0");
  // Example: current 850 and max 1000 give 85.0, at least 80, so true.
  return static_cast<double>(*current) / static_cast<double>(*max) * 100.0 >= thresholdPercent;
}

bool Model::start() {
  if (!closeToLimit(files_, kThresholdPercent)) {
    log_.info("Failed to start memory limit check");
    return false;
  }
  std::lock_guard lock(mu_);
  done_ = false;
  watch_ = timers_.every(std::chrono::milliseconds(10), [this] { check(); });
  return true;
}

void Model::check() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
  }
  auto close = closeToLimit(files_, kThresholdPercent);
  if (!close) {
    log_.warn("Failed to check memory limit file", {{"error", close.message()}});
  } else if (*close) {
    signalled_.store(true);
  } else {
    return;
  }
  std::lock_guard lock(mu_);
  done_ = true;  // the watch ends after an error or the one signal
}

void Model::Close() {
  Timer watch;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    watch = std::move(watch_);
  }
  // Cancelled after mu_ is released, since a running check also takes mu_.
  watch.cancel();
}

}  // namespace klv::cgroup
