// The MQTT JSON provider against a real mosquitto: members of one object per topic, commands as
// one-member objects, and the inner connection's topic shared by the members.
#include "providers/mqtt_json/mqtt_json.hpp"

#include <gtest/gtest.h>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "support/broker.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Tests the JSON-member provider at two levels: memberText on single parsed values, then whole
// equipment against a local broker. The MqttJson fixture builds a registry holding only
// provider_mqtt_json, a runtime over a temporary directory and a fake owner. It also connects a
// second client, "field", whose default handler records every message it receives, so tests can
// publish device state and check the commands the provider sends back. Equipment built through
// make() is kept in order and stopped in reverse at teardown, before the field client closes.
TEST(MqttJsonMember, TextsOfMemberValues) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
    const char* error;
  } cases[] = {
      {"21.5", "21.5", nullptr},
      {"3", "3", nullptr},
      {"3.0", "3", nullptr},
      {"-0.25", "-0.25", nullptr},
      {"1e21", "1000000000000000000000", nullptr},
      {"0.1", "0.1", nullptr},
      {"true", "true", nullptr},
      {"false", "false", nullptr},
      {"\"on\"", "on", nullptr},
      {"null", std::nullopt, nullptr},
      {"{\"a\":1}", std::nullopt, "unknown value type: map[string]interface {}"},
      {"[1]", std::nullopt, "unknown value type: []interface {}"},
  };
  for (const auto& c : cases) {
    auto r = mqttJson::memberText(*json::parse(c.json));
    if (c.error) {
      EXPECT_EQ(r ? "<none>" : r.message(), c.error) << c.json;
    } else {
      // ASSERT, because *r below would be invalid after an unexpected error.
      ASSERT_TRUE(r) << c.json;
      // A JSON null gives an empty optional rather than the text "null"; "3.0" is expected as "3"
      // and "1e21" as plain digits, with no fraction or exponent.
      EXPECT_EQ(*r, c.text) << c.json;
    }
  }
}

class MqttJson : public ::testing::Test {
 protected:
  // Members are built in declaration order, so broker_, dir_ and registry_ exist before rt_ calls
  // options(), and rt_ exists before owner_ takes it.
  MqttJson()
      : registry_({{"provider_mqtt_json", "mqtt broker json", true, mqttJson::create,
                    mqttJson::attributes()}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    mqtt::Options o;
    o.url = broker_.url();
    o.clientId = "field";
    // The handler runs on the client's network thread while tests read seen_, so both sides take
    // mu_.
    o.defaultHandler = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(topic, payload);
    };
    field_ = *mqtt::Client::create(rt_->mqtt, o);
    // Connect must finish within five seconds for the published messages below to reach the
    // broker.
    EXPECT_TRUE(field_->Connect()->wait(5s));
  }
  ~MqttJson() override {
    // Reverse order stops monitors before the provider they were made after.
    for (auto it = equipment_.rbegin(); it != equipment_.rend(); ++it) (*it)->Stop();
    field_->close();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    return o;
  }
  // Registering with owner_ lets a monitor's parameters find the provider by its index; equipment_
  // keeps it for teardown.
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
  // A channel-0 parameter sourced from provider index 2: attribute0 is the topic and attribute1
  // the member; with coeff 10 the tests expect 21.5 to read as 215.
  static std::string param(const std::string& name, const std::string& member) {
    return R"({"name":")" + name +
           R"(","channel":0,"enable":true,"transform":{"shift":0,"coeff":10},"source":{"type":"PROVIDER","index":2,"attribute0":"boiler/state","attribute1":")" +
           member + R"("}})";
  }
  bool seen(const std::string& topic, const std::string& payload) {
    std::lock_guard lock(mu_);
    for (const auto& [t, p] : seen_)
      if (t == topic && p == payload) return true;
    return false;
  }
  // Counts log records matching the message, so tests can require exactly one subscribe or
  // unsubscribe.
  size_t logged(const std::string& message) { return rt_.logs().find(message).size(); }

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

