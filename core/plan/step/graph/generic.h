/*
 * Turns described records into step::Value trees and back through two pairs of mutually recursive
 * templates. RecordToValue walks a record's fields and hands each to ToValue, which picks a branch
 * by the field's static type and returns to RecordToValue for nested records; RecordFromValue and
 * FromValue mirror this. Nested nodes and data types leave the recursion and go through the
 * registry in Env. Absence travels beside errors: a null ValuePtr when encoding, an empty optional
 * when decoding. RegisterGeneric wraps both directions in callbacks for one kind and gives them to
 * the registry.
 */
#pragma once

// The generic encoding: node kinds without a Node case of their own are
// stored in the `generic` case as one Value built from their declared fields
// (describe.h), and rebuilt from it.
//
//   stepgraph::RegisterGeneric(registry, std::make_shared<const jq::Redact>(std::vector<gql::PathPattern>{}));
//
// A record encodes as a struct_value of its fields in declaration order,
// except that a record with exactly one field encodes as that field's own
// value and a record without fields as an empty value. Decoding hands the
// values out by position (entry names are not read): missing values leave
// fields at their zero value, surplus values are ignored. A kind must not
// have, as its only field, a record of two or more fields: its encoding
// could not be told from a kind with several fields.
//
// The top-level value of a node carries `registered_type`, the kind's
// package and type name ("jq.Redact"), by which decoding finds the kind.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/plan/step/graph/describe.h"
#include "core/plan/step/graph/equal.h"
#include "core/plan/step/graph/graph.h"

namespace tessaro::stepgraph {

namespace internal {

using ValuePtr = std::unique_ptr<step::Value>;

// Holds references only, so it must not outlive the registry or the context. The callbacks of
// RegisterGeneric build one on the stack for each call.
struct Env {
  const Registry& registry;
  const request::Context& ctx;
};

// The case name of a value, for errors.
std::string CaseOf(const step::Value& v);

// Declared ahead because RecordToValue and ToValue call each other. An ok result may hold a null
// pointer, which means the value is absent, so callers test for it before use.
template <class T>
base::Result<ValuePtr> ToValue(const Env& env, const T& v);
// An ok result holding an empty optional means absent. The caller then keeps its default or drops
// the element or entry.
template <class T>
base::Result<std::optional<T>> FromValue(const Env& env, const step::Value* v);

// Serves only the error text of ToValue's last branch. For int32_t both this and DeclaredName give
// "int32", hence "unsupported value int32 int32".
template <class T>
std::string CategoryOf() {
  if constexpr (std::is_array_v<T>) return "array";
  else if constexpr (std::is_arithmetic_v<T>) return DeclaredName<T>();
  else return "struct";
}

// structToValue
template <RecordKind R>
base::Result<ValuePtr> RecordToValue(const Env& env, const R& r) {
  auto defs = Describe<R>::Fields();
  constexpr size_t N = std::tuple_size_v<decltype(defs)>;
  std::array<ValuePtr, N> values;
  base::Error err;
  // The comma fold runs the lambda once for each field, in declaration order. A return inside
  // leaves only that one call, so the check of err turns the remaining fields into no-ops and the
  // first error is the one reported.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (err) return;
          const auto& def = std::get<I>(defs);
          using F = typename std::decay_t<decltype(def)>::Type;
          base::Result<ValuePtr> v = ToValue<F>(env, def.get(r));
          if (!v.ok()) err = base::Errorf("field %s: %w", def.name, v.error());
          else values[I] = std::move(*v);
        }(),
        ...);
  }(std::make_index_sequence<N>());
  if (err) return err;
  if constexpr (N == 0) {
    return std::make_unique<step::Value>();
  } else if constexpr (N == 1) {
    // May be null when the only field is absent. Callers must cope: RegisterGeneric puts an empty
    // value in its place, and an enclosing struct stores a field without a value.
    return std::move(values[0]);
  } else {
    auto out = std::make_unique<step::Value>();
    auto* s = out->mutable_struct_value();
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            // The field is added even when its value is absent, because decoding goes by position.
            // If an absent first field were skipped, the second field's value would be read as the
            // first.
            step::Value::Field* f = s->add_fields();
            f->set_name(std::string(std::get<I>(defs).name));
            // The message takes ownership of the released pointer.
            if (values[I] != nullptr) f->set_allocated_value(values[I].release());
          }(),
          ...);
    }(std::make_index_sequence<N>());
    return out;
  }
}

