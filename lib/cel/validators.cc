// Compile-time checks that the environment's options ask for.

#include <re2/re2.h>

#include "lib/base/format.h"
#include "lib/cel/checker.h"
#include "lib/cel/env.h"
#include "lib/cel/time.h"

namespace cel {

namespace {

// Returns null for a computed expression or a literal of another kind, so callers check only what
// is known at compile time.
const Constant* LiteralOf(const Expr& e, Constant::Kind kind) {
  const Constant* c = e.As<Constant>();
  return c && c->kind() == kind ? c : nullptr;
}

// Walks the tree once and appends to the caller's issue list. It keeps references to the options
// and the tree, so both must outlive it.
class Validator {
 public:
  Validator(const EnvOptions& options, const Ast& ast, std::vector<Issue>* issues)
      : options_(options), ast_(ast), issues_(issues) {}

  void Run() {
    bool literals =
        options_.validate_duration_literals || options_.validate_timestamp_literals || options_.validate_regex_literals;
    // The walk is skipped entirely when no option asks for a check.
    if (literals || options_.comprehension_nesting_limit > 0) Visit(*ast_.root, 0);
  }

 private:
  void Report(int64_t id, std::string message) {
    issues_->push_back({ast_.source_info.Offset(id), std::move(message)});
  }

  // `nesting` is passed by value, so depth grows along one path and siblings do not add up: two
  // comprehensions side by side each have depth 1, one inside the other has depth 2.
  void Visit(const Expr& e, int nesting) {
    if (const CallExpr* call = e.As<CallExpr>()) CheckLiterals(*call);
    if (const ComprehensionExpr* c = e.As<ComprehensionExpr>()) {
      // A comprehension over an empty list literal runs no iteration (a
      // binding of a local value, for example) and does not count.
      const ListExpr* range = c->iter_range->As<ListExpr>();
      if (!(range && range->elements.empty())) ++nesting;
      // With a limit of 1, the outer comprehension at depth 1 passes and the inner one at depth 2
      // is reported. The flag limits this to one issue per run, since anything nested deeper would
      // exceed the limit too.
      if (options_.comprehension_nesting_limit > 0 && nesting > options_.comprehension_nesting_limit &&
          !nesting_reported_) {
        nesting_reported_ = true;
        Report(e.id, base::Sprintf("comprehension exceeds nesting limit (%d)", options_.comprehension_nesting_limit));
      }
    }
    ForEachChild(e, [&](const Expr& child) { Visit(child, nesting); });
  }

  void CheckLiterals(const CallExpr& call) {
    const std::string& fn = call.function;
    // Matches by function name and shape: a global call with exactly one argument. A call with a
    // receiver is left alone.
    if (call.target == nullptr && call.args.size() == 1) {
      const Expr& arg = *call.args[0];
      if (fn == "duration" && options_.validate_duration_literals) {
        if (const Constant* s = LiteralOf(arg, Constant::Kind::kString)) {
          // The parsed value is discarded; only the error is of interest here. The issue points at
          // the argument, not at the call.
          if (auto d = ParseDuration(s->string_value()); !d.ok()) {
            Report(arg.id, base::Sprintf("invalid duration argument: %v", d.error()));
          }
        }
      }
      if (fn == "timestamp" && options_.validate_timestamp_literals) {
        if (const Constant* s = LiteralOf(arg, Constant::Kind::kString)) {
          if (auto t = ParseTimestamp(s->string_value()); !t.ok()) {
            Report(arg.id, base::Sprintf("invalid timestamp argument: %v", t.error()));
          }
        } else if (const Constant* i = LiteralOf(arg, Constant::Kind::kInt)) {
          // An integer argument counts Unix seconds and needs no parsing, only the range check.
          if (!TimestampInRange(absl::FromUnixSeconds(i->int_value()))) {
            Report(arg.id, base::Sprintf("invalid timestamp argument: %d seconds is out of range", i->int_value()));
          }
        }
      }
    }
    if (fn == "matches" && options_.validate_regex_literals) {
      const Expr* pattern = nullptr;
      // The pattern is the sole argument in s.matches(p) but the second in matches(s, p). Any
      // other shape leaves `pattern` null and is skipped.
      if (call.target && call.args.size() == 1) pattern = call.args[0].get();
      if (!call.target && call.args.size() == 2) pattern = call.args[1].get();
      const Constant* s = pattern ? LiteralOf(*pattern, Constant::Kind::kString) : nullptr;
      if (s) {
        // Quiet stops RE2 from logging a bad pattern itself; the error is reported as an issue
        // instead.
        RE2 re(s->string_value(), RE2::Quiet);
        if (!re.ok()) Report(pattern->id, base::Sprintf("invalid matches argument: %s", re.error()));
      }
    }
  }

  const EnvOptions& options_;
  const Ast& ast_;
  std::vector<Issue>* issues_;
  bool nesting_reported_ = false;
};

}  // namespace

void RunValidators(const Env& env, const Ast& ast, std::vector<Issue>* issues) {
  // Run dereferences the root, so a tree without one yields no issues.
  if (ast.root) Validator(env.options(), ast, issues).Run();
}

}  // namespace cel
