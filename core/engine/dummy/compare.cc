// Ordering: the comparison of two values under a data type, ordering keys
// built from the operation tree's order nodes, and the sort.

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/engine/dummy/internal/internal.h"
#include "core/execution/graph/as.h"
#include "core/operation/node/node.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/sql.h"

namespace tessaro::dummy {

namespace {

template <class T>
int ThreeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Nulls after all values; a value of another kind is reported and placed
// after (a) or before (b) the other.
template <class T, class Cmp>
int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b, Cmp cmp) {
  if (a.is_null() && b.is_null()) return 0;
  if (a.is_null()) return 1;
  if (b.is_null()) return -1;
  // Both of the kind: no result wrapping, on the path every compared row takes.
  if (graph::Kind<T>::Is(a) && graph::Kind<T>::Is(b)) return cmp(graph::Kind<T>::Get(a), graph::Kind<T>::Get(b));
  base::Result<T> x = graph::Cast<T>(a);
  if (!x.ok()) {
    Report(ctx, base::Sprintf("during compare: failed to cast %v to %s: %v", a, graph::Kind<T>::kName, x.error()));
    return 1;
  }
  base::Result<T> y = graph::Cast<T>(b);
  if (!y.ok()) {
    Report(ctx, base::Sprintf("during compare: failed to cast %v to %s: %v", b, graph::Kind<T>::kName, y.error()));
    return -1;
  }
  return cmp(*x, *y);
}

int Unsupported(const request::Context& ctx, const value::DataTypePtr& type, const base::Value& a,
                const base::Value& b) {
  std::string type_text = type == nullptr ? "<nil>" : type->String();
  Report(ctx, base::Sprintf("couldn't compare %T %v vs %T %v because data type %s is unsupported", a, a, b, b,
                            type_text));
  return 0;
}

// Microseconds since the epoch, for timestamps that agree to the microsecond.
int64_t Micros(const base::Timestamp& t) { return absl::ToUnixMicros(t.time); }

class OrderSeq final : public OrderFunc {
 public:
  explicit OrderSeq(std::vector<OrderFuncPtr> keys) : keys_(std::move(keys)) {}
  int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b) const override {
    for (const OrderFuncPtr& k : keys_) {
      if (int c = k->Compare(ctx, a, b); c != 0) return c;
    }
    return 0;
  }
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<OrderFuncPtr> keys_;
};

class OrderInverse final : public OrderFunc {
 public:
  explicit OrderInverse(OrderFuncPtr order) : order_(std::move(order)) {}
  int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b) const override {
    return -order_->Compare(ctx, a, b);
  }

 private:
  OrderFuncPtr order_;
};

class OrderByDataType final : public OrderFunc {
 public:
  explicit OrderByDataType(value::DataTypePtr type) : DataType(std::move(type)), compare_(ComparatorOf(DataType)) {}
  int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b) const override {
    return compare_(ctx, a, b);
  }
  const value::DataTypePtr DataType;

 private:
  ValueComparator compare_;
};

class OrderByField final : public OrderFunc {
 public:
  OrderByField(gql::FieldSourcePtr field, OrderFuncPtr order) : field_(std::move(field)), order_(std::move(order)) {}
  int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b) const override {
    // A missing related row reads as null all the way down to the key, as
    // the database's outer join gives it: it ties with a related row whose
    // key is null, and the next key decides.
    if (a.is_null() && b.is_null()) return 0;
    // The field's value on one side; a result when the comparison ends
    // there (`sign` is the result when the side is no row).
    auto value = [&](const base::Value& row, int sign, base::Value* out) -> std::optional<int> {
      if (row.is_null()) return std::nullopt;
      base::Result<graph::ObjectRef> r = graph::Cast<graph::ObjectRef>(row);
      if (!r.ok()) {
        Report(ctx, base::Sprintf("during compare: failed to cast %v to %s: %v", row,
                                  graph::Kind<graph::ObjectRef>::kName, r.error()));
        return sign;
      }
      base::Result<base::Value> v = EvalField(ctx, *r, field_);
      if (!v.ok()) return Failed(ctx, row, v.error());
      *out = std::move(v).value();
      return std::nullopt;
    };
    base::Value va, vb;
    if (std::optional<int> done = value(a, 1, &va)) return *done;
    if (std::optional<int> done = value(b, -1, &vb)) return *done;
    return order_->Compare(ctx, va, vb);
  }

 private:
  int Failed(const request::Context& ctx, const base::Value& row, const base::Error& err) const {
    Report(ctx, base::Sprintf("during sort orderByField: failed to eval field %#v on %v: %v", Show(field_.get()), row,
                              err));
    return 0;
  }

  gql::FieldSourcePtr field_;
  OrderFuncPtr order_;
};

