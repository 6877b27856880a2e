// Reading rows for a selection: the row search with its clauses, grouping,
// distinct rows, aggregates, and the values of the selected fields
// (relations, embedded objects, search metadata), plus the rows of insert
// payloads and the results of mutations.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "core/engine/dummy/internal/internal.h"
#include "core/execution/graph/as.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/node.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/literal/literal.h"
#include "lib/base/exit.h"
#include "lib/base/number.h"
#include "lib/base/value_json.h"

namespace tessaro::dummy {

namespace {

constexpr std::string_view kPartition = "_partition";

bool IsAggregate(const gql::FieldSelect& f) { return dynamic_cast<const node::Aggregate*>(f.Source.get()) != nullptr; }
bool IsResolver(const gql::FieldSelect& f) { return dynamic_cast<const node::Resolver*>(f.Source.get()) != nullptr; }

// Writes the text that stands for a value when rows are compared by content,
// as the database compares them: equal values give equal texts, different
// ones different texts. Numbers compare by value, whether a Float or kept
// as text (0 and -0 are one value, NaN is one value), timestamps by instant.
void AppendContent(std::string* out, const base::Value& v) {
  *out += base::IsJSONNumber(v) ? "number" : v.TypeName();
  *out += ':';
  switch (v.kind()) {
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kNumber:
      *out += base::NumberKey(v);
      break;
    case base::Value::Kind::kTimestamp:
      *out += base::Timestamp{v.timestamp_value().time, 0}.RFC3339Nano();
      break;
    case base::Value::Kind::kList:
      *out += std::to_string(v.list()->size()) + "[";
      for (const base::Value& e : *v.list()) {
        AppendContent(out, e);
        *out += ',';
      }
      break;
    case base::Value::Kind::kObject: {
      std::vector<const base::Object::Entry*> entries;
      for (const auto& e : *v.object()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      *out += std::to_string(entries.size()) + "{";
      for (const auto* e : entries) {
        *out += std::to_string(e->first.size()) + ":" + e->first;
        AppendContent(out, e->second);
        *out += ',';
      }
      break;
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove: {
      base::Result<std::string> json = base::ToJSON(v);
      std::string text = json.ok() ? *json : base::Sprintf("%v", v);
      *out += std::to_string(text.size()) + ":" + text;
    }
  }
}

std::string ContentText(const base::Value& v) {
  std::string out;
  AppendContent(&out, v);
  return out;
}

// The value a selected field has in a stored row: the column's entry for a
// column, the entry under the field's name otherwise.
const base::Value& StoredValue(const store::Row& row, const gql::FieldSelect& f) {
  if (auto* col = dynamic_cast<const erm::Column*>(f.Source.get())) return store::FieldOf(row, col->Name);
  return store::FieldOf(row, f.Name);
}

base::Result<std::optional<int32_t>> IntClause(const request::Context& ctx, const value::ValuePtr& node) {
  base::Result<int32_t> n = graph::As<int32_t>(ctx, node);
  if (!n.ok()) {
    if (n.error() == graph::ErrMissing()) return std::optional<int32_t>();
    return n.error();
  }
  return std::optional<int32_t>(*n);
}

// Whether exact equality of such a value with a stored one (ExactEqual) is
// the equality of their keys in a unique index: values of the kinds whose
// key text is their identity. Floats are not (0 and -0 are equal), nor are
// containers, nor null (it is no key).
bool IndexedAlike(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kString:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
      return true;
    case base::Value::Kind::kNull:
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      return false;
  }
  return false;
}

std::string ScalarName(const value::DataTypePtr& type) {
  auto* s = dynamic_cast<const value::Scalar*>(type.get());
  return s == nullptr ? "" : s->Name();
}

// The values of the aggregated column that are of `T`, nulls and other
// kinds left out.
template <class T>
std::vector<T> ValuesOf(const std::vector<store::Row>& rows, const std::string& column) {
  std::vector<T> out;
  for (const store::Row& r : rows) {
    const base::Value& v = store::FieldOf(r, column);
    if (graph::Kind<T>::Is(v)) out.push_back(graph::Kind<T>::Get(v));
  }
  return out;
}

// Sums and averages are computed as the database computes them: integers in
// a wider type (Int in 64 bits, Int64 exactly), so only the total decides
// whether the result fits, and their averages in decimal; floats in row
// order.
using Wide = __int128;

// The exact sum of integer values.
template <class T>
Wide WideSum(const std::vector<T>& values) {
  Wide sum = 0;
  for (T v : values) sum += v;
  return sum;
}

// An exact Int64 total as the database hands it over: an Int64 when it fits,
// else its decimal text, which an Int64 result cannot represent (a double
// next to the range's ends could round back into it).
base::Value Int64Total(Wide sum) {
  if (sum >= std::numeric_limits<int64_t>::min() && sum <= std::numeric_limits<int64_t>::max()) {
    return base::Value(static_cast<int64_t>(sum));
  }
  using U = unsigned __int128;
  U magnitude = sum < 0 ? -static_cast<U>(sum) : static_cast<U>(sum);
  std::string digits;
  for (; magnitude != 0; magnitude /= 10) digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
  return base::Value(sum < 0 ? "-" + digits : digits);
}

// The average of integers as the database computes it: the exact sum divided
// by the count in decimal, rounded half away from zero to the scale its
// division picks (at least 16 significant digits: 16 less four per base-10000
// digit of the quotient's estimated weight, never below 0), then read as the
// nearest double, as the response reads the database's number. For n > 0 and
// n < 10^4, which the row cap ensures, every product below fits.
double IntegerMean(Wide sum, int64_t n) {
  using U = unsigned __int128;
  const bool negative = sum < 0;
  const U magnitude = negative ? -static_cast<U>(sum) : static_cast<U>(sum);
  // The weight and first digit of a number in base 10000.
  auto weightOf = [](U v, int* weight, U* first) {
    *weight = 0;
    *first = v;
    while (*first >= 10000) {
      *first /= 10000;
      ++*weight;
    }
  };
  int w1, w2;
  U d1, d2;
  weightOf(magnitude, &w1, &d1);
  weightOf(static_cast<U>(n), &w2, &d2);
  int qweight = w1 - w2;
  if (d1 <= d2) --qweight;
  const int scale = std::max(16 - 4 * qweight, 0);
  U scaled = magnitude;
  for (int i = 0; i < scale; ++i) scaled *= 10;
  U q = scaled / static_cast<U>(n);
  if (2 * (scaled % static_cast<U>(n)) >= static_cast<U>(n)) ++q;
  std::string digits;
  for (U v = q; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, scale + 1 - digits.size(), '0');
  digits.insert(digits.size() - scale, ".");
  double out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return negative ? -out : out;
}

template <class T>
base::Value ExtremeOf(const std::vector<store::Row>& rows, const std::string& column, bool max) {
  const base::Value* best = nullptr;
  for (const store::Row& r : rows) {
    const base::Value& v = store::FieldOf(r, column);
    if (!graph::Kind<T>::Is(v)) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    const T& a = graph::Kind<T>::Get(v);
    const T& b = graph::Kind<T>::Get(*best);
    bool better;
    if constexpr (std::is_same_v<T, base::Timestamp>) {
      better = max ? a.time > b.time : a.time < b.time;
    } else {
      better = max ? b < a : a < b;
    }
    if (better) best = &v;
  }
  return best == nullptr ? base::Value() : *best;
}

}  // namespace

std::vector<store::Row> Distinct(const std::vector<store::Row>& rows, const gql::SelectionSet& selection) {
  std::vector<store::Row> out;
  absl::flat_hash_set<std::string> seen;
  for (const store::Row& row : rows) {
    std::string text;
    for (const std::shared_ptr<gql::FieldSelect>& f : selection.Fields) {
      std::string part = row == nullptr ? "" : ContentText(StoredValue(row, *f));
      text += std::to_string(f->Alias.size()) + ":" + f->Alias + std::to_string(part.size()) + ":" + part;
    }
    if (seen.insert(std::move(text)).second) out.push_back(row);
  }
  return out;
}

base::Result<Partitions> PartitionRows(const request::Context& ctx, const std::vector<store::Row>& rows,
                                       const gql::SelectionSet& selection) {
  Partitions out;
  auto others = std::make_shared<gql::SelectionSet>();
  for (const std::shared_ptr<gql::FieldSelect>& f : selection.Fields) {
    if (IsAggregate(*f)) {
      out.has_aggregates = true;
    } else {
      out.has_others = true;
      others->Add(f);
    }
  }
  if (!out.has_aggregates || !out.has_others) {
    out.groups.push_back(rows);
    return out;
  }
  std::map<std::string, size_t> index;
  for (const store::Row& row : rows) {
    BASE_ASSIGN_OR_RETURN(base::Value key, EvalFieldsFn(ctx, row, *others));
    std::string text = ContentText(key);
    auto [it, added] = index.emplace(text, out.groups.size());
    if (added) out.groups.emplace_back();
    out.groups[it->second].push_back(row);
  }
  return out;
}

base::Result<std::vector<store::Row>> FindRows(const request::Context& ctx, const node::Select& select) {
  const gql::SelectionSet& selection = *select.SelectionSet;
  store::Pinned pinned;
  BASE_ASSIGN_OR_RETURN(store::FilterFunc where, ToFilterFunc(ctx, select.Where, &pinned));
  store::Txn* txn = TxnOf(ctx);
  if (txn == nullptr) base::BrokenInvariant("rows of %s read outside a store transaction", selection.TypeName);
  // A read that pins a whole unique key (a get by key, a to-one relation)
  // finds its row through the key's index instead of testing every row.
  std::erase_if(pinned, [](const auto& p) { return !IndexedAlike(p.second); });
  std::vector<store::Row> rows =
      pinned.empty() ? txn->Load(selection.TypeName, where) : txn->LoadPinned(selection.TypeName, pinned, where);
  if (select.Distinct) rows = Distinct(rows, selection);
  BASE_ASSIGN_OR_RETURN(Partitions parts, PartitionRows(ctx, rows, selection));
  if (parts.has_aggregates) {
    BASE_ASSIGN_OR_RETURN(store::FilterFunc having, ToFilterFunc(ctx, select.Having));
    rows.clear();
    for (const std::vector<store::Row>& group : parts.groups) {
      if (group.empty()) continue;
      // A copy of the group's first row carries the group; the stored row
      // stays as it is.
      auto rep = std::make_shared<base::Object>(*group.front());
      base::List members(group.size());
      for (size_t i = 0; i < group.size(); ++i) members[i] = base::Value(group[i]);
      rep->Set(std::string(kPartition), base::Value(std::move(members)));
      if (having(rep)) rows.push_back(std::move(rep));
    }
    // Aggregates alone over no rows still answer one object.
    if (rows.empty() && !parts.has_others) rows.push_back(std::make_shared<base::Object>());
  }
  if (select.OrderBy.has_value() && !select.OrderBy->empty()) {
    BASE_RETURN_IF_ERROR(SortRowsByOrder(ctx, *select.OrderBy, rows));
  }
  BASE_ASSIGN_OR_RETURN(std::optional<int32_t> offset, IntClause(ctx, select.Offset));
  BASE_ASSIGN_OR_RETURN(std::optional<int32_t> limit, IntClause(ctx, select.Limit));
  // As the database answers the same request.
  if (offset && *offset < 0) return base::New("OFFSET must not be negative");
  if (limit && *limit < 0) return base::New("LIMIT must not be negative");
  if (offset && *offset > 0) rows.erase(rows.begin(), rows.begin() + std::min<size_t>(*offset, rows.size()));
  if (limit) {
    if (static_cast<size_t>(*limit) < rows.size()) rows.resize(*limit);
  }
  return rows;
}

base::Result<base::Value> EvalFieldsFn(const request::Context& ctx, const store::Row& row,
                                       const gql::SelectionSet& selection) {
  if (selection.Fields.empty()) return base::Value(row);
  auto out = std::make_shared<base::Object>();
  for (const std::shared_ptr<gql::FieldSelect>& f : selection.Fields) {
    // The resolver batch fills these in later.
    if (IsResolver(*f)) continue;
    base::Result<base::Value> v = EvalField(ctx, row, f->Source);
    if (!v.ok()) return graphql::ListAsError(ev::Annotate(v.error(), {ev::Path({f->Alias})}));
    out->Set(f->Alias, std::move(v).value());
  }
  return base::Value(std::move(out));
}

base::Result<base::Value> EvalSelect(const request::Context& ctx, const node::Select& select) {
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> rows, FindRows(ctx, select));
  base::List objects;
  const StopCheck stop(ctx);
  for (const store::Row& row : rows) {
    BASE_RETURN_IF_ERROR(stop.Stopped());
    BASE_ASSIGN_OR_RETURN(base::Value v, EvalFieldsFn(ctx, row, *select.SelectionSet));
    objects.push_back(std::move(v));
  }
  if (select.SelectionSet->Mode == gql::ModeList) return base::Value(std::move(objects));
  if (objects.empty()) return base::Value();
  if (objects.size() == 1) return objects[0];
  return base::Errorf("expect SELECT to return a single row, but got %v", base::Value(std::move(objects)));
}

base::Result<base::Value> EvalEmbed(const request::Context& ctx, const node::Embed& embed) {
  const base::Value& v = store::FieldOf(CurrentRow(ctx), embed.Column->Name);
  if (v.is_null()) return base::Value();
  const gql::SelectionSet& selection = *embed.SelectionSet;
  if (selection.Mode == gql::ModeList) {
    if (!v.is_list()) return base::Errorf("expect embedded field to return an array, but got %T %v", v, v);
    base::List out;
    for (const base::Value& e : *v.list()) {
      if (!e.is_object()) return base::Errorf("expect embedded field to have an array of objects, but got %T %v", e, e);
      BASE_ASSIGN_OR_RETURN(base::Value o, EvalFieldsFn(ctx, e.object(), selection));
      out.push_back(std::move(o));
    }
    return base::Value(std::move(out));
  }
  if (!v.is_object()) return base::Errorf("expect embedded field to have a single object, but got %T %v", v, v);
  return EvalFieldsFn(ctx, v.object(), selection);
}

base::Result<base::Value> EvalMetadata(const request::Context& ctx, const node::Metadata& md) {
  auto out = std::make_shared<base::Object>();
  for (const std::shared_ptr<gql::FieldSelect>& f : md.SelectionSet->Fields) {
    if (f->Name != "distance") return base::Errorf("unhandled metadata field %s", f->Name);
    if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(f->Source.get())) {
      BASE_ASSIGN_OR_RETURN(base::Value d, ComputeVectorDistance(ctx, *vs));
      out->Set(f->Alias, std::move(d));
    }
  }
  return base::Value(std::move(out));
}