// Unpacks the tuple of field types so that Make's return type can be found without calling it.
template <class R, class Fields>
struct MadeOf;
template <class R, class... F>
struct MadeOf<R, std::tuple<F...>> {
  using type = decltype(Describe<R>::Make(std::declval<F>()...));
};
// What Describe<R>::Make builds: a node for a kind, the record for a record.
template <RecordKind R>
using Made = typename MadeOf<R, FieldTypes<R>>::type;

// setStructFromValue
template <RecordKind R>
base::Result<Made<R>> RecordFromValue(const Env& env, const step::Value& v) {
  // These pointers look into v and are valid only while it lives. A struct supplies one for each
  // of its fields, any other set case supplies v itself as the single value, and an unset case
  // supplies none, leaving all fields at zero.
  std::vector<const step::Value*> values;
  if (v.has_struct_value()) {
    // A field without a value still takes up a place, as a null pointer, so that later values stay
    // aligned with their fields.
    for (const step::Value::Field& f : v.struct_value().fields()) values.push_back(f.has_value() ? &f.value() : nullptr);
  } else if (v.kind_case() != step::Value::KIND_NOT_SET) {
    values.push_back(&v);
  }
  auto defs = Describe<R>::Fields();
  constexpr size_t N = std::tuple_size_v<decltype(defs)>;
  // Value-initialised, so a field that gets no value is zero, false, null or empty rather than
  // indeterminate.
  FieldTypes<R> fields{};
  base::Error err;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // Fewer values than fields is no error: with two values and three fields, the third call
          // returns here and its field keeps its default.
          if (err || I >= values.size()) return;
          const auto& def = std::get<I>(defs);
          using F = typename std::decay_t<decltype(def)>::Type;
          base::Result<std::optional<F>> d = FromValue<F>(env, values[I]);
          if (!d.ok()) err = base::Errorf("field %s: %w", def.name, d.error());
          else if (d->has_value()) std::get<I>(fields) = std::move(**d);
        }(),
        ...);
  }(std::make_index_sequence<N>());
  if (err) return err;
  // Moves the fields into Make in declaration order, so Make's parameters must follow the order of
  // Fields().
  return std::apply([](auto&&... f) { return Describe<R>::Make(std::move(f)...); }, std::move(fields));
}

