#pragma once

// Pieces of the standard library's implementation. Internal to lib/cel.

#include <functional>
#include <span>
#include <string>

#include "lib/cel/value.h"

namespace cel {

using NativeFn = Value (*)(std::span<const Value> args);

// Registers the strings extension's overloads.
void AddStringsExtension(const std::function<void(std::string id, NativeFn fn)>& add);

}  // namespace cel
