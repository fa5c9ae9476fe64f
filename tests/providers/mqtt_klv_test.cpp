// The MQTT RPC provider against a device stand-in whose control channel records the topics it
// is asked to follow: subscriptions that meet a restart, and values that meet a full value queue.
#include "providers/mqtt_klv/mqtt_klv.hpp"

#include <gtest/gtest.h>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// A device whose control channel keeps the handlers of each followed topic by id, as the real
// channel does: one component leaving a topic keeps the others' handlers.
class ChannelOwner : public test::FakeOwner {
 public:
  using FakeOwner::FakeOwner;
  std::string Location() const override { return "site/"; }
  mqtt::Subscription Subscribe(const std::string& topic, mqtt::MessageHandler handler) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++lastId_;
    handlers_[topic][id] = std::move(handler);
    return {id, {}};
  }
  Status Unsubscribe(const std::string& topic, uint64_t id) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = handlers_.find(topic); it != handlers_.end()) {
        it->second.erase(id);
        if (it->second.empty()) handlers_.erase(it);
      }
      hook = std::exchange(onUnsubscribe, nullptr);
    }
    if (hook) hook();
    return {};
  }
  // The handlers that follow `topic`.
  size_t follows(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(topic);
    return it == handlers_.end() ? 0 : it->second.size();
  }
  // A message on `topic`, as the channel's network thread hands it over to every handler.
  void deliver(const std::string& topic, const std::string& payload) {
    std::vector<mqtt::MessageHandler> list;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, h] : handlers_.at(topic)) list.push_back(h);
    }
    for (auto& h : list) h(topic, payload);
  }
  // Runs once, inside the next unsubscription (the provider's stop gives its topics up).
  std::function<void()> onUnsubscribe;

 private:
  std::mutex mu_;
  uint64_t lastId_ = 0;
  std::map<std::string, std::map<uint64_t, mqtt::MessageHandler>> handlers_;
};

class MqttKlv : public ::testing::Test {
 protected:
  explicit MqttKlv(size_t threads = 5, size_t busCapacity = bus::ProviderBus::kQueueCapacity)
      : registry_({{"provider_mqtt_klv", "mqtt broker for VIVevodoz", true, mqttKlv::create,
                    mqttKlv::attributes()}}),
        rt_(options(threads, busCapacity)),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    auto doc = json::parse(R"({"code":"peer","algorithm":"provider_mqtt_klv","index":911})");
    provider_ = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(provider_->Decode(*doc, rt_->log));
    provider_->Init(owner_);
    owner_.add(provider_);
    provider_->Start();
  }
  ~MqttKlv() override { provider_->Stop(); }
  test::TestRuntime::Options options(size_t threads, size_t busCapacity) {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.config.Threads = threads;
    o.busCapacity = busCapacity;
    o.registry = &registry_;
    return o;
  }
  // A subscriber on the bus following parameter temp, channel 0, of equipment `code` on peers.
  std::shared_ptr<bus::VirtualParameter> follower(const std::string& id, const std::string& code) {
    auto vp = bus::VirtualParameter::New(rt_->bus, id, "dev", 5, rt_->log);
    source::Record r;
    r.type = "PROVIDER";
    r.index = 911;
    r.setAttributes({code, "temp", "0", std::nullopt, std::nullopt});
    vp->SetSource(std::move(r));
    return vp;
  }
  bool logged(const std::string& text) {
    for (const auto& r : rt_.logs().records())
      if (r.message.rfind(text, 0) == 0) return true;
    return false;
  }

  test::TempDir dir_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  ChannelOwner owner_;
  std::shared_ptr<equipment::Equipment> provider_;
};