// The first matching branch wins, so their order matters: RecordRef has to precede the general
// shared-pointer branch, which refuses whatever is not null. Scalar types match exactly; int32_t
// is not widened to int64_t but reaches the last branch, which compiles and fails at run time.
template <class T>
base::Result<ValuePtr> ToValue(const Env& env, const T& v) {
  auto out = std::make_unique<step::Value>();
  if constexpr (std::is_same_v<T, bool>) {
    out->set_bool_value(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out->set_int_value(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out->set_double_value(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out->set_string_value(v);
  } else if constexpr (NodeField<T>) {
    // The registry picks the nested node's own encoding, so a nested generic kind carries its own
    // registered name.
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> n, env.registry.ToProto(env.ctx, v));
    if (n == nullptr) return ValuePtr();
    out->set_allocated_node(n.release());
  } else if constexpr (DataTypeField<T>) {
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::DataType> t, env.registry.DataType->ToProto(env.ctx, v));
    if (t == nullptr) return ValuePtr();
    out->set_allocated_data_type(t.release());
  } else if constexpr (std::is_same_v<T, base::Value>) {
    // A null base::Value is stored as absent, which decodes to the zero value again. Any other
    // content is refused, since FromValue could not rebuild it.
    if (v.is_null()) return ValuePtr();
    return base::Errorf("toValue() doesn't support interface: %v", DeclaredName<T>());
  } else if constexpr (OptionalField<T>) {
    if (!v.has_value()) return ValuePtr();
    return ToValue<typename T::value_type>(env, *v);
  } else if constexpr (MapField<T>) {
    // Calling the mutable accessor selects the case even if the loop adds nothing. An empty map is
    // thus stored as an empty map_value and passes the case check when decoded.
    auto* m = out->mutable_map_value();
    for (const auto& [k, e] : v) {
      base::Result<ValuePtr> ev = ToValue<typename T::mapped_type>(env, e);
      if (!ev.ok()) return base::Errorf("key %s: %w", k, ev.error());
      step::Value::Field* f = m->add_entries();
      f->set_name(k);
      if (*ev != nullptr) f->set_allocated_value(ev->release());
    }
  } else if constexpr (RecordRef<T>) {
    if (v == nullptr) return ValuePtr();
    return RecordToValue(env, *v);
  } else if constexpr (internal::IsSharedConst<T>::value) {
    if (v == nullptr) return ValuePtr();
    return base::Errorf("toValue() support only pointer to struct, but got %v", DeclaredName<T>());
  } else if constexpr (ListField<T>) {
    auto* l = out->mutable_list_value();
    for (size_t i = 0; i < v.size(); ++i) {
      base::Result<ValuePtr> ev = ToValue<typename T::value_type>(env, v[i]);
      if (!ev.ok()) return base::Errorf("element %d: %w", i, ev.error());
      // An absent element is stored as a value without a case, keeping its place in the stored
      // list. What it becomes on decoding depends on the element type: a node is dropped, a string
      // reads as "".
      if (*ev != nullptr) l->mutable_elements()->AddAllocated(ev->release());
      else l->add_elements();
    }
  } else if constexpr (RecordKind<T>) {
    return RecordToValue(env, v);
  } else {
    return base::Errorf("toValue() unsupported value %v %v", CategoryOf<T>(), DeclaredName<T>());
  }
  return out;
}

template <class T>
base::Result<std::optional<T>> FromValue(const Env& env, const step::Value* v) {
  using Out = std::optional<T>;
  if (v == nullptr) return Out();
  // A value of another case reads as the zero value.
  if constexpr (std::is_same_v<T, bool>) {
    return Out(v->bool_value());
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return Out(v->int_value());
  } else if constexpr (std::is_same_v<T, double>) {
    return Out(v->double_value());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Out(v->string_value());
  } else if constexpr (NodeField<T>) {
    // A value of another case is passed on as a null message, so text where a node is expected is
    // not itself reported as a type mismatch.
    BASE_ASSIGN_OR_RETURN(graph::NodePtr n, env.registry.FromProto(env.ctx, v->has_node() ? &v->node() : nullptr));
    if (n == nullptr) return Out();
    using N = typename internal::IsSharedConst<T>::Pointee;
    // The registry returns the general node type while the field may want a narrower interface. A
    // graph.Sequence in a value.Value field fails this cast and becomes an error, not an absent
    // field.
    auto typed = std::dynamic_pointer_cast<const N>(n);
    if (typed == nullptr) {
      return base::Errorf("fromValue(interface %s) failed: %T does not implement %s", DeclaredName<N>(), n,
                          DeclaredName<N>());
    }
    return Out(std::move(typed));
  } else if constexpr (DataTypeField<T>) {
    BASE_ASSIGN_OR_RETURN(value::DataTypePtr t,
                          env.registry.DataType->FromProto(env.ctx, v->has_data_type() ? &v->data_type() : nullptr));
    if (t == nullptr) return Out();
    using D = typename internal::IsSharedConst<T>::Pointee;
    auto typed = std::dynamic_pointer_cast<const D>(t);
    if (typed == nullptr) {
      return base::Errorf("fromValue(interface %s) failed: %T does not implement %s", DeclaredName<D>(), t,
                          DeclaredName<D>());
    }
    return Out(std::move(typed));
  } else if constexpr (std::is_same_v<T, base::Value>) {
    // Only reached for a value that is present; an absent one has returned above and leaves the
    // field null.
    return base::Errorf("fromValue(%v) does not support this interface", DeclaredName<T>());
  } else if constexpr (OptionalField<T>) {
    BASE_ASSIGN_OR_RETURN(std::optional<typename T::value_type> inner, FromValue<typename T::value_type>(env, v));
    if (!inner.has_value()) return Out();
    // The inner optional is built explicitly, so the outer one says that a value was read and the
    // inner one is the field's value.
    return Out(T(std::move(*inner)));
  } else if constexpr (MapField<T>) {
    if (!v->has_map_value()) return base::Errorf("fromValue(%v) expected map_value, got %s", DeclaredName<T>(), CaseOf(*v));
    T out;
    for (const step::Value::Field& f : v->map_value().entries()) {
      base::Result<std::optional<typename T::mapped_type>> e =
          FromValue<typename T::mapped_type>(env, f.has_value() ? &f.value() : nullptr);
      if (!e.ok()) return base::Errorf("key %s: %w", f.name(), e.error());
      // For a repeated name the last entry with a value wins; a later one whose value is absent
      // leaves the earlier one in place.
      if (e->has_value()) out.insert_or_assign(f.name(), std::move(**e));
    }
    return Out(std::move(out));
  } else if constexpr (RecordRef<T>) {
    using R = typename internal::IsSharedConst<T>::Pointee;
    // There is no test for an unset case here, unlike the branch for records held by value. A
    // present but empty value yields a pointer to a record of zero fields, not a null pointer.
    BASE_ASSIGN_OR_RETURN(R r, RecordFromValue<R>(env, *v));
    return Out(std::make_shared<const R>(std::move(r)));
  } else if constexpr (ListField<T>) {
    // Unlike scalars, lists are strict about the case. An inner list stored without one fails with
    // "expected list_value, got no case", while an empty list_value is accepted.
    if (!v->has_list_value()) {
      return base::Errorf("fromValue(%v) expected list_value, got %s", DeclaredName<T>(), CaseOf(*v));
    }
    T out;
    const auto& elements = v->list_value().elements();
    for (int i = 0; i < elements.size(); ++i) {
      base::Result<std::optional<typename T::value_type>> e = FromValue<typename T::value_type>(env, &elements[i]);
      if (!e.ok()) return base::Errorf("element %d: %w", i, e.error());
      if (e->has_value()) out.push_back(std::move(**e));
    }
    return Out(std::move(out));
  } else if constexpr (RecordKind<T>) {
    // Reported as absent, so a field of this type keeps its zero record and a list element of this
    // type is dropped.
    if (v->kind_case() == step::Value::KIND_NOT_SET) return Out();
    BASE_ASSIGN_OR_RETURN(T r, RecordFromValue<T>(env, *v));
    return Out(std::move(r));
  } else {
    return base::Errorf("fromValue(%v) unsupported value %v %#v", DeclaredName<T>(), CaseOf(*v), v->ShortDebugString());
  }
}

// "jq.Redact" for a kind printed "*jq.Redact".
std::string RegisteredName(std::string_view type_name);

}  // namespace internal

