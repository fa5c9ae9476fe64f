/*
 * Indexes the files a device can see, by name, with each file's directory and category.
 * LoadFromDisk rebuilds the whole index from three sources in order: the shared transforms
 * directory, log files and the device's files store. A later source overwrites an earlier entry of
 * the same name. A file is classified by a single SAX pass of the Classifier, which keeps only
 * what decides the category plus a transform table. Lookups take the shared lock, and a rebuild
 * swaps the index under the exclusive lock. FileSave and FileDelete change the disk and the
 * mirror, then rescan.
 */
#include "model/file_router.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "model/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/log_file.hpp"
#include "platform/strings.hpp"

namespace klv::fileRouter {

namespace fs = std::filesystem;

namespace {

// Decides a file's category in one pass over its text, without building its tree: a table or a
// register map of a few megabytes would otherwise take many times its size in memory. It reads
// what the typed decoders read: a member is found by its exact name first, then by the first
// name that matches without regard to case; of repeated names the last value counts.
class Classifier {
 public:
  using string_t = Json::string_t;

  // Members of the top object that decide the category.
  enum class Top { srcEssence, dstEssence, transform, registers };
  // Members of a register object with a typed meaning.
  enum class Reg { text, integer, number };

  // Every handler returns true to continue; returning false makes sax_parse stop and report
  // failure.
  bool null() { return scalar(Kind::null); }
  bool boolean(bool) { return scalar(Kind::other); }
  bool number_integer(int64_t v) { return number(static_cast<double>(v), true); }
  // An unsigned value above INT64_MAX is not counted as integral, because the integer decoders
  // could not hold it.
  bool number_unsigned(uint64_t v) {
    return number(static_cast<double>(v), v <= static_cast<uint64_t>(INT64_MAX));
  }
  // A float counts as integral only when it is whole and inside the int64_t range. For example,
  // 3.0 is integral, while 3.5 and 1e19 are not.
  bool number_float(double v, const string_t&) {
    return number(v,
                  std::trunc(v) == v && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18);
  }
  // Only the two essence members keep their text. Any other string is recorded just as a text
  // kind.
  bool string(string_t& v) {
    if (frame() == Frame::top && target_ &&
        (*target_ == Top::srcEssence || *target_ == Top::dstEssence)) {
      Value value;
      value.kind = Kind::text;
      value.text = std::move(v);
      setTop(std::move(value));
      return true;
    }
    return scalar(Kind::text);
  }
  bool binary(Json::binary_t&) { return scalar(Kind::other); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A key outside the four deciding names clears target_, so its value is ignored. Keys inside a
  // register object are handled the same way against the register names.
  bool key(string_t& k) {
    if (frame() == Frame::top) {
      target_ = topTarget(k);
      if (target_) key_ = std::move(k);
    } else if (frame() == Frame::reg) {
      regTarget_ = regTarget(k);
      if (regTarget_) regKey_ = std::move(k);
    }
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception&) {
    return false;
  }

  // After a complete parse: the category and, for a table, the table.
  Classified result() {
    Classified out;
    // A document whose top value is not an object gets the default Classified.
    if (!object_) return out;
    const Value* src = find(top_, "src_essence");
    const Value* dst = find(top_, "dst_essence");
    Value* rows = find(top_, "transform");
    // A transform needs both essences as non-empty text and a valid rows value. Otherwise a valid
    // registers array makes the file modbus, so even {"registers": []} counts. Anything else, such
    // as {"src_essence": "a"} alone, is additional storage.
    if (src && src->kind == Kind::text && !src->text.empty() && dst && dst->kind == Kind::text &&
        !dst->text.empty() && rows && rows->kind == Kind::rows && rows->valid) {
      out.category = Category::transform;
      out.table = TransformT{src->text, dst->text, std::move(rows->rows)};
      return out;
    }
    const Value* registers = find(top_, "registers");
    out.category = registers && registers->kind == Kind::registers && registers->valid
                       ? Category::modbus
                       : Category::additionalStorage;
    return out;
  }

 private:
  enum class Frame { top, skip, rows, row, registers, reg };
  enum class Kind { null, text, integer, number, rows, registers, other };
  struct Value {
    Kind kind = Kind::other;
    std::string text;
    bool valid = true;
    transform::Table rows;
  };
  template <class V>
  struct Member {
    std::string key;
    V value;
  };

  // An empty stack reads as skip. That happens before the first container opens and after the top
  // object closes.
  Frame frame() const { return frames_.empty() ? Frame::skip : frames_.back(); }

  static std::optional<Top> topTarget(std::string_view k) {
    if (strings::iequals(k, "src_essence")) return Top::srcEssence;
    if (strings::iequals(k, "dst_essence")) return Top::dstEssence;
    if (strings::iequals(k, "transform")) return Top::transform;
    if (strings::iequals(k, "registers")) return Top::registers;
    return std::nullopt;
  }
  static std::optional<Reg> regTarget(std::string_view k) {
    for (const char* t : {"pid", "type", "format", "byteorder"})
      if (strings::iequals(k, t)) return Reg::text;
    for (const char* t : {"addr", "priority", "read_time"})
      if (strings::iequals(k, t)) return Reg::integer;
    for (const char* t : {"scale", "value"})
      if (strings::iequals(k, t)) return Reg::number;
    return std::nullopt;
  }

  // The member the decoders would read: exact name first, then the first without case.
  template <class V>
  static V* find(std::vector<Member<V>>& members, std::string_view name) {
    // For example, with members "Transform" and "transform", the lookup "transform" takes the
    // exact one. With only "TRANSFORM", that one is used.
    for (auto& m : members)
      if (m.key == name) return &m.value;
    for (auto& m : members)
      if (strings::iequals(m.key, name)) return &m.value;
    return nullptr;
  }
  // A repeated name keeps its first place and takes the last value, as the tree does.
  template <class V>
  static void assign(std::vector<Member<V>>& members, std::string key, V value) {
    // Keys are compared exactly here. So {"a":1,"a":2} keeps the first position with value 2,
    // while "A" and "a" remain separate members for find to choose between.
    for (auto& m : members) {
      if (m.key == key) {
        m.value = std::move(value);
        return;
      }
    }
    members.push_back(Member<V>{std::move(key), std::move(value)});
  }

  void setTop(Value value) {
    // target_ is cleared, so later values at the top need a new deciding key before they are
    // recorded.
    assign(top_, std::move(key_), std::move(value));
    target_.reset();
  }
  void setReg(Kind kind) {
    if (regTarget_) assign(reg_, std::move(regKey_), kind);
    regTarget_.reset();
  }

  bool number(double v, bool integral) {
    // Inside a row, numbers are appended only while the table is still valid. Outside a row they
    // become integer or number kinds.
    if (frame() == Frame::row) {
      if (rowsValid()) row_.push_back(v);
      return true;
    }
    return scalar(integral ? Kind::integer : Kind::number);
  }

  bool scalar(Kind kind) {
    switch (frame()) {
      case Frame::top:
        if (target_) {
          Value value;
          // At the top, a deciding member with a non-string scalar becomes null or other, so
          // "transform": 5 fails the rows test.
          value.kind = kind == Kind::null ? Kind::null : Kind::other;
          setTop(std::move(value));
        }
        return true;
      // A string, bool or null in a row invalidates the table, and so does any scalar directly in
      // the rows array. For example, "transform": [1,2] is invalid and needs [[1,2]].
      case Frame::rows:
      case Frame::row:
        invalidate();
        return true;
      case Frame::registers:
        // Null entries in the registers array are tolerated; any other scalar there makes
        // registers invalid.
        if (kind != Kind::null) registersValid_ = false;
        return true;
      case Frame::reg:
        setReg(kind);
        return true;
      case Frame::skip:
        // A scalar at the top of the document: not an object.
        if (frames_.empty()) return done(false);
        return true;
    }
    return true;
  }

  bool open(bool object) {
    // The first container decides the document: an array stops the parse as not an object.
    if (frames_.empty() && !object_ && !started_) {
      started_ = true;
      if (!object) return done(false);
      object_ = true;
      frames_.push_back(Frame::top);
      return true;
    }
    switch (frame()) {
      case Frame::top:
        // Only an array opens the rows or registers frame. For example, "transform": {} is
        // recorded as other.
        if (target_ == Top::transform && !object) {
          rows_.clear();
          rowsOk_ = true;
          frames_.push_back(Frame::rows);
          return true;
        }
        if (target_ == Top::registers && !object) {
          registersValid_ = true;
          frames_.push_back(Frame::registers);
          return true;
        }
        if (target_) setTop(Value{});  // an object or array where it decides nothing: other
        break;
      case Frame::rows:
        // Each nested array starts a row. An object inside the rows array, or any container inside
        // a row, invalidates the whole table.
        if (!object) {
          row_.clear();
          frames_.push_back(Frame::row);
          return true;
        }
        invalidate();
        break;
      case Frame::row:
        invalidate();
        break;
      case Frame::registers:
        // Each object starts a fresh register; a nested array instead marks registers invalid.
        if (object) {
          reg_.clear();
          frames_.push_back(Frame::reg);
          return true;
        }
        registersValid_ = false;
        break;
      case Frame::reg:
        // A container given to a register member marks it other, which registerValid rejects for a
        // typed name.
        setReg(Kind::other);
        break;
      case Frame::skip:
        break;
    }
    // Every container not handled above pushes skip, so close() pops a matching frame for every
    // end event.
    frames_.push_back(Frame::skip);
    return true;
  }

  bool close() {
    Frame f = frame();
    frames_.pop_back();
    switch (f) {
      case Frame::row:
        // A finished row is kept only if the table is still valid.
        if (rowsValid()) rows_.push_back(std::move(row_));
        row_.clear();
        break;
      case Frame::rows: {
        Value value;
        value.kind = Kind::rows;
        value.valid = rowsOk_;
        if (rowsOk_) value.rows = std::move(rows_);
        rows_.clear();
        setTop(std::move(value));
        break;
      }
      case Frame::reg:
        // One register with a wrongly typed member makes the whole registers array invalid.
        if (!registerValid()) registersValid_ = false;
        reg_.clear();
        break;
      case Frame::registers: {
        Value value;
        value.kind = Kind::registers;
        value.valid = registersValid_;
        setTop(std::move(value));
        break;
      }
      case Frame::top:
      case Frame::skip:
        break;
    }
    return true;
  }

  bool registerValid() {
    for (const char* k : {"pid", "type", "format", "byteorder"}) {
      const Kind* v = find(reg_, k);
      // Null passes for every member. Text names need text, and integer names need integer kinds,
      // so "addr": 1.5 fails while "addr": 3.0 passes. Scale and value accept either number kind.
      if (v && *v != Kind::null && *v != Kind::text) return false;
    }
    for (const char* k : {"addr", "priority", "read_time"}) {
      const Kind* v = find(reg_, k);
      if (v && *v != Kind::null && *v != Kind::integer) return false;
    }
    for (const char* k : {"scale", "value"}) {
      const Kind* v = find(reg_, k);
      if (v && *v != Kind::null && *v != Kind::integer && *v != Kind::number) return false;
    }
    return true;
  }

  bool rowsValid() const { return rowsOk_; }
  void invalidate() {
    rowsOk_ = false;
    rows_.clear();
    row_.clear();
  }
  // Ends the parse early: the answer is known (not an object).
  bool done(bool) {
    // Clearing object_ makes result() empty, and returning false ends sax_parse at once.
    object_ = false;
    return false;
  }

  std::vector<Frame> frames_;
  // Set by the first container, so a later top-level event cannot start a second document.
  bool started_ = false;
  bool object_ = false;
  std::optional<Top> target_;
  std::string key_;
  std::vector<Member<Value>> top_;
  transform::Table rows_;
  std::vector<double> row_;
  bool rowsOk_ = true;
  bool registersValid_ = true;
  std::optional<Reg> regTarget_;
  std::string regKey_;
  std::vector<Member<Kind>> reg_;
};

}  // namespace

// These names are the category keys FileList uses in its output.
std::string_view categoryName(Category c) {
  switch (c) {
    case Category::transform:
      return "transform";
    case Category::modbus:
      return "modbus";
    case Category::additionalStorage:
      return "additional_storage";
    case Category::other:
      return "other";
  }
  return "other";
}

Json Item::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["size"] = size;
  j["md5"] = md5;
  return j;
}

Json List::toJson() const {
  Json j = Json::object();
  for (const auto& [category, items] : categories) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.toJson());
    Json entry = Json::object();
    entry["list"] = std::move(list);
    // Each category's "free" member is written as null.
    entry["free"] = nullptr;
    j[category] = std::move(entry);
  }
  return j;
}

