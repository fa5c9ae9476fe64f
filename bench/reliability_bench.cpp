// Bounded soak runs against the service binary in a process of its own (so that its memory and
// threads are its own), with a broker and Modbus servers in this process:
// - broker restarts: 100 devices, the broker stopped and started again 10 times; how long until
//   every device answers again once the broker is back;
// - memory: 1000 Modbus registers polled every second and a ping per device per second for a
//   while; growth after the first minute;
// - request flood: large and malformed requests on one device's topic; the service's memory
//   before, at the peak and 30 s after the flood;
// - dead field servers: 200 devices polling servers that never answer beside one healthy
//   device; threads, the healthy device's publication cadence and its ping round trips.
// Durations can be shortened with KLV_SOAK_SECONDS (memory run) for a quick look.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bench_util.hpp"
#include "modbus_sim/modbus_server.hpp"
#include "platform/json.hpp"
#include "platform/mqtt.hpp"
#include "support/broker.hpp"
#include "support/support.hpp"

namespace {

using namespace klv;
using namespace std::chrono;
namespace fs = std::filesystem;

// The service binary run on a configuration directory, stopped with SIGTERM.
class Service {
 public:
  explicit Service(const fs::path& root) {
    pid_ = fork();
    if (pid_ == 0) {
      fs::current_path(root);
      std::freopen("service.log", "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      setenv("KLV_DIRECTORY", "configs", 1);
      execl(KLV_BINARY, "klvmanager", "-use-log-file=false", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Service() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // A value of /proc/<pid>/status: kilobytes for VmRSS, a count for Threads.
  long status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0)
        return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
  }
  double rssMB() const { return status("VmRSS") / 1024.0; }

 private:
  pid_t pid_ = -1;
};

// Pings devices over the broker and keeps only what it needs of the replies.
class Pinger {
 public:
  explicit Pinger(const std::string& url)
      : timers_(clock_, executor_), loop_(executor_, timers_, Logger()) {
    mqtt::Options o;
    o.url = url;
    o.clientId = "bench-pinger";
    o.defaultHandler = [this](const std::string&, const std::string& payload) {
      onMessage(payload);
    };
    client_ = *mqtt::Client::create(loop_, o);
    client_->Connect()->wait(seconds(5));
    client_->Subscribe("/bench/resp", 0, nullptr)->wait(seconds(5));
  }
  ~Pinger() { client_->close(); }

  void publish(const std::string& topic, const std::string& payload) {
    client_->Publish(topic, payload, 0, false)->wait(seconds(5));
  }

  // Sends a ping to the device; the answer is recorded when it comes.
  void ping(const std::string& device) {
    int64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      sent_[id] = {device, steady_clock::now()};
    }
    std::string body = "{\"id\":" + std::to_string(id) +
                       ",\"method\":\"klv.service.ping\",\"src\":\"bench\",\"params\":{\"exp\":" +
                       std::to_string(SystemClock().nowMs() + 600000) + "}}";
    client_->Publish("/" + device + "/rpc", body, 0, false);
  }
  // Pings every device until each has answered once; the time that took, or -1.
  double untilAllAnswer(const std::vector<std::string>& devices, milliseconds limit) {
    auto start = steady_clock::now();
    std::set<std::string> waiting(devices.begin(), devices.end());
    clearAnswered();
    while (!waiting.empty() && steady_clock::now() - start < limit) {
      for (const auto& d : waiting) ping(d);
      std::this_thread::sleep_for(milliseconds(100));
      std::lock_guard lock(mu_);
      for (const auto& d : answered_) waiting.erase(d);
    }
    return waiting.empty() ? duration<double>(steady_clock::now() - start).count() : -1;
  }
  void clearAnswered() {
    std::lock_guard lock(mu_);
    answered_.clear();
    latencies_.clear();
    sent_.clear();
  }
  std::vector<double> latenciesMs() {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  // A reply on /bench/resp: its round trip is recorded.
  void onMessage(const std::string& payload) {
    std::lock_guard lock(mu_);
    auto pos = payload.find("\"id\":");
    if (pos == std::string::npos) return;
    int64_t id = std::strtoll(payload.c_str() + pos + 5, nullptr, 10);
    auto it = sent_.find(id);
    if (it == sent_.end()) return;
    latencies_.push_back(
        duration<double, std::milli>(steady_clock::now() - it->second.second).count());
    answered_.insert(it->second.first);
    sent_.erase(it);
  }

  SystemClock clock_;
  Executor executor_;
  TimerService timers_;
  mqtt::Loop loop_;
  std::shared_ptr<mqtt::Client> client_;
  std::mutex mu_;
  int64_t next_ = 0;
  std::map<int64_t, std::pair<std::string, steady_clock::time_point>> sent_;
  std::set<std::string> answered_;
  std::vector<double> latencies_;
};

// Device directories under root/configs: a control channel each, and optional equipment.
std::vector<std::string> makeDevices(const fs::path& root, int count, const std::string& url,
                                     const std::string& prefix = "dev") {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    std::string id = prefix + std::to_string(i);
    test::writeFile(root / "configs" / (id + ".globalid") / "provider.json",
                    R"({"type":"MQTT","url":")" + url + R"("})");
    ids.push_back(id);
  }
  return ids;
}

// A Modbus provider (index 1) polling `port` every second and a monitor (index 2) following
// `registers` holding registers from `first`.
void addModbus(const fs::path& deviceDir, int port, int first, int registers) {
  test::writeFile(
      deviceDir / "0001.json",
      R"({"code":"plc","algorithm":"provider_modbus_tcp","index":1,"variables":{"CRONTAB":{"name":"CRONTAB","type":"string","value":"* * * * * *"},"IP_ADDRESS":{"name":"IP_ADDRESS","type":"string","value":"127.0.0.1:)" +
          std::to_string(port) + R"("}}})");
  test::writeFile(deviceDir / "0002.json", json::dump(bench::registerMonitor(registers, first, 1)));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

