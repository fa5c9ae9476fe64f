// Ping round trips through devices' control channels against a local mosquitto, beside a bare
// echo responder built on the same client library (the broker's own limit here); and the time
// for a thousand devices to connect.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "host/loader.hpp"
#include "host/process.hpp"
#include "modbus_sim/modbus_server.hpp"
#include "support/broker.hpp"

namespace {

using namespace klv;
using namespace std::chrono;
namespace fs = std::filesystem;

// Raises the soft open-file limit to the hard limit. Every device, echo responder and the
// requester each hold a broker connection, so runs with 100 or 1000 devices need far more
// descriptors than a usual default allows.
void raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Builds a runtime rooted at `dir`, with a log core whose sink list is empty and a fixed machine
// id of "bench". The runtime keeps a pointer to `registry`, so the caller must keep the registry
// alive for as long as the runtime lives.
std::unique_ptr<model::Runtime> makeRuntime(const std::string& dir,
                                            const manager::Registry& registry) {
  model::Runtime::Options o;
  o.config.Directory = dir;
  auto core = std::make_shared<LogCore>();
  core->setSinks({});
  o.logCore = core;
  o.registry = &registry;
  o.machineId = []() -> Result<std::string> { return std::string("bench"); };
  return std::make_unique<model::Runtime>(std::move(o));
}

// Sends requests to many targets with a window of requests in flight per target, for a while,
// and measures each round trip.
struct Requester {
  // The client runs on the runtime's MQTT loop. Every message on /bench/resp goes to onReply.
  // Connect and Subscribe are each waited for at most 5 s, and their results are not checked.
  Requester(model::Runtime& rt, const std::string& url) {
    mqtt::Options o;
    o.url = url;
    o.clientId = "requester";
    o.defaultHandler = [this](const std::string&, const std::string& payload) { onReply(payload); };
    client = *mqtt::Client::create(rt.mqtt, o);
    client->Connect()->wait(seconds(5));
    client->Subscribe("/bench/resp", 0, nullptr)->wait(seconds(5));
  }
  ~Requester() { client->close(); }

  // Matches a reply to its request by id and records the round trip in nanoseconds. Replies whose
  // id is not in `sent` are dropped, such as those still arriving after run() has cleared it.
  void onReply(const std::string& payload) {
    auto id = extractId(payload);
    std::lock_guard lock(mu);
    auto it = sent.find(id);
    if (it == sent.end()) return;
    latencies.push_back(duration_cast<nanoseconds>(steady_clock::now() - it->second).count());
    size_t target = it->second.time_since_epoch().count() >= 0 ? targetOf[id] : 0;
    sent.erase(it);
    ++done;
    // Each answer immediately sends a replacement to the same target, so every target keeps
    // `window` requests in flight until `running` is cleared.
    if (running) fire(target);
  }
  // Parses the digits after the first "id": key; for example, {"id":42,...} gives 42. A missing
  // key gives -1, and a quoted id makes strtoll return 0. Neither value is ever issued, because
  // ids start at 1.
  static int64_t extractId(const std::string& payload) {
    auto pos = payload.find("\"id\":");
    return pos == std::string::npos ? -1 : std::strtoll(payload.c_str() + pos + 5, nullptr, 10);
  }
  // Under `mu`.
  void fire(size_t target) {
    // `nextId` is never reset between runs, so ids stay unique across runs. The exp parameter is
    // set 600000 ms, or ten minutes, ahead.
    int64_t id = ++nextId;
    std::string body = "{\"id\":" + std::to_string(id) +
                       ",\"method\":\"klv.service.ping\",\"src\":\"bench\",\"params\":{\"exp\":" +
                       std::to_string(SystemClock().nowMs() + 600000) + "}}";
    sent[id] = steady_clock::now();
    targetOf[id] = target;
    client->Publish(topics[target], body, 0, false);  // not waited for: the network thread sends
  }