// An aggregate reached through a relation: the aggregate of the related
// rows (one for a to-one relation, none when it is missing), as the
// database's subquery computes it.
class OrderByRelatedAggregate final : public OrderFunc {
 public:
  OrderByRelatedAggregate(gql::FieldSourcePtr relation, std::shared_ptr<const node::Aggregate> agg)
      : relation_(std::move(relation)), agg_(std::move(agg)), order_(agg_->DataType()) {}
  int Compare(const request::Context& ctx, const base::Value& a, const base::Value& b) const override {
    return order_.Compare(ctx, RelatedValue(ctx, a), RelatedValue(ctx, b));
  }

 private:
  base::Value RelatedValue(const request::Context& ctx, const base::Value& row) const {
    std::vector<store::Row> related;
    if (row.is_object()) {
      base::Result<base::Value> v = EvalField(ctx, row.object(), relation_);
      if (!v.ok()) {
        Report(ctx, base::Sprintf("during sort orderByField: failed to eval field %#v on %v: %v",
                                  Show(relation_.get()), row, v.error()));
        return base::Value();
      }
      if (v->is_object()) related.push_back(v->object());
      if (v->is_list()) {
        for (const base::Value& e : *v->list()) {
          if (e.is_object()) related.push_back(e.object());
        }
      }
    }
    base::Result<base::Value> out = EvalAggregate(ctx, related, *agg_);
    if (!out.ok()) {
      Report(ctx, base::Sprintf("during sort: failed to aggregate %#v: %v", Show(agg_.get()), out.error()));
      return base::Value();
    }
    return *out;
  }

  gql::FieldSourcePtr relation_;
  std::shared_ptr<const node::Aggregate> agg_;
  OrderByDataType order_;
};

// Integers compare by value whatever their width: a sum of Int values that
// leaves Int's range is held as an Int64 (and one of Int64 values as its
// decimal text), as the database's wider sum type holds it, and still
// compares with the column's values.
bool DecimalText(const base::Value& v) {
  if (!v.is_string()) return false;
  std::string_view t = v.string_value();
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool WideNumber(const base::Value& v) { return v.is_int() || v.is_int64() || v.is_float() || DecimalText(v); }
long double WideValue(const base::Value& v) {
  if (v.is_int()) return v.int_value();
  if (v.is_int64()) return static_cast<long double>(v.int64_value());
  if (v.is_float()) return v.float_value();
  std::string_view t = v.string_value();
  const bool negative = !t.empty() && t[0] == '-';
  long double out = 0;
  for (char c : negative ? t.substr(1) : t) out = out * 10 + (c - '0');
  return negative ? -out : out;
}
// Two integers, either of them possibly decimal text, compared exactly: by
// sign, then by the number of digits, then digit by digit.
int CompareIntegers(const base::Value& a, const base::Value& b) {
  auto digits = [](const base::Value& v, bool* negative) {
    std::string t = v.is_int() ? std::to_string(v.int_value())
                    : v.is_int64() ? std::to_string(v.int64_value())
                                   : std::string(v.string_value());
    *negative = !t.empty() && t[0] == '-';
    size_t first = t.find_first_not_of('0', *negative ? 1 : 0);
    if (first == std::string::npos) {
      *negative = false;
      return std::string("0");
    }
    return t.substr(first);
  };
  bool na = false, nb = false;
  std::string x = digits(a, &na), y = digits(b, &nb);
  if (na != nb) return na ? -1 : 1;
  int magnitude = x.size() != y.size() ? ThreeWay(x.size(), y.size()) : ThreeWay(x, y);
  return na ? -magnitude : magnitude;
}
template <class T>
int CompareWide(const request::Context& ctx, const base::Value& a, const base::Value& b) {
  if (graph::Kind<T>::Is(a) && graph::Kind<T>::Is(b)) return ThreeWay(graph::Kind<T>::Get(a), graph::Kind<T>::Get(b));
  if ((a.kind() != b.kind() || DecimalText(a)) && WideNumber(a) && WideNumber(b) && !a.is_null() && !b.is_null()) {
    if (a.is_float() || b.is_float()) return ThreeWay(WideValue(a), WideValue(b));
    return CompareIntegers(a, b);
  }
  return Compare<T>(ctx, a, b, ThreeWay<T>);
}

// The direction text of an order node; ErrMissing when it has none.
base::Result<std::string> Direction(const request::Context& ctx, const value::ValuePtr& dir) {
  if (dir == nullptr) return graph::ErrMissing();
  graph::RunResult r = dir->Run(ctx);
  if (!r.ok()) return r.error();
  if (r->is_enum()) return r->enum_value().text;
  return graph::Cast<std::string>(*r);
}

}  // namespace

