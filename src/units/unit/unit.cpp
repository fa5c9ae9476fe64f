/*
 * Keeps a device's service parameters and its self-update. New sets the equipment code to the
 * global id, adds any missing sendingPeriod, update_app and uptime parameters and starts an uptime
 * counter that runs until Destroy. Start arms the heartbeat and, when update_app holds 2, an
 * hourly update check; a goal of 1 on update_app asks for one check now. Checks run one at a time
 * on checks_, and requests made during a check make one more run. A check fetches hash.json from
 * the release directory, compares its sha256 with the running build and on a difference downloads,
 * verifies and installs the release.
 */
#include "units/unit/unit.hpp"

#include "platform/crypto.hpp"

namespace klv::serviceUnit {

namespace {

using namespace std::chrono_literals;

constexpr const char* kHeartbeat = "sendingPeriod";
constexpr const char* kUpdateApp = "update_app";
constexpr const char* kUptime = "uptime";

// The stored form of the three parameters the unit keeps.
Json declaration(const char* name) {
  Json p = {{"name", name}, {"channel", 0}, {"enable", true}};
  // Any name other than sendingPeriod or update_app gets the uptime form.
  if (std::string(name) == kHeartbeat) {
    p["essence"] = "$B_TIME";
    p["measure"] = "$M_second";
    p["description"] = "Период публикации";
  } else if (std::string(name) == kUpdateApp) {
    p["essence"] = "$B_NUMBER";
    p["measure"] = "$M_list";
    p["description"] = "Обновить устройство";
    p["alarm"] = Json::object();
    p["target"] = {{"value", 0}};
    p["list"] = Json::array(
        {Json::array({0, "Обновление отключено"}), Json::array({1, "Проверка и обновление"})});
  } else {
    p["essence"] = "$B_TIME";
    p["measure"] = "$M_second";
    p["description"] = "uptime устройства";
    p["transform"] = {{"coeff", 1000000}};
  }
  return p;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Chosen at compile time; a platform not listed gives "unknown".
std::string systemName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string processorName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string releaseDirectory(const std::string& base) {
  return trimSlash(base) + "/klvmanager/" + systemName() + "/" + processorName();
}

ServiceUnit::ServiceUnit(model::Runtime& runtime) : rt_(runtime), checks_(runtime.executor) {}

ServiceUnit::~ServiceUnit() {
  // The heartbeat and watcher go first, then the uptime timer, and checks_ is stopped without a
  // restart.
  Stop();
  Destroy();
}

void ServiceUnit::deliver(const parameter::ParameterPtr& p, const std::string& text, int64_t ms) {
  if (!p) return;
  // A parameter takes one reading per millisecond: a quick check's answer must not be lost.
  if (auto last = p->Value().deposit; last && *last >= ms) ms = *last + 1;
  // A deposit already at 1000 moves a reading at 999 or 1000 to 1001.
  p->ReceiveValue(text, ms, nullptr);
}

bool ServiceUnit::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "unit");
  bool changed = false;
  std::string globalId = equipment.GlobalId();
  // The code always follows the global id; a change shows in the return value.
  if (equipment.Code() != globalId) {
    equipment.SetCode(globalId);
    changed = true;
  }
  for (const char* name : {kHeartbeat, kUpdateApp, kUptime}) {
    // Parameters that already have these names are kept as they are; only missing ones are made
    // from declaration().
    if (equipment.ParameterNamed(name)) continue;
    auto p = parameter::Parameter::FromJson(declaration(name), equipment.Index(), log_);
    if (!p) {
      log_.error("cannot make parameter", {{"name", name}, {"error", p.message()}});
      // A parameter that fails to decode is skipped; the others still go in.
      continue;
    }
    equipment.InsParameter(*p);
    changed = true;
  }
  heartbeat_ = equipment.ParameterNamed(kHeartbeat);
  updateApp_ = equipment.ParameterNamed(kUpdateApp);
  uptime_ = equipment.ParameterNamed(kUptime);
  // Seconds since the unit was made, across stops and starts.
  uptimeTimer_ = rt_.timers.every(
      1s, [this] { deliver(uptime_, std::to_string(++seconds_), rt_.clock.nowMs()); });
  return changed;
}

void ServiceUnit::Start() {
  if (!equipment_) return;
  // Stop first, so a restart never runs two heartbeats, and checks_ is ready for new spawns.
  Stop();
  std::string globalId = equipment_->GlobalId();
  if (equipment_->Code() != globalId) equipment_->SetCode(globalId);
  auto period = equipment_->Variable(kHeartbeat);
  auto seconds = period ? period->number() : std::nullopt;
  // A period that is not a number or under a second would stop the heartbeat: use the default.
  int64_t p = seconds && *seconds >= 1 && *seconds < 1e9 ? static_cast<int64_t>(*seconds) : 5;
  // The heartbeat reading is the period times 1000000: a period of 5 s sends "5000000".
  std::string text = std::to_string(p * 1000000);
  heartbeatText_ = text;
  Timer heartbeat = rt_.timers.every(
      std::chrono::seconds(p), [this, text] { deliver(heartbeat_, text, rt_.clock.nowMs()); });
  Timer watcher;
  // Only value 2 checks at once and then hourly; value 1 asks for a single check through Goal.
  if (updateApp_ && updateApp_->CurrentValue() == 2) {
    requestCheck();
    watcher = rt_.timers.every(1h, [this] { requestCheck(); });
  }
  // The timers are built outside the lock; only their handles are swapped in under it.
  std::lock_guard lock(mu_);
  heartbeatTimer_ = std::move(heartbeat);
  watcher_ = std::move(watcher);
}

void ServiceUnit::Started() {
  // One heartbeat right after start, before the first full period passes.
  deliver(heartbeat_, heartbeatText_, rt_.clock.nowMs());
}

void ServiceUnit::Stop() {
  Timer heartbeat, watcher;
  {
    std::lock_guard lock(mu_);
    heartbeat = std::move(heartbeatTimer_);
    watcher = std::move(watcher_);
  }
  heartbeat.cancel();
  watcher.cancel();
  // Stopping then restarting the group ends a running check and leaves checks_ accepting spawns
  // for the next Start.
  checks_.stop();
  checks_.restart();
}

void ServiceUnit::Destroy() {
  uptimeTimer_.cancel();
  checks_.stop();
}

void ServiceUnit::Goal(parameter::Parameter& parameter, int64_t value) {
  if (!equipment_ || parameter.Name() != kUpdateApp) return;
  // The goal is stored as the parameter's own reading.
  deliver(updateApp_, std::to_string(value), rt_.clock.nowMs());
  if (value == 1) requestCheck();
}

void ServiceUnit::requestCheck() {
  {
    std::lock_guard lock(checkMu_);
    if (checking_) {
      // Requests made during a check set again_, so one more check runs after it; several such
      // requests still make just one.
      again_ = true;
      return;
    }
    checking_ = true;
  }
  // Refused only while the unit stops, when a check is moot.
  if (!checks_.spawn([this](std::stop_token stop) { runChecks(stop); })) {
    std::lock_guard lock(checkMu_);
    // The flags are cleared so that a request after the restart can spawn again.
    checking_ = false;
    again_ = false;
  }
}

void ServiceUnit::runChecks(std::stop_token stop) {
  for (;;) {
    check(stop);
    std::lock_guard lock(checkMu_);
    // Tested under checkMu_ together with clearing checking_, so a request either lands in again_
    // before this test or finds checking_ false and spawns anew; none is lost.
    if (!again_ || stop.stop_requested()) {
      checking_ = false;
      again_ = false;
      return;
    }
    again_ = false;
  }
}

void ServiceUnit::check(std::stop_token stop) {
  // No check runs while a Remote setting is present.
  if (!equipment_ || !rt_.config.Remote.empty()) return;
  // An address that is not https:// was refused, and said so, when the service started.
  const std::string& base = rt_.selfUpdate.server();
  if (base.empty()) {
    log_.debug("no update server (UpdateUrl) is set");
    return;
  }
  std::string directory = releaseDirectory(base);
  HttpRequest request;
  request.url = directory + "/hash.json";
  request.timeout = 60s;
  request.connectTimeout = 30s;
  // hash.json is capped at 1 MiB.
  request.maxBodyBytes = 1 << 20;
  request.keepCutBody = true;
  auto answer = rt_.http.send(request, stop);
  if (!answer) {
    log_.warn("Failed to get latest hash", {{"error", answer.message()}});
    return;
  }
  if (answer->status != 200) {
    log_.warn(fmt::format("Unexpected status code: {}", answer->status));
    return;
  }
  if (!answer->bodyError.empty()) {
    log_.error("Error reading body", {{"error", answer->bodyError}});
    return;
  }
  auto description = json::parse(answer->body);
  if (!description || !description->is_object()) {
    log_.error("Error unmarshalling JSON",
               {{"error", description ? "not a JSON object" : description.message()}});
    return;
  }
  auto digest = description->find("sha256");
  // update_app drops back to 0 when there is no sha256 string, the digest equals the running
  // build's hash or the executable was already replaced.
  if (digest == description->end() || !digest->is_string() ||
      digest->get<std::string>() == rt_.hash || rt_.selfUpdate.replaced()) {
    deliver(updateApp_, "0", rt_.clock.nowMs());
    return;
  }
  // On a failed install update_app keeps its value.
  if (!install(directory, digest->get<std::string>(), *description, stop)) return;
  // The process ends five seconds from the replacement (SelfUpdate), whatever becomes of this
  // unit meanwhile.
  deliver(updateApp_, "0", rt_.clock.nowMs());
}

bool ServiceUnit::install(const std::string& directory, const std::string& digest,
                          const Json& description, std::stop_token stop) {
  auto failed = [&](const std::string& error) {
    log_.warn("Failed to update app", {{"error", error}});
    return false;
  };
  auto path = description.find("path");
  if (path == description.end() || !path->is_string() || path->get<std::string>().empty())
    return failed("the release description names no path");
  HttpRequest request;
  request.url = directory + "/" + path->get<std::string>();
  request.connectTimeout = 30s;
  // Only connect and low-speed limits: a large release may take as long as the transfer keeps
  // moving.
  request.lowSpeedTimeout = 60s;
  auto answer = rt_.http.send(request, stop);
  if (!answer) return failed(answer.message());
  if (answer->status != 200)
    return failed(fmt::format("unexpected status code: {}", answer->status));
  // The digest is compared as standard Base64 of the body's SHA-256, not as hex.
  std::string got = crypto::base64Encode(crypto::sha256(answer->body));
  if (got != digest)
    return failed("checksum mismatch: the download has " + got + ", the release " + digest);
  auto installed = rt_.selfUpdate.install(answer->body, stop);
  if (!installed) return failed(installed.message());
  // false means another check had already replaced the executable; that still counts as success.
  if (!*installed) log_.debug("the executable was already replaced by another update check");
  return true;
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<ServiceUnit>(runtime);
}

}  // namespace klv::serviceUnit
