/*
 * Validates a configuration directory without starting anything, and collects every finding as a
 * Problem rather than stopping at the first. Configuration lists the top directory and derives a
 * key for each "*.globalid" subdirectory from the machine id and the directory name. It then hands
 * each such directory to one Checker. Checker::device reads provider.json and the numbered
 * equipment files in name order, recording each equipment's algorithm by index and each parameter
 * fed by a provider. Once all files are read, it checks every such source against the equipment at
 * its index. All reports go into the caller's vector through the reference the Checker holds.
 */
#include "host/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "device/control_channel.hpp"
#include "model/alarm.hpp"
#include "model/automation.hpp"
#include "model/parameter.hpp"
#include "model/transform.hpp"
#include "model/vars.hpp"
#include "platform/cron.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

namespace klv::check {

namespace fs = std::filesystem;

namespace {

// Larger files are not configuration: they are reported, not read.
constexpr uintmax_t kMaxFileBytes = 16u << 20;

// One Checker serves every device: device() clears algorithms_ and sources_ at its start, while
// out_ keeps growing for the whole run and registry_ is only read to find algorithms by name.
class Checker {
 public:
  Checker(const manager::Registry& registry, std::vector<Problem>& out)
      : registry_(registry), out_(out) {}

  void device(const fs::path& dir, const std::string& key);

 private:
  // A parameter whose source is a provider, kept until the whole device is read: file and path say
  // where to report, and index names the equipment that must be a provider.
  struct Source {
    std::string file;
    std::string path;
    int64_t index;
  };

  // Records a problem against a filesystem path; the final cross-check in device() pushes directly
  // instead, because Source keeps its file as text.
  void add(const fs::path& file, std::string path, std::string message) {
    out_.push_back(Problem{file.string(), std::move(path), std::move(message)});
  }
  std::optional<std::string> readSmall(const fs::path& file);
  void provider(const fs::path& file, const std::string& key);
  void equipment(const fs::path& file, const Json& doc);
  void parameter(const fs::path& file, const std::string& at, const Json& p, int64_t index);
  void flows(const fs::path& file, const std::string& at, const Json& automation);

