// Values through the whole road: a provider puts raw values on the queue, the workers deliver them
// to parameters (coefficient transform, six alarm levels), each parameter stores its value and
// offers it on the bus again. Compared with calling Save (and ReceiveValue) on the same
// parameters directly from the same number of threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/manager.hpp"
#include "model/runtime.hpp"

namespace {

using namespace klv;
constexpr int kParameters = 1000;
constexpr int kThreads = 2;

class Device : public equipment::Owner {
 public:
  Device(model::Runtime& rt, const std::string& dir) : rt_(rt), files_(rt, dir, Logger()) {}
  const std::string& GlobalId() const override { return id_; }
  const Logger& Log() const override { return log_; }
  std::string ProjectID() const override { return ""; }
  fileRouter::FileRouter& Files() override { return files_; }
  bool SaveEquipment(equipment::Equipment&) override { return true; }
  void Send(equipment::Equipment& e, bool force) override {
    for (const auto& p : e.Parameters()) (void)p->takeForPublication(force);
  }
  model::Runtime& Runtime() const override { return rt_; }
  std::optional<types::Value> FindParamValue(uint64_t, const std::string&,
                                             int64_t) const override {
    return std::nullopt;
  }

 private:
  model::Runtime& rt_;
  std::string id_ = "bench";
  Logger log_;
  fileRouter::FileRouter files_;
};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / "klvbusbench";
    std::filesystem::create_directories(dir / "bench.globalid");
    model::Runtime::Options o;
    o.config.Threads = kThreads;
    o.config.Directory = dir.string();
    auto core = std::make_shared<LogCore>();
    core->setSinks({});
    o.logCore = core;
    o.registry = &registry;
    o.executor.coreThreads = 4;
    rt = std::make_unique<model::Runtime>(std::move(o));
    device = std::make_unique<Device>(*rt, (dir / "bench.globalid").string());
    std::string params;
    for (int i = 0; i < kParameters; ++i) {
      if (i) params += ",";
      params += R"({"name":"p)" + std::to_string(i) +
                R"(","channel":0,"enable":true,"alarm":{"active":true,"resetDelay":0,"delta":0,"levels":[[0,0,1],[100,20,1],[300,20,1],[850,20,1],[900,20,1],[1200,0,1]]},"source":{"type":"PROVIDER","index":2,"attribute0":")" +
                std::to_string(i) + R"("},"transform":{"shift":0,"coeff":10}})";
    }
    auto doc = json::parse(R"({"code":"bench","index":1,"parameters":[)" + params +
                           R"(],"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":0}}})");
    equipment = std::make_shared<equipment::Equipment>();
    (void)equipment->Decode(*doc, Logger());
    equipment->Init(*device);
    equipment->Start();
    for (int i = 0; i < kParameters; ++i) {
      source::AttributeList a{std::to_string(i), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      hashes.push_back(common::Hash("PROVIDER", 2, a));
    }
  }
  ~Setup() {
    equipment->Stop();
    equipment.reset();
    device.reset();
    rt.reset();
    std::filesystem::remove_all(dir);
  }

  manager::Registry registry{{}};
  std::filesystem::path dir;
  std::unique_ptr<model::Runtime> rt;
  std::unique_ptr<Device> device;
  std::shared_ptr<equipment::Equipment> equipment;
  std::vector<uint64_t> hashes;
};

// Raw texts in the normal band, so most values are stored without publication.
const char* text(int i) {
  static const char* texts[] = {"35.5", "40.1", "51.7", "60.2", "71.3", "44.9", "33.3", "58.8"};
  return texts[i % 8];
}

// `collection` values per deposit: 1 puts them one by one, more puts a provider's collection
// at once.
double throughBus(Setup& s, int total, int collection) {
  uint64_t before = s.rt->bus.delivered();
  std::atomic<int64_t> clock{1};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      std::vector<bus::Message> pending;
      for (int i = t; i < total; i += kThreads) {
        pending.push_back(bus::Message{"bench", 2, s.hashes[i % kParameters], text(i), clock++, nullptr});
        if (static_cast<int>(pending.size()) >= collection) {
          if (collection == 1) {
            s.rt->bus.Put(std::move(pending.front()));
          } else {
            s.rt->bus.PutAll(std::move(pending));
          }
          pending.clear();
        }
      }
      if (!pending.empty()) s.rt->bus.PutAll(std::move(pending));
    });
  }
  for (auto& p : producers) p.join();
  while (s.rt->bus.delivered() - before < static_cast<uint64_t>(total)) std::this_thread::yield();
  while (s.rt->bus.queueDepth() > 0) std::this_thread::yield();  // the re-offers too
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Call>
double direct(Setup& s, int total, Call call) {
  auto params = s.equipment->Parameters();
  std::atomic<int64_t> clock{1'000'000'000};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < total; i += kThreads) call(*params[i % kParameters], i, clock++);
    });
  }
  for (auto& th : threads) th.join();
  while (s.rt->bus.queueDepth() > 0) std::this_thread::yield();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ValueRoad(benchmark::State& state) {
  Setup s;
  const int total = static_cast<int>(state.range(0));
  const int collection = static_cast<int>(state.range(1));
  throughBus(s, 100000, collection);  // warm up
  for (auto _ : state) {
    double busSeconds = throughBus(s, total, collection);
    double saveSeconds = direct(s, total, [](parameter::Parameter& p, int i, int64_t t) {
      p.Save(355 + (i % 8) * 30, t, nullptr);
    });
    double receiveSeconds = direct(s, total, [](parameter::Parameter& p, int i, int64_t t) {
      p.ReceiveValue(text(i), t, nullptr);
    });
    double busRate = total / busSeconds;
    state.SetIterationTime(busSeconds);
    state.counters["deliveries_per_s"] = busRate;
    state.counters["save_direct_per_s"] = total / saveSeconds;
    state.counters["ratio_to_save"] = busRate / (total / saveSeconds);
    state.counters["receive_direct_per_s"] = total / receiveSeconds;
    state.counters["ratio_to_receive"] = busRate / (total / receiveSeconds);
    state.counters["executor_threads"] = s.rt->executor.threadCount();
  }
}

BENCHMARK(BM_ValueRoad)
    ->ArgNames({"values", "collection"})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 100})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