base::Result<base::Value> EvalAggregate(const request::Context& ctx, const std::vector<store::Row>& rows,
                                        const node::Aggregate& agg) {
  const std::string& fn = agg.Function;
  if (fn != aggregate::Count && fn != aggregate::Sum && fn != aggregate::Avg && fn != aggregate::Min &&
      fn != aggregate::Max) {
    return base::Errorf("unhandled aggregate function %s", fn);
  }
  if (fn == aggregate::Count && agg.Of == nullptr) return base::Value(static_cast<int32_t>(rows.size()));
  if (agg.Of == nullptr) return base::Errorf("unhandled aggregate function %s", fn);
  const std::string& column = agg.Of->Name;
  // Distinct values of the column; null is no value, as in SQL.
  std::vector<store::Row> reduced = rows;
  if (agg.Distinct && fn != aggregate::Min && fn != aggregate::Max) {
    auto only = std::make_shared<gql::SelectionSet>();
    auto f = std::make_shared<gql::FieldSelect>();
    f->Alias = f->Name = column;
    f->Source = agg.Of;
    only->Add(f);
    reduced = Distinct(rows, *only);
  }
  std::erase_if(reduced, [&](const store::Row& r) { return store::FieldOf(r, column).is_null(); });
  if (fn == aggregate::Count) return base::Value(static_cast<int32_t>(reduced.size()));

  const std::string type = ScalarName(agg.Of->DataType);
  if (fn == aggregate::Sum || fn == aggregate::Avg) {
    const bool sum = fn == aggregate::Sum;
    if (type == "Int" || type == "Int64") {
      Wide total;
      size_t n;
      if (type == "Int") {
        std::vector<int32_t> values = ValuesOf<int32_t>(reduced, column);
        total = WideSum(values);
        n = values.size();
      } else {
        std::vector<int64_t> values = ValuesOf<int64_t>(reduced, column);
        total = WideSum(values);
        n = values.size();
      }
      if (n == 0) return base::Value();
      if (!sum) return base::Value(IntegerMean(total, static_cast<int64_t>(n)));
      // The total of Int values is a 64-bit integer, as the database's
      // bigint sum; an Int result that it does not fit is refused when the
      // response is shaped.
      if (type == "Int64") return Int64Total(total);
      if (total >= std::numeric_limits<int32_t>::min() && total <= std::numeric_limits<int32_t>::max()) {
        return base::Value(static_cast<int32_t>(total));
      }
      return base::Value(static_cast<int64_t>(total));
    }
    if (type == "Float") {
      std::vector<double> values = ValuesOf<double>(reduced, column);
      if (values.empty()) return base::Value();
      double total = 0;
      for (double v : values) total += v;
      return base::Value(sum ? total : total / static_cast<double>(values.size()));
    }
    return base::Errorf(sum ? "unexpected data type for sum %v" : "unexpected data type for avg %v",
                        *agg.Of->DataType);
  }
  const bool max = fn == aggregate::Max;
  if (type == "Int") return ExtremeOf<int32_t>(reduced, column, max);
  if (type == "Int64") return ExtremeOf<int64_t>(reduced, column, max);
  if (type == "Float") return ExtremeOf<double>(reduced, column, max);
  if (type == "Date") return ExtremeOf<base::Date>(reduced, column, max);
  if (type == "Timestamp") return ExtremeOf<base::Timestamp>(reduced, column, max);
  return base::Errorf(max ? "unexpected data type for max %v" : "unexpected data type for min %v", *agg.Of->DataType);
}