  const manager::Registry& registry_;
  std::vector<Problem>& out_;
  // Per device: the algorithm of each equipment index, and the provider sources to check.
  std::map<int64_t, std::string> algorithms_;
  std::vector<Source> sources_;
};

// Names a JSON value's kind for messages: signed and unsigned integers are "integer" and other
// numbers are "number", so 3 gives "integer" and 3.5 gives "number"; anything not matched earlier
// is called "object".
const char* kindOf(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "text";
  if (v.is_array()) return "array";
  return "object";
}

// Checks the size before reading, so a file over kMaxFileBytes (16 MiB) is reported and never
// loaded; a failed size query or read is also reported with an empty member path, and nullopt
// tells the caller to skip the file.
std::optional<std::string> Checker::readSmall(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) {
    add(file, "", "cannot read: " + ec.message());
    return std::nullopt;
  }
  if (size > kMaxFileBytes) {
    add(file, "", fmt::format("file too large ({} bytes)", size));
    return std::nullopt;
  }
  auto text = files::read(file);
  if (!text) {
    add(file, "", "cannot read: " + text.message());
    return std::nullopt;
  }
  return *text;
}

void Checker::provider(const fs::path& file, const std::string& key) {
  auto bytes = readSmall(file);
  if (!bytes) return;
  std::string text = *bytes;
  // Deciphering is tried first on the trimmed bytes, and its output is kept only when it parses as
  // a JSON object; otherwise the text as read is checked, so both enciphered and plain provider
  // files are accepted.
  std::string plain = rpc::KeyDecrypt(key, strings::trim(*bytes));
  if (auto doc = json::parse(plain); doc && doc->is_object()) text = std::move(plain);
  auto doc = json::parse(text);
  // When neither form parses, the message is the parse error of the text as read, since text still
  // holds the original bytes.
  if (!doc)
    return add(file, "", "not JSON (nor enciphered with this machine's key): " + doc.message());
  if (!doc->is_object())
    return add(file, "", std::string("expected an object, found ") + kindOf(*doc));
  const Json* type = json::member(*doc, "type");
  // A type that is missing, not text or not MQTT is reported, but the check goes on so that the
  // channel's own errors below are reported too.
  if (!type || !type->is_string() || type->get<std::string>() != "MQTT")
    add(file, "type", "unknown provider type: " + (type ? json::dump(*type) : std::string("none")));
  device::ControlChannel channel;
  // The channel parses the same chosen text, and any error it returns is reported for the whole
  // file.
  if (auto st = channel.UnmarshalJSON(text); !st) add(file, "", st.message());
}

// Walks each automation entry's "flow" array, skipping entries that are not objects or have no
// flow array; paths read like "parameters[2].target.automation[0].flow[3].op" because at is the
// parameter's path.
void Checker::flows(const fs::path& file, const std::string& at, const Json& automation) {
  if (!automation.is_array()) return;
  for (size_t k = 0; k < automation.size(); ++k) {
    const Json* steps = automation[k].is_object() ? json::member(automation[k], "flow") : nullptr;
    if (!steps || !steps->is_array()) continue;
    for (size_t s = 0; s < steps->size(); ++s) {
      const Json& step = (*steps)[s];
      std::string where = fmt::format("{}.target.automation[{}].flow[{}]", at, k, s);
      const Json* op = step.is_object() ? json::member(step, "op") : nullptr;
      std::string name = op && op->is_string() ? op->get<std::string>() : std::string();
      // An op that is missing or not text becomes the empty name and is reported as unknown (shown
      // as none when absent); its arg is then not examined.
      if (!automation::knownOperation(name)) {
        add(file, where + ".op", "unknown operation " + (op ? json::dump(*op) : "none"));
        continue;
      }
      const Json* arg = json::member(step, "arg");
      // Only waitByCron, matched in any case, has its text argument parsed as a cron schedule; no
      // other operation's argument is checked here.
      if (strings::lower(name) == "waitbycron" && arg && arg->is_string()) {
        if (auto sc = automation::CronSchedule(arg->get<std::string>()); !sc)
          add(file, where + ".arg", "cron: " + sc.message());
      }
    }
  }
}

// Parses the parameter with its equipment's index; if that fails, the parse error is the only
// report for it, because every later check needs the parsed value.
void Checker::parameter(const fs::path& file, const std::string& at, const Json& p, int64_t index) {
  auto parsed = parameter::Parameter::FromJson(p, index, Logger());
  if (!parsed) return add(file, at, parsed.message());
  const auto& param = **parsed;
  if (auto a = param.Alarm(); a && a->levels && a->levels->rows() != 0) {
    // No levels is normal everywhere; otherwise six rows of three numbers.
    alarm::Alarm check(*a);
    if (!check.DecodeLevels())
      add(file, at + ".alarm.levels", "malformed alarm levels: six rows of three numbers expected");
  }
  // A transform whose Check() yields a true value is reported at the replace member.
  if (param.Transform().Check()) add(file, at + ".transform.replace", "check transform error");
  if (const Json* t = json::member(p, "transform"); t && t->is_object()) {
    if (const Json* table = json::member(*t, "table"); table && table->is_array()) {
      for (size_t r = 0; r < table->size(); ++r) {
        const Json& row = (*table)[r];
        // Each table row must be an array of exactly two numbers: [4, 20] passes, while [4, "20"]
        // or [4, 20, 1] is reported with its row index.
        if (!row.is_array() || row.size() != 2 || !row[0].is_number() || !row[1].is_number())
          add(file, fmt::format("{}.transform.table[{}]", at, r), "a row of two numbers expected");
      }
    }
  }
  // A source whose type reads "provider" in any case is kept for the cross-check in device(),
  // because the equipment at its index may sit in a file not read yet.
  if (const auto& s = param.Source(); s && strings::upper(s->type) == "PROVIDER")
    sources_.push_back(Source{file.string(), at + ".source.index", s->index});
  if (const Json* t = json::member(p, "target"); t && t->is_object()) {
    if (const Json* a = json::member(*t, "automation")) flows(file, at, *a);
  }
}

// Checks the member kinds first, then the algorithm, the parameters and the variables; each check
// runs even when earlier ones failed.
void Checker::equipment(const fs::path& file, const Json& doc) {
  if (!doc.is_object())
    return add(file, "", std::string("expected an object, found ") + kindOf(doc));
  struct Field {
    const char* name;
    bool (*ok)(const Json&);
    const char* want;
  };
  // Absent or null members are allowed, and a present member of the wrong kind is reported by
  // name; for example "hide": "yes" gives "expected boolean, found text".
  static const Field fields[] = {
      {"code", [](const Json& v) { return v.is_string(); }, "text"},
      {"type", [](const Json& v) { return v.is_string(); }, "text"},
      {"algorithm", [](const Json& v) { return v.is_string(); }, "text"},
      {"description", [](const Json& v) { return v.is_string(); }, "text"},
      {"index", [](const Json& v) { return json::asInt64(v).has_value(); }, "integer"},
      {"pz", [](const Json& v) { return json::asInt64(v).has_value(); }, "integer"},
      {"key", [](const Json& v) { return v.is_string(); }, "text"},
      {"hide", [](const Json& v) { return v.is_boolean(); }, "boolean"},
      {"parameters", [](const Json& v) { return v.is_array(); }, "array"},
      {"variables", [](const Json& v) { return v.is_object(); }, "object"},
  };
  for (const auto& f : fields) {
    const Json* v = json::member(doc, f.name);
    if (v && !v->is_null() && !f.ok(*v))
      add(file, f.name, fmt::format("expected {}, found {}", f.want, kindOf(*v)));
  }
  int64_t index = 0;
  // A missing or non-integer index counts as 0, so such an equipment is recorded under index 0.
  if (const Json* v = json::member(doc, "index")) index = json::asInt64(*v).value_or(0);
  std::string algorithm;
  if (const Json* a = json::member(doc, "algorithm"); a && a->is_string()) {
    algorithm = a->get<std::string>();
    // An empty algorithm is neither looked up nor reported.
    if (!algorithm.empty() && !registry_.Find(algorithm))
      add(file, "algorithm", "unknown algorithm " + algorithm);
  }
  // Equipment files with the same index overwrite each other here, and the one read last in name
  // order is the one the cross-check sees.
  algorithms_[index] = algorithm;
  if (const Json* ps = json::member(doc, "parameters"); ps && ps->is_array()) {
    for (size_t i = 0; i < ps->size(); ++i)
      parameter(file, fmt::format("parameters[{}]", i), (*ps)[i], index);
  }
  if (const Json* vs = json::member(doc, "variables"); vs && vs->is_object()) {
    for (const auto& [name, v] : vs->items()) {
      auto var = vars::Variable::fromJson(v);
      if (!var) {
        add(file, "variables." + name, var.message());
        continue;
      }
      // A variable named crontab in any case with a nonempty text value must parse as a
      // cron::Schedule; variables that fail to parse at all are reported and skipped.
      if (strings::lower(name) == "crontab" && var->text() && !var->text()->empty()) {
        if (auto sc = cron::Schedule::Parse(*var->text()); !sc)
          add(file, "variables." + name + ".value", "cron: " + sc.message());
      }
    }
  }
}

void Checker::device(const fs::path& dir, const std::string& key) {
  algorithms_.clear();
  sources_.clear();
  auto entries = files::list(dir);
  if (!entries) return add(dir, "", "cannot read the directory: " + entries.message());
  // Sorting by name makes the reading order the same on every run, and with it the order of the
  // reports and which duplicate index wins.
  std::sort(entries->begin(), entries->end(),
            [](const files::Entry& a, const files::Entry& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    if (e.directory) continue;
    std::string lower = strings::lower(e.name);
    // Names are compared in lower case, so Provider.JSON also counts as the provider file.
    if (lower == "provider.json") {
      provider(dir / e.name, key);
      continue;
    }
    // Equipment files are those ending in .json whose stem parses as an unsigned number, such as
    // "3.json"; "notes.json" and subdirectories are skipped without a report.
    if (!strings::endsWith(lower, ".json") ||
        !strings::parseUnsigned(std::string_view(lower).substr(0, lower.size() - 5)))
      continue;
    auto text = readSmall(dir / e.name);
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc) {
      add(dir / e.name, "", "not JSON: " + doc.message());
      continue;
    }
    equipment(dir / e.name, *doc);
  }
  // Runs only after every file is read: a source is reported when no equipment has its index, or
  // when that equipment's algorithm has no registry entry or an entry without the provider flag.
  for (const auto& s : sources_) {
    auto it = algorithms_.find(s.index);
    const manager::Entry* entry = it == algorithms_.end() ? nullptr : registry_.Find(it->second);
    if (!entry || !entry->provider)
      out_.push_back(
          Problem{s.file, s.path, fmt::format("no provider equipment at index {}", s.index)});
  }
}

}  // namespace

