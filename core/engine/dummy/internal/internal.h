#pragma once

// The pieces of the in-memory executor that turn the operation tree's
// conditions, ordering keys and column updates into functions over stored
// rows, and the evaluation context they read. The executor (engine, run graph,
// row search, selections, aggregates, mutations) builds on these.
//
// Building runs every value node once (per read, per sort, per update);
// the built functions then run per row and never run a value node again.
// Problems met while building end the root field (an error); problems met
// while matching or comparing rows are reported through the operation's
// reporter, and the row gets a fixed fallback result.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/dummy/store/store.h"
#include "core/engineapi/request/cancel.h"
#include "core/engineapi/request/context.h"
#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/order/order.h"
#include "lib/base/value.h"

namespace tessaro::dummy {

// ---- the evaluation context ----

// Takes the options of one GraphQL error and adds it to the operation's
// errors; the operation still returns its data.
using Reporter = ev::Reporter;

[[nodiscard]] request::Context WithReporter(const request::Context& ctx, Reporter r);
// Reports one message through the context's reporter; a context without one
// is a broken invariant (the executor attaches it before anything runs).
void Report(const request::Context& ctx, std::string message);
[[nodiscard]] request::Context WithTxn(const request::Context& ctx, store::Txn* txn);
// The current store transaction; null outside one.
store::Txn* TxnOf(const request::Context& ctx);
// The row whose fields are being evaluated: the parent row of relation reads,
// embedded fields, relation filters and vector distances.
[[nodiscard]] request::Context WithRow(const request::Context& ctx, store::Row row);
// The current row; null when there is none.
store::Row CurrentRow(const request::Context& ctx);

// The value of one field of a row, with the row current while it computes:
// a column's entry (null when absent), an aggregate over the row's group, a
// relation read, an embedded object, __typename, _metadata, a vector
// distance; any other source is "unexpected gql.FieldSource: %T %v".
base::Result<base::Value> EvalField(const request::Context& ctx, const store::Row& row,
                                    const gql::FieldSourcePtr& source);

// Whether the caller still waits, asked between rows: a run whose caller
// left or passed its deadline stops at its next row with the stop as its
// error, so its transaction is dropped (request::Cancellation::Stopped).
class StopCheck {
 public:
  explicit StopCheck(const request::Context& ctx) : cancel_(request::CancellationOf(ctx)) {}
  base::Error Stopped() const { return cancel_ == nullptr ? base::Error() : cancel_->Stopped(); }

 private:
  const request::Cancellation* cancel_;
};

// ---- reading rows for a selection ----

// The rows of a read in the current transaction: filter, distinct rows,
// groups (a group row carries its rows under "_partition"), having,
// ordering, offset and limit.
base::Result<std::vector<store::Row>> FindRows(const request::Context& ctx, const node::Select& select);
// The first row of each distinct content of the selected fields.
std::vector<store::Row> Distinct(const std::vector<store::Row>& rows, const gql::SelectionSet& selection);
struct Partitions {
  std::vector<std::vector<store::Row>> groups;
  bool has_aggregates = false;
  bool has_others = false;
};
// With aggregates beside other fields, the rows grouped by the values of the
// other fields (groups in order of their first rows); otherwise one group.
base::Result<Partitions> PartitionRows(const request::Context& ctx, const std::vector<store::Row>& rows,
                                       const gql::SelectionSet& selection);
// The selected fields of a row as an object (the row itself for a selection
// without fields); a failing field's alias goes in front of its error's path.
base::Result<base::Value> EvalFieldsFn(const request::Context& ctx, const store::Row& row,
                                       const gql::SelectionSet& selection);
base::Result<base::Value> EvalSelect(const request::Context& ctx, const node::Select& select);
base::Result<base::Value> EvalEmbed(const request::Context& ctx, const node::Embed& embed);
base::Result<base::Value> EvalMetadata(const request::Context& ctx, const node::Metadata& md);
// COUNT, SUM, AVG, MIN and MAX as SQL computes them: nulls are no values,
// SUM, AVG, MIN and MAX of no values are null, COUNT DISTINCT counts values.
base::Result<base::Value> EvalAggregate(const request::Context& ctx, const std::vector<store::Row>& rows,
                                        const node::Aggregate& agg);
// A mutation's answer by the selection's mode: objects, one object, or the
// number of rows.
base::Result<base::Value> EvalMutation(const request::Context& ctx, const std::vector<store::Row>& rows,
                                       const gql::SelectionSet& selection);
// The rows of an insert payload: its value (one object or a list of them),
// each completed by the payload's own column updates.
base::Result<std::vector<store::Row>> ToRows(const request::Context& ctx, const data::Data& d);
base::Result<store::Row> ToRow(const request::Context& ctx, const base::Value& value, const data::TableUpdate& updates);
// Holds for the rows a read found.
store::FilterFunc OneOfMatchedRows(const std::vector<store::Row>& matched);

// ---- values ----

// Same kind and equal content: numbers of one kind by value, timestamps by
// instant, lists element by element, objects key by key. An Int 1, an Int64 1
// and a Float 1 are three different values.
bool ExactEqual(const base::Value& a, const base::Value& b);

// ---- filters ----

using MatchFunc = std::function<bool(const base::Value&)>;

// The predicate of a condition: every row for none, for a condition that
// builds to nothing, and for one that rests on a variable the request did not
// give; any other build error is returned. With `pinned`, also the values
// the condition pins by field (`field = value` conditions and join
// conditions, alone or in the outermost And): every row for which the
// predicate holds has exactly those values.
base::Result<store::FilterFunc> ToFilterFunc(const request::Context& ctx, const filter::FilterPtr& f,
                                             store::Pinned* pinned = nullptr);
bool MatchEverything(const store::Row&);
// One node: a predicate on the current value, nothing (no condition), or an
// error (graph::ErrMissing() for an absent variable).
base::Result<std::optional<MatchFunc>> ToMatchFunc(const request::Context& ctx, const filter::FilterPtr& f);

// ---- ordering ----

// Orders two values under a data type: -1, 0 or 1; nulls after all values.
// Values of another kind and types without an order are reported.
int CompareByDataType(const request::Context& ctx, const value::DataTypePtr& type, const base::Value& a,
                      const base::Value& b);
// CompareByDataType for one data type, the type's comparison chosen once
// (for comparisons repeated over many rows).
using ValueComparator = std::function<int(const request::Context&, const base::Value&, const base::Value&)>;
ValueComparator ComparatorOf(const value::DataTypePtr& type);

class OrderFunc {
 public:
  virtual ~OrderFunc() = default;
  virtual int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b) const = 0;
};
using OrderFuncPtr = std::shared_ptr<const OrderFunc>;

