// Automation flows at scale: 10 000 flows across 1000 commanded parameters, half waiting for the
// next value of a measured parameter, half in a long delay. Reports the process's threads with
// and without the flows, the memory a waiting flow costs, and the time from a value's arrival to
// the command of each flow that waited on it, against the bare bus delivery of the same value.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/manager.hpp"
#include "model/runtime.hpp"

namespace {

using namespace klv;
using Clock = std::chrono::steady_clock;
constexpr int kParameters = 1000;
constexpr int kValueFlows = 5;  // per commanded parameter
constexpr int kDelayFlows = 5;
constexpr int kFlows = kParameters * (kValueFlows + kDelayFlows);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

size_t heapInUse() {
  return mallinfo2().uordblks;
}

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
  std::optional<types::Value> FindParamValue(uint64_t index, const std::string& name,
                                             int64_t channel) const override {
    for (const auto& e : equipment) {
      if (static_cast<uint64_t>(e->Index()) != index) continue;
      for (const auto& p : e->Parameters())
        if (p->Name() == name && p->Channel() == channel) return p->Value();
    }
    return std::nullopt;
  }
  std::vector<std::shared_ptr<equipment::Equipment>> equipment;

 private:
  model::Runtime& rt_;
  std::string id_ = "bench";
  Logger log_;
  fileRouter::FileRouter files_;
};

// The field behind the commanded parameters: when each took its latest commands.
class Field : public bus::Provider {
 public:
  Field() : last_(kParameters), count_(kParameters) {}
  types::Attributes Attributes() const override { return {}; }
  void SendCommand(const source::AttributeList& a, const Json&, bool) override {
    int i = std::stoi(a[0]->substr(2));
    int64_t t = nowNs();
    std::lock_guard lock(mu_);
    last_[i].push_back(t);
    ++count_[i];
  }
  Status Subscribe(const source::AttributeList&) override { return {}; }
  void Unsubscribe(const source::AttributeList&) override {}
  // The command times of parameter i once it has `n` since the last take.
  std::optional<std::vector<int64_t>> take(int i, size_t n) {
    std::lock_guard lock(mu_);
    if (last_[i].size() < n) return std::nullopt;
    auto out = std::move(last_[i]);
    last_[i].clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int64_t>> last_;
  std::vector<int64_t> count_;
};

std::string flows(int i) {
  std::string out = "[";
  std::string wait = R"([{"op":"WaitValueFromParam","arg":{"index":1,"name":"p)" +
                     std::to_string(i) +
                     R"(","channel":0}},{"op":"SetValByAcc"},{"op":"GoTo","arg":0}])";
  std::string delay =
      R"([{"op":"Delay","arg":3600},{"op":"SetVal","arg":1},{"op":"GoTo","arg":0}])";
  for (int f = 0; f < kValueFlows + kDelayFlows; ++f) {
    if (f) out += ",";
    out += R"({"flow":)" + (f < kValueFlows ? wait : delay) + R"(,"flowNum":)" + std::to_string(f) +
           R"(,"execute":true,"timing":0})";
  }
  return out + "]";
}

// Equipment `index` with one parameter per entry of `bodies`.
std::shared_ptr<equipment::Equipment> make(Device& device, int index,
                                           const std::vector<std::string>& bodies) {
  std::string params;
  for (size_t i = 0; i < bodies.size(); ++i) params += (i ? "," : "") + bodies[i];
  auto doc = json::parse(
      R"({"code":"e","index":)" + std::to_string(index) + R"(,"parameters":[)" + params +
      R"(],"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":0}}})");
  auto e = std::make_shared<equipment::Equipment>();
  (void)e->Decode(*doc, Logger());
  e->Init(device);
  device.equipment.push_back(e);
  return e;
}

std::string commanded(int i, bool withFlows) {
  return R"({"name":"sp)" + std::to_string(i) +
         R"(","channel":0,"enable":true,"transform":{"shift":0},"source":{"type":"PROVIDER","index":9,"attribute0":"sp)" +
         std::to_string(i) + R"("},"target":{"value":0,"formula":"","vars":{},"automation":)" +
         (withFlows ? flows(i) : "null") + "}}";
}

struct Latencies {
  double p50 = 0, p99 = 0;
};
Latencies summarise(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  return {at(0.5), at(0.99)};
}