// When the path is empty the result is "file: message", with no empty middle part.
std::string Problem::line() const {
  return path.empty() ? file + ": " + message : file + ": " + path + ": " + message;
}

// A top directory that cannot be listed is returned as the only problem.
std::vector<Problem> Configuration(const std::string& directory, const manager::Registry& registry,
                                   const std::function<Result<std::string>()>& machineId) {
  std::vector<Problem> out;
  auto entries = files::list(directory);
  if (!entries) {
    out.push_back(Problem{directory, "", "cannot read the directory: " + entries.message()});
    return out;
  }
  std::sort(entries->begin(), entries->end(),
            [](const files::Entry& a, const files::Entry& b) { return a.name < b.name; });
  // A missing machineId callback is treated like a failed one: every device key is then empty, and
  // provider() falls back to the text as read whenever deciphering yields no JSON object.
  auto machine = machineId ? machineId() : Result<std::string>(Error("no machine id"));
  Checker checker(registry, out);
  for (const auto& e : *entries) {
    // Only subdirectories named "<globalId>.globalid" are devices; this suffix match is
    // case-sensitive, unlike the file names inside them.
    if (!e.directory || !strings::endsWith(e.name, ".globalid")) continue;
    std::string globalId = e.name.substr(0, e.name.size() - std::string(".globalid").size());
    // Each device's key is the hex form of HMAC-SHA256 over the machine id and that device's
    // global id, so it differs between devices and between machines.
    std::string key = machine ? crypto::hex(crypto::hmacSha256(*machine, globalId)) : std::string();
    checker.device(fs::path(directory) / e.name, key);
  }
  return out;
}

}  // namespace klv::check
