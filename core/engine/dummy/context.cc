// The evaluation context of the in-memory engine, value equality and the
// value of one field of a row.

#include "core/engine/dummy/internal/internal.h"
#include "core/operation/node/node.h"
#include "lib/base/exit.h"
#include "lib/base/number.h"

namespace tessaro::dummy {

namespace {

// Each key is typed by what it holds, so a lookup gives a pointer of that type. The three entries
// are independent: setting a row leaves the reporter and the transaction in place.
constexpr request::ContextKey<Reporter> kReporterKey;
constexpr request::ContextKey<store::Txn> kTxnKey;
constexpr request::ContextKey<base::Object> kRowKey;

}  // namespace

request::Context WithReporter(const request::Context& ctx, Reporter r) {
  return ctx.With(kReporterKey, std::make_shared<Reporter>(std::move(r)));
}

// The message is an argument of a %s format and never the format itself, so a percent sign inside
// it is printed as it stands.
void Report(const request::Context& ctx, std::string message) {
  Reporter* r = ctx.Get(kReporterKey);
  if (r == nullptr) base::BrokenInvariant("in-memory evaluation without an error reporter: %s", message);
  (*r)({ev::Message("%s", message)});
}

// The aliasing constructor joins an empty owner to the raw pointer, so dropping the context never
// deletes the transaction. The caller must keep txn alive for as long as a context made from this
// one may be used.
request::Context WithTxn(const request::Context& ctx, store::Txn* txn) {
  // The transaction belongs to the run that sets it; the context only points to it.
  return ctx.With(kTxnKey, std::shared_ptr<store::Txn>(std::shared_ptr<store::Txn>(), txn));
}

store::Txn* TxnOf(const request::Context& ctx) { return ctx.Get(kTxnKey); }

request::Context WithRow(const request::Context& ctx, store::Row row) { return ctx.With(kRowKey, std::move(row)); }

store::Row CurrentRow(const request::Context& ctx) { return ctx.GetShared(kRowKey); }

base::Result<base::Value> EvalField(const request::Context& outer, const store::Row& row,
                                    const gql::FieldSourcePtr& source) {
  // Columns and type names read nothing through the context: no entry for
  // the row, which filters would otherwise make for every row they test.
  if (auto* col = dynamic_cast<const erm::Column*>(source.get())) return store::FieldOf(row, col->Name);
  if (auto* tn = dynamic_cast<const node::TypeName*>(source.get())) return base::Value(tn->Type);
  // The sources below may evaluate nodes of their own that ask for the current row. They get a
  // derived context, so CurrentRow finds this row there, while outer still holds the row of the
  // enclosing evaluation.
  request::Context ctx = WithRow(outer, row);
  if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(source.get())) return ComputeVectorDistance(ctx, *vs);
  if (auto* agg = dynamic_cast<const node::Aggregate*>(source.get())) {
    // The rows an aggregate runs over travel in the row itself, under _partition. A null there
    // leaves the list empty, and the aggregate is evaluated over no rows; a value that is neither
    // a list nor null is an error.
    const base::Value& part = store::FieldOf(row, "_partition");
    std::vector<store::Row> rows;
    if (part.is_list()) {
      for (const base::Value& r : *part.list()) {
        if (!r.is_object()) return base::Errorf("unexpected type for partitionKey: %T %v", part, part);
        rows.push_back(r.object());
      }
    } else if (!part.is_null()) {
      return base::Errorf("unexpected type for partitionKey: %T %v", part, part);
    }
    return EvalAggregate(ctx, rows, *agg);
  }
  if (auto* sel = dynamic_cast<const node::Select*>(source.get())) return EvalSelect(ctx, *sel);
  if (auto* embed = dynamic_cast<const node::Embed*>(source.get())) return EvalEmbed(ctx, *embed);
  if (auto* md = dynamic_cast<const node::Metadata*>(source.get())) return EvalMetadata(ctx, *md);
  return base::Errorf("unexpected gql.FieldSource: %T %v", Show(source.get()), Show(source.get()));
}

bool ExactEqual(const base::Value& a, const base::Value& b) {
  // A number kept as text and a Float are one number when they denote it.
  if ((a.is_number() || b.is_number()) && base::IsJSONNumber(a) && base::IsJSONNumber(b)) {
    return base::CompareNumbers(a, b) == 0;
  }
  // Past the number check nothing is converted, so different kinds are never equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case base::Value::Kind::kTimestamp:
      // Only the time decides; whatever else the timestamp value carries is ignored.
      return a.timestamp_value().time == b.timestamp_value().time;
    case base::Value::Kind::kFloat:
      // By the language's rule a NaN equals nothing, itself included, and 0.0 equals -0.0.
      return a.float_value() == b.float_value();
    case base::Value::Kind::kList: {
      const base::List& x = *a.list();
      const base::List& y = *b.list();
      if (x.size() != y.size()) return false;
      // Order counts: [1, 2] and [2, 1] differ.
      for (size_t i = 0; i < x.size(); ++i) {
        if (!ExactEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case base::Value::Kind::kObject: {
      const base::Object& x = *a.object();
      const base::Object& y = *b.object();
      if (x.size() != y.size()) return false;
      // Keys are looked up by name, so their order is irrelevant. With equal sizes one direction
      // is enough. A key holding null does not match an absent key, because Find then gives no
      // value at all.
      for (const auto& [k, v] : x) {
        const base::Value* w = y.Find(k);
        if (w == nullptr || !ExactEqual(v, *w)) return false;
      }
      return true;
    }
    // The remaining kinds are listed without a default, so a compiler that checks switches can
    // point here when a kind is added.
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
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      return base::DeepEqual(a, b);
  }
  return false;
}

}  // namespace tessaro::dummy
