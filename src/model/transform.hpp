#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/transform_record.hpp"
#include "platform/log.hpp"
#include "platform/small_lock.hpp"

namespace klv::fileRouter {
class FileRouter;
}

namespace klv::transform {

// What a transform needs from its parameter.
class Owner {
 public:
  virtual ~Owner() = default;
  virtual std::string Essence() const = 0;
  virtual fileRouter::FileRouter* Files() const = 0;
  virtual Logger Log() const = 0;
};

// Converts a parameter's raw text to its integer value and back: replacement list, interpolation
// table (inline or from a table file), coefficient with shift, or plain shift.
class Transform {
 public:
  Transform() = default;
  explicit Transform(Record record) : record_(std::move(record)) {}
  Transform(const Transform& other) : record_(other.record()) {}
  Transform& operator=(const Transform& other);

  Record record() const;
  void setRecord(Record record);

  void Init(Owner* owner);
  // Chooses the mode and builds both conversions (a changed table file takes effect here).
  void Calc();
  std::optional<int64_t> Calculate(std::string_view text) const;
  std::optional<std::string> ReCalculate(int64_t value) const;
  // True when the replacement list has an element that is not a [text, number] pair.
  bool Check() const;
  // The form shown to clients, with the table files that fit the owner's essence.
  Json Marshal() const;

  // Raw text in the strict number form: optional sign, digits, fraction, exponent.
  static bool isNumberText(std::string_view text);

 private:
  enum class Mode { replace, table, coefficient, offset };
  struct Conversion {
    Mode mode = Mode::offset;
    int64_t shift = 0;
    double coeff = 0;
    std::vector<std::pair<std::string, double>> pairs;
    // Rows [x, y]; `tableUsable` is false for a missing file or a short row.
    std::vector<std::pair<double, double>> rows;
    bool tableUsable = false;
    // The conversion this one replaced, kept alive for readers that may still use it.
    std::unique_ptr<Conversion> previous;
    bool sameAs(const Conversion& o) const {
      return mode == o.mode && shift == o.shift && coeff == o.coeff && pairs == o.pairs &&
             rows == o.rows && tableUsable == o.tableUsable;
    }
  };
  // The current conversion; for the coefficient and offset modes `scratch` is filled and
  // returned, as those need no object of their own.
  const Conversion& conversion(Conversion& scratch) const;
  std::unique_ptr<Conversion> build() const;
  void install(std::unique_ptr<Conversion> c) const;
  Logger log() const;

  mutable SmallLock recordMu_;
  Record record_;
  Owner* owner_ = nullptr;
  // Conversions are read on every value, from many threads, without a lock: a reader loads the
  // current pointer. Each conversion made stays alive as long as the transform (a new one is only
  // kept when it differs, so restarts do not add any), so a reader never sees freed memory.
  mutable std::atomic<const Conversion*> current_{nullptr};
  // Plain conversions (coefficient, offset) live here instead: kind 0 means not built yet.
  enum : uint8_t { kUnbuilt, kOffset, kCoefficient, kObject };
  mutable std::atomic<uint8_t> kind_{kUnbuilt};
  mutable std::atomic<int64_t> shift_{0};
  mutable std::atomic<double> coeff_{0};
  // Owns the current conversion (and through it the earlier ones).
  mutable std::unique_ptr<Conversion> owned_;
  mutable std::atomic_flag writing_ = ATOMIC_FLAG_INIT;
};

}  // namespace klv::transform
