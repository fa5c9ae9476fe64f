/*
 * Polls Modbus TCP fields on a crontab schedule and writes commanded values to them. Each
 * subscription becomes a Register, whose Calculate derives the read function, value kind and byte
 * order; split then groups the registers by unit and function into reads no wider than the span
 * limit. A Poller, shared by ModbusTcp and the bus, reads its settings at start and posts each
 * scheduled collection onto a lane of the field I/O pool. A collection reads every batch over one
 * connection, decodes each field with ValueText and puts the values on the bus. Commands are
 * queued and drained one at a time on the same pool, while mu_, a stop source and a gate
 * coordinate start, stop and teardown with work in flight.
 */
#include "providers/modbus_tcp/modbus_tcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "bus/provider_metrics.hpp"
#include "bus/source_record.hpp"
#include "platform/gate.hpp"
#include "platform/strings.hpp"

namespace klv::modbusTCP {

namespace {

constexpr const char* kAlgorithm = "provider_modbus_tcp";
// The most registers one Modbus read of holding or input registers may return; batches never span
// more.
constexpr uint16_t kMaxSpan = 125;

// Position i of the register bytes holds value byte layout[i].
constexpr std::array<int, 4> kLayout32[] = {{0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}, {3, 2, 1, 0}};
// Both tables are indexed by static_cast<int>(order), so their rows must follow the ByteOrder
// enumerators: ABCD keeps the bytes, CDAB reverses the registers and keeps each register's pair,
// BADC swaps the bytes inside each register, DCBA reverses every byte.
constexpr std::array<int, 8> kLayout64[] = {{0, 1, 2, 3, 4, 5, 6, 7},
                                            {6, 7, 4, 5, 2, 3, 0, 1},
                                            {1, 0, 3, 2, 5, 4, 7, 6},
                                            {7, 6, 5, 4, 3, 2, 1, 0}};

// bytes must hold at least N bytes, since it is indexed without a check. Example for CDAB
// {2,3,0,1}: wire bytes 00 01 12 34 fill value as 12 34 00 01, giving 0x12340001.
template <size_t N>
uint64_t fromRegisters(std::string_view bytes, const std::array<int, N>& layout) {
  std::array<uint8_t, N> value{};
  for (size_t i = 0; i < N; ++i)
    value[static_cast<size_t>(layout[i])] = static_cast<uint8_t>(bytes[i]);
  uint64_t v = 0;
  for (uint8_t b : value) v = v << 8 | b;
  return v;
}

// The inverse of fromRegisters: the value is spread most significant byte first, then placed by
// the layout, so reading back with the same layout returns the low N bytes of v.
template <size_t N>
std::string toRegisters(uint64_t v, const std::array<int, N>& layout) {
  std::array<uint8_t, N> value{};
  for (size_t i = 0; i < N; ++i) value[N - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  std::string out(N, '\0');
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<char>(value[static_cast<size_t>(layout[i])]);
  return out;
}

// A double cut toward zero into 64 bits; out of range and NaN give the lowest value, as the
// x86-64 conversion instruction does.
int64_t truncate(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Text holding "0x" anywhere is read as hex after every "0x" pair is dropped, wherever it stands;
// for example "0X0010" lowers to "0x0010" and gives 16. Other text is read as a decimal. Both
// paths accept only 0 to 65535.
Result<uint16_t> parseAddress(const std::string& text) {
  std::string lower = strings::lower(text);
  if (lower.find("0x") != std::string::npos) {
    std::string digits;
    for (size_t i = 0; i < lower.size(); ++i) {
      if (lower.compare(i, 2, "0x") == 0) {
        ++i;
        continue;
      }
      digits.push_back(lower[i]);
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v > 0xffff)
      return Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", digits));
    return static_cast<uint16_t>(v);
  }
  // The decimal path reports the text as given, not the lowered copy.
  auto v = strings::parseUnsigned(text);
  if (!v || *v > 0xffff)
    return Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  return static_cast<uint16_t>(*v);
}

// The read function of a register type, in any letter case.
std::optional<modbus::Function> readFunction(const std::string& type) {
  std::string t = strings::lower(type);
  if (t == "coil") return modbus::kReadCoils;
  if (t == "discrete") return modbus::kReadDiscreteInputs;
  if (t == "holding") return modbus::kReadHoldingRegisters;
  if (t == "input") return modbus::kReadInputRegisters;
  return std::nullopt;
}

}  // namespace

// The tests run in this order, so a format holding "32" is a 32-bit integer unless it holds
// "array", and a 'u' anywhere makes an integer unsigned. Example: "uint32" gives uint32, "int16"
// int16, "bool" bit, while "int8" fails as unsupported.
Status Register::Calculate() {
  auto read = readFunction(Type);
  if (!read) return Error(fmt::format("unsupported type: {}", Type));
  function = *read;
  bool isUnsigned = Format.find('u') != std::string::npos;
  if (Format.find("array") != std::string::npos)
    kind = Kind::text;
  else if (Format.find("32") != std::string::npos)
    kind = isUnsigned ? Kind::uint32 : Kind::int32;
  else if (Format == "float")
    kind = Kind::float32;
  else if (Format == "bool")
    kind = Kind::bit;
  else if (Format.find("64") != std::string::npos)
    kind = isUnsigned ? Kind::uint64 : Kind::int64;
  else if (Format.find("16") != std::string::npos)
    kind = isUnsigned ? Kind::uint16 : Kind::int16;
  else
    return Error(fmt::format("unsupported format: {}", Format));
  // An empty or unknown byte order is not an error: it falls back to ABCD.
  std::string o = strings::upper(ByteOrder);
  order = o == "CDAB"   ? ByteOrder::CDAB
          : o == "BADC" ? ByteOrder::BADC
          : o == "DCBA" ? ByteOrder::DCBA
                        : ByteOrder::ABCD;
  return {};
}

// The number of registers a field occupies in a read; split and collectData both cut responses by
// it. Coils and discrete inputs always take one bit, whatever their format.
uint16_t Register::width() const {
  if (function == modbus::kReadCoils || function == modbus::kReadDiscreteInputs) return 1;
  switch (kind) {
    case Kind::int32:
    case Kind::uint32:
    case Kind::float32:
      return 2;
    case Kind::int64:
    case Kind::uint64:
      return 4;
    default:
      return 1;  // 16-bit values, bits and text fields of one register
  }
}

// Builds the wire bytes for a write, or nullopt for text fields, which SendCommand then reports as
// an empty payload.
std::optional<std::string> ConvertToRegisterBytes(double value, Kind kind, ByteOrder order) {
  const auto& l32 = kLayout32[static_cast<int>(order)];
  const auto& l64 = kLayout64[static_cast<int>(order)];
  switch (kind) {
    case Kind::bit:
      // A bit becomes two bytes, 00 FF for any nonzero value or NaN and 00 00 for zero; writeWith
      // takes the coil state from the second byte.
      return std::string{'\0', value != 0 || std::isnan(value) ? '\xff' : '\0'};
    case Kind::int16:
    case Kind::uint16: {
      // Truncated, then cut to the low 16 bits: 70000.0 becomes 0x1170, sent as 11 70.
      auto v = static_cast<uint16_t>(truncate(value));
      return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    }
    case Kind::int32:
    case Kind::uint32:
      return toRegisters(static_cast<uint32_t>(truncate(value)), l32);
    case Kind::int64:
      return toRegisters(static_cast<uint64_t>(truncate(value)), l64);
    case Kind::uint64: {
      // Values of 2^63 and above do not fit truncate, so 2^63 is taken off and the top bit set
      // instead. Example: 1e19 gives truncate(776627963145224192) | 2^63, which is
      // 10000000000000000000.
      constexpr double kTop = 9223372036854775808.0;
      uint64_t v = value >= kTop
                       ? static_cast<uint64_t>(truncate(value - kTop)) | (uint64_t{1} << 63)
                       : static_cast<uint64_t>(truncate(value));
      return toRegisters(v, l64);
    }
    case Kind::float32:
      return toRegisters(std::bit_cast<uint32_t>(static_cast<float>(value)), l32);
    case Kind::text:
      return std::nullopt;
  }
  return std::nullopt;
}

// bytes must hold what the kind reads: one or two bytes for a bit, two for 16-bit kinds, four for
// 32-bit and float, eight for 64-bit; collectData cuts exactly 2 × width bytes, or one byte for a
// coil or discrete input.
std::optional<std::string> ValueText(std::string_view bytes, Kind kind, ByteOrder order) {
  const auto& l32 = kLayout32[static_cast<int>(order)];
  const auto& l64 = kLayout64[static_cast<int>(order)];
  auto be16 = [&] {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 |
                                 static_cast<uint8_t>(bytes[1]));
  };
  switch (kind) {
    case Kind::bit:
      // One byte comes from a coil or discrete input already unpacked to 0 or 1; two bytes come
      // from a register with a bool format, whose low bit of the low byte decides.
      return (bytes.size() == 1 ? bytes[0] : bytes[1] & 1) ? "01" : "00";
    case Kind::uint16:
      return std::to_string(be16());
    case Kind::int16:
      return std::to_string(static_cast<int16_t>(be16()));
    case Kind::uint32:
      return std::to_string(static_cast<uint32_t>(fromRegisters(bytes, l32)));
    case Kind::int32:
      return std::to_string(static_cast<int32_t>(fromRegisters(bytes, l32)));
    case Kind::uint64:
      return std::to_string(fromRegisters(bytes, l64));
    case Kind::int64:
      return std::to_string(static_cast<int64_t>(fromRegisters(bytes, l64)));
    case Kind::float32:
      return strings::formatFixed(static_cast<double>(std::bit_cast<float>(
                                      static_cast<uint32_t>(fromRegisters(bytes, l32)))),
                                  6);
    // A text field ends at its first NUL byte; the bytes after it are dropped.
    case Kind::text: {
      std::string text(bytes);
      text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
      return text;
    }
  }
  return std::nullopt;
}

// Subscribe reads the attribute list by these positions, a[0] to a[4]; an absent or empty a[4]
// means ABCD.
types::Attributes attributes() {
  return {{0, {"slave_id", "slave id", true}},
          {1, {"type", "register type", true}},
          {2, {"addr", "register address", true}},
          {3, {"format", "format", true}},
          {4, {"order", "byte order", false}}};
}

// Fields are grouped by (unit, function) and sorted by address; a field joins the open batch while
// its end lies within limit registers of the batch start, otherwise it opens a new batch. Example
// with limit 125: fields at 0 (width 2), 10 (width 1) and 130 (width 2) give a batch at 0 of
// quantity 11 and a batch at 130 of quantity 2.
Result<std::vector<Batch>> split(const std::map<uint64_t, Register>& registers, uint16_t limit) {
  // Grouped by unit and function, in ascending address order.
  std::map<std::pair<uint8_t, int>, std::vector<std::pair<uint64_t, const Register*>>> groups;
  for (const auto& [hash, r] : registers) {
    // One field too wide fails the whole plan, so nothing is read: with max_length 1, any 32-bit
    // field does this.
    if (r.width() > limit)
      return Error(
          fmt::format("field {} spans {} registers, more than {}", hash, r.width(), limit));
    // Summed in 32 bits so the end cannot wrap: a field at 65534 of width 4 ends at 65538 and is
    // refused.
    if (uint32_t{r.Addr} + r.width() > 0x10000)
      return Error(fmt::format("field {} ends past address 65535", hash));
    groups[{r.SlaveId, r.function}].emplace_back(hash, &r);
  }
  std::vector<Batch> batches;
  for (auto& [key, fields] : groups) {
    // Stable, so fields at the same address keep their hash order from the map.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.second->Addr < b.second->Addr; });
    Batch* open = nullptr;
    for (const auto& f : fields) {
      uint32_t end = uint32_t{f.second->Addr} + f.second->width();
      if (open && end - open->start <= limit) {
        // A field may end before the open batch's end when an earlier field is wider; the max
        // keeps the quantity from shrinking.
        open->quantity =
            static_cast<uint16_t>(std::max<uint32_t>(open->quantity, end - open->start));
      } else {
        batches.push_back({key.first,
                           static_cast<modbus::Function>(key.second),
                           f.second->Addr,
                           f.second->width(),
                           {}});
        // push_back may move earlier batches, but open is taken again right after each push_back
        // and used only until the next one.
        open = &batches.back();
      }
      open->fields.push_back(f);
    }
  }
  return batches;
}

// --- the provider ----------------------------------------------------------------------------

struct Settings {
  // The values start() uses when a variable is missing or of the wrong type.
  std::string address = "tcp://127.0.0.1:502";
  int64_t defaultBus = 1;
  std::string crontab;
  bool disableSave = false;
  int64_t maxLength = 120;
};

// Callbacks queued on the scheduler and the field pool hold only weak pointers, so work that runs
// after the Poller is gone does nothing.
class Poller final : public bus::Provider, public std::enable_shared_from_this<Poller> {
 public:
  // Must be owned by a shared_ptr, as start() calls shared_from_this and weak_from_this.
  explicit Poller(model::Runtime& rt) : rt_(rt), scheduler_(rt.timers, rt.clock) {}

