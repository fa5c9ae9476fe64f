#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_server.hpp"

namespace klv::test {

// A Consul key-value store in the test: listing, put and delete, as the service uses them.
class FakeConsul {
 public:
  // On a free port, or on `port`.
  explicit FakeConsul(int port = 0);
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void put(const std::string& key, const std::string& value);
  std::map<std::string, std::string> keys() const;
  std::vector<std::string> tokens() const;
  // Answers every listing with this status and body instead.
  void answerListing(int status, std::string body);
  // Answers the next `times` writes (PUT, DELETE) with `status` and keeps nothing of them.
  void refuseWrites(int times, int status);
  // From now on takes the connection of every write and never answers it (until destroyed).
  void holdWrites();
  // Writes that came in, answered or not.
  int writesSeen() const;

  ~FakeConsul();

 private:
  HttpServerResponse handle(const HttpServerRequest& r);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool holding_ = false;
  bool closing_ = false;
  int refusals_ = 0;
  int refusalStatus_ = 0;
  int writes_ = 0;
  std::map<std::string, std::string> kv_;
  std::vector<std::string> tokens_;
  int listingStatus_ = 0;
  std::string listingBody_;
  HttpServer server_;
  int port_ = 0;
};

}  // namespace klv::test
