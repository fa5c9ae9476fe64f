#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mqtt.hpp"
#include "platform/net_stream.hpp"
#include "platform/websocket.hpp"

namespace klv::mqtt {

// Carries one MQTT connection over a websocket: libmosquitto talks plain MQTT to the inner end
// (a loopback socket this process accepted from it), and the tunnel moves those bytes in binary
// frames over the server stream and back, on the network thread. Either end closing closes the
// other, so libmosquitto sees a lost connection exactly when the websocket is gone.
//
// What it holds is bounded whatever the server does: a side stops being read while
// `kHighWater` waits to be written to the other (data frames are passed on as their bytes come,
// never gathered whole), and pings that come while a pong cannot be sent are answered once, for
// the latest, as RFC 6455 allows.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  static constexpr size_t kHighWater = 1 << 20;

  Tunnel(Loop& loop, ws::Stream outer, int inner);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Network thread: starts moving bytes.
  void start();
  // Network thread: ends both sides; the loop frees the tunnel after this wake-up.
  void shut();
  // Bytes waiting for either side (tests).
  size_t held() const { return toOuter_.size() + toInner_.size() + reader_.buffered(); }

 private:
  void onOuter(uint32_t events);
  void onInner(uint32_t events);
  void readOuter();
  void readInner();
  void flushOuter();
  void flushInner();
  void frames(std::vector<ws::Frame>& list);
  void update();

  Loop& loop_;
  ws::Stream outer_;
  int inner_;
  Loop::Watcher* outerWatch_ = nullptr;
  Loop::Watcher* innerWatch_ = nullptr;
  std::string toOuter_;
  std::string toInner_;
  // The answer to the latest ping, sent once the frame being written is out.
  std::optional<std::string> pong_;
  ws::FrameReader reader_;
  bool outerWantsWrite_ = false;
  bool closed_ = false;
};

// Dials a websocket broker on the network thread without waiting anywhere: the TCP connect (to
// each resolved address in turn), TLS, the upgrade, then a loopback listener for libmosquitto
// and, once libmosquitto's socket has been accepted there, the tunnel. Every step is an event of
// the loop; the caller's timer bounds the whole.
class WsConnector : public std::enable_shared_from_this<WsConnector> {
 public:
  // The websocket is up and the loopback end listens at `port`: libmosquitto connects to it, and
  // the socket it connected with is returned (only that one is accepted).
  using Ready = std::function<Result<int>(int port)>;
  // The tunnel, running, or why there is none. Not called after abort().
  using Done = std::function<void(Result<std::shared_ptr<Tunnel>>)>;

  WsConnector(Loop& loop, ws::Endpoint endpoint, std::vector<net::Address> addresses, Ready ready,
              Done done);
  ~WsConnector();
  WsConnector(const WsConnector&) = delete;
  WsConnector& operator=(const WsConnector&) = delete;

  // Network thread.
  void start();
  // Network thread: closes what is open; no callback follows.
  void abort();

 private:
  enum class Phase { connecting, tls, sending, receiving, accepting, over };
  void onEvent(uint32_t events);
  void onListener();
  void nextAddress();
  void proceed();
  void fail(const std::string& why);
  void watchFor(uint32_t events);
  void listen();
  void close();

  Loop& loop_;
  const ws::Endpoint endpoint_;
  std::vector<net::Address> addresses_;
  size_t next_ = 0;
  Ready ready_;
  Done done_;
  Phase phase_ = Phase::connecting;
  ws::Stream stream_;
  ws::Handshake handshake_;
  size_t sent_ = 0;
  std::string lastError_;
  Loop::Watcher* watch_ = nullptr;
  int listen_ = -1;
  Loop::Watcher* listenWatch_ = nullptr;
  int clientFd_ = -1;  // libmosquitto's socket, the only one the listener accepts
};

}  // namespace klv::mqtt
