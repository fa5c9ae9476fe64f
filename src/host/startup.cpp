/*
 * Records the abnormal end of the previous run as a line of Unix seconds in an alarm file, counts
 * the lines younger than a minute, and hashes the running executable.
 */
#include "host/startup.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/strings.hpp"

namespace klv::startup {

void stopRun(const std::optional<std::string>& exitStatus, int64_t nowMs,
             const std::string& alarmPath, const Logger& log) {
  if (exitStatus && (*exitStatus == "0" || *exitStatus == "10")) {
    log.debug(fmt::format("good code exit {}", *exitStatus));
    return;
  }
  // Milliseconds are cut to whole seconds, one per line, which is the form countRecentCrashes
  // parses; a failed append is ignored.
  int64_t seconds = nowMs / 1000;
  (void)files::append(alarmPath, std::to_string(seconds) + "\n", 0644);
}

int countRecentCrashes(std::string_view text, int64_t nowMs) {
  int count = 0;
  for (const auto& piece : strings::split(text, '\n')) {
    // With 128-bit arithmetic no parsed value can overflow. For example, at now = 100000 ms a line
    // "41" counts (101000 > 100000) and "40" does not.
    auto t = strings::parseInt(piece);
    // Lines that are not integers, such as an empty last line, are skipped.
    if (!t) continue;
    // Counts when t + 60 s is strictly later than now.
    if ((static_cast<__int128>(*t) + 60) * 1000 > static_cast<__int128>(nowMs)) ++count;
  }
  return count;
}

Result<std::string> executableHash() {
  auto bytes = files::read("/proc/self/exe");
  if (!bytes) return bytes.error();
  return crypto::base64Encode(crypto::sha256(*bytes));
}

}  // namespace klv::startup
