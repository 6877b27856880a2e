#pragma once

// Table and column descriptors of the data model, as the operation tree and
// the SQL planner use them.

#include <memory>
#include <string>
#include <vector>

#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/value.h"

namespace tessaro::erm {

// A column of the current row; also a field source (a leaf). Columns are
// matched everywhere by Name.
struct Column final : gql::FieldSource {
  static std::shared_ptr<const erm::Column> Make(std::string name, std::string column, std::string db_data_type,
                                                 value::SQLDataTypePtr data_type);

  // The GraphQL field name.
  std::string Name;
  // The SQL column name.
  std::string Column;
  // The declared PostgreSQL type text.
  std::string DBDataType;
  value::SQLDataTypePtr DataType;

  std::shared_ptr<gql::SelectionSet> Nested() const override { return nullptr; }
  // The SQL column name.
  std::string String() const { return Column; }
};

using ColumnPtr = std::shared_ptr<const erm::Column>;

struct Table {
  // The SQL name of the table (the planner adds the schema).
  std::string Name;
  // The SQL of a view-backed type; empty for a real table.
  std::string RawSQL;
  // The primary-key columns, in key order.
  std::vector<ColumnPtr> PKColumns;
};

using TablePtr = std::shared_ptr<const Table>;

}  // namespace tessaro::erm
