/*
 * A provider that reads and writes Modbus registers by sending KLV.Service.Modbus.Read and Write
 * RPCs through another equipment that can send commands with results. Subscribe parses attributes
 * into Register entries kept by hash in list_ with a reference count. rebuildIndex maps each
 * register id in addr_ so answers can be decoded by type#address. Request merges registers into
 * contiguous read blocks in queued_, SendCommand queues encoded writes in writes_, and pump sends
 * one command at a time. busy_ holds until answer or the timeout calls finish and the wait_time
 * pause ends, and seq_ numbers commands so stale callbacks do nothing.
 */
#include "providers/modbus_klv/modbus_klv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace klv::modbusKlv {

using namespace std::chrono_literals;

namespace {

// Positions of the attributes in a source attribute list, in the order attributes() declares them.
enum Slot { kType = 0, kAddr = 1, kFormat = 2, kOrder = 3 };

std::vector<vars::Declaration> declarations() {
  auto key = vars::Declaration::text("encryption_key", "Encryption key", "");
  key.secure = true;
  return {
      vars::Declaration::number("wait_time", "Время паузы между запросами к устройствам, мс", 50,
                                1000, 200),
      vars::Declaration::text("globalId", "Global ID устройства", ""),
      vars::Declaration::text("equipment_code", "Equipment code", ""),
      key,
      vars::Declaration::number(
          "max_length", "Максимальная длинна адресов для одновременного запроса", 0, 120, 120),
      vars::Declaration::number("bus_code", "Адрес устройства modbus. 0 - не используется", 0, 256,
                                0),
      vars::Declaration::number("index", "Индекс провайдера MQTT KLV", 0, 1000, 911),
  };
}

}  // namespace

types::Attributes attributes() {
  return {{0, {"type", "register type", true}},
          {1, {"addr", "register address", true}},
          {2, {"format", "format", true}},
          {3, {"order", "byte order", false}}};
}

Provider::Provider(model::Runtime& runtime)
    : rt_(runtime), values_(runtime.bus, runtime.executor) {}

Provider::~Provider() {
  Stop();
}

// Keeps the equipment and its device, which pump later uses to find the carrier by index.
bool Provider::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  owner_ = equipment.Device();
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "provider_modbus_klv");
  return equipment.checkVariables(declarations());
}

types::Attributes Provider::Attributes() const {
  return attributes();
}

// Settings are read once per start. running_ is set under queryMu_ together with settings_, so
// Request and SendCommand queue nothing until the settings are complete.
void Provider::Start() {
  if (!equipment_) return;
  globalId_ = equipment_->GlobalId();
  index_ = equipment_->Index();
  auto text = [&](const char* name) {
    auto v = equipment_->Variable(name);
    return v && v->value.is_string() ? v->value.get<std::string>() : std::string();
  };
  // The bounds shown to clients are not enforced: only a value that cannot work gives way to
  // the default, with a warning.
  auto number = [&](const char* name, int64_t min, int64_t max, int64_t fallback) {
    auto v = equipment_->Variable(name);
    auto n = v ? v->number() : std::nullopt;
    if (n && (*n < static_cast<double>(min) || *n > static_cast<double>(max)))
      log_.warn(fmt::format("{} {} cannot be used: {} is used", name, *n, fallback));
    return vars::integerIn(v, min, max, fallback);
  };
  // Integers a double holds exactly: beyond them a number is no index or unit id anyway.
  constexpr int64_t kExact = int64_t(1) << 53;
  Settings s;
  // A pause is never negative, and one beyond a day is no schedule.
  s.waitMs = number("wait_time", 0, kMaxPauseMs, 200);
  s.globalId = text("globalId");
  s.code = text("equipment_code");
  s.key = text("encryption_key");
  // Reads merge up to 120 registers at most: a Modbus read carries 125.
  s.maxLength = vars::integerIn(equipment_->Variable("max_length"), 0, 120, 120);
  // Any unit id is sent as written (truncated): the peer refuses one that is not 0..255, where a
  // fallback to 0 would reach its default unit instead.
  auto bus = equipment_->Variable("bus_code");
  auto busNumber = bus ? bus->number() : std::nullopt;
  s.busCode =
      busNumber ? static_cast<int64_t>(std::clamp(*busNumber, -double(kExact), double(kExact))) : 0;
  // Equipment indexes are never negative.
  s.index = number("index", 0, kExact, 911);
  {
    std::lock_guard lock(queryMu_);
    settings_ = std::move(s);
    running_ = true;
  }
  // Registration on the bus comes last, once the settings and the value stream are ready.
  values_.start(log_);
  rt_.bus.Init(globalId_, index_, shared_from_this());
}

