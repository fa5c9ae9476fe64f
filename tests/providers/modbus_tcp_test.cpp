// The Modbus TCP provider against a real Modbus TCP server in the test, inside a device whose
// monitor equipment follows its registers; and the provider service methods.
#include "providers/modbus_tcp/modbus_tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "modbus_sim/modbus_server.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "rpc/cipher.hpp"
#include "support/broker.hpp"
#include "support/dispatch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modbusTCP::ByteOrder;
using modbusTCP::Kind;

// Upper-case hex, two digits per byte, first byte first; e.g. bytes 0x12 0x34 give "1234", the
// form of the table's register strings.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Formats and byte orders, both directions: the register bytes read give the text, and the text
// as a command gives the same register bytes.
struct Encoding {
  const char* format;
  const char* order;
  const char* registers;  // hex, first register first
  const char* text;
  const char* command;  // what the text becomes as a command (same registers)
};

class Encodings : public ::testing::TestWithParam<Encoding> {};

// Builds a holding register of the row's format and order and turns the hex into bytes, two per
// register of the format's width. It reads them to text, then writes the command number back and
// expects the same hex. For example, int32 CDAB 5678 1234 reads as 0x12345678 = 305419896.
TEST_P(Encodings, ReadAndWriteAgree) {
  modbusTCP::Register r;
  r.Type = "holding";
  r.Format = GetParam().format;
  r.ByteOrder = GetParam().order;
  ASSERT_TRUE(r.Calculate());
  std::string bytes;
  for (size_t i = 0; GetParam().registers[i]; i += 2)
    bytes.push_back(
        static_cast<char>(std::stoi(std::string(GetParam().registers + i, 2), nullptr, 16)));
  ASSERT_EQ(bytes.size(), 2u * r.width());
  EXPECT_EQ(modbusTCP::ValueText(bytes, r.kind, r.order), GetParam().text);
  // The command text goes through std::stod, which also accepts "+Inf" and "-inf", so infinities
  // make the round trip.
  auto back = modbusTCP::ConvertToRegisterBytes(std::stod(GetParam().command), r.kind, r.order);
  ASSERT_TRUE(back);
  EXPECT_EQ(hex(*back), GetParam().registers);
}

// ABCD puts the most significant byte first, CDAB reverses the register order, BADC swaps the
// bytes inside each register and DCBA reverses all bytes. So uint32 FEFFFFFF under DCBA is
// 0xFFFFFFFE = 4294967294. An empty order reads FFFFFFFE as -2, like ABCD, and a bool register
// 00FF reads "01" while the command 5 writes back 00FF.
INSTANTIATE_TEST_SUITE_P(
    Table, Encodings,
    ::testing::Values(Encoding{"int32", "CDAB", "56781234", "305419896", "305419896"},
                      Encoding{"int32", "abcd", "12345678", "305419896", "305419896"},
                      Encoding{"int32", "BADC", "34127856", "305419896", "305419896"},
                      Encoding{"uint32", "DCBA", "FEFFFFFF", "4294967294", "4294967294"},
                      Encoding{"int32", "", "FFFFFFFE", "-2", "-2"},
                      Encoding{"float", "ABCD", "41AC0000", "21.500000", "21.5"},
                      Encoding{"float", "CDAB", "000041AC", "21.500000", "21.5"},
                      Encoding{"int16", "DCBA", "FFFF", "-1", "-1"},
                      Encoding{"uint16", "ABCD", "FFFF", "65535", "65535"},
                      Encoding{"int64", "ABCD", "0000000000000102", "258", "258"},
                      Encoding{"int64", "CDAB", "0102000000000000", "258", "258"},
                      Encoding{"uint64", "BADC", "0000000000000201", "258", "258"},
                      Encoding{"int64", "DCBA", "FEFFFFFFFFFFFFFF", "-2", "-2"},
                      Encoding{"uint64", "ABCD", "8000000000000000", "9223372036854775808",
                               "9223372036854775808"},
                      Encoding{"float32", "ABCD", "00000007", "7", "7"},
                      Encoding{"float", "ABCD", "7F800000", "+Inf", "+Inf"},
                      Encoding{"float", "ABCD", "FF800000", "-Inf", "-inf"},
                      Encoding{"bool", "ABCD", "00FF", "01", "5"}));

