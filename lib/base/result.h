#pragma once

// Result<T>: a value or an error, the return type of fallible functions.
//
//   base::Result<Config> Load(std::string_view dir);
//   BASE_ASSIGN_OR_RETURN(Config cfg, Load(dir));
//   BASE_RETURN_IF_ERROR(Check(cfg));   // Check returns base::Error

#include <utility>
#include <variant>

#include "lib/base/error.h"

namespace base {

[[noreturn]] void BrokenInvariantResult();

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<1>, v) {}
  Result(T&& v) : v_(std::in_place_index<1>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& v) : v_(std::in_place_index<1>, std::forward<U>(v)) {}
  // An error result; `err` must be an error.
  Result(Error err) : v_(std::in_place_index<0>, std::move(err)) {
    if (!std::get<0>(v_)) BrokenInvariantResult();
  }

  bool ok() const { return v_.index() == 1; }
  explicit operator bool() const { return ok(); }

  // The error; no error when ok().
  Error error() const { return ok() ? Error() : std::get<0>(v_); }

  T& value() & { return Get(); }
  const T& value() const& { return Get(); }
  T&& value() && { return std::move(Get()); }
  T& operator*() & { return Get(); }
  const T& operator*() const& { return Get(); }
  T&& operator*() && { return std::move(Get()); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &Get(); }

  T value_or(T fallback) const& { return ok() ? std::get<1>(v_) : std::move(fallback); }

 private:
  T& Get() {
    if (!ok()) BrokenInvariantResult();
    return std::get<1>(v_);
  }
  const T& Get() const {
    if (!ok()) BrokenInvariantResult();
    return std::get<1>(v_);
  }

  std::variant<Error, T> v_;
};

}  // namespace base

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Evaluates `expr` (a base::Error); returns it when it is an error.
#define BASE_RETURN_IF_ERROR(expr)                \
  do {                                            \
    ::base::Error base_err_ = (expr);             \
    if (base_err_) return base_err_;              \
  } while (0)

// Evaluates `expr` (a base::Result<T>); returns its error, or assigns its value.
#define BASE_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_result_, __LINE__), lhs, expr)
#define BASE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.error();                \
  lhs = std::move(tmp).value()
