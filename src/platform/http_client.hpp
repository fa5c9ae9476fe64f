#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace klv {

// What bounds every request of a client: a peer that stalls, trickles or never ends cannot keep
// a request (and whatever waits for it) for ever.
struct HttpLimits {
  // From the start of the request to the last byte of the answer.
  std::chrono::milliseconds total{600'000};
  std::chrono::milliseconds connect{30'000};
  // A transfer that moves fewer than `lowSpeedBytes` a second for `lowSpeedTime` is abandoned.
  int64_t lowSpeedBytes = 512;
  std::chrono::milliseconds lowSpeedTime{30'000};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero: the client's limit (HttpLimits).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // How long a transfer may stay below the client's low-speed limit (zero: the client's time).
  std::chrono::milliseconds lowSpeedTimeout{0};
  // An answer that announces more is refused before its body is read; one without a length is
  // abandoned as soon as it passes the limit.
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
  explicit HttpClient(HttpLimits limits);
  explicit HttpClient(std::string caFile, HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;

  const HttpLimits& limits() const { return limits_; }

 private:
  std::string caFile_;
  HttpLimits limits_;
};

}  // namespace klv
