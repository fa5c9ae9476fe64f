/*
 * Loads a device from its directory and runs it: provider.json becomes the control channel, and
 * each numbered JSON file becomes one equipment. Init runs the steps in order: task group, logger
 * and counter, then provider, then equipment, then link watch and Start. Stop and Destroy pass the
 * same calls on to the channel and to every equipment. equipments_ is guarded by mu_ and channel_
 * by channelMu_; readers take copies so that no lock is held while equipment or the channel runs.
 * Equipment changes reach the broker through Send, which lets one publisher per equipment batch
 * the changes that arrive while it is publishing.
 */
#include "device/device.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

namespace klv::device {

namespace fs = std::filesystem;

// Returns a shared_ptr because publishRounds uses weak_from_this to hand long publication runs to
// a task.
std::shared_ptr<Device> Device::New(model::Runtime& runtime, std::string globalId,
                                    std::string directory) {
  return std::shared_ptr<Device>(new Device(runtime, std::move(globalId), std::move(directory)));
}

Device::Device(model::Runtime& runtime, std::string globalId, std::string directory)
    : runtime_(runtime), globalId_(std::move(globalId)), directory_(std::move(directory)) {
  // Without a machine id, key_ is left unset and only the error is logged; construction carries
  // on.
  auto machine = runtime_.machineId();
  if (!machine) {
    runtime_.log.error("Error getting machine id", {{"error", machine.message()}});
  } else {
    // key_ is the hex HMAC-SHA256 of the machine id and the global id; LoadProvider and
    // registerProvider use it to decipher and encipher provider.json.
    key_ = crypto::hex(crypto::hmacSha256(*machine, globalId_));
  }
}

namespace {

// Transfers of one device running at once, and waiting for their turn beyond those.
constexpr size_t kTransfersAtOnce = 2;
constexpr size_t kTransfersWaiting = 32;
// The device directory holds the device's secrets (provider.json, equipment keys).
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kSecretFileMode = 0600;

}  // namespace

// Does the same teardown as Destroy except for the channel and equipment, so no metric callback or
// timer outlives the object.
Device::~Device() {
  metrics_.reset();
  cancelTimers();
  if (tasks_) tasks_->stop();
}

void Device::cancelTimers() {
  linkWatch_.cancel();
  reboot_.cancel();
  linkDelay_.cancel();
  linkAnnounce_.cancel();
}

// tasks_ must exist before transfers_, which is built on it, and log_ must exist before FileRouter
// and LoadProvider, which log through it. A missing provider is only logged, but an unreadable
// directory stops Init before the link watch and Start.
Status Device::Init() {
  tasks_ = std::make_unique<TaskGroup>(runtime_.executor);
  transfers_ = std::make_unique<BoundedLane>(*tasks_, kTransfersAtOnce, kTransfersWaiting);
  log_ = runtime_.log.with("subsystem", "device").with("globalId", globalId_);
  valuesPublished_ =
      &runtime_.metrics.counter("klv_values_published_total", "Value records the device published.",
                                {{"globalId", globalId_}});
  files_ = std::make_unique<fileRouter::FileRouter>(runtime_, directory_, log_);
  LoadProvider();

  auto dir = files::Dir::open(directory_);
  auto entries = dir ? dir->list() : Result<std::vector<files::Entry>>(dir.error());
  if (!entries) {
    log_.fatal(fmt::format("error getting files lists ({})", directory_),
               {{"error", entries.message()}});
    return entries.error();
  }
  // A failed chmod is only a warning; the device still loads.
  if (auto st = dir->chmod(kDirectoryMode); !st)
    log_.warn("error restricting the device directory", {{"error", st.message()}});
  dir->removeLeftovers();
  // In emergency mode no equipment is loaded, but the channel is still started.
  if (runtime_.config.Emergency) {
    log_.warn("emergency mode detected");
  } else {
    loadEquipments(*dir, *entries);
  }
  startLinkWatch();
  Start();
  return {};
}

namespace {

// One equipment file read and decoded, before it joins the device.
struct Decoded {
  std::string name;
  std::string path;
  uint64_t index = 0;
  equipment::EquipmentPtr equipment;
  std::optional<std::string> readError;
  std::optional<std::string> decodeError;
};

}  // namespace

// Only regular files named "<unsigned number>.json" in any case count. For example, "0012.JSON"
// lowers to "0012.json" and strips to "0012", giving index 12, while "abc.json" is skipped.
// "12.json" and "0012.json" both map to 12, and the later one in directory order wins.
void Device::loadEquipments(const files::Dir& dir, const std::vector<files::Entry>& entries) {
  std::vector<Decoded> decoded;
  for (const auto& entry : entries) {
    if (entry.directory) continue;
    std::string lower = strings::lower(entry.name);
    if (!strings::endsWith(lower, ".json")) continue;
    auto number = strings::parseUnsigned(std::string_view(lower).substr(0, lower.size() - 5));
    if (!number) continue;
    // The name as found, so that names in any case are read on case-sensitive systems.
    decoded.push_back(Decoded{
        entry.name, (fs::path(directory_) / entry.name).string(), *number, nullptr, {}, {}});
  }
  // Reading and decoding are independent per file and run side by side; everything that
  // touches the device happens afterwards, in directory order.
  std::vector<std::function<void()>> work;
  for (auto& d : decoded) {
    // Each task writes only into its own Decoded slot, and the vector is not resized until the
    // results are read below, so the references stay valid.
    work.emplace_back([&d, &dir, this] {
      // Never through a link: a device's files are its own.
      auto text = dir.read(d.name);
      if (!text) {
        d.readError = text.message();
        return;
      }
      auto doc = json::parse(*text);
      if (!doc) {
        d.decodeError = doc.message();
        return;
      }
      auto e = std::make_shared<equipment::Equipment>();
      if (auto st = e->Decode(*doc, log_); !st) {
        d.decodeError = st.message();
        return;
      }
      d.equipment = std::move(e);
    });
  }
  runAll(runtime_.executor, std::move(work));
  for (auto& d : decoded) {
    if (d.readError) {
      log_.error(fmt::format("error read file ({})", d.path), {{"error", *d.readError}});
      continue;
    }
    if (d.decodeError) {
      log_.error(fmt::format("error read equipment file ({})", d.path),
                 {{"error", *d.decodeError}});
      continue;
    }
    // When Init returns true, the equipment is written back to its file before it joins the map.
    // The lock is taken once per item.
    if (d.equipment->Init(*this)) SaveEquipment(*d.equipment);
    std::unique_lock lock(mu_);
    equipments_[d.index] = std::move(d.equipment);
  }
}

// The channel starts first, then all equipment in parallel. The collector is registered only if
// none is active, so a Start after a Stop does not add a second one.
void Device::Start() {
  if (auto ch = Channel()) ch->Start(*this);
  std::vector<std::function<void()>> work;
  for (const auto& entry : Equipments()) work.emplace_back([e = entry.second] { e->Start(); });
  runAll(runtime_.executor, std::move(work));
  state_.store(State::started);
  if (!metrics_.active())
    metrics_ = runtime_.metrics.collect([this](metrics::Sink& sink) { collectMetrics(sink); });
}

// Only the reboot timer is cancelled here; the link timers keep running until Destroy.
void Device::Stop() {
  state_.store(State::stopped);
  reboot_.cancel();
  if (auto ch = Channel()) ch->Stop();
  std::vector<std::function<void()>> work;
  for (const auto& entry : Equipments()) work.emplace_back([e = entry.second] { e->Stop(); });
  runAll(runtime_.executor, std::move(work));
}

// Metric collection ends first because collectMetrics reads the channel and the equipment torn
// down below.
void Device::Destroy() {
  metrics_.reset();
  cancelTimers();
  if (tasks_) tasks_->stop();
  if (auto ch = Channel()) ch->Destroy();
  std::vector<std::function<void()>> work;
  for (const auto& entry : Equipments()) work.emplace_back([e = entry.second] { e->Destroy(); });
  runAll(runtime_.executor, std::move(work));
}

// Returns a copy of the map so callers can iterate and call into equipment without holding mu_.
Device::EquipmentMap Device::Equipments() const {
  std::shared_lock lock(mu_);
  return equipments_;
}

equipment::EquipmentPtr Device::EquipmentById(uint64_t index) const {
  std::shared_lock lock(mu_);
  auto it = equipments_.find(index);
  return it == equipments_.end() ? nullptr : it->second;
}

void Device::AddEquipment(equipment::EquipmentPtr e) {
  uint64_t index = static_cast<uint64_t>(e->Index());
  std::unique_lock lock(mu_);
  equipments_[index] = std::move(e);
}

// Returns the value of the first parameter that matches both the name and the channel, or nullopt
// when either the equipment or the parameter is missing.
std::optional<types::Value> Device::FindParamValue(uint64_t index, const std::string& name,
                                                   int64_t channel) const {
  auto e = EquipmentById(index);
  if (!e) return std::nullopt;
  for (const auto& p : e->Parameters()) {
    if (p->Name() == name && p->Channel() == channel) return p->Value();
  }
  return std::nullopt;
}

std::shared_ptr<providerInt> Device::Channel() const {
  std::lock_guard lock(channelMu_);
  return channel_;
}

std::string Device::ProjectID() const {
  auto ch = Channel();
  return ch ? ch->ProjectID() : std::string();
}

std::string Device::Location() const {
  auto ch = Channel();
  return ch ? ch->Location() : std::string();
}

// When Remote is empty the file is deciphered with key_, but the plain text is used only if it
// parses as a JSON object. Otherwise the raw text is used, so an unenciphered file still loads. A
// file holding just "null" leaves type empty and is rejected as an unknown provider type. Every
// failure leaves channel_ as it was.
void Device::LoadProvider() {
  auto dir = files::Dir::open(directory_);
  auto bytes = dir ? dir->read("provider.json") : Result<std::string>(dir.error());
  if (!bytes) {
    log_.error("error reading project file", {{"error", bytes.message()}});
    return;
  }
  std::string text = *bytes;
  if (runtime_.config.Remote.empty()) {
    std::string plain = rpc::KeyDecrypt(key_, strings::trim(*bytes));
    if (auto doc = json::parse(plain); doc && doc->is_object()) text = std::move(plain);
  }
  auto doc = json::parse(text);
  std::string type;
  Status st;
  if (!doc) {
    st = doc.error();
  } else if (!doc->is_object() && !doc->is_null()) {
    st = Error("json: cannot unmarshal " + json::typeName(*doc) + " into provider type");
  } else if (doc->is_object()) {
    json::Reader r(*doc, "provider");
    r.read("type", type);
    st = r.status();
  }
  if (!st) {
    log_.error("error loading project file", {{"error", st.message()}});
    return;
  }
  if (type != "MQTT") {
    log_.error(fmt::format("unknown provider type: {}", type));
    return;
  }
  auto channel = std::make_shared<ControlChannel>();
  if (auto u = channel->UnmarshalJSON(text); !u) {
    log_.error("error unmarshal project file", {{"error", u.message()}});
    return;
  }
  warnWithoutKey(*channel);
  std::lock_guard lock(channelMu_);
  channel_ = std::move(channel);
}

// Warns only when RequireEnciphered is set, with one message for a missing key and another for an
// empty one.
void Device::warnWithoutKey(const ControlChannel& channel) const {
  if (!runtime_.config.RequireEnciphered) return;
  const auto& globalKey = channel.settings().globalKey;
  if (!globalKey)
    log_.warn(
        "RequireEnciphered is on, but this device has no global_key: it takes plain requests");
  else if (globalKey->empty())
    log_.warn(
        "RequireEnciphered is on, but this device's global_key is empty: anyone can encipher "
        "its requests");
}

// The file is written atomically with mode 0600 before channel_ is replaced, so a failed write
// returns an error and keeps the old channel. The mirror is updated only after the local write
// succeeds.
Status Device::registerProvider(std::shared_ptr<ControlChannel> channel) {
  std::string text = channel->MarshalJSON();
  if (runtime_.config.Remote.empty()) text = rpc::KeyEncrypt(key_, text);
  std::string path = (fs::path(directory_) / "provider.json").string();
  auto dir = files::Dir::open(directory_);
  Status written = dir ? dir->writeAtomic("provider.json", text, kSecretFileMode) : dir.status();
  if (!written) return Error(fmt::format("error write project file: {}", written.message()));
  runtime_.mirrorSave(path, text, log_, "error consulAPI.Save");
  warnWithoutKey(*channel);
  std::lock_guard lock(channelMu_);
  channel_ = std::move(channel);
  return {};
}

// Errors are ignored through the error_code overloads; the channel already in channel_ stays in
// use.
void Device::DeleteProvider() {
  std::string path = (fs::path(directory_) / "provider.json").string();
  std::error_code ec;
  if (fs::exists(path, ec)) fs::remove(path, ec);
  runtime_.mirrorDelete(path, log_, "error consulAPI.Delete");
}

// Indexes above 9999 are never written but still report true. A pending Change() aborts the save
// and returns false.
bool Device::SaveEquipment(equipment::Equipment& e) {
  int64_t index = e.Index();
  if (index > 9999) return true;
  if (e.Change()) {
    log_.warn("change detected. aborting.");
    return false;
  }
  std::string text = e.Encode();
  std::string name = strings::pad4(index) + ".json";
  std::string path = (fs::path(directory_) / name).string();
  // Written beside and renamed into place: a crash leaves the old file or the new one.
  auto dir = files::Dir::open(directory_);
  Status written = dir ? dir->writeAtomic(name, text, kSecretFileMode) : dir.status();
  if (!written) {
    log_.error(fmt::format("error WriteFile save equipment: {}", written.message()));
    return false;
  }
  runtime_.mirrorSave(path, std::move(text), log_, "error consulAPI.Save");
  return true;
}

void Device::DeleteEquipments(uint64_t index) {
  // Above 9999 the plain digits: an index past int64 must not wrap to a negative name.
  std::string name =
      (index > 9999 ? std::to_string(index) : strings::pad4(static_cast<int64_t>(index))) + ".json";
  {
    std::unique_lock lock(mu_);
    equipments_.erase(index);
  }
  files_->FileDelete(name);
  if (index > 9999) return;
  std::string path = (fs::path(directory_) / name).string();
  auto dir = files::Dir::open(directory_);
  if (dir && dir->remove(name)) runtime_.mirrorDelete(path, log_, "error consulAPI.Delete");
}

// Calling this again replaces the pending timer. When it fires, a task does the work: with
// hardReset it asks the process to exit with code 10, otherwise it sends the global id on the
// reboot channel under the task's stop token, which tasks_->stop can interrupt.
void Device::ScheduleReboot(std::chrono::milliseconds delay, bool hardReset) {
  // A timer, not a sleeping task: a pending reboot holds no thread, and a later request
  // takes its place.
  reboot_.after(runtime_.timers, delay, [this, hardReset] {
    (void)tasks_->spawn([this, hardReset](std::stop_token stop) {
      if (hardReset) {
        if (runtime_.requestExit) runtime_.requestExit(10);
      } else {
        runtime_.reboot.send(globalId_, stop);
      }
    });
  });
}

// A forced publication bypasses the one-publisher guard and publishes everything at once.
// Equipment outside the project is never published.
void Device::Send(equipment::Equipment& e, bool force) {
  if (!e.InProject()) return;
  if (force) return publish(e, true);
  // One publisher per equipment: changes that come while it publishes are taken by its next
  // round, so under load one message (and one pass over the parameters) carries many changes,
  // and a lone change is published at once on the thread that made it.
  if (!e.beginPublication()) return;
  publishRounds(e, nullptr);
}

// Rounds 0 to 16 run on the caller's thread, so up to 17 publications happen inline. After that
// the run moves to a task, but only if the map still holds this very object; otherwise, or if
// spawn fails, abandonPublication releases the guard.
void Device::publishRounds(equipment::Equipment& e, equipment::EquipmentPtr held) {
  for (int round = 0;; ++round) {
    publish(e, false);
    if (e.endPublication()) return;
    if (round < 16) continue;
    // A long run of changes goes on in a task, so this thread is not kept for ever.
    if (!held) held = EquipmentById(static_cast<uint64_t>(e.Index()));
    std::weak_ptr<Device> weak = weak_from_this();
    // The task holds the equipment alive; if the device is gone by then, it releases the guard
    // instead of publishing.
    bool queued = held && held.get() == &e && tasks_->spawn([weak, held](std::stop_token) {
      if (auto self = weak.lock())
        self->publishRounds(*held, held);
      else
        held->abandonPublication();
    });
    if (!queued) e.abandonPublication();
    return;
  }
}

// Each enabled parameter yields at most one record, and target parameters get the flags "AR" while
// automation runs and "A" otherwise. An equipment with no records sends nothing.
void Device::publish(equipment::Equipment& e, bool force) {
  Json records = Json::array();
  for (const auto& p : e.Parameters()) {
    if (!p->Enable()) continue;
    auto record = p->takeForPublication(force);
    if (!record) continue;
    if (p->Target()) record->targetFlags = p->AutomationRunning() ? "AR" : "A";
    records.push_back(record->toJson());
  }
  if (records.empty()) return;
  std::string payload = json::dump(records);
  auto channel = Channel();
  if (!channel) return;
  // Connection state is read before publishing because a publication while disconnected returns
  // success without sending, so without this check the counter would count records that were never
  // sent.
  const bool connected = channel->IsConnected();  // a publication while down is dropped
  if (auto st = channel->Publish(globalId_ + "/values/" + e.Code(), payload, e.Retained()); !st) {
    log_.error("error publish message", {{"error", st.message()}});
  } else if (connected && valuesPublished_) {
    valuesPublished_->inc(records.size());
  }
}

// Reports one device gauge labelled with the state, then queue depth (only for a ControlChannel),
// then one gauge per equipment and one per parameter in alarm. An alarm without a level is
// reported as level 0.
void Device::collectMetrics(metrics::Sink& sink) const {
  const State state = state_.load();
  const char* name = state == State::started   ? "started"
                     : state == State::stopped ? "stopped"
                                               : "loaded";
  sink.gauge("klv_devices", "Devices by state.", {{"state", name}}, 1);
  auto ch = Channel();
  sink.gauge("klv_device_channel_up", "Whether the device's control channel is connected.",
             {{"globalId", globalId_}}, ch && ch->IsConnected() ? 1 : 0);
  if (auto control = std::dynamic_pointer_cast<ControlChannel>(ch))
    sink.gauge("klv_request_queue_depth", "Requests waiting in the device's request queue.",
               {{"globalId", globalId_}}, static_cast<double>(control->queued()));
  for (const auto& [index, e] : Equipments()) {
    sink.gauge("klv_equipment", "Equipment by algorithm and state.",
               {{"globalId", globalId_}, {"algorithm", e->Algorithm()}, {"state", name}}, 1);
    for (const auto& p : e->Parameters()) {
      auto v = p->PrintValue();
      if (!v.alarm) continue;
      sink.gauge("klv_alarms_active", "Parameters in alarm, by alarm level.",
                 {{"globalId", globalId_}, {"level", std::to_string(v.level.value_or(0))}}, 1);
    }
  }
}

// Subscribe, Unsubscribe and Publish pass straight through to the channel and return an error when
// there is no channel.
mqtt::Subscription Device::Subscribe(const std::string& topic, MessageHandler handler) {
  auto ch = Channel();
  if (!ch) return {0, Error("device has no control channel")};
  return ch->Subscribe(topic, std::move(handler));
}

Status Device::Unsubscribe(const std::string& topic, uint64_t id) {
  auto ch = Channel();
  if (!ch) return Error("device has no control channel");
  return ch->Unsubscribe(topic, id);
}

Status Device::Publish(const std::string& topic, const std::string& payload, bool retained) {
  auto ch = Channel();
  if (!ch) return Error("device has no control channel");
  return ch->Publish(topic, payload, retained);
}

}  // namespace klv::device
