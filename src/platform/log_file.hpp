#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace klv {

// Writes `logfile.log`; when it would grow past the size limit it is renamed with a time stamp
// ("logfile-2026-12-15T10-54-08.123.log"), compressed to ".gz", and rotated files older than the
// age limit are removed.
class RotatingGzipFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    std::filesystem::path path = "logfile.log";
    uint64_t maxSizeBytes = 1024 * 1024;
    int maxAgeDays = 100;
  };

  static Result<std::shared_ptr<RotatingGzipFileSink>> open(Options options);
  ~RotatingGzipFileSink() override;

  // Closes the file; later records are dropped.
  Status close();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingGzipFileSink(Options options);
  Status openFile();
  void rotate();
  void removeExpired();

  Options options_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

// Compresses `from` into `to` with gzip.
Status gzipFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Log file entry offered for download.
struct LogFileEntry {
  std::string name;
  std::string path;
};

}  // namespace klv

namespace klv {
class Logger;
// The regular files of the working directory whose names end in "log" (not the compressed
// rotated ones).
std::vector<LogFileEntry> logFiles(const Logger& log);
}  // namespace klv
