#pragma once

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

 private:
  HttpServerResponse handle(const HttpServerRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> kv_;
  std::vector<std::string> tokens_;
  int listingStatus_ = 0;
  std::string listingBody_;
  HttpServer server_;
  int port_ = 0;
};

}  // namespace klv::test
