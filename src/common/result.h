/*
 * Carries a success or a failure as a return value, so callers test ok() before they take value()
 * or error(). The general form keeps one of the two in a variant; the void form stores an error
 * and a flag. TOVU_TRY and TOVU_ASSIGN move a failure into the enclosing function's return value,
 * so that function must return a type constructible from the error.
 */
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovu {

class Error;

// Either a value or the failure that prevented it. Failures are values: nothing
// in the system throws across a module boundary.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "value and error types must differ");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets a return statement give something T is built from, such as a literal for a string.
  // Arguments that could also build an E are left out, so an ambiguous one does not silently
  // become a value.
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, E> && !std::is_constructible_v<E, U&&>)
      Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moves out of an expiring result, so move-only values can be taken.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or the failure.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(failed_);
    return error_;
  }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  // Exists on success too, so E must be default-constructible.
  E error_{};
  bool failed_ = false;
};

template <typename E = Error>
using Status = Result<void, E>;

}  // namespace tovu

#define TOVU_CONCAT_INNER(a, b) a##b
// The extra level expands __LINE__ before ## pastes it; pasted directly, the name would end in the
// word __LINE__.
#define TOVU_CONCAT(a, b) TOVU_CONCAT_INNER(a, b)

// Returns the failure of `expr` from the enclosing function.
#define TOVU_TRY(expr)                                                 \
  do {                                                                 \
    auto&& tovu_try_result_ = (expr);                                  \
    if (!tovu_try_result_) return std::move(tovu_try_result_).error(); \
  } while (0)

// Declares `lhs` from the value of `expr`, or returns its failure.
#define TOVU_ASSIGN(lhs, expr) TOVU_ASSIGN_IMPL(TOVU_CONCAT(tovu_assign_, __LINE__), lhs, expr)
// Expands to three statements, since `lhs` must outlive the macro; it therefore cannot be the
// unbraced body of an if.
#define TOVU_ASSIGN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                       \
  if (!tmp) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
