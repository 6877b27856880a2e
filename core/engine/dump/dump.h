#pragma once

// The data dump of one service: every row of every table, read through the
// service's own ad-hoc GraphQL path, written as one mutation document that
// inserts the rows again in one transaction (the file dump.gql).
//
//   base::Result<std::string> text = enginedump::Dump(schema, read);
//
// Reading: one query over every table in type-name order, each table in
// pages of kPageSize rows in primary-key order; a table whose page came back
// full is read on, page by page, until a page comes back short, so nothing
// is cut off.
//
// Writing: one "<singular>_insertMany(data: [...])" line per table that has
// rows, referenced tables before the tables that reference them (type name
// breaking ties). A cycle of references between tables is broken at a
// nullable reference: its columns are inserted as null and set afterwards by
// one aliased "<singular>_update(key: …, data: …)" per row. A cycle without a
// nullable reference cannot be replayed and fails naming its tables. A
// table's references to itself need no order: one insert statement checks
// them at its end.
//
// Literals are directive::ToValue's against the table's "<Type>_Data" input
// in the compact printed form: texts escaped as GraphQL strings (quotes,
// backslashes, every control character), enum fields bare, Int64 exact,
// floats in the shortest text that reads back as the same number.
//
// Nothing here locks: the caller holds the service's read lock around Dump,
// and `read` runs each query within it.

#include <functional>
#include <string>
#include <vector>

#include "core/engineapi/result/result.h"
#include "core/schema/compiler.h"
#include "core/schema/model/model.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::enginedump {

// Rows read per table and query.
inline constexpr int kPageSize = 10000;
// Embedded objects are selected down to this depth below the table (the
// table's own embedded fields are at depth 0).
inline constexpr int kMaxEmbedDepth = 10;

// Runs one read query as the administrator, no operation name, with
// `variables` (empty for the first query).
using ReadFunc = std::function<result::Result(const std::string& query, const base::Object& variables)>;

// The dump of the compiled schema's tables; empty when it has no table or
// every table is empty. No partial text comes with an error.
base::Result<std::string> Dump(const compiler::Schema& schema, const ReadFunc& read);

// ---- the pieces, for tests ----

// The selection of every stored field of `object`: columns by name, embedded
// objects as "name { … }" down to kMaxEmbedDepth, items joined by one space.
std::string SelectAll(const model::Model& m, const model::Object& object, int depth);

// One table in insert order.
struct Table {
  const model::Object* Object = nullptr;
  // References of this table that close a cycle: their columns are inserted
  // as null and set by updates after every insert.
  std::vector<const model::Field*> Deferred;
};
// Every table of the model, referenced tables first, type name breaking ties.
base::Result<std::vector<Table>> InsertOrder(const model::Model& m);

// The "orderBy" literal of the table's primary key: [{a: ASC}, {b: ASC}].
std::string KeyOrder(const model::Object& table);

}  // namespace tessaro::enginedump
