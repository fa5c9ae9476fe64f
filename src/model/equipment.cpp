/*
 * Keeps one configured unit of a device under a single lock, converts it to and from its JSON file
 * form, and runs its algorithm through the device's lifecycle. Decode parses everything into
 * locals first and commits under the lock only when the whole input is valid. Init must come
 * before Start: it binds the owner, loads stored data, creates the algorithm from the registry by
 * algorithm name, and adds any missing sendingPeriod variable. Start then runs the algorithm,
 * parameters and periodic sender, and Stop tears them down. Getters hand out copies, and
 * publication is serialised by a three-state atomic.
 */
#include "model/equipment.hpp"

#include <fmt/format.h>

#include <cmath>

#include "model/file_router.hpp"
#include "model/manager.hpp"
#include "model/runtime.hpp"
#include "platform/strings.hpp"

namespace klv::equipment {

namespace {
// A function-local static, so the declaration is built once on first use and shared by every Init
// call.
const vars::Declaration& sendingPeriodDeclaration() {
  static const vars::Declaration d{"sendingPeriod", "number", "Время публикации, сек", 1, 1000,
                                   Json(5)};
  return d;
}
}  // namespace

Equipment::Equipment() = default;
// The sender's callback captures this, so the timer is cancelled before the members go away.
Equipment::~Equipment() {
  sender_.cancel();
}

// A non-object input is rejected before any field is read, with the same message style the typed
// decoders use.
Status Equipment::Decode(const Json& j, const Logger& log) {
  if (!j.is_object())
    return Error("json: cannot unmarshal " + json::typeName(j) + " into equipment.T");
  std::string code, type, algorithm, description;
  int64_t index = 0, pz = 0;
  uint64_t uindex = 0;
  bool hide = false;
  std::optional<std::string> key;
  // The reader records the first failure, so the eight reads run unchecked and one ok() test
  // covers them all.
  json::Reader r(j, "equipment.T");
  r.read("code", code);
  r.read("type", type);
  r.read("algorithm", algorithm);
  // The index is read through an unsigned field and converted to int64_t below; each parameter is
  // then decoded with it.
  r.read("index", uindex);
  r.read("pz", pz);
  r.read("description", description);
  r.read("key", key);
  r.read("hide", hide);
  if (!r.ok()) return r.status();
  index = static_cast<int64_t>(uindex);

  std::optional<std::vector<parameter::ParameterPtr>> params;
  // An absent or null "parameters" leaves params empty, so the equipment keeps its current list.
  // An empty array replaces the list with nothing. The first element that fails aborts the whole
  // decode.
  if (const Json* pj = r.find("parameters"); pj && !pj->is_null()) {
    if (!pj->is_array())
      return Error("json: cannot unmarshal " + json::typeName(*pj) +
                   " into field equipment.T.parameters");
    std::vector<parameter::ParameterPtr> list;
    for (const auto& e : *pj) {
      auto p = parameter::Parameter::FromJson(e, index, log);
      if (!p) return p.error();
      list.push_back(std::move(*p));
    }
    params = std::move(list);
  }
  std::optional<vars::Map> variables;
  // Variables are merged rather than replaced: names in the file overwrite existing ones, and
  // other existing variables remain.
  if (const Json* vj = r.find("variables"); vj && !vj->is_null()) {
    if (!vj->is_object())
      return Error("json: cannot unmarshal " + json::typeName(*vj) +
                   " into field equipment.T.variables");
    vars::Map map;
    for (auto it = vj->begin(); it != vj->end(); ++it) {
      auto v = vars::Variable::fromJson(it.value());
      if (!v) return v.error();
      map[it.key()] = std::move(*v);
    }
    variables = std::move(map);
  }

  // The lock is taken only after all parsing succeeded, so a failing input leaves every field
  // untouched.
  std::lock_guard lock(mu_);
  code_ = std::move(code);
  type_ = std::move(type);
  algorithm_ = std::move(algorithm);
  index_ = index;
  pz_ = pz;
  description_ = std::move(description);
  key_ = std::move(key);
  hide_ = hide;
  if (params) parameters_ = std::move(*params);
  if (variables) {
    for (auto& [name, v] : *variables) variables_[name] = std::move(v);
  }
  return {};
}

Json Equipment::ToJson() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  j["code"] = code_;
  j["type"] = type_;
  j["algorithm"] = algorithm_;
  j["index"] = index_;
  j["pz"] = pz_;
  j["description"] = description_;
  // An absent key is written as JSON null rather than omitted.
  j["key"] = key_ ? Json(*key_) : Json();
  Json params = Json::array();
  for (const auto& p : parameters_) {
    // Virtual parameters are left out, so they never reach the saved file.
    if (!p->Virtual()) params.push_back(p->ToJson());
  }
  j["parameters"] = std::move(params);
  Json variables = Json::object();
  for (const auto& [name, v] : variables_) variables[name] = v.toJson();
  j["variables"] = std::move(variables);
  j["hide"] = hide_;
  return j;
}

