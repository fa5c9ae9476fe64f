// A device with its control channel against a real broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "device/algorithms.hpp"
#include "device/control_channel.hpp"
#include "device/device.hpp"
#include "platform/crypto.hpp"
#include "rpc/cipher.hpp"
#include "rpc/messages.hpp"
#include "rpc_client.hpp"
#include "support/broker.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : registry_(device::algorithms()) {}

  void runtime(config::Config c = {}) {
    test::TestRuntime::Options o;
    c.Directory = dir_.str();
    o.config = c;
    o.registry = &registry_;
    rt_ = std::make_unique<test::TestRuntime>(o);
  }
  fs::path deviceDir(const std::string& id = "d1") { return dir_ / (id + ".globalid"); }
  void provider(const std::string& id, const std::string& extra = "") {
    test::writeFile(deviceDir(id) / "provider.json",
                    R"({"type":"MQTT","location":"site/","url":")" + broker_.url() +
                        R"(","login":"","password":null,"project_id":"p1")" + extra + "}");
  }
  device::DevicePtr start(const std::string& id = "d1") {
    if (!rt_) runtime();
    fs::create_directories(deviceDir(id));
    auto d = device::Device::New(rt_->get(), id, deviceDir(id).string());
    EXPECT_TRUE(d->Init());
    devices_.push_back(d);
    EXPECT_TRUE(test::eventually([&] { return d->Channel() && d->Channel()->IsConnected(); }));
    EXPECT_TRUE(client().waitForAnswer("/site/" + id + "/rpc"));
    return d;
  }
  test::RpcClient& client() {
    if (!client_) client_ = std::make_unique<test::RpcClient>(rt_->get(), broker_.url());
    return *client_;
  }
  std::optional<Json> call(const std::string& method, Json params,
                           const std::string& suffix = "rpc") {
    return client().call("/site/d1/" + suffix, method, std::move(params));
  }
  void TearDown() override {
    client_.reset();
    for (auto& d : devices_) {
      d->Stop();
      d->Destroy();
    }
    devices_.clear();
  }

  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  std::vector<device::DevicePtr> devices_;
  std::unique_ptr<test::RpcClient> client_;
};

TEST_F(ChannelTest, AnswersPingOnRpcAndInf) {
  provider("d1");
  test::writeFile(deviceDir() / "0003.json", R"({"code":"s1","algorithm":"storage","index":3})");
  test::writeFile(deviceDir() / "0012.json", R"({"code":"s2","algorithm":"storage","index":12})");
  test::writeFile(deviceDir() / "0001.json", R"({"code":"m","algorithm":"monitor","index":1})");
  start();
  auto reply = call("KLV.Service.Ping", test::RpcClient::withExp());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["info"], "KLV.Service.Ping");
  EXPECT_EQ((*reply)["src"], "d1");
  EXPECT_EQ((*reply)["dst"], "tester");
  EXPECT_TRUE((*reply)["error"].is_null());
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["Ping"], "pong");
  auto indexes = result["storage_indexes"].get<std::vector<int>>();
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<int>{3, 12}));
  int64_t seconds = SystemClock().nowMs() / 1000;
  EXPECT_NEAR(result["exp"].get<int64_t>(), seconds + 10, 2);
  EXPECT_EQ(std::string(result.begin().key()), "Ping");

  auto inf = call("klv.service.ping", test::RpcClient::withExp(), "inf");
  ASSERT_TRUE(inf);
  EXPECT_EQ((*inf)["result"]["Ping"], "pong");
}

struct ErrorCase {
  const char* method;
  std::function<Json()> params;
  int code;
  const char* message;
};

class Errors : public ChannelTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, AreAnsweredWithTheirCode) {
  provider("d1");
  start();
  auto reply = call(GetParam().method, GetParam().params());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], GetParam().code);
  std::string message = (*reply)["error"]["message"];
  EXPECT_EQ(message.rfind(GetParam().message, 0), 0u) << message;
  EXPECT_TRUE((*reply)["result"].contains("exp"));  // the default result stays beside the error
}

INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    ::testing::Values(
        ErrorCase{"klv.service.ping", [] { return Json::object(); }, 5002, "exp not found"},
        ErrorCase{"klv.service.ping", [] { return Json::array({1}); }, 5002, "exp not found"},
        ErrorCase{"klv.service.ping", [] { return Json::parse(R"({"exp":"soon"})"); }, 5002,
                  "decode param ("},
        ErrorCase{"klv.service.ping",
                  [] {
                    Json p = Json::object();
                    p["exp"] = SystemClock().nowMs() - 1;
                    return p;
                  },
                  5002, "exp expired"},
        ErrorCase{"klv.get.nothing", [] { return test::RpcClient::withExp(); }, 400,
                  "unknown method klv.get.nothing"},
        ErrorCase{"klv.service.ping", [] { return Json("bm90IGVuY2lwaGVyZWQgYXQgYWxsIQ=="); }, 5001,
                  ""}));

TEST_F(ChannelTest, EncipheredParametersAndResults) {
  provider("d1", R"(,"global_key":"k1")");
  start();
  Json params = Json(rpc::KeyEncrypt("k1", json::dump(test::RpcClient::withExp())));
  auto reply = call("klv.service.ping", params);
  ASSERT_TRUE(reply);
  ASSERT_TRUE((*reply)["result"].is_string());
  auto plain = json::parse(rpc::KeyDecrypt("k1", (*reply)["result"].get<std::string>()));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["Ping"], "pong");

  auto expired = call("klv.service.ping", Json::object());
  ASSERT_TRUE(expired);
  EXPECT_EQ((*expired)["error"]["code"], 5002);
  EXPECT_TRUE((*expired)["result"].is_string());  // the default result, enciphered
}

TEST_F(ChannelTest, PayloadsThatAreNotRequestsNeverStopTheDevice) {
  provider("d1");
  start();
  client().follow("//resp");
  client().publish("/site/d1/rpc", "[1,2,3]");
  client().publish("/site/d1/rpc", "\xff\xfe\xfd");
  client().publish("/site/d1/rpc", std::string(100000, '[') + std::string(100000, ']'));
  std::string big =
      "{\"id\":999,\"src\":\"tester\",\"method\":\"klv.service.ping\",\"params\":{\"pad\":\"" +
      std::string(1 << 20, 'x') + "\"}}";
  client().publish("/site/d1/rpc", big);
  client().publish("/site/d1/rpc", "null");  // an empty request: without a src, no reply
  EXPECT_TRUE(rt_->logs().waitFor("request not answered: its src is not a topic path"));
  EXPECT_TRUE(test::eventually([&] {
    size_t n = 0;
    for (const auto& r : rt_->logs().records())
      n += r.message.rfind("error unmarshalling command: ", 0) == 0;
    return n >= 3;
  }));
  auto reply = call("klv.service.ping", test::RpcClient::withExp());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["Ping"], "pong");
  EXPECT_EQ(client().count("//resp"), 0u);
}

// CFB is malleable: a client who flips a byte of a sniffed enciphered request must learn nothing
// of its plain text from the refusal, nor from the log (log files can be downloaded).
TEST_F(ChannelTest, AFlippedByteOfAnEncipheredRequestLeaksNothing) {
  provider("d1", R"(,"global_key":"k1")");
  start();
  const std::string secret = "Tr0ub4dor&3-correct-horse";
  Json params = test::RpcClient::withExp();
  params["password"] = secret;
  std::string plain = json::dump(params);
  auto raw = *crypto::base64Decode(rpc::KeyEncrypt("k1", plain));
  raw[16 + plain.find(secret) + secret.size()] ^= 0x21;  // its closing quote: a control character
  auto reply = call("klv.service.ping", Json(crypto::base64Encode(raw)));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], 5001);
  std::string message = (*reply)["error"]["message"];
  EXPECT_EQ(message, request::kParamsNotDeciphered);
  EXPECT_EQ(message.find_first_of("0123456789"), std::string::npos);  // no byte position
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    std::string piece = secret.substr(i, 4);
    EXPECT_EQ(message.find(piece), std::string::npos) << message;
    for (const auto& r : rt_->logs().records()) {
      EXPECT_EQ(r.message.find(piece), std::string::npos) << r.message;
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find(piece), std::string::npos) << f.value;
    }
  }
  EXPECT_TRUE(rt_->logs().contains(LogLevel::debug, "error decrypt params"));
}

