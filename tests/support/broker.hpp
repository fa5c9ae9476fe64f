#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace klv::test {

// A mosquitto broker of the test's own on a free loopback port.
class Broker {
 public:
  struct Options {
    bool tls = false;  // a TLS listener with a certificate from a CA made for the test
    std::string username;  // when set, only this user (with `password`) may connect
    std::string password;
  };
  Broker();
  explicit Broker(Options options);
  ~Broker();

  void stop();
  // Starts again on the same port.
  void start();

  int port() const { return port_; }
  std::string url() const;
  std::string caFile() const { return (dir_.path() / "ca.crt").string(); }

 private:
  void writeConfig();
  void makeCertificates();

  Options options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

int freePort();

}  // namespace klv::test
