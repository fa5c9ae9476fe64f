#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace klv::test {

// A scrape in the Prometheus text format 0.0.4, read strictly: every line is checked, and what
// does not follow the format is listed in `errors`.
struct Exposition {
  struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
  };
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name -> type
  std::vector<std::string> errors;

  // The one sample of `name` whose labels include `match`, or nothing (also when several match).
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& match = {}) const {
    std::optional<double> found;
    for (const auto& s : samples) {
      if (s.name != name || !includes(s.labels, match)) continue;
      if (found) return std::nullopt;
      found = s.value;
    }
    return found;
  }
  // The sum of the samples of `name` whose labels include `match`.
  double sum(const std::string& name, const std::map<std::string, std::string>& match = {}) const {
    double total = 0;
    for (const auto& s : samples)
      if (s.name == name && includes(s.labels, match)) total += s.value;
    return total;
  }

 private:
  static bool includes(const std::map<std::string, std::string>& labels,
                       const std::map<std::string, std::string>& match) {
    for (const auto& [k, v] : match) {
      auto it = labels.find(k);
      if (it == labels.end() || it->second != v) return false;
    }
    return true;
  }
};

namespace exposition_detail {

inline bool parseValue(const std::string& text, double& out) {
  if (text == "+Inf") {
    out = INFINITY;
    return true;
  }
  if (text == "-Inf") {
    out = -INFINITY;
    return true;
  }
  if (text == "NaN") {
    out = NAN;
    return true;
  }
  static const std::regex number(R"([-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?)");
  if (!std::regex_match(text, number)) return false;
  out = std::stod(text);
  return true;
}

// Labels between the braces, from `i` (just after '{') to the closing brace (left after it).
inline bool parseLabels(const std::string& line, size_t& i, std::map<std::string, std::string>& out,
                        std::string& why) {
  static const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
  while (i < line.size() && line[i] != '}') {
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) return why = "label without '='", false;
    std::string name = line.substr(i, eq - i);
    if (!std::regex_match(name, labelName)) return why = "bad label name '" + name + "'", false;
    if (eq + 1 >= line.size() || line[eq + 1] != '"') return why = "label value not quoted", false;
    std::string value;
    size_t j = eq + 2;
    for (;; ++j) {
      if (j >= line.size()) return why = "label value not closed", false;
      char c = line[j];
      if (c == '"') break;
      if (c == '\\') {
        if (++j >= line.size()) return why = "escape at the end", false;
        char e = line[j];
        if (e == '\\') {
          value += '\\';
        } else if (e == '"') {
          value += '"';
        } else if (e == 'n') {
          value += '\n';
        } else {
          return why = std::string("bad escape \\") + e, false;
        }
        continue;
      }
      if (c == '\n') return why = "raw line feed in a label value", false;
      value += c;
    }
    if (!out.emplace(name, value).second) return why = "label '" + name + "' twice", false;
    i = j + 1;
    if (i < line.size() && line[i] == ',') ++i;
  }
  if (i >= line.size()) return why = "labels not closed", false;
  ++i;
  return true;
}

}  // namespace exposition_detail

inline Exposition parseExposition(const std::string& text) {
  using namespace exposition_detail;
  static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  Exposition x;
  auto fail = [&](size_t n, const std::string& line, const std::string& why) {
    x.errors.push_back("line " + std::to_string(n) + ": " + why + ": " + line);
  };
  if (!text.empty() && text.back() != '\n') x.errors.push_back("the text does not end a line");
  std::set<std::string> helps, seriesSeen, familiesDone;
  std::string currentFamily;
  // Histogram buckets per series (labels without le): le -> cumulative count.
  std::map<std::string, std::map<double, double>> buckets;
  std::map<std::string, double> counts;
  size_t n = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++n;
    if (line.empty()) {
      fail(n, line, "empty line");
      continue;
    }
    if (line[0] == '#') {
      std::smatch m;
      static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
      static const std::regex type(
          R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
      if (std::regex_match(line, m, help)) {
        if (!helps.insert(m[1].str()).second) fail(n, line, "HELP twice");
      } else if (std::regex_match(line, m, type)) {
        const std::string name = m[1].str();
        if (x.types.count(name)) fail(n, line, "TYPE twice");
        if (familiesDone.count(name) || name == currentFamily)
          fail(n, line, "TYPE after samples of its family");
        x.types[name] = m[2].str();
        if (!currentFamily.empty()) familiesDone.insert(currentFamily);
        currentFamily = name;
      } else {
        fail(n, line, "bad comment");
      }
      continue;
    }
    Exposition::Sample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!std::regex_match(s.name, metricName)) {
      fail(n, line, "bad metric name");
      continue;
    }
    std::string why;
    if (i < line.size() && line[i] == '{') {
      ++i;
      if (!parseLabels(line, i, s.labels, why)) {
        fail(n, line, why);
        continue;
      }
    }
    if (i >= line.size() || line[i] != ' ') {
      fail(n, line, "no space before the value");
      continue;
    }
    std::string rest = line.substr(i + 1);
    if (auto space = rest.find(' '); space != std::string::npos) rest = rest.substr(0, space);
    if (!parseValue(rest, s.value)) {
      fail(n, line, "bad value");
      continue;
    }
    // The family: the name itself, or a histogram's name before _bucket, _sum or _count.
    std::string family = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string sfx = suffix;
      if (s.name.size() > sfx.size() && s.name.ends_with(sfx)) {
        std::string base = s.name.substr(0, s.name.size() - sfx.size());
        if (x.types.count(base) && x.types[base] == "histogram") family = base;
      }
    }
    if (!x.types.count(family)) fail(n, line, "sample without TYPE");
    if (family != currentFamily) fail(n, line, "sample apart from its family");
    std::string key = s.name;
    std::string withoutLe;
    for (const auto& [k, v] : s.labels) {
      key += "|" + k + "=" + v;
      if (k != "le") withoutLe += "|" + k + "=" + v;
    }
    if (!seriesSeen.insert(key).second) fail(n, line, "series twice");
    if (family != s.name && x.types[family] == "histogram") {
      if (s.name.ends_with("_bucket")) {
        auto le = s.labels.find("le");
        double bound;
        if (le == s.labels.end() || !parseValue(le->second, bound)) {
          fail(n, line, "bucket without le");
        } else {
          buckets[family + withoutLe][bound] = s.value;
        }
      } else if (s.name.ends_with("_count")) {
        counts[family + withoutLe] = s.value;
      }
    }
    x.samples.push_back(std::move(s));
  }
  for (const auto& [series, byBound] : buckets) {
    double last = 0;
    for (const auto& [bound, count] : byBound) {
      if (count < last) x.errors.push_back(series + ": buckets not cumulative");
      last = count;
    }
    if (!byBound.count(INFINITY)) {
      x.errors.push_back(series + ": no +Inf bucket");
    } else if (!counts.count(series) || counts[series] != byBound.at(INFINITY)) {
      x.errors.push_back(series + ": _count is not the +Inf bucket");
    }
  }
  return x;
}

}  // namespace klv::test
