#pragma once

// The parse functions behind VariantParser, shared between the files of the
// variants.

#include <optional>
#include <string>
#include <string_view>

#include "core/execution/graph/time/time.h"
#include "core/schema/model/template/input/input.h"
#include "core/schema/model/template/template.h"

namespace tessaro::literal::internal {

// The `_expr` parser of the scalar `scalar_name`, whose input type is called
// `input_name` in its messages ("Int_Expr", and "DateExpr" as it always was).
template_::ParseArgsFunc ExprParser(std::string scalar_name, std::string input_name);

// `_time` (Timestamp_Relative) and `_date` (Date_Relative).
std::any ParseTimestampRelative(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v);
std::any ParseDateRelative(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v);

// `_update`: Int, Float and Int64 (inc, dec and their expressions), Date and
// Timestamp (inc, dec durations), and the list updates of every scalar but
// Vector.
template_::ParseArgsFunc UpdateParser(std::string scalar_name);
template_::ParseArgsFunc DateTimestampUpdateParser(std::string scalar_name);
template_::ParseArgsFunc ListUpdateParser(std::string scalar_name);

// `_embed` (Vector_Embed).
std::any ParseVectorEmbed(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v);

// An input map over `v`, or nothing after reporting that `type_name` expects
// an input object.
std::optional<input::Map> ObjectMap(std::string_view type_name, template_::ParamPtr param,
                                    const template_::ParseArgsInfo& info, const ev::Reporter& r,
                                    const template_::Raw& v);

// Reads the units of a duration object into `d` (each an Int): milliseconds,
// seconds, minutes, hours, days, weeks, months, years; any other key is
// "unexpected interval: %v", no key at all "must not be empty".
void ParseDuration(input::Map& m, graphtime::DurationValue& d);

}  // namespace tessaro::literal::internal
