#include "bench_util.hpp"

#include <fstream>
#include <sstream>

namespace klv::bench {

long procStatus(const std::string& key, pid_t pid) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status"
                       : std::string("/proc/self/status"));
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

Json registerMonitor(int count, int first, int step) {
  Json monitor = {
      {"code", "room"}, {"algorithm", "monitor"}, {"index", 2}, {"parameters", Json::array()}};
  for (int i = 0; i < count; ++i) {
    monitor["parameters"].push_back({{"name", "r" + std::to_string(i)},
                                     {"channel", 0},
                                     {"enable", true},
                                     {"source",
                                      {{"type", "PROVIDER"},
                                       {"index", 1},
                                       {"attribute0", "1"},
                                       {"attribute1", "holding"},
                                       {"attribute2", std::to_string(first + i * step)},
                                       {"attribute3", "uint16"}}}});
  }
  return monitor;
}

}  // namespace klv::bench