void BM_BrokerRestarts(benchmark::State& state) {
  test::Broker broker;
  test::TempDir dir;
  auto devices = makeDevices(dir.path(), 100, broker.url());
  for (auto _ : state) {
    Service service(dir.path());
    std::vector<double> recoveries;
    {
      Pinger first(broker.url());
      if (first.untilAllAnswer(devices, seconds(60)) < 0)
        state.SkipWithError("devices never answered");
    }
    for (int round = 0; round < 10; ++round) {
      broker.stop();
      std::this_thread::sleep_for(milliseconds(500 + 300 * round));  // outages of 0.5 to 3.2 s
      broker.start();
      auto back = steady_clock::now();
      Pinger pinger(broker.url());
      double answered = pinger.untilAllAnswer(devices, seconds(120));
      recoveries.push_back(answered < 0 ? -1
                                        : duration<double>(steady_clock::now() - back).count());
    }
    state.SetIterationTime(1);
    state.counters["devices"] = static_cast<double>(devices.size());
    state.counters["recovery_max_s"] = *std::max_element(recoveries.begin(), recoveries.end());
    state.counters["recovery_median_s"] = percentile(recoveries, 0.5);
    state.counters["never_recovered"] =
        static_cast<double>(std::count(recoveries.begin(), recoveries.end(), -1.0));
  }
}

void BM_SoakMemory(benchmark::State& state) {
  const int devices = 100, perDevice = 10;  // 1000 registers
  int total = 600;
  if (const char* s = std::getenv("KLV_SOAK_SECONDS")) total = std::max(70, std::atoi(s));
  test::Broker broker;
  sim::ModbusServer server;
  for (int r = 0; r < devices * perDevice; ++r) server.setHolding(r, static_cast<uint16_t>(r));
  test::TempDir dir;
  auto ids = makeDevices(dir.path(), devices, broker.url());
  for (int i = 0; i < devices; ++i)
    addModbus(dir.path() / "configs" / (ids[i] + ".globalid"), server.port(), i * perDevice,
              perDevice);
  for (auto _ : state) {
    Service service(dir.path());
    Pinger pinger(broker.url());
    pinger.untilAllAnswer(ids, seconds(60));
    double atMinute = 0, peak = 0;
    auto start = steady_clock::now();
    for (int second = 0; second < total; ++second) {
      for (const auto& id : ids) pinger.ping(id);
      std::this_thread::sleep_until(start + seconds(second + 1));
      double rss = service.rssMB();
      peak = std::max(peak, rss);
      if (second == 59) atMinute = rss;
    }
    auto latencies = pinger.latenciesMs();
    double end = service.rssMB();
    state.SetIterationTime(total);
    state.counters["seconds"] = total;
    state.counters["rss_1min_MB"] = atMinute;
    state.counters["rss_end_MB"] = end;
    state.counters["growth_after_1min_MB"] = end - atMinute;
    state.counters["rss_peak_MB"] = peak;
    state.counters["pings_answered"] = static_cast<double>(latencies.size());
    state.counters["ping_p99_ms"] = percentile(latencies, 0.99);
    state.counters["modbus_requests"] = static_cast<double>(server.requests());
    state.counters["threads"] = service.status("Threads");
  }
}

