// klvctl: a command-line client of the devices' RPC over MQTT.
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "ctl/ctl.hpp"

extern char** environ;

int main(int argc, char** argv) {
  // Ctrl-C ends a watch cleanly: the signals are taken by a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> interrupted{false};
  std::thread([&interrupted, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    interrupted.store(true);
  }).detach();

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  klv::ctl::Io io{std::vector<std::string>(argv + 1, argv + argc),
                  std::move(env),
                  std::cin,
                  std::cout,
                  std::cerr,
                  &interrupted};
  int code = klv::ctl::run(io);
  std::cout.flush();
  std::_Exit(code);  // the signal thread may still wait
}