  struct Figures {
    double perSecond, p50us, p99us;
    double cpuUs;  // CPU time of this process per round trip (requester included)
  };
  // User plus system CPU time of the whole process, in microseconds. For example, 1 s user, 0 s
  // system and 700000 µs user gives 1.7e6. Devices, echo responders and the requester all run in
  // this process, so all of them are counted.
  static double processCpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  }
  // Primes `window` requests per target while holding `mu`, so replies wait until all are sent. It
  // then sleeps for `length` and counts what completed. For example, 7000 answers in about 0.7 s
  // gives perSecond of about 10000, and 100 sorted latencies give p99 at index 98 (0.99 × 99),
  // divided by 1000 to convert nanoseconds to microseconds.
  Figures run(std::vector<std::string> targetTopics, int window, milliseconds length) {
    {
      std::lock_guard lock(mu);
      topics = std::move(targetTopics);
      latencies.clear();
      done = 0;
      running = true;
      for (size_t t = 0; t < topics.size(); ++t)
        for (int w = 0; w < window; ++w) fire(t);
    }
    auto start = steady_clock::now();
    double cpuStart = processCpuUs();
    std::this_thread::sleep_for(length);
    double cpu = processCpuUs() - cpuStart;
    std::vector<int64_t> copy;
    uint64_t count;
    {
      std::lock_guard lock(mu);
      running = false;
      copy = latencies;
      count = done;
    }
    double elapsed = duration<double>(steady_clock::now() - start).count();
    // `running` is already false, so answers arriving during this drain start nothing new. They
    // still land in `latencies`, but after the copy has been taken; the next run clears them.
    std::this_thread::sleep_for(milliseconds(300));  // let the last ones drain
    std::sort(copy.begin(), copy.end());
    auto pct = [&](double p) {
      return copy.empty() ? 0.0 : copy[static_cast<size_t>(p * (copy.size() - 1))] / 1000.0;
    };
    std::lock_guard lock(mu);
    sent.clear();
    return Figures{count / elapsed, pct(0.5), pct(0.99), count ? cpu / count : 0.0};
  }

  std::shared_ptr<mqtt::Client> client;
  std::mutex mu;
  std::vector<std::string> topics;
  std::map<int64_t, steady_clock::time_point> sent;
  std::map<int64_t, size_t> targetOf;
  std::vector<int64_t> latencies;
  uint64_t done = 0;
  int64_t nextId = 0;
  bool running = false;
};

// Answers every message on /echo<i>/rpc by sending it back on /bench/resp.
struct Echo {
  // Uses a per-subscription callback that republishes each payload unchanged on /bench/resp, so
  // the Requester finds its own id in the echo. The callback captures the raw client pointer, so
  // it is valid only until the client is closed in the destructor.
  Echo(model::Runtime& rt, const std::string& url, int i) {
    mqtt::Options o;
    o.url = url;
    o.clientId = "echo" + std::to_string(i);
    client = *mqtt::Client::create(rt.mqtt, o);
    auto* raw = client.get();
    o.defaultHandler = nullptr;
    client->Connect()->wait(seconds(5));
    client
        ->Subscribe("/echo" + std::to_string(i) + "/rpc", 0,
                    [raw](const std::string&, const std::string& payload) {
                      raw->Publish("/bench/resp", payload, 0, false);
                    })
        ->wait(seconds(5));
  }
  ~Echo() { client->close(); }
  std::shared_ptr<mqtt::Client> client;
};

// The argument is the number of devices. One device gets 16 requests in flight, while 100 devices
// get 2 each, or 200 in total. Devices live directly under the temporary directory, and Init
// results are ignored.
void BM_Ping(benchmark::State& state) {
  raiseFileLimit();
  const int devices = static_cast<int>(state.range(0));
  const int window = devices == 1 ? 16 : 2;
  test::Broker broker;
  test::TempDir dir;
  manager::Registry registry = device::algorithms();
  auto rt = makeRuntime(dir.str(), registry);
  std::vector<device::DevicePtr> started;
  for (int i = 0; i < devices; ++i) {
    std::string id = "dev" + std::to_string(i);
    fs::path path = dir / (id + ".globalid");
    test::writeFile(path / "provider.json", R"({"type":"MQTT","url":")" + broker.url() + R"("})");
    auto d = device::Device::New(*rt, id, path.string());
    (void)d->Init();
    started.push_back(d);
  }
  std::vector<std::unique_ptr<Echo>> echoes;
  for (int i = 0; i < devices; ++i) echoes.push_back(std::make_unique<Echo>(*rt, broker.url(), i));
  Requester requester(*rt, broker.url());
  std::vector<std::string> deviceTopics, echoTopics;
  for (int i = 0; i < devices; ++i) {
    deviceTopics.push_back("/dev" + std::to_string(i) + "/rpc");
    echoTopics.push_back("/echo" + std::to_string(i) + "/rpc");
  }
  // One untimed run against each kind of target before measuring.
  requester.run(deviceTopics, window, milliseconds(500));  // warm up
  requester.run(echoTopics, window, milliseconds(500));
  for (auto _ : state) {
    // Short rounds, echo and device alternating, so that both see the same machine; medians.
    std::vector<Requester::Figures> echoes, devs;
    for (int round = 0; round < 7; ++round) {
      echoes.push_back(requester.run(echoTopics, window, milliseconds(700)));
      devs.push_back(requester.run(deviceTopics, window, milliseconds(700)));
    }
    // Sorts each field separately, so the four medians may come from different rounds. With 7
    // rounds, v.size()/2 is 3, which picks the fourth value.
    auto median = [](std::vector<Requester::Figures> v, auto field) {
      std::sort(v.begin(), v.end(),
                [&](const auto& a, const auto& b) { return a.*field < b.*field; });
      return v[v.size() / 2].*field;
    };
    Requester::Figures echo{
        median(echoes, &Requester::Figures::perSecond), median(echoes, &Requester::Figures::p50us),
        median(echoes, &Requester::Figures::p99us), median(echoes, &Requester::Figures::cpuUs)};
    Requester::Figures dev{
        median(devs, &Requester::Figures::perSecond), median(devs, &Requester::Figures::p50us),
        median(devs, &Requester::Figures::p99us), median(devs, &Requester::Figures::cpuUs)};
    // 7 rounds of 0.7 s each for the device targets, which is 4.9 s; the echo rounds are not
    // counted.
    state.SetIterationTime(7 * 0.7);
    state.counters["device_rt_per_s"] = dev.perSecond;
    state.counters["device_p50_us"] = dev.p50us;
    state.counters["device_p99_us"] = dev.p99us;
    state.counters["echo_rt_per_s"] = echo.perSecond;
    state.counters["echo_p50_us"] = echo.p50us;
    state.counters["echo_p99_us"] = echo.p99us;
    state.counters["device_cpu_us_per_rt"] = dev.cpuUs;
    state.counters["echo_cpu_us_per_rt"] = echo.cpuUs;
    state.counters["throughput_ratio"] = dev.perSecond / echo.perSecond;
    state.counters["p50_ratio"] = dev.p50us / echo.p50us;
    state.counters["threads"] = bench::procStatus("Threads");
  }
  // Closes the echo clients before the devices stop. The requester is closed at scope end, before
  // the runtime it runs on is destroyed.
  echoes.clear();
  for (auto& d : started) {
    d->Stop();
    d->Destroy();
  }
}

