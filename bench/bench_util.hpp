#pragma once

#include <string>

namespace klv::bench {

// A value from /proc/self/status in kilobytes (VmRSS, VmHWM) or a plain count (Threads).
long procStatus(const std::string& key);

}  // namespace klv::bench
