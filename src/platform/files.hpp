#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace klv::files {

Result<std::string> read(const std::filesystem::path& path);
// Creates or truncates the file; `mode` applies to a new file (less the umask).
Status write(const std::filesystem::path& path, std::string_view data, mode_t mode);
// Opens for appending, creating it when missing.
Status append(const std::filesystem::path& path, std::string_view data, mode_t mode);

struct Entry {
  std::string name;
  bool directory = false;
};
// The entries of a directory sorted by name.
Result<std::vector<Entry>> list(const std::filesystem::path& dir);

// A name that stays inside its directory: not empty, not "." or "..", no separator.
bool isPlainFileName(std::string_view name);

}  // namespace klv::files