FileRouter::FileRouter(model::Runtime& runtime, std::string deviceDirectory, Logger log)
    : runtime_(runtime),
      deviceDirectory_(std::move(deviceDirectory)),
      filesDirectory_((fs::path(deviceDirectory_) / "files").string()),
      log_(std::move(log)) {
  ::mkdir(filesDirectory_.c_str(), 0755);
  // Leftovers in the store are removed before the first index is built.
  if (auto store = storeDir()) store->removeLeftovers();
  LoadFromDisk();
}

Result<files::Dir> FileRouter::storeDir() const {
  auto device = files::Dir::open(deviceDirectory_);
  if (!device) return device.error();
  return device->sub("files");
}

Result<files::Dir> FileRouter::openDir(const std::string& directory) const {
  // The store's own path is opened through storeDir. Shared transform and log directories are
  // opened directly.
  if (directory == filesDirectory_) return storeDir();
  return files::Dir::open(directory);
}

Classified FileRouter::CheckType(std::string_view bytes) {
  // Text nested too deeply is given the default Classified without being parsed.
  if (json::nestingTooDeep(bytes)) return Classified{};
  Classifier classifier;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &classifier)) return Classified{};
  return classifier.result();
}

void FileRouter::loadFile(std::map<std::string, Entry>& index, const files::Dir& dir,
                          const std::string& name) const {
  auto bytes = dir.read(name);
  // An unreadable file is logged and left out of the index; a later source may still supply that
  // name.
  if (!bytes) {
    log_.warn("LoadFile", {{"error", bytes.message()}});
    return;
  }
  index[name] = Entry{dir.path().string(), CheckType(*bytes)};
}