base::Result<base::Value> EvalMutation(const request::Context& ctx, const std::vector<store::Row>& rows,
                                       const gql::SelectionSet& selection) {
  switch (selection.Mode) {
    case gql::ModeList: {
      base::List out;
      const StopCheck stop(ctx);
      for (const store::Row& row : rows) {
        BASE_RETURN_IF_ERROR(stop.Stopped());
        BASE_ASSIGN_OR_RETURN(base::Value v, EvalFieldsFn(ctx, row, selection));
        out.push_back(std::move(v));
      }
      return base::Value(std::move(out));
    }
    case gql::ModeCount:
      return base::Value(static_cast<int32_t>(rows.size()));
    case gql::ModeSingle:
      if (rows.empty()) return base::Value();
      if (rows.size() == 1) return EvalFieldsFn(ctx, rows[0], selection);
      return base::Errorf("unexpected parent length: %d", rows.size());
  }
  return base::Errorf("unexpected gql.SelectionSet mode: %v", static_cast<int>(selection.Mode));
}

base::Result<store::Row> ToRow(const request::Context& ctx, const base::Value& value, const data::TableUpdate& updates) {
  BASE_ASSIGN_OR_RETURN(graph::ObjectRef obj, graph::Cast<graph::ObjectRef>(value));
  BASE_ASSIGN_OR_RETURN(UpdateRowFunc fn, ToUpdateRowFunc(ctx, updates));
  // The payload's object may be a literal's: the row is a copy.
  store::Row row = store::Clone(obj);
  BASE_RETURN_IF_ERROR(fn(ctx, *row));
  return row;
}

