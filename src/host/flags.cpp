/*
 * Turns the argument list into the boolean flags of the table below, the one text flag -directory,
 * a help request or an error, and builds the usage text from the same table. parse reads the
 * arguments in order and stops at the first argument that is not a flag, or at "--".
 */
#include "host/flags.hpp"

#include <array>

namespace klv::flags {

namespace {

struct Definition {
  const char* name;
  bool defaultValue;
  const char* usage;
};

// parse ignores the default column, which only usage prints: Parsed::value reads false for any
// flag not passed, "use-log-file" included.
constexpr std::array<Definition, 6> kFlags{{
    {"check", false, "check the configuration directory, print its problems and exit"},
    {"debug", false, "debug mode"},
    {"emergency", false, "Emergency mode"},
    {"stop", false, "Emergency stop"},
    {"use-log-file", true, "use log files"},
    {"version", false, "print the version and exit"},
}};

// Only these twelve spellings are accepted; any other, "yes" or "" included, gives nullopt, which
// parse reports as an invalid boolean value.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

bool defined(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return true;
  }
  return false;
}

}  // namespace

Parsed parse(const std::vector<std::string>& args) {
  Parsed out;
  bool skipNext = false;
  for (const auto& arg : args) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string body = arg.substr(dashes);
    // "---x" leaves body "-x" and "-=x" leaves "=x": both are bad syntax.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.error = "bad flag syntax: " + arg;
      return out;
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "directory") {
      // A text flag: -directory D or -directory=D.
      if (!value) {
        // arg refers into args, so comparing addresses tells whether it is the last element; if it
        // is not, the next element becomes the value and is skipped.
        if (&arg == &args.back()) {
          out.error = "flag needs an argument: -directory";
          return out;
        }
        value = *(&arg + 1);
        skipNext = true;
      }
      out.texts[name] = *value;
      continue;
    }
    if (!defined(name)) {
      // h and help are looked at only after the table misses, and they end parsing at once, so
      // later arguments are never checked.
      if (name == "h" || name == "help") {
        out.help = true;
        return out;
      }
      out.error = "flag provided but not defined: -" + name;
      return out;
    }
    // A bare flag means true; "-debug=false" stores false, yet isFlagPassed still reports the flag
    // as passed.
    bool v = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b) {
        out.error = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
        return out;
      }
      v = *b;
    }
    out.passed[name] = v;
  }
  return out;
}

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += std::string("  -") + f.name + "\n    \t" + f.usage;
    if (f.defaultValue) out += " (default true)";
    out += "\n";
  }
  out +=
      "  -directory string\n    \tthe configuration directory to check (default: the configured "
      "one)\n";
  return out;
}

}  // namespace klv::flags