void FileRouter::LoadFromDisk() {
  // The new index is built outside the lock and swapped in whole, so readers see either the old
  // index or the new one.
  std::map<std::string, Entry> index;
  bool switchDebug = false;

  if (auto shared = files::Dir::open(fs::path(runtime_.config.Directory) / "transforms")) {
    if (auto entries = shared->list()) {
      for (const auto& e : *entries) loadFile(index, *shared, e.name);
    }
  }
  // Log files are text: they are offered for download as "other" without reading them here, so
  // a large log is not read once per device at start.
  for (const auto& lf : logFiles(log_)) index[lf.name] = Entry{lf.path, Classified{}};
  // The store is read through its own directory: links inside it (or at `files` itself) are
  // never followed, so they are neither indexed, listed nor sent anywhere.
  if (auto store = storeDir()) {
    if (auto entries = store->list()) {
      for (const auto& e : *entries) {
        loadFile(index, *store, e.name);
        // A store file named debug.json, in any case, turns debugging on when the configuration
        // has it off. The switch is called after the lock is released.
        if (strings::lower(e.name) == "debug.json" && !runtime_.config.Debug) switchDebug = true;
      }
    }
  }
  {
    std::unique_lock lock(mu_);
    index_ = std::move(index);
  }
  if (switchDebug && runtime_.debugSwitch) runtime_.debugSwitch(true);
}

