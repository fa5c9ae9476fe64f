// The plain MQTT provider against a real mosquitto: topic filters, contexts, commands and the
// connection's life.
#include "providers/mqtt_basic/mqtt_basic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "providers/mqtt_basic/topic_filter.hpp"
#include "support/broker.hpp"
#include "support/ws_relay.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

TEST(TopicFilter, MatchesLevelByLevel) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/+/c", "a/x/c", true},  {"a/+/c", "a/x/c/d", false},
      {"a/#", "a/x", true},      {"a/#", "a/x/y", true},
      {"a/#", "a", false},       {"a/b", "a/b", true},
      {"a/b", "a/bb", false},    {"+", "", true},
      {"#", "a/b/c", true},      {"a/#/c", "a/x/c", true},
      {"a/#/c", "a/x/d", false}, {"+/+", "/", true},
      {"a/b", "a/b/", false},    {"a/b/", "a/b/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mqttBasic::topicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

class MqttBasic : public ::testing::Test {
 protected:
  MqttBasic()
      : registry_({{"provider_mqtt_basic", "mqtt broker", true, mqttBasic::create,
                    mqttBasic::attributes()}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    mqtt::Options o;
    o.url = broker_.url();
    o.clientId = "field";
    o.defaultHandler = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(topic, payload);
    };
    field_ = *mqtt::Client::create(rt_->mqtt, o);
    EXPECT_TRUE(field_->Connect()->wait(5s));
  }
  ~MqttBasic() override {
    for (auto it = equipment_.rbegin(); it != equipment_.rend(); ++it) (*it)->Stop();
    field_->close();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    return o;
  }
  std::shared_ptr<equipment::Equipment> make(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << doc.message();
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(*doc, rt_->log));
    e->Init(owner_);
    owner_.add(e);
    equipment_.push_back(e);
    return e;
  }
  // The provider at index 2 with the given command suffix.
  std::shared_ptr<equipment::Equipment> provider(const std::string& command = "set",
                                                 const std::string& url = "") {
    return make(R"({"code":"broker","algorithm":"provider_mqtt_basic","index":2,"variables":{)"
                R"("url":{"name":"url","type":"string","value":")" +
                (url.empty() ? broker_.url() : url) +
                R"("},"command":{"name":"command","type":"string","value":")" + command +
                R"("}}})");
  }
  // A monitor at index 5 whose parameters follow the given topic filters.
  std::shared_ptr<equipment::Equipment> follower(const std::vector<std::string>& filters) {
    std::string params;
    for (size_t i = 0; i < filters.size(); ++i) {
      params +=
          (i ? "," : "") + std::string(R"({"name":"p)") + std::to_string(i) +
          R"(","channel":0,"enable":true,"transform":{"shift":0},"source":{"type":"PROVIDER","index":2,"attribute0":")" +
          filters[i] + R"("}})";
    }
    return make(R"({"code":"m","algorithm":"monitor","index":5,"parameters":[)" + params + "]}");
  }
  // A subscriber of the provider's stream for `filter`, with what it received.
  std::shared_ptr<bus::VirtualParameter> watch(const std::string& filter) {
    auto vp = bus::VirtualParameter::New(rt_->bus, "watch-" + filter, "dev", 9, Logger());
    source::Record r;
    r.type = "PROVIDER";
    r.index = 2;
    r.setAttributes({filter, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    vp->SetSource(r);
    vp->Subscribe();
    return vp;
  }
  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    ASSERT_TRUE(field_->Publish(topic, payload, 1, retained)->wait(5s));
  }
  // Whether the provider at index 2 is registered and connected.
  bool connected() {
    auto p = rt_->bus.Brokers().Registered("dev", 2);
    return p && dynamic_cast<mqttBasic::Provider*>(p.get())->Connected();
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<mqtt::Client> field_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::vector<std::shared_ptr<equipment::Equipment>> equipment_;
};

TEST_F(MqttBasic, ValuesFollowTheirFiltersWithTheirContext) {
  publish("plant/boiler/t", "55", true);  // retained before anyone follows it
  auto p = provider();
  auto m = follower({"plant/+/t", "plant/#"});
  p->Start();
  ASSERT_TRUE(rt_.logs().waitFor("mqtt connect done"));
  m->Start();
  auto params = m->Parameters();
  // Each new filter brings the retained value.
  ASSERT_TRUE(test::eventually(
      [&] { return params[0]->PrintValue().value == 55 && params[1]->PrintValue().value == 55; }));
  // The second filter's retained copy reached the first filter too; let every copy land before a
  // newer value follows (the bus keeps no order between two deliveries to one parameter).
  ASSERT_TRUE(test::eventually(
      [&] { return rt_->bus.queueDepth() == 0 && rt_->bus.deliveriesPending() == 0; }));
  std::this_thread::sleep_for(20ms);
  // A retained value on a filter of its own comes marked as retained. (Not on the parameters'
  // topics: its copies would race the next value to them.)
  publish("aux/t", "1", true);
  auto retained = watch("aux/t");
  ASSERT_TRUE(test::eventually([&] { return retained->Result().value == "1"; }));
  EXPECT_EQ(retained->Result().ctx->retained, true);
  EXPECT_EQ(retained->Result().ctx->topic, "aux/t");

  // One live message matching two filters reaches each of them.
  auto exact = watch("plant/+/t");
  publish("plant/boiler/t", "56");
  ASSERT_TRUE(test::eventually(
      [&] { return params[0]->PrintValue().value == 56 && params[1]->PrintValue().value == 56; }));
  ASSERT_TRUE(test::eventually([&] { return exact->Result().value == "56"; }));
  auto ctx = exact->Result().ctx;
  EXPECT_EQ(ctx->retained, false);
  EXPECT_EQ(ctx->topic, "plant/+/t");
  EXPECT_EQ(ctx->fullMessage, "56");

  // A parameter drops a value stamped with the millisecond of the one it holds.
  std::this_thread::sleep_for(5ms);
  publish("plant/boiler/t/raw", "57");  // a/+/c does not match a/x/c/d; a/# does
  ASSERT_TRUE(test::eventually([&] { return params[1]->PrintValue().value == 57; }));
  EXPECT_EQ(params[0]->PrintValue().value, 56);
}

TEST_F(MqttBasic, CommandsGoToTheCommandTopic) {
  ASSERT_TRUE(field_->Subscribe("valve/#", 1, nullptr)->wait(5s));
  for (const char* command : {"set", ""}) {
    SCOPED_TRACE(command);
    auto p = provider(command);
    auto m = follower({"valve/pos"});
    p->Start();
    m->Start();
    ASSERT_TRUE(test::eventually([&] { return connected(); }));
    m->Parameters()[0]->GoalAction(42);
    std::string topic = std::string("valve/pos") + (*command ? "/set" : "");
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& [t, payload] : seen())
        if (t == topic && payload == "42") return true;
      return false;
    }));
    m->Stop();
    p->Stop();
  }
  // A command on a filter with wildcards is no topic to publish on: refused, connection kept.
  auto p = provider();
  auto m = follower({"valve/+/pos"});
  p->Start();
  m->Start();
  ASSERT_TRUE(test::eventually([&] { return connected(); }));
  m->Parameters()[0]->GoalAction(7);
  ASSERT_TRUE(
      test::eventually([&] { return rt_.logs().contains("mqttClient error SendCommand"); }));
  EXPECT_TRUE(connected());
  m->Parameters()[0]->GoalAction(8);
  std::this_thread::sleep_for(100ms);
  for (const auto& [t, payload] : seen()) EXPECT_EQ(t.find('+'), std::string::npos) << t;
}

