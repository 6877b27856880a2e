#pragma once

// Field lists of node kinds and records. C++ cannot list a type's fields, so
// every kind that plans store field by field, and every kind whose nodes are
// compared deeply, declares its fields once as a specialisation of Describe:
//
//   template <>
//   struct Describe<jq::Redact> {
//     static auto Fields() { return std::make_tuple(Field("Patterns", &jq::Redact::Patterns)); }
//     static graph::NodePtr Make(std::vector<gql::PathPattern> patterns) {
//       return std::make_shared<jq::Redact>(std::move(patterns));
//     }
//   };
//
// Fields() gives the fields in declaration order, each with its name and how
// to read it; Make (needed only for kinds stored field by field, and for
// records inside them) builds an instance from the fields' values in the same
// order. That one declaration drives the generic encoding, its decoding, and
// deep equality. A field's category follows from its declared C++ type:
//
//   bool, int64_t, double, std::string      scalar
//   std::shared_ptr<const N>, N a node kind  node (any registered kind)
//   value::DataTypePtr                       data type
//   base::Value                              an arbitrary value (encodes only when null)
//   std::vector<E> (and types derived)       list of E
//   std::map<std::string, E>                 map of E
//   std::optional<list or map>               the same, where absent differs from empty
//   a type R with Describe<R>                record (plain, or held by shared_ptr<const R>)
//
// A plain std::vector or std::map cannot be absent: it encodes as a present
// list or map, empty or not, and an absent value decodes to an empty one.
// Fields of other types (other integer widths, arrays, ...) compare by ==
// and cannot be encoded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "lib/base/format.h"
#include "lib/base/value.h"

namespace tessaro::stepgraph {

template <class K>
struct Describe;

// One field of record R, of declared type F, read by `get`.
template <class R, class F, class Get>
struct FieldDef {
  using Record = R;
  using Type = F;
  std::string_view name;
  Get get;  // (const R&) -> F or const F&
};

// A data member.
template <class R, class M>
auto Field(std::string_view name, M R::*member) {
  using F = std::remove_cv_t<M>;
  auto get = [member](const R& r) -> const F& { return r.*member; };
  return FieldDef<R, F, decltype(get)>{name, get};
}

// A field read through `get`, for members whose plan form differs from the
// way they are held (or whose name hides its class's).
template <class F, class R, class Get>
auto FieldAs(std::string_view name, Get get) {
  return FieldDef<R, F, Get>{name, get};
}

// ---- categories ----

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedConst : std::false_type {};
template <class T>
struct IsSharedConst<std::shared_ptr<const T>> : std::true_type {
  using Pointee = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};

template <class T>
concept ListLike = !std::is_same_v<T, std::string> && requires { typename T::value_type; } &&
                   std::is_base_of_v<std::vector<typename T::value_type>, T>;

}  // namespace internal

template <class T>
concept RecordKind = requires { Describe<T>::Fields(); };

template <class T>
concept NodeField = internal::IsSharedConst<T>::value &&
                  std::is_base_of_v<graph::Node, typename internal::IsSharedConst<T>::Pointee>;

template <class T>
concept DataTypeField = internal::IsSharedConst<T>::value &&
                      std::is_base_of_v<value::DataType, typename internal::IsSharedConst<T>::Pointee>;

template <class T>
concept RecordRef = internal::IsSharedConst<T>::value && !NodeField<T> &&
                    RecordKind<typename internal::IsSharedConst<T>::Pointee>;

template <class T>
concept MapField = internal::IsStringMap<T>::value;

template <class T>
concept ListField = internal::ListLike<T>;

template <class T>
concept OptionalField = internal::IsOptional<T>::value;

// The field definitions of R as a tuple.
template <RecordKind R>
using FieldDefs = decltype(Describe<R>::Fields());

// The declared types of R's fields as a tuple.
template <class Defs>
struct FieldTypesOf;
template <class... Defs>
struct FieldTypesOf<std::tuple<Defs...>> {
  using type = std::tuple<typename Defs::Type...>;
};
template <RecordKind R>
using FieldTypes = typename FieldTypesOf<FieldDefs<R>>::type;

// A Go-style name of a declared type, for error texts ("int32", "value.Value").
std::string DeclaredName(const std::type_info& t);
template <class T>
std::string DeclaredName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else if constexpr (std::is_same_v<T, base::Value>) return "interface {}";
  else if constexpr (internal::IsOptional<T>::value) return DeclaredName<typename T::value_type>();
  else if constexpr (internal::IsSharedConst<T>::value)
    return DeclaredName<typename internal::IsSharedConst<T>::Pointee>();
  else if constexpr (internal::IsStringMap<T>::value)
    return "map[string]" + DeclaredName<typename T::mapped_type>();
  else if constexpr (internal::IsVector<T>::value) return "[]" + DeclaredName<typename T::value_type>();
  else return DeclaredName(typeid(T));
}

// ---- deep equality ----

// Same kinds and equal parts, recursively (defined in equal.cc).
bool DeepEqual(const graph::NodePtr& a, const graph::NodePtr& b);
bool DeepEqual(const value::DataTypePtr& a, const value::DataTypePtr& b);

template <class T>
bool FieldEqual(const T& a, const T& b);

template <RecordKind R>
bool RecordEqual(const R& a, const R& b) {
  return std::apply([&](const auto&... defs) { return (FieldEqual(defs.get(a), defs.get(b)) && ...); },
                    Describe<R>::Fields());
}

template <class T>
bool FieldEqual(const T& a, const T& b) {
  if constexpr (NodeField<T>) {
    return DeepEqual(graph::NodePtr(a), graph::NodePtr(b));
  } else if constexpr (DataTypeField<T>) {
    return DeepEqual(value::DataTypePtr(a), value::DataTypePtr(b));
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return base::DeepEqual(a, b);
  } else if constexpr (OptionalField<T>) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || FieldEqual(*a, *b);
  } else if constexpr (MapField<T>) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !FieldEqual(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (ListField<T>) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!FieldEqual<typename T::value_type>(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (RecordRef<T>) {
    if ((a == nullptr) != (b == nullptr)) return false;
    return a == nullptr || RecordEqual(*a, *b);
  } else if constexpr (RecordKind<T>) {
    return RecordEqual(a, b);
  } else {
    return a == b;
  }
}

}  // namespace tessaro::stepgraph

namespace tessaro::stepgraph {

// Prints r from its declaration as FormatRecord prints a record: the kinds'
// own printers must agree with it (%#v names every declared field in order).
template <RecordKind R>
void FormatDescribed(base::Printer& p, const base::FormatSpec& spec, std::string_view type_name, const R& r) {
  std::apply(
      [&](const auto&... defs) {
        graph::FormatRecord(p, spec, type_name, {graph::RecordField{defs.name, base::FormatArg(defs.get(r))}...});
      },
      Describe<R>::Fields());
}

// The names of R's declared fields, in order, as %#v of R names them; nullopt
// for a kind whose printer shows another form on purpose (its Describe says
// `static constexpr bool kPrintsFields = false;` with a line on why).
template <RecordKind R>
std::optional<std::vector<std::string>> PrintedFieldNames() {
  if constexpr (requires { Describe<R>::kPrintsFields; }) {
    if (!Describe<R>::kPrintsFields) return std::nullopt;
  }
  return std::apply([](const auto&... defs) { return std::vector<std::string>{std::string(defs.name)...}; },
                    Describe<R>::Fields());
}

}  // namespace tessaro::stepgraph
