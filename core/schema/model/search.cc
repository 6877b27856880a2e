/*
 * Builds the SQL text of a table's stored tsvector column and derives the column's name from that
 * text. SearchableFieldsOf picks the fields and the language out of a model object; the overloads
 * taking fields turn them into database column names and hand these to the overloads over strings,
 * which do the work. Because the name hashes the finished expression, the columns, their order,
 * their quoting and the language all feed into it.
 */
#include "core/schema/model/search.h"

#include <algorithm>
#include <iterator>

#include "core/schema/model/model.h"
#include "lib/base/fnv.h"
#include "lib/base/format.h"
#include "lib/pg/pg.h"

namespace tessaro::model {

namespace {

// PostgreSQL 15's keywords outside the unreserved category (reserved,
// column-name and type-or-function-name keywords, pg_get_keywords() with a
// catcode other than "U"), sorted: quote_ident quotes these.
// clang-format off
constexpr std::string_view kQuotedKeywords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization", "between",
    "bigint", "binary", "bit", "boolean", "both", "case", "cast", "char", "character", "check", "coalesce",
    "collate", "collation", "column", "concurrently", "constraint", "create", "cross", "current_catalog",
    "current_date", "current_role", "current_schema", "current_time", "current_timestamp", "current_user", "dec",
    "decimal", "default", "deferrable", "desc", "distinct", "do", "else", "end", "except", "exists", "extract",
    "false", "fetch", "float", "for", "foreign", "freeze", "from", "full", "grant", "greatest", "group", "grouping",
    "having", "ilike", "in", "initially", "inner", "inout", "int", "integer", "intersect", "interval", "into", "is",
    "isnull", "join", "lateral", "leading", "least", "left", "like", "limit", "localtime", "localtimestamp",
    "national", "natural", "nchar", "none", "normalize", "not", "notnull", "null", "nullif", "numeric", "offset",
    "on", "only", "or", "order", "out", "outer", "overlaps", "overlay", "placing", "position", "precision",
    "primary", "real", "references", "returning", "right", "row", "select", "session_user", "setof", "similar",
    "smallint", "some", "substring", "symmetric", "table", "tablesample", "then", "time", "timestamp", "to",
    "trailing", "treat", "trim", "true", "union", "unique", "user", "using", "values", "varchar", "variadic",
    "verbose", "when", "where", "window", "with", "xmlattributes", "xmlconcat", "xmlelement", "xmlexists",
    "xmlforest", "xmlnamespaces", "xmlparse", "xmlpi", "xmlroot", "xmlserialize", "xmltable",
};
// clang-format on

bool isPlainName(std::string_view name) {
  // The first character is tested apart because a digit may only come later: `x1` is plain, `1a`
  // is not. The empty name stops here, before name[0] is read.
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    // Comparing byte ranges keeps the locale out of the decision. Upper case, `$` and the bytes of
    // non-ASCII UTF-8 characters all fail, so such names end up quoted.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // The binary search relies on kQuotedKeywords staying in byte order: an entry added out of place
  // could be missed, leaving a keyword unquoted in the SQL.
  return !std::binary_search(std::begin(kQuotedKeywords), std::end(kQuotedKeywords), name);
}

// The plural part of a search column name keeps the name under 64 bytes.
constexpr size_t kMaxPluralBytes = 48;

}  // namespace

// The result goes into the hashed expression, so changing which names are quoted also renames the
// search columns built on them.
std::string QuoteIdentIfNeeded(std::string_view name) {
  return isPlainName(name) ? std::string(name) : pg::QuoteIdentifier(name);
}

std::string SearchColumnExpression(const std::vector<std::string>& columns, std::string_view language) {
  std::string expr;
  // Connections run with standard_conforming_strings on: only quotes need doubling.
  const std::string lang = pg::QuoteLiteral(language);
  for (const std::string& column : columns) {
    // COALESCE matters once terms are joined: to_tsvector of NULL is NULL, and NULL || anything is
    // NULL, so one null column would wipe out the text of all the others.
    std::string term =
        base::Sprintf("to_tsvector(%s::regconfig, COALESCE(%s, ''::text))", lang, QuoteIdentIfNeeded(column));
    // The first term is taken bare and each later one wraps what came before, so a, b, c become
    // ((a || b) || c) and a single column has no outer parentheses.
    expr = expr.empty() ? std::move(term) : base::Sprintf("(%s || %s)", expr, term);
  }
  return expr;
}

std::string SearchColumnName(std::string_view plural, const std::vector<std::string>& columns,
                             std::string_view language) {
  std::string expr = SearchColumnExpression(columns, language);
  if (expr.empty()) return "";
  // At its longest the name has 48 + 3 + 8 = 59 bytes, within PostgreSQL's 63-byte limit, so the
  // server does not shorten it. The zero padding keeps the hash at eight digits.
  return base::Sprintf("%s_s_%08x", plural.substr(0, kMaxPluralBytes), base::Fnv1a32(expr));
}

namespace {

std::vector<std::string> columnsOf(std::span<Field* const> fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const Field* f : fields) out.push_back(f->DBColumn());
  return out;
}

}  // namespace

std::optional<SearchableFields> SearchableFieldsOf(const Object& o) {
  SearchableFields out;
  for (Field* f : o.SortedFields()) {
    auto searchable = f->DMap().Get<directive::proto::Searchable>("searchable");
    if (searchable == nullptr) continue;
    out.Fields.push_back(f);
    // One language serves the whole column, so a later field overrides an earlier one: `english`
    // followed by `german` gives `german` for both fields.
    if (!searchable->language().empty()) out.Language = searchable->language();
  }
  if (out.Fields.empty()) return std::nullopt;
  return out;
}

std::string SearchColumnExpression(std::span<Field* const> fields, std::string_view language) {
  // columnsOf returns a vector of strings, which selects the string overload; this is not a
  // recursive call.
  return SearchColumnExpression(columnsOf(fields), language);
}

std::string SearchColumnName(const Object& o, std::span<Field* const> fields, std::string_view language) {
  return SearchColumnName(o.Plural(), columnsOf(fields), language);
}

}  // namespace tessaro::model