TEST_F(MqttBasic, SubscriptionsMadeBeforeTheConnectionAreMadeAtConnect) {
  broker_.pause();  // the connection waits for the broker's answer
  auto p = provider();
  auto m = follower({"late/t"});
  p->Start();
  m->Start();
  broker_.resume();
  ASSERT_TRUE(test::eventually([&] { return connected(); }, 15s));
  ASSERT_TRUE(rt_.logs().waitFor("mqtt connect done"));
  publish("late/t", "7");
  ASSERT_TRUE(test::eventually([&] { return m->Parameters()[0]->PrintValue().value == 7; }));
}

TEST_F(MqttBasic, WithoutAnAddressItStaysIdleAndAFailedConnectionIsRetried) {
  auto idle = make(R"({"code":"b","algorithm":"provider_mqtt_basic","index":3})");
  idle->Start();
  EXPECT_TRUE(rt_.logs().contains("url not filled"));
  EXPECT_FALSE(rt_->bus.Brokers().Registered("dev", 3));
  // The variables it needs were added.
  EXPECT_EQ(idle->Variable("command")->text(), "set");

  auto down = provider("set", "tcp://127.0.0.1:" + std::to_string(test::freePort()));
  down->Start();
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : rt_.logs().records())
      if (r.message.rfind("error connect to mqtt: ", 0) == 0) return true;
    return false;
  }));
  EXPECT_TRUE(rt_->bus.Brokers().Registered("dev", 2));  // registered all the same
}

