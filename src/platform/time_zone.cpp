#include "platform/time_zone.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace klv::zoneinfo {

namespace {

// Segments of letters, digits, _ + and - between single slashes: one spelling per zone file.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  bool segmentStart = true;
  for (char c : name) {
    if (c == '/') {
      if (segmentStart) return false;
      segmentStart = true;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-')
      return false;
    segmentStart = false;
  }
  return !segmentStart;
}

// Where the zone library reads zone files from.
std::filesystem::path databaseDirectory() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

}  // namespace

bool load(std::string_view name, cctz::time_zone& zone) {
  if (name == "UTC") {
    zone = cctz::utc_time_zone();
    return true;
  }
  if (!plainName(name)) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(databaseDirectory() / std::string(name), ec)) return false;
  return cctz::load_time_zone(std::string(name), &zone);
}

}  // namespace klv::zoneinfo
