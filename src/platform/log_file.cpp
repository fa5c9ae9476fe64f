/*
 * Writes spdlog records to one file and rotates it by size. When a formatted record would push the
 * byte count past the limit, the file is closed, renamed with a UTC time stamp to the millisecond,
 * and gzip-compressed, and a fresh file is opened at the original path. Rotated copies are pruned
 * by the time stamp in their names, both when the sink opens and after each rotation. The count
 * size_ starts from the file's size on disk and grows with each write; it is what sink_it_
 * compares with the limit. logFiles lists log files of the working directory for download.
 */
#include "platform/log_file.hpp"

#include <fmt/chrono.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <regex>

namespace klv {

namespace fs = std::filesystem;

RotatingGzipFileSink::RotatingGzipFileSink(Options options) : options_(std::move(options)) {}

RotatingGzipFileSink::~RotatingGzipFileSink() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// The first open and the first prune run under the sink's own mutex, the same lock spdlog takes
// around sink_it_. If the open fails, its error is returned and the half-built sink is dropped.
Result<std::shared_ptr<RotatingGzipFileSink>> RotatingGzipFileSink::open(Options options) {
  std::shared_ptr<RotatingGzipFileSink> sink(new RotatingGzipFileSink(std::move(options)));
  std::lock_guard lock(sink->mutex_);
  if (auto st = sink->openFile(); !st) return st.error();
  sink->removeExpired();
  return sink;
}

Status RotatingGzipFileSink::openFile() {
  // Append mode keeps the records of an earlier run, and the size read below counts them, so
  // rotation still happens at the limit.
  file_ = std::fopen(options_.path.c_str(), "ab");
  if (!file_) return Error(fmt::format("open {}: {}", options_.path.string(), std::strerror(errno)));
  std::error_code ec;
  auto sz = fs::file_size(options_.path, ec);
  // If the size cannot be read, the count starts at zero, which puts the first rotation off by up
  // to a whole limit of writes.
  size_ = ec ? 0 : sz;
  return {};
}

Status RotatingGzipFileSink::close() {
  std::lock_guard lock(mutex_);
  if (!file_) return {};
  int rc = std::fclose(file_);
  file_ = nullptr;
  if (rc != 0) return Error(std::strerror(errno));
  return {};
}

void RotatingGzipFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!file_) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // The size_ > 0 test keeps an empty file from rotating, even when one record alone exceeds the
  // limit. For example, with a 1 MiB limit and size_ at 1,048,000, a 600-byte record gives
  // 1,048,600 > 1,048,576, so the file rotates first.
  if (size_ > 0 && size_ + formatted.size() > options_.maxSizeBytes) rotate();
  // rotate() leaves file_ null when the reopen fails, and the record is then dropped.
  if (!file_) return;
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
  size_ += formatted.size();
}

void RotatingGzipFileSink::flush_() {
  if (file_) std::fflush(file_);
}

void RotatingGzipFileSink::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  auto now = std::chrono::system_clock::now();
  // The remainder of the epoch milliseconds by 1000 gives the fraction that the seconds format
  // lacks. A time 345 ms past a whole second is written ".345".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string stamp = fmt::format("{:%Y-%m-%dT%H-%M-%S}.{:03d}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms);
  fs::path dir = options_.path.parent_path();
  std::string stem = options_.path.stem().string();
  std::string ext = options_.path.extension().string();
  // With the path logs/app.log this gives logs/app-<stamp>.log, the shape that removeExpired's
  // pattern matches.
  fs::path rotated = dir / fmt::format("{}-{}{}", stem, stamp, ext);
  std::error_code ec;
  fs::rename(options_.path, rotated, ec);
  if (!ec) {
    fs::path gz = rotated;
    gz += ".gz";
    // The uncompressed copy is removed only after compression succeeded. Otherwise it stays, and
    // the pruning pattern still matches it without the .gz suffix.
    if (gzipFile(rotated, gz)) fs::remove(rotated, ec);
  }
  removeExpired();
  openFile();
}

void RotatingGzipFileSink::removeExpired() {
  if (options_.maxAgeDays <= 0) return;
  fs::path dir = options_.path.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = options_.path.stem().string();
  std::string ext = options_.path.extension().string();
  // The time stamp in the name decides the age, as the file times may be copied or touched.
  std::regex pattern("^" + std::regex_replace(stem, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                     R"(-(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})\.\d{3})" +
                     std::regex_replace(ext, std::regex(R"(\.)"), R"(\.)") + R"((\.gz)?$)");
  // With maxAgeDays 100 the cutoff is 2400 hours before now.
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * options_.maxAgeDays;
  std::error_code ec;
  // An unreadable directory sets ec and yields an end iterator, so the loop does nothing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, pattern)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, matching the gmtime that wrote the stamp; the milliseconds
    // are ignored.
    auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (when < cutoff) fs::remove(entry.path(), ec);
  }
}

// Copies the file in 64 KiB chunks. A short gzwrite stops the copy, and the output is left as far
// as it got.
Status gzipFile(const fs::path& from, const fs::path& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return Error(std::strerror(errno));
  gzFile out = gzopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return Error("gzopen failed");
  }
  char buf[64 * 1024];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  std::fclose(in);
  // gzclose flushes the last compressed block, so its result counts toward success too.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) return Error("gzip write failed");
  return {};
}

}  // namespace klv

#include "platform/log.hpp"

namespace klv {

// An error getting or opening the working directory is logged and gives an empty list. An error
// while iterating stops the walk and keeps what was found so far.
std::vector<LogFileEntry> logFiles(const Logger& log) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    log.error("error getting current working directory", {{"error", ec.message()}});
    return {};
  }
  fs::directory_iterator it(cwd, ec);
  if (ec) {
    log.error("error reading directory", {{"error", ec.message()}});
    return {};
  }
  std::vector<LogFileEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    std::string name = it->path().filename().string();
    // Compressed rotated files end in ".gz" and so are left out. The list is sorted by name.
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, "log") == 0)
      out.push_back(LogFileEntry{name, cwd.string()});
  }
  std::sort(out.begin(), out.end(),
            [](const LogFileEntry& a, const LogFileEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace klv
