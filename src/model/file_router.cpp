#include "model/file_router.hpp"

#include <sys/stat.h>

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

std::optional<TransformT> readTransform(const Json& j) {
  const Json* src = json::member(j, "src_essence");
  const Json* dst = json::member(j, "dst_essence");
  const Json* rows = json::member(j, "transform");
  if (src && !src->is_null() && !src->is_string()) return std::nullopt;
  if (dst && !dst->is_null() && !dst->is_string()) return std::nullopt;
  if (!src || !src->is_string() || src->get<std::string>().empty()) return std::nullopt;
  if (!dst || !dst->is_string() || dst->get<std::string>().empty()) return std::nullopt;
  if (!rows || !rows->is_array()) return std::nullopt;
  TransformT t{src->get<std::string>(), dst->get<std::string>(), {}};
  for (const auto& row : *rows) {
    if (!row.is_array()) return std::nullopt;
    std::vector<double> cells;
    for (const auto& c : row) {
      if (!c.is_number()) return std::nullopt;
      cells.push_back(c.get<double>());
    }
    t.table.push_back(std::move(cells));
  }
  return t;
}

bool readsAsRegisterMap(const Json& j) {
  const Json* regs = json::member(j, "registers");
  if (!regs || !regs->is_array()) return false;
  for (const auto& r : *regs) {
    if (r.is_null()) continue;
    if (!r.is_object()) return false;
    for (const char* key : {"pid", "type", "format", "byteorder"}) {
      const Json* v = json::member(r, key);
      if (v && !v->is_null() && !v->is_string()) return false;
    }
    for (const char* key : {"addr", "priority", "read_time"}) {
      const Json* v = json::member(r, key);
      if (v && !v->is_null() && !json::asInt64(*v)) return false;
    }
    for (const char* key : {"scale", "value"}) {
      const Json* v = json::member(r, key);
      if (v && !v->is_null() && !v->is_number()) return false;
    }
  }
  return true;
}

}  // namespace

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
  LoadFromDisk();
}

Classified FileRouter::CheckType(std::string_view bytes) {
  Classified out;
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return out;
  if (auto table = readTransform(*doc)) {
    out.category = Category::transform;
    out.table = std::move(table);
    return out;
  }
  if (readsAsRegisterMap(*doc)) {
    out.category = Category::modbus;
    out.object = std::move(*doc);
    return out;
  }
  out.category = Category::additionalStorage;
  out.object = std::move(*doc);
  return out;
}

void FileRouter::loadFile(std::map<std::string, Entry>& index, const std::string& directory,
                          const std::string& name) const {
  auto bytes = files::read(fs::path(directory) / name);
  if (!bytes) {
    log_.warn("LoadFile", {{"error", bytes.message()}});
    return;
  }
  index[name] = Entry{directory, CheckType(*bytes)};
}

void FileRouter::LoadFromDisk() {
  std::map<std::string, Entry> index;
  bool switchDebug = false;

  std::string shared = (fs::path(runtime_.config.Directory) / "transforms").string();
  if (auto entries = files::list(shared)) {
    for (const auto& e : *entries) loadFile(index, shared, e.name);
  }
  // Log files are text: they are offered for download as "other" without reading them here, so
  // a large log is not read once per device at start.
  for (const auto& lf : logFiles(log_)) index[lf.name] = Entry{lf.path, Classified{}};
  if (auto entries = files::list(filesDirectory_)) {
    for (const auto& e : *entries) {
      loadFile(index, filesDirectory_, e.name);
      if (strings::lower(e.name) == "debug.json" && !runtime_.config.Debug) switchDebug = true;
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
  return it->second.content.table->table;
}

std::vector<std::string> FileRouter::TransformList(const std::string& essence) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : index_) {
    if (e.content.table && e.content.table->dstEssence == essence) out.push_back(name);
  }
  return out;
}

std::optional<Json> FileRouter::AdditionalStorageByIndex(uint64_t index) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(strings::pad4(static_cast<int64_t>(index)) + ".json");
  if (it == index_.end() || it->second.content.category != Category::additionalStorage)
    return std::nullopt;
  return it->second.content.object;
}

std::optional<std::string> FileRouter::DirectoryOf(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second.directory;
}

List FileRouter::FileList() const {
  List list;
  for (const char* c : {"equipment*", "transform", "modbus", "other", "additional_storage"})
    list.categories[c];
  std::vector<std::pair<std::string, Entry>> entries;
  {
    std::shared_lock lock(mu_);
    entries.assign(index_.begin(), index_.end());
  }
  for (const auto& [name, e] : entries) {
    auto bytes = files::read(fs::path(e.directory) / name);
    if (!bytes) {
      log_.warn(fmt::format("trying to read a file {} that does not exist: {}", name,
                            bytes.message()));
      continue;
    }
    list.categories[std::string(categoryName(e.content.category))].push_back(
        Item{name, static_cast<int64_t>(bytes->size()), crypto::base64Encode(crypto::md5(*bytes))});
  }
  if (auto entries = files::list(deviceDirectory_)) {
    for (const auto& e : *entries) {
      if (e.directory) continue;
      std::string lower = strings::lower(e.name);
      if (!strings::endsWith(lower, ".json")) continue;
      if (!strings::parseUnsigned(lower.substr(0, lower.size() - 5))) continue;
      auto bytes = files::read(fs::path(deviceDirectory_) / e.name);
      if (!bytes) continue;
      list.categories["equipment*"].push_back(Item{lower, static_cast<int64_t>(bytes->size()),
                                                   crypto::base64Encode(crypto::md5(*bytes))});
    }
  }
  return list;
}

std::optional<std::string> FileRouter::ReadFile(const std::string& name,
                                                const std::string& directory) const {
  if (!files::isPlainFileName(name)) return std::nullopt;
  auto bytes = files::read(fs::path(directory) / name);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Status FileRouter::FileSave(const std::string& name, std::string_view bytes) {
  if (!files::isPlainFileName(name)) return Error("invalid file name: " + name);
  std::string path = (fs::path(filesDirectory_) / name).string();
  if (auto st = files::write(path, bytes, 0666); !st) return st;
  runtime_.mirrorSave(path, std::string(bytes), log_, "error FileSave - consulAPI.Save");
  LoadFromDisk();
  return {};
}

bool FileRouter::FileDelete(const std::string& name) {
  std::optional<std::string> directory;
  {
    std::shared_lock lock(mu_);
    auto it = index_.find(name);
    if (it != index_.end()) directory = it->second.directory;
  }
  if (directory) {
    std::string path = (fs::path(*directory) / name).string();
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      log_.error(fmt::format("error delete file {}:{}", name,
                             ec ? ec.message() : std::string("no such file or directory")));
      return false;
    }
    {
      std::unique_lock lock(mu_);
      index_.erase(name);
    }
    runtime_.mirrorDelete(path, log_, "error FileDelete - consulAPI.Delete");
    if (strings::lower(name) == "debug.json" && runtime_.debugSwitch) runtime_.debugSwitch(false);
  }
  LoadFromDisk();
  return true;
}

}  // namespace klv::fileRouter
