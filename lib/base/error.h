#pragma once

// Error values in the style the rest of the system is written in: an error is a
// shared, immutable value with a message and optional causes; no error is the
// empty value. Identity decides equality, so sentinels are compared with Is.
//
//   base::Error err = base::Errorf("cannot read %s: %w", path, cause);
//   if (base::Is(err, kErrMissing)) ...
//   if (const auto* ce = base::As<CompileError>(err)) ...

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/format.h"

namespace base {

class Error;

// The implementation of one error. Typed error kinds derive from it and are
// recovered with base::As<Kind>(err).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped errors (Go's Unwrap), in order.
  virtual std::vector<Error> Causes() const;
  // A custom match for Is, beyond identity.
  virtual bool Is(const Error& target) const { return false; }
  // The name printed by %T.
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
  // A gRPC status code carried by this error, if any.
  virtual std::optional<int> Code() const { return std::nullopt; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // True when this is an error (Go's err != nil).
  explicit operator bool() const { return impl_ != nullptr; }
  bool is_nil() const { return impl_ == nullptr; }

  // The text; "<nil>" for no error.
  std::string Message() const { return impl_ ? impl_->Message() : "<nil>"; }
  std::vector<Error> Causes() const;
  const ErrorBase* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorBase>& shared() const { return impl_; }

  // Identity.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// errors.New: a new error with its own identity.
Error New(std::string message);

// fmt.Errorf: each %w operand that is an error becomes a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args);

// errors.Is: whether `target` is `err` or is found in its cause tree (depth
// first), by identity or by a cause's own Is.
bool Is(const Error& err, const Error& target);

// errors.As: the first error of kind T in the cause tree, depth first.
template <class T>
const T* As(const Error& err);

// Go's errors.Unwrap: the single cause, or no error when there are none or
// several.
Error Unwrap(const Error& err);

// errors.Join: no error when all are nil; otherwise the non-nil errors as
// causes, with their messages joined by "\n".
Error Join(const std::vector<Error>& errs);

// The first gRPC code found in the cause tree.
std::optional<int> CodeOf(const Error& err);

// An error carrying a gRPC code around a message and optional cause.
Error WithCode(int code, Error err);

// Formatting support: %v %s print the message, %q quotes it; %T prints the kind.
void GoFormat(Printer& p, const Error& e, const FormatSpec& spec);

// ---- implementation ----

namespace internal {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorBase {
 public:
  WrapError(std::string msg, std::vector<Error> causes) : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Causes() const override { return causes_; }
  std::string_view TypeName() const override {
    return causes_.size() == 1 ? "*fmt.wrapError" : "*fmt.wrapErrors";
  }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

Error MakeErrorf(std::string_view format, std::span<const FormatArg> args);

template <class T>
const T* AsImpl(const Error& err, int depth) {
  if (!err || depth > 10000) return nullptr;
  if (const T* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& c : err.Causes()) {
    if (const T* t = AsImpl<T>(c, depth + 1)) return t;
  }
  return nullptr;
}

}  // namespace internal

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return internal::MakeErrorf(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return internal::MakeErrorf(format, list);
  }
}

template <class T>
const T* As(const Error& err) {
  return internal::AsImpl<T>(err, 0);
}

// A sentinel: a process-wide error value with a fixed message, created once.
//   const base::Error& ErrMissing() { static const base::Error e = base::New("is missing"); return e; }
inline Error NewSentinel(std::string message) { return New(std::move(message)); }

}  // namespace base