void BM_WaitingFlows(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "klvflowbench";
  std::filesystem::create_directories(dir / "bench.globalid");
  manager::Registry registry{{}};
  model::Runtime::Options o;
  o.config.Directory = dir.string();
  auto core = std::make_shared<LogCore>();
  core->setSinks({});
  o.logCore = core;
  o.registry = &registry;
  auto rt = std::make_unique<model::Runtime>(std::move(o));
  Device device(*rt, (dir / "bench.globalid").string());
  auto field = std::make_shared<Field>();
  rt->bus.Init("bench", 9, field);

  std::vector<std::string> measured;
  for (int i = 0; i < kParameters; ++i)
    measured.push_back(R"({"name":"p)" + std::to_string(i) + R"(","channel":0,"enable":true})");
  auto source = make(device, 1, measured);
  source->Start();
  auto values = source->Parameters();
  int64_t deposit = 1;

  for (auto _ : state) {
    // The bare road: one subscriber per measured parameter, told of each value.
    std::vector<std::atomic<int64_t>> arrived(kParameters);
    std::vector<std::shared_ptr<bus::VirtualParameter>> bare;
    size_t heapBefore = heapInUse();
    for (int i = 0; i < kParameters; ++i) {
      for (int k = 0; k < kValueFlows + kDelayFlows; ++k) {
        auto vp = bus::VirtualParameter::New(
            rt->bus, "bare" + std::to_string(i) + "#" + std::to_string(k), "bench", 1, Logger());
        source::Record r;
        r.type = "PARAMETER";
        r.index = 1;
        r.setAttributes({"p" + std::to_string(i), "0", std::nullopt, std::nullopt, std::nullopt});
        vp->SetSource(r);
        if (k == 0)
          vp->SetReceiveValue([&arrived, i](const std::string&, int64_t, const bus::ContextPtr&) {
            arrived[i].store(nowNs());
          });
        vp->Subscribe();
        bare.push_back(vp);
      }
    }
    double bareBytes = static_cast<double>(heapInUse() - heapBefore) / kFlows;
    std::vector<int64_t> bareNs;
    for (int round = 0; round < 2000; ++round) {
      int i = (round * 7919) % kParameters;
      arrived[i].store(0);
      int64_t t0 = nowNs();
      values[i]->Save(round, ++deposit, nullptr);
      while (arrived[i].load() == 0) std::this_thread::yield();
      bareNs.push_back(arrived[i].load() - t0);
    }
    for (auto& vp : bare) vp->UnSubscribe();
    bare.clear();

    // The flows.
    long threadsBefore = bench::procStatus("Threads");
    size_t heap0 = heapInUse();
    std::vector<std::string> plain, withFlows;
    for (int i = 0; i < kParameters; ++i) plain.push_back(commanded(i, false));
    auto withoutFlows = make(device, 3, plain);
    size_t heap1 = heapInUse();
    for (int i = 0; i < kParameters; ++i) withFlows.push_back(commanded(i, true));
    auto targets = make(device, 2, withFlows);
    size_t heap2 = heapInUse();
    targets->Start();
    auto commandedParams = targets->Parameters();
    auto allWaiting = [&] {
      for (const auto& p : commandedParams)
        for (const auto& f : p->GoalAuto())
          if (!f->Waiting()) return false;
      return true;
    };
    while (!allWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t heap3 = heapInUse();
    long threadsWaiting = bench::procStatus("Threads");

    std::vector<int64_t> flowNs;
    for (int round = 0; round < 2000; ++round) {
      int i = (round * 7919) % kParameters;
      auto flowsOf = commandedParams[i]->GoalAuto();
      while (!std::all_of(flowsOf.begin(), flowsOf.end(), [](auto& f) { return f->Waiting(); }))
        std::this_thread::yield();
      (void)field->take(i, 0);
      int64_t t0 = nowNs();
      values[i]->Save(round, ++deposit, nullptr);
      std::optional<std::vector<int64_t>> times;
      while (!(times = field->take(i, kValueFlows))) std::this_thread::yield();
      for (int64_t t : *times) flowNs.push_back(t - t0);
    }
    targets->Stop();
    withoutFlows->Stop();

    Latencies b = summarise(bareNs), f = summarise(flowNs);
    double idleBytes =
        (static_cast<double>(heap2 - heap1) - static_cast<double>(heap1 - heap0)) / kFlows;
    double waitingBytes = idleBytes + static_cast<double>(heap3 - heap2) / kFlows;
    state.SetIterationTime(f.p99 / 1e6);
    state.counters["flows"] = kFlows;
    state.counters["threads_without_flows"] = threadsBefore;
    state.counters["threads_flows_waiting"] = threadsWaiting;
    state.counters["bytes_per_waiting_flow"] = waitingBytes;
    state.counters["bytes_per_bare_subscription"] = bareBytes;
    state.counters["memory_ratio"] = waitingBytes / bareBytes;
    state.counters["bare_p50_us"] = b.p50;
    state.counters["bare_p99_us"] = b.p99;
    state.counters["flow_p50_us"] = f.p50;
    state.counters["flow_p99_us"] = f.p99;
    state.counters["p99_ratio"] = f.p99 / b.p99;
    device.equipment.clear();
  }
  rt.reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_WaitingFlows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
