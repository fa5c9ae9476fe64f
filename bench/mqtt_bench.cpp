// Plain MQTT topics end to end: a publisher puts numbers on 100 topics, a plain MQTT provider of
// a device takes them to 100 parameters, and the device republishes each changed value on its
// values topic, where a subscriber counts them. The baseline is a bare subscriber on the same
// library taking the publisher's topics straight from the broker. Then 1000 equipment, each with
// a plain MQTT provider of its own, start and connect.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "platform/strings.hpp"
#include "providers/mqtt_basic/mqtt_basic.hpp"
#include "support/broker.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
constexpr int kTopics = 100;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Receipts by sequence number: every published number is unique, so its arrival time tells the
// latency of that message.
class Receipts {
 public:
  explicit Receipts(size_t n) : sent_(n, 0), got_(n) {}
  void sent(int64_t seq) { sent_[seq] = nowNs(); }
  void got(int64_t seq) {
    if (seq < 0 || static_cast<size_t>(seq) >= got_.size()) return;
    int64_t expected = 0;
    if (got_[seq].compare_exchange_strong(expected, nowNs())) ++count_;
  }
  size_t count() const { return count_.load(); }
  // Latencies in microseconds of what arrived.
  std::vector<double> latencies() const {
    std::vector<double> out;
    for (size_t i = 0; i < got_.size(); ++i)
      if (got_[i] && sent_[i]) out.push_back((got_[i] - sent_[i]) / 1000.0);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<int64_t> sent_;
  std::vector<std::atomic<int64_t>> got_;
  std::atomic<size_t> count_{0};
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

struct Bench {
  test::Broker broker;
  test::TempDir dir;
  manager::Registry registry = device::algorithms();
  std::unique_ptr<test::TestRuntime> rt;
  device::DevicePtr device;
  std::vector<std::shared_ptr<mqtt::Client>> clients;

  Bench() {
    auto options = test::TestRuntime::Options::forDirectory(dir.str(), registry);
    options.level = LogLevel::info;
    rt = std::make_unique<test::TestRuntime>(options);
  }
  ~Bench() {
    for (auto& c : clients) c->close();
    if (device) {
      device->Stop();
      device->Destroy();
    }
  }
  std::filesystem::path deviceDir() { return dir / "d1.globalid"; }
  void providerFile() {
    std::filesystem::create_directories(deviceDir());
    test::writeFile(deviceDir() / "provider.json", json::dump(Json{{"type", "MQTT"},
                                                                   {"location", "site/"},
                                                                   {"url", broker.url()},
                                                                   {"login", ""},
                                                                   {"password", nullptr},
                                                                   {"project_id", "p1"}}));
  }
  static Json plainProvider(int index, const std::string& url) {
    return {{"code", "in" + std::to_string(index)},
            {"algorithm", "provider_mqtt_basic"},
            {"index", index},
            {"variables", {{"url", {{"name", "url"}, {"type", "string"}, {"value", url}}}}}};
  }
  // One plain provider at 1 and a monitor at 2 whose parameters follow bench/p0 .. p99.
  void startDevice() {
    providerFile();
    test::writeFile(deviceDir() / "0001.json", json::dump(plainProvider(1, broker.url())));
    Json monitor = {{"code", "mon"}, {"algorithm", "monitor"}, {"index", 2}};
    for (int i = 0; i < kTopics; ++i)
      monitor["parameters"].push_back(
          {{"name", "p" + std::to_string(i)},
           {"channel", i},
           {"enable", true},
           // Every change is published at once (delta 0), not only by the periodic sender.
           {"alarm", {{"active", false}, {"delta", 0}, {"levels", nullptr}}},
           {"source",
            {{"type", "PROVIDER"}, {"index", 1}, {"attribute0", "bench/p" + std::to_string(i)}}}});
    test::writeFile(deviceDir() / "0002.json", json::dump(monitor));
    device = device::Device::New(rt->get(), "d1", deviceDir().string());
    device->Init();
    test::eventually([&] { return device->Channel() && device->Channel()->IsConnected(); }, 10s);
    test::eventually(
        [&] {
          auto* p =
              dynamic_cast<mqttBasic::Provider*>(rt->get().bus.Brokers().Registered("d1", 1).get());
          return p && p->Connected();
        },
        10s);
    // The parameters' topics are subscribed right after the connection.
    std::this_thread::sleep_for(500ms);
  }
  std::shared_ptr<mqtt::Client> client(const std::string& id, mqtt::MessageHandler handler) {
    mqtt::Options o;
    o.url = broker.url();
    o.clientId = id;
    o.defaultHandler = std::move(handler);
    auto c = *mqtt::Client::create(rt->get().mqtt, o);
    c->Connect()->wait(5s);
    clients.push_back(c);
    return c;
  }
};

// The values records of the device's values topic: each value is a sequence number.
mqtt::MessageHandler valuesInto(Receipts& r) {
  return [&r](const std::string&, const std::string& payload) {
    auto doc = json::parse(payload);
    if (!doc || !doc->is_array()) return;
    for (const auto& rec : *doc)
      if (auto v = rec.find("vL"); v != rec.end() && v->is_number_integer())
        r.got(v->get<int64_t>());
  };
}

mqtt::MessageHandler payloadsInto(Receipts& r) {
  return [&r](const std::string&, const std::string& payload) {
    if (auto v = strings::parseInt(payload)) r.got(*v);
  };
}

// Publishes `count` numbers over the topics, `rate` per second (0: as fast as possible), and
// waits for them to arrive.
void run(benchmark::State& state, Bench& b, Receipts& r, mqtt::Client& pub, int64_t count,
         int64_t rate) {
  auto start = SteadyClock::now();
  for (int64_t seq = 0; seq < count; ++seq) {
    if (rate > 0)
      std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1'000'000 / rate));
    r.sent(seq);
    pub.Publish("bench/p" + std::to_string(seq % kTopics), std::to_string(seq), 0, false);
  }
  // Values a parameter drops (two in one millisecond) never come: wait for the rest.
  size_t last = 0;
  for (auto quiet = SteadyClock::now(); SteadyClock::now() - quiet < 1s;) {
    std::this_thread::sleep_for(20ms);
    if (r.count() != last) {
      last = r.count();
      quiet = SteadyClock::now();
    }
    if (r.count() == static_cast<size_t>(count)) break;
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  auto lat = r.latencies();
  state.counters["received"] = static_cast<double>(r.count()) / static_cast<double>(count);
  state.counters["msgs_per_s"] = static_cast<double>(r.count()) / seconds;
  state.counters["p50_us"] = percentile(lat, 0.50);
  state.counters["p99_us"] = percentile(lat, 0.99);
  state.counters["threads"] = bench::procStatus("Threads");
}

void BM_EndToEnd(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    b.startDevice();
    Receipts r(static_cast<size_t>(state.range(0)));
    auto sub = b.client("values-reader", valuesInto(r));
    sub->Subscribe("/site/d1/values/#", 0, nullptr)->wait(5s);
    auto pub = b.client("publisher", nullptr);
    state.ResumeTiming();
    run(state, b, r, *pub, state.range(0), state.range(1));
  }
}

