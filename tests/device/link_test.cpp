// Project link, reboot, detach and publish-now through a real broker and a producer played by
// the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "device/request_queue.hpp"
#include "platform/http_server.hpp"
#include "platform/redact.hpp"
#include "rpc/cipher.hpp"
#include "rpc_client.hpp"
#include "support/broker.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LinkTest : public ::testing::Test {
 protected:
  // registry_ is declared before rt_, so it is already built from device::algorithms() when the
  // runtime options take it by reference here.
  LinkTest() : registry_(device::algorithms()) {
    rt_ = std::make_unique<test::TestRuntime>(
        test::TestRuntime::Options::forDirectory(dir_.str(), registry_));
    fs::create_directories(deviceDir());
    // The handler runs on the server's thread. It counts each request, records its method and
    // returns whatever answer_ holds at that moment, so a test can reassign answer_ between loads
    // to play a different producer.
    producer_.route("/", [this](const HttpServerRequest& r) {
      ++posts_;
      lastMethod_ = r.method;
      return HttpServerResponse{200, answer_, "application/json"};
    });
    // Binding port 0 lets the system pick a free port; linkUrl() builds its address from the one
    // chosen.
    port_ = *producer_.listen("127.0.0.1", 0);
    // The default producer answer names project proj-7, key k7, location loc/, src prod and the
    // test's own broker with empty login and password.
    answer_ =
        R"({"result":{"projectId":"proj-7","globalKey":"k7","location":"loc/","src":"prod","broker":{"url":")" +
        broker_.url() + R"(","login":"","pwd":""}}})";
  }
  // Teardown order: the client's broker connection goes first, then every started device is
  // stopped before it is destroyed, and then the producer. broker_ and dir_ are destroyed
  // afterwards, in reverse declaration order.
  ~LinkTest() override {
    client_.reset();
    for (auto& d : devices_) {
      d->Stop();
      d->Destroy();
    }
    producer_.stop();
  }
  fs::path deviceDir() { return dir_ / "d1.globalid"; }
  // The token value abc=x holds an '=', and SetLinkAndFailures searches every log record for this
  // raw text.
  std::string linkUrl() {
    return "http://127.0.0.1:" + std::to_string(port_) + "/link?token=abc=x";
  }
  // Devices kept in devices_ are stopped and destroyed by the destructor, so tests never do that
  // themselves.
  device::DevicePtr start() {
    auto d = device::Device::New(rt_->get(), "d1", deviceDir().string());
    EXPECT_TRUE(d->Init());
    devices_.push_back(d);
    return d;
  }
  // The client is created on first use, so tests that never call client() open no extra broker
  // connection.
  test::RpcClient& client() {
    if (!client_) client_ = std::make_unique<test::RpcClient>(rt_->get(), broker_.url());
    return *client_;
  }

  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  HttpServer producer_;
  int port_ = 0;
  std::string answer_;
  // posts_ is atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> posts_{0};
  std::string lastMethod_;
  std::vector<device::DevicePtr> devices_;
  std::unique_ptr<test::RpcClient> client_;
};

TEST_F(LinkTest, LinkFileJoinsTheProject) {
  // The client follows the producer's link topic before the device starts, so the link message is
  // not missed.
  client().follow("/prod/link");
  test::writeFile(deviceDir() / "link.txt", linkUrl() + "\r\n");
  auto d = start();
  // Ten seconds covers the HTTP call to the producer plus a new connection to the broker named in
  // its answer.
  ASSERT_TRUE(test::eventually([&] { return d->Channel() && d->Channel()->IsConnected(); }, 10s));
  EXPECT_EQ(lastMethod_, "POST");
  EXPECT_EQ(d->ProjectID(), "proj-7");
  EXPECT_EQ(d->Location(), "loc/");
  auto reply = client().message("/prod/link");
  ASSERT_TRUE(reply);
  // id abc comes from the link's token and dst from the project id in the producer's answer.
  EXPECT_EQ(*reply, R"({"id":"abc","info":"link","src":"d1","dst":"proj-7"})");
  // provider.json now holds the project's broker, enciphered with the device key.
  auto stored = rpc::KeyDecrypt(d->Key(), test::readFile(deviceDir() / "provider.json"));
  EXPECT_NE(stored.find("proj-7"), std::string::npos);

  // Replies are enciphered with the project's key.
  ASSERT_TRUE(client().waitForAnswer("/loc/d1/rpc"));
  auto ping = client().call("/loc/d1/rpc", "klv.service.ping", test::RpcClient::withExp());
  ASSERT_TRUE(ping);
  ASSERT_TRUE((*ping)["result"].is_string());
  // The key used to decipher is the globalKey k7 from the producer's answer.
  EXPECT_NE(rpc::KeyDecrypt("k7", (*ping)["result"].get<std::string>()).find("pong"),
            std::string::npos);

  // The same link with other line endings is not a new link.
  int before = posts_.load();
  test::writeFile(deviceDir() / "link.txt", linkUrl() + "\n");
  // Six seconds gives the device time to see the rewritten file; an unchanged post count shows
  // that the CRLF and LF forms count as one link.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(posts_.load(), before);
}

