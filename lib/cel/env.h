#pragma once

// CEL environments: what expressions may refer to, and how they are parsed and
// checked.
//
// A root environment holds the standard library and the options; it is built
// once and shared read-only by every thread. Environments derived from it add
// variables, function overloads (with implementations) and a replacement type
// provider as a thin layer over their parent: nothing of the parent is copied,
// so deriving one per evaluation is cheap.
//
//   auto root = cel::EnvBuilder(options).Build();          // once
//   auto env = cel::EnvBuilder(*root)
//                  .AddVariable("auth.uid", cel::Type::String())
//                  .Build();                               // per expression
//   base::Result<cel::Checked> checked = (*env)->Compile("auth.uid == 'x'");
//   if (!checked->ok()) return checked->Err();  // the user's mistakes, printed
//
// Mistakes in the expression are data (Checked::issues); a base::Error comes
// back only when checking cannot finish.
//
// Declaring a name twice (a variable, or an overload id with another
// signature, or an overload no call could tell apart from an existing one) is
// an error of Build. Declaring an existing overload again with the same
// signature is allowed: it binds the new implementation in the derived layer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lib/base/result.h"
#include "lib/cel/issues.h"
#include "lib/cel/ast.h"
#include "lib/cel/decls.h"
#include "lib/cel/type_provider.h"

namespace cel {

struct EnvOptions {
  // Parser limits: nesting depth and text size in code points.
  int max_recursion_depth = 250;
  int max_expression_size = 100000;
  // Ordering operators (< <= > >=) between int, uint and double operands.
  bool cross_type_numeric_comparisons = false;
  // Compile-time checks of literal arguments: duration('...'),
  // timestamp('...') and the pattern of matches('...').
  bool validate_duration_literals = false;
  bool validate_timestamp_literals = false;
  bool validate_regex_literals = false;
  // Comprehensions (including those of the macros all, exists, map, ...)
  // nested deeper than this are refused; 0 for no limit. Comprehensions over
  // an empty list literal do not count.
  int comprehension_nesting_limit = 0;
  // The strings extension library: charAt, indexOf, lastIndexOf, lowerAscii,
  // upperAscii, replace, split, substring, trim, join, strings.quote, format,
  // reverse.
  bool strings_extension = false;
};

// The options the system's base environment uses: cross-type numeric
// ordering, the three literal validators, a comprehension nesting limit of 2
// and the strings extension (default limits). Tools and tests that must behave
// as the system does start from these.
EnvOptions SystemEnvOptions();

class Env;

class EnvBuilder {
 public:
  // A root environment with the standard library.
  explicit EnvBuilder(EnvOptions options = {});
  // An environment extending `parent`, sharing its declarations and options.
  explicit EnvBuilder(std::shared_ptr<const Env> parent);

  EnvBuilder& AddVariable(std::string name, Type type);
  EnvBuilder& AddFunction(FunctionDecl function);
  // Replaces the parent's provider; a provider normally asks the parent's
  // (Env::type_provider) about names it does not know.
  EnvBuilder& SetTypeProvider(std::shared_ptr<const TypeProvider> provider);

  // The environment, or the declaration errors (joined, one per line).
  base::Result<std::shared_ptr<const Env>> Build();

 private:
  std::shared_ptr<const Env> parent_;
  EnvOptions options_;
  std::vector<VariableDecl> variables_;
  std::vector<FunctionDecl> functions_;
  std::shared_ptr<const TypeProvider> provider_;
};

// What checking yields: the checked tree when there are no issues, else the
// mistakes found by position (parse errors included).
struct Checked {
  Ast ast;
  std::vector<Issue> issues;

  bool ok() const { return issues.empty(); }
  // The issues as one error, printed with the source ("ERROR: <input>:1:5:
  // ..."); no error when ok().
  base::Error Err() const { return printed; }

  base::Error printed;  // set together with issues
};

// The checked tree, or the issues as an error: for callers that report
// mistakes as a failure.
base::Result<Ast> AstOrIssues(base::Result<Checked> checked);

class Env {
 public:
  const EnvOptions& options() const { return options_; }
  const std::shared_ptr<const Env>& parent() const { return parent_; }
  const std::shared_ptr<const TypeProvider>& type_provider() const { return provider_; }

  // Lookups see this layer first, then the parent's.
  const VariableDecl* FindVariable(std::string_view name) const;
  const FunctionDecl* FindFunction(std::string_view name) const;
  // The overload with this id, as declared in the nearest layer (so with the
  // implementation bound most recently).
  const OverloadDecl* FindOverload(std::string_view id) const;

  // Parses `text` with this environment's limits (no checking).
  base::Result<Ast> Parse(std::string_view text) const;
  // Checks a parsed expression: resolves names, infers types, records the
  // overloads of every call, then runs the validators of the options.
  base::Result<Checked> Check(Ast parsed) const;
  // Parse, then Check; the issues of a failed parse are the result's issues.
  base::Result<Checked> Compile(std::string_view text) const;

 private:
  friend class EnvBuilder;
  Env() = default;

  std::shared_ptr<const Env> parent_;
  EnvOptions options_;
  std::shared_ptr<const TypeProvider> provider_;
  absl::flat_hash_map<std::string, VariableDecl> variables_;
  absl::flat_hash_map<std::string, std::unique_ptr<const FunctionDecl>> functions_;
  absl::flat_hash_map<std::string, const OverloadDecl*> overloads_;
};

}  // namespace cel