// A project link restarts all equipment in parallel: parameters subscribe and unsubscribe while
// the provider stops. What they asked for must reach the channel once it runs again.
TEST_F(MqttKlv, SubscriptionsThatMeetARestartReachTheChannel) {
  auto room = follower("room", "room");
  auto yard = follower("yard", "yard");
  room->Subscribe();
  yard->Subscribe();
  ASSERT_TRUE(test::eventually(
      [&] { return owner_.follows("+/values/room") && owner_.follows("+/values/yard"); }));

  auto hall = follower("hall", "hall");
  owner_.onUnsubscribe = [&] {
    hall->Subscribe();
    yard->UnSubscribe();
  };
  provider_->Stop();
  EXPECT_FALSE(owner_.follows("+/values/room"));
  provider_->Start();
  ASSERT_TRUE(test::eventually(
      [&] { return owner_.follows("+/values/room") && owner_.follows("+/values/hall"); }));
  EXPECT_FALSE(owner_.follows("+/values/yard"));

  // The streams flow, and what comes after the restart is followed too.
  std::stop_source stop;
  std::thread peer([&] {
    std::this_thread::sleep_for(20ms);
    owner_.deliver("+/values/hall", R"([{"cP":"temp","ch":0,"vL":5,"tD":1}])");
  });
  EXPECT_TRUE(hall->Wait(stop.get_token()));
  peer.join();
  EXPECT_EQ(hall->Result().value, "5");
  auto gate = follower("gate", "gate");
  gate->Subscribe();
  EXPECT_TRUE(test::eventually([&] { return owner_.follows("+/values/gate"); }));

  // The restart gave every stream to the provider once more: one unsubscription still ends it.
  hall->UnSubscribe();
  EXPECT_TRUE(test::eventually([&] { return !owner_.follows("+/values/hall"); }));
}

// Two peer providers of one device follow the same equipment code through its one channel:
// the one that stops gives up only its own handler, and the other goes on receiving.
TEST_F(MqttKlv, TwoProvidersOfOneDeviceFollowOneCodeEachOnItsOwn) {
  auto doc = json::parse(R"({"code":"peer2","algorithm":"provider_mqtt_klv","index":912})");
  auto second = std::make_shared<equipment::Equipment>();
  ASSERT_TRUE(second->Decode(*doc, rt_->log));
  second->Init(owner_);
  owner_.add(second);
  second->Start();
  auto room = follower("room", "room");
  auto other = bus::VirtualParameter::New(rt_->bus, "other", "dev", 6, rt_->log);
  source::Record r;
  r.type = "PROVIDER";
  r.index = 912;
  r.setAttributes({"room", "temp", "0", std::nullopt, std::nullopt});
  other->SetSource(std::move(r));
  room->Subscribe();
  other->Subscribe();
  ASSERT_TRUE(test::eventually([&] { return owner_.follows("+/values/room") == 2; }));
  second->Stop();
  EXPECT_EQ(owner_.follows("+/values/room"), 1u);
  std::stop_source stop;
  std::thread peer([&] {
    std::this_thread::sleep_for(20ms);
    owner_.deliver("+/values/room", R"([{"cP":"temp","ch":0,"vL":7,"tD":1}])");
  });
  EXPECT_TRUE(room->Wait(stop.get_token()));
  peer.join();
  EXPECT_EQ(room->Result().value, "7");
  second->Start();
  EXPECT_TRUE(test::eventually([&] { return owner_.follows("+/values/room") == 2; }));
  second->Stop();
}

// No value-queue worker: the queue holds one message and stays full.
class MqttKlvFullQueue : public MqttKlv {
 protected:
  MqttKlvFullQueue() : MqttKlv(0, 1) {}
};

// A peer floods a value topic while the value queue is full: the network thread never waits,
// the values kept aside are bounded, and no task per message waits for room.
TEST_F(MqttKlvFullQueue, AFloodOfPeerValuesIsBoundedWhileTheQueueIsFull) {
  auto room = follower("room", "room");
  room->Subscribe();
  ASSERT_TRUE(test::eventually([&] { return owner_.follows("+/values/room"); }));
  for (int i = 0; i < 5000; ++i)
    owner_.deliver("+/values/room",
                   R"([{"cP":"temp","ch":0,"vL":)" + std::to_string(i) + R"(,"tD":1}])");
  EXPECT_TRUE(logged("value queue full: the oldest waiting values are dropped"));
  // One drainer waits for room; nothing else is queued or running for these values.
  EXPECT_TRUE(
      test::eventually([&] { return rt_->executor.queued() == 0 && rt_->executor.busy() <= 1; }));
}

}  // namespace
}  // namespace klv
