#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace klv::test {

// An HTTP peer that misbehaves on purpose, on a loopback port of its own: every request is
// answered with a status 200 head and then a body of `bodyBytes` (a JSON object padded with
// spaces) written `chunk` bytes at a time with `pause` between them, with or without a
// Content-Length. It counts the body bytes the other side took, so a test can show how much a
// client read before it gave up.
class HttpPeer {
 public:
  struct Script {
    size_t bodyBytes = 0;
    size_t chunk = 64 * 1024;
    std::chrono::milliseconds pause{0};
    // false: chunked transfer encoding, no length announced.
    bool announceLength = true;
  };

  explicit HttpPeer(Script script);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::string url(const std::string& path = "/file.json") const;
  // Body bytes written so far, over every connection.
  size_t sent() const { return sent_.load(); }
  // Connections whose answer has ended (completed, or the client went away).
  int finished() const { return finished_.load(); }

 private:
  void serve(int fd);
  // Sleeps unless the peer is stopping; false when it is.
  bool pause();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<size_t> sent_{0};
  std::atomic<int> finished_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace klv::test
