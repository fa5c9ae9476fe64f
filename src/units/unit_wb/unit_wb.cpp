#include "units/unit_wb/unit_wb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "platform/crypto.hpp"

namespace klv::unitWB {

namespace {

enum Kind { kLink = 1, kReboot = 2 };

std::tm utc(int64_t ms) {
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  gmtime_r(&s, &t);
  return t;
}

Json meta(int order, bool readonly, const char* type, const char* title) {
  Json m = Json::object();
  m["order"] = order;
  m["readonly"] = readonly;
  m["type"] = type;
  m["title"] = {{"ru", title}};
  return m;
}

// The inner provider's view of the unit's equipment: under the negated index, and telling the
// unit of each connection.
class Host final : public mqttBasic::EquipmentHost {
 public:
  Host(equipment::Equipment& e, std::weak_ptr<UnitWB> unit)
      : EquipmentHost(e, true), unit_(std::move(unit)) {}
  void OnConnect() override {
    if (auto u = unit_.lock()) u->publishDevice();
  }

 private:
  std::weak_ptr<UnitWB> unit_;
};

// The ping period in whole seconds as the user wrote it (the declared 1 to 500 is advice for
// clients); 5 when it is missing or unusable (not a number, under one second). Beyond what a
// timer counts (a century) it is held there.
int64_t pingPeriod(const std::optional<vars::Variable>& v) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  auto n = v ? v->number() : std::nullopt;
  if (!n || !(*n >= 1)) return 5;
  return static_cast<int64_t>(std::min(*n, kLongest));
}

}  // namespace

std::string utcText(int64_t ms) {
  std::tm t = utc(ms);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &t);
  return buf;
}

std::string utcStamp(int64_t ms) {
  std::tm t = utc(ms);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  return buf;
}

UnitWB::UnitWB(model::Runtime& runtime)
    : rt_(runtime),
      engine_(std::make_shared<mqttBasic::Provider>(runtime)),
      tasks_(runtime.executor) {}

UnitWB::~UnitWB() {
  Stop();
}

bool UnitWB::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "unitWB");
  bool save = engine_->New(std::make_unique<Host>(equipment, weak_from_this()));
  // The engine publishes on the exact topics; an empty address is the controller's own broker.
  save |= mqttBasic::enforce(equipment, {"", false, true});
  save |= equipment.checkVariables({vars::Declaration::number(
      "pingPeriod", "период отправки ping в wirenboard, сек", 1, 500, 5)});
  prefix_ = "/devices/" + equipment.GlobalId();
  return save;
}

void UnitWB::Start() {
  if (!equipment_) return;
  {
    std::lock_guard lock(mu_);
    startMs_ = rt_.clock.nowMs();
  }
  tasks_.restart();
  engine_->Start();
  std::weak_ptr<UnitWB> weak = weak_from_this();
  auto follower = [&](int kind, const std::string& topic) {
    return mqttBasic::innerFollower(
        rt_, equipment_->GlobalId(), equipment_->Index(), log_, topic,
        [weak, kind](const std::string& value, int64_t time, const bus::ContextPtr&) {
          if (auto self = weak.lock()) self->command(kind, value, time);
        });
  };
  auto link = follower(kLink, prefix_ + "/controls/link/on");
  auto reboot = follower(kReboot, prefix_ + "/controls/reboot/on");
  int64_t period = pingPeriod(equipment_->Variable("pingPeriod"));
  Timer ping = rt_.timers.every(std::chrono::seconds(period), [weak, this] {
    if (auto self = weak.lock()) {
      std::string now = utcText(rt_.clock.nowMs());
      publish("/controls/last_ping", &now, nullptr);
    }
  });
  {
    std::lock_guard lock(mu_);
    link_ = link;
    reboot_ = reboot;
    ping_ = std::move(ping);
  }
  // The bus may call providers that wait: the followers subscribe in tasks. Refused only by a
  // stop, which unsubscribes them.
  (void)tasks_.spawn([link](std::stop_token) { link->Subscribe(); });
  (void)tasks_.spawn([reboot](std::stop_token) { reboot->Subscribe(); });
}

