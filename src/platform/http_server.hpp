#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

  HttpServer();
  // HTTPS with this certificate chain and key (PEM files).
  HttpServer(const std::string& certFile, const std::string& keyFile);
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
