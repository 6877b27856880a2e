#pragma once

// The text forms of CEL durations and timestamps, shared by the compile-time
// literal checks and the conversion functions.

#include <string_view>

#include "absl/time/time.h"
#include "lib/base/result.h"

namespace cel {

// A duration in Go's syntax: an optional sign, then one or more decimal
// numbers with a unit each ("300ms", "-1.5h", "2h45m"; units ns, us, µs, ms,
// s, m, h; "0" alone needs none). It must fit in 64-bit nanoseconds.
base::Result<absl::Duration> ParseDuration(std::string_view text);

// An RFC 3339 timestamp ("2006-01-02T15:04:05.999999999Z" or with a
// "+07:00" offset; the system's one RFC 3339 reader), within the years 0001
// to 9999.
base::Result<absl::Time> ParseTimestamp(std::string_view text);

// The range of CEL timestamps: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
absl::Time MinTimestamp();
absl::Time MaxTimestamp();
inline bool TimestampInRange(absl::Time t) { return t >= MinTimestamp() && t <= MaxTimestamp(); }

}  // namespace cel