void BM_BareSubscriber(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    Receipts r(static_cast<size_t>(state.range(0)));
    auto sub = b.client("bare-reader", payloadsInto(r));
    sub->Subscribe("bench/#", 0, nullptr)->wait(5s);
    auto pub = b.client("publisher", nullptr);
    state.ResumeTiming();
    run(state, b, r, *pub, state.range(0), state.range(1));
  }
}

// Throughput: 100 000 messages as fast as they go; latency: 5000 at 1000 per second.
BENCHMARK(BM_EndToEnd)
    ->Args({100000, 0})
    ->Args({5000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareSubscriber)
    ->Args({100000, 0})
    ->Args({5000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1000 equipment with a plain MQTT provider each: time until every one is connected.
void BM_ThousandConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    b.providerFile();
    for (int i = 1; i <= n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d.json", i);
      test::writeFile(b.deviceDir() / name, json::dump(Bench::plainProvider(i, b.broker.url())));
    }
    long threadsBefore = bench::procStatus("Threads");
    state.ResumeTiming();
    auto start = SteadyClock::now();
    b.device = device::Device::New(b.rt->get(), "d1", b.deviceDir().string());
    b.device->Init();
    auto connected = [&] {
      int up = 0;
      for (int i = 1; i <= n; ++i) {
        auto e = b.device->EquipmentById(i);
        auto p = e ? b.rt->get().bus.Brokers().Registered("d1", i) : nullptr;
        auto* plain = dynamic_cast<mqttBasic::Provider*>(p.get());
        if (plain && plain->Connected()) ++up;
      }
      return up;
    };
    int up = 0;
    while ((up = connected()) < n && SteadyClock::now() - start < 30s)
      std::this_thread::sleep_for(10ms);
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.PauseTiming();
    state.counters["connected"] = up;
    state.counters["seconds"] = seconds;
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["threads_after"] = static_cast<double>(bench::procStatus("Threads"));
    state.counters["mqtt_connections"] = static_cast<double>(b.rt->get().mqtt.connections());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThousandConnections)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace klv

BENCHMARK_MAIN();