base::Result<OrderFuncPtr> ToOrderSeq(const request::Context& ctx, const std::vector<order::Order>& orders);
base::Result<OrderFuncPtr> ToOrderFunc(const request::Context& ctx, const std::vector<gql::FieldSourcePtr>& path);
// Sorts the rows in place, stably, by the keys; a build error leaves them as
// they were.
base::Error SortRowsByOrder(const request::Context& ctx, const std::vector<order::Order>& orders,
                            std::vector<store::Row>& rows);
// A stable merge sort that needs nothing of `cmp` but an answer: an
// inconsistent comparison gives some order, never undefined behaviour.
void MergeSort(std::vector<store::Row>& rows, const std::function<int(const store::Row&, const store::Row&)>& cmp);

// ---- updates and vectors ----

// Changes a row in place.
using UpdateRowFunc = std::function<base::Error(const request::Context&, base::Object&)>;
// The new value of one column from its current value.
using ValueUpdateFunc = std::function<base::Result<base::Value>(const request::Context&, const base::Value&)>;

base::Result<store::UpdateFunc> ToUpdateFunc(const request::Context& ctx, std::string_view table,
                                             const data::TableUpdate& updates);
base::Result<UpdateRowFunc> ToUpdateRowFunc(const request::Context& ctx, const data::TableUpdate& updates);
base::Result<ValueUpdateFunc> ToColUpdateFunc(const request::Context& ctx, const data::ColumnUpdate& cu);
// `field` names the column in the refusal of a calendar step that leaves the
// years a Date or Timestamp is written out in.
base::Result<ValueUpdateFunc> ToTransformUpdateFunc(const request::Context& ctx, const data::TransformPtr& t,
                                                    std::string_view field);

base::Date AddDate(const base::Date& d, int64_t years, int64_t months, int64_t days);
base::Timestamp AddTime(const base::Timestamp& t, int64_t years, int64_t months, int64_t days, int64_t nanos);

// The node's value as a vector of floats (coerce::ToVector).
base::Result<std::vector<double>> RunAsVector(const request::Context& ctx, const value::ValuePtr& node);
// The distance of the current row's vector to the compared vector under the
// method; smaller is more similar.
base::Result<base::Value> ComputeVectorDistance(const request::Context& ctx, const operator_::VectorSimilarity& vs);
double L2Distance(const std::vector<double>& s, const std::vector<double>& c);
base::Result<double> CosineDistance(const std::vector<double>& s, const std::vector<double>& c);

// ---- printing the operation tree in messages ----

// %T: the kind's name ("*filter.Cmp", "*erm.Column"); %v and %#v: the kind
// and its content.
struct Shown {
  std::variant<const filter::Filter*, const gql::FieldSource*, const data::Transform*> node;
};
Shown Show(const filter::Filter* f);
Shown Show(const gql::FieldSource* s);
Shown Show(const data::Transform* t);
void GoFormat(base::Printer& p, const Shown& s, const base::FormatSpec& spec);
std::string GoTypeName(const Shown& s);

}  // namespace tessaro::dummy