std::string Equipment::Encode() const {
  return json::dump(ToJson());
}

bool Equipment::Init(Owner& owner) {
  owner_ = &owner;
  int64_t index = Index();

  // Stored data is looked up by this equipment's index among the files classified as additional
  // storage. When there is none, data_ stays empty.
  if (auto data = owner.Files().AdditionalStorageByIndex(static_cast<uint64_t>(index))) {
    std::lock_guard lock(mu_);
    data_ = std::move(*data);
  }

  bool mustSave = false;
  // An unknown algorithm name, or an entry without a factory, leaves action_ null and the
  // equipment runs with parameters only.
  const manager::Entry* entry = owner.Runtime().registry.Find(Algorithm());
  if (entry && entry->create) action_ = entry->create(owner.Runtime());
  if (action_) {
    // New may add variables and parameters. hide_ and retained_ then come from the algorithm,
    // overriding the decoded hide.
    mustSave = action_->New(*this);
    std::lock_guard lock(mu_);
    hide_ = action_->Hide();
    retained_ = action_->Retained();
  }
  if (checkVariables({sendingPeriodDeclaration()})) mustSave = true;
  // The parameter snapshot is taken after New, so parameters the algorithm added through
  // checkParameters are initialised too.
  for (const auto& p : Parameters()) p->Init(*this);
  return mustSave;
}

// Started runs after the parameters have started because it writes this equipment's own
// parameters. The sender starts last.
void Equipment::Start() {
  if (action_) action_->Start();
  for (const auto& p : Parameters()) p->Start();
  if (action_) action_->Started();
  startSender();
}

void Equipment::Stop() {
  // The timer is moved out under the lock and cancelled after it is released, leaving sender_
  // empty for a later Stop or the destructor.
  Timer sender;
  {
    std::lock_guard lock(mu_);
    sender = std::move(sender_);
  }
  sender.cancel();
  if (action_) action_->Stop();
  for (const auto& p : Parameters()) p->Stop();
}

void Equipment::Destroy() {
  if (action_) action_->Destroy();
}

// Whole seconds only. For example, 2.7 gives a 2-second period, while 0.5 truncates to 0 and
// starts no sender. NaN also fails the positive test. The 1e9 cap keeps the seconds value within
// int64_t.
void Equipment::startSender() {
  auto period = Variable("sendingPeriod");
  if (!period) return;
  auto seconds = period->number();
  if (!seconds) return;
  double whole = std::trunc(*seconds);
  if (!(whole > 0)) return;
  if (whole > 1e9) whole = 1e9;
  Timer ticker = owner_->Runtime().timers.every(std::chrono::seconds(static_cast<int64_t>(whole)),
                                                [this] { owner_->Send(*this, true); });
  std::lock_guard lock(mu_);
  sender_ = std::move(ticker);
}

bool Equipment::Save() {
  // Without an owner, that is before Init, nothing is saved and false is returned.
  return owner_ ? owner_->SaveEquipment(*this) : false;
}

// Idle moves to Publishing, and the caller publishes. Publishing moves to Again, and the caller
// does not. Again stays as it is. A failed weak exchange reloads state, and the loop retries.
bool Equipment::beginPublication() {
  uint8_t state = publication_.load();
  for (;;) {
    if (state == kAgain) return false;
    uint8_t next = state == kIdle ? kPublishing : kAgain;
    if (publication_.compare_exchange_weak(state, next)) return state == kIdle;
  }
}

// Trace: A begins (Idle to Publishing, true). B begins (Publishing to Again, false). A ends, the
// exchange fails, the state returns to Publishing and A gets false, so A publishes again. A's next
// end moves the state to Idle and returns true.
bool Equipment::endPublication() {
  uint8_t expected = kPublishing;
  if (publication_.compare_exchange_strong(expected, kIdle)) return true;
  publication_.store(kPublishing);  // it was kAgain: one more round takes those changes
  return false;
}

bool Equipment::InProject() const {
  std::lock_guard lock(mu_);
  // With index 7, the code "7", or pad4 of 7, means the equipment is not in a project, while a
  // code such as "PUMP7" means it is.
  return code_ != strings::pad4(index_) && code_ != std::to_string(index_);
}

std::string Equipment::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}
std::string Equipment::Type() const {
  std::lock_guard lock(mu_);
  return type_;
}
std::string Equipment::Algorithm() const {
  std::lock_guard lock(mu_);
  return algorithm_;
}
int64_t Equipment::Index() const {
  std::lock_guard lock(mu_);
  return index_;
}
int64_t Equipment::PZ() const {
  std::lock_guard lock(mu_);
  return pz_;
}
std::string Equipment::Description() const {
  std::lock_guard lock(mu_);
  return description_;
}
bool Equipment::Hide() const {
  std::lock_guard lock(mu_);
  return hide_;
}
std::optional<std::string> Equipment::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}
bool Equipment::Retained() const {
  std::lock_guard lock(mu_);
  return retained_;
}
bool Equipment::Change() const {
  std::lock_guard lock(mu_);
  return change_;
}
Json Equipment::Data() const {
  std::lock_guard lock(mu_);
  // An empty object is returned when no data was loaded or set.
  return data_ ? *data_ : Json::object();
}

