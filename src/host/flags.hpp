#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace klv::flags {

// The command line of the service: boolean flags and one text flag (-directory) in the usual
// single- or double-dash form.
struct Parsed {
  // Flags given on the command line, with their values.
  std::map<std::string, bool> passed;
  // Text flags given on the command line.
  std::map<std::string, std::string> texts;
  bool help = false;
  // Set when the line could not be parsed.
  std::optional<std::string> error;

  bool isFlagPassed(const std::string& name) const { return passed.count(name) > 0; }
  bool value(const std::string& name) const {
    auto it = passed.find(name);
    return it != passed.end() && it->second;
  }
};

Parsed parse(const std::vector<std::string>& args);
std::string usage(const std::string& program);

}  // namespace klv::flags
