#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace klv::test {

// A mosquitto broker of the test's own on a free loopback port.
class Broker {
 public:
  struct Options {
    bool tls = false;      // a TLS listener with a certificate from a CA made for the test
    std::string username;  // when set, only this user (with `password`) may connect
    std::string password;
  };
  Broker();
  explicit Broker(Options options);
  ~Broker();

  void stop();
  // Starts again on the same port.
  void start();
  // Freezes the broker (SIGSTOP): connections stay open, nothing is read or answered.
  void pause();
  void resume();

  int port() const { return port_; }
  std::string url() const;
  std::string caFile() const { return (dir_.path() / "ca.crt").string(); }
  // The listener's certificate and key (TLS brokers), for other servers of the test.
  std::string certFile() const { return (dir_.path() / "server.crt").string(); }
  std::string keyFile() const { return (dir_.path() / "server.key").string(); }

 private:
  void writeConfig();
  void makeCertificates();

  Options options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

int freePort();

// A certificate authority made for the test and a server certificate it signed for 127.0.0.1
// and localhost, in `dir` (ca.crt, server.crt, server.key).
void makeCertificates(const std::filesystem::path& dir);

class Certificates {
 public:
  Certificates();
  std::string caFile() const { return (dir_.path() / "ca.crt").string(); }
  std::string certFile() const { return (dir_.path() / "server.crt").string(); }
  std::string keyFile() const { return (dir_.path() / "server.key").string(); }

 private:
  TempDir dir_;
};

// A TCP listener that completes handshakes (in the kernel) and never reads or answers, like a
// peer that hangs.
class SilentListener {
 public:
  explicit SilentListener(int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  int fd_ = -1;
};

// A TCP listener that accepts every connection and closes it at once, like a broker at its
// connection limit.
class ClosingListener {
 public:
  ClosingListener();
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The threads of this process right now.
size_t threadCount();
// The open file descriptors of this process right now.
size_t openFiles();

}  // namespace klv::test
