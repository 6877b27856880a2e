// Column updates (assignment, the zero start of a null column, arithmetic,
// calendar and list transforms, nested object updates) and vector distances.

#include <cmath>

#include "core/engine/dummy/internal/internal.h"
#include "core/execution/graph/as.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/zerovalue/zerovalue.h"
#include "core/schema/model/scalar/coerce/coerce.h"

namespace tessaro::dummy {

namespace {

// A null type, or one that is not a Scalar such as a list, has no name here, so Arithmetic takes
// none of its branches for it and ends in its "unexpected data type" error.
std::string ScalarName(const value::DataTypePtr& type) {
  auto* s = dynamic_cast<const value::Scalar*>(type.get());
  return s == nullptr ? "" : s->Name();
}

// A step over a current value of kind C with an operand of kind O, the
// operand computed now.
template <class C, class O, class Op>
base::Result<ValueUpdateFunc> Transform(const request::Context& ctx, const value::ValuePtr& operand, Op op) {
  // The operand is evaluated once, while the update is being built, so a missing, null or wrongly
  // typed operand fails before any row is changed. Widths are not converted: an int64 1 given for
  // an Int operand is refused.
  BASE_ASSIGN_OR_RETURN(O o, graph::As<O>(ctx, operand));
  if constexpr (std::is_same_v<O, graph::ListRef>) {
    for (const base::Value& e : *o) BASE_RETURN_IF_ERROR(store::CheckText(e));
  }
  return ValueUpdateFunc([o = std::move(o), op](const request::Context&, const base::Value& current) -> base::Result<base::Value> {
    // The stored value is checked only when a row arrives. Null fails this cast too, which is why
    // ToColUpdateFunc puts a zero-value step in front of the transforms.
    base::Result<C> c = graph::Cast<C>(current);
    if (!c.ok()) return base::Errorf("transform cannot cast existing value: %w", c.error());
    return op(*c, o);
  });
}

// Int stays a 32-bit value and Int64 a 64-bit one: a result out of range is
// an error, as it is in the database.
template <class T>
base::Result<base::Value> Add(T a, T b, bool negate) {
  T out;
  // The builtins work out the exact result and report whether T can hold it. For int32_t,
  // 2147483647 + 1 sets the flag, and the error prints the two inputs because `out` then holds a
  // wrapped number.
  bool overflow = negate ? __builtin_sub_overflow(a, b, &out) : __builtin_add_overflow(a, b, &out);
  if (overflow) {
    return base::Errorf("%s out of range: %d %s %d", std::is_same_v<T, int32_t> ? "integer" : "bigint", a,
                        negate ? "-" : "+", b);
  }
  return base::Value(out);
}

// The day moved by whole years, months and days, with 64-bit years so that
// a large step is never wrapped back into range.
absl::CivilDay MoveDay(int64_t year, int month, int day, int64_t years, int64_t months, int64_t days) {
  // CivilDay normalizes what it is given. 2023-01-31 plus one month is first February 31, which
  // becomes March 3; the day 3 differs from 31, so 3 days are taken off and February 28 remains.
  absl::CivilDay moved(year, month + months, day);
  // A day the target month lacks ran on into the next month: back to the
  // last day of the month before.
  if (moved.day() != day) moved -= moved.day();
  // Years are added after the month correction and get none of their own: 2024-02-29 plus one year
  // is February 29 of 2025, which normalizes to March 1. Days come last, so they count from the
  // corrected date.
  return absl::CivilDay(moved.year() + years, moved.month(), moved.day() + days);
}

bool Holds(const base::List& list, const base::Value& v) {
  for (const base::Value& e : list) {
    if (ExactEqual(e, v)) return true;
  }
  return false;
}

// The operand's data type picks the branch, not the column's. A column of another kind is noticed
// only when the step casts a row's current value.
base::Result<ValueUpdateFunc> Arithmetic(const request::Context& ctx, const value::ValuePtr& val, bool dec,
                                         std::string_view field) {
  if (val == nullptr) return base::New("unexpected data type <nil> <nil>");
  std::string type = ScalarName(val->DataType());
  if (type == "Int") {
    return Transform<int32_t, int32_t>(ctx, val, [dec](int32_t c, int32_t o) { return Add(c, o, dec); });
  }
  if (type == "Int64") {
    return Transform<int64_t, int64_t>(ctx, val, [dec](int64_t c, int64_t o) { return Add(c, o, dec); });
  }
  if (type == "Float") {
    return Transform<double, double>(ctx, val, [dec](double c, double o) -> base::Result<base::Value> {
      return base::Value(dec ? c - o : c + o);
    });
  }
  const int64_t sign = dec ? -1 : 1;
  // Calendar steps end inside the years that Date and Timestamp values are
  // written out in: a value beyond could be stored but never read back.
  if (type == "Date") {
    // The step runs after this call has returned, so it keeps its own copy of `field`; the
    // string_view could dangle by then.
    return Transform<base::Date, base::CalendarDuration>(
        ctx, val,
        [sign, field = std::string(field)](const base::Date& c,
                                           const base::CalendarDuration& d) -> base::Result<base::Value> {
          absl::CivilDay out = MoveDay(c.year, c.month, c.day, sign * d.years, sign * d.months, sign * d.days);
          // The year is tested while still a 64-bit CivilDay year, before FromCivil makes a Date
          // of it. That way 2024 plus 2^32 years is seen as out of range.
          if (!graphtime::YearInRange(out.year())) return graphtime::CalendarRangeError(field, false);
          return base::Value(base::Date::FromCivil(out));
        });
  }
  if (type == "Timestamp") {
    return Transform<base::Timestamp, base::CalendarDuration>(
        ctx, val,
        [sign, field = std::string(field)](const base::Timestamp& c,
                                           const base::CalendarDuration& d) -> base::Result<base::Value> {
          base::Timestamp out = AddTime(c, sign * d.years, sign * d.months, sign * d.days, sign * d.nanos);
          if (graphtime::OutOfWritableRange(base::Value(out))) return graphtime::CalendarRangeError(field, true);
          return base::Value(out);
        });
  }
  return base::Errorf("unexpected data type %T %v", *val, *val);
}

// Checks only that the operand is declared as a list; its element type is not compared with the
// column's. `fn` gets the current list first and the operand second, and must return a new list,
// since either input may be shared with other values.
template <class Fn>
base::Result<ValueUpdateFunc> ListTransform(const request::Context& ctx, const value::ValuePtr& val, Fn fn) {
  if (val == nullptr || dynamic_cast<const value::List*>(val->DataType().get()) == nullptr) {
    if (val == nullptr) return base::New("unexpected data type <nil> <nil>");
    return base::Errorf("unexpected data type %T %v", *val, *val);
  }
  return Transform<graph::ListRef, graph::ListRef>(
      ctx, val, [fn](const graph::ListRef& c, const graph::ListRef& o) -> base::Result<base::Value> {
        return base::Value(fn(*c, *o));
      });
}

}  // namespace

// Makes no check of the resulting year. Arithmetic calls MoveDay directly instead, so that it can
// test the year before the conversion to Date.
base::Date AddDate(const base::Date& d, int64_t years, int64_t months, int64_t days) {
  return base::Date::FromCivil(MoveDay(d.year, d.month, d.day, years, months, days));
}

// Years, months and days move the calendar date as seen in the value's own offset, keeping the
// clock time; nanos are then added to the resulting instant and may carry into another day. The
// offset itself is kept.
base::Timestamp AddTime(const base::Timestamp& t, int64_t years, int64_t months, int64_t days, int64_t nanos) {
  absl::TimeZone zone = absl::FixedTimeZone(t.offset_seconds);
  absl::CivilSecond cs = absl::ToCivilSecond(t.time, zone);
  // CivilSecond has no fraction, so the part below one second is set aside here and added back at
  // the end. Without it 23:30:00.5 would come out as 23:30:00.
  absl::Duration within_second = t.time - absl::FromCivil(cs, zone);
  absl::CivilDay day = MoveDay(cs.year(), cs.month(), cs.day(), years, months, days);
  absl::CivilSecond moved(day.year(), day.month(), day.day(), cs.hour(), cs.minute(), cs.second());
  return base::Timestamp{absl::FromCivil(moved, zone) + within_second + absl::Nanoseconds(nanos), t.offset_seconds};
}

// Turns one transform into a step by its dynamic type. Operands are evaluated and type errors
// reported here, at build time; the returned function deals only with the current value.
base::Result<ValueUpdateFunc> ToTransformUpdateFunc(const request::Context& ctx, const data::TransformPtr& t,
                                                    std::string_view field) {
  if (auto* x = dynamic_cast<const data::Inc*>(t.get())) return Arithmetic(ctx, x->Val, false, field);
  if (auto* x = dynamic_cast<const data::Dec*>(t.get())) return Arithmetic(ctx, x->Val, true, field);
  if (auto* x = dynamic_cast<const data::Append*>(t.get())) {
    return ListTransform(ctx, x->Val, [](const base::List& c, const base::List& o) {
      base::List out = c;
      out.insert(out.end(), o.begin(), o.end());
      return out;
    });
  }
  if (auto* x = dynamic_cast<const data::Prepend*>(t.get())) {
    return ListTransform(ctx, x->Val, [](const base::List& c, const base::List& o) {
      // Starts from the operand so that its elements keep their order in front: prepending [0] to
      // [1] gives [0,1].
      base::List out = o;
      out.insert(out.end(), c.begin(), c.end());
      return out;
    });
  }
  if (auto* x = dynamic_cast<const data::Add*>(t.get())) {
    return ListTransform(ctx, x->Val, [](const base::List& c, const base::List& o) {
      base::List out = c;
      for (const base::Value& e : o) {
        // Looks in `out`, not in `c`, so a value repeated in the operand is added once: [1,2] with
        // [2,2,3] gives [1,2,3]. Duplicates already in the stored list stay.
        if (!Holds(out, e)) out.push_back(e);
      }
      return out;
    });
  }
  if (auto* x = dynamic_cast<const data::Remove*>(t.get())) {
    return ListTransform(ctx, x->Val, [](const base::List& c, const base::List& o) {
      base::List out;
      for (const base::Value& e : c) {
        // Drops each occurrence, not just the first: [2,1,2] without [2] is [1]. The order of what
        // remains is kept.
        if (!Holds(o, e)) out.push_back(e);
      }
      return out;
    });
  }
  // A column update used as a transform changes one key inside an object. It goes back through
  // ToUpdateRowFunc with the object in place of the row, so updates can nest to further levels,
  // each copying its own object.
  if (auto cu = std::dynamic_pointer_cast<const data::ColumnUpdate>(t)) {
    BASE_ASSIGN_OR_RETURN(UpdateRowFunc nested, ToUpdateRowFunc(ctx, {cu}));
    return ValueUpdateFunc([nested](const request::Context& ctx, const base::Value& current) -> base::Result<base::Value> {
      base::Result<graph::ObjectRef> obj = graph::Cast<graph::ObjectRef>(current);
      if (!obj.ok()) return base::Errorf("*data.ColumnUpdate expect map[string]any: %w", obj.error());
      // The object may be shared with the value it came from: change a copy.
      auto out = std::make_shared<base::Object>(**obj);
      BASE_RETURN_IF_ERROR(nested(ctx, *out));
      return base::Value(std::move(out));
    });
  }
  return base::Errorf("unsupported data.Transform %T %v", Show(t.get()), Show(t.get()));
}

// Builds a chain of steps for one column: the zero start or the set value, then the transforms in
// their given order. Each step receives the previous step's result.
base::Result<ValueUpdateFunc> ToColUpdateFunc(const request::Context& ctx, const data::ColumnUpdate& cu) {
  std::vector<ValueUpdateFunc> steps;
  const data::Update* u = cu.Update.get();
  const bool transforms = u != nullptr && !u->Transforms.empty();
  // A null column starts from its type's zero value (0, "", false, an empty
  // list) when it is transformed.
  if (transforms && cu.Column != nullptr) {
    // Some types, UUID for one, have no zero value. No step is added for them, so a null current
    // value reaches the transform and fails its cast with "is null".
    if (value::SQLValuePtr zero = zerovalue::Of(cu.Column->DataType)) {
      graph::RunResult z = zero->Run(ctx);
      if (!z.ok()) return base::Errorf("failed to run zero value %v: %v", *zero, z.error());
      steps.push_back([z = *z](const request::Context&, const base::Value& current) -> base::Result<base::Value> {
        return current.is_null() ? z : current;
      });
    }
  }
  if (u != nullptr && u->Set != nullptr) {
    // A date or time computed for the column is refused beyond the years it
    // can be written out in, as the SQL engine refuses it.
    value::ValuePtr node = graphtime::ForField(u->Set, cu.Column != nullptr ? cu.Column->Name : "");
    graph::RunResult set = node->Run(ctx);
    // A missing set value is not an error. The column keeps its current value, and any zero step
    // already added stays in place for the transforms.
    if (!set.ok() && set.error() != graph::ErrMissing()) return set.error();
    if (set.ok()) {
      // The database refuses such text before it looks for rows.
      BASE_RETURN_IF_ERROR(store::CheckText(*set));
      // A server value (a generated identifier) is computed anew for every
      // row; the others give the same value at every run.
      steps.clear();
      // The run above served only to find errors and check the text; its result is not stored.
      // With a counter as the node, the build uses up 1 and the first row gets 2. The set value
      // ignores the current one, so the zero step is no longer needed.
      steps.push_back([node](const request::Context& ctx, const base::Value&) -> base::Result<base::Value> {
        graph::RunResult again = node->Run(ctx);
        if (!again.ok()) return again.error();
        return std::move(again).value();
      });
    }
  }
  if (u != nullptr) {
    for (const data::TransformPtr& t : u->Transforms) {
      BASE_ASSIGN_OR_RETURN(ValueUpdateFunc step,
                            ToTransformUpdateFunc(ctx, t, cu.Column != nullptr ? cu.Column->Name : ""));
      steps.push_back(std::move(step));
    }
  }
  return ValueUpdateFunc([steps = std::move(steps)](const request::Context& ctx,
                                               const base::Value& current) -> base::Result<base::Value> {
    base::Value v = current;
    for (const ValueUpdateFunc& step : steps) {
      BASE_ASSIGN_OR_RETURN(v, step(ctx, v));
    }
    return v;
  });
}

// Builds the functions of all columns before any row is seen, so an error in one of them prevents
// the whole update. The returned function writes into the row it is given, column by column.
base::Result<UpdateRowFunc> ToUpdateRowFunc(const request::Context& ctx, const data::TableUpdate& updates) {
  std::vector<std::pair<std::string, ValueUpdateFunc>> cols;
  for (const std::shared_ptr<const data::ColumnUpdate>& cu : updates) {
    BASE_ASSIGN_OR_RETURN(ValueUpdateFunc fn, ToColUpdateFunc(ctx, *cu));
    cols.emplace_back(cu->Column->Name, std::move(fn));
  }
  return UpdateRowFunc([cols = std::move(cols)](const request::Context& ctx, base::Object& row) -> base::Error {
    for (const auto& [name, fn] : cols) {
      const base::Value* current = row.Find(name);
      // A key the row lacks is read as null, and the result is written back even when no step
      // changed it, so the key is present afterwards. An error stops here with the earlier columns
      // already written.
      BASE_ASSIGN_OR_RETURN(base::Value next, fn(ctx, current != nullptr ? *current : base::Value()));
      row.Set(name, std::move(next));
    }
    return base::Error();
  });
}

base::Result<store::UpdateFunc> ToUpdateFunc(const request::Context& ctx, std::string_view,
                                             const data::TableUpdate& updates) {
  BASE_ASSIGN_OR_RETURN(UpdateRowFunc fn, ToUpdateRowFunc(ctx, updates));
  // The row is changed in place and the same pointer is returned. The step keeps the context of
  // the build and uses it for every row.
  return store::UpdateFunc([ctx, fn](store::Row row) -> base::Result<store::Row> {
    BASE_RETURN_IF_ERROR(fn(ctx, *row));
    return row;
  });
}

// A null node is reported as missing, the same error an absent variable gives, instead of being
// run.
base::Result<std::vector<double>> RunAsVector(const request::Context& ctx, const value::ValuePtr& node) {
  if (node == nullptr) return graph::ErrMissing();
  graph::RunResult r = node->Run(ctx);
  if (!r.ok()) return r.error();
  return coerce::ToVector(*r);
}

// Reads `c` at every index of `s`, so `c` must be at least as long; ComputeVectorDistance checks
// the lengths first. For [0,0] and [3,4] the sum is 9 + 16 = 25 and the distance 5.
double L2Distance(const std::vector<double>& s, const std::vector<double>& c) {
  double sum = 0;
  for (size_t i = 0; i < s.size(); ++i) sum += (c[i] - s[i]) * (c[i] - s[i]);
  return std::sqrt(sum);
}

base::Result<double> CosineDistance(const std::vector<double>& s, const std::vector<double>& c) {
  double dot = 0, ss = 0, cc = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    dot += s[i] * c[i];
    ss += s[i] * s[i];
    cc += c[i] * c[i];
  }
  // A zero vector has no direction, and the division below would be 0 by 0. Otherwise the result
  // runs from 0 for the same direction through 1 for a right angle to 2 for opposite ones.
  if (ss == 0 || cc == 0) return base::New("cosine similarity doesn't support operations over a zero vector");
  return 1 - dot / (std::sqrt(ss) * std::sqrt(cc));
}

