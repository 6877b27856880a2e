#pragma once

// The budget of one evaluation: how large the values it produces may grow and
// how many comprehension iterations it may run. A few characters of
// expression can otherwise ask for gigabytes ("a".replace("a", "aaaaaaaa")
// chained) or for billions of steps (comprehensions nested over lists of
// lists); a request must not be able to take the process down, so exceeding
// the budget is an evaluation error that names the limit.
//
// Program::Evaluate installs a budget for the thread while it runs; the
// library functions check against it before building large results (replace,
// join, split, format, …) and the interpreter charges every value a call, a
// literal or a comprehension produces. Outside an evaluation only the limits
// on single values apply.

#include <cstddef>
#include <cstdint>

#include "lib/cel/value.h"

namespace cel {

struct EvalLimits {
  // Bytes of one string or bytes value.
  size_t max_text_bytes = size_t{16} << 20;
  // Elements of one list, entries of one map.
  size_t max_entries = 1'000'000;
  // Iterations of all comprehensions of one evaluation together.
  int64_t max_iterations = 1'000'000;
  // Everything one evaluation produces together: the bytes of its strings and
  // bytes values plus kEntryBytes for every list element and map entry.
  size_t max_produced_bytes = size_t{256} << 20;
  static constexpr size_t kEntryBytes = sizeof(Value);

  // The limits above, shared: a default-constructed EvalLimits.
  static const EvalLimits& Defaults();
};

inline const EvalLimits& EvalLimits::Defaults() {
  static constexpr EvalLimits kDefaults{};
  return kDefaults;
}

class EvalBudgetScope;

namespace internal {
// The innermost budget of this thread's running evaluation. Inline, as the
// scope is entered by every evaluation and checked by every comprehension
// step.
inline thread_local EvalBudgetScope* current = nullptr;
// The error of an evaluation past its iterations.
Value IterationsExceeded(int64_t max);
}  // namespace internal

// The budget of the evaluation running on this thread while it lives; an
// evaluation inside another (a function evaluating a program) gets its own.
// `limits` must outlive the scope (it is read, not copied: installing a scope
// is on the path of every evaluation).
class EvalBudgetScope {
 public:
  explicit EvalBudgetScope(const EvalLimits& limits) : limits_(&limits), outer_(internal::current) {
    internal::current = this;
  }
  explicit EvalBudgetScope(EvalLimits&&) = delete;
  ~EvalBudgetScope() { internal::current = outer_; }
  EvalBudgetScope(const EvalBudgetScope&) = delete;
  EvalBudgetScope& operator=(const EvalBudgetScope&) = delete;

  const EvalLimits& limits() const { return *limits_; }
  int64_t iterations = 0;
  size_t produced_bytes = 0;

 private:
  const EvalLimits* limits_;
  EvalBudgetScope* outer_;
};

namespace budget {

// The checks return an error value naming the limit, or null when the budget
// allows it.

// Before building a string or bytes value of `bytes` bytes.
Value CheckText(size_t bytes);
// Before building a list or map of `n` elements.
Value CheckEntries(size_t n);
// Charges a value just produced (strings, bytes, lists and maps count; other
// kinds are free).
Value ChargeSized(const Value& v);
inline Value Charge(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kString:
    case ValueKind::kBytes:
    case ValueKind::kList:
    case ValueKind::kMap:
      return ChargeSized(v);
    default:
      return Value();
  }
}
// One more comprehension iteration.
inline Value Iterate() {
  EvalBudgetScope* b = internal::current;
  if (b == nullptr) return Value();
  if (++b->iterations > b->limits().max_iterations) return internal::IterationsExceeded(b->limits().max_iterations);
  return Value();
}

}  // namespace budget

}  // namespace cel