  // Binding and declarations.
  bool bind(equipment::Equipment& e) {
    {
      // The binding is stored under the lock because collections and start read it from other
      // threads.
      std::unique_lock lock(mu_);
      equipment_ = &e;
      globalId_ = e.GlobalId();
      index_ = e.Index();
    }
    log_ = e.Log().with("algorithm", kAlgorithm);
    // The result tells whether either declaration check reported a change.
    bool added = e.checkVariables({
        {"IP_ADDRESS", "string", "IP адрес и порт подключения", 50, 1000,
         Json("tcp://127.0.0.1:502"), false, false, false, false, false, std::nullopt,
         "IP адрес и порт в формате - 'hostname-or-ip-address:502'"},
        {"WAIT_TIME", "number", "Время паузы между запросами к устройству, мсек", 50, 1000,
         Json(50)},
        {"DEFAULT_BUS", "number", "slave id устройства по умолчанию", 1, 10000, Json(1)},
        {"CRONTAB", "string",
         "Crontab строка с расписанием отправки показаний, используется режим с поддержкой секунд",
         0, 0, Json("*/10 * * * * *")},
        {"DISABLE_SAVE", "boolean", "Отключить запись в регистры", 0, 0, Json(false)},
        {"max_length", "number", "Максимальная длинна адресов для одновременного запроса", 0, 120,
         Json(120)},
    });
    // The err_count parameter is where countError saves its running total.
    if (e.checkParameters({{"err_count", "$B_NUMBER", "$M_number", 0, std::nullopt, std::nullopt}}))
      added = true;
    return added;
  }

