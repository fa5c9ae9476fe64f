#include "platform/mqtt.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ws_tunnel.hpp"
#include "support/broker.hpp"
#include "support/support.hpp"
#include "support/ws_relay.hpp"

namespace klv::mqtt {
namespace {

using namespace std::chrono_literals;

class MqttTest : public ::testing::Test {
 protected:
  MqttTest() : timers_(clock_, executor_), loop_(executor_, timers_, Logger()) {}

  std::shared_ptr<Client> client(Options o) {
    auto c = Client::create(loop_, std::move(o));
    EXPECT_TRUE(c) << c.message();
    clients_.push_back(*c);
    return *c;
  }
  Options options(const std::string& url, const std::string& id) {
    Options o;
    o.url = url;
    o.clientId = id;
    o.keepAliveSeconds = 5;
    o.maxReconnectInterval = 1000ms;
    return o;
  }
  ~MqttTest() override {
    for (auto& c : clients_) c->close();
  }

  SystemClock clock_;
  Executor executor_;
  TimerService timers_;
  Loop loop_;
  std::vector<std::shared_ptr<Client>> clients_;
};

struct Inbox {
  std::mutex mu;
  std::vector<std::string> got;
  MessageHandler handler(const std::string& tag) {
    return [this, tag](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu);
      got.push_back(tag + " " + topic + " " + payload);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return got;
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(MqttUrl, Schemes) {
  auto plain = parseUrl("tcp://broker:1884");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "broker");
  EXPECT_EQ(plain->port, 1884);
  EXPECT_EQ(parseUrl("mqtt://broker")->port, 1883);
  EXPECT_TRUE(parseUrl("ssl://b")->tls);
  EXPECT_EQ(parseUrl("mqtts://b")->port, 8883);
  EXPECT_TRUE(parseUrl("tls://[::1]:9000")->tls);
  EXPECT_EQ(parseUrl("tls://[::1]:9000")->host, "::1");
  auto ws = parseUrl("ws://broker:8080/mqtt");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->websocket);
  EXPECT_FALSE(ws->tls);
  EXPECT_EQ(ws->port, 8080);
  EXPECT_EQ(ws->path, "/mqtt");
  auto wss = parseUrl("wss://broker");
  EXPECT_TRUE(wss->websocket && wss->tls);
  EXPECT_EQ(wss->port, 443);
  EXPECT_EQ(wss->path, "/");
  EXPECT_FALSE(parseUrl("http://x"));
  EXPECT_FALSE(parseUrl("tcp://:1883"));
  EXPECT_FALSE(parseUrl("tcp://host:99999"));
}

TEST_F(MqttTest, PublishesAndRoutesMessagesByFilter) {
  test::Broker broker;
  Inbox inbox;
  auto o = options(broker.url(), "receiver");
  o.defaultHandler = inbox.handler("default");
  auto rx = client(o);
  ASSERT_TRUE(rx->Connect()->wait(5s));
  ASSERT_TRUE(rx->IsConnected());
  ASSERT_TRUE(rx->Subscribe("/site/+/rpc", 0, nullptr)->wait(5s));
  ASSERT_TRUE(rx->Subscribe("/site/d1/values/#", 0, inbox.handler("values"))->wait(5s));

  auto tx = client(options(broker.url(), "sender"));
  ASSERT_TRUE(tx->Connect()->wait(5s));
  auto done = tx->Publish("/site/d1/rpc", "{\"id\":1}", 0, false);
  ASSERT_TRUE(done->wait(5s));
  EXPECT_TRUE(done->status());
  tx->Publish("/site/d1/values/0001", "[1]", 0, false);
  tx->Publish("/elsewhere", "x", 0, false);
  ASSERT_TRUE(test::eventually([&] { return inbox.size() == 2; }));
  auto got = inbox.taken();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"default /site/d1/rpc {\"id\":1}",
                                           "values /site/d1/values/0001 [1]"}));
  ASSERT_TRUE(rx->Unsubscribe("/site/d1/values/#")->wait(5s));
  tx->Publish("/site/d1/values/0001", "[2]", 0, false)->wait(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.size(), 2u);
}

