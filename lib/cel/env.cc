/*
 * Builds environments as layers and answers lookups, parsing and checking against them. A builder
 * collects declarations without judging them; Build then tests them against each other and the
 * parent chain, and hands out an immutable layer only if no error was found. Lookups walk from the
 * layer to its parents and stop at the first hit, which is why Build merges inherited overloads
 * into each function it touches. Compile chains parsing and checking, turning mistakes in the
 * expression into issues.
 */
#include "lib/cel/env.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/cel/checker.h"
#include "lib/cel/parser.h"
#include "lib/cel/stdlib.h"

namespace cel {

EnvOptions SystemEnvOptions() {
  EnvOptions o;
  o.cross_type_numeric_comparisons = true;
  o.validate_duration_literals = true;
  o.validate_timestamp_literals = true;
  o.validate_regex_literals = true;
  o.comprehension_nesting_limit = 2;
  o.strings_extension = true;
  return o;
}

// The standard declarations queue up first and go through the same tests in Build as later ones,
// so a root builder also refuses a variable that reuses a standard name.
EnvBuilder::EnvBuilder(EnvOptions options) : options_(options) {
  for (VariableDecl& v : StandardVariables()) variables_.push_back(std::move(v));
  for (FunctionDecl& f : StandardFunctions(options_)) functions_.push_back(std::move(f));
}

// Standard declarations are not queued again: lookups reach them through the parent, and repeating
// the variables would clash with it.
EnvBuilder::EnvBuilder(std::shared_ptr<const Env> parent) : parent_(std::move(parent)) {
  if (parent_) options_ = parent_->options();
}

EnvBuilder& EnvBuilder::AddVariable(std::string name, Type type) {
  variables_.push_back({std::move(name), std::move(type)});
  return *this;
}

EnvBuilder& EnvBuilder::AddFunction(FunctionDecl function) {
  functions_.push_back(std::move(function));
  return *this;
}

EnvBuilder& EnvBuilder::SetTypeProvider(std::shared_ptr<const TypeProvider> provider) {
  provider_ = std::move(provider);
  return *this;
}

// Moves the queued declarations out of the builder, so a builder is good for one call. Errors are
// collected rather than returned at once, so that one call reports them all.
base::Result<std::shared_ptr<const Env>> EnvBuilder::Build() {
  std::shared_ptr<Env> env(new Env());
  env->parent_ = parent_;
  env->options_ = options_;
  env->provider_ = provider_ ? provider_ : parent_ ? parent_->type_provider() : StandardTypeProvider();
  std::vector<base::Error> errors;

  for (VariableDecl& v : variables_) {
    if (v.name.empty()) {
      errors.push_back(base::New("a variable declaration needs a name"));
    } else if (env->variables_.contains(v.name) || (parent_ && parent_->FindVariable(v.name))) {
      errors.push_back(base::Errorf("overlapping identifier for name '%s'", v.name));
    } else {
      // The name is copied because it serves as the key while the declaration holding it is moved
      // into the map.
      std::string name = v.name;
      env->variables_.emplace(std::move(name), std::move(v));
    }
  }

  // This layer's view of every function it touches: the parent's overloads
  // followed by the new ones.
  absl::flat_hash_map<std::string, std::unique_ptr<FunctionDecl>> touched;
  absl::flat_hash_map<std::string, std::string> new_ids;  // overload id -> function
  for (FunctionDecl& f : functions_) {
    if (f.name.empty()) {
      errors.push_back(base::New("a function declaration needs a name"));
      continue;
    }
    // Adding the same function twice in one builder lands in the same entry; only the first time
    // is the inherited declaration copied in.
    auto& merged = touched[f.name];
    if (!merged) {
      const FunctionDecl* inherited = parent_ ? parent_->FindFunction(f.name) : nullptr;
      merged = std::make_unique<FunctionDecl>(inherited ? *inherited : FunctionDecl{f.name, {}});
    }
    for (OverloadDecl& o : f.overloads) {
      OverloadDecl* same_id = nullptr;
      const OverloadDecl* same_args = nullptr;
      for (OverloadDecl& existing : merged->overloads) {
        if (existing.id == o.id) same_id = &existing;
        if (existing.member == o.member && existing.params == o.params) same_args = &existing;
      }
      if (o.id.empty()) {
        errors.push_back(base::Errorf("an overload of function '%s' needs an id", f.name));
      } else if (same_id) {
        // The same id must mean the same signature. Then a given implementation replaces the one
        // in this layer's copy, leaving the parent's untouched; without one the repetition changes
        // nothing.
        if (!same_id->SameSignature(o)) {
          errors.push_back(base::Errorf("overload '%s' of function '%s' is already declared as %s, not %s", o.id,
                                        f.name, same_id->Signature(), o.Signature()));
        } else if (o.impl) {
          same_id->impl = std::move(o.impl);
        }
      } else if (auto it = new_ids.find(o.id); it != new_ids.end()) {
        errors.push_back(base::Errorf("overload id '%s' is already declared for function '%s'", o.id, it->second));
      } else if (const OverloadDecl* other = parent_ ? parent_->FindOverload(o.id) : nullptr) {
        (void)other;
        // Inherited overloads of this function are already in the merged list and would have
        // matched by id above, so a hit in the parent belongs to another function.
        errors.push_back(base::Errorf("overload id '%s' is already declared for another function", o.id));
      } else if (same_args) {
        // Result types play no part in this clash: two overloads with equal parameters and call
        // style collide even if they return different types.
        errors.push_back(base::Errorf("overlapping overload for function '%s': '%s' and '%s' both take %s", f.name,
                                      same_args->id, o.id, o.Signature()));
      } else {
        new_ids.emplace(o.id, f.name);
        merged->overloads.push_back(std::move(o));
      }
    }
  }
  for (auto& [name, f] : touched) {
    // Pointers into the overload vectors are taken only now, when no more overloads are appended
    // and the vectors cannot reallocate. The declaration sits behind a unique_ptr, so moving it
    // into the map keeps these addresses valid.
    for (const OverloadDecl& o : f->overloads) env->overloads_[o.id] = &o;
    env->functions_.emplace(name, std::move(f));
  }
  if (!errors.empty()) return base::Join(errors);
  return std::shared_ptr<const Env>(std::move(env));
}

const VariableDecl* Env::FindVariable(std::string_view name) const {
  for (const Env* e = this; e; e = e->parent_.get()) {
    if (auto it = e->variables_.find(base::AsAbsl(name)); it != e->variables_.end()) return &it->second;
  }
  return nullptr;
}

// The nearest declaration is complete, since Build copied the inherited overloads into it, so
// there is no need to collect more from the parents.
const FunctionDecl* Env::FindFunction(std::string_view name) const {
  for (const Env* e = this; e; e = e->parent_.get()) {
    if (auto it = e->functions_.find(base::AsAbsl(name)); it != e->functions_.end()) return it->second.get();
  }
  return nullptr;
}

const OverloadDecl* Env::FindOverload(std::string_view id) const {
  for (const Env* e = this; e; e = e->parent_.get()) {
    if (auto it = e->overloads_.find(base::AsAbsl(id)); it != e->overloads_.end()) return it->second;
  }
  return nullptr;
}

base::Result<Ast> Env::Parse(std::string_view text) const {
  ParserOptions po;
  po.max_recursion_depth = options_.max_recursion_depth;
  po.max_expression_size = options_.max_expression_size;
  return cel::Parse(text, po);
}

base::Result<Checked> Env::Check(Ast parsed) const {
  Checked out;
  CheckAst(*this, parsed, &out.issues);
  // Validators run only on a tree that passed the type check.
  if (out.issues.empty()) RunValidators(*this, parsed, &out.issues);
  // The printed error reads the source out of the tree, so it must be made before the tree is
  // moved away.
  if (!out.issues.empty()) out.printed = MakeIssuesError(out.issues, parsed.source, parsed.source_info.description);
  out.ast = std::move(parsed);
  return out;
}

base::Result<Checked> Env::Compile(std::string_view text) const {
  base::Result<Ast> parsed = Parse(text);
  if (!parsed.ok()) {
    const IssuesError* issues = base::As<IssuesError>(parsed.error());
    // Only a parse error that carries issues counts as the user's mistake; any other is passed on
    // as a failure.
    if (issues == nullptr || issues->issues().empty()) return parsed.error();
    Checked out;
    out.issues = issues->issues();
    out.printed = parsed.error();
    return out;
  }
  return Check(std::move(*parsed));
}

base::Result<Ast> AstOrIssues(base::Result<Checked> checked) {
  if (!checked.ok()) return checked.error();
  if (!checked->ok()) return checked->Err();
  return std::move(checked->ast);
}

}  // namespace cel