base::Result<std::vector<store::Row>> ToRows(const request::Context& ctx, const data::Data& d) {
  // A date or time that a row literal computes for a column is refused
  // beyond the years it can be written out in, as the SQL engine refuses it
  // when it binds it: before any row is stored. (Computations are nodes of
  // the literals; the planner binds the same ones.)
  auto check = [&ctx, &d](const value::ValuePtr& literal) -> base::Error {
    data::Data row(std::make_shared<const data::ColumnSet>(data::ColumnSet{d.Set->Columns, literal}), d.Updates);
    for (const erm::ColumnPtr& c : row.Set->Columns) {
      value::ValuePtr v = row.ColumnValue(*c);
      value::ValuePtr checked = graphtime::ForField(v, c->Name);
      if (checked == v) continue;
      graph::RunResult r = checked->Run(ctx);
      if (!r.ok() && r.error() != graph::ErrMissing()) return r.error();
    }
    return base::Error();
  };
  const StopCheck stop(ctx);
  if (std::dynamic_pointer_cast<const valueliteral::Object>(d.Set->Val) != nullptr) {
    BASE_RETURN_IF_ERROR(check(d.Set->Val));
  } else if (auto rows = std::dynamic_pointer_cast<const valueliteral::List>(d.Set->Val)) {
    for (const value::ValuePtr& e : rows->Elements) {
      BASE_RETURN_IF_ERROR(stop.Stopped());
      if (std::dynamic_pointer_cast<const valueliteral::Object>(e) != nullptr) BASE_RETURN_IF_ERROR(check(e));
    }
  }
  value::DataTypePtr type = d.DataType();
  std::vector<store::Row> rows;
  if (dynamic_cast<const value::List*>(type.get()) != nullptr) {
    BASE_ASSIGN_OR_RETURN(graph::ListRef list, graph::As<graph::ListRef>(ctx, d.Set->Val));
    for (const base::Value& e : *list) {
      BASE_RETURN_IF_ERROR(stop.Stopped());
      BASE_ASSIGN_OR_RETURN(store::Row row, ToRow(ctx, e, d.Updates));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  if (dynamic_cast<const value::Object*>(type.get()) != nullptr) {
    graph::RunResult v = d.Set->Val->Run(ctx);
    if (!v.ok()) return v.error();
    BASE_ASSIGN_OR_RETURN(store::Row row, ToRow(ctx, *v, d.Updates));
    rows.push_back(std::move(row));
    return rows;
  }
  if (type == nullptr) return base::New("unexpected data.Data <nil> <nil>");
  return base::Errorf("unexpected data.Data %T %#v", *type, *type);
}

store::FilterFunc OneOfMatchedRows(const std::vector<store::Row>& matched) {
  // Reads hand out the stored rows themselves, so the matched rows are
  // found again by identity.
  auto set = std::make_shared<absl::flat_hash_set<const base::Object*>>();
  for (const store::Row& r : matched) set->insert(r.get());
  return [set](const store::Row& r) { return set->contains(r.get()); };
}

}  // namespace tessaro::dummy
