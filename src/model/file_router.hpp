#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/transform_record.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace klv::model {
class Runtime;
}

namespace klv::fileRouter {

enum class Category { transform, modbus, additionalStorage, other };
std::string_view categoryName(Category c);

// A shared interpolation table: which essences it converts between and its rows.
struct TransformT {
  std::string srcEssence;
  std::string dstEssence;
  transform::Table table;
};

// A file's category, and its table when it is one. Objects are not kept: the few readers of an
// additional storage object read it from the file when they need it.
struct Classified {
  Category category = Category::other;
  std::optional<TransformT> table;
};

struct Item {
  std::string name;
  int64_t size = 0;
  std::string md5;

  Json toJson() const;
};

// Files by category; every category is always present.
struct List {
  std::map<std::string, std::vector<Item>> categories;

  Json toJson() const;
};

// The device's auxiliary files (tables, register maps, additional storage, anything else), the
// installation's shared transform tables and the service's log files, indexed by name.
class FileRouter {
 public:
  // Creates `files` inside the device directory and indexes everything.
  FileRouter(model::Runtime& runtime, std::string deviceDirectory, Logger log);

  void LoadFromDisk();
  static Classified CheckType(std::string_view bytes);

  std::optional<transform::Table> TableByName(const std::string& name) const;
  std::vector<std::string> TransformList(const std::string& essence) const;
  std::optional<Json> AdditionalStorageByIndex(uint64_t index) const;
  List FileList() const;
  std::optional<std::string> ReadFile(const std::string& name, const std::string& directory) const;
  // The directory an indexed file was read from.
  std::optional<std::string> DirectoryOf(const std::string& name) const;

  // Writes a plain file name inside `files`; any other name is refused.
  Status FileSave(const std::string& name, std::string_view bytes);
  bool FileDelete(const std::string& name);

  const std::string& Directory() const { return filesDirectory_; }

 private:
  struct Entry {
    std::string directory;
    Classified content;
  };

  void loadFile(std::map<std::string, Entry>& index, const files::Dir& dir,
                const std::string& name) const;
  // The store directory, opened without following a link at `files`.
  Result<files::Dir> storeDir() const;
  // An indexed directory: the store as above, the others as they are.
  Result<files::Dir> openDir(const std::string& directory) const;

  model::Runtime& runtime_;
  std::string deviceDirectory_;
  std::string filesDirectory_;
  Logger log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> index_;
};

}  // namespace klv::fileRouter