// The unknown type is refused first. "Holding" with a capital passes the type check, so the next
// error is about the format.
TEST(ModbusEncoding, BadTypesAndFormatsAreRefused) {
  modbusTCP::Register r;
  r.Type = "analog";
  r.Format = "int16";
  EXPECT_EQ(r.Calculate().message(), "unsupported type: analog");
  r.Type = "Holding";
  r.Format = "double";
  EXPECT_EQ(r.Calculate().message(), "unsupported format: double");
}

TEST(ModbusSplit, BatchesBySpan) {
  // Makes a calculated register at the given address, format, unit and type; by default a uint16
  // holding register on unit 1.
  auto reg = [](uint16_t addr, const char* format = "uint16", uint8_t unit = 1,
                const char* type = "holding") {
    modbusTCP::Register r;
    r.SlaveId = unit;
    r.Type = type;
    r.Addr = addr;
    r.Format = format;
    EXPECT_TRUE(r.Calculate());
    return r;
  };
  std::map<uint64_t, modbusTCP::Register> regs = {{1, reg(0)}, {2, reg(1)}, {3, reg(200)}};
  // With either limit, 0 and 1 share a request of 2, and 200 starts another of 1 because it lies
  // beyond the span.
  for (uint16_t limit : {120, 125}) {
    auto b = modbusTCP::split(regs, limit);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 2u);
    EXPECT_EQ((*b)[0].start, 0);
    EXPECT_EQ((*b)[0].quantity, 2);
    EXPECT_EQ((*b)[1].start, 200);
    EXPECT_EQ((*b)[1].quantity, 1);
  }
  // A 32-bit value at the span's edge opens a new request; units and functions never mix.
  regs = {{1, reg(0)},
          {2, reg(119, "int32")},
          {3, reg(5, "uint16", 2)},
          {4, reg(5, "bool", 1, "coil")}};
  // Four requests. The int32 at 119 would reach register 120, past the span 0..119 that register 0
  // opens, so it gets its own; unit 2 and the coil get one each.
  auto b = modbusTCP::split(regs, 120);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 4u);
  regs = {{1, reg(0, "int64")}};
  // An int64 needs 4 registers, more than a limit of 2, so splitting fails.
  EXPECT_FALSE(modbusTCP::split(regs, 2));
}

// A device with a Modbus TCP provider (index 1) and a monitor (index 2) whose parameters read it.
class ModbusDevice : public ::testing::Test {
 protected:
  // The runtime sits behind a pointer so a derived fixture can replace it before start() builds
  // the device.
  ModbusDevice() : registry_(device::algorithms()) {
    rt_ = std::make_unique<test::TestRuntime>(
        test::TestRuntime::Options::forDirectory(dir_.str(), registry_));
    fs::create_directories(deviceDir());
  }
  // Only a device that start() created is stopped and destroyed.
  ~ModbusDevice() override {
    if (device_) {
      device_->Stop();
      device_->Destroy();
    }
  }
  fs::path deviceDir() const { return dir_ / "d1.globalid"; }

