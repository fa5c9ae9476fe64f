/*
 * Turns the handled signals and explicit exit requests into one exit code. A background thread
 * polls for the signals and calls request. The waiting thread then runs the bound procedures and
 * returns that code.
 */
#include "host/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace klv::shutdown {

namespace {
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  return set;
}
}  // namespace

void Handler::blockSignals() {
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Handler::Handler() {
  signals_ = std::thread([this] {
    sigset_t set = handledSignals();
    // The 200 ms timeout lets the loop see stopping_, so the destructor's join returns within
    // about one tick.
    timespec tick{0, 200 * 1000 * 1000};
    while (!stopping_.load()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      // Every handled signal ends the wait with exit code 0, unless an earlier request already set
      // the code.
      if (sig > 0) request(0);
    }
  });
}

Handler::~Handler() {
  stopping_.store(true);
  signals_.join();
}

void Handler::bind(std::function<void()> procedure) {
  std::lock_guard lock(mu_);
  procedures_.push_back(std::move(procedure));
}

void Handler::request(int exitCode) {
  std::lock_guard lock(mu_);
  if (!code_) code_ = exitCode;
  cv_.notify_all();
}

int Handler::wait() {
  std::vector<std::function<void()>> procedures;
  int code;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return code_.has_value(); });
    code = *code_;
    // The procedures are moved out and run after the lock is released, so a procedure may call
    // request or bind without deadlocking on mu_.
    procedures.swap(procedures_);
  }
  for (auto& p : procedures) p();
  return code;
}

}  // namespace klv::shutdown