TEST_F(MqttTest, TopicsWithANulAreRefusedNotCutShort) {
  test::Broker broker;
  Inbox inbox;
  auto rx = client(options(broker.url(), "receiver"));
  ASSERT_TRUE(rx->Connect()->wait(5s));
  ASSERT_TRUE(rx->Subscribe("/victim/#", 0, inbox.handler("victim"))->wait(5s));
  ASSERT_TRUE(rx->Subscribe("/victim", 0, inbox.handler("victim"))->wait(5s));
  auto tx = client(options(broker.url(), "sender"));
  ASSERT_TRUE(tx->Connect()->wait(5s));

  // Cut at the NUL, each would be a topic of its own: "/victim", or the filter "/victim/#".
  const std::string published("/victim\0x/resp", 14);
  auto sent = tx->Publish(published, "forged", 0, false);
  ASSERT_TRUE(sent->wait(5s));
  EXPECT_FALSE(sent->status());
  const std::string filter("/victim/#\0/own", 14);
  auto subscribed = tx->Subscribe(filter, 0, inbox.handler("sender"));
  ASSERT_TRUE(subscribed->wait(5s));
  EXPECT_FALSE(subscribed->status());
  auto unsubscribed = tx->Unsubscribe(filter);
  ASSERT_TRUE(unsubscribed->wait(5s));
  EXPECT_FALSE(unsubscribed->status());

  // A message sent after them is the only one either side gets.
  ASSERT_TRUE(tx->Publish("/victim/last", "last", 0, false)->wait(5s));
  ASSERT_TRUE(test::eventually([&] { return inbox.size() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.taken(), std::vector<std::string>{"victim /victim/last last"});
}

TEST_F(MqttTest, FirstConnectFailsWithoutRetry) {
  int port = test::freePort();
  std::atomic<int> reconnecting{0};
  auto o = options("tcp://127.0.0.1:" + std::to_string(port), "lonely");
  o.onReconnecting = [&] { ++reconnecting; };
  auto c = client(o);
  auto done = c->Connect();
  ASSERT_TRUE(done->wait(5s));
  EXPECT_FALSE(done->status());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reconnecting.load(), 0);
  EXPECT_FALSE(c->IsConnected());
  // Operations while disconnected complete at once with an error.
  EXPECT_FALSE(c->Publish("/x", "y", 0, false)->status());
}

TEST_F(MqttTest, ReconnectsAfterTheBrokerRestarts) {
  test::Broker broker;
  std::atomic<int> connects{0}, lost{0}, reconnecting{0};
  auto o = options(broker.url(), "survivor");
  o.onConnect = [&] { ++connects; };
  o.onConnectionLost = [&](const std::string&) { ++lost; };
  o.onReconnecting = [&] { ++reconnecting; };
  auto c = client(o);
  ASSERT_TRUE(c->Connect()->wait(5s));
  ASSERT_TRUE(test::eventually([&] { return connects.load() == 1; }));
  broker.stop();
  ASSERT_TRUE(test::eventually([&] { return lost.load() == 1; }));
  EXPECT_FALSE(c->IsConnected());
  std::this_thread::sleep_for(1500ms);
  broker.start();
  ASSERT_TRUE(test::eventually([&] { return connects.load() == 2; }, 10s));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_GE(reconnecting.load(), 1);
}

// A broker that stops answering but keeps the connection open: an unanswered ping ends the
// connection after the keep-alive plus the ping time-out (libmosquitto alone waits a second
// whole keep-alive).
TEST_F(MqttTest, AnUnansweredPingEndsTheConnection) {
  test::Broker broker;
  std::atomic<bool> lost{false};
  auto o = options(broker.url(), "pinger");
  o.pingTimeout = 1s;
  o.onConnectionLost = [&](const std::string&) { lost = true; };
  auto c = client(o);
  ASSERT_TRUE(c->Connect()->wait(5s));
  auto frozen = std::chrono::steady_clock::now();
  broker.pause();
  ASSERT_TRUE(test::eventually([&] { return lost.load(); }, 15s));
  auto after = std::chrono::steady_clock::now() - frozen;
  broker.resume();
  EXPECT_GE(after, 5s);
  EXPECT_LT(after, 9s);  // keep-alive 5 s + ping time-out 1 s + the once-a-second check
}

// A write that cannot move (the broker reads nothing) ends the connection after the write
// time-out, long before any keep-alive would notice.
TEST_F(MqttTest, AWriteThatCannotMoveEndsTheConnection) {
  test::Broker broker;
  std::atomic<bool> lost{false};
  auto o = options(broker.url(), "writer");
  o.keepAliveSeconds = 60;
  o.writeTimeout = 1s;
  o.onConnectionLost = [&](const std::string&) { lost = true; };
  auto c = client(o);
  ASSERT_TRUE(c->Connect()->wait(5s));
  broker.pause();
  std::string big(4 << 20, 'x');
  for (int i = 0; i < 16 && c->IsConnected(); ++i) c->Publish("/big", big, 0, false);
  EXPECT_TRUE(test::eventually([&] { return lost.load(); }, 10s));
  broker.resume();
}

TEST_F(MqttTest, RefusedLoginsAndCertificates) {
  test::Broker::Options locked;
  locked.username = "device";
  locked.password = "s3cret";
  test::Broker broker(locked);
  auto wrong = options(broker.url(), "intruder");
  wrong.username = "device";
  wrong.password = "guess";
  auto refused = client(wrong)->Connect();
  ASSERT_TRUE(refused->wait(5s));
  ASSERT_FALSE(refused->status());
  EXPECT_NE(refused->status().message().find("refused"), std::string::npos)
      << refused->status().message();
  auto right = options(broker.url(), "device");
  right.username = "device";
  right.password = "s3cret";
  auto ok = client(right)->Connect();
  ASSERT_TRUE(ok->wait(5s));
  EXPECT_TRUE(ok->status()) << ok->status().message();

  test::Broker::Options tls;
  tls.tls = true;
  test::Broker secure(tls);
  auto trusted = options(secure.url(), "trusting");
  trusted.caFile = secure.caFile();
  auto good = client(trusted)->Connect();
  ASSERT_TRUE(good->wait(10s));
  EXPECT_TRUE(good->status()) << good->status().message();
  auto untrusted = client(options(secure.url(), "doubting"))->Connect();  // the system's CAs
  ASSERT_TRUE(untrusted->wait(10s));
  EXPECT_FALSE(untrusted->status());
}

// Attempts that hang until their connect time-out (a peer that takes the connection and never
// answers): the next attempt still starts at most one ceiling after the last one started, and
// once the broker is back the client is connected again within the ceiling.
TEST(MqttReconnect, HangingAttemptsNeverStretchTheIntervalBeyondTheCeiling) {
  ManualClock clock;
  Executor executor;
  TimerService timers(clock, executor);
  Loop loop(executor, timers, Logger());
  test::Broker broker;
  std::mutex mu;
  std::vector<int64_t> attempts;
  Options o;
  o.url = broker.url();
  o.clientId = "pacing";
  o.keepAliveSeconds = 60;
  o.connectTimeout = 30s;
  o.maxReconnectInterval = 60s;
  o.onReconnecting = [&] {
    std::lock_guard lock(mu);
    attempts.push_back(clock.nowMs());
  };
  auto c = *Client::create(loop, o);
  ASSERT_TRUE(c->Connect()->wait(5s));
  ASSERT_TRUE(c->IsConnected());
  broker.stop();
  ASSERT_TRUE(test::eventually([&] { return !c->IsConnected(); }));
  {
    test::SilentListener silent(broker.port());
    for (int i = 0; i < 300; ++i) {  // five minutes of the manual clock, a second at a time
      clock.advance(1s);
      std::this_thread::sleep_for(15ms);
    }
    std::lock_guard lock(mu);
    ASSERT_GE(attempts.size(), 6u);
    for (size_t i = 1; i < attempts.size(); ++i)
      EXPECT_LE(attempts[i] - attempts[i - 1], 61'000) << "attempt " << i;
  }
  broker.start();
  for (int i = 0; i < 65 && !c->IsConnected(); ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(test::eventually([&] { return c->IsConnected(); }));
  c->close();
}

TEST_F(MqttTest, PausedReadingHoldsOnlyThatConnection) {
  test::Broker broker;
  Inbox slow, fast;
  auto so = options(broker.url(), "slow");
  so.defaultHandler = slow.handler("slow");
  auto fo = options(broker.url(), "fast");
  fo.defaultHandler = fast.handler("fast");
  auto s = client(so);
  auto f = client(fo);
  ASSERT_TRUE(s->Connect()->wait(5s));
  ASSERT_TRUE(f->Connect()->wait(5s));
  ASSERT_TRUE(s->Subscribe("/t", 0, nullptr)->wait(5s));
  ASSERT_TRUE(f->Subscribe("/t", 0, nullptr)->wait(5s));
  s->pauseReading();
  std::this_thread::sleep_for(50ms);
  auto tx = client(options(broker.url(), "tx"));
  ASSERT_TRUE(tx->Connect()->wait(5s));
  for (int i = 0; i < 20; ++i) tx->Publish("/t", std::to_string(i), 0, false);
  ASSERT_TRUE(test::eventually([&] { return fast.size() == 20; }));
  EXPECT_EQ(slow.size(), 0u);
  s->resumeReading();
  EXPECT_TRUE(test::eventually([&] { return slow.size() == 20; }));
}

TEST_F(MqttTest, PublishingUnderALockItsOwnHandlerTakesDoesNotDeadlock) {
  test::Broker broker;
  std::mutex shared;
  std::atomic<int> got{0};
  auto o = options(broker.url(), "looper");
  o.defaultHandler = [&](const std::string&, const std::string&) {
    std::lock_guard lock(shared);
    ++got;
  };
  auto c = client(o);
  ASSERT_TRUE(c->Connect()->wait(5s));
  ASSERT_TRUE(c->Subscribe("/echo", 0, nullptr)->wait(5s));
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard lock(shared);  // the handler needs this lock while messages come in
    c->Publish("/echo", "x", 0, false);
  }
  EXPECT_TRUE(test::eventually([&] { return got.load() == 2000; }, 10s));
}

// Threads other than the network thread write their own packets when they can: packets of
// several threads at once arrive whole and none is lost.
TEST_F(MqttTest, ThreadsPublishingAtOnceLoseNothing) {
  test::Broker broker;
  Inbox inbox;
  auto o = options(broker.url(), "rx");
  o.defaultHandler = inbox.handler("");
  auto rx = client(o);
  ASSERT_TRUE(rx->Connect()->wait(5s));
  ASSERT_TRUE(rx->Subscribe("/many", 0, nullptr)->wait(5s));
  auto tx = client(options(broker.url(), "tx"));
  ASSERT_TRUE(tx->Connect()->wait(5s));
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = tx->Publish(
            "/many", std::to_string(t) + "-" + std::string(i % 7 * 100, 'x') + std::to_string(i), 0,
            false);
        if (!done->wait(5s) || !done->status()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(test::eventually([&] { return inbox.size() == kThreads * kEach; }, 10s));
  auto got = inbox.taken();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
}

// Publishers keep writing while the broker goes away: the connection is seen lost once, every
// publication completes, and the client comes back with the broker.
TEST_F(MqttTest, PublishersSeeALostConnectionOnce) {
  test::Broker broker;
  std::atomic<int> connects{0}, lost{0};
  auto o = options(broker.url(), "writer");
  o.onConnect = [&] { ++connects; };
  o.onConnectionLost = [&](const std::string&) { ++lost; };
  auto c = client(o);
  ASSERT_TRUE(c->Connect()->wait(5s));
  ASSERT_TRUE(test::eventually([&] { return connects.load() == 1; }));
  std::atomic<bool> run{true};
  std::atomic<int> unfinished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (run.load()) {
        if (!c->Publish("/w", std::string(2000, 'p'), 0, false)->wait(5s)) ++unfinished;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  broker.stop();
  ASSERT_TRUE(test::eventually([&] { return lost.load() >= 1; }));
  std::this_thread::sleep_for(200ms);
  run.store(false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(unfinished.load(), 0);
  EXPECT_EQ(lost.load(), 1);
  broker.start();
  ASSERT_TRUE(test::eventually([&] { return connects.load() == 2; }, 10s));
  EXPECT_TRUE(c->Publish("/w", "again", 0, false)->wait(5s));
}

TEST_F(MqttTest, ManyConnectionsShareOneNetworkThread) {
  test::Broker broker;
  std::vector<CompletionPtr> pending;
  for (int i = 0; i < 100; ++i)
    pending.push_back(client(options(broker.url(), "c" + std::to_string(i)))->Connect());
  for (auto& p : pending) {
    ASSERT_TRUE(p->wait(10s));
    EXPECT_TRUE(p->status());
  }
  EXPECT_EQ(loop_.connections(), 100u);
  EXPECT_LT(executor_.threadCount(), 20u);
}

// MQTT over websockets: a relay in front of the broker upgrades the connection and carries the
// bytes in frames; it pings, fragments large messages, and can refuse or cut.
class MqttWebsocket : public MqttTest {
 protected:
  test::Broker broker_;
};

TEST_F(MqttWebsocket, CarriesSmallAndLargeMessagesBothWays) {
  test::WsRelay relay({broker_.port()});
  Inbox inbox;
  auto o = options(relay.url(), "over-ws");
  o.defaultHandler = inbox.handler("ws");
  auto ws = client(o);
  auto done = ws->Connect();
  ASSERT_TRUE(done->wait(10s));
  ASSERT_TRUE(done->status()) << done->status().message();
  ASSERT_TRUE(ws->Subscribe("t/#", 1, nullptr)->wait(5s));

  Inbox plainInbox;
  auto po = options(broker_.url(), "plain");
  po.defaultHandler = plainInbox.handler("plain");
  auto plain = client(po);
  ASSERT_TRUE(plain->Connect()->wait(5s));
  ASSERT_TRUE(plain->Subscribe("w/#", 1, nullptr)->wait(5s));

  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i & 0xff);
  ASSERT_TRUE(plain->Publish("t/small", "hello", 1, false)->wait(5s));
  ASSERT_TRUE(plain->Publish("t/big", big, 1, false)->wait(10s));
  ASSERT_TRUE(ws->Publish("w/up", big, 1, false)->wait(10s));
  ASSERT_TRUE(test::eventually([&] { return inbox.size() == 2 && plainInbox.size() == 1; }, 10s));
  auto got = inbox.taken();
  EXPECT_EQ(got[0], "ws t/small hello");
  EXPECT_EQ(got[1], "ws t/big " + big);
  EXPECT_EQ(plainInbox.taken()[0], "plain w/up " + big);
  EXPECT_TRUE(relay.clientsMasked());
  EXPECT_GE(relay.pongs(), 1);
}

TEST_F(MqttWebsocket, RefusedOrFalseUpgradesFailTheConnect) {
  test::WsRelay relay({broker_.port()});
  struct Case {
    test::WsRelay::Mode mode;
    const char* error;
  } cases[] = {{test::WsRelay::Mode::refuse, "upgrade refused: HTTP/1.1 400 Bad Request"},
               {test::WsRelay::Mode::wrongKey, "wrong Sec-WebSocket-Accept"}};
  for (const auto& c : cases) {
    relay.setMode(c.mode);
    auto done = client(options(relay.url(), "refused"))->Connect();
    ASSERT_TRUE(done->wait(10s));
    ASSERT_FALSE(done->status());
    EXPECT_NE(done->status().message().find(c.error), std::string::npos)
        << done->status().message();
  }
  // Nobody listening at all.
  int port = test::freePort();
  auto none = client(options("ws://127.0.0.1:" + std::to_string(port), "nobody"))->Connect();
  ASSERT_TRUE(none->wait(10s));
  EXPECT_FALSE(none->status());
}

TEST_F(MqttWebsocket, AFrameCutInTheMiddleIsALostConnectionThatComesBack) {
  test::WsRelay relay({broker_.port()});
  std::atomic<int> connects{0}, lost{0};
  Inbox inbox;
  auto o = options(relay.url(), "cut");
  o.defaultHandler = inbox.handler("ws");
  o.onConnect = [&] { ++connects; };
  o.onConnectionLost = [&](const std::string&) { ++lost; };
  auto ws = client(o);
  ASSERT_TRUE(ws->Connect()->wait(10s));
  ASSERT_TRUE(test::eventually([&] { return connects.load() == 1; }));
  ASSERT_TRUE(ws->Subscribe("t/#", 0, nullptr)->wait(5s));
  relay.setMode(test::WsRelay::Mode::cutInFrame);
  auto plain = client(options(broker_.url(), "plain"));
  ASSERT_TRUE(plain->Connect()->wait(5s));
  ASSERT_TRUE(plain->Publish("t/x", "half of me", 0, false)->wait(5s));
  ASSERT_TRUE(test::eventually([&] { return lost.load() == 1; }, 10s));
  EXPECT_EQ(inbox.size(), 0u);
  relay.setMode(test::WsRelay::Mode::relay);
  ASSERT_TRUE(test::eventually([&] { return connects.load() == 2 && ws->IsConnected(); }, 15s));
  ASSERT_TRUE(ws->Subscribe("t/#", 0, nullptr)->wait(5s));
  ASSERT_TRUE(plain->Publish("t/y", "whole", 0, false)->wait(5s));
  EXPECT_TRUE(test::eventually([&] { return inbox.size() == 1; }));
  // The relay going away entirely is noticed as well.
  relay.dropAll();
  EXPECT_TRUE(test::eventually([&] { return lost.load() == 2; }, 10s));
}

TEST_F(MqttWebsocket, SecureWebsocketsVerifyTheServerCertificate) {
  test::Certificates certificates;  // a CA and a server certificate for 127.0.0.1 and localhost
  test::WsRelay relay({broker_.port(), certificates.certFile(), certificates.keyFile()});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto trusted = options(relay.url(host), "trusting");
    trusted.caFile = certificates.caFile();
    auto ok = client(trusted);
    auto done = ok->Connect();
    ASSERT_TRUE(done->wait(10s));
    EXPECT_TRUE(done->status()) << host << ": " << done->status().message();
    Inbox inbox;
    ASSERT_TRUE(ok->Subscribe("s/t", 1, inbox.handler("wss"))->wait(5s));
    ASSERT_TRUE(ok->Publish("s/t", "over tls", 1, false)->wait(5s));
    EXPECT_TRUE(test::eventually([&] { return inbox.size() == 1; })) << host;
    ok->close();
  }
  auto untrusted = client(options(relay.url(), "doubting"))->Connect();  // the system's CAs
  ASSERT_TRUE(untrusted->wait(10s));
  ASSERT_FALSE(untrusted->status());
  EXPECT_NE(untrusted->status().message().find("certificate verify failed"), std::string::npos)
      << untrusted->status().message();
}

// A caller that gave up on a slow attempt and tries again, before and after the attempt
// succeeded (the field's websocket broker held the upgrade 15 s and the CONNACK 25 s; the retry
// came at 95 s): the attempt under way is the one answered, and a retry never touches the live
// connection.
TEST_F(MqttWebsocket, AConnectWhileConnectingOrConnectedKeepsTheOneConnection) {
  test::WsRelay relay({broker_.port()});
  relay.holdUpgrade(300ms);
  relay.holdAnswer(500ms);
  Inbox inbox;
  auto o = options(relay.url(), "slow");
  o.defaultHandler = inbox.handler("ws");
  auto c = client(o);
  auto first = c->Connect();
  EXPECT_FALSE(first->wait(200ms));  // the caller gives up on it ...
  auto again = c->Connect();         // ... and tries again while it is still under way
  ASSERT_TRUE(first->wait(5s));
  ASSERT_TRUE(first->status()) << first->status().message();
  ASSERT_TRUE(again->wait(1s));
  EXPECT_TRUE(again->status());
  relay.holdUpgrade(0ms);
  relay.holdAnswer(0ms);
  auto later = c->Connect();  // the retry that comes once it is up
  ASSERT_TRUE(later->wait(1s));
  EXPECT_TRUE(later->status());
  std::this_thread::sleep_for(1500ms);  // the network thread's pass over every connection
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(relay.accepted(), 1);
  EXPECT_EQ(loop_.connections(), 1u);
  ASSERT_TRUE(c->Subscribe("t/#", 0, nullptr)->wait(5s));
  auto plain = client(options(broker_.url(), "plain"));
  ASSERT_TRUE(plain->Connect()->wait(5s));
  ASSERT_TRUE(plain->Publish("t/1", "still here", 0, false)->wait(5s));
  EXPECT_TRUE(test::eventually([&] { return inbox.size() == 1; }));
}

// An attempt that is given up closes what it opened at once: the server sees its connection end
// when the attempt's time-out passes, not minutes later, and the next attempt starts clean.
TEST_F(MqttWebsocket, AnAttemptGivenUpClosesItsConnectionAtOnce) {
  test::WsRelay relay({broker_.port()});
  struct Case {
    const char* what;
    std::chrono::milliseconds upgrade, answer;
  } cases[] = {{"upgrade held", 3000ms, 0ms}, {"CONNACK held", 0ms, 3000ms}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    relay.holdUpgrade(k.upgrade);
    relay.holdAnswer(k.answer);
    auto o = options(relay.url(), "given-up");
    o.dialTimeout = 300ms;
    o.connectTimeout = 300ms;
    auto c = client(o);
    auto done = c->Connect();
    ASSERT_TRUE(done->wait(2s));
    ASSERT_FALSE(done->status());
    EXPECT_NE(done->status().message().find("connect timed out"), std::string::npos)
        << done->status().message();
    EXPECT_TRUE(test::eventually([&] { return relay.open() == 0; }, 500ms));
    EXPECT_FALSE(c->Connecting());
    relay.holdUpgrade(0ms);
    relay.holdAnswer(0ms);
    auto next = c->Connect();
    ASSERT_TRUE(next->wait(5s));
    EXPECT_TRUE(next->status()) << next->status().message();
    c->close();
    EXPECT_TRUE(test::eventually([&] { return relay.open() == 0; }));
  }
}

// The same for a plain broker that takes the connection and never answers it: the attempt's
// socket (and libmosquitto's own pair) are closed when its time-out passes, not left open until
// the next attempt.
TEST_F(MqttTest, AnUnansweredConnectIsClosedAtItsTimeOut) {
  int port = test::freePort();
  test::SilentListener silent(port);
  auto o = options("tcp://127.0.0.1:" + std::to_string(port), "unanswered");
  o.connectTimeout = 300ms;
  auto c = client(o);
  size_t before = test::openFiles();
  auto done = c->Connect();
  ASSERT_TRUE(done->wait(2s));
  EXPECT_FALSE(done->status());
  EXPECT_TRUE(test::eventually([&] { return test::openFiles() == before; }, 500ms));
  EXPECT_EQ(loop_.connections(), 0u);
  EXPECT_FALSE(c->Connecting());
}

// Connection attempts wait on nothing but the network thread and the timers: with every
// connection failing or hanging (refused, accepted and closed, never answered, never upgraded)
// the process has no more threads than with every connection up.
TEST(MqttThreads, FailingAttemptsHoldNoThread) {
  SystemClock clock;
  Executor executor;
  TimerService timers(clock, executor);
  Loop loop(executor, timers, Logger());
  test::Broker broker;
  test::ClosingListener closing;  // its thread counts in both phases
  constexpr int kEach = 40;
  std::vector<std::shared_ptr<Client>> clients;
  auto start = [&](const std::string& url) {
    Options o;
    o.url = url;
    o.clientId = "c" + std::to_string(clients.size());
    o.dialTimeout = 1500ms;
    o.connectTimeout = 1500ms;
    auto c = *Client::create(loop, o);
    clients.push_back(c);
    return c->Connect();
  };
  auto closeAll = [&] {
    for (auto& c : clients) c->close();
    clients.clear();
  };
  std::vector<CompletionPtr> up;
  for (int i = 0; i < 4 * kEach; ++i) up.push_back(start(broker.url()));
  for (auto& d : up) ASSERT_TRUE(d->wait(10s) && d->status());
  size_t connected = test::threadCount();
  closeAll();

  int silentPort = test::freePort();
  test::SilentListener silent(silentPort);
  std::string hanging = "127.0.0.1:" + std::to_string(silentPort);
  std::vector<CompletionPtr> failing;
  for (int i = 0; i < kEach; ++i) {
    failing.push_back(start(closing.url()));
    failing.push_back(start("ws://127.0.0.1:" + std::to_string(closing.port())));
    failing.push_back(start("tcp://" + hanging));  // no CONNACK
    failing.push_back(start("ws://" + hanging));   // no upgrade
  }
  size_t most = 0;
  auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, test::threadCount());
    std::this_thread::sleep_for(50ms);
  }
  for (auto& d : failing) {
    ASSERT_TRUE(d->wait(10s));
    EXPECT_FALSE(d->status());
  }
  EXPECT_LE(most, connected);
  EXPECT_EQ(loop.connections(), 0u);
  closeAll();
}

// While reading is paused (its consumer is full), the connection goes on reading and answering
// its keep-alive: it outlives the keep-alive and the ping time-out, and every message held back
// comes once reading resumes.
TEST_F(MqttTest, APausedConnectionStaysAlive) {
  test::Broker broker;
  Inbox inbox;
  std::atomic<int> lost{0};
  auto o = options(broker.url(), "paused");
  o.keepAliveSeconds = 5;  // libmosquitto's least
  o.pingTimeout = 1s;
  o.defaultHandler = inbox.handler("");
  o.onConnectionLost = [&](const std::string&) { ++lost; };
  auto c = client(o);
  auto connected = c->Connect();
  ASSERT_TRUE(connected->wait(5s) && connected->status()) << connected->status().message();
  ASSERT_TRUE(c->Subscribe("/held", 0, nullptr)->wait(5s));
  c->pauseReading();
  auto tx = client(options(broker.url(), "tx"));
  ASSERT_TRUE(tx->Connect()->wait(5s));
  for (int i = 0; i < 50; ++i) tx->Publish("/held", std::to_string(i), 0, false);
  std::this_thread::sleep_for(8500ms);  // beyond keep-alive 5 s + ping time-out 1 s
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(inbox.size(), 0u);
  c->resumeReading();
  EXPECT_TRUE(test::eventually([&] { return inbox.size() == 50; }));
}

// A tunnel between a socket pair playing libmosquitto and one playing a hostile server.
class TunnelBounds : public MqttTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, inner_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, outer_), 0);
    ws::Stream stream;
    stream.fd = outer_[0];
    tunnel_ = std::make_shared<Tunnel>(loop_, stream, inner_[0]);
    loop_.runAndWait([t = tunnel_] { t->start(); });
  }
  void TearDown() override {
    loop_.runAndWait([t = tunnel_] { t->shut(); });
    ::close(inner_[1]);
    ::close(outer_[1]);
  }
  size_t held() {
    size_t n = 0;
    loop_.runAndWait([&] { n = tunnel_->held(); });
    return n;
  }
  // The server writes `bytes` over and over for `during`, as fast as the tunnel takes them;
  // the number of bytes written.
  size_t flood(const std::string& bytes, std::chrono::milliseconds during) {
    auto until = std::chrono::steady_clock::now() + during;
    size_t at = 0, sent = 0;
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::send(outer_[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at = (at + static_cast<size_t>(n)) % bytes.size();
        sent += static_cast<size_t>(n);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return sent;
  }
  // What the server reads until the tunnel has been quiet for a while.
  std::string drainServer() {
    std::string got;
    char buf[65536];
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < 300ms) {
      ssize_t n = ::recv(outer_[1], buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        quietSince = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return got;
  }
  int inner_[2] = {-1, -1};
  int outer_[2] = {-1, -1};
  std::shared_ptr<Tunnel> tunnel_;
};

// A server that pings and never reads: the answers do not pile up.
TEST_F(TunnelBounds, PingsOfAServerThatDoesNotReadAreAnsweredOnce) {
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += std::string("\x89\x04ping", 6);
  size_t sent = flood(pings, 1500ms) / 6;
  EXPECT_LE(held(), Tunnel::kHighWater + (64 << 10));
  // The server reads again: the answers that were on their way, then one for the latest ping.
  size_t pongs = drainServer().size() / 10;  // masked pongs of four bytes
  EXPECT_GE(pongs, 1u);
  EXPECT_LT(pongs, sent / 2) << sent << " pings";
}

// A frame that announces 64 MiB while libmosquitto reads nothing: the tunnel holds its high-water
// mark and stops reading the server; nothing waits for the frame to be whole.
TEST_F(TunnelBounds, AHugeFrameIsHeldNoMoreThanTheHighWaterMark) {
  std::string head("\x82\x7f\x00\x00\x00\x00\x04\x00\x00\x00", 10);
  ASSERT_EQ(::send(outer_[1], head.data(), head.size(), MSG_NOSIGNAL), 10);
  flood(std::string(1 << 16, 'm'), 1500ms);
  EXPECT_LE(held(), Tunnel::kHighWater + (64 << 10));
  // What arrived so far is already on its way to libmosquitto, though the frame is not complete.
  char buf[4096];
  EXPECT_GT(::recv(inner_[1], buf, sizeof buf, 0), 0);
}

}  // namespace
}  // namespace klv::mqtt
