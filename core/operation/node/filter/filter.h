#pragma once

// Row filters of the operation tree. What each kind means is fixed here so
// that the SQL planner and the in-memory executor agree: the condition holds
// for the current row (or, inside a Field, for the current field).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation/node/gql/gql.h"
#include "core/operation/node/search/search.h"
#include "core/operation/node/value/value.h"
#include "core/schema/migrate/erm/erm.h"

namespace tessaro::filter {

// The closed set of filter kinds below.
class Filter {
 public:
  virtual ~Filter() = default;

 protected:
  Filter() = default;
};

using FilterPtr = std::shared_ptr<const Filter>;

// Comparisons: "=" also holds when both sides are null, "!=" is IS DISTINCT
// FROM, the orderings are plain SQL comparisons.
using CmpFilterKind = std::string;
inline constexpr std::string_view CmpEq = "=";
inline constexpr std::string_view CmpNe = "!=";
inline constexpr std::string_view CmpLt = "<";
inline constexpr std::string_view CmpLe = "<=";
inline constexpr std::string_view CmpGt = ">";
inline constexpr std::string_view CmpGe = ">=";

// Text patterns: LIKE, POSIX regular expression, substring, prefix, suffix,
// ILIKE, case-insensitive regular expression.
using StringFilterKind = std::string;
inline constexpr std::string_view StringLike = "like";
inline constexpr std::string_view StringRegex = "regex";
inline constexpr std::string_view StringContains = "contains";
inline constexpr std::string_view StringStartsWith = "startsWith";
inline constexpr std::string_view StringEndsWith = "endsWith";
inline constexpr std::string_view StringCaseInsensitiveLike = "caseInsensitiveLike";
inline constexpr std::string_view StringCaseInsensitiveRegex = "caseInsensitiveRegex";

// Filters over a list of filters; the tag keeps the kinds apart.
template <class Tag>
struct Junction final : Filter {
  explicit Junction(std::vector<FilterPtr> filters) : Filters(std::move(filters)) {}
  std::vector<FilterPtr> Filters;
};

// All hold (also joins a user filter with a join condition).
using And = Junction<struct AndTag>;
// At least one holds.
using Or = Junction<struct OrTag>;

// The inner filter does not hold.
struct Not final : Filter {
  explicit Not(FilterPtr filter) : Filter(std::move(filter)) {}
  FilterPtr Filter;
};

// The inner filter holds for one field: a column, or a relation (a Select)
// whose related rows it is applied to; on a to-many relation only Exist.
struct Field final : filter::Filter {
  static std::shared_ptr<const filter::Field> Make(gql::FieldSourcePtr field, FilterPtr filter);
  gql::FieldSourcePtr Field;
  FilterPtr Filter;
};

// The current column compares with Val.
struct Cmp final : Filter {
  Cmp(CmpFilterKind kind, value::ValuePtr val) : Kind(std::move(kind)), Val(std::move(val)) {}
  CmpFilterKind Kind;
  value::ValuePtr Val;
};

// The current text column matches Pattern.
struct StringPattern final : Filter {
  StringPattern(StringFilterKind kind, value::ValuePtr pattern) : Kind(std::move(kind)), Pattern(std::move(pattern)) {}
  StringFilterKind Kind;
  value::ValuePtr Pattern;
};

// Whether the current column is null equals the boolean Val.
struct IsNull final : Filter {
  explicit IsNull(value::ValuePtr val) : Val(std::move(val)) {}
  value::ValuePtr Val;
};

// Filters of the current column against the list value List; the tag keeps
// the kinds apart.
template <class Tag>
struct ListFilter final : Filter {
  explicit ListFilter(value::ValuePtr list) : List(std::move(list)) {}
  value::ValuePtr List;
};

// The current column equals one element of List.
using In = ListFilter<struct InTag>;
// The current column equals no element of List.
using NotIn = ListFilter<struct NotInTag>;
// The current list column contains every element of List.
using Includes = ListFilter<struct IncludesTag>;
// The current list column shares no element with List.
using Excludes = ListFilter<struct ExcludesTag>;

// Over a to-many relation: related rows that match Filter exist, or their
// number compares by Count.
struct Exist final : filter::Filter {
  Exist(std::shared_ptr<const Cmp> count, FilterPtr filter) : Count(std::move(count)), Filter(std::move(filter)) {}
  std::shared_ptr<const Cmp> Count;
  FilterPtr Filter;
};

// Join condition: a column of the related row equals a column of the parent
// row.
struct ColumnEq final : Filter {
  ColumnEq(erm::ColumnPtr column, erm::ColumnPtr parent_column)
      : Column(std::move(column)), ParentColumn(std::move(parent_column)) {}
  erm::ColumnPtr Column;
  erm::ColumnPtr ParentColumn;
};

// The full-text search matches with a relevance of at least Threshold.
struct FullTextSearchFilter final : Filter {
  FullTextSearchFilter(std::shared_ptr<const search::FullTextSearch> search_field, value::ValuePtr threshold)
      : SearchField(std::move(search_field)), Threshold(std::move(threshold)) {}
  std::shared_ptr<const search::FullTextSearch> SearchField;
  value::ValuePtr Threshold;
};

}  // namespace tessaro::filter
