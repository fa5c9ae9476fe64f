// Loads and starts 1000 generated device directories of 20 equipment each and reports the
// start-up time, the memory and the number of threads.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bench_util.hpp"
#include "device/algorithms.hpp"
#include "host/loader.hpp"
#include "host/process.hpp"
#include "model/runtime.hpp"
#include "platform/strings.hpp"

namespace {

namespace fs = std::filesystem;

// Builds one equipment document with three parameters whose provider source index is index + 100
// and whose attribute0 is the parameter position 0 to 2. For example, index 5 gives code "eq5" and
// source index 105 for each parameter.
std::string equipmentFile(int index) {
  std::string params;
  const char* names[] = {"supply_temp", "return_temp", "pump"};
  for (int p = 0; p < 3; ++p) {
    if (p) params += ",";
    params += std::string(R"({"name":")") + names[p] +
              R"(","channel":0,"essence":"$B_TEMPERATURE","measure":"$M_celsius","rate":0,"enable":true,"block":false,"description":"generated","group":"g","hint":null,"list":null,"alarm":{"active":true,"resetDelay":60,"delta":0,"levels":[[0,0,1],[100,20,1],[300,20,1],[850,20,1],[900,20,1],[1200,0,1]]},"source":{"type":"PROVIDER","index":)" +
              std::to_string(index + 100) + R"(,"attribute0":")" + std::to_string(p) +
              R"(","attribute1":"holding","destination":null},"transform":{"shift":0,"coeff":10},"hooks":null,"target":null,"virtual":false})";
  }
  return R"({"code":"eq)" + std::to_string(index) +
         R"(","type":"monitor","algorithm":"monitor","index":)" + std::to_string(index) +
         R"(,"pz":0,"description":"","key":null,"parameters":[)" + params +
         R"(],"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","description":"Время публикации, сек","example_url":null,"example_text":null,"min":1,"max":1000,"value":5,"hide":false,"secure":false,"read_only":false,"required":false,"need_pin":false}},"hide":false})";
}

// Creates deviceN.globalid directories numbered from 0 and writes files numbered 1 to equipment in
// each, so every device gets the same equipment set. Each temporary ofstream flushes and closes at
// the end of its statement.
void generate(const fs::path& root, int devices, int equipment) {
  for (int d = 0; d < devices; ++d) {
    fs::path dir = root / ("device" + std::to_string(d) + ".globalid");
    fs::create_directories(dir);
    for (int e = 1; e <= equipment; ++e) {
      std::ofstream(dir / (klv::strings::pad4(e) + ".json")) << equipmentFile(e);
    }
  }
}

void BM_StartDevices(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int equipment = 20;
  // mkdtemp replaces the trailing six X characters in place, which is why the string's writable
  // data() is passed.
  std::string pattern = (fs::temp_directory_path() / "klvbenchXXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  // A child writes the tree, so that its garbage does not count in this process's memory.
  if (pid_t child = fork(); child == 0) {
    generate(root, devices, equipment);
    // _exit skips atexit handlers and static destructors in the forked copy, so the parent's
    // benchmark state is not flushed or torn down a second time.
    _exit(0);
  } else {
    int status = 0;
    // Waiting guarantees the whole tree is on disk before the loader reads it.
    waitpid(child, &status, 0);
  }

  for (auto _ : state) {
    auto registry = klv::device::algorithms();
    klv::model::Runtime::Options o;
    o.config.Directory = root.string();
    o.registry = &registry;
    auto core = std::make_shared<klv::LogCore>();
    core->setSinks({});
    o.logCore = core;
    o.machineId = []() -> klv::Result<std::string> { return std::string("bench-machine"); };
    klv::model::Runtime runtime(std::move(o));
    // The readings are taken after the runtime is constructed, so rss_added_MB and threads_added
    // count only what the loader adds.
    long rssBefore = klv::bench::procStatus("VmRSS");
    long threadsBefore = klv::bench::procStatus("Threads");

    // The clock starts before the Loader is constructed, so its constructor is part of startup_s.
    auto start = std::chrono::steady_clock::now();
    klv::loader::Loader loader(runtime, nullptr);
    // After a failed start the counters are still filled in and Stop still runs.
    if (!loader.Start()) state.SkipWithError("loader failed");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.counters["devices"] = devices;
    state.counters["equipment"] = devices * equipment;
    state.counters["startup_s"] = seconds;
    // procStatus values are divided by 1024, turning the kB of /proc status into MB. Each call
    // reads afresh, so these two VmRSS readings may differ slightly.
    state.counters["rss_MB"] = klv::bench::procStatus("VmRSS") / 1024.0;
    state.counters["rss_added_MB"] = (klv::bench::procStatus("VmRSS") - rssBefore) / 1024.0;
    state.counters["rss_before_MB"] = rssBefore / 1024.0;
    // VmHWM is the process's peak resident size since it started, so it also includes the runtime
    // and everything before it.
    state.counters["peak_MB"] = klv::bench::procStatus("VmHWM") / 1024.0;
    state.counters["threads"] = klv::bench::procStatus("Threads");
    state.counters["threads_added"] = klv::bench::procStatus("Threads") - threadsBefore;
    // With UseManualTime the reported time is startup_s alone, leaving out the counter reads and
    // Stop.
    state.SetIterationTime(seconds);
    loader.Stop();
  }
  fs::remove_all(root);
}

// Two runs, each of one iteration: 100 devices (2000 equipment) and 1000 devices (20000
// equipment).
BENCHMARK(BM_StartDevices)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  klv::host::tuneProcess();  // as the service does
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
