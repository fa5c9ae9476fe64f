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
  // When the body breaks off after the answer's head has come (the peer closed before sending
  // all it announced, the connection failed, the body outgrew maxBodyBytes): with this set, the
  // answer still comes, with its status, what arrived of the body, and `bodyError`; without it
  // such a transfer is an error, so that no caller mistakes a cut body for a whole one.
  bool keepCutBody = false;
};

struct HttpResponse {
  long status = 0;
  // "404 Not Found": the code and reason of the final answer.
  std::string statusLine;
  std::string body;
  // Why the body is incomplete; empty when it arrived whole (set only with keepCutBody).
  std::string bodyError;
};

// Synchronous HTTP over libcurl. Safe to use from many threads at once; a stop token aborts a
// transfer in progress. HTTPS always verifies the server: against the system's certificate store
// and, when given (by default the file named by SSL_CERT_FILE or CURL_CA_BUNDLE), one more bundle.
class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(std::string caFile);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;

 private:
  std::string caFile_;
};

}  // namespace klv