void UnitWB::Stop() {
  Timer ping;
  std::shared_ptr<bus::VirtualParameter> link, reboot;
  {
    std::lock_guard lock(mu_);
    ping = std::move(ping_);
    link = std::move(link_);
    reboot = std::move(reboot_);
  }
  ping.cancel();
  tasks_.stop();
  if (link) link->UnSubscribe();
  if (reboot) reboot->UnSubscribe();
  engine_->Stop();
}

void UnitWB::Destroy() {
  Stop();
  engine_->Destroy();
  equipment_ = nullptr;
}

void UnitWB::publish(const std::string& control, const std::string* value, const Json* meta) {
  std::string topic = prefix_ + control;
  if (value) engine_->SendCommand(mqttBasic::topicAttributes(topic), Json(*value), true);
  if (meta)
    engine_->SendCommand(mqttBasic::topicAttributes(topic + "/meta"), Json(json::dump(*meta)),
                         true);
}

void UnitWB::publishDevice() {
  if (!equipment_) return;
  int64_t start;
  {
    std::lock_guard lock(mu_);
    start = startMs_;
  }
  int64_t now = rt_.clock.nowMs();
  std::string name = equipment_->GlobalId() + " (KLV device)";
  std::string driver = "wb-klv";
  std::string updated = utcStamp(now);
  publish("/meta/name", &name, nullptr);
  publish("/meta/driver", &driver, nullptr);
  publish("/meta/updated", &updated, nullptr);
  std::string startText = utcText(start), pingText = utcText(now);
  Json startMeta = meta(1, true, "text", "Start date");
  Json pingMeta = meta(2, true, "text", "Last ping");
  Json rebootMeta = meta(3, false, "pushbutton", "reboot device");
  Json linkMeta = meta(4, false, "text", "Project link");
  publish("/controls/start_date", &startText, &startMeta);
  publish("/controls/last_ping", &pingText, &pingMeta);
  publish("/controls/reboot", nullptr, &rebootMeta);
  publish("/controls/link", nullptr, &linkMeta);
}

void UnitWB::command(int kind, const std::string& value, int64_t time) {
  if (!equipment_) return;
  std::string globalId = equipment_->GlobalId();
  if (kind == kReboot && value == "1") {
    log_.warn(fmt::format("WB stop/restart program at {}", time));
    // The loader takes the device from the restart queue and re-creates it; that stops this
    // unit, so the hand-over runs in a task and returns once taken. A restart already asked
    // for covers later presses.
    {
      std::lock_guard lock(commandMu_);
      if (std::exchange(rebootAsked_, true)) return;
    }
    bool spawned = tasks_.spawn([this, globalId](std::stop_token stop) {
      rt_.reboot.send(globalId, stop);
      std::lock_guard lock(commandMu_);
      rebootAsked_ = false;
    });
    if (!spawned) {
      std::lock_guard lock(commandMu_);
      rebootAsked_ = false;
      log_.warn("the unit is stopping: restart not requested");
    }
  } else if (kind == kReboot && value == "2") {
    log_.warn(fmt::format("WB hard stop/restart program at {}", time));
    if (rt_.requestExit) rt_.requestExit(10);
  } else if (kind == kLink && !value.empty()) {
    auto* owner = equipment_->Device();
    if (!owner) return;
    // One link at a time; links given while one loads leave the last of them for after it.
    {
      std::lock_guard lock(commandMu_);
      nextLink_ = value;
      if (std::exchange(linking_, true)) return;
    }
    bool spawned = tasks_.spawn([this, owner](std::stop_token stop) {
      for (;;) {
        std::optional<std::string> link;
        {
          std::lock_guard lock(commandMu_);
          link = std::exchange(nextLink_, std::nullopt);
          if (!link || stop.stop_requested()) {
            linking_ = false;
            return;
          }
        }
        owner->LoadConfigOnLink(*link);
      }
    });
    if (!spawned) {
      std::lock_guard lock(commandMu_);
      linking_ = false;
      nextLink_.reset();
      log_.warn("the unit is stopping: link not loaded");
    }
  }
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

}  // namespace klv::unitWB
