#pragma once

// Conversion between the system's dynamic values (base::Value) and CEL values.
//
// Into CEL: null, bool, both integer kinds (int), double (a number kept as
// text too: its nearest double), string, bytes,
// timestamps (the instant; the zone offset is dropped), lists and objects
// (string-keyed maps, in entry order) convert deeply. A calendar date becomes
// the timestamp of its midnight in UTC, a UUID its 32 lower-case hex digits, an
// enum its text, a vector a list of doubles, a duration without calendar parts
// a CEL duration. Anything else becomes an error value.
//
// Out of CEL: ints become Int64, uints Int64 when they fit, doubles Float,
// timestamps UTC timestamps, durations calendar durations of nanoseconds, type
// values their names, maps objects (keys must be strings). An error value
// gives its host error back; an unknown is an error.

#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/cel/value.h"

namespace cel {

Value FromHost(const base::Value& v);
base::Result<base::Value> ToHost(const Value& v);

}  // namespace cel