// Clearing the queues and bumping seq_ under one lock makes any callback for the command in flight
// find a different seq_ and return. The timers are cancelled after the lock is released.
void Provider::Stop() {
  Timer timeout, pause;
  {
    std::lock_guard lock(queryMu_);
    running_ = false;
    queued_.clear();
    writes_.clear();
    busy_ = false;
    ++seq_;  // a late answer no longer finishes anything
    timeout = std::move(timeout_);
    pause = std::move(pause_);
  }
  timeout.cancel();
  pause.cancel();
  values_.stop();
  std::unique_lock lock(subsMu_);
  list_.clear();
  addr_.clear();
}

void Provider::Destroy() {
  Stop();
  equipment_ = nullptr;
}

// Attributes that cannot be parsed are logged, and success is returned without adding a register.
// Identical attribute lists hash alike, so a repeat subscription only raises the count held in the
// pair's first member.
Status Provider::Subscribe(const source::AttributeList& a) {
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  auto addr = parseIntegerLiteral(a[kAddr].value_or(""));
  if (!addr) {
    log_.error("Invalid attribute", {{"addr", a[kAddr].value_or("")}});
    return {};
  }
  std::string format = strings::lower(a[kFormat].value_or(""));
  auto size = registerSize(format);
  if (!size) {
    log_.error("Invalid format", {{"error", size.message()}, {"format", format}});
    return {};
  }
  auto order = byteOrder(a[kOrder]);
  if (!order) {
    bool array = format.find("array") != std::string::npos;
    log_.error("Invalid byteOrder", {{array ? "byteOrder" : "type", a[kOrder].value_or("")}});
    return {};
  }
  auto reg = std::make_shared<Register>();
  reg->type = a[kType].value_or("");
  reg->addr = *addr;
  reg->format = format;
  reg->codec = codecFor(format, *order);
  reg->hash = hash;
  std::unique_lock lock(subsMu_);
  // try_emplace keeps an existing register, so later subscribers share the first one.
  auto [it, fresh] = list_.try_emplace(hash, 0, reg);
  ++it->second.first;
  rebuildIndex();
  return {};
}

void Provider::Unsubscribe(const source::AttributeList& a) {
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  std::unique_lock lock(subsMu_);
  auto it = list_.find(hash);
  if (it == list_.end()) return;
  // The entry is removed once its count drops to zero.
  if (--it->second.first <= 0) list_.erase(it);
  rebuildIndex();
}

// Runs with subsMu_ held exclusively. When two registers share an id, the first in list_ order
// stays in addr_ and the other only causes a warning.
void Provider::rebuildIndex() {
  addr_.clear();
  for (const auto& [hash, entry] : list_) {
    const auto& reg = entry.second;
    auto [it, fresh] = addr_.try_emplace(reg->id(), reg);
    if (!fresh && (it->second->format != reg->format || it->second->hash != reg->hash))
      log_.warn(fmt::format("duplicate register id: {}", reg->id()));
  }
}