// A power group commands its switches off at once at start, before the provider's connection is
// up: the commands wait for the first connection, in their order and up to a bound, instead of
// being lost.
TEST_F(MqttBasic, CommandsBeforeTheFirstConnectionWaitForIt) {
  ASSERT_TRUE(field_->Subscribe("valve/#", 1, nullptr)->wait(5s));
  broker_.pause();  // the connection waits for the broker's answer
  auto p = provider();
  p->Start();
  auto& brokers = rt_->bus.Brokers();
  const size_t kHeld = mqttBasic::Provider::kHeldCommands;
  for (size_t i = 0; i < kHeld + 5; ++i)
    brokers.SendCommand("dev", 2, Json(std::to_string(i)), false,
                        mqttBasic::topicAttributes("valve/pos"));
  EXPECT_FALSE(connected());
  broker_.resume();
  ASSERT_TRUE(test::eventually([&] { return seen().size() == kHeld; }, 15s));
  auto got = seen();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, "valve/pos/set");
    EXPECT_EQ(got[i].second, std::to_string(i));
  }
  EXPECT_EQ(rt_.logs()
                .find("command dropped: 1000 commands already wait for the first connection")
                .size(),
            1u);
  // Once connected, a command goes out at once.
  brokers.SendCommand("dev", 2, Json("now"), false, mqttBasic::topicAttributes("valve/pos"));
  EXPECT_TRUE(test::eventually([&] { return seen().size() == kHeld + 1; }));
}

// Commands keep coming while the connection comes up: the ones held for it and the ones given
// meanwhile reach the broker in the order they were given.
TEST_F(MqttBasic, CommandsGivenWhileHeldOnesGoOutKeepTheirOrder) {
  ASSERT_TRUE(field_->Subscribe("valve/#", 1, nullptr)->wait(5s));
  broker_.pause();
  auto p = provider();
  p->Start();
  auto& brokers = rt_->bus.Brokers();
  auto send = [&](size_t i) {
    brokers.SendCommand("dev", 2, Json(std::to_string(i)), false,
                        mqttBasic::topicAttributes("valve/pos"));
  };
  constexpr size_t kBefore = 300, kAll = 1300;
  for (size_t i = 0; i < kBefore; ++i) send(i);
  broker_.resume();
  for (size_t i = kBefore; i < kAll; ++i) {
    send(i);
    std::this_thread::sleep_for(200us);  // within the bounds of what waits
  }
  ASSERT_TRUE(test::eventually([&] { return seen().size() == kAll; }, 15s)) << seen().size();
  auto got = seen();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].second, std::to_string(i));
}