  void start() {
    // Settings are read afresh at each start, so a changed variable takes effect only after a
    // restart.
    Settings s;
    equipment::Equipment* e;
    {
      std::shared_lock lock(mu_);
      e = equipment_;
    }
    if (!e) return;
    // A variable of the wrong type counts as absent.
    if (auto v = e->Variable("IP_ADDRESS"); v && v->text()) s.address = *v->text();
    if (auto v = e->Variable("DEFAULT_BUS"); v && v->number())
      s.defaultBus = static_cast<int64_t>(*v->number());
    if (auto v = e->Variable("CRONTAB"); v && v->text()) s.crontab = *v->text();
    if (auto v = e->Variable("DISABLE_SAVE"); v && v->boolean()) s.disableSave = *v->boolean();
    if (auto v = e->Variable("max_length"); v && v->number())
      s.maxLength = static_cast<int64_t>(*v->number());
    {
      std::unique_lock lock(mu_);
      settings_ = s;
      // stop() has already requested the old source, and a requested stop cannot be withdrawn, so
      // each start needs a new one; the plan is dropped because max_length may have changed.
      stop_ = std::stop_source();
      plan_.reset();
    }
    // The gate opens before any job is added so the first scheduled collection can enter it.
    active_.open();
    // With no crontab the method returns before the bus Init below, so no subscriptions arrive and
    // nothing is polled.
    if (s.crontab.empty()) {
      log_.warn("No crontab variable found");
      return;
    }
    std::weak_ptr<Poller> weak = weak_from_this();
    auto job = scheduler_.Add(s.crontab, [weak] {
      if (auto self = weak.lock()) self->queueCollection();
    });
    // A crontab the scheduler refuses leaves polling off and the bus not initialised, as with no
    // crontab.
    if (!job) {
      log_.error("Error starting job", {{"error", job.message()}});
      return;
    }
    scheduler_.Start();
    // Last, so subscriptions arrive only once polling is set up.
    rt_.bus.Init(globalId_, index_, shared_from_this());
  }

