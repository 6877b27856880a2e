#pragma once

// Field sources and row-selection clauses of the operation tree: reads,
// mutations, embedded objects, search metadata, custom resolvers, aggregates
// and __typename. They carry no behaviour beyond the small operations below;
// the SQL planner and the in-memory executor give them their meaning.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation/node/aggregate/aggregate.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/order/order.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/value.h"
#include "core/schema/migrate/erm/erm.h"

namespace tessaro::node {

// The row selection of Select, Update and Delete, applied in the order
// filter, grouping, ordering, limit, offset.
struct Clauses {
  filter::FilterPtr Where;
  // The ordering keys, most significant first; an empty list is still a list.
  std::optional<std::vector<order::Order>> OrderBy;
  value::ValuePtr Limit;
  value::ValuePtr Offset;
  // The grouping columns.
  std::vector<erm::ColumnPtr> Columns;
  // Group the rows by Columns (set when aggregates are selected beside plain
  // columns); Having applies only then.
  bool ShouldGroupBy = false;
  filter::FilterPtr Having;
  // Distinct rows (list selections).
  bool Distinct = false;

  // A filter, an order list (even an empty one) or a limit; an offset alone
  // does not count.
  bool HasLookup() const { return Where != nullptr || OrderBy.has_value() || Limit != nullptr; }
};

// A source that carries a selection set of its own (Go's embedding of it).
struct SelectionBase : gql::FieldSource {
  std::shared_ptr<gql::SelectionSet> SelectionSet = std::make_shared<gql::SelectionSet>();

  void Add(std::shared_ptr<gql::FieldSelect> field) { SelectionSet->Add(std::move(field)); }
  value::DataTypePtr DataType() const { return SelectionSet->DataType(); }
  std::shared_ptr<gql::SelectionSet> Nested() const override { return SelectionSet; }
};

// A read of rows of one table: a root query field or a relation. In
// ModeSingle one row as one JSON object (null when none), in ModeList an
// array of the rows (empty when none).
struct Select final : SelectionBase, Clauses {
  erm::TablePtr From;
};

// An insert of one row or of many rows.
struct Insert final : SelectionBase {
  erm::TablePtr Into;
  std::shared_ptr<const data::Data> Values;
};

// One row of an upsert and what the conflict update sets.
struct UpsertData {
  std::shared_ptr<const data::Data> Value;
  data::TableUpdate Update;
};

// An insert of each row, updating the existing row when the OnConflict
// columns collide.
struct Upsert final : SelectionBase {
  erm::TablePtr Table;
  std::vector<UpsertData> Rows;
  std::vector<erm::ColumnPtr> OnConflict;
};

// An update of the rows that the clauses select.
struct Update final : SelectionBase, Clauses {
  erm::TablePtr Table;
  data::TableUpdate Set;
};

// A delete of the rows that the clauses select.
struct Delete final : SelectionBase, Clauses {
  erm::TablePtr From;
};

// A field whose type is an embedded (non-table) object stored in a column of
// the parent row.
struct Embed final : SelectionBase {
  erm::ColumnPtr Column;
};

// The _metadata field of a search result; its fields' sources are
// VectorSimilarity (distance) or FullTextSearch (relevance).
struct Metadata final : SelectionBase {};

// A field that a custom resolver supplies, with its argument values.
struct Resolver final : SelectionBase {
  std::shared_ptr<const valueliteral::Object> Args;
};

// An aggregate over the rows: Function applied to the column Of, or to the
// rows themselves without one; Distinct applies it to distinct values.
struct Aggregate final : gql::FieldSource {
  std::string Name;
  aggregate::Function Function;
  erm::ColumnPtr Of;
  bool Distinct = false;

  // COUNT: Int; AVG: Float; SUM, MIN, MAX: the type of Of. Another function
  // is a broken invariant.
  value::DataTypePtr DataType() const;
  std::shared_ptr<gql::SelectionSet> Nested() const override { return nullptr; }
};

// The __typename field: its value is the text Type.
struct TypeName final : gql::FieldSource {
  std::string Name;
  std::string Type;

  // String.
  value::DataTypePtr DataType() const;
  std::shared_ptr<gql::SelectionSet> Nested() const override { return nullptr; }
};

}  // namespace tessaro::node
