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
  // A regular file (not a link, a device or a directory); filled by Dir::list only.
  bool regular = false;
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

// A directory held open: the files inside it are reached by plain name relative to it, and a
// link is never followed at a name, so a link planted inside (to /etc/hostname, to another
// directory) neither leaks what it points at nor lets a write land outside.
class Dir {
 public:
  // Opens `path`; with `followLink` false a link at its last component is refused.
  static Result<Dir> open(const std::filesystem::path& path, bool followLink = true);
  // The sub-directory `name`, never through a link.
  Result<Dir> sub(std::string_view name) const;

  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The regular file `name`; a link, a directory or a device there is an error.
  Result<std::string> read(std::string_view name) const;
  // Replaces `name` as one step: the bytes go to a new file beside it (permissions `mode`, less
  // the umask), are flushed to disk and renamed over `name`, so a crash leaves the old file or
  // the new one, never a part; a link at `name` is replaced, not followed.
  Status writeAtomic(std::string_view name, std::string_view data, mode_t mode) const;
  // Removes the entry `name` itself (a link, not what it points at).
  Status remove(std::string_view name) const;
  // Entries sorted by name, told apart without following links; left-over files of an
  // interrupted writeAtomic are not listed.
  Result<std::vector<Entry>> list() const;
  // Removes what interrupted writes left behind.
  void removeLeftovers() const;
  Status chmod(mode_t mode) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Dir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace klv::files