// Unknown hashes are skipped, and the blocks are sorted by address so merging sees them in
// ascending order. With max_length 120, a HOLDING block at 10 of size 2 followed by one at 12 of
// size 2 becomes a read at 10 of size 4, and a third at 14 makes it size 6. The merge fails once
// the sum would reach the limit. A block identical to a queued one is dropped, including one
// queued by an earlier call.
void Provider::Request(const std::vector<uint64_t>& hashes) {
  std::vector<Block> pending;
  {
    std::shared_lock lock(subsMu_);
    for (uint64_t h : hashes)
      if (auto it = list_.find(h); it != list_.end())
        pending.push_back(
            Block{it->second.second->type, it->second.second->addr, it->second.second->codec.size});
  }
  std::sort(pending.begin(), pending.end(),
            [](const Block& x, const Block& y) { return x.addr < y.addr; });
  {
    std::lock_guard lock(queryMu_);
    // After Stop nothing more is queued.
    if (!running_) return;
    // Adjacent blocks of one type become one read, up to the length limit.
    for (const auto& k : pending) {
      auto same = std::find_if(queued_.begin(), queued_.end(), [&](const Block& q) {
        return q.type == k.type && q.addr == k.addr && q.size == k.size;
      });
      if (same != queued_.end()) continue;
      auto before = std::find_if(queued_.begin(), queued_.end(), [&](const Block& q) {
        // A block at the end of the address range is followed by nothing.
        return q.type == k.type && q.addr <= std::numeric_limits<int64_t>::max() - q.size &&
               q.addr + q.size == k.addr && q.size + k.size < settings_.maxLength;
      });
      if (before != queued_.end())
        before->size += k.size;
      else
        queued_.push_back(k);
    }
  }
  // pump takes queryMu_ itself, so it is called after the lock is released.
  pump();
}

std::pair<int, int> Provider::RequestState() {
  std::lock_guard lock(queryMu_);
  return {static_cast<int>(queued_.size()), static_cast<int>(writes_.size())};
}

// Only pending reads are dropped; queued writes and the command in flight stay.
void Provider::RequestCancel() {
  std::lock_guard lock(queryMu_);
  queued_.clear();
}

// The command must be a string holding a number. The register must be HOLDING or COIL and its
// codec must have an encoder, and the encoded bytes travel base64-encoded in the write's data
// field.
void Provider::SendCommand(const source::AttributeList& a, const Json& command, bool) {
  if (!command.is_string()) {
    log_.error(fmt::format("Invalid payload type: {}", json::goTypeName(command)));
    return;
  }
  const std::string& text = command.get_ref<const std::string&>();
  auto number = strings::parseFloat(text);
  if (!number) {
    log_.warn("Invalid payload",
              {{"error", "strconv.ParseFloat: parsing \"" + text + "\": invalid syntax"},
               {"payload", text}});
    return;
  }
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  std::shared_ptr<const Register> reg;
  {
    std::shared_lock lock(subsMu_);
    auto it = list_.find(hash);
    if (it == list_.end()) return;
    reg = it->second.second;
  }
  if (reg->type != "HOLDING" && reg->type != "COIL") {
    log_.error("illegal type for write");
    return;
  }
  if (!reg->codec.out) {
    log_.warn("write not supported",
              {{"format", reg->format}, {"size", std::to_string(reg->codec.size)}});
    log_.warn("FOut == nil", {{"type", reg->type}, {"payload", text}});
    return;
  }
  std::shared_ptr<const Register> dropped;
  {
    std::lock_guard lock(queryMu_);
    if (!running_) return;
    writes_.push_back(Write{reg, crypto::base64Encode(reg->codec.out(*number))});
    // A silent peer must not make commands pile up: the newest command is the one that counts.
    if (writes_.size() > kMaxWrites) {
      dropped = writes_.front().reg;
      writes_.pop_front();
    }
  }
  // Logged after queryMu_ is released.
  if (dropped)
    log_.warn("write queue full: the oldest command is dropped",
              {{"type", dropped->type}, {"addr", std::to_string(dropped->addr)}});
  pump();
}