  void stop() {
    std::stop_source stop;
    {
      std::shared_lock lock(mu_);
      // The source is copied under the shared lock, and the stop is requested outside it, so
      // callbacks aborting connections never run while mu_ is held.
      stop = stop_;
    }
    stop.request_stop();  // ends a collection's network wait at once
    // Closing after the stop request keeps the wait for a running collection short; closing first
    // would wait for its network exchanges to run out.
    active_.close();
    scheduler_.StopJobs();
    scheduler_.RemoveAll();
  }

  // After this, collectData returns at its equipment check and start returns at once.
  void destroy() {
    active_.close();
    scheduler_.Shutdown();
    std::unique_lock lock(mu_);
    equipment_ = nullptr;
  }

  // bus::Provider
  types::Attributes Attributes() const override { return attributes(); }

  // The key is common::Hash("PROVIDER", index_, a); Unsubscribe and SendCommand must hash the same
  // attribute list to find the register. Subscribing the same list again replaces it.
  Status Subscribe(const source::AttributeList& a) override {
    std::unique_lock lock(mu_);
    Register r;
    // A slave id of 0 is kept as given; read and writeWith replace 0 with DEFAULT_BUS, while
    // collections send it as is.
    auto slave = strings::parseInt(a[0].value_or(""));
    if (!slave || *slave < 0 || *slave > 255) {
      log_.error("error transform slave_id",
                 {{"error", fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax",
                                        a[0].value_or(""))}});
      return Error("error transform slave_id");
    }
    auto addr = parseAddress(a[2].value_or(""));
    if (!addr) {
      log_.error("error transform addr", {{"error", addr.message()}});
      return Error("error transform addr");
    }
    r.SlaveId = static_cast<uint8_t>(*slave);
    r.Type = a[1].value_or("");
    r.Addr = *addr;
    // Only the format is lowered here; the register type keeps its case, since readFunction and
    // writeWith lower it themselves.
    r.Format = strings::lower(a[3].value_or(""));
    r.ByteOrder = a[4] && !a[4]->empty() ? *a[4] : "ABCD";
    if (auto st = r.Calculate(); !st) {
      log_.error("error calculate registers", {{"error", st.message()}});
      return st;
    }
    registers_[common::Hash("PROVIDER", index_, a)] = std::move(r);
    // Any change drops the plan so the next collection rebuilds it from the current registers.
    plan_.reset();
    return {};
  }

