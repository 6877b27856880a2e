#pragma once

// JSON numbers that must keep their value: the decimal a number's text
// denotes, and the Value a JSON number is read as when no digit may change.
//
//   base::NumberValue("9007199254740993")  → NumberText, not the double 9007199254740992
//   base::NumberValue("0.1")               → Float 0.1 (it prints back as 0.1)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace base {

// A decimal number: digits × 10^exponent.
struct Decimal {
  bool negative = false;  // never set for zero
  std::string digits;     // significant digits without leading or trailing zeros; empty for zero
  int64_t exponent = 0;   // saturates far beyond any double's range

  bool zero() const { return digits.empty(); }
  bool integral() const { return digits.empty() || exponent >= 0; }
  // The number of digits before the decimal point of its plain form (0 for
  // zero and for magnitudes below 1).
  int64_t IntegerDigits() const;
  // The integer, when integral and within the range of int64.
  std::optional<int64_t> ToInt64() const;
  // One text per number: "-12e3", "5e-1", "0".
  std::string Canonical() const;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The decimal a JSON number (RFC 8259) denotes; nothing for any other text.
std::optional<Decimal> ParseDecimal(std::string_view json_number);

// A JSON number as a Value that keeps it: a Float when the double nearest to
// it stands for it alone — an integer of magnitude below 2^53, or a number
// with a fraction whose double prints back as the same decimal — and otherwise
// (an integer from 2^53 on, whose double other integers share, a fraction
// with more digits than a double keeps, a magnitude beyond a double's range)
// a NumberText holding the text.
// `json_number` must be a valid JSON number.
Value NumberValue(std::string_view json_number);

}  // namespace base
