// Error values: a message and an optional wrapped cause. No exceptions cross package boundaries.
//
// An empty Error means success; test it with ok() (there is no conversion to bool, which would read
// backwards beside Result's).
// Errors are cheap to copy (one shared pointer) and immutable; safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tervik::net {

class Error {
 public:
  Error() = default;  // success

  // A new error with this text and no cause. Sentinels are made once with New and compared with Is.
  static Error New(std::string text);
  // "reason: cause", with cause findable by Is/Cause (Go's fmt.Errorf("reason: %w", cause)).
  static Error Wrap(std::string_view reason, const Error& cause);
  // A given full text that still wraps cause (fmt.Errorf with %w somewhere in the middle).
  static Error WrapText(std::string text, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  // The whole text, "" on success.
  const std::string& text() const;
  // The wrapped cause, empty when none.
  Error cause() const;
  // True when this error or any error it wraps is `target` (the same error value, not equal text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// Result<T>: a value or an error.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}      // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}  // NOLINT
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() & { return std::get<T>(v_); }
  const T& operator*() const& { return std::get<T>(v_); }
  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tervik::net
