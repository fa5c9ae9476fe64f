#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus/provider_bus.hpp"
#include "bus/value_backlog.hpp"
#include "platform/crypto.hpp"
#include "support/support.hpp"

namespace klv::bus {
namespace {

using namespace std::chrono_literals;

// A provider played by the test: it records what the bus asks of it.
class TestProvider : public Provider, public RequestCapable {
 public:
  explicit TestProvider(bool requireSlot0 = false) : require_(requireSlot0) {}
  types::Attributes Attributes() const override {
    types::Attributes a;
    a[0] = types::Attribute{"addr", "register address", require_};
    a[1] = types::Attribute{"kind", "register kind", false};
    return a;
  }
  void SendCommand(const source::AttributeList& attr, const Json& command, bool retained) override {
    std::lock_guard lock(mu);
    commands.push_back(command.get<std::string>() + "@" + attr[0].value_or("-") +
                       (retained ? "/r" : ""));
  }
  Status Subscribe(const source::AttributeList& attr) override {
    std::lock_guard lock(mu);
    subscribes.push_back(attr[0].value_or("-"));
    return {};
  }
  void Unsubscribe(const source::AttributeList& attr) override {
    std::lock_guard lock(mu);
    unsubscribes.push_back(attr[0].value_or("-"));
  }
  void Request(const std::vector<uint64_t>&) override {}
  std::pair<int, int> RequestState() override { return {2, 5}; }
  void RequestCancel() override {}

  std::mutex mu;
  std::vector<std::string> commands, subscribes, unsubscribes;

 private:
  bool require_;
};

class PlainProvider : public TestProvider {};

source::Record providerSource(const char* type, int64_t index, std::optional<std::string> a0,
                              std::optional<std::string> a1 = std::nullopt) {
  source::Record r;
  r.type = type;
  r.index = index;
  r.setAttributes({a0, a1, std::nullopt, std::nullopt, std::nullopt});
  return r;
}

class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualParameter> subscriber(const std::string& id, source::Record record,
                                               const std::string& device = "d1") {
    auto vp = VirtualParameter::New(rt_->bus, id, device, 1, rt_->log);
    vp->SetSource(std::move(record));
    return vp;
  }
  void put(const std::string& device, int64_t index, uint64_t hash, std::string value, int64_t t) {
    rt_->bus.Put(Message{device, index, hash, std::move(value), t, nullptr});
  }
  test::TestRuntime rt_;
};

TEST(SubscriptionHash, KeyTextAndAbsentAttributes) {
  EXPECT_EQ(common::Hash("PROVIDER", 3, {std::string("1"), std::string("holding")}),
            crypto::fnv1a64("PROVIDER&3&1#holding###"));
  EXPECT_EQ(common::Hash("PARAMETER", 7, {std::string("temp"), std::string("0")}),
            crypto::fnv1a64("PARAMETER&7&temp#0###"));
  EXPECT_EQ(common::Hash("PROVIDER", -2, {}), crypto::fnv1a64("PROVIDER&-2&####"));
  EXPECT_EQ(common::Hash("PROVIDER", 3, {std::string("1"), std::string("")}),
            common::Hash("PROVIDER", 3, {std::string("1"), std::nullopt}));
  EXPECT_EQ(source::HashOf(providerSource("provider", 3, "1", "holding")),
            crypto::fnv1a64("PROVIDER&3&1#holding###"));
}

TEST_F(BusTest, OneProviderSubscriptionPerStream) {
  auto provider = std::make_shared<TestProvider>();
  rt_->bus.Init("d1", 3, provider);
  auto a = subscriber("a", providerSource("PROVIDER", 3, "1"));
  auto b = subscriber("b", providerSource("provider", 3, "1"));  // any case
  a->Subscribe();
  b->Subscribe();
  EXPECT_EQ(provider->subscribes, std::vector<std::string>{"1"});
  a->UnSubscribe();
  EXPECT_TRUE(provider->unsubscribes.empty());
  b->UnSubscribe();
  EXPECT_EQ(provider->unsubscribes, std::vector<std::string>{"1"});
  EXPECT_EQ(rt_->bus.Clients().streams(), 0u);

  auto blank = subscriber("c", providerSource("BLANK", 3, "1"));
  blank->Subscribe();
  blank->Send(Json("x"));
  EXPECT_EQ(rt_->bus.Clients().streams(), 0u);
  EXPECT_EQ(provider->subscribes.size(), 1u);
  EXPECT_TRUE(provider->commands.empty());
}

TEST_F(BusTest, StreamsBeginWhenTheProviderRegisters) {
  auto vp = subscriber("a", providerSource("PROVIDER", 3, "7"));
  vp->Subscribe();  // no provider yet: entered, waiting
  auto provider = std::make_shared<TestProvider>();
  rt_->bus.Init("d1", 3, provider);
  EXPECT_EQ(provider->subscribes, std::vector<std::string>{"7"});
  // A provider created again receives every live subscription.
  auto again = std::make_shared<TestProvider>();
  rt_->bus.Init("d1", 3, again);
  EXPECT_EQ(again->subscribes, std::vector<std::string>{"7"});

  std::stop_source stop;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    put("d1", 3, source::HashOf(providerSource("PROVIDER", 3, "7")), "42", 1);
  });
  EXPECT_TRUE(vp->Wait(stop.get_token()));
  producer.join();
  EXPECT_EQ(vp->Result().value, "42");
  EXPECT_EQ(vp->Result().time, 1);
}

