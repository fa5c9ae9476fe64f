/*
 * Lets the running executable be replaced only once. Installs run one at a time, the disk write
 * happens outside the lock, and a successful write sets the state to replaced for good and arms
 * the exit.
 */
#include "model/self_update.hpp"

#include "platform/files.hpp"
#include "platform/strings.hpp"

namespace klv::model {

SelfUpdate::SelfUpdate(TimerService& timers, Logger log, std::string executable,
                       std::function<void(int)> exitNow, const std::string& serverUrl)
    : timers_(timers),
      log_(std::move(log)),
      executable_(std::move(executable)),
      exitNow_(std::move(exitNow)) {
  if (serverUrl.empty()) return;
  if (strings::startsWith(strings::lower(serverUrl), "https://")) {
    server_ = serverUrl;
  } else {
    refusal_ = "UpdateUrl must be an https:// address, not \"" + strings::clip(serverUrl) + "\"";
  }
}

Result<bool> SelfUpdate::install(std::string_view bytes, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, stop, [this] { return state_ != State::installing; });
    // This check comes before the stop check, so a finished replacement answers false even to a
    // cancelled caller.
    if (state_ == State::replaced) return false;
    if (stop.stop_requested()) return Error("cancelled");
    state_ = State::installing;
  }
  Status written = files::replaceExecutable(executable_, bytes);
  Timer exit;
  if (written) {
    exit = timers_.after(std::chrono::seconds(5), [this] {
      log_.info("Updating app");
      log_.core().flush();
      exitNow_(11);
    });
  }
  {
    std::lock_guard lock(mu_);
    // A failed write returns the state to idle, so a waiting or later install may try again.
    state_ = written ? State::replaced : State::idle;
    if (written) exit_ = std::move(exit);
  }
  changed_.notify_all();
  if (!written) return written.error();
  return true;
}

bool SelfUpdate::replaced() const {
  std::lock_guard lock(mu_);
  return state_ == State::replaced;
}

}  // namespace klv::model