ValueComparator ComparatorOf(const value::DataTypePtr& type) {
  if (auto* e = dynamic_cast<const value::UserEnum*>(type.get())) {
    std::vector<std::string> values = e->SupportedValues();
    return [values = std::move(values)](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      auto position = [&values](const std::string& v) -> int {
        auto it = std::find(values.begin(), values.end(), v);
        return it == values.end() ? -1 : static_cast<int>(it - values.begin());
      };
      return Compare<std::string>(ctx, a, b, [&](const std::string& x, const std::string& y) {
        return ThreeWay(position(x), position(y));
      });
    };
  }
  auto unsupportedType = [type](const request::Context& ctx, const base::Value& a, const base::Value& b) {
    return Unsupported(ctx, type, a, b);
  };
  auto* scalar = dynamic_cast<const value::Scalar*>(type.get());
  if (scalar == nullptr) return unsupportedType;
  const std::string& name = scalar->Name();
  if (name == "Boolean") {
    return [](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      return Compare<bool>(ctx, a, b, ThreeWay<bool>);
    };
  }
  if (name == "String") {
    // Byte order of the UTF-8 text, no collation.
    return [](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      return Compare<std::string>(ctx, a, b, [](const std::string& x, const std::string& y) {
        int c = x.compare(y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      });
    };
  }
  if (name == "Int") return CompareWide<int32_t>;
  if (name == "Int64") return CompareWide<int64_t>;
  if (name == "Float") {
    // NaN before every number; two NaNs are equal.
    return [](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      return Compare<double>(ctx, a, b, [](double x, double y) {
        if (std::isnan(x) || std::isnan(y)) return ThreeWay(!std::isnan(x), !std::isnan(y));
        return ThreeWay(x, y);
      });
    };
  }
  if (name == "Date") {
    return [](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      return Compare<base::Date>(ctx, a, b, ThreeWay<base::Date>);
    };
  }
  if (name == "Timestamp") {
    return [](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      return Compare<base::Timestamp>(ctx, a, b, [](const base::Timestamp& x, const base::Timestamp& y) {
        return ThreeWay(Micros(x), Micros(y));
      });
    };
  }
  // The canonical text orders as the bytes do.
  if (name == "UUID") {
    return [](const request::Context& ctx, const base::Value& a, const base::Value& b) {
      return Compare<base::UUID>(ctx, a, b, ThreeWay<base::UUID>);
    };
  }
  return unsupportedType;
}

int CompareByDataType(const request::Context& ctx, const value::DataTypePtr& type, const base::Value& a,
                      const base::Value& b) {
  return ComparatorOf(type)(ctx, a, b);
}

base::Result<OrderFuncPtr> ToOrderFunc(const request::Context& ctx, const std::vector<gql::FieldSourcePtr>& path) {
  if (path.empty()) return base::New("unsupported order by field type <nil>");
  const gql::FieldSourcePtr& field = path.front();
  if (dynamic_cast<const node::Select*>(field.get()) != nullptr && path.size() == 2) {
    if (auto agg = std::dynamic_pointer_cast<const node::Aggregate>(path[1])) {
      return OrderFuncPtr(std::make_shared<OrderByRelatedAggregate>(field, std::move(agg)));
    }
  }
  if (dynamic_cast<const node::Select*>(field.get()) != nullptr ||
      dynamic_cast<const node::Embed*>(field.get()) != nullptr) {
    BASE_ASSIGN_OR_RETURN(OrderFuncPtr rest, ToOrderFunc(ctx, {path.begin() + 1, path.end()}));
    return OrderFuncPtr(std::make_shared<OrderByField>(field, std::move(rest)));
  }
  if (auto* col = dynamic_cast<const erm::Column*>(field.get())) {
    return OrderFuncPtr(std::make_shared<OrderByField>(field, std::make_shared<OrderByDataType>(col->DataType)));
  }
  if (auto* agg = dynamic_cast<const node::Aggregate*>(field.get())) {
    return OrderFuncPtr(std::make_shared<OrderByField>(field, std::make_shared<OrderByDataType>(agg->DataType())));
  }
  if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(field.get())) {
    // The rows are measured against one vector, computed once per sort.
    BASE_ASSIGN_OR_RETURN(std::vector<double> compare, RunAsVector(ctx, vs->Compare));
    auto fixed = std::make_shared<operator_::VectorSimilarity>(
        vs->Column, vs->Method,
        std::make_shared<value::Of>(std::make_shared<graph::Literal>(base::Value::Vector(std::move(compare))),
                                    nullptr));
    return OrderFuncPtr(
        std::make_shared<OrderByField>(fixed, std::make_shared<OrderByDataType>(value::MustColumnScalar("Float"))));
  }
  return base::Errorf("unsupported order by field type %T", Show(field.get()));
}