TEST_F(BusTest, RequiredAttributesRefuseTheSubscription) {
  auto provider = std::make_shared<TestProvider>(true);
  rt_->bus.Init("d1", 4, provider);
  auto vp = subscriber("a", providerSource("PROVIDER", 4, std::nullopt, "x"));
  vp->Subscribe();
  auto warn = rt_.logs().find("Subscribe error");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("error"), "broker 4 required addr attribute");
  EXPECT_EQ(rt_->bus.Clients().streams(), 0u);
  EXPECT_TRUE(provider->subscribes.empty());
}

TEST_F(BusTest, PendingCommandsWaitForTheFirstProviderOfADevice) {
  auto early = subscriber("a", providerSource("PROVIDER", 3, "1"), "d2");
  early->Send(Json("on"));
  EXPECT_EQ(rt_->bus.Brokers().pendingCommands(), 1u);
  auto provider = std::make_shared<TestProvider>();
  rt_->bus.Init("d2", 3, provider);
  EXPECT_EQ(provider->commands, std::vector<std::string>{"on@1"});  // retain false
  EXPECT_EQ(rt_->bus.Brokers().pendingCommands(), 0u);

  auto lost = subscriber("b", providerSource("PROVIDER", 9, "1"), "d2");
  lost->Send(Json("off"));  // the device has providers, none at 9
  EXPECT_EQ(rt_->bus.Brokers().pendingCommands(), 0u);
  EXPECT_EQ(provider->commands.size(), 1u);
}

// A device whose provider never registers (its address does not parse, say) while a flow sends it
// a command every second: the commands kept for it stop at a bound, with one warning, and the
// oldest are the ones delivered once it registers. Other identities keep their own room.
TEST_F(BusTest, PendingCommandsAreBoundedPerProvider) {
  auto& brokers = rt_->bus.Brokers();
  const size_t kMax = Broker::kMaxPending;
  source::AttributeList attr{"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  for (size_t i = 0; i < kMax + 50; ++i)
    brokers.SendCommand("d3", 3, Json(std::to_string(i)), false, attr);
  brokers.SendCommand("d3", 4, Json("other"), false, attr);
  EXPECT_EQ(brokers.pendingCommands(), kMax + 1);
  auto warnings = rt_.logs().find("command dropped: 1000 commands already wait for provider 3");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("globalId"), "d3");
  auto provider = std::make_shared<TestProvider>();
  rt_->bus.Init("d3", 3, provider);
  ASSERT_EQ(provider->commands.size(), kMax);
  EXPECT_EQ(provider->commands.front(), "0@1");
  EXPECT_EQ(provider->commands.back(), std::to_string(kMax - 1) + "@1");
  EXPECT_EQ(brokers.pendingCommands(), 1u);  // index 4's waits for a provider of its own
}

