#pragma once

// The opaque encoding of literal values: a self-describing binary form that
// restores every base::Value deeply equal, with its exact kind (Int stays
// Int, Int64 stays Int64, a timestamp keeps its zone offset, an enum text its
// enum kind). Only this build of the program reads what it writes, so the
// format carries no version and may change with any build.
//
// Enum kinds are texts with static storage; the encoding knows the built-in
// enum kinds of the value layer and those made known by Register (literal
// registrations at start-up). A value holding an enum text of an unknown kind
// cannot be encoded.
//
// Decoding checks everything it reads (kinds, lengths, nesting depth, ranges)
// and fails with an error on bytes it did not write.

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::stepgraph::opaque {

// Nesting of lists and objects that decoding accepts.
inline constexpr int kMaxDepth = 1000;

base::Result<std::string> Encode(const base::Value& v);
base::Result<base::Value> Decode(std::string_view bytes);

// Makes the enum kinds found in `v` known. Start-up only.
void Register(const base::Value& v);

}  // namespace tessaro::stepgraph::opaque