TEST_F(LinkTest, AProducersSrcIsAnsweredOnlyAsATopicPath) {
  // Cut at its NUL, the producer's src would reach "/prod" and everything under it.
  answer_ =
      R"({"result":{"projectId":"proj-7","globalKey":"k7","location":"loc/","src":"prod\u0000x","broker":{"url":")" +
      broker_.url() + R"(","login":"","pwd":""}}})";
  client().follow("/prod");
  client().follow("/prod/#");
  test::writeFile(deviceDir() / "link.txt", linkUrl());
  auto d = start();
  ASSERT_TRUE(test::eventually(
      [&] {
        // Instead of publishing, the device logs an error that names the link in its redacted
        // form.
        return rt_->logs().contains(LogLevel::error,
                                    "error publish link to producer " + redactSecrets(linkUrl()));
      },
      10s));
  // The project is still joined even though the publish to the producer was refused.
  EXPECT_EQ(d->ProjectID(), "proj-7");
  EXPECT_TRUE(client().received().empty());
}

TEST_F(LinkTest, SetLinkAndFailures) {
  // A pre-seeded provider.json puts the device on the test broker at site/ without any link.
  test::writeFile(deviceDir() / "provider.json",
                  R"({"type":"MQTT","location":"site/","url":")" + broker_.url() + R"("})");
  auto d = start();
  ASSERT_TRUE(test::eventually([&] { return d->Channel()->IsConnected(); }));
  ASSERT_TRUE(client().waitForAnswer("/site/d1/rpc"));
  auto missing = client().call("/site/d1/rpc", "klv.set.link", test::RpcClient::withExp());
  ASSERT_TRUE(missing);
  // klv.set.link without a link parameter is refused with code 4000.
  EXPECT_EQ((*missing)["error"]["code"], 4000);
  Json params = test::RpcClient::withExp();
  params["link"] = linkUrl();
  auto reply = client().call("/site/d1/rpc", "klv.set.link", params);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["result"], true);
  EXPECT_TRUE((*reply)["result"].contains("exp"));
  ASSERT_TRUE(test::eventually(
      [&] { return d->ProjectID() == "proj-7" && d->Channel()->IsConnected(); }, 10s));
  // A link given by RPC is not written to link.txt.
  EXPECT_FALSE(fs::exists(deviceDir() / "link.txt"));

  // A producer that answers garbage, or without a broker. A load asked for while the last one
  // is still finishing runs right after it, so each outcome is waited for.
  answer_ = "not json";
  d->LoadConfigOnLink(linkUrl());
  // The link's token is a credential: the log names the link with it masked.
  EXPECT_TRUE(test::eventually([&] {
    return rt_->logs().contains(
        LogLevel::error, "error unmarshal config on producer " + redactSecrets(linkUrl()));
  }));
  for (const auto& r : rt_->logs().records())
    EXPECT_EQ(r.message.find("abc=x"), std::string::npos) << r.message;
  // An unparseable answer leaves the current channel in place.
  EXPECT_TRUE(d->Channel());
  // A null answer is an answer without a broker.
  answer_ = "null";
  d->LoadConfigOnLink(linkUrl());
  EXPECT_TRUE(test::eventually(
      [&] { return rt_->logs().find("no provider on producer").size() == 1u; }));
  // An answer without a broker drops the channel.
  EXPECT_FALSE(d->Channel());
  answer_ = R"({"result":{"projectId":"p","globalKey":""}})";
  d->LoadConfigOnLink(linkUrl());
  EXPECT_TRUE(test::eventually(
      [&] { return rt_->logs().find("no provider on producer").size() == 2u; }));
  EXPECT_FALSE(d->Channel());
  // An empty link fails at loading, before any producer answer is read.
  d->LoadConfigOnLink("");
  EXPECT_TRUE(test::eventually(
      [&] { return rt_->logs().contains(LogLevel::error, "error load config on producer "); }));
}

