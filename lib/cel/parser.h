#pragma once

// The CEL parser: text to expression tree, with the standard macros expanded.
//
// Beyond the language definition it accepts the keywords true, false, null and
// in as field names after a dot (`vars.in`), which cannot be read otherwise.

#include <string_view>

#include "lib/base/result.h"
#include "lib/cel/ast.h"

namespace cel {

struct ParserOptions {
  // How deeply expressions may nest (parentheses, arguments, list and map
  // elements, operator chains, selections and indexes each count). Deep input
  // is refused with an issue instead of exhausting the stack, so the limit is
  // at most kMaxRecursionDepth (each level takes about 1 KB of stack while
  // parsing and checking); values outside 1..kMaxRecursionDepth use it.
  int max_recursion_depth = 250;
  // The longest accepted text, in code points; negative for no limit.
  int max_expression_size = 100000;

  static constexpr int kMaxRecursionDepth = 500;
};

// Parses `text`. Failures are an IssuesError listing every problem found.
base::Result<Ast> Parse(std::string_view text, const ParserOptions& options = {});

// A compact, stable rendering of a tree for tests and diagnostics:
//   _+_(a.b, 1u), has: a.b~test-only, [1, "x"], {1: 2}, T{f: 1},
//   __comprehension__(iter, range, accu, init, condition, step, result)
std::string ToDebugString(const Expr& e);

}  // namespace cel
