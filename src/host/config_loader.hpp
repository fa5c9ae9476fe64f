#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "model/service_config.hpp"
#include "platform/result.hpp"

namespace klv::config {

// Looks an environment variable up; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment processEnvironment();

// Defaults, then the file named by KLV_SECRET_FILE, then the KLV_* variables. A missing file is
// reported on `out` and skipped.
Result<Config> Load(const Environment& env, std::ostream& out);
// The configuration from the text of a file named `name` (its extension chooses the syntax) and
// the environment.
Result<Config> LoadText(const Environment& env, const std::string& name, const std::string& text);

}  // namespace klv::config