std::optional<transform::Table> FileRouter::TableByName(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end() || !it->second.content.table) return std::nullopt;
  // A copy of the table is returned. Names not indexed, and non-transform files, give nullopt.
  return it->second.content.table->table;
}

std::vector<std::string> FileRouter::TransformList(const std::string& essence) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : index_) {
    // Essences are matched exactly, and names come out in map order.
    if (e.content.table && e.content.table->dstEssence == essence) out.push_back(name);
  }
  return out;
}

std::optional<Json> FileRouter::AdditionalStorageByIndex(uint64_t index) const {
  // For example, index 12 gives pad4 of 12 plus ".json", while index 12345 gives "12345.json". The
  // file must be indexed as additional storage and is read fresh from disk.
  std::string name =
      (index > 9999 ? std::to_string(index) : strings::pad4(static_cast<int64_t>(index))) + ".json";
  std::string directory;
  {
    std::shared_lock lock(mu_);
    auto it = index_.find(name);
    if (it == index_.end() || it->second.content.category != Category::additionalStorage)
      return std::nullopt;
    directory = it->second.directory;
  }
  auto dir = openDir(directory);
  if (!dir) return std::nullopt;
  auto bytes = dir->read(name);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  // A read failure, a parse failure or a non-object all give nullopt.
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::string> FileRouter::DirectoryOf(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second.directory;
}

List FileRouter::FileList() const {
  List list;
  // All five categories are created first, so each appears in the output even when empty.
  for (const char* c : {"equipment*", "transform", "modbus", "other", "additional_storage"})
    list.categories[c];
  std::vector<std::pair<std::string, Entry>> entries;
  {
    std::shared_lock lock(mu_);
    // The index is copied under the lock, and the files are read after it is released.
    entries.assign(index_.begin(), index_.end());
  }
  for (const auto& [name, e] : entries) {
    auto dir = openDir(e.directory);
    auto bytes = dir ? dir->read(name) : Result<std::string>(dir.error());
    if (!bytes) {
      log_.warn(
          fmt::format("trying to read a file {} that does not exist: {}", name, bytes.message()));
      continue;
    }
    // Size and the base64 of the MD5 digest come from rereading each file. A file that has
    // vanished is logged and skipped.
    list.categories[std::string(categoryName(e.content.category))].push_back(
        Item{name, static_cast<int64_t>(bytes->size()), crypto::base64Encode(crypto::md5(*bytes))});
  }
  auto device = files::Dir::open(deviceDirectory_);
  auto names = device ? device->list() : Result<std::vector<files::Entry>>(device.error());
  if (names) {
    for (const auto& e : *names) {
      // Top-level regular files of the device directory named digits plus ".json", in any case,
      // are listed in lower case. For example, "0007.JSON" is listed as "0007.json", while
      // "a7.json" is skipped.
      if (!e.regular) continue;
      std::string lower = strings::lower(e.name);
      if (!strings::endsWith(lower, ".json")) continue;
      if (!strings::parseUnsigned(lower.substr(0, lower.size() - 5))) continue;
      auto bytes = device->read(e.name);
      if (!bytes) continue;
      list.categories["equipment*"].push_back(Item{lower, static_cast<int64_t>(bytes->size()),
                                                   crypto::base64Encode(crypto::md5(*bytes))});
    }
  }
  return list;
}

std::optional<std::string> FileRouter::ReadFile(const std::string& name,
                                                const std::string& directory) const {
  // Names that are not plain file names are refused before any directory is opened.
  if (!files::isPlainFileName(name)) return std::nullopt;
  auto dir = openDir(directory);
  if (!dir) return std::nullopt;
  auto bytes = dir->read(name);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Status FileRouter::FileSave(const std::string& name, std::string_view bytes) {
  if (!files::isPlainFileName(name)) return Error("invalid file name: " + name);
  auto store = storeDir();
  if (!store) return store.error();
  // Saves go only to the store, written atomically with mode 0666.
  if (auto st = store->writeAtomic(name, bytes, 0666); !st) return st;
  std::string path = (fs::path(filesDirectory_) / name).string();
  runtime_.mirrorSave(path, std::string(bytes), log_, "error FileSave - consulAPI.Save");
  // A full rescan follows, so the saved file is reclassified together with every other file.
  LoadFromDisk();
  return {};
}

// The file is removed from the directory the index recorded, which may be the shared transforms
// directory or a log file's directory.
bool FileRouter::FileDelete(const std::string& name) {
  std::optional<std::string> directory;
  {
    std::shared_lock lock(mu_);
    auto it = index_.find(name);
    if (it != index_.end()) directory = it->second.directory;
  }
  if (directory) {
    std::string path = (fs::path(*directory) / name).string();
    auto dir = openDir(*directory);
    Status removed = dir ? dir->remove(name) : Status(dir.error());
    if (!removed) {
      log_.error(fmt::format("error delete file {}:{}", name, removed.message()));
      // Only a failed removal returns false. In that case the index, the mirror and the debug
      // switch are left as they were.
      return false;
    }
    {
      std::unique_lock lock(mu_);
      index_.erase(name);
    }
    runtime_.mirrorDelete(path, log_, "error FileDelete - consulAPI.Delete");
    if (strings::lower(name) == "debug.json" && runtime_.debugSwitch) runtime_.debugSwitch(false);
  }
  // A name that is not indexed still triggers a rescan and returns true.
  LoadFromDisk();
  return true;
}

}  // namespace klv::fileRouter
