#pragma once

#include <sys/types.h>

#include <string>

#include "platform/json.hpp"

namespace klv::bench {

// A value from /proc/<pid>/status (this process by default) in kilobytes (VmRSS, VmHWM) or a
// plain count (Threads).
long procStatus(const std::string& key, pid_t pid = 0);

// A monitor equipment (index 2) whose parameters r0, r1, ... follow `count` holding registers
// (uint16, unit 1) of the provider at index 1, at addresses first, first + step, ...
Json registerMonitor(int count, int first, int step);

}  // namespace klv::bench