TEST_F(LinkTest, RebootDetachAndPublishNow) {
  test::writeFile(deviceDir() / "provider.json",
                  R"({"type":"MQTT","location":"site/","url":")" + broker_.url() + R"("})");
  // Two equipment files, boiler at index 1 and pump at index 2, both using the monitor algorithm.
  test::writeFile(
      deviceDir() / "0001.json",
      R"({"code":"boiler","algorithm":"monitor","index":1,"parameters":[{"name":"t","enable":true}]})");
  test::writeFile(
      deviceDir() / "0002.json",
      R"({"code":"pump","algorithm":"monitor","index":2,"parameters":[{"name":"t","enable":true}]})");
  auto d = start();
  ASSERT_TRUE(test::eventually([&] { return d->Channel()->IsConnected(); }));
  ASSERT_TRUE(client().waitForAnswer("/site/d1/rpc"));
  client().follow("/site/d1/values/#");

  Json publish = test::RpcClient::withExp();
  publish["code"] = "pump";
  ASSERT_TRUE(client().call("/site/d1/rpc", "klv.service.publishnow", publish));
  EXPECT_TRUE(client().message("/site/d1/values/pump"));
  // publishnow with code pump publishes only pump's values and nothing for boiler.
  EXPECT_EQ(client().count("/site/d1/values/boiler"), 0u);

  Json reboot = test::RpcClient::withExp();
  reboot["delay"] = 0;
  auto rebooted = client().call("/site/d1/rpc", "klv.service.reboot", reboot);
  ASSERT_TRUE(rebooted);
  EXPECT_TRUE((*rebooted)["error"].is_null());
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  // receive blocks until the device hands its id to the loader; the stop source is never
  // triggered, so only a reboot ends the wait.
  auto id = rt_->get().reboot.receive(stop.get_token());
  EXPECT_EQ(id, "d1");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);  // delay 0 waits one second

  std::atomic<int> exitCode{-1};
  rt_->get().requestExit = [&](int code) { exitCode = code; };
  Json hard = test::RpcClient::withExp();
  hard["hard_reset"] = true;
  ASSERT_TRUE(client().call("/site/d1/rpc", "klv.service.reboot", hard));
  EXPECT_TRUE(test::eventually([&] { return exitCode.load() == 10; }, 3s));
  Json bad = test::RpcClient::withExp();
  bad["delay"] = "soon";
  auto refused = client().call("/site/d1/rpc", "klv.service.reboot", bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], 4000);

  auto detached =
      client().call("/site/d1/rpc", "klv.device.detach", test::RpcClient::withExp(), 1500ms);
  EXPECT_FALSE(detached);  // no reply: the channel is gone
  EXPECT_FALSE(d->Channel());
  EXPECT_FALSE(fs::exists(deviceDir() / "provider.json"));
  // After detach, equipment codes become the file names: index 1 reads "0001", and 0002.json is
  // rewritten with code "0002".
  EXPECT_EQ(d->EquipmentById(1)->Code(), "0001");
  EXPECT_NE(test::readFile(deviceDir() / "0002.json").find(R"("code":"0002")"), std::string::npos);
  // The hook captures the local exitCode by reference, so it is cleared before that variable goes
  // out of scope.
  rt_->get().requestExit = nullptr;
}

// A queue is full at its count or at its bytes, whichever comes first; it refuses more and says
// when there is room again.
TEST(RequestQueue, AFullQueueRefusesAndReportsRoomAgain) {
  struct Bound {
    size_t count;
    size_t bytes;
    std::string big;  // the payload of the third request
  };
  // The first bound fills at a count of two ("b" and "c"); the second fills at bytes, since the
  // 10-byte "0123456789" on top of the two queued payloads passes 10.
  for (const auto& [count, bytes, big] : {Bound{2, 1 << 20, "d"}, Bound{100, 10, "0123456789"}}) {
    Executor executor;
    std::mutex gate;
    // The test holds gate, so the worker blocks inside the handler on the first entry until
    // hold.unlock().
    std::unique_lock hold(gate);
    std::atomic<int> processed{0}, room{0};
    device::RequestQueue queue(
        executor, count, bytes, 1,
        [&](device::RequestQueue::Entry&) {
          std::lock_guard pass(gate);
          ++processed;
        },
        [&] { ++room; });
    ASSERT_TRUE(queue.tryPush({"a", "t"}));  // taken by the worker, which waits
    // A size of zero shows the worker has taken "a" out, so "b" and "c" fill the queue from empty.
    ASSERT_TRUE(test::eventually([&] { return queue.size() == 0; }));
    ASSERT_TRUE(queue.tryPush({"b", "t"}));
    ASSERT_TRUE(queue.tryPush({"c", "t"}));
    EXPECT_FALSE(queue.tryPush({big, "t"}));  // full
    hold.unlock();
    EXPECT_TRUE(test::eventually([&] { return processed.load() == 3; }));
    // The room callback fires exactly once after the refused push, as the queue drains.
    EXPECT_EQ(room.load(), 1);
    // An entry larger than the byte bound still enters an empty queue.
    EXPECT_TRUE(queue.tryPush({std::string(bytes + 1, 'x'), "t"}));
    EXPECT_TRUE(test::eventually([&] { return processed.load() == 4; }));
    queue.stop();
    // After stop, every push is refused.
    EXPECT_FALSE(queue.tryPush({"e", "t"}));
  }
}

}  // namespace
}  // namespace klv
