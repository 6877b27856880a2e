#pragma once

// Type parameter bindings and assignability with unification, shared by the
// checker and IsAssignable. Internal to lib/cel.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lib/cel/types.h"

namespace cel {

// Bindings of type parameters to types. Changes are logged so that a failed
// attempt can be undone cheaply (overload resolution tries many candidates
// against one growing set of bindings).
class TypeMapping {
 public:
  const Type* Find(const std::string& param) const {
    auto it = subs_.find(param);
    return it == subs_.end() ? nullptr : &it->second;
  }
  void Add(const std::string& param, Type t);

  size_t Mark() const { return trail_.size(); }
  void Rollback(size_t mark);

 private:
  absl::flat_hash_map<std::string, Type> subs_;
  // (param, previous binding or nothing)
  std::vector<std::pair<std::string, std::optional<Type>>> trail_;
};

// Whether t1 and t2 agree, binding type parameters in `m` when `bind` is set
// (otherwise type parameters match anything). On false, `m` may hold partial
// bindings: callers roll back to a mark.
bool IsAssignableWith(TypeMapping& m, const Type& t1, const Type& t2, bool bind = true);

// `t` with its bound type parameters replaced; unbound ones become dyn when
// `params_to_dyn` is set.
Type Substitute(const TypeMapping& m, const Type& t, bool params_to_dyn);

// Of two agreeing types, the one that accepts more (dyn over int, nullable(int)
// over int, a struct over null).
Type MostGeneral(const Type& a, const Type& b);

}  // namespace cel