// With RequireEnciphered, a client without the key can change nothing on a keyed device: not
// with plain parameters, not with none, not with plain members beside an equipment's data.
TEST_F(ChannelTest, RequireEncipheredRefusesPlainRequestsToAKeyedDevice) {
  config::Config c;
  c.RequireEnciphered = true;
  runtime(c);
  provider("d1", R"(,"global_key":"k1")");
  start();
  std::string link = "http://127.0.0.1:" + std::to_string(test::freePort()) + "/project";
  Json plainLink = test::RpcClient::withExp();
  plainLink["link"] = link;
  Json beside = test::RpcClient::withExp();
  beside["equipment_code"] = "none";
  beside["data"] = rpc::KeyEncrypt("k1", R"({"link":")" + link + R"("})");
  for (const auto& [method, params] :
       std::vector<std::pair<std::string, Json>>{{"klv.set.link", plainLink},
                                                 {"klv.set.link", Json()},
                                                 {"klv.service.reboot", Json()},
                                                 {"klv.service.x", beside}}) {
    auto reply = call(method, params);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ((*reply)["error"]["code"], 5001) << json::dump(params);
    EXPECT_EQ((*reply)["error"]["message"], std::string(request::kParamsNotEnciphered));
  }
  // The key holder is still served.
  auto ping =
      call("klv.service.ping", Json(rpc::KeyEncrypt("k1", json::dump(test::RpcClient::withExp()))));
  ASSERT_TRUE(ping);
  EXPECT_TRUE((*ping)["error"].is_null()) << json::dump(*ping);
}

// A src that is not a path of text levels gets no reply at all: a NUL would cut the topic short
// and publish on another device's topic. Each such src is logged once.
TEST_F(ChannelTest, ASourceThatIsNotATopicPathGetsNoReply) {
  config::Config c;
  c.Threads = 1;  // requests in order: once the last is answered, the others are through
  runtime(c);
  provider("d1");
  start();
  client().follow("#");
  const std::vector<std::string> bad = {std::string("victim/values/0001\0", 19),
                                        "site/+",
                                        "#",
                                        "a//b",
                                        "/victim",
                                        "victim/",
                                        "a/../victim",
                                        "",
                                        std::string("a\x01")};
  int64_t id = 1000;
  for (const std::string& src : bad) {
    for (int twice = 0; twice < 2; ++twice) {
      Json req = Json::object();
      req["id"] = id;
      req["method"] = "klv.service.ping";
      req["src"] = src;
      req["params"] = test::RpcClient::withExp();
      client().publish("/site/d1/rpc", json::dump(req));
    }
    ++id;
  }
  ASSERT_TRUE(call("klv.service.ping", test::RpcClient::withExp()));
  for (const auto& [topic, payload] : client().received()) {
    if (topic == "/site/d1/rpc") continue;
    auto doc = json::parse(payload);
    if (!doc || !doc->is_object() || !doc->contains("id") || !(*doc)["id"].is_number()) continue;
    EXPECT_LT((*doc)["id"].get<int64_t>(), 1000) << "a reply on " << topic;
  }
  EXPECT_EQ(rt_->logs().find("request not answered: its src is not a topic path").size(),
            bad.size());
}

// Requests over the size limit are dropped unread, with a line that says so; the device goes on.
TEST_F(ChannelTest, OversizedRequestsAreDropped) {
  config::Config c;
  c.MaxRequestSize = 4096;
  runtime(c);
  provider("d1");
  start();
  Json params = test::RpcClient::withExp();
  params["pad"] = std::string(5000, 'x');
  EXPECT_FALSE(client().call("/site/d1/rpc", "klv.service.ping", params, 1500ms));
  bool logged = false;
  for (const auto& r : rt_->logs().records())
    logged |= r.level == LogLevel::warn && r.message.rfind("request of ", 0) == 0 &&
              r.message.find(" bytes dropped: the limit is 4096") != std::string::npos;
  EXPECT_TRUE(logged);
  auto reply = call("klv.service.ping", test::RpcClient::withExp());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["Ping"], "pong");
}

