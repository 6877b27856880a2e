#pragma once

// The forms in which parsed input values travel (as std::any) between the
// parsers of input types, the list builders and the argument maps:
//
//   nothing (null given, or a failed parse)  an empty std::any
//   a typed value (literal, variable, …)     value::ValuePtr
//   a filter condition                       filter::FilterPtr
//   an order key                             order::Order
//   a row payload                            std::shared_ptr<const data::Data>
//   a column update                          std::shared_ptr<data::Update>
//   the list of an Any builder               std::vector<std::any>
//   the list of a Filter builder             std::vector<filter::FilterPtr>
//   the list of an Order builder             std::vector<order::Order>
//
// Values are stored as the exact types above (a literal upcast to
// value::ValuePtr), since std::any matches only exact types.

#include <any>
#include <string>

#include "lib/base/format.h"

namespace tessaro::listbuilder {

// A parsed value for messages: %T prints the name of its kind ("<nil>",
// "*literal.Int", "*data.Update", …), %v its text.
struct Parsed {
  const std::any& v;
};

std::string GoTypeName(const Parsed& p);
void GoFormat(base::Printer& p, const Parsed& v, const base::FormatSpec& spec);

}  // namespace tessaro::listbuilder