  void Unsubscribe(const source::AttributeList& a) override {
    std::unique_lock lock(mu_);
    registers_.erase(common::Hash("PROVIDER", index_, a));
    plan_.reset();
  }

  // The command must be a JSON string holding a number, such as "12.5"; a JSON number is refused.
  void SendCommand(const source::AttributeList& a, const Json& command, bool) override {
    if (!command.is_string()) {
      log_.error(fmt::format("Invalid payload type: {}", json::goTypeName(command)));
      return;
    }
    const std::string text = command.get<std::string>();
    auto parsed = strings::parseFloat(text);
    if (!parsed) {
      log_.warn("Invalid payload",
                {{"error", fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text)},
                 {"payload", text}});
      return;
    }
    const double value = *parsed;
    std::optional<std::string> bytes;
    Command c;
    {
      std::shared_lock lock(mu_);
      auto it = registers_.find(common::Hash("PROVIDER", index_, a));
      if (it != registers_.end()) {
        bytes = ConvertToRegisterBytes(value, it->second.kind, it->second.order);
        // The command copies what the write needs, so it still runs if the register is
        // unsubscribed meanwhile.
        c = {it->second.Type, it->second.SlaveId, it->second.Addr, {}};
      }
    }
    if (!bytes) {
      log_.warn("payload is empty", {{"payload", text}});
      return;
    }
    c.bytes = std::move(*bytes);
    // The caller may be a parameter's command or a flow: the write happens later, in order.
    bool idle;
    {
      std::lock_guard commands(commandsMu_);
      commands_.push_back(std::move(c));
      // At most one drain task is posted at a time: a command queued while draining is picked up
      // by the running loop, which checks the queue under the same lock before clearing draining_.
      idle = !draining_;
      draining_ = true;
    }
    if (idle) {
      std::weak_ptr<Poller> weak = weak_from_this();
      if (!rt_.fieldIo.post(lane(), [weak] {
            if (auto self = weak.lock()) self->drainCommands();
          })) {
        // When the pool refuses the task, draining_ is cleared so the next command posts again;
        // the command already queued waits until then.
        std::lock_guard commands(commandsMu_);
        draining_ = false;
      }
    }
  }

  // Commands run one at a time in the order queued. Each takes a fresh Link, so a stop aborts the
  // write in progress; a failure is logged and the loop goes on.
  void drainCommands() {
    for (;;) {
      Command c;
      {
        std::lock_guard commands(commandsMu_);
        if (commands_.empty()) {
          draining_ = false;
          return;
        }
        c = std::move(commands_.front());
        commands_.pop_front();
      }
      auto link = linkNow();
      auto written = writeWith(link, link.stop, c.type, c.slave, c.address, c.bytes);
      if (!written) log_.error("error sending command", {{"error", written.message()}});
    }
  }

  // Opens its own connection per call, with a one-second dial, and sends the request PDU by hand:
  // function code, then address and count, each high byte first.
  Result<std::string> read(std::stop_token stop, const std::string& type, uint8_t slave,
                           uint16_t address, uint16_t count) {
    auto link = linkNow();
    if (slave == 0) slave = static_cast<uint8_t>(link.settings.defaultBus);
    auto function = readFunction(type);
    if (!function) return Error(fmt::format("invalid register {}", type));
    const modbus::Function f = *function;
    auto conn = connect(link.settings.address, std::chrono::seconds(1));
    if (!conn) {
      countConnectFailure(link.settings.address, conn.message());
      return conn.error();
    }
    // Declared after the connection, so it is unregistered before the connection is destroyed; a
    // stop during the exchange aborts it.
    std::stop_callback onStop(stop, [c = conn->get()] { c->abort(); });
    auto frame = (*conn)->Transact(
        slave, std::string{static_cast<char>(f), static_cast<char>(address >> 8),
                           static_cast<char>(address & 0xff), static_cast<char>(count >> 8),
                           static_cast<char>(count & 0xff)});
    if (!stop.stop_requested())  // an exchange cut short by a stop is no server fault
      countExchange(link.settings.address, bool(frame), (*conn)->timedOut());
    if (!frame) return frame.error();
    auto payload = modbus::extractPayload(*frame);
    if (!payload) return payload;
    if (f == modbus::kReadHoldingRegisters || f == modbus::kReadInputRegisters) return payload;
    // Each byte carries eight bits: a count of 9 needs a payload of at least 2 bytes.
    if (payload->size() * 8 < count) return Error("payload size mismatch");
    std::string bits;
    bits.reserve(2u * count);
    for (uint16_t i = 0; i < count; ++i) {
      bits.push_back('\0');
      // Each bit becomes two bytes, 00 then the bit, as a register holding 0 or 1. Example: count
      // 3 and payload byte 0b101 give 00 01 00 00 00 01.
      bits.push_back(static_cast<char>((static_cast<uint8_t>((*payload)[i / 8]) >> (i % 8)) & 1));
    }
    return bits;
  }

