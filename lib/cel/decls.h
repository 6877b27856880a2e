#pragma once

// Declarations of variables and functions in an environment.

#include <memory>
#include <string>
#include <vector>

#include "lib/cel/types.h"

namespace cel {

// How an overload is computed at run time. The interpreter defines the call
// interface on top of this base. A declaration may come without one: the
// implementation is then bound later, by an environment that extends it with
// the same overload.
class FunctionImpl {
 public:
  virtual ~FunctionImpl() = default;
};

struct VariableDecl {
  // May be dotted ("request.auth.uid"); a select chain a.b.c resolves to the
  // longest declared name it spells.
  std::string name;
  Type type;
};

struct OverloadDecl {
  // Unique among all functions of an environment; checked expressions record
  // it and the interpreter dispatches on it.
  std::string id;
  // For receiver-style overloads the receiver is the first parameter.
  std::vector<Type> params;
  Type result;
  // Called as receiver.f(args) rather than f(args).
  bool member = false;
  std::shared_ptr<const FunctionImpl> impl;

  // Whether any parameter or the result mentions a type parameter.
  bool HasTypeParams() const;
  // Same id, call style, parameters and result (the implementation aside).
  bool SameSignature(const OverloadDecl& o) const;
  // "(int, double) -> bool", "string.(string) -> bool".
  std::string Signature() const;
};

OverloadDecl GlobalOverload(std::string id, std::vector<Type> params, Type result);
OverloadDecl MemberOverload(std::string id, std::vector<Type> params, Type result);

struct FunctionDecl {
  std::string name;
  std::vector<OverloadDecl> overloads;
};

}  // namespace cel
