#pragma once

// The type checker and the compile-time validators. Internal to lib/cel; use
// Env::Check and Env::Compile.

#include <vector>

#include "lib/cel/ast.h"
#include "lib/cel/issues.h"

namespace cel {

class Env;

// Resolves names, infers the type of every node and records the candidate
// overloads of every call. Select chains that spell a declared dotted variable
// (the longest such name) become identifiers, and receiver calls that spell a
// namespaced function (strings.quote(x)) become global calls. Problems are
// appended to `issues`; without problems `ast` is marked checked.
void CheckAst(const Env& env, Ast& ast, std::vector<Issue>* issues);

// The validators the environment's options ask for, over a checked tree.
void RunValidators(const Env& env, const Ast& ast, std::vector<Issue>* issues);

}  // namespace cel
