// Two devices on one broker: "near" follows a parameter of "far" through the MQTT RPC provider and
// reaches far's Modbus server through the Modbus-over-RPC provider.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "modbus_sim/modbus_server.hpp"
#include "providers/modbus_klv/modbus_klv.hpp"
#include "providers/modbus_klv/register_codec.hpp"
#include "providers/mqtt_klv/mqtt_klv.hpp"
#include "rpc/cipher.hpp"
#include "support/device_site.hpp"
#include "support/dispatch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the register codecs and address literals of the Modbus-over-RPC provider, then two devices
// on one broker. hex and unhex convert between bytes and lowercase hex, so codec cases are written
// as the bytes arrive on the wire. The Peers fixture writes the configuration files of "far" (a
// Modbus TCP provider and a monitor) and "near" (the MQTT RPC provider at 911, a Modbus-over-RPC
// provider at 3 and a monitor at 2), starts them, and reads the monitor's values or the log.
// PeerRequests adds a raw client on far's RPC topic, so tests can inspect what near sends.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high nibble comes first: byte 0xfe gives 'f' then 'e'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Reads two characters at a time; an odd trailing character is ignored, and "fffe" gives the
  // bytes 0xff and 0xfe.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(RegisterCodec, ReadsAndWritesEveryLayout) {
  struct Case {
    const char* format;
    std::optional<std::string> order;
    const char* wire;  // hex, as the registers arrive
    const char* text;
    std::optional<double> write;  // writing this gives `wire` again
  } cases[] = {
      {"int16", std::nullopt, "fffe", "-2", -2},
      {"uint16", "abcd", "fffe", "65534", 65534},
      {"uint16", "CDAB", "feff", "65534", 65534},
      {"int16", "badc", "0102", "258", 258},
      {"int16", "DCBA", "0201", "258", 258},
      {"float", "CDAB", "000041ac", "21.500000", 21.5},
      {"float", "ABCD", "41ac0000", "21.500000", 21.5},
      {"float32", "BADC", "ac410000", "21.500000", 21.5},
      {"int32", "ABCD", "fffffffe", "-2", -2},
      {"uint32", "CDAB", "56781234", "305419896", 305419896},
      {"int32", "DCBA", "78563412", "305419896", 305419896},
      {"int64", "ABCD", "0000000000000102", "258", 258},
      {"int64", "CDAB", "0102000000000000", "258", 258},
      {"uint64", "ABCD", "8000000000000001", "9223372036854775809", 9223372036854775808.0 + 2048},
      {"float64", "ABCD", "4035800000000000", "21.500000", 21.5},
      {"bool", std::nullopt, "0001", "1", 1},
      {"array4", "ABCD", "61626364", "abcd", std::nullopt},
      {"array4", "CDAB", "63646162", "abcd", std::nullopt},
      {"array4", "BADC", "62616463", "abcd", std::nullopt},
      {"array3", "DCBA", "64636261", "abcd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.order.value_or("-") + " " + c.wire);
    // An absent order is accepted (the int16 case without one), and the result is checked before
    // it is dereferenced.
    auto order = modbusKlv::byteOrder(c.order);
    ASSERT_TRUE(order);
    auto codec = modbusKlv::codecFor(c.format, *order);
    std::string wire = unhex(c.wire);
    // codec.size counts registers of two bytes: int16 takes 1 and 2 bytes, float 2 and 4, int64 4
    // and 8.
    EXPECT_EQ(static_cast<size_t>(2 * codec.size), wire.size());
    EXPECT_EQ(codec.in(wire), c.text);
    // Cases without a write value are arrays, which are expected to have no writer.
    if (!c.write) {
      EXPECT_FALSE(codec.out);
      continue;
    }
    ASSERT_TRUE(codec.out);
    // The uint64 wire value is 2^63 + 1, which no double can hold, since doubles between 2^63 and
    // 2^64 step by 2048, so writing cannot give that wire back.
    if (std::string(c.format) != "uint64") {
      EXPECT_EQ(hex(codec.out(*c.write)), c.wire);
    }
  }
  // 2^63 and beyond are written with the top bit set.
  auto u64 = modbusKlv::codecFor("uint64", "ABCD");
  // 2^63 is written with only the top bit set, not clamped to the signed range.
  EXPECT_EQ(hex(u64.out(9223372036854775808.0)), "8000000000000000");
  // An empty order and a layout other than the four accepted ones are both refused.
  EXPECT_FALSE(modbusKlv::byteOrder(std::string()));
  EXPECT_FALSE(modbusKlv::byteOrder(std::string("ACBD")));
  // Array sizes are in bytes, rounded up to whole registers: 10 bytes take 5 registers and 11 take
  // 6.
  EXPECT_EQ(modbusKlv::registerSize("array10").value(), 5);
  EXPECT_EQ(modbusKlv::registerSize("array11").value(), 6);
  EXPECT_FALSE(modbusKlv::registerSize("arrayx"));
}