// What a peer sends appears in log lines only cut: its first bytes and its length.
TEST_F(ChannelTest, LogLinesStaySmallWhateverArrives) {
  config::Config c;
  c.Debug = true;
  runtime(c);
  provider("d1");
  start();
  std::string huge(1 << 20, 'm');
  client().publish("/site/d1/rpc", "{\"id\":\"" + huge + "\"}");
  auto unknown = call(huge, test::RpcClient::withExp());
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"]["code"], 400);
  size_t echoed = 0;
  for (const auto& r : rt_->logs().records()) {
    EXPECT_LT(r.message.size(), 600u) << r.message.substr(0, 80);
    for (const auto& f : r.fields) EXPECT_LT(f.value.size(), 600u) << f.key;
    echoed += r.message.find(" bytes)") != std::string::npos;
  }
  EXPECT_GE(echoed, 2u);  // the request as it arrived and the unknown method
}

TEST_F(ChannelTest, PublishesValuesOnChangeAndPeriodically) {
  provider("d1");
  test::writeFile(
      deviceDir() / "0001.json",
      R"({"code":"boiler","algorithm":"monitor","index":1,"parameters":[{"name":"t","channel":0,"enable":true},{"name":"off","channel":0,"enable":false}],"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":1}}})");
  test::writeFile(
      deviceDir() / "0002.json",
      R"({"code":"0002","algorithm":"monitor","index":2,"parameters":[{"name":"t","channel":0,"enable":true}]})");
  auto d = start();
  client().follow("/site/d1/values/#");
  d->EquipmentById(1)->Parameters()[0]->GoalAction(42);
  d->EquipmentById(2)->Parameters()[0]->GoalAction(42);
  auto first = client().message("/site/d1/values/boiler");
  ASSERT_TRUE(first);
  auto records = json::parse(*first);
  ASSERT_TRUE(records && records->is_array());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["cP"], "t");
  EXPECT_EQ((*records)[0]["vL"], 42);
  // The periodic sender publishes the enabled parameters again, changed or not.
  ASSERT_TRUE(client().message("/site/d1/values/boiler", 1, 3s));
  EXPECT_EQ(client().count("/site/d1/values/0002"), 0u);  // not in the project
}

TEST_F(ChannelTest, TargetFlagsTellWhetherAFlowRuns) {
  provider("d1");
  test::writeFile(
      deviceDir() / "0001.json",
      R"({"code":"boiler","algorithm":"monitor","index":1,"parameters":[{"name":"t","channel":0,"enable":true},)"
      R"({"name":"sp","channel":0,"enable":true,"target":{"value":0,"automation":[{"flow":[{"op":"Delay","arg":3600}],"flowNum":1,"execute":true,"timing":0}]}},)"
      R"({"name":"sp2","channel":0,"enable":true,"target":{"value":0,"automation":null}}],)"
      R"("variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":1}}})");
  auto d = start();
  client().follow("/site/d1/values/#");
  auto sp = d->EquipmentById(1)->Parameters()[1];
  ASSERT_TRUE(test::eventually([&] { return sp->AutomationRunning(); }));
  // The periodic publication shows the flags: "A" with a target, "AR" while one of its flows runs.
  auto published = [&](const std::string& want) {
    for (int i = 0; i < 3; ++i) {
      auto text =
          client().message("/site/d1/values/boiler", client().count("/site/d1/values/boiler"), 3s);
      std::string out;
      auto doc = text ? json::parse(*text) : Result<Json>(Error("none"));
      if (doc)
        for (const auto& r : *doc) out += r.value("tgF", "-") + " ";
      if (out == want) return true;
    }
    return false;
  };
  EXPECT_TRUE(published("- AR A "));
  sp->GoalAutoFlow(1)->Stop();
  EXPECT_TRUE(published("- A A "));
}

