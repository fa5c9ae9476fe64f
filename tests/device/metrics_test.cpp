// /metrics of a running site: scraped over HTTP while a device polls a real Modbus TCP server,
// answers requests over a real broker and loses its broker; and scrapes racing a device's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/logs.hpp"
#include "modbus_sim/modbus_server.hpp"
#include "rpc_client.hpp"
#include "support/device_site.hpp"
#include "support/exposition.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

class MetricsSite : public test::DeviceSite {
 protected:
  MetricsSite() { modbus_.setHolding(0, 215); }

  test::Exposition scrape(int port) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    auto res = rt_->get().http.send(r);
    if (!res || res->status != 200) {
      ADD_FAILURE() << "scrape failed";
      return {};
    }
    auto x = test::parseExposition(res->body);
    for (const auto& e : x.errors) ADD_FAILURE() << e;
    // The conventions of every family: the klv_ prefix, and counters that say they count.
    for (const auto& [name, type] : x.types) {
      EXPECT_EQ(name.rfind("klv_", 0), 0u) << name;
      if (type == "counter") {
        EXPECT_TRUE(name.ends_with("_total")) << name;
      }
    }
    return x;
  }

  sim::ModbusServer modbus_;
};

TEST_F(MetricsSite, CountersFollowRealTraffic) {
  rt_->get().config.Diagnostics = "127.0.0.1:0";
  modbusRoom("site1", modbus_.port());
  logs::Service service(rt_->get());
  service.Debug(true);  // the diagnostics listener serves /metrics too
  const int port = service.diagnosticsPort();
  ASSERT_GT(port, 0);
  auto device = start("site1");
  test::RpcClient client(rt_->get(), broker_.url());
  const std::string rpc = "/site/site1/rpc";
  ASSERT_TRUE(client.waitForAnswer(rpc));

  const std::string server = "127.0.0.1:" + std::to_string(modbus_.port());
  const std::map<std::string, std::string> provider = {
      {"globalId", "site1"}, {"index", "1"}, {"algorithm", "provider_modbus_tcp"}};
  ASSERT_TRUE(test::eventually(
      [&] { return scrape(port).sum("klv_provider_values_received_total", provider) >= 1; }));
  auto before = scrape(port);

  // Requests: five that work, two of methods nobody knows (one a peer could use to grow the
  // series), one past its expiry; and a new register value the device publishes.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.call(rpc, "klv.service.ping", client.withExp()));
  ASSERT_TRUE(client.call(rpc, "klv.no.such.method", client.withExp()));
  ASSERT_TRUE(client.call(rpc, "klv.attacker.\"}\n" + std::string(300, 'x'), client.withExp()));
  ASSERT_TRUE(client.call(rpc, "KLV.SERVICE.PING", Json{{"exp", 1}}));
  modbus_.setHolding(0, 300);
  ASSERT_TRUE(test::eventually([&] {
    return scrape(port).sum("klv_values_published_total", {{"globalId", "site1"}}) >
           before.sum("klv_values_published_total", {{"globalId", "site1"}});
  }));
  auto after = scrape(port);

  auto delta = [&](const std::string& name, const std::map<std::string, std::string>& match) {
    return after.sum(name, match) - before.sum(name, match);
  };
  EXPECT_EQ(delta("klv_requests_total", {{"method", "klv.service.ping"}, {"code", "0"}}), 5);
  EXPECT_EQ(delta("klv_requests_total", {{"method", "other"}, {"code", "400"}}), 2);
  EXPECT_EQ(delta("klv_requests_total", {{"method", "klv.service.ping"}, {"code", "5002"}}), 1);
  EXPECT_EQ(delta("klv_request_duration_seconds_count", {{"method", "klv.service.ping"}}), 6);
  // No label value but the method table's names and "other".
  for (const auto& s : after.samples) {
    if (!s.labels.count("method")) continue;
    const auto& m = s.labels.at("method");
    EXPECT_TRUE(m == "other" || device::methodTable().count(m)) << m;
  }

  EXPECT_GE(delta("klv_modbus_exchanges_total", {{"server", server}}), 1);
  EXPECT_EQ(delta("klv_modbus_errors_total", {{"server", server}}), 0);
  EXPECT_GE(delta("klv_provider_values_received_total", provider), 1);
  EXPECT_GE(delta("klv_bus_values_delivered_total", {}), 1);
  EXPECT_EQ(after.value("klv_devices", {{"state", "started"}}), 1);
  EXPECT_EQ(after.value("klv_device_channel_up", {{"globalId", "site1"}}), 1);
  EXPECT_EQ(after.sum("klv_equipment", {{"globalId", "site1"}, {"state", "started"}}), 2);
  EXPECT_TRUE(after.value("klv_request_queue_depth", {{"globalId", "site1"}}));
  EXPECT_TRUE(after.value("klv_value_queue_depth"));
  EXPECT_TRUE(after.value("klv_response_queue_depth"));
  EXPECT_GT(after.value("klv_process_resident_memory_bytes").value_or(0), 0);
  const std::string broker = "127.0.0.1:" + std::to_string(broker_.port());
  EXPECT_EQ(after.value("klv_mqtt_connections_up", {{"broker", broker}}), 2);  // device, client

  // A server that answers with exceptions, then one that does not answer at all.
  modbus_.setFault(sim::ModbusServer::Fault::exception);
  ASSERT_TRUE(test::eventually([&] {
    return scrape(port).sum("klv_modbus_errors_total", {{"server", server}}) >
           after.sum("klv_modbus_errors_total", {{"server", server}});
  }));
  modbus_.setFault(sim::ModbusServer::Fault::silence);
  ASSERT_TRUE(test::eventually(
      [&] {
        return scrape(port).sum("klv_modbus_timeouts_total", {{"server", server}}) >= 1;
      },
      20s));
  modbus_.setFault(sim::ModbusServer::Fault::none);

  // The broker goes away and comes back: both connections are made again.
  broker_.stop();
  ASSERT_TRUE(test::eventually([&] {
    return scrape(port).value("klv_mqtt_connections_up", {{"broker", broker}}) == 0;
  }));
  broker_.start();
  ASSERT_TRUE(test::eventually(
      [&] {
        auto x = scrape(port);
        return x.value("klv_mqtt_connections_up", {{"broker", broker}}) == 2 &&
               x.sum("klv_mqtt_reconnects_total", {{"broker", broker}}) >= 2;
      },
      30s));
}