void Equipment::SetCode(std::string v) {
  std::lock_guard lock(mu_);
  code_ = std::move(v);
}
void Equipment::SetType(std::string v) {
  std::lock_guard lock(mu_);
  type_ = std::move(v);
}
void Equipment::SetAlgorithm(std::string v) {
  std::lock_guard lock(mu_);
  algorithm_ = std::move(v);
}
void Equipment::SetIndex(int64_t v) {
  std::lock_guard lock(mu_);
  index_ = v;
}
void Equipment::SetPz(int64_t v) {
  std::lock_guard lock(mu_);
  pz_ = v;
}
void Equipment::SetDescription(std::string v) {
  std::lock_guard lock(mu_);
  description_ = std::move(v);
}
void Equipment::SetKey(std::optional<std::string> v) {
  std::lock_guard lock(mu_);
  key_ = std::move(v);
}
void Equipment::SetChange(bool v) {
  std::lock_guard lock(mu_);
  change_ = v;
}

void Equipment::SetData(Json object) {
  // The file is written first, and memory changes only after that succeeds; on failure the old
  // data stays. Files() dereferences owner_, so this requires Init.
  std::string text = json::dump(object);
  if (auto st = Files().FileSave(strings::pad4(Index()) + ".json", text); !st) {
    Log().error("Error save data file", {{"error", st.message()}});
    return;
  }
  std::lock_guard lock(mu_);
  data_ = std::move(object);
}

std::vector<parameter::ParameterPtr> Equipment::Parameters() const {
  std::lock_guard lock(mu_);
  return parameters_;
}

parameter::ParameterPtr Equipment::ParameterNamed(const std::string& name) const {
  // The search runs over a snapshot, so Name() is called without mu_ held.
  for (const auto& p : Parameters())
    if (p->Name() == name) return p;
  return nullptr;
}

void Equipment::InsParameter(parameter::ParameterPtr p) {
  std::lock_guard lock(mu_);
  parameters_.push_back(std::move(p));
}

void Equipment::ReplaceParameters(std::vector<parameter::ParameterPtr> list) {
  std::lock_guard lock(mu_);
  parameters_ = std::move(list);
}

vars::Map Equipment::Variables() const {
  std::lock_guard lock(mu_);
  return variables_;
}

std::optional<vars::Variable> Equipment::Variable(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

void Equipment::SetVariables(const std::vector<vars::Variable>& list) {
  std::lock_guard lock(mu_);
  // Entries are keyed by each variable's name, so an existing one is overwritten.
  for (const auto& v : list) variables_[v.name] = v;
}

bool Equipment::checkVariables(const std::vector<vars::Declaration>& declarations) {
  std::lock_guard lock(mu_);
  return vars::checkVariables(variables_, declarations);
}

bool Equipment::checkParameters(const std::vector<ParameterDeclaration>& declarations) {
  // Declarations already present by name are skipped. A duplicate name within the list is added
  // once, because the first copy is inserted before the second is checked.
  std::string algorithm = Algorithm();
  std::string directory = owner_ ? owner_->Runtime().config.Directory : std::string();
  bool added = false;
  for (const auto& d : declarations) {
    if (ParameterNamed(d.name)) continue;
    auto p = std::make_shared<parameter::Parameter>();
    p->SetName(d.name);
    p->SetChannel(d.channel);
    p->SetEssence(d.essence);
    p->SetMeasure(d.measure);
    p->SetEnable(d.enable);
    // Library values are loaded first. The declaration's default source and alarm apply only where
    // the library supplied none.
    p->LoadFromLibrary(directory, algorithm);
    if (!p->Source() && d.defaultSource) p->SetSource(d.defaultSource);
    if (!p->Alarm() && d.defaultAlarm) p->SetAlarm(d.defaultAlarm);
    InsParameter(std::move(p));
    added = true;
  }
  return added;
}

Logger Equipment::Log() const {
  // Without an owner, the fields are added to a default logger.
  Logger base = owner_ ? owner_->Log() : Logger();
  return base.with("subsystem", "equipment").with("index", Index());
}

std::string Equipment::GlobalId() const {
  return owner_ ? owner_->GlobalId() : std::string();
}
std::string Equipment::ProjectID() const {
  return owner_ ? owner_->ProjectID() : std::string();
}
fileRouter::FileRouter& Equipment::Files() const {
  // Requires an owner; it is dereferenced without a check.
  return owner_->Files();
}

}  // namespace klv::equipment