// Two components of one device follow the same topic: each leaves on its own, and the other
// keeps receiving; the broker's subscription goes with the last.
TEST_F(ChannelTest, HandlersOfOneTopicLeaveOneByOne) {
  provider("d1");
  auto d = start();
  std::atomic<int> first{0}, second{0};
  auto a = d->Subscribe("peers/x", [&](const std::string&, const std::string&) { ++first; });
  auto b = d->Subscribe("peers/x", [&](const std::string&, const std::string&) { ++second; });
  ASSERT_TRUE(a.status && b.status);
  ASSERT_NE(a.id, b.id);
  client().publish("/site/peers/x", "1");
  ASSERT_TRUE(test::eventually([&] { return first.load() == 1 && second.load() == 1; }));
  ASSERT_TRUE(d->Unsubscribe("peers/x", a.id));
  client().publish("/site/peers/x", "2");
  ASSERT_TRUE(test::eventually([&] { return second.load() == 2; }));
  EXPECT_EQ(first.load(), 1);
  ASSERT_TRUE(d->Unsubscribe("peers/x", b.id));
  client().publish("/site/peers/x", "3");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.load(), 2);
}

TEST_F(ChannelTest, ComesBackAfterTheBrokerRestarts) {
  provider("d1");
  auto d = start();
  std::atomic<int> seen{0};
  ASSERT_TRUE(
      d->Subscribe("peers/x", [&](const std::string&, const std::string&) { ++seen; }).status);
  ASSERT_TRUE(call("klv.service.ping", test::RpcClient::withExp()));
  client_.reset();
  broker_.stop();
  ASSERT_TRUE(test::eventually([&] { return !d->Channel()->IsConnected(); }));
  std::atomic<int> seenLater{0};
  EXPECT_TRUE(d->Subscribe("peers/while-down", [&](const std::string&, const std::string&) {
                 ++seenLater;
               }).status);
  broker_.start();
  ASSERT_TRUE(test::eventually([&] { return d->Channel()->IsConnected(); }, 15s));
  EXPECT_TRUE(rt_->logs().contains(LogLevel::warn, "connection lost"));
  // A request that reaches the broker before the device has subscribed again is lost, as
  // MQTT drops it; the device answers once its subscriptions are back.
  std::optional<Json> reply;
  for (int i = 0; i < 10 && !reply; ++i)
    reply = client().call("/site/d1/rpc", "klv.service.ping", test::RpcClient::withExp(), 1500ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["Ping"], "pong");
  // The recorded subscription was restored, and the one made while down was made.
  EXPECT_TRUE(test::eventually([&] {
    client().publish("/site/peers/x", "again");
    return test::eventually([&] { return seen.load() >= 1; }, 300ms);
  }));
  client().publish("/site/peers/while-down", "first");
  EXPECT_TRUE(test::eventually([&] { return seenLater.load() >= 1; }));
}

