// The service entry: configuration, command line, emergency mode, logging, devices, shutdown.
#include <fmt/format.h>
#include <sys/utsname.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "device/algorithms.hpp"
#include "host/check.hpp"
#include "host/config_loader.hpp"
#include "host/consul.hpp"
#include "host/flags.hpp"
#include "host/loader.hpp"
#include "host/logs.hpp"
#include "host/process.hpp"
#include "host/shutdown.hpp"
#include "host/startup.hpp"
#include "host/supervision.hpp"
#include "model/runtime.hpp"
#include "platform/files.hpp"
#include "platform/version.hpp"

namespace {

// Maps the uname machine to short names: x86_64 to amd64, aarch64 to arm64, i686 or i386 to 386,
// and any name starting with "arm" (such as armv7l) to arm. Other names pass through unchanged,
// and a failing uname gives "unknown".
std::string architecture() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  if (m.rfind("arm", 0) == 0) return "arm";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace klv;
  host::tuneProcess();
  // Runs before the runtime and loader exist, because every thread created later inherits the
  // creating thread's signal mask.
  shutdown::Handler::blockSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  // When argc is 0 there is no argv[0], so the usage text falls back to "klvmanager".
  std::string program = argc > 0 ? std::string(argv[0]) : "klvmanager";
  // Only --version is acted on at once. Help and parse errors are reported further down, after the
  // runtime is built and the restart task has started.
  auto parsed = flags::parse(args);
  // Answered before the configuration is read: the version is asked for on machines whose
  // configuration is broken or absent too.
  if (!parsed.error && !parsed.help && parsed.value("version")) {
    std::cout << "klvmanager " << version::Text() << "\n";
    return 0;
  }

  auto core = std::make_shared<LogCore>();
  Logger boot(core);

  auto hash = startup::executableHash();
  if (!hash) {
    boot.fatal("Failed to read executable file", {{"error", hash.message()}});
    return 1;
  }
  // A failed load exits with 1 after a fatal record through the boot logger, which shares core
  // with the runtime's logging.
  auto config = config::Load(config::processEnvironment(), std::cout);
  if (!config) {
    boot.fatal("Failed to load configs", {{"error", config.message()}});
    return 1;
  }

  // The runtime holds a pointer to registry, so registry is declared first and outlives it.
  manager::Registry registry = device::algorithms();
  model::Runtime::Options options;
  options.config = *config;
  options.hash = *hash;
  options.logCore = core;
  options.registry = &registry;
  model::Runtime runtime(std::move(options));

  std::unique_ptr<consulAPI::Client> store;
  std::unique_ptr<consulAPI::Mirror> mirror;
  // Remote mode applies only when Remote is non-empty; otherwise the loader gets null store and
  // mirror. Both are declared before the loader, so they are destroyed after it.
  if (!runtime.config.Remote.empty()) {
    store = std::make_unique<consulAPI::Client>(runtime.http, runtime.config.Consul.Addr,
                                                runtime.config.Consul.Token,
                                                consulAPI::Client::Timeouts::of(runtime.config));
    mirror = std::make_unique<consulAPI::Mirror>(runtime, *store);
    runtime.mirror = mirror.get();
  }
  loader::Loader loader(runtime, store.get(), mirror.get());
  loader.startRestartTask();

