// Record ingestion of the storage: 1000 storage list parameters receiving values through the
// provider bus, each accepted value one row inserted into a local ClickHouse HTTP endpoint,
// against a bare insert loop of the same client and transport; and the process memory while the
// endpoint refuses every insert for the equivalent of ten minutes at 1000 values per second.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>

#include "bench_util.hpp"
#include "bus/subscriber.hpp"
#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "platform/http_server.hpp"
#include "storage/storage.hpp"

namespace {

using namespace klv;
using namespace std::chrono_literals;

constexpr int kParameters = 1000;

// A ClickHouse HTTP endpoint that takes every statement (or refuses inserts) and counts inserts.
class Endpoint {
 public:
  Endpoint() {
    server_.route("/ping", [](const HttpServerRequest&) {
      return HttpServerResponse{200, "Ok.\n"};
    });
    server_.route("/", [this](const HttpServerRequest& r) {
      if (r.body.rfind("INSERT", 0) == 0) {
        ++inserts;
        if (refuse) return HttpServerResponse{500, "Code: 210, refused"};
      }
      if (r.body.find("system.parts") != std::string::npos)
        return HttpServerResponse{200, "s\nUInt64\n0\n"};
      return HttpServerResponse{200, ""};
    });
    port_ = *server_.listen("127.0.0.1", 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<uint64_t> inserts{0};
  std::atomic<bool> refuse{false};

 private:
  HttpServer server_;
  int port_ = 0;
};

std::vector<clickhouse::Value> row(int64_t i) {
  return {clickhouse::Value(int64_t{1797408000000} + i),
          clickhouse::Value(std::string("6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01")),
          clickhouse::Value(int64_t{0}),
          clickhouse::Value(int64_t{0}),
          clickhouse::Value(i),
          clickhouse::Value(false),
          clickhouse::Value(i),
          clickhouse::Value(int64_t{0}),
          clickhouse::Value(int64_t{0})};
}

// The bare baseline: one row per insert, one after another, on the same client and transport.
void BM_BareInsertLoop(benchmark::State& state) {
  Endpoint endpoint;
  HttpClient http;
  auto client = *clickhouse::Client::Open(endpoint.url() + "/db", http);
  int64_t i = 0;
  for (auto _ : state)
    if (!client->Insert("records", storage::kRecordColumns, {row(++i)}))
      state.SkipWithError("insert failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertLoop)->UseRealTime();

// A storage with 1000 storage list parameters fed through the provider bus.
class Bench {
 public:
  explicit Bench(const std::string& url) {
    std::filesystem::create_directories(dir_ / "dev.globalid" / "files");
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    // The test runtime keeps what it logs in memory: an outage's error per value would be
    // measured instead of the storage.
    o.level = LogLevel::fatal;
    rt_ = std::make_unique<test::TestRuntime>(o);
    owner_ = std::make_unique<test::FakeOwner>(rt_->get(), (dir_ / "dev.globalid").string());
    Json doc = {{"code", "history"},
                {"algorithm", "storage"},
                {"index", 7},
                {"variables",
                 {{"clickhouse_dsn",
                   {{"name", "clickhouse_dsn"}, {"type", "string"}, {"value", url + "/db"}}}}}};
    storage_ = std::make_shared<equipment::Equipment>();
    (void)storage_->Decode(doc, rt_->get().log);
    storage_->Init(*owner_);
    owner_->add(storage_);
    std::vector<Json> entries;
    for (int i = 0; i < kParameters; ++i) {
      char code[40];
      std::snprintf(code, sizeof code, "6f1c8a52-3b0e-4d6e-9a63-%012d", i);
      entries.push_back({{"codeDatabase", code},
                         {"name", "p" + std::to_string(i)},
                         {"channel", 0},
                         {"checkUnique", 1}});
      source::Record r;
      r.type = source::kProvider;
      r.index = 911;
      r.setAttributes({"boiler", "p" + std::to_string(i), "0", std::nullopt, std::nullopt});
      hashes_.push_back(source::HashOf(r));
    }
    (void)unit()->SetStorageList("boiler", true, entries);
    storage_->Start();
    while (unit()->writers() < kParameters) std::this_thread::sleep_for(10ms);
  }
  ~Bench() {
    storage_->Stop();
    storage_->Destroy();
  }
  storage::Storage* unit() { return dynamic_cast<storage::Storage*>(storage_->Action()); }
  // One value for every parameter, all on the bus at once.
  void round() {
    ++t_;
    std::vector<bus::Message> batch;
    batch.reserve(kParameters);
    for (int i = 0; i < kParameters; ++i) {
      types::Value v;
      v.name = "p" + std::to_string(i);
      v.value = t_;
      v.deposit = t_ * 1000;
      auto ctx = std::make_shared<bus::Context>();
      ctx->fullMessage = json::dump(v.toJson());
      batch.push_back({"dev", 911, hashes_[static_cast<size_t>(i)], std::to_string(t_), t_ * 1000,
                       std::move(ctx)});
    }
    rt_->get().bus.PutAll(std::move(batch));
  }

 private:
  test::TempDir dir_;
  manager::Registry registry_{{{"storage", "storage equipment", false, storage::create}}};
  std::unique_ptr<test::TestRuntime> rt_;
  std::unique_ptr<test::FakeOwner> owner_;
  std::shared_ptr<equipment::Equipment> storage_;
  std::vector<uint64_t> hashes_;
  int64_t t_ = 0;
};

void BM_StorageIngest(benchmark::State& state) {
  Endpoint endpoint;
  Bench bench(endpoint.url());
  for (auto _ : state) {
    uint64_t before = endpoint.inserts.load();
    bench.round();
    while (endpoint.inserts.load() < before + kParameters) std::this_thread::sleep_for(100us);
  }
  state.SetItemsProcessed(state.iterations() * kParameters);
}
BENCHMARK(BM_StorageIngest)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ten minutes of values at 1000 per second (600 rounds) into a server that refuses every insert.
void BM_OutageMemory(benchmark::State& state) {
  Endpoint endpoint;
  Bench bench(endpoint.url());
  endpoint.refuse = true;
  for (auto _ : state) {
    double at[4] = {0, 0, 0, 0};
    for (int r = 1; r <= 600; ++r) {
      uint64_t before = endpoint.inserts.load();
      bench.round();
      // Each value is one refused insert; rows beyond a writer's 101 are not kept.
      while (endpoint.inserts.load() < before + kParameters) std::this_thread::sleep_for(100us);
      if (r == 60 || r == 150 || r == 300 || r == 600) {
        malloc_trim(0);
        at[r == 60    ? 0
           : r == 150 ? 1
           : r == 300 ? 2
                      : 3] = static_cast<double>(bench::procStatus("VmRSS")) / 1024;
      }
    }
    state.counters["rss_mb_1min"] = at[0];
    state.counters["rss_mb_2.5min"] = at[1];
    state.counters["rss_mb_5min"] = at[2];
    state.counters["rss_mb_10min"] = at[3];
  }
}
BENCHMARK(BM_OutageMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