TEST_F(BusTest, DestinationsReplaceTheSourcesOwnAddress) {
  auto p3 = std::make_shared<TestProvider>();
  auto p5 = std::make_shared<TestProvider>();
  rt_->bus.Init("d1", 3, p3);
  rt_->bus.Init("d1", 5, p5);
  auto record = providerSource("PARAMETER", 3, "x");
  source::Ext first{5, {std::string("a"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  source::Ext second{3, {std::string("b"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  record.destination = std::vector<source::Ext>{first, second};
  subscriber("a", record)->Send(Json("go"));
  EXPECT_EQ(p5->commands, std::vector<std::string>{"go@a"});
  EXPECT_EQ(p3->commands, std::vector<std::string>{"go@b"});

  auto none = providerSource("PROVIDER", 3, "x");
  none.destination = std::vector<source::Ext>{};
  subscriber("b", none)->Send(Json("never"));
  EXPECT_EQ(p3->commands.size(), 1u);
}

TEST_F(BusTest, RequestCapabilities) {
  EXPECT_EQ(rt_->bus.Brokers().RequestState("d1", 1), std::make_pair(-1, -1));
  auto p = std::make_shared<TestProvider>();
  rt_->bus.Init("d1", 1, p);
  EXPECT_EQ(rt_->bus.Brokers().RequestState("d1", 1), std::make_pair(2, 5));
  p.reset();  // the equipment is gone: it no longer answers
  EXPECT_EQ(rt_->bus.Brokers().RequestState("d1", 1), std::make_pair(-1, -1));
}

// A subscriber that blocks on the first value it gets.
class Sleeper : public source::Subscriber {
 public:
  std::string GlobalId() const override { return "d1"; }
  std::string Id() const override { return "sleeper"; }
  int64_t Index() const override { return 1; }
  Logger Log() const override { return Logger(); }
  bool Retained() const override { return false; }
  void ReceiveValue(const std::string&, int64_t, const ContextPtr&) override {
    if (first.exchange(false)) std::this_thread::sleep_for(1500ms);
    ++received;
  }
  std::atomic<bool> first{true};
  std::atomic<int> received{0};
};

TEST_F(BusTest, ASlowSubscriberHoldsUpNobody) {
  auto record = providerSource("PROVIDER", 3, "1");
  auto sleeper = std::make_shared<Sleeper>();
  rt_->bus.Clients().Subscribe(sleeper, record);
  auto fast = subscriber("fast", record);
  std::atomic<int> fastCount{0};
  fast->SetReceiveValue([&](const std::string&, int64_t, const ContextPtr&) { ++fastCount; });
  fast->Subscribe();
  uint64_t hash = source::HashOf(record);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) put("d1", 3, hash, std::to_string(i), i + 1);
  ASSERT_TRUE(test::eventually([&] { return fastCount.load() == 200; }, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_TRUE(test::eventually([&] { return sleeper->received.load() == 200; }, 3000ms));

  put("d1", 3, hash + 1, "nobody", 1);  // no subscriber: dropped
  put("d2", 3, hash, "other device", 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fastCount.load(), 200);
}

TEST_F(BusTest, WaitIgnoresEarlierValuesAndEndsWithItsStop) {
  auto record = providerSource("PROVIDER", 2, "1");
  auto vp = subscriber("w", record);
  vp->Subscribe();
  put("d1", 2, source::HashOf(record), "early", 1);
  ASSERT_TRUE(test::eventually([&] { return vp->Result().value == "early"; }));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(vp->Wait(stop.get_token()));
  stopper.join();
}

// A provider that waits in Subscribe for the stream "slow" until the test lets it go, as one that
// waits for its broker's acknowledgement does.
class WaitingProvider : public TestProvider {
 public:
  Status Subscribe(const source::AttributeList& attr) override {
    auto st = TestProvider::Subscribe(attr);
    if (attr[0] == "slow") {
      std::unique_lock lock(mu);
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return st;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::condition_variable cv;
  bool waiting = false;
  bool released = false;
};

// With one shard, every stream shares the waiting stream's lock.
TEST(BusLocks, AProviderWaitingInSubscribeHoldsUpNoOtherStream) {
  test::TestRuntime::Options options;
  options.busShards = 1;
  test::TestRuntime rt(options);
  test::Watchdog watchdog(10s, "a provider's wait holds up the subscription table");
  auto provider = std::make_shared<WaitingProvider>();
  rt->bus.Init("d1", 3, provider);
  auto make = [&](const char* id, const char* addr) {
    auto vp = VirtualParameter::New(rt->bus, id, "d1", 1, rt->log);
    vp->SetSource(providerSource("PROVIDER", 3, addr));
    return vp;
  };
  auto slow = make("a", "slow");
  auto fast = make("b", "fast");
  std::thread subscriber([&] { slow->Subscribe(); });
  {
    std::unique_lock lock(provider->mu);
    provider->cv.wait(lock, [&] { return provider->waiting; });
  }
  fast->Subscribe();
  std::stop_source stop;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    rt->bus.Put(
        Message{"d1", 3, source::HashOf(providerSource("PROVIDER", 3, "fast")), "7", 1, nullptr});
  });
  EXPECT_TRUE(fast->Wait(stop.get_token()));
  producer.join();
  EXPECT_EQ(fast->Result().value, "7");
  // The waiting stream's only subscriber leaves meanwhile: the provider hears it after the
  // subscription it is still busy with, never before.
  slow->UnSubscribe();
  {
    std::lock_guard lock(provider->mu);
    EXPECT_TRUE(provider->unsubscribes.empty());
  }
  provider->release();
  subscriber.join();
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->subscribes, (std::vector<std::string>{"slow", "fast"}));
  EXPECT_EQ(provider->unsubscribes, std::vector<std::string>{"slow"});
  EXPECT_EQ(rt->bus.Clients().streams(), 1u);
}

// A producer that must not wait meets a full value queue that nobody empties: the values kept
// aside stay within their bound (the oldest go), and a stop ends the drainer's wait for room.
TEST(ValueBacklogTest, BoundedAndNeverWaits) {
  test::TestRuntime::Options options;
  options.config.Threads = 0;
  options.busCapacity = 2;
  test::TestRuntime rt(options);
  ValueBacklog backlog(rt->bus, rt->executor, 3);
  backlog.start(rt->log);
  std::vector<Message> values;
  for (int i = 0; i < 6; ++i) values.push_back(Message{"d1", 1, 7, std::to_string(i), i, nullptr});
  backlog.offer(std::move(values));
  EXPECT_EQ(rt->bus.queueDepth(), 2u);
  EXPECT_EQ(backlog.dropped(), 1u);
  bool warned = false;
  for (const auto& r : rt.logs().records())
    warned |= r.message == "value queue full: the oldest waiting values are dropped";
  EXPECT_TRUE(warned);
  backlog.stop();
  EXPECT_EQ(backlog.waiting(), 0u);
  // Stopped: what the queue does not take is dropped at once.
  backlog.offer({Message{"d1", 1, 7, "x", 9, nullptr}});
  EXPECT_EQ(backlog.dropped(), 2u);
}

}  // namespace
}  // namespace klv::bus
