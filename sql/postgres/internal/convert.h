#pragma once

// Column types between records and PostgreSQL text, both ways. FormatType
// renders the canonical text DDL uses and the differ compares (two columns have
// the same type when their formatted texts are equal); ParseType reads a type as
// a person writes it ("varchar(255)", "numeric(10,2)", "timestamp(3) with time
// zone", "text[]").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres::internal {

// The canonical type text, or a refusal.
base::Result<std::string> FormatType(const sqlschema::Type* t);

// The type record of a type text, allocated in `arena`. An unknown name comes
// back as a UserDefinedType with the text as given; an array as an ArrayType
// holding the parsed element.
base::Result<sqlschema::Type*> ParseType(Arena& arena, std::string_view text);

// The description of one column's type, from a text or from catalogue rows.
struct ColumnDesc {
  std::string typ;      // the type name
  std::string fmtype;   // the fully formatted type (arrays: element + "[]")
  int64_t size = 0;     // length of character and bit types
  std::string typtype;  // catalogue type class ("d" domain, "e" enum, …)
  int64_t typelem = 0;
  int64_t typid = 0;
  int64_t precision = 0;
  std::optional<int64_t> time_precision;
  int64_t scale = 0;
  std::vector<std::string> parts;  // the words of a parsed text
  std::string interval;            // the field restriction of an interval
};

// The type record of a description; fails only when an array's element text
// cannot be parsed.
base::Result<sqlschema::Type*> ColumnTypeOf(Arena& arena, const ColumnDesc& d);

// The short, lower-cased form of a time type name ("timestamp with time zone" →
// "timestamptz").
std::string TimeAlias(std::string_view t);
// The element text of an array type text.
std::optional<std::string> ArrayTypeOf(std::string_view t);
// The field restriction of an interval type text.
std::optional<std::string> IntervalField(std::string_view t);
base::Result<ColumnDesc> ParseColumn(std::string_view text);

}  // namespace tessaro::postgres::internal
