#pragma once

// What a message shows of a value a caller sent.

#include <string>

#include "lib/base/value.h"

namespace base {

// The %v text of `v` for a message that quotes what a caller sent: lists and
// objects past their first few entries are left out, and the text is cut to
// kMaxQuotedInput bytes (ClipForMessage), however large the value.
std::string ValueForMessage(const Value& v);

}  // namespace base
