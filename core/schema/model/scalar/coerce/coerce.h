#pragma once

// Coercion of loosely typed values into the exact values of the built-in
// scalars. Inputs are GraphQL literals, request variables decoded from JSON and
// the plain results of CEL expressions, all as base::Value; each function
// returns the converted value or an error and keeps no state.
//
// Every failure is a coerce::Error (value::CoerceError, "*coerce.Error"), which
// the CEL evaluator reports as a run-time error of the expression, except the
// plain "invalid uuid: '%s'" of ToUUID.
//
// Widths: Int is 32-bit, Int64 64-bit, Float a double. Integers reach the
// double range check exactly: an Int64 that a double cannot hold is refused
// instead of rounded. A number kept as text (base::NumberText: one that no
// double holds, as a request or the database wrote it) is taken by its exact
// decimal: Int and Int64 check range and fraction on it as written, Float
// takes its nearest double, Any keeps it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/operation/node/value/builtin.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::coerce {

using Error = value::CoerceError;

// Numbers become doubles; an Int64 must survive the round trip exactly
// ("out of range %T: %v").
base::Result<double> ToFloat(const base::Value& v);
// Int, Int64 or Float within the 32-bit range and without fraction.
base::Result<int32_t> ToInt(const base::Value& v);
// Int, Int64, Float without fraction below 2^63, or a decimal text with an
// optional sign.
base::Result<int64_t> ToInt64(const base::Value& v);
base::Result<std::string> ToString(const base::Value& v);
base::Result<bool> ToBoolean(const base::Value& v);
// A UUID, or a text of 32 hex digits, the 8-4-4-4-12 form, that form between
// one leading and one trailing character ({…}), or after "urn:uuid:" in any
// letter case.
base::Result<base::UUID> ToUUID(const base::Value& v);
// A date; the date a timestamp shows in its own zone; a text YYYY-MM-DD or an
// RFC 3339 timestamp (the date as written, not moved to UTC).
base::Result<base::Date> ToDate(const base::Value& v);
// A timestamp (moved to UTC) or an RFC 3339 text (truncated to whole
// microseconds, moved to UTC).
base::Result<base::Timestamp> ToTimestamp(const base::Value& v);
// A vector unchanged, or a list whose elements each pass ToFloat.
base::Result<std::vector<double>> ToVector(const base::Value& v);
// The JSON-compatible form: null, booleans, texts and numbers kept as text
// unchanged, every other number a Float, lists and objects converted element
// by element.
base::Result<base::Value> ToAny(const base::Value& v);

}  // namespace tessaro::coerce