// Sends at most one command per call. The exception is a missing carrier, where the taken command
// is dropped and the loop tries the next one at once. The request is built under queryMu_, but the
// timer and the send happen unlocked.
void Provider::pump() {
  for (;;) {
    request::Model r;
    Settings s;
    uint64_t seq;
    bool read;
    std::string what;
    {
      std::lock_guard lock(queryMu_);
      // busy_ covers both a command in flight and the pause after it.
      if (!running_ || busy_ || (writes_.empty() && queued_.empty())) return;
      s = settings_;
      Json data = Json::object();
      read = writes_.empty();
      // Writes go first: a command should not wait behind a long poll.
      if (!read) {
        Write w = std::move(writes_.front());
        writes_.pop_front();
        r.Method = "KLV.Service.Modbus.Write";
        data["code"] = s.code;
        data["type"] = w.reg->type;
        data["addr"] = w.reg->addr;
        data["data"] = w.data;
        outstanding_ = fmt::format("[{} {} {}]", w.reg->type, w.reg->addr, w.reg->codec.size);
      } else {
        Block b = queued_.front();
        queued_.erase(queued_.begin());
        r.Method = "KLV.Service.Modbus.Read";
        data["code"] = s.code;
        data["type"] = b.type;
        data["addr"] = b.addr;
        data["len"] = b.size;
        outstanding_ = fmt::format("[{} {} {}]", b.type, b.addr, b.size);
      }
      // The bus field is left out when the unit id is 0.
      if (s.busCode != 0) data["bus"] = s.busCode;
      r.ParamsRaw = Json::object();
      r.ParamsRaw["data"] = std::move(data);
      busy_ = true;
      // seq ties the timeout and answer callbacks to this command.
      seq = ++seq_;
      sentAt_ = rt_.clock.nowMs();
      what = outstanding_;
    }
    auto carrier = owner_ ? owner_->EquipmentById(static_cast<uint64_t>(s.index)) : nullptr;
    if (!carrier) {
      log_.error(fmt::format("equpment {} not found", s.index));
      std::lock_guard lock(queryMu_);
      // busy_ is cleared only if no Stop or newer command came in meanwhile.
      if (seq == seq_) busy_ = false;
      continue;  // no pause: the next command is tried at once
    }
    // Nothing is sent when the carrier is not an MQTT RPC provider; the wait then runs out.
    std::weak_ptr<Provider> weak = weak_from_this();
    // When no answer comes within kAnswerWait, finish receives -100 as the result and starts the
    // pause as it would after an answer.
    Timer timeout = rt_.timers.after(kAnswerWait, [weak, seq] {
      if (auto self = weak.lock()) self->finish(seq, -100);
    });
    {
      std::lock_guard lock(queryMu_);
      // Stop ran while the lock was free, so the timer is cancelled and nothing is sent.
      if (seq != seq_) {
        timeout.cancel();
        return;
      }
      timeout_ = std::move(timeout);
    }
    if (auto* sender = dynamic_cast<equipment::ResultSender*>(carrier->Action())) {
      // The carrier gets an attribute list built from the settings (code, key, global id), not the
      // register's own attributes.
      source::AttributeList fixed{s.code, std::string(), std::string(), s.key, s.globalId};
      sender->SendCommandWithResult(fixed, r, false,
                                    [weak, seq](bool ok, const response::Model* reply) {
                                      if (auto self = weak.lock()) self->answer(seq, ok, reply);
                                    });
    }
    log_.debug(read ? fmt::format("send read command {} startR", what)
                    : fmt::format("send write command {}", what));
    return;
  }
}