// A burst far beyond a value queue of one: the connection pauses reading until there is room
// again, and every message arrives.
TEST(MqttBasicFullQueue, PausesReadingAndLosesNothing) {
  test::Broker broker;
  test::TempDir dir;
  manager::Registry registry(
      {{"provider_mqtt_basic", "mqtt broker", true, mqttBasic::create, mqttBasic::attributes()}});
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.config.Threads = 1;
  o.busCapacity = 1;
  o.registry = &registry;
  test::TestRuntime rt(o);
  test::FakeOwner owner(*rt, (dir / "dev.globalid").string());
  auto doc = json::parse(
      R"({"code":"b","algorithm":"provider_mqtt_basic","index":2,"variables":{"url":{"name":"url","type":"string","value":")" +
      broker.url() + R"("}}})");
  auto e = std::make_shared<equipment::Equipment>();
  ASSERT_TRUE(e->Decode(*doc, rt->log));
  e->Init(owner);
  owner.add(e);
  e->Start();
  ASSERT_TRUE(rt.logs().waitFor("mqtt connect done"));

  std::mutex mu;
  std::set<std::string> got;
  auto vp = bus::VirtualParameter::New(rt->bus, "counter", "dev", 9, Logger());
  source::Record r;
  r.type = "PROVIDER";
  r.index = 2;
  r.setAttributes({"burst/#", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  vp->SetSource(r);
  vp->SetReceiveValue([&](const std::string& v, int64_t, const bus::ContextPtr&) {
    std::lock_guard lock(mu);
    got.insert(v);
  });
  vp->Subscribe();
  ASSERT_TRUE(
      test::eventually([&] { return rt.logs().contains("mqttClient subscribe to: burst/#"); }));

  mqtt::Options fo;
  fo.url = broker.url();
  fo.clientId = "burst";
  auto field = *mqtt::Client::create(rt->mqtt, fo);
  ASSERT_TRUE(field->Connect()->wait(5s));
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i)
    field->Publish("burst/" + std::to_string(i % 7), std::to_string(i), 0, false);
  ASSERT_TRUE(field->Publish("burst/end", "end", 1, false)->wait(10s));
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mu);
        return got.size() == kBurst + 1;
      },
      20s));
  EXPECT_TRUE(rt.logs().contains("value queue full: reading paused"));
  EXPECT_TRUE(rt.logs().contains("reading resumed"));
  vp->UnSubscribe();
  field->close();
  e->Stop();
}

// A broker that is down when the provider starts: the first connection is tried again 60 s
// later, not sooner, and then succeeds.
TEST(MqttBasicRetry, ABrokerDownAtStartIsTriedAgainAfterSixtySeconds) {
  test::Broker broker;
  broker.stop();
  test::TempDir dir;
  manager::Registry registry(
      {{"provider_mqtt_basic", "mqtt broker", true, mqttBasic::create, mqttBasic::attributes()}});
  ManualClock clock;
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.clock = &clock;
  o.registry = &registry;
  test::TestRuntime rt(o);
  test::FakeOwner owner(*rt, (dir / "dev.globalid").string());
  auto doc = json::parse(
      R"({"code":"b","algorithm":"provider_mqtt_basic","index":2,"variables":{"url":{"name":"url","type":"string","value":")" +
      broker.url() + R"("}}})");
  auto e = std::make_shared<equipment::Equipment>();
  ASSERT_TRUE(e->Decode(*doc, rt->log));
  e->Init(owner);
  owner.add(e);
  e->Start();
  auto connected = [&] {
    auto p = rt->bus.Brokers().Registered("dev", 2);
    return p && dynamic_cast<mqttBasic::Provider*>(p.get())->Connected();
  };
  ASSERT_TRUE(test::eventually([&] {
    clock.advance(250ms);
    for (const auto& r : rt.logs().records())
      if (r.message.rfind("error connect to mqtt: ", 0) == 0) return true;
    return false;
  }));
  broker.start();
  clock.advance(59s);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(connected());
  clock.advance(1s);
  EXPECT_TRUE(test::eventually([&] {
    clock.advance(250ms);
    return connected();
  }));
  e->Stop();
}