void BM_RequestFlood(benchmark::State& state) {
  test::Broker broker;
  test::TempDir dir;
  auto ids = makeDevices(dir.path(), 10, broker.url());
  for (auto _ : state) {
    Service service(dir.path());
    Pinger pinger(broker.url());
    pinger.untilAllAnswer(ids, seconds(60));
    std::this_thread::sleep_for(seconds(3));
    double before = service.rssMB();
    double peak = before;
    const std::string topic = "/" + ids[0] + "/rpc";
    auto ping = [](const std::string& pad) {
      return "{\"id\":1,\"method\":\"klv.service.ping\",\"src\":\"bench\",\"params\":{\"exp\":" +
             std::to_string(SystemClock().nowMs() + 600000) + ",\"pad\":\"" + pad + "\"}}";
    };
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 10000; ++i) pinger.publish(topic, "{\"id\":\"" + std::to_string(i));
      pinger.publish(topic, ping(std::string(5 << 20, 'x')));  // over the limit
      pinger.publish(topic, ping(std::string(3 << 20, 'y')));  // under it
      pinger.publish(topic, std::string(5 << 20, '['));        // nested, over it
      pinger.publish(topic, std::string(1 << 20, '[') + std::string(1 << 20, ']'));
      peak = std::max(peak, service.rssMB());
    }
    bool alive = pinger.untilAllAnswer(ids, seconds(30)) >= 0;
    auto drained = steady_clock::now();
    double after = 0;
    while (steady_clock::now() - drained < seconds(30)) {
      std::this_thread::sleep_for(seconds(1));
      peak = std::max(peak, service.rssMB());
      after = service.rssMB();
    }
    state.SetIterationTime(1);
    state.counters["rss_before_MB"] = before;
    state.counters["rss_peak_MB"] = peak;
    state.counters["rss_30s_after_MB"] = after;
    state.counters["returned_within_MB"] = after - before;
    state.counters["all_answer_after"] = alive;
  }
}

void BM_DeadFieldServers(benchmark::State& state) {
  const int dead = static_cast<int>(state.range(0));
  test::Broker broker;
  sim::ModbusServer healthy;
  healthy.setHolding(0, 1);
  sim::ModbusServer silent;
  silent.setFault(sim::ModbusServer::Fault::silence);
  test::TempDir dir;
  auto deadIds = makeDevices(dir.path(), dead, broker.url(), "dead");
  for (const auto& id : deadIds)
    addModbus(dir.path() / "configs" / (id + ".globalid"), silent.port(), 0, 1);
  auto live = makeDevices(dir.path(), 1, broker.url(), "live");
  addModbus(dir.path() / "configs" / (live[0] + ".globalid"), healthy.port(), 0, 1);
  for (auto _ : state) {
    auto started = steady_clock::now();
    Service service(dir.path());
    Pinger pinger(broker.url());
    pinger.untilAllAnswer(live, seconds(60));
    // Until its first exchange a server is unknown and waits among the other unknown ones.
    while (healthy.requests() == 0 && steady_clock::now() - started < seconds(600))
      std::this_thread::sleep_for(milliseconds(100));
    double firstRead = duration<double>(steady_clock::now() - started).count();
    std::this_thread::sleep_for(seconds(3));
    pinger.clearAnswered();
    auto start = steady_clock::now();
    uint64_t readsBefore = healthy.requests();
    long threads = 0;
    while (steady_clock::now() - start < seconds(20)) {
      pinger.ping(live[0]);
      std::this_thread::sleep_for(milliseconds(100));
      threads = std::max(threads, service.status("Threads"));
    }
    // The healthy server is read every second whatever the dead ones do.
    double reads = static_cast<double>(healthy.requests() - readsBefore);
    auto latencies = pinger.latenciesMs();
    state.SetIterationTime(20);
    state.counters["dead_devices"] = dead;
    state.counters["threads_max"] = static_cast<double>(threads);
    state.counters["first_read_s"] = firstRead;
    state.counters["healthy_reads_per_s"] = reads / 20;
    state.counters["ping_p50_ms"] = percentile(latencies, 0.5);
    state.counters["ping_p99_ms"] = percentile(latencies, 0.99);
    state.counters["pings_answered"] = static_cast<double>(latencies.size());
  }
}

BENCHMARK(BM_BrokerRestarts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RequestFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DeadFieldServers)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SoakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
