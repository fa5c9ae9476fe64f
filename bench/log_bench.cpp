// The cost every log record pays for credential masking in the logger core.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "platform/log.hpp"
#include "platform/redact.hpp"

namespace {

const char* const kLines[] = {
    "message method klv.get.parameters params "
    "{\"equipment_code\":\"boiler\",\"exp\":1765870000000}",
    "mqtt: connect tcp://klv:Pa55w0rd@10.0.0.5:1883: Connection refused",
    "equipment started",
};

void BM_RedactSecrets(benchmark::State& state) {
  const char* line = kLines[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(klv::redactSecrets(line));
}
BENCHMARK(BM_RedactSecrets)->DenseRange(0, 2);

// A record with the usual fields through the core to a sink that drops it.
void BM_EmitRecord(benchmark::State& state) {
  auto core = std::make_shared<klv::LogCore>();
  core->setSinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  klv::Logger log = klv::Logger(core)
                        .with("subsystem", "device")
                        .with("globalId", "d1")
                        .with("algorithm", "provider_mqtt_basic")
                        .with("index", 2);
  const char* line = kLines[state.range(0)];
  for (auto _ : state) log.error(line, {{"error", "connection refused"}});
}
BENCHMARK(BM_EmitRecord)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
