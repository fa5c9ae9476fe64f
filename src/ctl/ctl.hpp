#pragma once

#include <atomic>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace klv::ctl {

// Exit codes of klvctl.
inline constexpr int kOk = 0;
inline constexpr int kErrorReply = 1;
inline constexpr int kUsage = 2;
inline constexpr int kTimeout = 3;

// What one run reads and writes: the arguments after the program name, the environment, the
// standard streams, and a flag that ends a `watch` (set by a signal in the binary).
struct Io {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  const std::atomic<bool>* interrupted = nullptr;
};

// Runs one klvctl command and returns its exit code.
int run(const Io& io);

}  // namespace klv::ctl
