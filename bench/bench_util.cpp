#include "bench_util.hpp"

#include <fstream>
#include <sstream>

namespace klv::bench {

long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream fields(line.substr(key.size() + 1));
      long v = 0;
      fields >> v;
      return v;
    }
  }
  return -1;
}

}  // namespace klv::bench