// A broker that cannot be reached is tried again every minute; an address that cannot even make
// a client is said once and never tried again (it would fail the same way every minute).
struct UnreachableCase {
  std::string url;  // empty: a free port nobody listens on
  size_t failuresAfterAMinute;
};
class Unreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(Unreachable, IsRetriedEveryMinuteWhenItCouldWork) {
  test::TempDir dir;
  auto registry = device::algorithms();
  ManualClock clock;
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.registry = &registry;
  o.clock = &clock;
  test::TestRuntime rt(o);
  std::string url = GetParam().url;
  if (url.empty()) url = "tcp://127.0.0.1:" + std::to_string(test::freePort());
  test::writeFile(dir / "d1.globalid" / "provider.json",
                  R"({"type":"MQTT","url":")" + url + R"("})");
  auto d = device::Device::New(rt.get(), "d1", (dir / "d1.globalid").string());
  ASSERT_TRUE(d->Init());
  auto failures = [&] {
    size_t n = 0;
    for (const auto& r : rt.logs().records())
      n += r.level == LogLevel::error && r.message.rfind("error connect to mqtt: ", 0) == 0;
    return n;
  };
  EXPECT_EQ(failures(), 1u);
  EXPECT_FALSE(d->Channel()->IsConnected());
  EXPECT_TRUE(d->Publish("x", "y", false));  // dropped while disconnected, reported as done
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(test::eventually([&] { return failures() == GetParam().failuresAfterAMinute; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(failures(), GetParam().failuresAfterAMinute);
  d->Stop();
  d->Destroy();
}

INSTANTIATE_TEST_SUITE_P(Channel, Unreachable,
                         ::testing::Values(UnreachableCase{"", 4},
                                           UnreachableCase{"bogus://127.0.0.1:1", 1}));

TEST(ChannelLogin, RefusedLoginIsLoggedWithoutThePassword) {
  test::Broker::Options locked;
  locked.username = "dev";
  locked.password = "right-one";
  test::Broker broker(locked);
  test::TempDir dir;
  auto registry = device::algorithms();
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.registry = &registry;
  test::TestRuntime rt(o);
  test::writeFile(
      dir / "d1.globalid" / "provider.json",
      R"({"type":"MQTT","url":")" + broker.url() + R"(","login":"dev","password":"Wr0ng-Secret"})");
  auto d = device::Device::New(rt.get(), "d1", (dir / "d1.globalid").string());
  ASSERT_TRUE(d->Init());
  EXPECT_FALSE(d->Channel()->IsConnected());
  bool refused = false;
  for (const auto& r : rt.logs().records()) {
    refused |= r.message.rfind("error connect to mqtt: ", 0) == 0 &&
               r.message.find("not authorised") != std::string::npos;
    EXPECT_EQ(r.message.find("Wr0ng-Secret"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("Wr0ng-Secret"), std::string::npos);
  }
  EXPECT_TRUE(refused);
  d->Stop();
  d->Destroy();
}

// A device as its control channel needs it, and nothing more.
class ChannelDevice : public device::ChannelOwner {
 public:
  ChannelDevice(model::Runtime& rt, std::string id) : rt_(rt), id_(std::move(id)), log_(rt.log) {}
  const std::string& GlobalId() const override { return id_; }
  const Logger& Log() const override { return log_; }
  void Processing(request::Model&, response::Model&) override {}
  model::Runtime& Runtime() const override { return rt_; }

 private:
  model::Runtime& rt_;
  std::string id_;
  Logger log_;
};

// Channels whose broker takes their connections and never answers, and ones whose broker closes
// every connection at once, keep trying without holding a thread: while they retry, the process
// has no more threads than with every channel connected.
TEST(ChannelThreads, RetriesHoldNoThread) {
  test::Broker broker;
  test::TempDir dir;
  auto registry = device::algorithms();
  test::TestRuntime rt(test::TestRuntime::Options::forDirectory(dir.str(), registry));
  device::ControlChannel::Timing quick{300ms, 300ms, 1s, 200ms};
  test::ClosingListener closing;  // its thread counts in both phases
  std::vector<std::unique_ptr<ChannelDevice>> owners;
  std::vector<std::shared_ptr<device::ControlChannel>> channels;
  // Started side by side: a start waits for its first outcome.
  auto startAll = [&](const std::vector<std::string>& urls) {
    for (size_t i = 0; i < urls.size(); ++i) {
      owners.push_back(std::make_unique<ChannelDevice>(*rt, "d" + std::to_string(owners.size())));
      auto c = std::make_shared<device::ControlChannel>();
      c->Register("p1", urls[i], "", "site/", std::nullopt, std::nullopt);
      c->setTiming(quick);
      channels.push_back(c);
    }
    std::vector<std::thread> starters;
    for (size_t t = 0; t < 8; ++t)
      starters.emplace_back([&, t] {
        for (size_t i = t; i < channels.size(); i += 8) channels[i]->Start(*owners[i]);
      });
    for (auto& t : starters) t.join();
  };
  auto destroyAll = [&] {
    for (auto& c : channels) {
      c->Stop();
      c->Destroy();
    }
    channels.clear();
    owners.clear();
  };
  constexpr size_t kEach = 40;
  startAll(std::vector<std::string>(2 * kEach, broker.url()));
  for (auto& c : channels) ASSERT_TRUE(c->IsConnected());
  size_t connected = test::threadCount();
  destroyAll();

  int silentPort = test::freePort();
  test::SilentListener silent(silentPort);
  std::vector<std::string> failing;
  for (size_t i = 0; i < kEach; ++i) {
    failing.push_back(closing.url());
    failing.push_back("tcp://127.0.0.1:" + std::to_string(silentPort));
  }
  startAll(failing);
  size_t most = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, test::threadCount());
    std::this_thread::sleep_for(50ms);
  }
  // Every channel went on trying meanwhile.
  EXPECT_GE(closing.accepted(), static_cast<int>(3 * kEach));
  EXPECT_LE(most, connected);
  destroyAll();
}

// Two components of one device on one topic, one leaving just as the other arrives, round after
// round: whichever order their calls reach the client in, the one that stays receives.
TEST(ChannelHandlers, OneLeavingAsAnotherArrivesKeepsTheTopic) {
  test::Broker broker;
  test::TempDir dir;
  auto registry = device::algorithms();
  test::TestRuntime rt(test::TestRuntime::Options::forDirectory(dir.str(), registry));
  ChannelDevice owner(*rt, "d1");
  auto c = std::make_shared<device::ControlChannel>();
  c->Register("p1", broker.url(), "", "site/", std::nullopt, std::nullopt);
  c->Start(owner);
  ASSERT_TRUE(c->IsConnected());
  constexpr size_t kRounds = 500;
  std::vector<std::atomic<int>> seen(kRounds);
  auto topic = [](size_t i) { return "peers/t" + std::to_string(i); };
  for (size_t i = 0; i < kRounds; ++i) {
    auto leaving = c->Subscribe(topic(i), [](const std::string&, const std::string&) {});
    ASSERT_TRUE(leaving.status);
    std::atomic<bool> go{false};
    std::thread leave([&] {
      while (!go.load()) {
      }
      EXPECT_TRUE(c->Unsubscribe(topic(i), leaving.id));
    });
    std::thread arrive([&] {
      while (!go.load()) {
      }
      EXPECT_TRUE(c->Subscribe(topic(i), [&seen, i](const std::string&, const std::string&) {
                     ++seen[i];
                   }).status);
    });
    go.store(true);
    leave.join();
    arrive.join();
  }
  mqtt::Options o;
  o.url = broker.url();
  o.clientId = "peer";
  auto peer = *mqtt::Client::create(rt->mqtt, o);
  ASSERT_TRUE(peer->Connect()->wait(5s));
  for (size_t i = 0; i < kRounds; ++i)
    ASSERT_TRUE(peer->Publish("/site/" + topic(i), "1", 1, false)->wait(5s));
  EXPECT_TRUE(test::eventually([&] {
    return std::all_of(seen.begin(), seen.end(), [](const auto& n) { return n.load() > 0; });
  }));
  for (size_t i = 0; i < kRounds; ++i) EXPECT_GT(seen[i].load(), 0) << topic(i);
  peer->close();
  c->Stop();
  c->Destroy();
}

// A channel stopped while it tries its first connection again stays down: the stop ends that
// attempt with a failure, and the failure must not arm another try.
TEST(ChannelStop, StoppedWhileRetryingStaysDown) {
  test::Broker broker;
  test::TempDir dir;
  auto registry = device::algorithms();
  test::TestRuntime rt(test::TestRuntime::Options::forDirectory(dir.str(), registry));
  ChannelDevice owner(*rt, "d1");
  auto c = std::make_shared<device::ControlChannel>();
  c->Register("p1", broker.url(), "", "site/", std::nullopt, std::nullopt);
  c->setTiming({1s, 1s, 1s, 100ms});
  broker.pause();   // takes connections, never answers
  c->Start(owner);  // the first attempt times out after a second
  ASSERT_FALSE(c->IsConnected());
  std::this_thread::sleep_for(500ms);  // the second attempt is under way
  c->Stop();
  broker.resume();
  std::this_thread::sleep_for(1500ms);  // ten retry intervals
  EXPECT_FALSE(c->IsConnected());
  c->Destroy();
}

}  // namespace
}  // namespace klv