base::Result<OrderFuncPtr> ToOrderSeq(const request::Context& ctx, const std::vector<order::Order>& orders) {
  std::vector<OrderFuncPtr> keys;
  for (const order::Order& o : orders) {
    base::Result<std::string> dir = Direction(ctx, o.Direction);
    if (!dir.ok()) {
      if (dir.error() == graph::ErrMissing()) continue;
      return dir.error();
    }
    if (*dir != "ASC" && *dir != "DESC") {
      return base::Errorf("invalid direction %v: %w", *dir, base::Errorf("expect ASC or DESC, got %s", *dir));
    }
    BASE_ASSIGN_OR_RETURN(OrderFuncPtr key, ToOrderFunc(ctx, o.FieldSources()));
    if (*dir == "DESC") key = std::make_shared<OrderInverse>(std::move(key));
    keys.push_back(std::move(key));
  }
  return OrderFuncPtr(std::make_shared<OrderSeq>(std::move(keys)));
}

void MergeSort(std::vector<store::Row>& rows, const std::function<int(const store::Row&, const store::Row&)>& cmp) {
  std::vector<store::Row> buffer(rows.size());
  // Bottom-up: runs of width 1, 2, 4, ... merged from `rows` into `buffer`
  // and back. Only positions inside the runs are ever read, whatever `cmp`
  // answers, and the left row wins ties, which keeps the sort stable.
  for (size_t width = 1; width < rows.size(); width *= 2) {
    for (size_t lo = 0; lo < rows.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, rows.size()), hi = std::min(lo + 2 * width, rows.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = cmp(rows[j], rows[i]) < 0 ? rows[j++] : rows[i++];
      while (i < mid) buffer[k++] = rows[i++];
      while (j < hi) buffer[k++] = rows[j++];
    }
    rows.swap(buffer);
  }
}

base::Error SortRowsByOrder(const request::Context& ctx, const std::vector<order::Order>& orders,
                            std::vector<store::Row>& rows) {
  BASE_ASSIGN_OR_RETURN(OrderFuncPtr seq, ToOrderSeq(ctx, orders));
  if (static_cast<const OrderSeq&>(*seq).empty()) return base::Error();
  MergeSort(rows, [&](const store::Row& a, const store::Row& b) {
    return seq->Compare(ctx, base::Value(a), base::Value(b));
  });
  return base::Error();
}

}  // namespace tessaro::dummy
