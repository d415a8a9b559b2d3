// Result<T, E>: the value-or-error type returned by the libraries of this
// workspace (base, topology, profile package, the harness's parsers and
// readers). Library code never throws, aborts or prints; it returns one of
// these. Asking a Result for the side it does not hold is a caller's bug:
// it throws BadResultAccess, so a test body that does it fails its test.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vrk {

// Wraps an error so that Result's constructor can tell it from a value even
// when T and E are the same type.
template <class E>
struct Err {
  E value;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

// Thrown by value() on an error and by error() on a value.
class BadResultAccess : public std::exception {
 public:
  explicit BadResultAccess(bool wanted_value) : wanted_value_(wanted_value) {}
  const char* what() const noexcept override {
    return wanted_value_ ? "vrk::Result::value() called on an error" : "vrk::Result::error() called on a value";
  }

 private:
  bool wanted_value_;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> error) : state_(std::in_place_index<1>, std::move(error.value)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; throws BadResultAccess when this holds an error.
  T& value() & { return *checked<0>(&state_); }
  const T& value() const& { return *checked<0>(&state_); }
  T&& value() && { return std::move(*checked<0>(&state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; throws BadResultAccess when this holds a value.
  E& error() & { return *checked<1>(&state_); }
  const E& error() const& { return *checked<1>(&state_); }
  E&& error() && { return std::move(*checked<1>(&state_)); }

 private:
  template <std::size_t I, class State>
  static auto* checked(State* state) {
    auto* held = std::get_if<I>(state);
    if (held == nullptr) throw BadResultAccess(I == 0);
    return held;
  }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> error) : error_(std::in_place, std::move(error.value)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The error; throws BadResultAccess when this holds success.
  E& error() & { return checked(); }
  const E& error() const& { return checked(); }
  E&& error() && { return std::move(checked()); }

 private:
  E& checked() {
    if (!error_) throw BadResultAccess(false);
    return *error_;
  }
  const E& checked() const {
    if (!error_) throw BadResultAccess(false);
    return *error_;
  }

  std::optional<E> error_;
};

}  // namespace vrk