// Registers kind K (the exact kind of `sample`) for the generic encoding:
// stored from Describe<K>::Fields(), rebuilt with Describe<K>::Make. The
// sample must come back deeply equal; otherwise the process ends.
template <RecordKind K>
void RegisterGeneric(Registry& r, std::shared_ptr<const K> sample) {
  using namespace internal;
  // The pointer's static type does not fix the exact kind, as a class derived from K would also
  // fit. The sample must not be null, since it is dereferenced here.
  if (typeid(*sample) != typeid(K)) base::BrokenInvariant("RegisterGeneric(%T): the sample is not of its kind", *sample);
  std::string name = RegisteredName(sample->TypeName());
  // Captures the registry by reference, so the registry must outlive the callback. The static_cast
  // below relies on being given nodes of exactly kind K.
  auto to_value = [&r, name](const request::Context& ctx, const graph::NodePtr& n) -> base::Result<ValuePtr> {
    Env env{r, ctx};
    BASE_ASSIGN_OR_RETURN(ValuePtr v, RecordToValue(env, static_cast<const K&>(*n)));
    // A kind whose only field is absent encodes as null, yet the name needs a message to carry it.
    // Transaction(nullptr) becomes a value holding nothing but its registered_type.
    if (v == nullptr) v = std::make_unique<step::Value>();
    v->set_registered_type(name);
    return v;
  };
  auto from_value = [&r](const request::Context& ctx, const step::Value& v) -> base::Result<graph::NodePtr> {
    Env env{r, ctx};
    return RecordFromValue<K>(env, v);
  };
  // Must come before the registration: a kind without declared equality equals only itself, so the
  // decoded copy of the sample, a new object, would not compare equal to it.
  AddKindEquality<K>();
  r.RegisterGenericKind(sample, std::move(to_value), std::move(from_value));
}

}  // namespace tessaro::stepgraph