  if (parsed.help) {
    std::cerr << flags::usage(program);
    return 0;
  }
  if (parsed.error) {
    std::cerr << *parsed.error << "\n" << flags::usage(program);
    return 2;
  }
  // --directory overrides the configured directory. Each problem goes to stdout and the summary to
  // stderr, for example "dir: 3 problem(s)"; the exit code is 0 with no problems and 1 otherwise.
  if (parsed.value("check")) {
    // Reads the configuration as the loader would and starts nothing.
    auto it = parsed.texts.find("directory");
    std::string dir = it != parsed.texts.end() ? it->second : runtime.config.Directory;
    auto problems = check::Configuration(dir, registry, runtime.machineId);
    for (const auto& p : problems) std::cout << p.line() << "\n";
    std::cerr << dir << ": "
              << (problems.empty() ? std::string("no problems")
                                   : fmt::format("{} problem(s)", problems.size()))
              << "\n";
    return problems.empty() ? 0 : 1;
  }
  // Each of these flags overrides the configuration only when passed explicitly; an absent flag
  // keeps the configured value.
  if (parsed.isFlagPassed("emergency")) runtime.config.Emergency = parsed.value("emergency");
  if (parsed.isFlagPassed("debug")) runtime.config.Debug = parsed.value("debug");
  if (parsed.isFlagPassed("use-log-file")) {
    runtime.config.UseLogFile = parsed.value("use-log-file");
    if (!runtime.config.UseLogFile) runtime.log.info("no use log file");
  }

  // Passes EXIT_STATUS if it is set, along with the current time and alarm.txt, then exits without
  // starting any device.
  if (parsed.value("stop")) {
    const char* status = std::getenv("EXIT_STATUS");
    startup::stopRun(status ? std::optional<std::string>(status) : std::nullopt,
                     runtime.clock.nowMs(), "alarm.txt", runtime.log);
    return 0;
  }

  runtime.log.info(
      fmt::format("start application ({})", runtime.hash),
      {{"OS", "linux"}, {"ARCH", architecture()}, {"version", std::string(version::Text())}});
  // Three descriptors a device: the common limit of 1024 would stop at about 340 devices.
  runtime.log.info(fmt::format("open file limit {}", files::raiseOpenFileLimit()));

  // Runs after --emergency has been applied, so enough recent crashes force emergency mode on even
  // when the flag said false.
  if (auto records = files::read("alarm.txt")) {
    if (startup::countRecentCrashes(*records, runtime.clock.nowMs()) >=
        startup::kCrashesForEmergency)
      runtime.config.Emergency = true;
  }

  // Under systemd: readiness, stopping and a watchdog that hears from us only while every loop
  // turns. Outside it all of this does nothing.
  supervision::Systemd systemd;
  // The liveness check covers the clock, executor, timers and MQTT, with its interval derived from
  // the systemd watchdog interval.
  Liveness liveness(runtime.clock, runtime.executor, runtime.timers, runtime.mqtt);
  liveness.start(supervision::livenessFor(systemd.watchdogInterval()));
  supervision::Notifier notifier(systemd, runtime.timers, liveness,
                                 runtime.log.with("subsystem", "supervision"));
  notifier.startWatchdog();

  logs::Service logs(runtime);
  logs.setLiveness(liveness);
  logs.setReadiness([&loader] { return loader.notReady(); });
  logs.Start();
  // Lets the runtime switch debug logging at run time; the configured value, after flags, is
  // applied on the next line.
  runtime.debugSwitch = [&logs](bool on) { logs.Debug(on); };
  logs.Debug(runtime.config.Debug);
  logs.StartMetrics();
  // A gateway that runs a building must not stay down over its update setting.
  if (const std::string& refusal = runtime.selfUpdate.refusal(); !refusal.empty())
    runtime.log.error("self-update is off", {{"error", refusal}});

  shutdown::Handler handler;
  runtime.requestExit = [&handler](int code) { handler.request(code); };
  // The closure captures loader, logs and notifier by reference, and all of them outlive
  // handler.wait. Logs stop last, so messages from the loader's shutdown are still written.
  handler.bind([&] {
    notifier.stopping();
    runtime.log.info("shutting down the application");
    loader.Stop();  // in remote mode this also waits (bounded) for the store to take the changes
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logs.Stop();
  });

  // A failing start exits with 1 before readiness is announced, so ready is sent only after all
  // devices have started.
  if (auto st = loader.Start(); !st) return 1;
  notifier.ready();

  int code = handler.wait();
  // The callbacks are cleared before main's locals are destroyed, so nothing reaches the handler
  // or logs after their lifetime.
  runtime.requestExit = nullptr;
  runtime.debugSwitch = nullptr;
  return code;
}
