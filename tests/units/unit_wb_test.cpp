// The controller unit against a real mosquitto: the virtual device it shows, its pings, and the
// reboot button and link field.
#include "units/unit_wb/unit_wb.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "support/broker.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Both functions take the same millisecond count: utcText writes a readable text ending in " UTC",
// and utcStamp writes a stamp with a 'T' and no zone.
TEST(UnitWBTimes, AreWrittenInUtc) {
  EXPECT_EQ(unitWB::utcText(1740824430000), "2025-03-01 10:20:30 UTC");
  EXPECT_EQ(unitWB::utcStamp(1740824430000), "2025-03-01T10:20:30");
}

// A device stand-in that also records links.
class LinkingOwner : public test::FakeOwner {
 public:
  using FakeOwner::FakeOwner;
  // The url is recorded under mu, and the lock is released before the wait, so a test can read
  // links while hold keeps this call, and the loader calling it, busy.
  void LoadConfigOnLink(const std::string& url) override {
    {
      std::lock_guard lock(mu);
      links.push_back(url);
    }
    while (hold.load()) std::this_thread::sleep_for(1ms);  // a producer that answers late
  }
  std::mutex mu;
  std::vector<std::string> links;
  std::atomic<bool> hold{false};
};

// Fixture with a broker and a client named "controller" subscribed to /devices/#. The handler
// stores the last payload and a count for each topic it receives.
class UnitWB : public ::testing::Test {
 protected:
  // rt_ is built from options(), which reads dir_ and registry_; both are declared above rt_, so
  // they are built first.
  UnitWB()
      : registry_({{"unitWB", "unit wirenboard", false, unitWB::create}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    mqtt::Options o;
    o.url = broker_.url();
    o.clientId = "controller";
    o.retainedHandler = [this](const std::string& topic, const std::string& payload, bool) {
      std::lock_guard lock(mu_);
      seen_[topic] = payload;
      ++count_[topic];
    };
    controller_ = *mqtt::Client::create(rt_->mqtt, o);
    EXPECT_TRUE(controller_->Connect()->wait(5s));
    EXPECT_TRUE(controller_->Subscribe("/devices/#", 0, nullptr)->wait(5s));
  }
  // The unit stops before the client closes and before the members it uses are destroyed.
  ~UnitWB() override {
    if (unit_) unit_->Stop();
    controller_->close();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    return o;
  }
  // variables is a raw JSON fragment placed inside the document's variables object, with index 6.
  void start(const std::string& variables) {
    auto doc = json::parse(R"({"code":"wb","algorithm":"unitWB","index":6,"variables":{)" +
                           variables + "}}");
    ASSERT_TRUE(doc) << doc.message();
    unit_ = std::make_shared<equipment::Equipment>();
    ASSERT_TRUE(unit_->Decode(*doc, rt_->log));
    unit_->Init(owner_);
    owner_.add(unit_);
    unit_->Start();
  }
  std::optional<std::string> seen(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(topic);
    return it == seen_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // operator[] inserts zero for a topic not yet seen, so count returns 0 rather than failing.
  int count(const std::string& topic) {
    std::lock_guard lock(mu_);
    return count_[topic];
  }

  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  LinkingOwner owner_;
  std::shared_ptr<mqtt::Client> controller_;
  std::shared_ptr<equipment::Equipment> unit_;
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
  std::map<std::string, int> count_;
};

TEST_F(UnitWB, ShowsTheVirtualDeviceAndPings) {
  start(R"("url":{"name":"url","type":"string","value":")" + broker_.url() +
        R"("},"command":{"name":"command","type":"string","value":"set"},)"
        R"("pingPeriod":{"name":"pingPeriod","type":"number","value":1})");
  // The command topic is emptied and hidden, so the engine publishes on the exact topics.
  EXPECT_EQ(unit_->Variable("command")->text(), "");
  // With pingPeriod 1, two more pings are expected within 5 s. The newcomer subscribes to the meta
  // topics only and must receive at least three retained messages.
  EXPECT_TRUE(unit_->Variable("command")->hide);
  ASSERT_TRUE(
      test::eventually([&] { return seen("/devices/dev/controls/link/meta").has_value(); }));
  EXPECT_EQ(seen("/devices/dev/meta/name"), "dev (KLV device)");
  EXPECT_EQ(seen("/devices/dev/meta/driver"), "wb-klv");
  EXPECT_EQ(seen("/devices/dev/controls/start_date/meta"),
            R"({"order":1,"readonly":true,"type":"text","title":{"ru":"Start date"}})");
  EXPECT_EQ(seen("/devices/dev/controls/reboot/meta"),
            R"({"order":3,"readonly":false,"type":"pushbutton","title":{"ru":"reboot device"}})");
  EXPECT_NE(seen("/devices/dev/controls/start_date")->find(" UTC"), std::string::npos);
  // A ping every second.
  int pings = count("/devices/dev/controls/last_ping");
  EXPECT_TRUE(
      test::eventually([&] { return count("/devices/dev/controls/last_ping") >= pings + 2; }, 5s));
  // All of it is retained: a newcomer sees the device at once.
  mqtt::Options o;
  o.url = broker_.url();
  o.clientId = "newcomer";
  std::atomic<int> retained{0};
  o.retainedHandler = [&](const std::string&, const std::string&, bool r) {
    if (r) ++retained;
  };
  auto later = *mqtt::Client::create(rt_->mqtt, o);
  ASSERT_TRUE(later->Connect()->wait(5s));
  ASSERT_TRUE(later->Subscribe("/devices/dev/meta/#", 0, nullptr)->wait(5s));
  EXPECT_TRUE(test::eventually([&] { return retained.load() >= 3; }));
  later->close();
}

