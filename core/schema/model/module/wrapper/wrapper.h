#pragma once

// The last step of parsing a generated Filter, ListFilter or Order input: the
// fixed keys (`_and`, `_or`, `_not`; `count`, `exist`) parsed into a Static
// and the keys named after model fields into sorted entries become one
// operation-tree node. Mixing forbidden parts is reported ("cannot mix
// _and/_or/_not …") and gives none; the reporter carries the argument path.

#include <vector>

#include "core/ev/ev.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/order/order.h"
#include "core/schema/model/fields/fields.h"

namespace tessaro::wrapper {

// A condition per field (to-one relations also require the related row),
// joined by one conjunction; or the one of `_and`, `_or`, `_not`.
filter::FilterPtr FilterInput(const ev::Reporter& r, const fields::Static& s, const std::vector<fields::Entry>& entries);
// An existence filter: `count` (a single comparison) of the rows matching
// `exist`.
filter::FilterPtr ListFilterInput(const ev::Reporter& r, const fields::Static& s);
// The one ordering key of an Order input object; parents innermost first.
// All parts empty when nothing can be built.
order::Order OrderInput(const ev::Reporter& r, const std::vector<fields::Entry>& entries);

}  // namespace tessaro::wrapper
