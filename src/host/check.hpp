#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/manager.hpp"
#include "platform/result.hpp"

namespace klv::check {

// One problem of a configuration tree: the file, the member path inside it (empty for the
// whole file) and what is wrong.
struct Problem {
  std::string file;
  std::string path;
  std::string message;

  // "file: path: message".
  std::string line() const;
};

// Reads a configuration directory as the loader would, starting nothing: provider.json
// (enciphered with the device key made from `machineId`, or plain) and every equipment file of
// every device. Each problem is reported; none stops the check of the others.
std::vector<Problem> Configuration(const std::string& directory, const manager::Registry& registry,
                                   const std::function<Result<std::string>()>& machineId);

}  // namespace klv::check