// Scrapes run on their own thread while devices start, restart, stop and are destroyed: a scrape
// never reads a device (its equipment, parameters, channel and queue) that is going or gone.
TEST_F(MetricsSite, ScrapesRacingDeviceStopsStaySafe) {
  modbusRoom("race", modbus_.port());
  std::atomic<bool> done{false};
  std::atomic<int> sawDevice{0};
  std::thread scraper([&] {
    while (!done) {
      auto x = test::parseExposition(rt_->get().metrics.render());
      for (const auto& e : x.errors) ADD_FAILURE() << e;
      if (x.value("klv_device_channel_up", {{"globalId", "race"}})) ++sawDevice;
    }
  });
  for (int round = 0; round < 3; ++round) {
    auto d = device::Device::New(rt_->get(), "race", deviceDir("race").string());
    ASSERT_TRUE(d->Init());
    int seen = sawDevice.load();
    EXPECT_TRUE(test::eventually([&] { return sawDevice.load() > seen; }));
    // A restart (as a project link makes) replaces the channel's request queue under a scrape.
    d->Stop();
    d->Start();
    seen = sawDevice.load();
    EXPECT_TRUE(test::eventually([&] { return sawDevice.load() > seen; }));
    d->Stop();
    d->Destroy();
    d.reset();
    auto x = test::parseExposition(rt_->get().metrics.render());
    EXPECT_FALSE(x.value("klv_device_channel_up", {{"globalId", "race"}})) << "round " << round;
  }
  done = true;
  scraper.join();
}

}  // namespace
}  // namespace klv
