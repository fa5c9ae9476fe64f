#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace klv::metrics {

// Label names and values of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A count that only grows. Adding is one relaxed atomic operation, so it may sit on hot paths.
class Counter {
 public:
  void inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds, with their sum.
class Histogram {
 public:
  // `bounds` ascending; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Request latencies: 1 ms to 60 s.
std::vector<double> latencyBuckets();

// What a collector writes at scrape time. Samples of one series written more than once (by
// several collectors, say several devices on one broker) add up.
class Sink {
 public:
  void gauge(const std::string& name, const std::string& help, Labels labels, double value);
  void counter(const std::string& name, const std::string& help, Labels labels, double value);

 private:
  friend class Registry;
  enum class Type { counter, gauge, histogram };
  struct Family {
    Type type;
    std::string help;
    std::map<Labels, double> samples;
    std::map<Labels, Histogram::Snapshot> histograms;
  };
  void add(Type type, const std::string& name, const std::string& help, Labels labels,
           double value);
  std::map<std::string, Family> families_;
};

// The metrics of the process: counters, gauges and histograms owned here (they live as long as
// the registry, so a series keeps counting when the object that fed it is made again), and
// collectors that read state their owners already keep, at scrape time.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series of that name and labels, made at its first use; the reference stays valid for the
  // registry's life. Callers keep it: the look-up takes a lock.
  Counter& counter(const std::string& name, const std::string& help, Labels labels = {});
  Gauge& gauge(const std::string& name, const std::string& help, Labels labels = {});
  Histogram& histogram(const std::string& name, const std::string& help, Labels labels,
                       const std::vector<double>& bounds);

  class Collection;
  using Collector = std::function<void(Sink&)>;
  // Runs `collector` at every scrape until the returned handle is reset or destroyed.
  [[nodiscard]] Collection collect(Collector collector);

  // The text exposition format 0.0.4.
  std::string render() const;

  static bool validName(const std::string& name);

 private:
  struct Entry;
  struct Owned;
  // The series of that key, made by `make` when it is new.
  Owned& owned(const std::string& name, Labels labels, Sink::Type type,
               const std::function<std::unique_ptr<Owned>()>& make);

  // A leaf: no collector runs under it. Look-ups of series that exist share it.
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, Labels>, std::unique_ptr<Owned>> owned_;
  std::vector<std::unique_ptr<Owned>> orphans_;
  std::vector<std::shared_ptr<Entry>> collectors_;
};

// A registered collector. Resetting (or destroying) it waits for a scrape that is running it, so
// nothing it reads is used after its owner's Stop.
class Registry::Collection {
 public:
  Collection() = default;
  Collection(Collection&& other) noexcept;
  Collection& operator=(Collection&& other) noexcept;
  ~Collection();
  void reset();
  bool active() const { return entry_ != nullptr; }

 private:
  friend class Registry;
  Collection(Registry* registry, std::shared_ptr<Entry> entry);
  Registry* registry_ = nullptr;
  std::shared_ptr<Entry> entry_;
};

// CPU seconds, resident bytes, threads and open descriptors of this process, read from /proc.
void processSamples(Sink& sink);

// Writes a label value escaped for the text format (backslash, double quote, line feed).
std::string escapeLabel(const std::string& value);

}  // namespace klv::metrics