TEST_F(UnitWB, TheButtonAndTheLinkField) {
  start(R"("url":{"name":"url","type":"string","value":")" + broker_.url() + R"("})");
  ASSERT_TRUE(
      test::eventually([&] { return seen("/devices/dev/controls/link/meta").has_value(); }));
  std::this_thread::sleep_for(200ms);  // the followers subscribe in tasks
  // 3 does nothing; 1 hands the device to the restart queue.
  controller_->Publish("/devices/dev/controls/reboot/on", "3", 0, false);
  controller_->Publish("/devices/dev/controls/reboot/on", "1", 0, false);
  auto taken = rt_->reboot.receive(std::stop_token());
  EXPECT_EQ(taken, "dev");
  bool logged = false;
  for (const auto& r : rt_.logs().records())
    logged |= r.message.rfind("WB stop/restart program at ", 0) == 0;
  EXPECT_TRUE(logged);
  std::atomic<int> exitCode{0};
  rt_->requestExit = [&](int code) { exitCode = code; };
  // "2" must call requestExit with code 10. requestExit is cleared at the end because it captures
  // the local exitCode.
  controller_->Publish("/devices/dev/controls/reboot/on", "2", 0, false);
  EXPECT_TRUE(test::eventually([&] { return exitCode.load() == 10; }));
  controller_->Publish("/devices/dev/controls/link/on", "https://producer.example/link/42", 0,
                       false);
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(owner_.mu);
    return owner_.links == std::vector<std::string>{"https://producer.example/link/42"};
  }));
  rt_->requestExit = nullptr;
}

TEST_F(UnitWB, ThePingPeriodIsTheOneWrittenUnlessUnusable) {
  struct Case {
    const char* period;
    std::chrono::seconds first;  // the first ping after the start
  } cases[] = {{"600", 600s}, {"0", 5s}, {"-2", 5s}};
  // Each case has its own runtime on a manual clock but shares the broker, so counts are compared
  // with values read before each step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    ManualClock clock;
    auto o = options();
    o.clock = &clock;
    test::TestRuntime rt(o);
    LinkingOwner owner(*rt, (dir_ / "dev.globalid").string());
    auto unit = std::make_shared<equipment::Equipment>();
    ASSERT_TRUE(unit->Decode(
        *json::parse(R"({"code":"wb","algorithm":"unitWB","index":6,"variables":{)"
                     R"("url":{"name":"url","type":"string","value":")" +
                     broker_.url() +
                     R"("},"pingPeriod":{"name":"pingPeriod","type":"number","value":)" + c.period +
                     "}}}"),
        rt->log));
    unit->Init(owner);
    owner.add(unit);
    int before = count("/devices/dev/controls/link/meta");
    unit->Start();
    ASSERT_TRUE(
        test::eventually([&] { return count("/devices/dev/controls/link/meta") > before; }));
    EXPECT_EQ(unit->Variable("pingPeriod")->value, json::parse(c.period).value());
    int pings = count("/devices/dev/controls/last_ping");
    // One second short of the first ping, with 200 ms of real time to show no ping is sent; the
    // next second must bring one.
    clock.advance(c.first - 1s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count("/devices/dev/controls/last_ping"), pings);
    clock.advance(1s);
    EXPECT_TRUE(test::eventually([&] { return count("/devices/dev/controls/last_ping") > pings; }));
    unit->Stop();
    unit->Destroy();
  }
}

TEST_F(UnitWB, AnEmptyUrlIsTheLocalBroker) {
  // An empty url becomes the local broker address, and the missing pingPeriod becomes 5.
  start(R"("url":{"name":"url","type":"string","value":""})");
  EXPECT_EQ(unit_->Variable("url")->text(), "mqtt://127.0.0.1:1883");
  EXPECT_EQ(unit_->Variable("pingPeriod")->value, 5);
}

// A controller whose button is pressed again and again while the loader is busy, and whose link
// field changes while a slow producer answers: one waiting task each, never one per press, and
// the last link given is the one loaded after the one under way.
TEST_F(UnitWB, PressesAndLinksWhileOneIsUnderWayHoldOneTaskEach) {
  start(R"("url":{"name":"url","type":"string","value":")" + broker_.url() + R"("})");
  ASSERT_TRUE(
      test::eventually([&] { return seen("/devices/dev/controls/link/meta").has_value(); }));
  std::this_thread::sleep_for(200ms);  // the followers subscribe in tasks
  const size_t threadsBefore = rt_->executor.threadCount();
  // With hold set, the first link load blocks while 200 presses and 200 links arrive.
  owner_.hold = true;
  for (int i = 0; i < 200; ++i) {
    controller_->Publish("/devices/dev/controls/reboot/on", "1", 0, false);
    controller_->Publish("/devices/dev/controls/link/on", "https://p.example/" + std::to_string(i),
                         0, false);
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(owner_.mu);
    return !owner_.links.empty();
  }));
  std::this_thread::sleep_for(300ms);  // every press has arrived
  // At most two more executor threads: one waiting task each for presses and links, not one per
  // message.
  EXPECT_LE(rt_->executor.threadCount(), threadsBefore + 2);
  EXPECT_EQ(rt_->reboot.receive(std::stop_token()), "dev");
  std::stop_source none;
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    none.request_stop();
  });
  // receive gives nothing once the stop is requested 200 ms later, so the 200 presses queued one
  // restart.
  EXPECT_FALSE(rt_->reboot.receive(none.get_token()));  // the presses asked for one restart
  later.join();
  owner_.hold = false;
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(owner_.mu);
    return owner_.links.size() == 2 && owner_.links.back() == "https://p.example/199";
  })) << owner_.links.size();
}

}  // namespace
}  // namespace klv
