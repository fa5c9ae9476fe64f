#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace klv {

// An error travels as a value; its text is what callers log or answer with.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Success or an error, for operations without a value.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design
  static Status ok() { return {}; }

  explicit operator bool() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& message() const { return error_.message(); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  explicit operator bool() const { return v_.index() == 0; }
  bool failed() const { return v_.index() != 0; }
  T& value() & {
    assert(v_.index() == 0);
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(v_.index() == 0);
    return std::get<0>(v_);
  }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return std::get<1>(v_).message(); }
  Status status() const { return failed() ? Status(error()) : Status(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace klv