// Every kind of format in every byte order, from the same value bytes A B C D ... (most
// significant first) as they arrive on the wire. One-register numbers know only high byte
// first and low byte first; arrays keep their own layouts at every size, one register included.
TEST(RegisterCodec, EveryFormatInEveryByteOrder) {
  struct Case {
    const char* format;
    const char* order;
    const char* wire;  // hex
    const char* text;
  } cases[] = {
      {"uint16", "ABCD", "0102", "258"},
      {"uint16", "CDAB", "0201", "258"},
      {"uint16", "BADC", "0102", "258"},
      {"uint16", "DCBA", "0201", "258"},
      {"uint32", "ABCD", "01020304", "16909060"},
      {"uint32", "CDAB", "03040102", "16909060"},
      {"uint32", "BADC", "02010403", "16909060"},
      {"uint32", "DCBA", "04030201", "16909060"},
      {"float", "ABCD", "41ac0000", "21.500000"},
      {"float", "CDAB", "000041ac", "21.500000"},
      {"float", "BADC", "ac410000", "21.500000"},
      {"float", "DCBA", "0000ac41", "21.500000"},
      {"uint64", "ABCD", "0001020304050607", "283686952306183"},
      {"uint64", "CDAB", "0607040502030001", "283686952306183"},
      {"uint64", "BADC", "0100030205040706", "283686952306183"},
      {"uint64", "DCBA", "0706050403020100", "283686952306183"},
      {"array2", "ABCD", "6162", "ab"},
      {"array2", "CDAB", "6162", "ab"},
      {"array2", "BADC", "6261", "ab"},
      {"array2", "DCBA", "6261", "ab"},
      {"array1", "CDAB", "6162", "ab"},
      {"array1", "BADC", "6261", "ab"},
      {"array4", "ABCD", "61626364", "abcd"},
      {"array4", "CDAB", "63646162", "abcd"},
      {"array4", "BADC", "62616463", "abcd"},
      {"array4", "DCBA", "64636261", "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.order);
    // array1 still reads a whole register, so its two wire bytes give "ab".
    auto codec = modbusKlv::codecFor(c.format, c.order);
    // Hex text has two characters per byte, so 2 * size bytes must equal half the hex length.
    ASSERT_EQ(static_cast<size_t>(2 * codec.size), std::string_view(c.wire).size() / 2);
    EXPECT_EQ(codec.in(unhex(c.wire)), c.text);
    // Numbers are written in the layout they are read in.
    if (codec.out) {
      // Parses the expected text back to a number and writes it, so every numeric layout must
      // round-trip to the same wire bytes.
      EXPECT_EQ(hex(codec.out(std::stod(c.text))), c.wire);
    }
  }
  // A register takes at least one step of an answer: an empty array is refused.
  EXPECT_FALSE(modbusKlv::registerSize("array0"));
}

// Accepted forms are decimal, 0x, 0o, a leading 0 for octal, 0b, one sign and single underscores
// between digits. Refused forms are empty text, trailing junk, 8 in octal, a leading or doubled
// underscore, a bare prefix, spaces, two signs and values beyond int64.
TEST(RegisterCodec, AddressLiterals) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {{"10", 10},
               {"0x1A", 26},
               {"0X1a", 26},
               {"0o17", 15},
               {"017", 15},
               {"0b101", 5},
               {"-3", -3},
               {"+7", 7},
               {"1_000", 1000},
               {"0", 0},
               {"", {}},
               {"1x", {}},
               {"08", {}},
               {"_1", {}},
               {"0x", {}},
               {"1__0", {}},
               {" 1", {}},
               {"--1", {}},
               {"99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(modbusKlv::parseIntegerLiteral(c.text), c.value) << c.text;
}

class Peers : public test::DeviceSite {
 protected:
  // Attributes are numbered in list order, attribute0 first.
  static Json param(const std::string& name, int64_t channel, int64_t index,
                    std::vector<std::string> attributes) {
    Json src = {{"type", "PROVIDER"}, {"index", index}};
    for (size_t i = 0; i < attributes.size(); ++i)
      src["attribute" + std::to_string(i)] = attributes[i];
    return {{"name", name}, {"channel", channel}, {"enable", true}, {"source", src}};
  }
  // far: a Modbus TCP provider (code mb, key k-mb) and a monitor room whose temp reads
  // holding 0 every second.
  void far(const std::string& crontab = "* * * * * *") {
    // far's monitor room reads holding 0 through its provider mb on the given schedule.
    modbusRoom("far", server_.port(), crontab);
  }
  // near: the MQTT RPC provider at 911, a Modbus-over-RPC provider at 3 reaching far's mb, and a
  // monitor whose parameters use both.
  void near(Json extra = Json::array(), Json klvVariables = Json::object()) {
    channel("near");
    // The MQTT RPC provider that both follows far's values and carries provider 3's requests.
    file("near", "0911.json",
         {{"code", "peer"},
          {"type", "provider"},
          {"algorithm", "provider_mqtt_klv"},
          {"index", 911},
          {"variables", klvVariables}});
    // The Modbus-over-RPC provider reaches equipment mb on device far with key k-mb; wait_time is
    // 50.
    file("near", "0003.json",
         {{"code", "remote"},
          {"type", "provider"},
          {"algorithm", "provider_modbus_klv"},
          {"index", 3},
          {"variables",
           {{"globalId", var("globalId", "string", "far")},
            {"equipment_code", var("equipment_code", "string", "mb")},
            {"encryption_key", var("encryption_key", "string", "k-mb")},
            {"wait_time", var("wait_time", "number", 50)}}}});
    // r11 gives its address as "0xb", which the literal parser reads as 11; r12 is an int32 in
    // CDAB spanning registers 12 and 13.
    Json params = {param("follow", 0, 911, {"room", "temp", "0"}),
                   param("r10", 1, 3, {"HOLDING", "10", "int16"}),
                   param("r11", 2, 3, {"HOLDING", "0xb", "int16"}),
                   param("r12", 3, 3, {"HOLDING", "12", "int32", "CDAB"})};
    for (const auto& p : extra) params.push_back(p);
    file("near", "0002.json",
         {{"code", "local"}, {"algorithm", "monitor"}, {"index", 2}, {"parameters", params}});
  }
  // nullopt both for an unknown name and for a parameter that has no value yet.
  std::optional<int64_t> value(const device::DevicePtr& d, const std::string& name) {
    for (const auto& p : d->EquipmentById(2)->Parameters())
      if (p->Name() == name) return p->PrintValue().value;
    return std::nullopt;
  }
  parameter::ParameterPtr param(const device::DevicePtr& d, const std::string& name) {
    for (const auto& p : d->EquipmentById(2)->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }
  // Exact match, unlike the prefix and count helpers of the other fixtures.
  bool logged(const std::string& message) {
    for (const auto& r : rt_->logs().records())
      if (r.message == message) return true;
    return false;
  }
  // Asks near's request method to read the named parameters of its monitor.
  void request(const device::DevicePtr& d, const std::vector<std::string>& names) {
    Json list = Json::array();
    // Each name must exist, because param() returns nullptr otherwise.
    for (const auto& n : names) list.push_back({{"name", n}, {"channel", param(d, n)->Channel()}});
    auto r =
        test::dispatch(*d, "klv.service.provider.request", {{"code", "local"}, {"params", list}});
    ASSERT_FALSE(r.Error) << r.Error->message;
  }

  sim::ModbusServer server_;
};

TEST_F(Peers, FollowsAParameterOfAnotherDevice) {
  server_.setHolding(0, 215);
  far();
  near();
  auto f = start("far");
  auto n = start("near");
  // far's monitor reads holding 0 each second and near follows room/temp/0, so 215 must reach
  // near.
  ASSERT_TRUE(test::eventually([&] { return value(n, "follow") == 215; }, 10s));
  // A changed register must reach near as well, not just the first value.
  server_.setHolding(0, 216);
  ASSERT_TRUE(test::eventually([&] { return value(n, "follow") == 216; }, 10s));
  EXPECT_FALSE(logged("Error subscribing to topic"));
}

// Two peer providers of one device follow the same equipment code through the channel: when one
// stops, the other keeps receiving.
TEST_F(Peers, APeerProviderThatStopsLeavesTheOtherFollowing) {
  server_.setHolding(0, 215);
  far();
  // "again" follows the same room/temp/0 through the second provider at 912.
  near(Json::array({param("again", 4, 912, {"room", "temp", "0"})}));
  file("near", "0912.json",
       {{"code", "peer2"},
        {"type", "provider"},
        {"algorithm", "provider_mqtt_klv"},
        {"index", 912}});
  auto f = start("far");
  auto n = start("near");
  ASSERT_TRUE(
      test::eventually([&] { return value(n, "follow") == 215 && value(n, "again") == 215; }, 10s));
  // Only 911 stops; "again" must still see the next change through 912.
  n->EquipmentById(911)->Stop();
  server_.setHolding(0, 216);
  EXPECT_TRUE(test::eventually([&] { return value(n, "again") == 216; }, 10s));
}

TEST_F(Peers, ReadsAndWritesRegistersOfThePeersModbusServer) {
  // 0xfffe read as int16 is -2.
  server_.setHolding(10, 0xfffe);
  server_.setHolding(11, 7);
  // In CDAB, register 12 holds the low word and 13 the high word, so r12 reads 0x12345678.
  server_.setHolding(12, 0x5678);
  server_.setHolding(13, 0x1234);
  // This schedule differs from the per-second default, so server_.reads() below counts near's
  // request.
  far("0 0 0 1 1 *");
  near();
  auto f = start("far");
  auto n = start("near");
  request(n, {"r10", "r11", "r12"});
  ASSERT_TRUE(test::eventually([&] { return value(n, "r12").has_value(); }, 10s));
  EXPECT_EQ(value(n, "r10"), -2);
  EXPECT_EQ(value(n, "r11"), 7);
  EXPECT_EQ(value(n, "r12"), 0x12345678);
  // Adjacent registers went out as one read of four.
  auto reads = server_.reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].address, 10);
  EXPECT_EQ(reads[0].quantity, 4);

  // A command lands in the remote register, and the written value comes back at once.
  param(n, "r12")->GoalAction(0x00010002);
  ASSERT_TRUE(test::eventually(
      [&] { return server_.holding(12) == 0x0002 && server_.holding(13) == 0x0001; }, 10s));
  EXPECT_TRUE(test::eventually([&] { return value(n, "r12") == 0x00010002; }));
  // Provider 3's request state is expected back at (0, 0) after the write.
  EXPECT_EQ(n->Runtime().bus.Brokers().RequestState("near", 3), std::make_pair(0, 0));
}

TEST_F(Peers, ModbusProviderRefusals) {
  far("0 0 0 1 1 *");
  // Expected logs: "ten" is not an address literal, "" is not a byte order, and "arrayx" is not a
  // format; "input" names its type in lower case.
  near(Json::array({param("noaddr", 4, 3, {"HOLDING", "ten", "int16"}),
                    param("badorder", 5, 3, {"HOLDING", "20", "int16", ""}),
                    param("badarray", 6, 3, {"HOLDING", "21", "arrayx"}),
                    param("input", 7, 3, {"holding", "30", "int16"})}));
  auto f = start("far");
  auto n = start("near");
  EXPECT_TRUE(test::eventually([&] { return logged("Invalid attribute"); }));
  EXPECT_TRUE(logged("Invalid byteOrder"));
  EXPECT_TRUE(logged("Invalid format"));
  // Writes need the type in upper case.
  param(n, "input")->GoalAction(5);
  EXPECT_TRUE(test::eventually([&] { return logged("illegal type for write"); }));
  // The refused write leaves register 30 at zero.
  EXPECT_EQ(server_.holding(30), 0);
}

TEST_F(Peers, ModbusWithoutCarrierDropsEveryCommandAtOnce) {
  server_.setHolding(10, 1);
  far("0 0 0 1 1 *");
  near();
  // Without 0911.json, provider 3 has no MQTT RPC provider to send through.
  fs::remove(deviceDir("near") / "0911.json");
  auto f = start("far");
  auto n = start("near");
  request(n, {"r10", "r11", "r12"});
  EXPECT_TRUE(test::eventually([&] { return logged("equpment 911 not found"); }));
  EXPECT_TRUE(test::eventually(
      [&] { return n->Runtime().bus.Brokers().RequestState("near", 3).first == 0; }));
  // The Modbus server is never contacted.
  EXPECT_EQ(server_.requests(), 0u);
}

// What the far side sees of near's requests: a subscriber on far's RPC topic.
class PeerRequests : public Peers {
 protected:
  void SetUp() override {
    mqtt::Options o;
    o.url = broker_.url();
    o.clientId = "far";
    o.defaultHandler = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(topic, payload);
    };
    // Uses the broker and MQTT runtime of the DeviceSite base.
    far_ = *mqtt::Client::create(rt_->get().mqtt, o);
    ASSERT_TRUE(far_->Connect()->wait(5s));
    // far is never started, so only this client receives what near sends to far.
    ASSERT_TRUE(far_->Subscribe("/site/far/rpc", 0, nullptr)->wait(5s));
  }
  void TearDown() override {
    far_->close();
    // The client is closed before the base tears the site down.
    Peers::TearDown();
  }
  std::vector<Json> requests() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    // Every recorded payload is expected to be JSON.
    for (const auto& [t, p] : seen_) out.push_back(*json::parse(p));
    return out;
  }
  std::shared_ptr<mqtt::Client> far_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(PeerRequests, CommandsGoOutEncipheredWithAFreshId) {
  // With a key and a target, "cmd" can be sent; "nokey" lacks both.
  near(Json::array({param("cmd", 9, 911, {"room", "relay", "3", "k-far", "far"}),
                    param("nokey", 10, 911, {"room", "relay", "3"})}));
  auto n = start("near");
  auto klv = n->Runtime().bus.Brokers().Registered("near", 911);
  ASSERT_TRUE(klv);
  source::AttributeList cmd{"room", "relay", "3", "k-far", "far"};
  klv->SendCommand(
      cmd, Json(R"({"id":77,"method":"KLV.Apply.Value","params":{"data":{"value":5}}})"), false);
  ASSERT_TRUE(test::eventually([&] { return requests().size() == 1; }));
  Json r = requests()[0];
  // The caller's id 77 is replaced by one from the provider.
  EXPECT_NE(r["id"], 77);
  EXPECT_EQ(r["method"], "KLV.Apply.Value");
  // src joins the location "site/" and the device name.
  EXPECT_EQ(r["src"], "site/near");
  EXPECT_EQ(r["dst"], "far");
  EXPECT_EQ(r["params"]["equipment_code"], "room");
  // exp must lie in the future at the time of the check.
  EXPECT_GT(r["params"]["exp"].get<int64_t>(), n->Runtime().clock.nowMs());
  // data is enciphered with the key from attribute3; deciphered, it adds the code, the name and
  // channel 3 to the command's value.
  auto data = json::parse(rpc::KeyDecrypt("k-far", r["params"]["data"].get<std::string>()));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Json::parse(R"({"value":5,"code":"room","name":"relay","channel":3})"));

  // Refusals: each logs and sends nothing.
  struct Case {
    source::AttributeList attribute;
    Json command;
    const char* log;
  } cases[] = {
      {{"room", "relay", "3", std::nullopt, "far"}, Json("{}"), "sending parameter not fill"},
      {cmd, Json(5), "SendCommand payload is not a string"},
      {cmd, Json("not json"), "Error unmarshalling payload not json"},
      {cmd, Json(R"({"params":[1]})"), "Error decoding request parameters"},
      {{"room", "relay", "x", "k-far", "far"},
       Json(R"({"params":{"data":{}}})"),
       "Error converting data to int"},
  };
  // Each refused command writes its log line, and none of them adds to requests().
  for (const auto& c : cases) {
    klv->SendCommand(c.attribute, c.command, false);
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  // Two requests in one array go out in order, each with its own id.
  klv->SendCommand(cmd, Json(R"([{"method":"a","params":{}},{"method":"b","params":{}}])"), false);
  ASSERT_TRUE(test::eventually([&] { return requests().size() == 3; }));
  EXPECT_EQ(requests()[1]["method"], "a");
  EXPECT_EQ(requests()[2]["method"], "b");
  // The second request's id is one more than the first.
  EXPECT_EQ(requests()[2]["id"].get<int64_t>(), requests()[1]["id"].get<int64_t>() + 1);
}