// Takes the stored vector from the row carried in the context, so the caller must have put the row
// there. Both vectors are converted and their lengths compared before the method is looked at.
base::Result<base::Value> ComputeVectorDistance(const request::Context& ctx, const operator_::VectorSimilarity& vs) {
  BASE_ASSIGN_OR_RETURN(std::vector<double> s, coerce::ToVector(store::FieldOf(CurrentRow(ctx), vs.Column->Name)));
  BASE_ASSIGN_OR_RETURN(std::vector<double> c, RunAsVector(ctx, vs.Compare));
  if (s.size() != c.size()) {
    return base::Errorf("vector similarity: vector %v and compare vector %v have different lengths", s, c);
  }
  std::string method;
  if (vs.Method != nullptr) {
    graph::RunResult m = vs.Method->Run(ctx);
    if (!m.ok()) return m.error();
    method = m->is_enum() ? m->enum_value().text : (m->is_string() ? m->string_value() : base::Sprintf("%v", *m));
  }
  if (method == "L2") return base::Value(L2Distance(s, c));
  if (method == "COSINE") {
    BASE_ASSIGN_OR_RETURN(double d, CosineDistance(s, c));
    return base::Value(d);
  }
  if (method == "INNER_PRODUCT") {
    double dot = 0;
    for (size_t i = 0; i < s.size(); ++i) dot += s[i] * c[i];
    // The product is negated so that, as with the other two methods, a smaller number means a
    // closer match: [1,2] and [3,4] give 11, returned as -11.
    return base::Value(-dot);
  }
  return base::Errorf("unsupported similarity method %q", method);
}

}  // namespace tessaro::dummy
