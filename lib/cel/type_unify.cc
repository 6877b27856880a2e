/*
 * Decides whether two types agree while working out what their type parameters stand for.
 * IsAssignableWith recurses through both types and hands parameters to IsValidSubstitution, which
 * binds them or widens an existing binding in the shared TypeMapping; Substitute later applies the
 * bindings. Each change is logged, so a caller takes a Mark before an attempt and calls Rollback
 * with it on failure. Bindings must stay free of cycles, or the recursive walks over them would
 * not end.
 */
#include "lib/cel/type_unify.h"

namespace cel {

// The old binding goes into the trail before it is overwritten, since Rollback has no other source
// for it.
void TypeMapping::Add(const std::string& param, Type t) {
  auto it = subs_.find(param);
  if (it == subs_.end()) {
    trail_.emplace_back(param, std::nullopt);
    subs_.emplace(param, std::move(t));
  } else {
    trail_.emplace_back(param, it->second);
    it->second = std::move(t);
  }
}

// Undoes changes newest first, so a parameter changed several times ends at its oldest value. With
// T bound to int and then to dyn, rolling back to mark 0 restores int and then erases T.
void TypeMapping::Rollback(size_t mark) {
  while (trail_.size() > mark) {
    auto& [param, previous] = trail_.back();
    if (previous) {
      subs_[param] = std::move(*previous);
    } else {
      subs_.erase(param);
    }
    trail_.pop_back();
  }
}

namespace {

bool IsParametric(TypeKind k) {
  return k == TypeKind::kList || k == TypeKind::kMap || k == TypeKind::kType || k == TypeKind::kNullable;
}

// Whether the type parameter `t` does not occur in `within` (following
// bindings), so that binding it to `within` cannot make a cycle.
bool NotReferencedIn(const TypeMapping& m, const Type& t, const Type& within) {
  // Equality comes first so that a parameter counts as occurring in itself. For T against list(T)
  // the walk reaches T and returns false; binding it would make Substitute recurse forever.
  if (t == within) return false;
  if (within.kind() == TypeKind::kTypeParam) {
    const Type* sub = m.Find(within.name());
    return sub == nullptr || NotReferencedIn(m, t, *sub);
  }
  if (IsParametric(within.kind())) {
    for (const Type& p : within.params()) {
      if (!NotReferencedIn(m, t, p)) return false;
    }
  }
  return true;
}

// Whether t1 accepts at least as much as t2, for types already known to agree: list(dyn) against
// list(int) is true, the reverse false. The order of the early tests matters, as dyn and type
// parameters must win before null is considered.
bool IsEqualOrLessSpecific(const Type& t1, const Type& t2) {
  if (t1.is_dyn_like() || t1.kind() == TypeKind::kTypeParam) return true;
  if (t2.is_dyn_like() || t2.kind() == TypeKind::kTypeParam) return false;
  // null is the most specific type there is: everything it agrees with is
  // more general.
  if (t2.kind() == TypeKind::kNull) return true;
  if (t1.kind() == TypeKind::kNull) return false;
  if (t1.kind() == TypeKind::kNullable && t2.kind() != TypeKind::kNullable) {
    return IsEqualOrLessSpecific(t1.elem(), t2);
  }
  if (t1.kind() != t2.kind()) return false;
  switch (t1.kind()) {
    case TypeKind::kList:
    case TypeKind::kMap:
    case TypeKind::kNullable:
    case TypeKind::kType:
      // The counts can differ for kType, where plain `type` is more general than type(int).
      if (t1.num_params() != t2.num_params()) return t1.num_params() == 0;
      for (size_t i = 0; i < t1.num_params(); ++i) {
        if (!IsEqualOrLessSpecific(t1.param(i), t2.param(i))) return false;
      }
      return true;
    default:
      return t1 == t2;
  }
}

// Elements are matched left to right against the same bindings, so map(int, string) fails against
// map(T, T): T becomes int and string does not agree. The binding of T is then left behind for the
// caller to roll back.
bool IsAssignableList(TypeMapping& m, const std::vector<Type>& l1, const std::vector<Type>& l2, bool bind) {
  if (l1.size() != l2.size()) return false;
  for (size_t i = 0; i < l1.size(); ++i) {
    if (!IsAssignableWith(m, l1[i], l2[i], bind)) return false;
  }
  return true;
}

// Whether t1 may stand for the type parameter t2: t2 is unbound (and gets
// bound) or its binding agrees with t1 (and widens to the more general of the
// two). The second result tells whether t2 was bound before.
std::pair<bool, bool> IsValidSubstitution(TypeMapping& m, const Type& t1, const Type& t2) {
  // A parameter matched with itself succeeds without a binding, which would be a cycle of length
  // one.
  if (t1 == t2) return {true, true};
  if (const Type* found = m.Find(t2.name())) {
    Type sub = *found;
    if (t1 == sub) return {true, true};
    if (IsAssignableWith(m, t1, sub)) {
      Type widened = MostGeneral(t1, sub);
      // If T is int and nullable(int) arrives, T widens to nullable(int). Where the wider type
      // would mention T itself, the old binding is kept and the match still succeeds.
      if (NotReferencedIn(m, t2, widened)) m.Add(t2.name(), widened);
      return {true, true};
    }
    return {false, true};
  }
  if (NotReferencedIn(m, t2, t1)) {
    m.Add(t2.name(), t1);
    return {true, false};
  }
  return {false, false};
}

}  // namespace

bool IsAssignableWith(TypeMapping& m, const Type& t1, const Type& t2, bool bind) {
  // Without binding, parameters are accepted before any lookup, so `m` is neither read nor
  // changed.
  if (!bind && (t1.kind() == TypeKind::kTypeParam || t2.kind() == TypeKind::kTypeParam)) return true;
  // Parameters are handled before dyn so that matching T with dyn records T as dyn. A disagreement
  // with an existing binding is final; a refusal for an unbound t2 still lets t1 be tried as the
  // parameter.
  if (t2.kind() == TypeKind::kTypeParam) {
    auto [valid, had_sub] = IsValidSubstitution(m, t1, t2);
    if (valid) return true;
    if (had_sub) return false;
  }
  if (t1.kind() == TypeKind::kTypeParam) return IsValidSubstitution(m, t2, t1).first;
  if (t1.is_dyn_like() || t2.is_dyn_like()) return true;
  // Null has to be tested before nullable types are unwrapped: null against nullable(int) would
  // otherwise turn into null against int and fail.
  if (t1.kind() == TypeKind::kNull) return AcceptsNull(t2);
  if (t2.kind() == TypeKind::kNull) return AcceptsNull(t1);
  // A nullable type agrees with its parameter in both directions, the way the
  // language's wrapper types agree with their primitives.
  if (t1.kind() == TypeKind::kNullable || t2.kind() == TypeKind::kNullable) {
    return IsAssignableWith(m, t1.Unwrapped(), t2.Unwrapped(), bind);
  }
  switch (t1.kind()) {
    case TypeKind::kType:
      // The parameters of type values are not compared or bound, so type(int) agrees with
      // type(string).
      return t2.kind() == TypeKind::kType;
    case TypeKind::kList:
    case TypeKind::kMap:
      return t1.kind() == t2.kind() && IsAssignableList(m, t1.params(), t2.params(), bind);
    case TypeKind::kStruct:
      return t2.kind() == TypeKind::kStruct && t1.name() == t2.name();
    default:
      return t1.kind() == t2.kind();
  }
}

// Bindings are followed to the end: with T bound to list(S) and S to int, T becomes list(int).
Type Substitute(const TypeMapping& m, const Type& t, bool params_to_dyn) {
  switch (t.kind()) {
    case TypeKind::kTypeParam: {
      if (const Type* sub = m.Find(t.name())) return Substitute(m, *sub, params_to_dyn);
      return params_to_dyn ? Type::Dyn() : t;
    }
    case TypeKind::kList:
      return Type::List(Substitute(m, t.elem(), params_to_dyn));
    case TypeKind::kMap:
      return Type::Map(Substitute(m, t.key(), params_to_dyn), Substitute(m, t.value(), params_to_dyn));
    case TypeKind::kType:
      // Plain `type` has no representation, so elem() would dereference a null pointer.
      if (t.num_params() == 0) return t;
      return Type::TypeOf(Substitute(m, t.elem(), params_to_dyn));
    case TypeKind::kNullable:
      // Rebuilding through Nullable collapses the result when the substituted type accepts null
      // already, as for dyn.
      return Type::Nullable(Substitute(m, t.elem(), params_to_dyn));
    default:
      return t;
  }
}

Type MostGeneral(const Type& a, const Type& b) {
  // Null with a type that refuses it yields a new type wider than both: int and null give
  // nullable(int). With dyn or a type parameter the comparison below picks that type instead.
  if (b.kind() == TypeKind::kNull && !a.is_dyn_like() && a.kind() != TypeKind::kTypeParam) {
    return Type::Nullable(a);
  }
  if (a.kind() == TypeKind::kNull && !b.is_dyn_like() && b.kind() != TypeKind::kTypeParam) {
    return Type::Nullable(b);
  }
  return IsEqualOrLessSpecific(a, b) ? a : b;
}

}  // namespace cel
