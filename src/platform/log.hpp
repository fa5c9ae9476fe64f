#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace klv {

enum class LogLevel { panic = 0, fatal, error, warn, info, debug, trace };

// The longest message or field value a log record keeps (longer ones are cut).
inline constexpr size_t kMaxLogText = 4096;
std::string_view levelName(LogLevel level);

struct LogField {
  std::string key;
  std::string value;
};

struct LogRecord {
  int64_t timeMs = 0;
  LogLevel level = LogLevel::info;
  std::string message;
  std::vector<LogField> fields;

  // The value of a field, or nullptr.
  const std::string* field(std::string_view key) const;
};

// Receives every record that passes the level, with its fields still apart.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void observe(const LogRecord& record) = 0;
};

// The process-wide side of logging: the level, the output sinks and the observers. Loggers
// share one core; child loggers only add fields.
class LogCore {
 public:
  // Starts with one sink, standard error.
  LogCore();
  ~LogCore();

  void setLevel(LogLevel level) { level_.store(static_cast<int>(level)); }
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }
  bool enabled(LogLevel level) const { return static_cast<int>(level) <= level_.load(); }

  // Replaces every output sink at once.
  void setSinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);
  // Standard error only (the default), or no output at all with an empty list.
  void useStderr();

  void addObserver(std::shared_ptr<LogObserver> observer);
  void removeObserver(const std::shared_ptr<LogObserver>& observer);

  // Masks credentials in the message and every field (redactSecrets), then writes the record
  // to the sinks and hands it to the observers.
  void emit(LogRecord record);
  void flush();

 private:
  // The benchmark of the masking measures the same core without it; nothing else may.
  friend struct UnmaskedLogCoreForBenchmark;
  bool masking_ = true;

  std::atomic<int> level_{static_cast<int>(LogLevel::info)};
  mutable std::shared_mutex mu_;
  std::shared_ptr<spdlog::logger> out_;
  std::vector<std::shared_ptr<LogObserver>> observers_;
};

// A structured logger: a message with key=value fields. Child loggers carry more fields.
class Logger {
 public:
  // A logger without output: it drops everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogCore> core);

  Logger with(std::string key, std::string value) const;
  Logger with(std::string key, int64_t value) const {
    return with(std::move(key), std::to_string(value));
  }
  Logger withError(std::string_view error) const { return with("error", std::string(error)); }

  bool enabled(LogLevel level) const { return core_ && core_->enabled(level); }
  void log(LogLevel level, std::string_view message,
           std::initializer_list<LogField> extra = {}) const;

  void panic(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::panic, m, f);
  }
  void fatal(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::fatal, m, f);
  }
  void error(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::error, m, f);
  }
  void warn(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::warn, m, f);
  }
  void info(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::info, m, f);
  }
  void debug(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::debug, m, f);
  }
  void trace(std::string_view m, std::initializer_list<LogField> f = {}) const {
    log(LogLevel::trace, m, f);
  }

  // Formats only when the level is on.
  template <class... A>
  void logf(LogLevel level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled(level)) log(level, fmt::format(f, std::forward<A>(args)...));
  }

  LogCore& core() const { return *core_; }
  const std::shared_ptr<LogCore>& corePtr() const { return core_; }
  std::vector<LogField> fields() const;

 private:
  struct FieldNode {
    LogField field;
    std::shared_ptr<const FieldNode> parent;
  };

  std::shared_ptr<LogCore> core_;
  std::shared_ptr<const FieldNode> fields_;
};

// Keeps records in memory so tests can assert what the system logged.
class CaptureSink : public LogObserver {
 public:
  void observe(const LogRecord& record) override;

  std::vector<LogRecord> records() const;
  // Records whose message equals `message`.
  std::vector<LogRecord> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  bool contains(LogLevel level, std::string_view message) const;
  // Waits until a record with this message has been logged.
  bool waitFor(std::string_view message,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<LogRecord> records_;
};

}  // namespace klv