// Configuration is written once. Each iteration creates a fresh runtime and polls every 5 ms until
// every device's channel reports connected or 30 s have passed. The measured time includes
// creating and initialising the devices.
void BM_ConnectDevices(benchmark::State& state) {
  raiseFileLimit();
  const int devices = static_cast<int>(state.range(0));
  test::Broker broker;
  test::TempDir dir;
  manager::Registry registry = device::algorithms();
  for (int i = 0; i < devices; ++i) {
    fs::path path = dir / ("dev" + std::to_string(i) + ".globalid");
    test::writeFile(path / "provider.json", R"({"type":"MQTT","url":")" + broker.url() + R"("})");
  }
  for (auto _ : state) {
    auto rt = makeRuntime(dir.str(), registry);
    long threadsBefore = bench::procStatus("Threads");
    auto start = steady_clock::now();
    std::vector<device::DevicePtr> started;
    for (int i = 0; i < devices; ++i) {
      auto d = device::Device::New(*rt, "dev" + std::to_string(i),
                                   (dir / ("dev" + std::to_string(i) + ".globalid")).string());
      (void)d->Init();
      started.push_back(d);
    }
    size_t connected = 0;
    while (true) {
      connected = 0;
      // Channel() is checked for null first; each connected device adds 1 to the count.
      for (auto& d : started) connected += d->Channel() && d->Channel()->IsConnected();
      if (connected == started.size() || steady_clock::now() - start > seconds(30)) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // From this line on, this `seconds` hides std::chrono::seconds for the rest of the block.
    double seconds = duration<double>(steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["devices"] = devices;
    state.counters["connected"] = static_cast<double>(connected);
    state.counters["connect_s"] = seconds;
    state.counters["threads"] = bench::procStatus("Threads");
    state.counters["threads_added"] = bench::procStatus("Threads") - threadsBefore;
    for (auto& d : started) {
      d->Stop();
      d->Destroy();
    }
  }
}

// An equipment whose Stop takes 200 ms, as one that ends a slow exchange does.
class SlowStop final : public equipment::Algorithm {
 public:
  // Only Stop does work: it blocks its caller for 200 ms. Stopping 1000 devices one after another
  // would take 200 s, so shutdown_ms shows how far the stops overlap.
  bool New(equipment::Equipment&) override { return false; }
  void Start() override {}
  void Stop() override { std::this_thread::sleep_for(milliseconds(200)); }
  void Destroy() override {}
  bool Hide() const override { return false; }
};

// Shutdown as the service does it (the loader stops and destroys every device) with every
// device connected: for one device, and for a thousand, whose shutdown should take about as
// long as one device's, not the sum in batches. The second argument adds to every device a
// Modbus provider polling a server that never answers (1), or an equipment whose stop takes
// 200 ms (2).
// With a second argument of 1, every device also polls a Modbus server that never answers, so
// that shutdown finds collections waiting in their exchange.
void BM_StopDevices(benchmark::State& state) {
  // range(1) selects the extra equipment: 0 for none, 1 for a Modbus provider and monitor against
  // a silent server, 2 for slow_stop. The registry adds slow_stop to the standard algorithms.
  raiseFileLimit();
  const int devices = static_cast<int>(state.range(0));
  const bool modbus = state.range(1) == 1;
  const bool slow = state.range(1) == 2;
  test::Broker broker;
  sim::ModbusServer silent;
  silent.setFault(sim::ModbusServer::Fault::silence);
  test::TempDir dir;
  auto entries = device::algorithms().entries();
  entries.push_back({"slow_stop", "stops in 200 ms", false,
                     [](model::Runtime&) { return std::make_unique<SlowStop>(); }});
  manager::Registry registry(entries);
  for (int i = 0; i < devices; ++i) {
    fs::path path = dir / ("dev" + std::to_string(i) + ".globalid");
    test::writeFile(path / "provider.json", R"({"type":"MQTT","url":")" + broker.url() + R"("})");
    if (slow)
      test::writeFile(path / "0001.json", R"({"code":"s","algorithm":"slow_stop","index":1})");
    if (!modbus) continue;
    test::writeFile(
        path / "0001.json",
        R"({"code":"plc","algorithm":"provider_modbus_tcp","index":1,"variables":{"CRONTAB":{"name":"CRONTAB","type":"string","value":"* * * * * *"},"IP_ADDRESS":{"name":"IP_ADDRESS","type":"string","value":"127.0.0.1:)" +
            std::to_string(silent.port()) + R"("}}})");
    // The monitor reads holding register 0 of provider index 1 as a uint16.
    test::writeFile(
        path / "0002.json",
        R"({"code":"room","algorithm":"monitor","index":2,"parameters":[{"name":"t","channel":0,"enable":true,"source":{"type":"PROVIDER","index":1,"attribute0":"1","attribute1":"holding","attribute2":"0","attribute3":"uint16"}}]})");
  }
  for (auto _ : state) {
    auto rt = makeRuntime(dir.str(), registry);
    loader::Loader loader(*rt, nullptr);
    (void)loader.Start();
    auto all = loader.globalIds();
    // The 30 s deadline is shared by all devices, so the wait for connections is at most 30 s in
    // total, not 30 s per device.
    auto deadline = steady_clock::now() + seconds(30);
    for (const auto& id : all) {
      auto d = loader.device(id);
      while (!(d->Channel() && d->Channel()->IsConnected()) && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (modbus) std::this_thread::sleep_for(seconds(2));  // collections are waiting by now
    auto start = steady_clock::now();
    // Only loader.Stop() is timed; start-up and the connection wait are excluded.
    loader.Stop();
    double seconds = duration<double>(steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["devices"] = devices;
    state.counters["shutdown_ms"] = seconds * 1000;
    state.counters["threads"] = bench::procStatus("Threads");
  }
}

// The work of a request worker for one ping, without the network: decode, dispatch, encode.
void BM_RequestPath(benchmark::State& state) {
  // A device with an empty directory and no network. Each iteration decodes the ping, builds a
  // reply stamped with the runtime clock, processes it and encodes the reply. Decode's result is
  // ignored.
  test::TempDir dir;
  manager::Registry registry = device::algorithms();
  auto rt = makeRuntime(dir.str(), registry);
  fs::path path = dir / "dev.globalid";
  fs::create_directories(path);
  auto d = device::Device::New(*rt, "dev", path.string());
  (void)d->Init();
  // The exp parameter is one hour ahead, so the request cannot expire during the run.
  const std::string payload =
      "{\"id\":17,\"method\":\"klv.service.ping\",\"src\":\"bench\",\"params\":{\"exp\":" +
      std::to_string(SystemClock().nowMs() + 3'600'000) + "}}";
  size_t bytes = 0;
  for (auto _ : state) {
    request::Model req;
    (void)request::Decode(payload, req);
    auto reply = response::NewModel(req, d->GlobalId(), rt->clock.nowMs());
    d->Processing(req, reply);
    std::string out = response::Encode(reply);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  // Average encoded reply size per iteration.
  state.counters["reply_bytes"] = static_cast<double>(bytes) / state.iterations();
  d->Stop();
  d->Destroy();
}

// Single iterations with manual time, for 1 and 100 devices.
BENCHMARK(BM_Ping)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestPath);
// Device counts of 1 and 1000 for each equipment case. Each of the 3 iterations builds a new
// runtime and loader.
BENCHMARK(BM_StopDevices)
    ->Args({1, 0})
    ->Args({1000, 0})
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({1, 2})
    ->Args({1000, 2})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectDevices)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main is used so that klv::host::tuneProcess runs before the benchmark library parses
// its arguments.
int main(int argc, char** argv) {
  klv::host::tuneProcess();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
