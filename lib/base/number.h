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

// The one way to make a NumberText: `json_number` kept as written; nothing
// unless it is a valid JSON number (RFC 8259).
std::optional<NumberText> ParseNumberText(std::string json_number);

// Orders decimals by the number they denote.
int CompareDecimals(const Decimal& a, const Decimal& b);

// The one rule for reading a number of unknown type: a JSON number as a
// Value that keeps it, a Float when the double nearest to it stands for it
// alone — an integer of magnitude below 2^53, or a number with a fraction
// whose double prints back as the same decimal — and otherwise (an integer
// from 2^53 on, whose double other integers share, a fraction with more
// digits than a double keeps, a magnitude beyond a double's range) a
// NumberText holding the text. Every producer of such numbers (request
// variables, document literals, literals of `Any`, jsonb read back) reads
// them here, so that one number is one Value whichever way it came.
// `json_number` must be a valid JSON number.
Value NumberValue(std::string_view json_number);
// The same for an integer (a literal's digits already read as one).
Value NumberValue(int64_t integer);

// Whether `v` is a number of the two forms NumberValue gives (Float or
// NumberText), which compare with each other by value.
inline bool IsJSONNumber(const Value& v) { return v.is_float() || v.is_number(); }

// Orders two JSON numbers (IsJSONNumber) by the number they denote: a
// NumberText its decimal, a Float its shortest decimal (the text it is
// written as, in JSON and in a jsonb column), so the NumberText
// "9007199254740994" equals the Float 9007199254740994 and "0.1" equals the
// Float 0.1. NaN orders before every number and equals NaN; 0 and -0 are
// equal; a Float infinity is beyond every number of text.
int CompareNumbers(const Value& a, const Value& b);

// One text per number for a JSON number (IsJSONNumber), whatever form holds
// it: equal numbers (CompareNumbers) give equal texts, different ones
// different texts. For hashing, index keys and distinct rows.
std::string NumberKey(const Value& v);

}  // namespace base
