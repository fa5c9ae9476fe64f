#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace klv::files {

namespace fs = std::filesystem;

namespace {
Error osError(const std::string& op, const fs::path& path) {
  return Error(op + " " + path.string() + ": " + std::strerror(errno));
}

// Writes everything; the descriptor stays open.
Status writeFully(int fd, std::string_view data, const fs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes everything and closes the descriptor.
Status writeAll(int fd, std::string_view data, const fs::path& path) {
  if (auto st = writeFully(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return osError("close", path);
  return {};
}
}  // namespace

Result<std::string> read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = osError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path);
  return writeAll(fd, data, path);
}

Status append(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path);
  return writeAll(fd, data, path);
}

Result<std::vector<Entry>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("open " + dir.string() + ": " + ec.message());
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("readdir " + dir.string() + ": " + ec.message());
    std::error_code typeEc;
    out.push_back(Entry{it->path().filename().string(), it->is_directory(typeEc)});
  }
  if (ec) return Error("readdir " + dir.string() + ": " + ec.message());
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

uint64_t raiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return static_cast<uint64_t>(r.rlim_cur);
}

std::string descriptorShortage() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return {};
  // Counted only on a failure path: the descriptors in use against the limit.
  std::error_code ec;
  size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++open;
  if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system)
    return "too many open files (all " + std::to_string(r.rlim_cur) + " in use)";
  if (ec || open + 8 < r.rlim_cur) return {};
  return "too many open files (" + std::to_string(open) + " of " + std::to_string(r.rlim_cur) +
         " in use)";
}

Status replaceExecutable(const fs::path& path, std::string_view bytes) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) return osError("stat", path);
  if (!S_ISREG(old.st_mode)) return Error(path.string() + " is not a regular file");
  // A name of this call's own: another writer beside it never meets it, and nothing here
  // removes a file this call did not make.
  std::string name = path.string() + ".new.XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return osError("create", name);
  const fs::path fresh = name;
  const fs::path keptFresh = name + ".old";
  const fs::path kept = path.string() + ".old";
  auto abandon = [&](Error e) {
    ::unlink(fresh.c_str());
    return e;
  };
  if (auto st = writeFully(fd, bytes, fresh); !st) {
    ::close(fd);
    return abandon(st.error());
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0 || ::fsync(fd) != 0) {
    Error e = osError("write", fresh);
    ::close(fd);
    return abandon(e);
  }
  if (::close(fd) != 0) return abandon(osError("close", fresh));
  // The running file becomes "<path>.old" in one rename, so that name always holds a whole
  // earlier executable (a hard link keeps the running one's inode; a copy where links fail).
  if (::link(path.c_str(), keptFresh.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(path, keptFresh, fs::copy_options::none, ec);
    if (ec) return abandon(Error("keep " + kept.string() + ": " + ec.message()));
  }
  if (::rename(keptFresh.c_str(), kept.c_str()) != 0) {
    Error e = osError("rename", keptFresh);
    ::unlink(keptFresh.c_str());
    return abandon(e);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) return abandon(osError("rename", fresh));
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace klv::files
