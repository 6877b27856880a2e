/*
 * Decides whether a value fits the running evaluation's budget and adds up what has been produced.
 * The checks compare a prospective size with the single-value limit and then with what is left of
 * the total, without recording anything; charging repeats the check on a finished value and then
 * records its size. A library function can therefore check before building and the result still
 * counts once.
 */
#include "lib/cel/budget.h"

#include "lib/base/format.h"

namespace cel {

namespace {

using internal::current;

const EvalLimits& Limits() { return current ? current->limits() : EvalLimits::Defaults(); }

Value Exceeded(std::string what) { return ErrorValue("evaluation limit exceeded: " + what); }

Value CheckProduced(size_t bytes) {
  if (current == nullptr) return Value();
  size_t max = current->limits().max_produced_bytes;
  // Subtracting from max avoids wrapping the sum: with max 100, 90 produced and 20 asked for, 90 >
  // 80 fails.
  if (bytes > max || current->produced_bytes > max - bytes) {
    return Exceeded(base::Sprintf("the values produced exceed %d bytes in total", max));
  }
  return Value();
}

}  // namespace

Value internal::IterationsExceeded(int64_t max) {
  return Exceeded(base::Sprintf("more than %d comprehension iterations", max));
}

namespace budget {

Value CheckText(size_t bytes) {
  size_t max = Limits().max_text_bytes;
  if (bytes > max) return Exceeded(base::Sprintf("a string or bytes value of %d bytes exceeds %d bytes", bytes, max));
  return CheckProduced(bytes);
}

Value CheckEntries(size_t n) {
  size_t max = Limits().max_entries;
  if (n > max) return Exceeded(base::Sprintf("a list or map of %d elements exceeds %d elements", n, max));
  return CheckProduced(n * EvalLimits::kEntryBytes);
}

// A container counts its own slots, not the contents of its elements. A refused value leaves the
// total unchanged.
Value ChargeSized(const Value& v) {
  size_t bytes;
  Value err;
  switch (v.kind()) {
    case ValueKind::kString:
    case ValueKind::kBytes:
      bytes = v.string_value().size();
      err = CheckText(bytes);
      break;
    case ValueKind::kList:
      bytes = v.list().size() * EvalLimits::kEntryBytes;
      err = CheckEntries(v.list().size());
      break;
    case ValueKind::kMap:
      bytes = v.map().size() * EvalLimits::kEntryBytes;
      err = CheckEntries(v.map().size());
      break;
    default:
      return Value();
  }
  if (err.is_error()) return err;
  if (current) current->produced_bytes += bytes;
  return Value();
}

}  // namespace budget

}  // namespace cel
