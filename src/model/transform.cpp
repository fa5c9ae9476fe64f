/*
 * Converts a parameter's raw text into an integer and back in one of four modes: replacement list,
 * interpolation table, coefficient with shift, or plain shift. build takes a snapshot of the
 * record as a Conversion, and install publishes it. conversion() then gives readers the current
 * one without a lock. Coefficient and offset modes are held as atomic scalars; the other modes are
 * held as an object pointer that is never freed while the transform lives. setRecord and Init mark
 * the kind unbuilt, so the next Calculate or ReCalculate rebuilds it. Number text is checked
 * strictly before parsing, and parsing uses 64-bit integers or 200-bit MPFR.
 */
#include "model/transform.hpp"

#include <mpfr.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include "model/file_router.hpp"

namespace klv::transform {

namespace {

// MPFR numbers of 200 bits, made once per thread so that a conversion allocates nothing.
struct Scratch {
  mpfr_t value, factor, offset;
  // mpfr_inits2 takes a list ended by a null pointer, which is why the cast nullptr comes last.
  Scratch() { mpfr_inits2(200, value, factor, offset, static_cast<mpfr_ptr>(nullptr)); }
  ~Scratch() {
    mpfr_clears(value, factor, offset, static_cast<mpfr_ptr>(nullptr));
    // mpfr_free_cache also releases this thread's MPFR caches as the thread ends.
    mpfr_free_cache();
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

int64_t clampToInt64(double v) {
  // NaN becomes 0. The bounds are ±2^63 as doubles, so any value at or beyond them saturates
  // instead of reaching an out-of-range cast.
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::optional<int64_t> parseExact(std::string_view text, bool withCoefficient, double coeff,
                                  int64_t shift) {
  // A whole number without a coefficient is exact in 64 bits (a shift beyond 2^53 is rounded as
  // a double, as below); MPFR carries the rest.
  constexpr int64_t kExactDouble = int64_t{1} << 53;
  // This is the fast path: "+120" with a shift of 5 parses to 120 and returns 125 without MPFR. A
  // fraction, an exponent or an overflowing sum falls through to MPFR.
  if (!withCoefficient && shift >= -kExactDouble && shift <= kExactDouble) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    int64_t sum = 0;
    if (ec == std::errc() && end == digits.data() + digits.size() &&
        !__builtin_add_overflow(n, shift, &sum))
      return sum;
  }
  Scratch& s = scratch();
  std::string copy(text);  // the text was checked to be a plain decimal number
  // For example, "2.5" with coeff 3 and shift 1 gives 7.5+1=8.5, which truncates to 8; "-2.5"
  // gives -6.5, which truncates to -6.
  mpfr_strtofr(s.value, copy.c_str(), nullptr, 10, MPFR_RNDN);
  if (withCoefficient) {
    mpfr_set_d(s.factor, coeff, MPFR_RNDN);
    mpfr_mul(s.value, s.value, s.factor, MPFR_RNDN);
  }
  // The shift goes through a double here, so a shift beyond 2^53 is rounded.
  mpfr_set_d(s.offset, static_cast<double>(shift), MPFR_RNDN);
  mpfr_add(s.value, s.value, s.offset, MPFR_RNDN);
  // Truncation toward zero; values beyond the range give the nearest limit.
  return static_cast<int64_t>(mpfr_get_sj(s.value, MPFR_RNDZ));
}

// Wraps the text in the %!f(string=...) form that the table-mode warning prints.
std::string goFormatF(std::string_view text) {
  return "%!f(string=" + std::string(text) + ")";
}

}  // namespace

Transform& Transform::operator=(const Transform& other) {
  // Only the record is copied; setRecord marks the conversion unbuilt, so this transform rebuilds
  // its own.
  if (this != &other) setRecord(other.record());
  return *this;
}

Record Transform::record() const {
  std::lock_guard lock(recordMu_);
  return record_;
}

void Transform::setRecord(Record record) {
  {
    std::lock_guard lock(recordMu_);
    record_ = std::move(record);
  }
  // This store comes after the record is replaced, so the next reader rebuilds from the new
  // record.
  kind_.store(kUnbuilt, std::memory_order_release);
}

void Transform::Init(Owner* owner) {
  owner_ = owner;
  // The conversion is computed at the parameter's start (or at first use before it).
  kind_.store(kUnbuilt, std::memory_order_release);
}

Logger Transform::log() const {
  return (owner_ ? owner_->Log() : Logger()).with("type", "transform");
}

// It accepts "-1.5e3", ".5" and "5.", and rejects "e3", "1e", "1.2.3" and " 1": there must be at
// least one mantissa digit, an exponent needs its own digits, and nothing may follow.
bool Transform::isNumberText(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

void Transform::Calc() {
  // Calc always rebuilds, even when a kind is already installed, so a changed table file is read
  // again.
  install(build());
}

void Transform::install(std::unique_ptr<Conversion> c) const {
  while (writing_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  if (c->mode == Mode::offset || c->mode == Mode::coefficient) {
    // These relaxed stores become visible through the release store of kind_, which conversion()
    // loads with acquire before it reads shift_ and coeff_.
    shift_.store(c->shift, std::memory_order_relaxed);
    coeff_.store(c->coeff, std::memory_order_relaxed);
    kind_.store(c->mode == Mode::offset ? kOffset : kCoefficient, std::memory_order_release);
  } else {
    const Conversion* now = current_.load(std::memory_order_acquire);
    // An equal conversion is dropped, so repeated Calc calls do not lengthen the chain of kept
    // conversions.
    if (!now || !now->sameAs(*c)) {
      // The replaced conversion hangs on the new one's previous, so a pointer a reader loaded
      // earlier stays valid.
      c->previous = std::move(owned_);
      current_.store(c.get(), std::memory_order_release);
      owned_ = std::move(c);
    }
    kind_.store(kObject, std::memory_order_release);
  }
  writing_.clear(std::memory_order_release);
}

const Transform::Conversion& Transform::conversion(Conversion& scratch) const {
  uint8_t kind = kind_.load(std::memory_order_acquire);
  if (kind == kUnbuilt) {
    // The first reader after a reset builds and installs the conversion. Readers that race may
    // each build one, and install keeps a matching object only once.
    install(build());
    kind = kind_.load(std::memory_order_acquire);
  }
  // Object modes return the long-lived conversion; scalar modes are copied into the caller's
  // scratch.
  if (kind == kObject) return *current_.load(std::memory_order_acquire);
  scratch.mode = kind == kOffset ? Mode::offset : Mode::coefficient;
  scratch.shift = shift_.load(std::memory_order_relaxed);
  scratch.coeff = coeff_.load(std::memory_order_relaxed);
  return scratch;
}

std::unique_ptr<Transform::Conversion> Transform::build() const {
  Record record = this->record();
  auto c = std::make_unique<Conversion>();
  c->shift = record.shift;
  c->coeff = record.coeff;
  // Precedence is a replacement list first, then an inline table, then a nonempty file name;
  // otherwise a positive coeff chooses coefficient mode and anything else chooses offset.
  if (record.replace()) {
    c->mode = Mode::replace;
    for (const auto& e : *record.replace()) {
      // Malformed elements are skipped here and reported by Check.
      if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_number())
        c->pairs.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    return c;
  }
  const std::optional<std::string>& file = record.file();
  if (record.table() || (file && !file->empty())) {
    c->mode = Mode::table;
    std::optional<Table> rows = record.table();
    if (!rows) {
      // The file is looked up by name through the owner's file router. If it is not found,
      // tableUsable stays false, and every table conversion in both directions yields nullopt.
      if (owner_ && owner_->Files()) rows = owner_->Files()->TableByName(*file);
      if (!rows) log().error("transform table name " + *file + " not found");
    }
    if (rows) {
      c->tableUsable = true;
      for (const auto& row : *rows) {
        if (row.size() < 2) {
          c->tableUsable = false;  // a short row spoils the whole table
          c->rows.clear();
          break;
        }
        c->rows.emplace_back(row[0], row[1]);
      }
    }
    return c;
  }
  c->mode = record.coeff > 0 ? Mode::coefficient : Mode::offset;
  return c;
}

std::optional<int64_t> Transform::Calculate(std::string_view text) const {
  Conversion scratch;
  const Conversion* c = &conversion(scratch);
  switch (c->mode) {
    case Mode::replace:
      for (const auto& [label, number] : c->pairs) {
        // For example, the pair ["on", 1.9] maps "on" to 1, because the number is truncated.
        if (label == text) return clampToInt64(std::trunc(number));
      }
      return std::nullopt;
    case Mode::coefficient:
    case Mode::offset:
      if (!isNumberText(text)) {
        log().warn("error parse transform: " + std::string(text));
        return std::nullopt;
      }
      return parseExact(text, c->mode == Mode::coefficient, c->coeff, c->shift);
    case Mode::table: {
      if (!isNumberText(text)) {
        log().warn("error parse transform: " + goFormatF(text));
        return std::nullopt;
      }
      double v = std::strtod(std::string(text).c_str(), nullptr);
      // In table mode, coeff scales the input before the lookup, but only when it is positive.
      if (c->coeff > 0) v *= c->coeff;
      const auto& rows = c->rows;
      // The result is nullopt for a value below the first x, or for one that falls in no segment,
      // such as a value past the last x.
      if (!c->tableUsable || rows.empty() || v < rows.front().first) return std::nullopt;
      for (size_t i = 0; i + 1 < rows.size(); ++i) {
        auto [x0, y0] = rows[i];
        auto [x1, y1] = rows[i + 1];
        if (x0 <= v && v <= x1) {
          // For example, rows [0,0] and [10,100] with input 2.51 give 25.1; ceil rounds this up to
          // 26, and then the shift is added.
          double y = (v - x0) / (x1 - x0) * (y1 - y0) + y0;
          return clampToInt64(std::ceil(y)) + c->shift;
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Transform::ReCalculate(int64_t n) const {
  Conversion scratch;
  const Conversion* c = &conversion(scratch);
  switch (c->mode) {
    case Mode::replace:
      for (const auto& [label, number] : c->pairs) {
        // The match is an exact comparison with an integer, so a pair whose number has a fraction,
        // such as 1.9, is never found in reverse.
        if (number == static_cast<double>(n)) return label;
      }
      return std::nullopt;
    case Mode::coefficient:
      // This inverts value = text*coeff + shift: a value of 8 with shift 1 and coeff 3 gives 7/3,
      // formatted by formatG.
      return json::formatG((static_cast<double>(n) - static_cast<double>(c->shift)) / c->coeff);
    case Mode::offset:
      // The subtraction is done in uint64 so that it wraps instead of overflowing.
      return std::to_string(
          static_cast<int64_t>(static_cast<uint64_t>(n) - static_cast<uint64_t>(c->shift)));
    case Mode::table: {
      const auto& rows = c->rows;
      if (!c->tableUsable || rows.empty()) return std::nullopt;
      double v = static_cast<double>(n) - static_cast<double>(c->shift);
      double k = c->coeff > 0 ? c->coeff : 1;
      // The direction is judged from the first and last y only. Values beyond either end give that
      // end row's x.
      bool rising = rows.front().second <= rows.back().second;
      if ((rising && v <= rows.front().second) || (!rising && v >= rows.front().second))
        return json::formatG(rows.front().first / k);
      for (size_t r = 1; r < rows.size(); ++r) {
        if ((rising && v < rows[r].second) || (!rising && v > rows[r].second)) {
          auto [x0, y0] = rows[r - 1];
          auto [x1, y1] = rows[r];
          // For example, rows [0,0] and [10,100] with a value of 25 and shift 0 give x 2.5, which
          // is then divided by coeff when coeff is positive.
          double x = (v - y0) / (y1 - y0) * (x1 - x0) + x0;
          return json::formatG(x / k);
        }
      }
      return json::formatG(rows.back().first / k);
    }
  }
  return std::nullopt;
}

bool Transform::Check() const {
  Record record = this->record();
  // Only a malformed element gives true; no list, or a well-formed one, gives false.
  if (!record.replace()) return false;
  for (const auto& e : *record.replace()) {
    if (!(e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_number())) {
      log().error("transform - replace check error");
      return true;
    }
  }
  return false;
}

Json Transform::Marshal() const {
  Json j = record().toJson();
  std::vector<std::string> files;
  if (owner_ && owner_->Files()) files = owner_->Files()->TransformList(owner_->Essence());
  // files is written as null when there is no router or when no file fits the essence.
  j["files"] = files.empty() ? Json() : Json(files);
  return j;
}

}  // namespace klv::transform
