/*
 * Builds the Prometheus text exposition from two sources. The first is the series the Registry
 * owns: counters, gauges and histograms, kept in a map keyed by name and labels. The second is
 * collector callbacks that write into a Sink during each scrape. render copies the owned values
 * and the collector list under a shared lock, runs the collectors without the lock behind each
 * entry's Gate, then writes every family in name order with HELP and TYPE lines. Names and labels
 * are checked before they enter the Sink, and text is escaped, so one bad sample is left out
 * instead of breaking the output.
 */
#include "platform/metrics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gate.hpp"
#include "platform/utf8.hpp"

namespace klv::metrics {

namespace {

// A label name is letters, digits and underscores, and does not start with a digit. A leading
// double underscore is reserved by the format and refused.
bool validLabelName(const std::string& name) {
  if (name.empty() || name.rfind("__", 0) == 0) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool validLabels(const Labels& labels) {
  for (size_t i = 0; i < labels.size(); ++i) {
    // "le" is written by render for histogram buckets, so a user label of that name would clash. A
    // name already used earlier in the list is refused as well.
    if (!validLabelName(labels[i].first) || labels[i].first == "le") return false;
    for (size_t j = 0; j < i; ++j)
      if (labels[j].first == labels[i].first) return false;
  }
  return true;
}

// NaN and infinities get the spellings the format expects. Other values use fmt's shortest
// round-trip form, so 1 is written "1" and 0.0025 is written "0.0025".
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Help text escapes backslashes and line breaks, a label value its quotes as well; both are
// kept to well-formed UTF-8.
std::string escapeText(const std::string& text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    char c = static_cast<char>(*p);
    if (*p >= 0x80) {
      // A scraper refuses the whole exposition for one ill-formed label: it becomes U+FFFD.
      bool valid = false;
      // The returned length is consumed whether or not the sequence is valid, so each ill-formed
      // sequence becomes one replacement character.
      size_t len = utf8::sequence(p, end, &valid);
      if (valid) {
        out.append(reinterpret_cast<const char*>(p), len);
      } else {
        out += "\xEF\xBF\xBD";
      }
      p += len;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
    ++p;
  }
  return out;
}

std::string escapeHelp(const std::string& text) {
  return escapeText(text, false);
}

// Writes one line of the form name{labels,le="…"} value, and leaves out the braces when there are
// no labels and no bucket bound. Label values are escaped here; le is already formatted by number
// and is written as given.
void writeSeries(std::string& out, const std::string& name, const Labels& labels,
                 const std::string* le, const std::string& value) {
  out += name;
  if (!labels.empty() || le) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out += ',';
      first = false;
      out += k + "=\"" + escapeLabel(v) + '"';
    }
    if (le) {
      if (!first) out += ',';
      out += "le=\"" + *le + '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string escapeLabel(const std::string& value) {
  return escapeText(value, true);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// Stops at the first bound not below v, so a value equal to a bound counts in that bucket, and a
// value past every bound lands in the extra +Inf slot. With bounds {0.1, 1}, 0.5 goes to index 1
// and 2 goes to index 2.
void Histogram::observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  double sum = sum_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads sum with the current value, so the loop retries until
  // no other thread changed the sum in between.
  while (!sum_.compare_exchange_weak(sum, sum + v, std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t total = 0;
  // Turns per-bucket counts into running totals, so the last entry is the total count. Buckets and
  // sum are read one by one without a lock, so a snapshot taken during observe calls may not agree
  // with itself exactly.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> latencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

void Sink::gauge(const std::string& name, const std::string& help, Labels labels, double value) {
  add(Type::gauge, name, help, std::move(labels), value);
}

void Sink::counter(const std::string& name, const std::string& help, Labels labels, double value) {
  add(Type::counter, name, help, std::move(labels), value);
}

void Sink::add(Type type, const std::string& name, const std::string& help, Labels labels,
               double value) {
  // A sample that could not be written as valid text is left out rather than break the scrape.
  if (!Registry::validName(name) || !validLabels(labels)) return;
  // The first sample of a name fixes its type and help. A later sample of another type is dropped,
  // and samples with equal labels are added together.
  auto [it, made] = families_.try_emplace(name, Family{type, help, {}, {}});
  if (it->second.type != type) return;
  it->second.samples[std::move(labels)] += value;
}

struct Registry::Entry {
  Collector fn;
  Gate gate;
};

struct Registry::Owned {
  Sink::Type type;
  std::string help;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Metric names also allow ':', which label names do not.
bool Registry::validName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Looks the key up under the shared lock first. On a miss it takes the lock exclusively and looks
// again, since another thread may have made the series between the two locks.
Registry::Owned& Registry::owned(const std::string& name, Labels labels, Sink::Type type,
                                 const std::function<std::unique_ptr<Owned>()>& make) {
  std::pair<std::string, Labels> key{name, std::move(labels)};
  {
    std::shared_lock lock(mu_);
    auto it = owned_.find(key);
    if (it != owned_.end() && it->second->type == type) return *it->second;
  }
  std::unique_lock lock(mu_);
  // operator[] inserts an empty slot, which make() then fills.
  auto& slot = owned_[std::move(key)];
  if (!slot) slot = make();
  if (slot->type == type) return *slot;
  // The name is taken by another type: the caller gets an object that is never written out.
  orphans_.push_back(make());
  return *orphans_.back();
}

// The lambda runs only when a series is made, so help passed on later calls is ignored.
Counter& Registry::counter(const std::string& name, const std::string& help, Labels labels) {
  return *owned(name, std::move(labels), Sink::Type::counter, [&] {
            return std::unique_ptr<Owned>(
                new Owned{Sink::Type::counter, help, std::make_unique<Counter>(), {}, {}});
          }).counter;
}

Gauge& Registry::gauge(const std::string& name, const std::string& help, Labels labels) {
  return *owned(name, std::move(labels), Sink::Type::gauge, [&] {
            return std::unique_ptr<Owned>(
                new Owned{Sink::Type::gauge, help, {}, std::make_unique<Gauge>(), {}});
          }).gauge;
}

Histogram& Registry::histogram(const std::string& name, const std::string& help, Labels labels,
                               const std::vector<double>& bounds) {
  return *owned(name, std::move(labels), Sink::Type::histogram, [&] {
            return std::unique_ptr<Owned>(new Owned{
                Sink::Type::histogram, help, {}, {}, std::make_unique<Histogram>(bounds)});
          }).histogram;
}

Registry::Collection Registry::collect(Collector collector) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(collector);
  // The gate opens before the entry is published, so any scrape that sees the entry finds it open.
  entry->gate.open();
  std::unique_lock lock(mu_);
  collectors_.push_back(entry);
  return Collection(this, std::move(entry));
}

std::string Registry::render() const {
  Sink sink;
  std::vector<std::shared_ptr<Entry>> collectors;
  {
    std::shared_lock lock(mu_);
    // Copying the list of shared_ptrs lets the collectors run after the lock is released, and
    // keeps each Entry alive even if its Collection resets meanwhile.
    collectors = collectors_;
    for (const auto& [key, o] : owned_) {
      const auto& [name, labels] = key;
      switch (o->type) {
        case Sink::Type::counter:
          if (o->counter) sink.add(o->type, name, o->help, labels, double(o->counter->value()));
          break;
        case Sink::Type::gauge:
          if (o->gauge) sink.add(o->type, name, o->help, labels, o->gauge->value());
          break;
        case Sink::Type::histogram: {
          // Histograms skip Sink::add and go straight into the family's histograms map, with the
          // same name, label and type checks.
          if (!o->histogram || !validName(name) || !validLabels(labels)) break;
          auto [it, made] =
              sink.families_.try_emplace(name, Sink::Family{o->type, o->help, {}, {}});
          if (it->second.type == o->type) it->second.histograms[labels] = o->histogram->snapshot();
          break;
        }
      }
    }
  }
  // Collectors run with no lock of the registry held; an owner that unregisters meanwhile waits
  // at its gate until its collector has returned.
  for (const auto& entry : collectors) {
    GateGuard inside(entry->gate);
    // When the guard does not get in, the collector is skipped; reset closes the gate when the
    // owner unregisters.
    if (!inside) continue;
    try {
      entry->fn(sink);
    } catch (...) {
      // A collector that fails adds nothing; the scrape goes on.
    }
  }

  std::string out;
  // families_ is a std::map, so families come out sorted by name, and series within a family are
  // sorted by their label lists.
  for (const auto& [name, family] : sink.families_) {
    out += "# HELP " + name + " " + escapeHelp(family.help) + "\n";
    const char* type = family.type == Sink::Type::counter ? "counter"
                       : family.type == Sink::Type::gauge ? "gauge"
                                                          : "histogram";
    out += "# TYPE " + name + " " + type + "\n";
    for (const auto& [labels, value] : family.samples)
      writeSeries(out, name, labels, nullptr, number(value));
    for (const auto& [labels, h] : family.histograms) {
      for (size_t i = 0; i < h.cumulative.size(); ++i) {
        // Bucket lines follow the bounds in order, then one more line with le "+Inf" that carries
        // the total; _count repeats that last value. For example, bounds {0.1, 1} with the
        // observations 0.05, 0.5 and 2 give buckets 1, 2 and 3, _sum 2.55 and _count 3.
        std::string le = i < h.bounds.size() ? number(h.bounds[i]) : "+Inf";
        writeSeries(out, name + "_bucket", labels, &le, std::to_string(h.cumulative[i]));
      }
      writeSeries(out, name + "_sum", labels, nullptr, number(h.sum));
      writeSeries(out, name + "_count", labels, nullptr,
                  std::to_string(h.cumulative.empty() ? 0 : h.cumulative.back()));
    }
  }
  return out;
}

Registry::Collection::Collection(Registry* registry, std::shared_ptr<Entry> entry)
    : registry_(registry), entry_(std::move(entry)) {}

// The moved-from handle is left empty, so its destructor and reset do nothing.
Registry::Collection::Collection(Collection&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), entry_(std::move(other.entry_)) {}

Registry::Collection& Registry::Collection::operator=(Collection&& other) noexcept {
  if (this != &other) {
    // Unregisters the collector this handle held before it takes over the other one.
    reset();
    registry_ = std::exchange(other.registry_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Registry::Collection::~Collection() {
  reset();
}

// Removing the entry first keeps new scrapes from picking it up. Closing the gate then covers a
// scrape that had already copied the list. After this the handle is inactive, and another reset
// returns at once.
void Registry::Collection::reset() {
  if (!entry_) return;
  {
    std::unique_lock lock(registry_->mu_);
    auto& list = registry_->collectors_;
    std::erase(list, entry_);
  }
  entry_->gate.close();  // a scrape that runs the collector now is waited for
  entry_.reset();
  registry_ = nullptr;
}

void processSamples(Sink& sink) {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // Fields from the state (the third of the line, f[0] here) on.
    if (f.size() > 21) {
      // With f[0] as field 3 of the line, f[11] and f[12] are fields 14 and 15, the user and
      // system time in clock ticks, which are divided by ticks per second. f[17] is field 20, the
      // thread count, and f[21] is field 24, the resident pages, which are multiplied by the page
      // size.
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
      double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      sink.counter("klv_process_cpu_seconds_total", "User and system CPU time of the process.", {},
                   cpu);
      sink.gauge("klv_process_threads", "Threads of the process.", {}, std::stod(f[17]));
      sink.gauge("klv_process_resident_memory_bytes", "Resident memory of the process.", {},
                 std::stod(f[21]) * pageSize);
    }
  }
  std::error_code ec;
  size_t fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++fds;
  // If listing the directory fails at any point, the gauge is left out rather than report a
  // partial count.
  if (!ec)
    sink.gauge("klv_process_open_fds", "Open file descriptors of the process.", {},
               static_cast<double>(fds));
}

}  // namespace klv::metrics
