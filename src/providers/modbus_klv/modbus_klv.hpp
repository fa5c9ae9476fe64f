#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bus/provider.hpp"
#include "bus/provider_bus.hpp"
#include "bus/value_backlog.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/timer_service.hpp"
#include "providers/modbus_klv/register_codec.hpp"

namespace klv::modbusKlv {

// Modbus registers of a field device wired to a peer device: every read and write is an RPC
// request to the peer, carried by an MQTT RPC provider of this device. Reads happen only on
// request; one request is outstanding at a time, with a pause after each. The query runs as
// timers and reply handlers: no thread waits for a peer.
class Provider final : public bus::Provider,
                       public bus::RequestCapable,
                       public std::enable_shared_from_this<Provider> {
 public:
  static constexpr std::chrono::seconds kAnswerWait{6};
  // Writes waiting for their turn; beyond this the oldest is dropped, with a warning.
  static constexpr size_t kMaxWrites = 256;
  // The longest pause between requests that `wait_time` may ask for.
  static constexpr int64_t kMaxPauseMs = 86'400'000;

  explicit Provider(model::Runtime& runtime);
  ~Provider() override;

  bool New(equipment::Equipment& equipment);
  void Start();
  void Stop();
  void Destroy();

  types::Attributes Attributes() const override;
  Status Subscribe(const source::AttributeList& attribute) override;
  void Unsubscribe(const source::AttributeList& attribute) override;
  void SendCommand(const source::AttributeList& attribute, const Json& command,
                   bool retained) override;
  void Request(const std::vector<uint64_t>& hashes) override;
  std::pair<int, int> RequestState() override;
  void RequestCancel() override;

 private:
  struct Register {
    std::string type;
    int64_t addr = 0;
    std::string format;
    RegisterCodec codec;
    uint64_t hash = 0;
    std::string id() const { return type + "#" + std::to_string(addr); }
  };
  struct Block {
    std::string type;
    int64_t addr = 0;
    int64_t size = 0;
  };
  struct Write {
    std::shared_ptr<const Register> reg;
    std::string data;  // base64
  };
  struct Settings {
    int64_t waitMs = 200;
    std::string globalId;
    std::string code;
    std::string key;
    int64_t maxLength = 120;
    int64_t busCode = 0;
    int64_t index = 911;
  };

  void rebuildIndex();
  // Sends the next write or read when none is outstanding.
  void pump();
  void answer(uint64_t seq, bool ok, const response::Model* reply);
  // The outstanding request is over: the next one follows after the pause.
  void finish(uint64_t seq, int64_t result);

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  equipment::Owner* owner_ = nullptr;
  Logger log_;
  std::string globalId_;
  int64_t index_ = 0;

  // Subscriptions: by stream hash, and by register identity (type#address).
  mutable std::shared_mutex subsMu_;
  std::map<uint64_t, std::pair<int, std::shared_ptr<const Register>>> list_;
  std::map<std::string, std::shared_ptr<const Register>> addr_;

  // The query: merged read blocks and writes waiting, and the one request outstanding.
  std::mutex queryMu_;
  Settings settings_;
  bool running_ = false;
  std::vector<Block> queued_;
  std::deque<Write> writes_;
  bool busy_ = false;
  uint64_t seq_ = 0;
  std::string outstanding_;  // what the debug end line names
  int64_t sentAt_ = 0;
  Timer timeout_;
  Timer pause_;

  // Values of answers: the response queue's task never waits for room on the value queue.
  bus::ValueBacklog values_;
};

using Algorithm = equipment::SharedAlgorithm<Provider>;

types::Attributes attributes();
std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::modbusKlv
