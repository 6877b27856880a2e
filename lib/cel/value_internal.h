#pragma once

// Helpers shared by the value, interpreter and library files. Internal to lib/cel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/string_view.h"
#include "lib/cel/value.h"

namespace cel {

// Byte equality of short texts (names, field names, ids) without a library
// call, which costs more than the comparison itself at these lengths.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 32) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A map key in its normal form: int and uint keys of equal value (and
// integral doubles, when looking up) meet in one class.
struct MapKey {
  uint8_t cls = 0;  // 0 bool, 1 int (and uint up to INT64_MAX), 2 larger uint, 3 string
  int64_t i = 0;
  std::string_view s;

  static std::optional<MapKey> Of(const Value& v);
  friend bool operator==(const MapKey& a, const MapKey& b) { return a.cls == b.cls && a.i == b.i && a.s == b.s; }
  template <class H>
  friend H AbslHashValue(H h, const MapKey& k) {
    return H::combine(std::move(h), k.cls, k.i, absl::string_view(k.s.data(), k.s.size()));
  }
};

// "1.5s", "-0.000000001s", "3600s".
std::string FormatDuration(int64_t nanos);
// RFC 3339 in UTC, fraction as needed: "2009-02-13T23:31:30.5Z".
std::string FormatTimestamp(const Value& v);
// Go's shortest %v form of a double.
std::string FormatDouble(double d);

}  // namespace cel