// A failed call or missing reply ends the command with result 0. A non-null result must be an
// object whose addr, type and data, where present, have the expected JSON types; data is base64 of
// the register bytes starting at addr. Decoded values go out through values_, and an error in the
// reply is logged with its code becoming the result.
void Provider::answer(uint64_t seq, bool ok, const response::Model* reply) {
  if (!ok || !reply) {
    finish(seq, 0);
    return;
  }
  int64_t result = 0;
  if (!reply->Result.is_null()) {
    const Json& res = reply->Result;
    auto addr = res.is_object() && res.contains("addr") && res["addr"].is_number_integer()
                    ? std::optional<int64_t>(res["addr"].get<int64_t>())
                    : std::nullopt;
    auto type = res.is_object() && res.contains("type") && res["type"].is_string()
                    ? std::optional<std::string>(res["type"].get<std::string>())
                    : std::nullopt;
    auto data = res.is_object() && res.contains("data") && res["data"].is_string()
                    ? std::optional<std::string>(res["data"].get<std::string>())
                    : std::nullopt;
    if (!res.is_object() || (res.contains("addr") && !addr) || (res.contains("type") && !type) ||
        (res.contains("data") && !data)) {
      log_.error("Error decoding result", {{"error", "the result is not a Modbus answer"}});
      finish(seq, 0);
      return;
    }
    size_t bad = 0;
    auto bytes = crypto::base64Decode(data.value_or(""), &bad);
    if (!bytes) {
      log_.error("error decoding data",
                 {{"error", fmt::format("illegal base64 data at input byte {}", bad)}});
      finish(seq, 0);
      return;
    }
    log_.debug(
        fmt::format("modbus answer received addr {}, len {}", addr.value_or(0), bytes->size()),
        {{"type", type.value_or("")}});
    std::vector<bus::Message> out;
    const std::string answerType = type.value_or("");
    {
      std::shared_lock lock(subsMu_);
      const Register* current = nullptr;
      // walkAnswer gets a lookup returning the size of the register of the answer's type at an
      // address (0 when there is none) and a sink for each register's bytes. current carries the
      // register found by the lookup into the sink and into the tooShort message.
      AnswerEnd end = walkAnswer(
          *bytes, addr.value_or(0),
          [&](int64_t at) {
            auto it = addr_.find(answerType + "#" + std::to_string(at));
            current = it == addr_.end() ? nullptr : it->second.get();
            return current ? current->codec.size : 0;
          },
          [&](int64_t, std::string_view piece) {
            std::string text = current->codec.in(piece);
            // The type is lowercased so COIL matches, and any coil value other than 0 is reported
            // as 1.
            if (strings::lower(current->type) == "coil" && text != "0") text = "1";
            out.push_back(bus::Message{globalId_, index_, current->hash, std::move(text),
                                       rt_.clock.nowMs(), nullptr});
          });
      if (end.kind == AnswerEnd::unknownAddress)
        log_.error("couldn't find address",
                   {{"type", answerType}, {"addr", std::to_string(end.addr)}});
      else if (end.kind == AnswerEnd::tooShort)
        log_.error(
            fmt::format("data too short len {} data {}", end.need, end.left),
            {{"type", current ? current->type : answerType}, {"addr", std::to_string(end.addr)}});
    }
    // This runs on the response queue's task, which serves every device: it never waits.
    if (!out.empty()) values_.offer(std::move(out));
  }
  if (reply->Error) {
    result = reply->Error->code;
    log_.error(fmt::format("error receiving modbus answer: {} ({})", reply->Error->code,
                           reply->Error->message));
  }
  finish(seq, result);
}

// Only the first of answer and timeout gets through; a second call finds pause_ active, or busy_
// already cleared, and returns. It cancels the timeout and starts the wait_time pause. Only when
// the pause ends, still for the same seq, is busy_ cleared and the next command pumped. Stop bumps
// seq_, so a pause already running then does nothing.
void Provider::finish(uint64_t seq, int64_t result) {
  Timer timeout;
  std::string what;
  int64_t elapsed;
  int64_t wait;
  {
    std::lock_guard lock(queryMu_);
    if (seq != seq_ || !busy_ || pause_.active()) return;  // late, or already over
    timeout = std::move(timeout_);
    what = outstanding_;
    elapsed = rt_.clock.nowMs() - sentAt_;
    wait = settings_.waitMs;
    std::weak_ptr<Provider> weak = weak_from_this();
    pause_ = rt_.timers.after(std::chrono::milliseconds(wait), [weak, seq] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->queryMu_);
        if (seq != self->seq_) return;
        self->busy_ = false;
        self->pause_ = Timer();
      }
      self->pump();
    });
  }
  // The timer is cancelled after queryMu_ is released, as in Stop.
  timeout.cancel();
  log_.debug(fmt::format("send read command {} end (time {}ms, res {})", what, elapsed, result));
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

}  // namespace klv::modbusKlv