// A provider whose last owner lets go of it while its drain task runs ends in that task: its stop
// must not wait for the task it runs in.
TEST(MqttBasicLifetime, AProviderReleasedDuringItsDrainEndsThere) {
  test::Broker broker;
  test::TempDir dir;
  manager::Registry registry(
      {{"provider_mqtt_basic", "mqtt broker", true, mqttBasic::create, mqttBasic::attributes()}});
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.config.Threads = 1;
  o.busCapacity = 1;
  o.registry = &registry;
  test::TestRuntime rt(o);
  test::FakeOwner owner(*rt, (dir / "dev.globalid").string());
  auto doc = json::parse(
      R"({"code":"b","algorithm":"monitor","index":2,"variables":{"url":{"name":"url","type":"string","value":")" +
      broker.url() + R"("}}})");
  auto e = std::make_shared<equipment::Equipment>();
  ASSERT_TRUE(e->Decode(*doc, rt->log));
  e->Init(owner);
  auto provider = std::make_shared<mqttBasic::Provider>(*rt);
  provider->New(*e);
  // The drain task stops in its log line until the test has let go of the provider.
  struct Hold : LogObserver {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, released = false;
    void observe(const LogRecord& r) override {
      if (r.message != "reading resumed") return;
      std::unique_lock lock(mu);
      if (released) return;
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
  };
  auto hold = std::make_shared<Hold>();
  rt->log.core().addObserver(hold);
  provider->Start();
  ASSERT_TRUE(rt.logs().waitFor("mqtt connect done"));
  auto vp = bus::VirtualParameter::New(rt->bus, "counter", "dev", 9, Logger());
  source::Record r;
  r.type = "PROVIDER";
  r.index = 2;
  r.setAttributes(mqttBasic::topicAttributes("burst/#"));
  vp->SetSource(r);
  vp->Subscribe();
  ASSERT_TRUE(
      test::eventually([&] { return rt.logs().contains("mqttClient subscribe to: burst/#"); }));
  mqtt::Options fo;
  fo.url = broker.url();
  fo.clientId = "burst";
  auto field = *mqtt::Client::create(rt->mqtt, fo);
  ASSERT_TRUE(field->Connect()->wait(5s));
  for (int i = 0; i < 200; ++i) field->Publish("burst/x", std::to_string(i), 0, false);
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, 10s, [&] { return hold->inside; }));
  }
  std::weak_ptr<mqttBasic::Provider> weak = provider;
  provider.reset();  // the drain task holds the last reference now
  test::Watchdog watchdog(20s, "a provider's stop waits for the task it runs in");
  {
    std::lock_guard lock(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_TRUE(test::eventually([&] { return weak.expired(); }, 10s));
  rt->log.core().removeObserver(hold);
  vp->UnSubscribe();
  field->close();
}

// Providers whose broker fails them every way (refuses, takes the connection and never answers,
// never upgrades a websocket) hold no thread while they wait and retry: the process has no more
// threads than with every provider connected.
TEST(MqttBasicThreads, FailingBrokersHoldNoThread) {
  test::Broker broker;
  test::TempDir dir;
  manager::Registry registry(
      {{"provider_mqtt_basic", "mqtt broker", true, mqttBasic::create, mqttBasic::attributes()}});
  ManualClock clock;
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.clock = &clock;
  o.registry = &registry;
  test::TestRuntime rt(o);
  test::FakeOwner owner(*rt, (dir / "dev.globalid").string());
  test::ClosingListener closing;  // its thread counts in both phases
  std::vector<std::shared_ptr<equipment::Equipment>> equipment;
  auto start = [&](const std::string& url) {
    int index = static_cast<int>(equipment.size()) + 10;
    auto doc = json::parse(
        R"({"code":"b)" + std::to_string(index) +
        R"(","algorithm":"provider_mqtt_basic","index":)" + std::to_string(index) +
        R"(,"variables":{"url":{"name":"url","type":"string","value":")" + url + R"("}}})");
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(*doc, rt->log));
    e->Init(owner);
    owner.add(e);
    e->Start();
    equipment.push_back(e);
  };
  auto stopAll = [&] {
    for (auto& e : equipment) e->Stop();
    equipment.clear();
  };
  constexpr int kEach = 30;
  for (int i = 0; i < 3 * kEach; ++i) start(broker.url());
  ASSERT_TRUE(test::eventually(
      [&] { return rt.logs().find("mqtt connect done").size() == 3 * kEach; }, 20s));
  size_t connected = test::threadCount();
  stopAll();

  int silentPort = test::freePort();
  test::SilentListener silent(silentPort);
  for (int i = 0; i < kEach; ++i) {
    start(closing.url());
    start("tcp://127.0.0.1:" + std::to_string(silentPort));  // no CONNACK
    start("ws://127.0.0.1:" + std::to_string(silentPort));   // no upgrade
  }
  // Three rounds of attempts, time-outs and retries a minute apart.
  size_t most = 0;
  for (int second = 0; second < 200; ++second) {
    clock.advance(1s);
    std::this_thread::sleep_for(10ms);
    most = std::max(most, test::threadCount());
  }
  EXPECT_GE(closing.accepted(), 3 * kEach);
  EXPECT_LE(most, connected);
  stopAll();
}

}  // namespace
}  // namespace klv
