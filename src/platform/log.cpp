/*
 * Turns structured log records into single "level=… msg=… key=value" lines and routes them to
 * spdlog sinks and in-memory observers. A Logger keeps its fields as a chain of shared parent
 * nodes. On each call it flattens that chain, clips the text and hands the record to the shared
 * LogCore. The core masks credentials and formats the line, then, under a shared lock, writes it
 * to the output and passes the record to each observer. Console output goes through JournalSink,
 * which prefixes a journal priority, when the stream is the journal's own, and through spdlog's
 * standard sinks otherwise.
 */
#include "platform/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>

#include "platform/journal.hpp"
#include "platform/redact.hpp"
#include "platform/strings.hpp"

namespace klv {

namespace {

// The spdlog level is trace so the logger filters nothing: filtering happens earlier, in
// Logger::enabled. Flushing on trace flushes after every record.
std::shared_ptr<spdlog::logger> makeOutput(std::vector<spdlog::sink_ptr> sinks) {
  auto out = std::make_shared<spdlog::logger>("klv", sinks.begin(), sinks.end());
  out->set_level(spdlog::level::trace);
  out->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %v", spdlog::pattern_time_type::local);
  out->flush_on(spdlog::level::trace);
  return out;
}

// spdlog has nothing above critical, so panic and fatal share it. The final return is reached only
// for a value outside the enum.
spdlog::level::level_enum toSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::panic:
    case LogLevel::fatal:
      return spdlog::level::critical;
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::warn:
      return spdlog::level::warn;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Empty values are quoted so that "msg=" never looks like a missing value. Spaces, control bytes,
// quotes, '=' and every byte from 0x7f upward (so all multibyte UTF-8) force quotes: "abc" stays
// bare, "a b" becomes "\"a b\"".
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) >= 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Every other control character escaped too: a NUL ends a line in the journal (a
        // following "<0>" would be read as a record of its own), and an escape sequence would
        // reach a terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Two hex digits, e.g. ESC (0x1b) is written as \x1b.
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The journal's priority numbers: critical 2, err 3, warn 4, info 6; debug, trace and anything
// else 7.
std::string_view journalPriority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return "<2>";
    case spdlog::level::err:
      return "<3>";
    case spdlog::level::warn:
      return "<4>";
    case spdlog::level::info:
      return "<6>";
    default:
      return "<7>";
  }
}

// The record's text behind its priority, one write a line so lines of two threads never mix.
class JournalSink final : public spdlog::sinks::sink {
 public:
  explicit JournalSink(int fd) : fd_(fd) {}

  // The prefix from journalPriority is always three characters, which is why the replacement below
  // starts at offset 3.
  void log(const spdlog::details::log_msg& msg) override {
    std::string line(journalPriority(msg.level));
    line.append(msg.payload.data(), msg.payload.size());
    // One record, one journal entry: whatever ends a line there (a newline or a NUL, which values
    // never carry unescaped but a key could) cannot start a second entry with a priority of its
    // own.
    std::replace_if(
        line.begin() + 3, line.end(), [](char c) { return c == '\n' || c == '\0'; }, ' ');
    line.push_back('\n');
    // The lock keeps the partial writes of two threads from interleaving within one fd.
    std::lock_guard lock(mu_);
    // Loops over short writes and retries a write interrupted by a signal.
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the record is dropped, as a closed stderr would
      done += static_cast<size_t>(n);
    }
  }
  void flush() override {}
  // The journal stamps each line itself: the logger's pattern (with its time) is not used.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace

// JOURNAL_STREAM holds "device:inode". The fd counts as the journal stream only when fstat gives
// both numbers. A value without a colon, a non-numeric part or a failing fstat gives false.
bool isJournalStream(int fd, std::string_view journalStream) {
  size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto device = strings::parseUnsigned(journalStream.substr(0, colon));
  auto inode = strings::parseUnsigned(journalStream.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == *device && static_cast<uint64_t>(st.st_ino) == *inode;
}

std::shared_ptr<spdlog::sinks::sink> journalSink(int fd) {
  return std::make_shared<JournalSink>(fd);
}

// Without a matching JOURNAL_STREAM, stdout gets spdlog's stdout sink and any other fd gets the
// stderr sink.
std::shared_ptr<spdlog::sinks::sink> consoleSink(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream && isJournalStream(fd, stream)) return journalSink(fd);
  if (fd == STDOUT_FILENO) return std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::panic:
      return "panic";
    case LogLevel::fatal:
      return "fatal";
    case LogLevel::error:
      return "error";
    case LogLevel::warn:
      return "warning";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
    case LogLevel::trace:
      return "trace";
  }
  return "info";
}

// Linear search that returns the first match. The pointer stays valid only while the record's
// fields are left unchanged.
const std::string* LogRecord::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

LogCore::LogCore() {
  useStderr();
}
LogCore::~LogCore() = default;

