#pragma once

// Typed results: Cast tests that a computed value is of exactly the wanted
// kind, As runs a node and casts its result. There is no conversion between
// kinds: an Int64 is not an Int, a date is not a timestamp.
//
//   BASE_ASSIGN_OR_RETURN(std::string model, graph::As<std::string>(ctx, node));
//   BASE_ASSIGN_OR_RETURN(graph::ObjectRef row, graph::Cast<graph::ObjectRef>(v));
//
// Wanted kinds: bool, int32_t (Int), int64_t (Int64), double (Float),
// std::string, base::Timestamp, base::Date, base::UUID, base::CalendarDuration
// (the duration record), ObjectRef, ListRef, and base::Value for any non-null
// value.

#include <string_view>

#include "core/execution/graph/graph.h"

namespace tessaro::graph {

// Objects and lists come out by reference, as they are shared.
using ObjectRef = std::shared_ptr<base::Object>;
using ListRef = std::shared_ptr<base::List>;

template <class T>
struct Kind;

#define TESSARO_GRAPH_KIND(T, NAME, IS, GET)                    \
  template <>                                                   \
  struct Kind<T> {                                              \
    static constexpr std::string_view kName = NAME;             \
    static bool Is(const base::Value& v) { return v.IS(); }     \
    static T Get(const base::Value& v) { return v.GET(); }      \
  };
TESSARO_GRAPH_KIND(bool, "bool", is_bool, bool_value)
TESSARO_GRAPH_KIND(int32_t, "int32", is_int, int_value)
TESSARO_GRAPH_KIND(int64_t, "int64", is_int64, int64_value)
TESSARO_GRAPH_KIND(double, "float64", is_float, float_value)
TESSARO_GRAPH_KIND(std::string, "string", is_string, string_value)
TESSARO_GRAPH_KIND(base::Timestamp, "time.Time", is_timestamp, timestamp_value)
TESSARO_GRAPH_KIND(base::Date, "civil.Date", is_date, date_value)
TESSARO_GRAPH_KIND(base::UUID, "uuid.UUID", is_uuid, uuid_value)
TESSARO_GRAPH_KIND(base::CalendarDuration, "graphtime.Duration", is_duration, duration_value)
TESSARO_GRAPH_KIND(ObjectRef, "map[string]interface {}", is_object, object)
TESSARO_GRAPH_KIND(ListRef, "[]interface {}", is_list, list)
#undef TESSARO_GRAPH_KIND

template <>
struct Kind<base::Value> {
  static constexpr std::string_view kName = "interface {}";
  static bool Is(const base::Value&) { return true; }
  static base::Value Get(const base::Value& v) { return v; }
};

namespace internal {
base::Error WrongKind(std::string_view want, const base::Value& got);
}  // namespace internal

// Null: ErrNull; a value of exactly the kind T: that value; otherwise
// "should be %T got %T %v".
template <class T>
base::Result<T> Cast(const base::Value& v) {
  if (v.is_null()) return ErrNull();
  if (!Kind<T>::Is(v)) return internal::WrongKind(Kind<T>::kName, v);
  return Kind<T>::Get(v);
}

// No node: ErrMissing; a failing node: its error; otherwise Cast of its value.
template <class T>
base::Result<T> As(const request::Context& ctx, const NodePtr& node) {
  if (node == nullptr) return ErrMissing();
  RunResult r = node->Run(ctx);
  if (!r.ok()) return r.error();
  return Cast<T>(*r);
}

}  // namespace tessaro::graph
