#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace klv {

struct HttpServerRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;

  std::string param(const std::string& key) const;
  std::string header(const std::string& key) const;
};

struct HttpServerResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  // When longer than the body: the length the head announces, and the connection closes once the
  // body is sent (a peer that breaks off mid-transfer, as tests play it).
  std::optional<size_t> announcedLength;
};

// A small HTTP listener on its own thread, used for the diagnostics endpoint and by tests that
// play outside peers.
class HttpServer {
 public:
  using Handler = std::function<HttpServerResponse(const HttpServerRequest&)>;

  // What a request may bring. Nothing is read beyond these bounds, whatever a client sends.
  struct Limits {
    // The methods served; any other is answered 405 before its body is read. Empty: all.
    std::vector<std::string> methods;
    // The largest request body taken; a larger one is answered 413 and never kept.
    size_t maxBodyBytes = 64 * 1024 * 1024;
    // Requests one connection may carry; with 1 the connection closes after its answer, so the
    // unread body of a refused request is never taken for the next request.
    size_t requestsPerConnection = 5;
  };

  HttpServer();
  explicit HttpServer(Limits limits);
  // HTTPS with this certificate chain and key (PEM files).
  HttpServer(const std::string& certFile, const std::string& keyFile);
  HttpServer(const std::string& certFile, const std::string& keyFile, Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Every request whose path begins with `prefix`, any method; the longest prefix wins.
  void route(std::string prefix, Handler handler);

  // Binds (port 0 picks a free one) and starts serving; returns the bound port.
  Result<int> listen(const std::string& host, int port);
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace klv