  Result<std::string> write(std::stop_token stop, const std::string& type, uint8_t slave,
                            uint16_t address, const std::string& bytes) {
    // Uses the caller's stop token, not the Poller's, while the settings are taken under the lock.
    return writeWith(linkNow(), stop, type, slave, address, bytes);
  }

  // A scheduled collection waits for a thread of the field pool; while one waits or runs, the
  // schedule adds no other.
  void queueCollection() {
    // exchange returns the old flag, so a tick that arrives while a collection waits or runs is
    // dropped rather than queued behind it.
    if (inFlight_.exchange(true)) return;
    std::weak_ptr<Poller> weak = weak_from_this();
    bool posted = rt_.fieldIo.post(lane(), [weak] {
      if (auto self = weak.lock()) {
        self->collectData();
        self->inFlight_.store(false);
      }
    });
    // A refused post clears the flag at once, or no later tick could post again.
    if (!posted) inFlight_.store(false);
  }

  // One collection: every subscribed register, in as few reads as the span limit allows. What
  // it needs is taken under the lock; the network wait and the values' way out happen without it.
  void collectData() {
    // A closed gate, after stop or destroy, ends the collection before it takes anything.
    GateGuard inside(active_);
    if (!inside) return;
    std::shared_ptr<const Plan> plan;
    Settings settings;
    std::stop_token stop;
    equipment::Equipment* equipment;
    {
      std::unique_lock lock(mu_);
      if (registers_.empty() || !equipment_) return;
      // The plan is built lazily under the lock; the shared_ptr copy keeps it alive if
      // subscriptions change mid-collection.
      if (!plan_) plan_ = makePlan();
      plan = plan_;
      settings = settings_;
      stop = stop_.get_token();
      equipment = equipment_;  // alive while the gate is open
    }
    // One connection, with a five-second dial, serves every batch of this collection.
    auto conn = connect(settings.address, std::chrono::seconds(5));
    if (!conn) {
      countConnectFailure(settings.address, conn.message());
      setHealth(BlockingPool::Lane::failing);
      countError(*equipment);
      log_.error("error connecting", {{"error", conn.message()}});
      return;
    }
    bool failed = false;
    std::stop_callback onStop(stop, [c = conn->get()] { c->abort(); });
    const auto& batches = plan->batches;
    // A failed split reads nothing, and plan_ keeps the failure until a subscription change or
    // start resets it, so each collection logs the same error until then.
    if (!batches) {
      log_.error("error parsing modbus data", {{"error", batches.message()}});
      return;
    }
    // Tags the debug lines of one collection so they can be told apart.
    uint64_t call = ++collections_;
    std::vector<bus::Message> values;
    values.reserve(plan->registers.size());
    for (const auto& b : *batches) {
      // After a stop no further batch is read, but the values already gathered still go to PutAll
      // below.
      if (stop.stop_requested()) break;
      if (log_.enabled(LogLevel::debug))
        log_.debug(
            fmt::format("processing batch StartAddress: {}, Quantity: {}", b.start, b.quantity),
            {{"call", std::to_string(call)}});
      auto data = (*conn)->Read(b.unit, b.function, b.start, b.quantity);
      if (!stop.stop_requested()) countExchange(settings.address, bool(data), (*conn)->timedOut());
      // A failed batch marks the collection failed and the next batch is tried on the same
      // connection.
      if (!data) {
        failed = true;
        countError(*equipment);
        log_.error("error executing modbus request", {{"error", data.message()}});
        continue;
      }
      bool bits = b.function == modbus::kReadCoils || b.function == modbus::kReadDiscreteInputs;
      int64_t now = rt_.clock.nowMs();
      const size_t batchBegin = values.size();
      bool whole = true;
      for (const auto& [hash, r] : b.fields) {
        // The field's offset from the batch start, in bits for coils and discrete inputs and in
        // registers otherwise.
        size_t offset = r->Addr - b.start;
        std::string bytes;
        if (bits) {
          // Bits are packed low bit first: offset 10 is bit 2 of byte 1.
          if (offset / 8 >= data->size()) {
            whole = false;
            break;
          }
          bytes.assign(1, static_cast<char>(
                              (static_cast<uint8_t>((*data)[offset / 8]) >> (offset % 8)) & 1));
        } else {
          // Example: a field at offset 3 of width 2 takes bytes 6 to 9, so the data needs at least
          // 10 bytes.
          if (2 * (offset + r->width()) > data->size()) {
            whole = false;
            break;
          }
          bytes = data->substr(2 * offset, 2u * r->width());
        }
        // For coils and discrete inputs the kind is forced to bit whatever the format, so each
        // gives "00" or "01".
        auto text = ValueText(bytes, bits ? Kind::bit : r->kind, r->order);
        if (!text) {
          log_.error("error parsing modbus value", {{"T", r->Format}, {"value", bytes}});
          continue;
        }
        values.push_back({globalId_, index_, hash, std::move(*text), now, nullptr});
      }
      if (!whole) {
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(batchBegin),
                     values.end());  // a batch's values go out whole or not at all
        countError(*equipment);
        log_.error("error extracting modbus data", {{"error", "response shorter than its fields"}});
      }
    }
    // The outcome picks the lane of the next posted task: any failed batch sends it to the failing
    // lane. The early returns above, apart from a failed connect, leave the health as it was.
    setHealth(failed ? BlockingPool::Lane::failing : BlockingPool::Lane::healthy);
    if (values.empty()) return;
    bus::valuesReceived(rt_.metrics, globalId_, index_, "provider_modbus_tcp").inc(values.size());
    rt_.bus.PutAll(std::move(values), stop);
  }

 private:
  // The reads of a collection, made again only after the registers or settings change. A plan
  // owns its copy of the registers, so a collection keeps using it while subscriptions change.
  struct Plan {
    std::map<uint64_t, Register> registers;
    Result<std::vector<Batch>> batches = std::vector<Batch>{};
  };

  // Under mu_.
  std::shared_ptr<const Plan> makePlan() const {
    auto plan = std::make_shared<Plan>();
    plan->registers = registers_;
    // max_length at or below 0, or at or above 125, means 125; 60 gives batches of at most 60
    // registers.
    uint16_t limit = settings_.maxLength <= 0 || settings_.maxLength >= kMaxSpan
                         ? kMaxSpan
                         : static_cast<uint16_t>(settings_.maxLength);
    plan->batches = split(plan->registers, limit);
    return plan;
  }

  // What a raw read or write needs, taken under the lock.
  struct Link {
    Settings settings;
    std::stop_token stop;
  };
  Link linkNow() const {
    std::shared_lock lock(mu_);
    // Copies the settings and token under the shared lock so network I/O runs without it.
    return {settings_, stop_.get_token()};
  }

  // The address is parsed again at each call; the dial time is the caller's, the other two
  // durations are passed as given.
  static Result<std::unique_ptr<modbus::Connection>> connect(const std::string& address,
                                                             std::chrono::milliseconds dial) {
    auto parsed = modbus::parseAddress(address);
    if (!parsed) return parsed.error();
    return modbus::Connection::Open(*parsed,
                                    {dial, std::chrono::seconds(3), std::chrono::seconds(15)});
  }

  Result<std::string> writeWith(const Link& link, std::stop_token stop, const std::string& type,
                                uint8_t slave, uint16_t address, const std::string& bytes) {
    // Checked before any connection is made, so with DISABLE_SAVE nothing reaches the server.
    if (link.settings.disableSave) return Error("disableSave is true");
    if (slave == 0) slave = static_cast<uint8_t>(link.settings.defaultBus);
    std::string t = strings::lower(type);
    if (t != "coil" && t != "holding") return Error(fmt::format("invalid write register {}", type));
    auto conn = connect(link.settings.address, std::chrono::seconds(1));
    if (!conn) {
      countConnectFailure(link.settings.address, conn.message());
      log_.error("error connecting", {{"error", conn.message()}});
      return conn.error();
    }
    std::stop_callback onStop(stop, [c = conn->get()] { c->abort(); });
    Status st;
    if (t == "coil") {
      std::vector<bool> coils;
      // One coil per register pair, taken from its second byte. Example: a coil with a 16-bit
      // format and value 256 gives bytes 01 00, so the coil is written off.
      for (size_t i = 1; i < bytes.size(); i += 2) coils.push_back(bytes[i] != 0);
      st = (*conn)->WriteCoils(slave, address, coils);
    } else {
      st = (*conn)->WriteRegisters(slave, address, bytes);
    }
    if (!stop.stop_requested()) countExchange(link.settings.address, bool(st), (*conn)->timedOut());
    if (!st) return st.error();
    // On success the bytes written are the result.
    return bytes;
  }

  // Exchanges per server (its configured address, which the operator bounds), with errors and
  // time-outs among them. A connection that cannot be made counts as a failed exchange.
  void countExchange(const std::string& server, bool ok, bool timedOut) {
    // The counters are looked up by name and labels at each call, so each server gets its own
    // series.
    metrics::Labels labels{{"server", server}};
    auto& m = rt_.metrics;
    auto& exchanges =
        m.counter("klv_modbus_exchanges_total", "Modbus exchanges tried, per server.", labels);
    auto& errors =
        m.counter("klv_modbus_errors_total",
                  "Modbus exchanges that failed (time-outs included), per server.", labels);
    auto& timeouts =
        m.counter("klv_modbus_timeouts_total",
                  "Modbus exchanges the server did not answer in time, per server.", labels);
    exchanges.inc();
    if (!ok) errors.inc();
    if (timedOut) timeouts.inc();
  }
  void countConnectFailure(const std::string& server, const std::string& why) {
    // A failed connect counts as timed out when its message ends with the system's text for
    // ETIMEDOUT.
    countExchange(server, false, strings::endsWith(why, std::strerror(ETIMEDOUT)));
  }

  // Servers that failed last time, and servers not reached yet, wait in lanes of their own.
  BlockingPool::Lane lane() const { return static_cast<BlockingPool::Lane>(health_.load()); }
  void setHealth(BlockingPool::Lane lane) { health_.store(static_cast<int>(lane)); }

  // Without the provider's lock: storing the count runs the parameter's whole value road.
  void countError(equipment::Equipment& equipment) {
    // The count runs from construction and is never reset; without an err_count parameter nothing
    // is saved, but the count still rises.
    int64_t count = ++errors_;
    for (const auto& p : equipment.Parameters()) {
      if (p->Name() == "err_count") {
        p->Save(count, rt_.clock.nowMs(), nullptr);
        break;
      }
    }
  }

  // A queued write, with bytes as ConvertToRegisterBytes built them.
  struct Command {
    std::string type;
    uint8_t slave = 0;
    uint16_t address = 0;
    std::string bytes;
  };

  model::Runtime& rt_;
  Logger log_;
  std::mutex commandsMu_;
  std::deque<Command> commands_;
  // True from posting a drain task until that task finds the queue empty; guarded by commandsMu_.
  bool draining_ = false;
  // Guards the fields below; never held across network I/O or a call into the bus, a parameter
  // or the equipment.
  mutable std::shared_mutex mu_;
  equipment::Equipment* equipment_ = nullptr;
  std::string globalId_;
  int64_t index_ = 0;
  Settings settings_;
  std::map<uint64_t, Register> registers_;
  std::shared_ptr<const Plan> plan_;  // null when the registers or settings changed
  // Replaced at each start; its token aborts connections at stop.
  std::stop_source stop_;
  // Open while started: collections run inside it, and stop waits for the one in progress.
  Gate active_;
  std::atomic<int64_t> errors_{0};
  std::atomic<bool> inFlight_{false};  // a scheduled collection waits or runs
  // The lane of the last exchange's outcome: fresh until the first one.
  std::atomic<int> health_{static_cast<int>(BlockingPool::Lane::fresh)};
  std::atomic<uint64_t> collections_{0};
  cron::Scheduler scheduler_;
};

