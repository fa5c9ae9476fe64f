// The controller provider against a real mosquitto: control topics, their error topics, retained
// values that settle, and commands on "/on".
#include "providers/mqtt_wb/mqtt_wb.hpp"

#include <gtest/gtest.h>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "support/broker.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Tests the controller provider against a local broker: values on control topics, values on their
// meta/error topics, retained values and commands. The MqttWb fixture registers only
// provider_mqtt_wb and connects a "controller" client that records every message it receives under
// mu_. Tests publish device state through publish() and check outgoing commands through seen().
// make() registers each equipment with the fake owner so monitors find the provider by index 4,
// and teardown stops them in reverse order before closing the controller.
class MqttWb : public ::testing::Test {
 protected:
  // Declaration order builds broker_, dir_ and registry_ before rt_ calls options(), and rt_
  // before owner_.
  MqttWb()
      : registry_({{"provider_mqtt_wb", "wirenboard mqtt broker", true, mqttWb::create,
                    mqttWb::attributes()}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    mqtt::Options o;
    o.url = broker_.url();
    o.clientId = "controller";
    // Runs on the client's network thread, so seen_ is written only under mu_.
    o.defaultHandler = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(topic, payload);
    };
    controller_ = *mqtt::Client::create(rt_->mqtt, o);
    EXPECT_TRUE(controller_->Connect()->wait(5s));
  }
  ~MqttWb() override {
    // Monitors are stopped before the provider they were made after.
    for (auto it = equipment_.rbegin(); it != equipment_.rend(); ++it) (*it)->Stop();
    controller_->close();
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
  // Sets both url and command, so tests can check which command value is kept.
  std::shared_ptr<equipment::Equipment> provider(const std::string& command = "on") {
    return make(
        R"({"code":"wb","algorithm":"provider_mqtt_wb","index":4,"variables":{"url":{"name":"url","type":"string","value":")" +
        broker_.url() + R"("},"command":{"name":"command","type":"string","value":")" + command +
        R"("}}})");
  }
  // attribute0 is the device and attribute1 the control, which the tests expect on
  // /devices/wb-gpio/controls/<control>.
  static std::string param(const std::string& name, int channel, const std::string& control) {
    return R"({"name":")" + name + R"(","channel":)" + std::to_string(channel) +
           R"(,"enable":true,"source":{"type":"PROVIDER","index":4,"attribute0":"wb-gpio","attribute1":")" +
           control + R"("}})";
  }
  bool seen(const std::string& topic, const std::string& payload) {
    std::lock_guard lock(mu_);
    for (const auto& [t, p] : seen_)
      if (t == topic && p == payload) return true;
    return false;
  }
  size_t logged(const std::string& message) { return rt_.logs().find(message).size(); }
  // Quality of service 1, and the call waits for the broker to confirm the publish; retained
  // messages are delivered to later subscribers.
  void publish(const std::string& topic, const std::string& payload, bool retained) {
    ASSERT_TRUE(controller_->Publish(topic, payload, 1, retained)->wait(5s));
  }

  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<mqtt::Client> controller_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::vector<std::shared_ptr<equipment::Equipment>> equipment_;
};

TEST_F(MqttWb, ControlsShareTopicsAndCommandsGoToOn) {
  auto p = provider("set");
  // The command topic is always "on" and hidden.
  EXPECT_EQ(p->Variable("command")->text(), "on");
  EXPECT_TRUE(p->Variable("command")->hide);
  auto m = make(R"({"code":"m","algorithm":"monitor","index":5,"parameters":[)" +
                param("a", 0, "A1_OUT") + "," + param("b", 1, "A1_OUT") + "]}");
  p->Start();
  ASSERT_TRUE(rt_.logs().waitFor("mqtt connect done"));
  m->Start();
  // Two parameters on one control give exactly one subscription to the control topic and one to
  // its meta/error topic.
  ASSERT_TRUE(test::eventually([&] {
    return logged("mqttClient subscribe to: /devices/wb-gpio/controls/A1_OUT") == 1 &&
           logged("mqttClient subscribe to: /devices/wb-gpio/controls/A1_OUT/meta/error") == 1;
  }));
  auto params = m->Parameters();
  publish("/devices/wb-gpio/controls/A1_OUT", "1", false);
  ASSERT_TRUE(test::eventually(
      [&] { return params[0]->PrintValue().value == 1 && params[1]->PrintValue().value == 1; }));
  // A live error message reaches the parameters like a value.
  std::this_thread::sleep_for(5ms);
  // params[0] takes 7 from the error topic just as it takes a value.
  publish("/devices/wb-gpio/controls/A1_OUT/meta/error", "7", false);
  ASSERT_TRUE(test::eventually([&] { return params[0]->PrintValue().value == 7; }));

  // The controller needs this subscription to see the command on .../on.
  ASSERT_TRUE(controller_->Subscribe("/devices/#", 1, nullptr)->wait(5s));
  // The goal 0 is expected as the payload "0" on the control's "/on" topic.
  params[0]->GoalAction(0);
  ASSERT_TRUE(test::eventually([&] { return seen("/devices/wb-gpio/controls/A1_OUT/on", "0"); }));
}

TEST_F(MqttWb, RetainedValuesSettleUnlessAnErrorIsRetained) {
  // Retained messages are published before the provider exists, so it gets them when it
  // subscribes.
  publish("/devices/wb-gpio/controls/ok", "5", true);
  publish("/devices/wb-gpio/controls/bad", "6", true);
  publish("/devices/wb-gpio/controls/bad/meta/error", "r", true);
  auto p = provider();
  auto m = make(R"({"code":"m","algorithm":"monitor","index":5,"parameters":[)" +
                param("ok", 0, "ok") + "," + param("bad", 1, "bad") + "]}");
  p->Start();
  ASSERT_TRUE(rt_.logs().waitFor("mqtt connect done"));
  // Taken before the monitor subscribes, so the settling delay is measured from here.
  int64_t before = rt_->clock.nowMs();
  m->Start();
  auto params = m->Parameters();
  ASSERT_TRUE(test::eventually([&] { return params[0]->PrintValue().value == 5; }));
  // Stamped when it settled, half a second after it arrived.
  EXPECT_GE(*params[0]->PrintValue().deposit, before + 500);
  // Waits longer than the half-second settling, so a retained value for "bad" would have been
  // applied by now.
  std::this_thread::sleep_for(700ms);
  // The retained error keeps the retained value "6" from being applied.
  EXPECT_FALSE(params[1]->PrintValue().value);
  // Live values of the control with the retained error do arrive.
  publish("/devices/wb-gpio/controls/bad", "8", false);
  ASSERT_TRUE(test::eventually([&] { return params[1]->PrintValue().value == 8; }));
}

TEST_F(MqttWb, AnEmptyUrlIsTheLocalBroker) {
  auto p = make(
      R"({"code":"wb","algorithm":"provider_mqtt_wb","index":4,"variables":{"url":{"name":"url","type":"string","value":""}}})");
  // An empty url is replaced by mqttWb::kLocalBroker.
  EXPECT_EQ(p->Variable("url")->text(), mqttWb::kLocalBroker);
}

}  // namespace
}  // namespace klv