TEST_F(MqttJson, MembersOfOneTopicShareItsSubscription) {
  auto p = make(
      R"({"code":"json","algorithm":"provider_mqtt_json","index":2,"variables":{"url":{"name":"url","type":"string","value":")" +
      broker_.url() + R"("}}})");
  // The command topic is fixed and hidden from clients.
  EXPECT_EQ(p->Variable("command")->text(), "set");
  EXPECT_TRUE(p->Variable("command")->hide);
  auto m =
      make(R"({"code":"m","algorithm":"monitor","index":5,"parameters":[)" + param("temp", "temp") +
           "," + param("hum", "hum") + "," + param("relay", "relay") + "]}");
  // The provider must report its connection before the monitor starts, so the parameters subscribe
  // through a live client.
  p->Start();
  ASSERT_TRUE(rt_.logs().waitFor("mqtt connect done"));
  m->Start();
  // Three parameters on one topic must produce exactly one subscription.
  ASSERT_TRUE(
      test::eventually([&] { return logged("mqttClient subscribe to: boiler/state") == 1; }));
  // Subscribing to boiler/# lets the field client see the command on boiler/state/set.
  ASSERT_TRUE(field_->Subscribe("boiler/#", 1, nullptr)->wait(5s));

  auto params = m->Parameters();
  // With coeff 10: temp 21.5 gives 215 and hum 40 gives 400.
  ASSERT_TRUE(field_->Publish("boiler/state", R"({"temp":21.5,"hum":40})", 1, false)->wait(5s));
  ASSERT_TRUE(test::eventually([&] {
    return params[0]->PrintValue().value == 215 && params[1]->PrintValue().value == 400;
  }));
  EXPECT_FALSE(params[2]->PrintValue().value);  // a member the message lacks gives nothing

  ASSERT_TRUE(field_->Publish("boiler/state", "not json", 1, false)->wait(5s));
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : rt_.logs().records())
      if (r.message.rfind("error unmarshalling payload: ", 0) == 0) return true;
    return false;
  }));

  // A command is one member on the command topic.
  params[2]->GoalAction(10);
  // With coeff 10, the goal 10 is expected to go out as the string "1" in a one-member object.
  ASSERT_TRUE(test::eventually([&] { return seen("boiler/state/set", R"({"relay":"1"})"); }));

  // Only when every parameter of the topic is gone does the connection drop the topic.
  m->Stop();
  ASSERT_TRUE(
      test::eventually([&] { return logged("mqttClient unsubscribe to: boiler/state") == 1; }));
}

// Parameters that come and go at once (made and deleted by requests in quick succession): each
// topic's follower is unsubscribed after it was subscribed, never before, so no topic stays
// subscribed at the inner connection once its parameters are gone.
TEST_F(MqttJson, TopicsThatComeAndGoAtOnceLeaveNothingBehind) {
  auto p = make(
      R"({"code":"json","algorithm":"provider_mqtt_json","index":2,"variables":{"url":{"name":"url","type":"string","value":")" +
      broker_.url() + R"("}}})");
  p->Start();
  ASSERT_TRUE(rt_.logs().waitFor("mqtt connect done"));
  // Many topics make the race between each subscribe and the unsubscribe that follows it likely to
  // show.
  constexpr int kTopics = 200;
  std::vector<std::shared_ptr<bus::VirtualParameter>> followers;
  for (int i = 0; i < kTopics; ++i) {
    auto vp = bus::VirtualParameter::New(rt_->bus, "vp" + std::to_string(i), "dev", 9, Logger());
    source::Record r;
    r.type = "PROVIDER";
    r.index = 2;
    r.setAttributes({"churn/" + std::to_string(i), "m", std::nullopt, std::nullopt, std::nullopt});
    vp->SetSource(r);
    // Unsubscribing straight after subscribing, before the provider has handled the subscription.
    vp->Subscribe();
    vp->UnSubscribe();
    followers.push_back(vp);
  }
  // Whether the bus still has a subscriber under the key built from source::kProvider, -2 and the
  // topic attributes of churn/i.
  auto inner = [&](int i) {
    return rt_->bus.Clients().HasSubscribers(
        "dev", -2,
        common::Hash(source::kProvider, -2,
                     mqttBasic::topicAttributes("churn/" + std::to_string(i))));
  };
  // The log for the last topic must appear exactly once before every topic is checked.
  ASSERT_TRUE(test::eventually([&] {
    return logged("mqttClient unsubscribe to: churn/" + std::to_string(kTopics - 1)) == 1;
  }));
  for (int i = 0; i < kTopics; ++i) EXPECT_FALSE(inner(i)) << i;
  // No stream may remain on the bus clients once all followers are gone.
  EXPECT_EQ(rt_->bus.Clients().streams(), 0u);
}

}  // namespace
}  // namespace klv