// The Poller is shared so the bus, given it through Init and provider(), and the queued tasks can
// refer to it.
ModbusTcp::ModbusTcp(model::Runtime& runtime) : poller_(std::make_shared<Poller>(runtime)) {}

// Destruction runs the same teardown as Destroy.
ModbusTcp::~ModbusTcp() {
  poller_->destroy();
}

bool ModbusTcp::New(equipment::Equipment& equipment) {
  return poller_->bind(equipment);
}
void ModbusTcp::Start() {
  poller_->start();
}
void ModbusTcp::Stop() {
  poller_->stop();
}
void ModbusTcp::Destroy() {
  poller_->destroy();
}

Result<std::string> ModbusTcp::ReadRegisters(std::stop_token stop, const std::string& type,
                                             uint8_t slaveId, uint16_t address, uint16_t count) {
  return poller_->read(stop, type, slaveId, address, count);
}

Result<std::string> ModbusTcp::WriteRegisters(std::stop_token stop, const std::string& type,
                                              uint8_t slaveId, uint16_t address,
                                              const std::string& bytes) {
  return poller_->write(stop, type, slaveId, address, bytes);
}

std::shared_ptr<bus::Provider> ModbusTcp::provider() const {
  return poller_;
}
// Runs a collection on the calling thread, without the inFlight_ flag or the field pool.
void ModbusTcp::collectNow() {
  poller_->collectData();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<ModbusTcp>(runtime);
}

}  // namespace klv::modbusTCP
