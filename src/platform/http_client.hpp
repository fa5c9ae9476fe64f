#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace klv {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // A transfer that moves no byte for this long is abandoned (zero: never).
  std::chrono::milliseconds lowSpeedTimeout{0};
  // Answers larger than this are cut off with an error.
  size_t maxBodyBytes = 256 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Synchronous HTTP over libcurl. Safe to use from many threads at once; a stop token aborts a
// transfer in progress.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;
};

}  // namespace klv
