#pragma once

// Full-text search columns: a table whose fields carry @searchable gets one
// stored tsvector column over the text of those fields. Migration creates the
// column from SearchColumnName and SearchColumnExpression, the search query
// names it, and Normalize checks that the name is used once in the schema;
// each computes the values from the model alone, so they always agree.
//
// The expression quotes a column as PostgreSQL's quote_ident does (only when
// it is not a plain lower-case name or is a keyword) and writes the language
// as a string literal. For ordinary names this is exactly the text
// PostgreSQL's pg_get_expr prints for the column, so a migrated table compares
// equal to its model; other names still give working SQL and never change
// what the statement does.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::model {

class Object;
class Field;

// The searchable fields of a type.
struct SearchableFields {
  // The fields carrying @searchable, in the type's field order.
  std::vector<Field*> Fields;
  // The text-search configuration: the language of the last of them that
  // names one (the directive's default is "english").
  std::string Language;
};

// The searchable fields of `o`; nothing when it has none.
std::optional<SearchableFields> SearchableFieldsOf(const Object& o);

// The expression over the fields' @col(name) columns, in list order.
std::string SearchColumnExpression(std::span<Field* const> fields, std::string_view language);

// The search column name of `o` (from its Plural) for the fields.
std::string SearchColumnName(const Object& o, std::span<Field* const> fields, std::string_view language);

// "to_tsvector('english'::regconfig, COALESCE(title, ''::text))" for each
// column, joined left to right as "(%s || %s)"; empty for no columns.
std::string SearchColumnExpression(const std::vector<std::string>& columns, std::string_view language);

// "%s_s_%s" of the plural cut to 48 bytes and the FNV-1a/32 hash of the
// expression as 8 lower-case hexadecimal digits; empty for no columns.
std::string SearchColumnName(std::string_view plural, const std::vector<std::string>& columns,
                             std::string_view language);

// The identifier as PostgreSQL's quote_ident writes it: unchanged when it is
// a plain lower-case name ([a-z_][a-z0-9_]*) and not a keyword that needs
// quoting, otherwise in double quotes with inner double quotes doubled.
std::string QuoteIdentIfNeeded(std::string_view name);

}  // namespace tessaro::model
