#pragma once

#include <memory>
#include <string>

#include "platform/mqtt.hpp"
#include "platform/websocket.hpp"

namespace klv::mqtt {

// Carries one MQTT connection over a websocket: libmosquitto talks plain MQTT to the inner end
// (a loopback socket this process accepted from it), and the tunnel moves those bytes in binary
// frames over the server stream and back, on the network thread. Either end closing closes the
// other, so libmosquitto sees a lost connection exactly when the websocket is gone.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Stops reading one side while this much waits to be written to the other.
  static constexpr size_t kHighWater = 1 << 20;

  Tunnel(Loop& loop, ws::Stream outer, int inner);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Network thread: starts moving bytes.
  void start();

 private:
  void onOuter(uint32_t events);
  void onInner(uint32_t events);
  void readOuter();
  void readInner();
  void flushOuter();
  void flushInner();
  void frames(std::vector<ws::Frame>& list);
  void update();
  // Ends both sides; the loop frees the tunnel after this wake-up.
  void shut();

  Loop& loop_;
  ws::Stream outer_;
  int inner_;
  Loop::Watcher* outerWatch_ = nullptr;
  Loop::Watcher* innerWatch_ = nullptr;
  std::string toOuter_;
  std::string toInner_;
  std::string message_;  // data frames of a fragmented message so far
  ws::FrameReader reader_;
  bool outerWantsWrite_ = false;
  bool closed_ = false;
};

// A loopback listener that accepts exactly the connection libmosquitto makes to it.
class InnerEnd {
 public:
  InnerEnd() = default;
  ~InnerEnd();
  Status listen();
  int port() const { return port_; }
  // The accepted socket of the client socket `clientFd`; waits up to `wait`.
  Result<int> accept(int clientFd, std::chrono::milliseconds wait);

 private:
  int listen_ = -1;
  int port_ = 0;
};

}  // namespace klv::mqtt