// The spdlog logger is built before the lock is taken, so the exclusive lock covers only the
// pointer swap.
void LogCore::setSinks(std::vector<spdlog::sink_ptr> sinks) {
  auto out = makeOutput(std::move(sinks));
  std::unique_lock lock(mu_);
  out_ = std::move(out);
}

void LogCore::useStderr() {
  setSinks({consoleSink(STDERR_FILENO)});
}

void LogCore::addObserver(std::shared_ptr<LogObserver> observer) {
  std::unique_lock lock(mu_);
  observers_.push_back(std::move(observer));
}

void LogCore::removeObserver(const std::shared_ptr<LogObserver>& observer) {
  std::unique_lock lock(mu_);
  // Removes every entry that holds this pointer, so an observer added twice is removed twice.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// Masking runs before formatting, so the sinks and the observers both see only the masked record.
// A field with a secret name is replaced whole unless it is empty. Other fields are scanned for
// secrets in their text.
void LogCore::emit(LogRecord record) {
  // Credentials never reach a sink or an observer, whichever call site logged them.
  if (masking_) {
    redactSecretsIn(record.message);
    for (auto& f : record.fields) {
      if (isSecretName(f.key) && !f.value.empty()) {
        f.value = std::string(kRedacted);
      } else {
        redactSecretsIn(f.value);
      }
    }
  }
  std::string line;
  line.reserve(64 + record.message.size());
  line.append("level=").append(levelName(record.level)).append(" msg=");
  appendValue(line, record.message);
  for (const auto& f : record.fields) {
    line.push_back(' ');
    // Keys come from code, but one that carried a line break would still split the record.
    for (char c : f.key)
      line.push_back(static_cast<unsigned char>(c) <= ' ' || c == 0x7f ? '_' : c);
    line.push_back('=');
    appendValue(line, f.value);
  }
  // A shared lock, so emits run concurrently. Observers are called while it is held, so an
  // observer must not call setSinks, addObserver or removeObserver, whose exclusive lock would
  // wait on this one.
  std::shared_lock lock(mu_);
  // After setSinks with an empty list, no line is written, but observers still receive the record.
  if (out_ && !out_->sinks().empty()) out_->log(toSpdlog(record.level), line);
  for (const auto& o : observers_) o->observe(record);
}

void LogCore::flush() {
  std::shared_lock lock(mu_);
  if (out_) out_->flush();
}

Logger::Logger(std::shared_ptr<LogCore> core) : core_(std::move(core)) {}

// The child points at the parent's chain; the parent is unchanged, and the call costs one node
// whatever the depth.
Logger Logger::with(std::string key, std::string value) const {
  Logger child(core_);
  child.fields_ = std::make_shared<const FieldNode>(
      FieldNode{LogField{std::move(key), std::move(value)}, fields_});
  return child;
}

// The chain is collected child to root, then walked root first. A repeated key overwrites the
// value in place and keeps the first position: parent a=1, b=2 and child a=3 give [a=3, b=2].
std::vector<LogField> Logger::fields() const {
  std::vector<const FieldNode*> chain;
  for (auto* n = fields_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::vector<LogField> out;
  out.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const LogField& f = (*it)->field;
    auto same =
        std::find_if(out.begin(), out.end(), [&](const LogField& o) { return o.key == f.key; });
    if (same != out.end()) {
      same->value = f.value;  // a child's field replaces its parent's
    } else {
      out.push_back(f);
    }
  }
  return out;
}

// Returns before anything is built when the level is off or the logger has no core.
void Logger::log(LogLevel level, std::string_view message,
                 std::initializer_list<LogField> extra) const {
  if (!enabled(level)) return;
  LogRecord record;
  record.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  record.level = level;
  // No line grows with what a peer sent: callers cut outside text, and this is the last guard.
  record.message = strings::clip(message, kMaxLogText);
  record.fields = fields();
  // Call-site fields override the logger's fields by key, in the same way fields() merges the
  // chain. Their values are clipped to kMaxLogText.
  for (const auto& f : extra) {
    auto same = std::find_if(record.fields.begin(), record.fields.end(),
                             [&](const LogField& o) { return o.key == f.key; });
    std::string value = strings::clip(f.value, kMaxLogText);
    if (same != record.fields.end()) {
      same->value = std::move(value);
    } else {
      record.fields.push_back({f.key, std::move(value)});
    }
  }
  core_->emit(std::move(record));
}

// Wakes every waitFor so it can re-check its message.
void CaptureSink::observe(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
  cv_.notify_all();
}

// Returns a copy, so callers read it without the lock.
std::vector<LogRecord> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<LogRecord> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<LogRecord> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

// Takes its copy through find, then filters it by level.
bool CaptureSink::contains(LogLevel level, std::string_view message) const {
  for (const auto& r : find(message)) {
    if (r.level == level) return true;
  }
  return false;
}

// The predicate also checks records logged before the call, so this returns true at once if the
// message is already there, and false when the timeout runs out.
bool CaptureSink::waitFor(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(records_.begin(), records_.end(),
                       [&](const LogRecord& r) { return r.message == message; });
  });
}

// Later waitFor calls see only records logged from here on.
void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace klv
