#pragma once

#include <sys/types.h>

#include <cstdint>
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

// The process's open-file limit: raises the soft limit to the hard one (a process that serves a
// thousand devices needs three descriptors each) and returns the soft limit it got.
uint64_t raiseOpenFileLimit();
// When the process has (almost) no descriptors left: a text that says so, to be added to an
// error whose own words would mislead ("couldn't connect"); empty otherwise.
std::string descriptorShortage();

// Puts `bytes` in place of the executable at `path` so that a failure at any step leaves it as it
// was: the new file is written beside it under a unique name ("<path>.new.XXXXXX"), flushed to
// disk and given the old one's mode; the old one becomes "<path>.old"; one rename puts the new
// one in place. Callers in one process run it one at a time (model::SelfUpdate): ".old" is then
// always the executable that was replaced.
Status replaceExecutable(const std::filesystem::path& path, std::string_view bytes);

// A name that stays inside its directory: not empty, not "." or "..", no separator.
bool isPlainFileName(std::string_view name);

}  // namespace klv::files
