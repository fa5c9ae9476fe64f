#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/result.hpp"

namespace klv::startup {

inline constexpr int kCrashesForEmergency = 5;

// The stop run: records in `alarmPath` that the previous run ended abnormally, unless its exit
// status was exactly "0" or "10".
void stopRun(const std::optional<std::string>& exitStatus, int64_t nowMs,
             const std::string& alarmPath, const Logger& log);

// Crash records less than a minute old (or in the future).
int countRecentCrashes(std::string_view text, int64_t nowMs);

// SHA-256 of the running executable in standard base64.
Result<std::string> executableHash();

}  // namespace klv::startup
