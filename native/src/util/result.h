// Result<T>: a value or a readable error text. Errors cross subsystem borders as text only.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelo::util {

// A type of its own keeps errors apart from values: in a Result<std::string>, a plain string is a
// value and fail("x") is an error.
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check();
    return std::get<0>(state_);
  }
  // The reference points into the expiring Result, so the value has to be moved out within the
  // same expression.
  T&& value() && {
    check();
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    if (ok()) throw std::logic_error("Result holds a value, not an error");
    return std::get<1>(state_).message;
  }

  // Copies the held value and leaves the Result unchanged; an error is dropped silently in favour
  // of the fallback.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Reading the value of a failed Result throws std::logic_error with the error's text in it, so
  // test ok() first.
  void check() const {
    if (!ok()) throw std::logic_error("Result holds an error: " + std::get<1>(state_).message);
  }
  std::variant<T, Error> state_;
};

// void cannot be a variant alternative, so success is the absence of an error text. A
// default-constructed Status is therefore a success, which is what "return {};" gives.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const {
    if (ok()) throw std::logic_error("Result holds no error");
    return *error_;
  }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kelo::util