  // `sources`: name -> [slave, type, addr, format, order].
  void start(const std::vector<std::pair<std::string, std::vector<std::string>>>& sources,
             const std::string& crontab = "0 0 0 1 1 *", bool disableSave = false,
             int maxLength = 120) {
    // The provider is written as 0001.json with key k-mb and the monitor as 0002.json with key
    // k-room. The default six-field crontab "0 0 0 1 1 *" fires at midnight on 1 January, so
    // collections come from collectNow.
    Json provider = {{"code", "mb"}, {"type", "provider"}, {"algorithm", "provider_modbus_tcp"},
                     {"index", 1},   {"key", "k-mb"},      {"parameters", Json::array()}};
    auto var = [](const char* name, const char* type, Json value) {
      return Json{{"name", name}, {"type", type}, {"value", std::move(value)}};
    };
    // When serverPort_ is set, the provider points at that server instead of server_.
    provider["variables"] = {
        {"IP_ADDRESS",
         var("IP_ADDRESS", "string",
             "127.0.0.1:" + std::to_string(serverPort_ ? serverPort_ : server_.port()))},
        {"CRONTAB", var("CRONTAB", "string", crontab)},
        {"DISABLE_SAVE", var("DISABLE_SAVE", "boolean", disableSave)},
        {"max_length", var("max_length", "number", maxLength)}};
    test::writeFile(deviceDir() / "0001.json", json::dump(provider));
    Json monitor = {{"code", "room"},
                    {"algorithm", "monitor"},
                    {"index", 2},
                    {"key", "k-room"},
                    {"parameters", Json::array()}};
    int channel = 0;
    // Each source list becomes attribute0, attribute1 and so on in order, and channels count up
    // from 0.
    for (const auto& [name, a] : sources) {
      Json src = {{"type", "PROVIDER"}, {"index", 1}};
      for (size_t i = 0; i < a.size(); ++i) src["attribute" + std::to_string(i)] = a[i];
      monitor["parameters"].push_back(
          {{"name", name}, {"channel", channel++}, {"enable", true}, {"source", src}});
    }
    test::writeFile(deviceDir() / "0002.json", json::dump(monitor));
    // The device loads both files from its directory. A failed Init ASSERT returns only from
    // start(), though the failure is still recorded.
    device_ = device::Device::New(rt_->get(), "d1", deviceDir().string());
    ASSERT_TRUE(device_->Init());
  }
  modbusTCP::ModbusTcp& provider() {
    return *dynamic_cast<modbusTCP::ModbusTcp*>(device_->EquipmentById(1)->Action());
  }
  parameter::ParameterPtr param(uint64_t index, const std::string& name) {
    for (const auto& p : device_->EquipmentById(index)->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }
  std::optional<int64_t> value(const std::string& name) {
    return param(2, name)->PrintValue().value;
  }
  // Exact match, unlike the prefix match of the other provider's tests.
  bool logged(const std::string& message) {
    for (const auto& r : rt_->logs().records())
      if (r.message == message) return true;
    return false;
  }
  // A request that names an equipment carries its members enciphered with that equipment's key.
  response::Model call(const std::string& method, Json params) {
    if (params.contains("equipment_code")) {
      std::string code = params["equipment_code"];
      Json data = params;
      data.erase("equipment_code");
      params = {{"equipment_code", code}, {"data", rpc::KeyEncrypt("k-" + code, json::dump(data))}};
    }
    return test::dispatch(*device_, method, std::move(params));
  }

  sim::ModbusServer server_;
  int serverPort_ = 0;  // another server than server_
  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  device::DevicePtr device_;
};

TEST_F(ModbusDevice, CollectsSubscribedRegistersInFewRequests) {
  server_.setHolding(0, 215);
  server_.setHolding(1, 0x5678);
  server_.setHolding(2, 0x1234);
  server_.setHolding(200, 7);
  server_.setHolding(16, 3);
  server_.setCoil(4, true);
  // "hex" names 0x10, the same register as "dec" 16. "big" reads registers 1 and 2 in CDAB, 5678
  // then 1234, as 0x12345678, and "relay" is coil 4.
  start({{"t", {"1", "holding", "0", "uint16"}},
         {"big", {"1", "HOLDING", "1", "int32", "cdab"}},
         {"far", {"1", "holding", "200", "int16"}},
         {"hex", {"1", "holding", "0x10", "uint16"}},
         {"dec", {"1", "holding", "16", "uint16"}},
         {"relay", {"1", "coil", "4", "int32"}}});
  provider().collectNow();
  ASSERT_TRUE(
      test::eventually([&] { return value("far").has_value() && value("relay").has_value(); }));
  EXPECT_EQ(value("t"), 215);
  EXPECT_EQ(value("big"), 0x12345678);
  EXPECT_EQ(value("far"), 7);
  EXPECT_EQ(value("hex"), 3);
  EXPECT_EQ(value("dec"), 3);
  EXPECT_EQ(value("relay"), 1);  // "01"
  // Holding 0..16 in one request, 200 in another, the coil in a third.
  auto reads = server_.reads();
  // Three reads on one connection: the coil read (function 1) comes first, and holding 0 to 16 is
  // 17 registers. 200 lies beyond the default max_length of 120 from 0, so it is read on its own.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].function, 1);
  EXPECT_EQ(reads[1].address, 0);
  EXPECT_EQ(reads[1].quantity, 17);
  EXPECT_EQ(reads[2].address, 200);
  EXPECT_EQ(server_.connections(), 1u);
  // A collection without errors leaves err_count with no value.
  EXPECT_EQ(param(1, "err_count")->PrintValue().value, std::nullopt);
}

// A service with many devices holds thousands of descriptors: an exchange on a descriptor above
// 1023 works like any other.
TEST_F(ModbusDevice, ExchangesWorkOnDescriptorsAbove1023) {
  // Skips when the open-file limit cannot be raised to 1200.
  if (files::raiseOpenFileLimit() < 1200) GTEST_SKIP() << "the open-file limit is below 1200";
  // The server runs in a process of its own (the simulator), where descriptors stay low.
  serverPort_ = test::freePort();
  const std::string port = std::to_string(serverPort_);  // nothing allocates after the fork
  // The child replaces itself with the simulator on that port. If exec fails, _exit(127) ends it
  // without atexit handlers or the parent's test machinery.
  pid_t child = fork();
  if (child == 0) {
    execl(KLV_MODBUS_SIM, "klv-modbus-sim", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kills and reaps the simulator whenever the test leaves, including through a failed assertion.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  // Polls until the simulator accepts a connection.
  ASSERT_TRUE(test::eventually([&] {
    auto c = modbus::Connection::Open(
        *modbus::parseAddress("127.0.0.1:" + std::to_string(serverPort_)), {});
    return static_cast<bool>(c);
  }));
  start({{"t", {"1", "holding", "0", "uint16"}}});
  std::vector<int> held;
  // open returns the lowest free descriptor, so holding /dev/null descriptors up to 1099 pushes
  // the socket that collectNow opens above 1023. The loop also stops if open fails.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1100;)
    held.push_back(fd);
  provider().collectNow();
  for (int fd : held) ::close(fd);
  // The simulator's register 0 holds a temperature between 20.0 and 23.0 degrees.
  ASSERT_TRUE(test::eventually([&] { return value("t").value_or(0) >= 200; }));
  // Register 0 counts tenths, so 200 to 230 is 20.0 to 23.0 degrees.
  EXPECT_LE(value("t"), 230);
  EXPECT_EQ(param(1, "err_count")->PrintValue().value, std::nullopt);
}

// The reads follow the subscriptions: a register given up or added changes the next collection.
TEST_F(ModbusDevice, CollectionsFollowSubscriptionChanges) {
  start({{"t", {"1", "holding", "0", "uint16"}}, {"far", {"1", "holding", "200", "uint16"}}});
  // Clears the server's log, collects once and lists the start address of each read. The checks
  // rely on collectNow having finished its reads when it returns.
  auto addresses = [&] {
    server_.clearLog();
    provider().collectNow();
    std::vector<int> out;
    for (const auto& r : server_.reads()) out.push_back(r.address);
    return out;
  };
  EXPECT_EQ(addresses(), (std::vector<int>{0, 200}));
  auto bus = provider().provider();
  // Giving up 200 drops it from the next collection, and subscribing 300 adds a read of its own.
  bus->Unsubscribe({"1", "holding", "200", "uint16"});
  EXPECT_EQ(addresses(), (std::vector<int>{0}));
  ASSERT_TRUE(bus->Subscribe({"1", "holding", "300", "uint16"}));
  EXPECT_EQ(addresses(), (std::vector<int>{0, 300}));
}

TEST_F(ModbusDevice, ServerFaultsCountErrorsAndTheNextCollectionRecovers) {
  server_.setHolding(0, 42);
  start({{"t", {"1", "holding", "0", "uint16"}}});
  struct Fault {
    sim::ModbusServer::Fault fault;
    const char* message;
  };
  int64_t errors = 0;
  // Each fault makes the single read fail: the same message is logged, err_count rises by one and
  // t still has no value.
  for (auto [fault, message] :
       {Fault{sim::ModbusServer::Fault::exception, "error executing modbus request"},
        Fault{sim::ModbusServer::Fault::wrongTransaction, "error executing modbus request"},
        Fault{sim::ModbusServer::Fault::wrongByteCount, "error executing modbus request"},
        Fault{sim::ModbusServer::Fault::disconnect, "error executing modbus request"},
        Fault{sim::ModbusServer::Fault::shortFrame, "error executing modbus request"},
        Fault{sim::ModbusServer::Fault::silence, "error executing modbus request"}}) {
    server_.setFault(fault);
    provider().collectNow();
    ++errors;
    EXPECT_TRUE(logged(message));
    EXPECT_EQ(param(1, "err_count")->PrintValue().value, errors) << static_cast<int>(fault);
    EXPECT_FALSE(value("t").has_value());
  }
  // With the fault cleared, the next collection reads 42.
  server_.setFault(sim::ModbusServer::Fault::none);
  provider().collectNow();
  ASSERT_TRUE(test::eventually([&] { return value("t") == 42; }));

  // A server that is gone: the connection fails and counts.
  server_.stop();
  provider().collectNow();
  EXPECT_TRUE(logged("error connecting"));
  // A failed connection counts like a failed exchange, giving seven errors in all.
  EXPECT_EQ(param(1, "err_count")->PrintValue().value, errors + 1);
}

TEST_F(ModbusDevice, ScheduleBadAttributesAndNoSubscription) {
  // Each bad attribute is refused at start with its own message: slave "x" is not a number, "0xZZ"
  // not an address and "double" not a format.
  start({{"bad_slave", {"x", "holding", "0", "uint16"}},
         {"bad_addr", {"1", "holding", "0xZZ", "uint16"}},
         {"bad_format", {"1", "holding", "0", "double"}}},
        "* * * * * *");
  EXPECT_TRUE(logged("error transform slave_id"));
  EXPECT_TRUE(logged("error transform addr"));
  EXPECT_TRUE(logged("error calculate registers"));
  // The every-second schedule runs for 1.5 s, but with no register subscribed no connection is
  // opened.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_.connections(), 0u);  // nothing subscribed: no connection
}

TEST_F(ModbusDevice, ScheduledCollectionsRun) {
  server_.setHolding(3, 9);
  // Input register 3 on an every-second schedule; two requests within 5 s show the schedule runs.
  start({{"t", {"1", "input", "3", "uint16"}}}, "* * * * * *");
  ASSERT_TRUE(test::eventually([&] { return server_.requests() >= 2; }, 5s));
}

TEST_F(ModbusDevice, UnparsableCrontabLeavesTheProviderUnregistered) {
  // A crontab that cannot be parsed is logged as "Error starting job", and a command afterwards
  // reaches no server within 300 ms.
  start({{"t", {"1", "holding", "0", "uint16"}}}, "every now and then");
  EXPECT_TRUE(logged("Error starting job"));
  param(2, "t")->GoalAction(5);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(ModbusDevice, CommandsWriteRegistersAndCoils) {
  start({{"sp", {"1", "holding", "10", "int32", "CDAB"}}, {"relay", {"1", "coil", "3", "uint16"}}});
  // 305419896 is 0x12345678. In CDAB order, register 10 gets the low word 0x5678 and register 11
  // the high word 0x1234.
  param(2, "sp")->GoalAction(305419896);
  ASSERT_TRUE(test::eventually(
      [&] { return server_.holding(10) == 0x5678 && server_.holding(11) == 0x1234; }));
  // Coil 3 is set by 1 and cleared by 0.
  param(2, "relay")->GoalAction(1);
  ASSERT_TRUE(test::eventually([&] { return server_.coil(3); }));
  param(2, "relay")->GoalAction(0);
  ASSERT_TRUE(test::eventually([&] { return !server_.coil(3); }));
  // Command texts as peers send them: a leading plus sign is a number.
  provider().provider()->SendCommand({"1", "holding", "10", "int32", "CDAB"}, Json("+5"), false);
  // "+5" in CDAB puts 5 in register 10.
  ASSERT_TRUE(test::eventually([&] { return server_.holding(10) == 5; }));
}

TEST_F(ModbusDevice, DisabledSaveRefusesCommands) {
  // With DISABLE_SAVE true, a command is refused with "error sending command" and the server sees
  // no request.
  start({{"sp", {"1", "holding", "10", "uint16"}}}, "0 0 0 1 1 *", true);
  param(2, "sp")->GoalAction(12);
  ASSERT_TRUE(test::eventually([&] { return logged("error sending command"); }));
  EXPECT_EQ(server_.holding(10), 0);
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(ModbusDevice, ServiceMethodsReadAndWriteRaw) {
  server_.setHolding(0, 0x0102);
  server_.setHolding(1, 0x0304);
  server_.setHolding(2, 0x0506);
  server_.setCoil(1, true);
  start({});
  // Reads three holding registers from 0 and returns their bytes in base64, with addr and type
  // echoed.
  auto r =
      call("klv.service.modbus.read",
           {{"bus", 0}, {"addr", 0}, {"type", "holding"}, {"len", 3}, {"equipment_code", "mb"}});
  ASSERT_FALSE(r.Error) << r.Error->message;
  EXPECT_EQ(hex(*crypto::base64Decode(r.Result["data"].get<std::string>())), "010203040506");
  EXPECT_EQ(r.Result["addr"], 0);
  EXPECT_EQ(r.Result["type"], "holding");
  // Ten coils come back as 20 bytes, two per coil, with coil 1 as 00 01; the bus is omitted here.
  r = call("klv.service.modbus.read",
           {{"addr", 0}, {"type", "coil"}, {"len", 10}, {"equipment_code", "mb"}});
  ASSERT_FALSE(r.Error);
  EXPECT_EQ(hex(*crypto::base64Decode(r.Result["data"].get<std::string>())),
            "0000000100000000000000000000000000000000");

  // Writes the two bytes 12 34 to holding register 5.
  r = call("klv.service.modbus.write", {{"addr", 5},
                                        {"type", "holding"},
                                        {"data", crypto::base64Encode("\x12\x34")},
                                        {"equipment_code", "mb"}});
  ASSERT_FALSE(r.Error) << r.Error->message;
  EXPECT_EQ(server_.holding(5), 0x1234);
  // Bytes 00 01 switch coil 6 on.
  r = call("klv.service.modbus.write", {{"addr", 6},
                                        {"type", "coil"},
                                        {"data", crypto::base64Encode(std::string("\0\1", 2))},
                                        {"equipment_code", "mb"}});
  ASSERT_FALSE(r.Error);
  EXPECT_TRUE(server_.coil(6));

  struct Refusal {
    const char* method;
    Json params;
    const char* message;
  };
  // Every refusal has code 4000 and an exact message. "room" is the monitor, not a Modbus
  // provider, so it is not found, just as when the code is missing. Base64 errors name the offset
  // of the first bad byte, and input registers cannot be written.
  for (const auto& [method, params, message] : std::vector<Refusal>{
           {"klv.service.modbus.read",
            {{"type", "holding"}, {"len", 1}, {"equipment_code", "room"}},
            "equipment not found"},
           {"klv.service.modbus.read", {{"type", "holding"}, {"len", 1}}, "equipment not found"},
           {"klv.service.modbus.read",
            {{"type", "analog"}, {"len", 1}, {"equipment_code", "mb"}},
            "invalid register analog"},
           {"klv.service.modbus.read",
            {{"bus", 300}, {"equipment_code", "mb"}},
            "1 error(s) decoding:\n\n* cannot parse 'bus', 300 overflows uint8"},
           {"klv.service.modbus.write",
            {{"type", "holding"}, {"data", "%%%"}, {"equipment_code", "mb"}},
            "illegal base64 data at input byte 0"},
           {"klv.service.modbus.write",
            {{"type", "holding"}, {"data", "AAAA*AAA"}, {"equipment_code", "mb"}},
            "illegal base64 data at input byte 4"},
           {"klv.service.modbus.write",
            {{"type", "input"}, {"data", "AAE="}, {"equipment_code", "mb"}},
            "invalid write register input"},
           {"klv.service.provider.request",
            {{"params", Json::array()}},
            "the 'code' field is empty"},
           {"klv.service.provider.request", {{"code", "room"}}, "the 'params' field is empty"},
           {"klv.service.provider.request",
            {{"code", "nope"}, {"params", Json::array()}},
            "equpiment nope not found"},
           {"klv.service.provider.request",
            {{"code", "mb"}, {"params", {{{"name", "err_count"}, {"channel", 0}}}}},
            "parameters not found in equipment"},
           {"klv.service.provider.request.state", Json::object(),
            "the 'code' and 'index' field is empty"},
           {"klv.service.provider.request.state", {{"index", 1}}, "provider index:1 not found"},
           {"klv.service.provider.request.state", {{"code", "mb"}}, "provider mb not found"},
           {"klv.service.provider.request.cancel", {{"code", "nope"}}, "equpiment nope not found"},
       }) {
    auto reply = call(method, params);
    ASSERT_TRUE(reply.Error) << method << " " << json::dump(params);
    EXPECT_EQ(reply.Error->code, 4000);
    EXPECT_EQ(reply.Error->message, message) << method;
  }
  EXPECT_EQ(server_.holding(0), 0x0102);  // refused writes wrote nothing
  // Cancelling at an index with no provider returns no error and a result with "exp".
  auto cancel = call("klv.service.provider.request.cancel", {{"index", 9}});
  EXPECT_FALSE(cancel.Error);
  EXPECT_TRUE(cancel.Result.contains("exp"));
}

// With one shard of the subscription table, every stream shares a lock with the error counter's
// stream. A collection that counts errors and streams of the same provider that come and go must
// never wait for each other.
class ModbusDeviceOneShard : public ModbusDevice {
 protected:
  // Replaces the base constructor's runtime, before any test calls start(), with one subscription
  // shard and info logging.
  ModbusDeviceOneShard() {
    auto options = test::TestRuntime::Options::forDirectory(dir_.str(), registry_);
    options.busShards = 1;
    options.level = LogLevel::info;
    rt_ = std::make_unique<test::TestRuntime>(options);
  }
};

TEST_F(ModbusDeviceOneShard, FailingCollectionsAndSubscriptionChangesNeverWaitForEachOther) {
  start({{"t", {"1", "holding", "0", "uint16"}}});
  server_.setFault(sim::ModbusServer::Fault::exception);  // every read fails and counts
  // Fails the test if the run has not finished within 20 s.
  test::Watchdog watchdog(20s, "collections and subscription changes wait for each other");
  std::atomic<bool> done{false};
  // Collects without pause; each collection fails and raises err_count.
  std::thread collector([&] {
    while (!done) provider().collectNow();
  });
  // Eight streams on device d1, index 9, read registers 100 to 107 of provider 1. They are
  // subscribed and unsubscribed in a loop, which keeps changing the provider's subscriptions.
  std::thread churn([&] {
    auto& bus = rt_->get().bus;
    std::vector<std::shared_ptr<bus::VirtualParameter>> streams;
    for (int i = 0; i < 8; ++i) {
      auto v =
          bus::VirtualParameter::New(bus, "churn" + std::to_string(i), "d1", 9, rt_->get().log);
      source::Record record;
      record.type = "PROVIDER";
      record.index = 1;
      record.setAttributes({"1", "holding", std::to_string(100 + i), "uint16", std::nullopt});
      v->SetSource(record);
      streams.push_back(v);
    }
    while (!done) {
      for (auto& v : streams) v->Subscribe();
      for (auto& v : streams) v->UnSubscribe();
    }
  });
  // Both threads run for 2 s and stop at the next turn of their loops.
  std::this_thread::sleep_for(2s);
  done = true;
  collector.join();
  churn.join();
  // At least one failed collection was counted while the streams changed.
  EXPECT_GT(param(1, "err_count")->PrintValue().value.value_or(0), 0);
}

}  // namespace
}  // namespace klv
