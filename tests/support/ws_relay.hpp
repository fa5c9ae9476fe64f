#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace klv::test {

// A websocket server in front of a plain MQTT broker, as brokers with a websocket listener are:
// it upgrades the connection and carries MQTT bytes in binary frames both ways. It can refuse
// the upgrade and cut a connection in the middle of a frame.
class WsRelay {
 public:
  enum class Mode {
    relay,
    refuse,      // answers the upgrade with 400
    wrongKey,    // answers 101 with a wrong Sec-WebSocket-Accept
    cutInFrame,  // sends half a frame towards the client, then closes
  };
  struct Options {
    int brokerPort = 0;
    // TLS (wss) with this certificate and key when set.
    std::string certFile;
    std::string keyFile;
  };
  explicit WsRelay(Options options);
  ~WsRelay();
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  std::string url(const std::string& host = "127.0.0.1") const;
  int port() const { return port_; }
  void setMode(Mode mode) { mode_.store(mode); }
  // Holds the upgrade's answer, and the broker's first bytes (its CONNACK), this long.
  void holdUpgrade(std::chrono::milliseconds d) { upgradeDelay_.store(d.count()); }
  void holdAnswer(std::chrono::milliseconds d) { answerDelay_.store(d.count()); }
  // Client connections open right now.
  size_t open() const;
  int accepted() const { return accepted_.load(); }
  // Closes every open connection at once.
  void dropAll();
  int upgrades() const { return upgrades_.load(); }
  int pongs() const { return pongs_.load(); }
  // Each frame from the client must be masked; false when one was not.
  bool clientsMasked() const { return masked_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Options options_;
  int listen_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<Mode> mode_{Mode::relay};
  std::atomic<bool> stop_{false};
  std::atomic<int> upgrades_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> upgradeDelay_{0};
  std::atomic<int64_t> answerDelay_{0};
  std::atomic<int> pongs_{0};
  std::atomic<bool> masked_{true};
  mutable std::mutex mu_;
  std::vector<int> open_;  // client sockets being served
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace klv::test