TEST_F(PeerRequests, ValuesOfEveryDeviceAndBadPayloads) {
  // "other" follows channel 1 of the same room/temp, so one payload feeds both parameters.
  near(Json::array({param("other", 8, 911, {"room", "temp", "1"})}));
  auto n = start("near");
  // The subscription uses + for the device, so values from any device reach near.
  ASSERT_TRUE(test::eventually([&] { return logged("subscribe to: /site/+/values/room"); }));
  // Records of two channels in one payload, from a device that is not far: both arrive.
  std::this_thread::sleep_for(200ms);
  // Channel 0 gives follow 11 and channel 1 gives other 12; channel 2 has no parameter.
  far_->Publish("/site/x9/values/room",
                R"([{"cP":"temp","ch":0,"vL":11,"tD":1},{"cP":"temp","ch":1,"vL":12,"tD":1},)"
                R"({"cP":"temp","ch":2,"vL":13,"tD":1}])",
                0, false);
  ASSERT_TRUE(test::eventually([&] { return value(n, "other") == 12; }));
  EXPECT_EQ(value(n, "follow"), 11);
  // No value yet, or no time: nothing. Not an array: refused with the payload.
  far_->Publish("/site/x9/values/room", R"([{"cP":"temp","ch":0,"tD":5}])", 0, false);
  far_->Publish("/site/x9/values/room", R"({"cP":"temp","ch":0,"vL":3,"tD":6})", 0, false);
  // Binary garbage with an embedded zero byte, kept whole by the explicit length of nine.
  far_->Publish("/site/x9/values/room", std::string("\xff\x00garbage", 9), 0, false);
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : rt_->logs().records())
      if (r.message.find("error unmarshalling payload: json: cannot unmarshal object") == 0)
        return true;
    return false;
  }));
  // None of the bad payloads changed follow.
  EXPECT_EQ(value(n, "follow"), 11);
}

TEST_F(PeerRequests, OwnBrokerModeFollowsValuesAndRefusesCommands) {
  // isDeviceMQTT false makes the provider connect to url itself and follow topics under the
  // location "plant/".
  near(Json::array(), {{"isDeviceMQTT", var("isDeviceMQTT", "boolean", false)},
                       {"location", var("location", "string", "plant/")},
                       {"url", var("url", "string", broker_.url())}});
  auto n = start("near");
  ASSERT_TRUE(test::eventually([&] { return logged("mqtt connect done"); }));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(test::eventually([&] {
    // Republished on each try, because a message sent before the subscription is active is not
    // delivered, and each try waits up to 300 ms.
    far_->Publish("/plant/a1/values/room", R"([{"cP":"temp","ch":0,"vL":42,"tD":1}])", 0, false);
    return test::eventually([&] { return value(n, "follow") == 42; }, 300ms);
  }));
  auto klv = n->Runtime().bus.Brokers().Registered("near", 911);
  klv->SendCommand({"room", "relay", "3", "k-far", "far"}, Json("{}"), false);
  // In this mode commands are refused with a log line.
  EXPECT_TRUE(logged("sending to a non-project is prohibited"));
}

}  // namespace
}  // namespace klv
