/*
 * File and directory helpers built on POSIX calls. Failures come back as Error values that name
 * the operation, the path and the errno text. The free functions take paths. Dir keeps an open
 * directory descriptor and reaches plain names through the *at calls, refusing a symlink at the
 * final name. Dir::writeAtomic writes under a random temporary name and renames the file into
 * place; Dir::list hides those temporary names, and Dir::removeLeftovers deletes ones left behind.
 * replaceExecutable swaps a file while keeping the previous one as <path>.old.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace klv::files {

namespace fs = std::filesystem;

namespace {
// Reads errno, so it must run before anything that may change errno. That is why callers build the
// Error first and close the descriptor afterwards.
Error osError(const std::string& op, const fs::path& path) {
  return Error(op + " " + path.string() + ": " + std::strerror(errno));
}

// Writes everything; the descriptor stays open.
Status writeFully(int fd, std::string_view data, const fs::path& path) {
  // Loops because write may accept only part of the buffer. EINTR retries; any other error stops,
  // and the bytes already written stay in the file.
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
  // On a write error the close result is ignored, so the write error is the one reported. A failed
  // close is still reported on its own.
  if (auto st = writeFully(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return osError("close", path);
  return {};
}
}  // namespace

// Reads until read returns 0, retrying on EINTR.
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

// Truncates the file in place, so a failure part way leaves the file partly written. mode applies
// only when the file is created.
Status write(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path);
  return writeAll(fd, data, path);
}

// O_APPEND places each write at the current end of the file.
Status append(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path);
  return writeAll(fd, data, path);
}

// Any iterator error ends the listing with an Error. An entry whose type cannot be read counts as
// not a directory, because typeEc is dropped. Names are sorted byte-wise, so the order does not
// depend on the filesystem.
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

// Raises the soft limit to the hard limit and returns the limit in force afterwards. It returns 0
// when the limit cannot be read, and the old soft limit when raising it fails.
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

// Describes a descriptor shortage for an error message, or returns empty when that is not the
// cause or cannot be told. This covers an unreadable or unlimited limit, a failed count, or a
// count more than 8 below the limit. With a limit of 1024, 1015 open gives an empty string, while
// 1016 gives "too many open files (1016 of 1024 in use)".
std::string descriptorShortage() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return {};
  // Counted only on a failure path: the descriptors in use against the limit.
  std::error_code ec;
  size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++open;
  // Failing to open the descriptor directory with EMFILE or ENFILE shows by itself that none are
  // left.
  if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system)
    return "too many open files (all " + std::to_string(r.rlim_cur) + " in use)";
  if (ec || open + 8 < r.rlim_cur) return {};
  return "too many open files (" + std::to_string(open) + " of " + std::to_string(r.rlim_cur) +
         " in use)";
}

// Writes the new bytes beside path with the old permission bits and syncs them. It then keeps the
// current file as <path>.old and renames the new file over path, so path always names a whole
// file. Any failure before the final rename removes the temporary file and leaves path untouched.
// Syncing the directory at the end is best effort.
Status replaceExecutable(const fs::path& path, std::string_view bytes) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) return osError("stat", path);
  if (!S_ISREG(old.st_mode)) return Error(path.string() + " is not a regular file");
  // A name of this call's own: another writer beside it never meets it, and nothing here
  // removes a file this call did not make.
  std::string name = path.string() + ".new.XXXXXX";
  // mkostemp fills in the XXXXXX and creates the file exclusively, so the temporary name is one no
  // other file has.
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
  // Copies the low 12 mode bits, including the setuid, setgid and sticky bits. The fsync puts the
  // contents on disk before any name points at them.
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
    // copy_options::none makes the copy fail rather than overwrite when the target name exists.
    fs::copy_file(path, keptFresh, fs::copy_options::none, ec);
    if (ec) return abandon(Error("keep " + kept.string() + ": " + ec.message()));
  }
  // This rename replaces any earlier <path>.old in one step. If it fails, the link or copy is
  // removed, and then the temporary file.
  if (::rename(keptFresh.c_str(), kept.c_str()) != 0) {
    Error e = osError("rename", keptFresh);
    ::unlink(keptFresh.c_str());
    return abandon(e);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) return abandon(osError("rename", fresh));
  // An empty parent means a bare file name, which lives in the current directory.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Accepts exactly one path component. It rejects the empty name, . and .., and any name with a
// slash, backslash or NUL, so the name cannot leave the directory it is used in, and the c_str
// form cannot be cut short. "a.txt" passes; "../a" and "a/b" fail.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

// What writeAtomic names its new files until they are renamed into place.
constexpr std::string_view kTempPrefix = ".klv-tmp-";

// substr clamps at the end of the name, so a name shorter than the prefix simply does not match.
bool isTempName(std::string_view name) {
  return name.substr(0, kTempPrefix.size()) == kTempPrefix;
}

// The prefix followed by 16 lowercase hex digits from 8 random bytes, such as
// .klv-tmp-00ff12ab34cd56ef. When getrandom delivers fewer bytes, the clock count fills them
// instead.
std::string tempName() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The name only has to be free; O_EXCL tells when it is not.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kTempPrefix);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Error nameError(const std::string& op, const fs::path& dir, std::string_view name) {
  return osError(op, dir / std::string(name));
}

}  // namespace

// followLink false adds O_NOFOLLOW, so a symlink as the last component fails to open. An empty
// path opens the current directory. The returned Dir owns the descriptor and closes it when
// destroyed.
Result<Dir> Dir::open(const fs::path& path, bool followLink) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = ::open(path.empty() ? "." : path.c_str(), flags);
  if (fd < 0) return osError("open", path);
  return Dir(fd, path);
}

// Opens a child directory by plain name, relative to this descriptor, without following a symlink.
// path_ is used only to build error messages.
Result<Dir> Dir::sub(std::string_view name) const {
  if (!isPlainFileName(name)) return Error("invalid directory name: " + std::string(name));
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nameError("open", path_, name);
  return Dir(fd, path_ / n);
}

// The moved-from Dir is left holding -1, which the destructor and move assignment treat as owning
// nothing.
Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// The regular-file check runs on the open descriptor, so it applies to the very file that gets
// read. st_size only sizes the reservation; the loop reads to end of file whatever the size.
Result<std::string> Dir::read(std::string_view name) const {
  if (!isPlainFileName(name)) return Error("invalid file name: " + std::string(name));
  std::string n(name);
  // O_NONBLOCK: a FIFO planted under the name must not hold the reader.
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nameError("open", path_, name);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read " + (path_ / n).string() + ": not a regular file");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      Error e = nameError("read", path_, name);
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// Readers of name see either the old contents or all of the new data: the data goes to a fresh
// temporary name, is synced, then is renamed over name. Names with the temporary prefix are
// refused, since list would hide them and removeLeftovers would delete them. On any failure the
// temporary file is unlinked and name is left as it was.
Status Dir::writeAtomic(std::string_view name, std::string_view data, mode_t mode) const {
  if (!isPlainFileName(name) || isTempName(name))
    return Error("invalid file name: " + std::string(name));
  std::string target(name);
  std::string temp;
  int fd = -1;
  // O_EXCL fails when the random name already exists. Up to 16 names are tried, and any other open
  // error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = tempName();
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return nameError("open", path_, temp);
  }
  if (fd < 0) return nameError("open", path_, temp);
  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return e;
  };
  if (auto st = writeFully(fd, data, path_ / temp); !st) return abandon(st.error());
  if (::fsync(fd) != 0) return abandon(nameError("fsync", path_, temp));
  // fd is cleared before closing, so abandon sees -1 and does not close the descriptor a second
  // time after a failed close.
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return abandon(nameError("close", path_, temp));
  if (::renameat(fd_, temp.c_str(), fd_, target.c_str()) != 0)
    return abandon(nameError("rename", path_, target));
  // The rename itself reaches the disk with the directory.
  ::fsync(fd_);
  return {};
}

Status Dir::remove(std::string_view name) const {
  if (!isPlainFileName(name)) return Error("invalid file name: " + std::string(name));
  std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return nameError("remove", path_, name);
  return {};
}

Result<std::vector<Entry>> Dir::list() const {
  // fdopendir takes over the descriptor it is given, and closedir closes it, so the listing uses a
  // second descriptor for the same directory and fd_ stays open.
  int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return osError("open", path_);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    Error e = osError("open", path_);
    ::close(copy);
    return e;
  }
  std::vector<Entry> out;
  // readdir returns null both at the end and on error; errno, reset before each call, tells the
  // two apart.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == ".." || isTempName(name)) continue;
    unsigned char type = de->d_type;
    // When the filesystem gives no type, lstat-style fstatat decides. An entry that cannot be
    // stat'ed, or is neither a regular file nor a directory, is reported as neither.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd_, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
    }
    out.push_back(Entry{std::string(name), type == DT_DIR, type == DT_REG});
    errno = 0;
  }
  int readError = errno;
  ::closedir(d);
  if (readError != 0) {
    errno = readError;
    return osError("readdir", path_);
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Gathers the temporary names first and unlinks them after the listing is closed, so the directory
// does not change during readdir. Every error is ignored.
void Dir::removeLeftovers() const {
  int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* de = ::readdir(d)) {
    if (isTempName(de->d_name)) leftovers.emplace_back(de->d_name);
  }
  ::closedir(d);
  for (const auto& name : leftovers) ::unlinkat(fd_, name.c_str(), 0);
}

// Changes the mode of this directory itself, through its descriptor.
Status Dir::chmod(mode_t mode) const {
  if (::fchmod(fd_, mode) != 0) return osError("chmod", path_);
  return {};
}

}  // namespace klv::files
