/*
 * Infers a type for the nodes of an expression tree and records what its names and calls resolve
 * to. The walk goes from the root through Check, which dispatches on the node kind; a handler
 * reads its children's types back from the tree's type map, so children have to be checked before
 * they are used. All handlers share one TypeMapping, where bindings of type variables build up, so
 * a later node can settle an earlier node's type. Stored types may hold open variables until Run
 * substitutes the final bindings. A failure adds an issue and the walk goes on.
 */
#include "lib/cel/checker.h"

#include <string>
#include <utility>

#include "lib/base/format.h"
#include "lib/cel/env.h"
#include "lib/cel/type_unify.h"

namespace cel {

namespace {

// The dotted name a chain of (non test-only) selects over an identifier
// spells: "a.b.c", or ".a.b.c" with a leading dot.
bool QualifiedName(const Expr& e, std::string* out) {
  if (const IdentExpr* id = e.As<IdentExpr>()) {
    *out = id->name;
    return true;
  }
  const SelectExpr* sel = e.As<SelectExpr>();
  // The recursion reaches the leftmost identifier first and the names are appended on the way
  // back. Both refusals come before anything is written, so out is untouched when the result is
  // false.
  if (sel == nullptr || sel->test_only || !QualifiedName(*sel->operand, out)) return false;
  *out += '.';
  *out += sel->field;
  return true;
}

// Removes one leading dot at most. The result views the caller's characters, so it lives no longer
// than they do.
std::string_view StripDot(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  return name;
}

// Appends the type parameters inside t in order of first appearance, skipping names already in
// out. Calling it on several types with one vector therefore gives each name once: map(K, V) and
// then list(K) leave K, V.
void CollectParamNames(const Type& t, std::vector<std::string>* out) {
  if (t.kind() == TypeKind::kTypeParam) {
    for (const auto& n : *out) {
      if (n == t.name()) return;
    }
    out->push_back(t.name());
    return;
  }
  for (const Type& p : t.params()) CollectParamNames(p, out);
}

// Serves one tree. It holds references to the environment and the tree, so both must outlive it,
// and the environment must have a type provider because the constructor dereferences it.
class Checker {
 public:
  Checker(const Env& env, Ast& ast, std::vector<Issue>* issues)
      : env_(env), provider_(*env.type_provider()), ast_(ast), issues_(issues) {}

  void Run() {
    // The caller's vector may already hold issues from earlier steps, so only growth during this
    // run decides whether the tree counts as checked.
    size_t before = issues_->size();
    ast_.checked = false;
    ast_.type_map.clear();
    ast_.reference_map.clear();
    if (!ast_.root) {
      issues_->push_back({-1, "no expression to check"});
      return;
    }
    Check(*ast_.root);
    // A variable may be bound long after a node using it was typed, so the whole map is rewritten
    // once the walk is over. Variables still unbound become dyn: a lone [] is stored as
    // list(_var0) and ends as list(dyn).
    for (auto& [id, t] : ast_.type_map) t = Substitute(mapping_, t, /*params_to_dyn=*/true);
    ast_.checked = issues_->size() == before;
  }

 private:
  void Report(int64_t id, std::string message) {
    issues_->push_back({ast_.source_info.Offset(id), std::move(message)});
  }

  void SetType(const Expr& e, Type t) { ast_.type_map.insert_or_assign(e.id, std::move(t)); }
  // The type as stored, without the bindings found since. Code that switches on its kind has to
  // run it through Substitute first.
  const Type& TypeOf(const Expr& e) const { return ast_.GetType(e.id); }
  void SetReference(const Expr& e, Reference r) { ast_.reference_map.insert_or_assign(e.id, std::move(r)); }

  // The counter makes each name unique within this checker. Two variables with the same name would
  // share one binding in mapping_.
  Type NewTypeVar() { return Type::Param("_var" + std::to_string(next_var_++)); }

  // Whether t1 and t2 agree; bindings made on the way are kept only when they do.
  bool Assignable(const Type& t1, const Type& t2) {
    size_t mark = mapping_.Mark();
    if (IsAssignableWith(mapping_, t1, t2)) return true;
    mapping_.Rollback(mark);
    return false;
  }

  const Type* LookupLocal(std::string_view name) const {
    // Searching from the back makes an inner loop variable hide an outer one of the same name. The
    // returned pointer goes into locals_, so it must not be kept across a push or pop.
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  // A declared variable, or a struct type name standing for its type.
  bool LookupGlobal(std::string_view name, Type* out) const {
    // Variables are tried first, so a variable hides a struct type of the same name. On false, out
    // is left as it was.
    if (const VariableDecl* v = env_.FindVariable(name)) {
      *out = v->type;
      return true;
    }
    if (auto t = provider_.FindStructType(name)) {
      *out = Type::TypeOf(*t);
      return true;
    }
    return false;
  }

  void ReportUndeclared(const Expr& e, std::string_view name) {
    Report(e.id, base::Sprintf("undeclared reference to '%s' (in container '')", name));
  }

  // Takes a mutable node because CheckSelect and CheckCall may rewrite it in place. Each path
  // stores a type for the node, the error type on failure, so that the parent finds one when it
  // looks.
  void Check(Expr& e) {
    switch (e.kind()) {
      case ExprKind::kUnspecified:
        Report(e.id, "expression node without a kind");
        SetType(e, Type::Error());
        return;
      case ExprKind::kConstant:
        SetType(e, ConstantType(*e.As<Constant>()));
        return;
      case ExprKind::kIdent:
        CheckIdent(e);
        return;
      case ExprKind::kSelect:
        CheckSelect(e);
        return;
      case ExprKind::kCall:
        CheckCall(e);
        return;
      case ExprKind::kList:
        CheckList(e);
        return;
      case ExprKind::kMap:
        CheckMap(e);
        return;
      case ExprKind::kStruct:
        CheckStruct(e);
        return;
      case ExprKind::kComprehension:
        CheckComprehension(e);
        return;
    }
  }

  static Type ConstantType(const Constant& c) {
    switch (c.kind()) {
      case Constant::Kind::kNull: return Type::Null();
      case Constant::Kind::kBool: return Type::Bool();
      case Constant::Kind::kInt: return Type::Int();
      case Constant::Kind::kUint: return Type::Uint();
      case Constant::Kind::kDouble: return Type::Double();
      case Constant::Kind::kString: return Type::String();
      case Constant::Kind::kBytes: return Type::Bytes();
    }
    return Type::Error();
  }

  // Comprehension variables get no reference: a reference always names a
  // declaration of the environment.
  void CheckIdent(Expr& e) {
    const std::string& name = e.As<IdentExpr>()->name;
    // A leading dot skips the loop variables, so .x reaches the declared x even inside a
    // comprehension over x.
    if (!name.starts_with('.')) {
      if (const Type* local = LookupLocal(name)) {
        SetType(e, *local);
        return;
      }
    }
    Type t;
    std::string_view global = StripDot(name);
    if (LookupGlobal(global, &t)) {
      // The reference carries the name without its leading dot, as the environment declares it,
      // while the node keeps the spelling it had.
      SetReference(e, Reference{std::string(global), {}});
      SetType(e, std::move(t));
      return;
    }
    ReportUndeclared(e, name);
    SetType(e, Type::Error());
  }

  void CheckSelect(Expr& e) {
    SelectExpr& sel = *e.As<SelectExpr>();
    // a.b.c may name a declared variable "a.b.c" (or "a.b", tried when the
    // operand is checked): the longest declared name wins. A comprehension
    // variable a hides all of them.
    std::string qname;
    if (!sel.test_only && QualifiedName(e, &qname)) {
      // For a.b.c the root is a. With a leading dot the first dot is at 0 and the root is empty,
      // which is why that case is tested separately below.
      std::string_view root = std::string_view(qname).substr(0, qname.find('.'));
      if (qname.starts_with('.') || LookupLocal(root) == nullptr) {
        Type t;
        std::string_view global = StripDot(qname);
        if (LookupGlobal(global, &t)) {
          SetReference(e, Reference{std::string(global), {}});
          SetType(e, std::move(t));
          // This destroys the SelectExpr that sel refers to, along with its operand, so nothing
          // may touch sel afterwards. The node keeps its id, so the type and reference just stored
          // still belong to it. The name is moved last because global views it.
          e.node = IdentExpr{std::move(qname)};
          return;
        }
      }
    }
    Check(*sel.operand);
    // An operand typed as a variable may have been bound since. Without the substitution it would
    // be taken for an open variable and its fields for dyn.
    Type operand = Substitute(mapping_, TypeOf(*sel.operand), false);
    Type field = FieldSelection(e, operand, sel.field);
    // A presence test still goes through FieldSelection, so has() on an undefined struct field is
    // reported, but its own type is bool.
    SetType(e, sel.test_only ? Type::Bool() : std::move(field));
  }

  Type FieldSelection(const Expr& e, const Type& operand, const std::string& field) {
    const Type& t = operand.Unwrapped();
    switch (t.kind()) {
      case TypeKind::kMap:
        // The field name is the key, so m.k on a map(string, int) is int, the same as m['k'].
        return t.value();
      case TypeKind::kStruct:
        if (auto ft = provider_.FindStructFieldType(t.name(), field)) return ft->type;
        Report(e.id, base::Sprintf("undefined field '%s'", field));
        return Type::Error();
      case TypeKind::kTypeParam:
        // Pin the parameter to dyn so that nothing later assumes a narrower type.
        Assignable(Type::Dyn(), t);
        return Type::Dyn();
      default:
        if (t.is_dyn_like()) return Type::Dyn();
        Report(e.id, base::Sprintf("type '%s' does not support field selection", t.ToString()));
        return Type::Error();
    }
  }

  void CheckCall(Expr& e) {
    CallExpr& call = *e.As<CallExpr>();
    // Arguments are checked before the function is looked up, so their own problems are reported
    // even when the function is undeclared.
    for (ExprPtr& arg : call.args) Check(*arg);
    if (!call.target) {
      const FunctionDecl* fn = env_.FindFunction(StripDot(call.function));
      if (fn == nullptr) {
        ReportUndeclared(e, call.function);
        SetType(e, Type::Error());
        return;
      }
      ResolveOverload(e, *fn, nullptr, call.args);
      return;
    }
    // x.y.f(args) may be the namespaced function "x.y.f" rather than f with
    // the receiver x.y.
    std::string qname;
    if (QualifiedName(*call.target, &qname)) {
      std::string_view root = std::string_view(qname).substr(0, qname.find('.'));
      if (qname.starts_with('.') || LookupLocal(root) == nullptr) {
        std::string full = std::string(StripDot(qname)) + "." + call.function;
        if (const FunctionDecl* fn = env_.FindFunction(full)) {
          call.function = std::move(full);
          // The target goes away unchecked, since a namespace such as strings in strings.quote
          // need not be a declared name. The node is then an ordinary global call.
          call.target.reset();
          ResolveOverload(e, *fn, nullptr, call.args);
          return;
        }
      }
    }
    Check(*call.target);
    const FunctionDecl* fn = env_.FindFunction(call.function);
    if (fn == nullptr) {
      ReportUndeclared(e, call.function);
      SetType(e, Type::Error());
      return;
    }
    ResolveOverload(e, *fn, call.target.get(), call.args);
  }

  // Keeps every overload whose parameters agree with the arguments; the first
  // one's result type is the call's, or dyn when the candidates disagree.
  void ResolveOverload(const Expr& e, const FunctionDecl& fn, const Expr* target, const std::vector<ExprPtr>& args) {
    std::vector<Type> arg_types;
    arg_types.reserve(args.size() + 1);
    // The receiver counts as the first parameter, so a member call with one argument is matched
    // against overloads with two.
    if (target) arg_types.push_back(TypeOf(*target));
    for (const ExprPtr& a : args) arg_types.push_back(TypeOf(*a));

    Reference ref;
    std::optional<Type> result;
    for (const OverloadDecl& o : fn.overloads) {
      if (o.member != (target != nullptr) || o.params.size() != arg_types.size()) continue;
      std::vector<Type> params = o.params;
      Type o_result = o.result;
      if (o.HasTypeParams()) {
        // Fresh type variables per use, so that two calls of one generic
        // overload do not constrain each other.
        std::vector<std::string> names;
        for (const Type& p : params) CollectParamNames(p, &names);
        CollectParamNames(o_result, &names);
        // Parameters and result go through the same fresh map, which keeps them tied together:
        // (list(A), list(A)) -> list(A) becomes (list(_var3), list(_var3)) -> list(_var3).
        TypeMapping fresh;
        for (const std::string& n : names) fresh.Add(n, NewTypeVar());
        for (Type& p : params) p = Substitute(fresh, p, false);
        o_result = Substitute(fresh, o_result, false);
      }
      // A failed candidate may have bound variables before its mismatch, hence the rollback. A
      // matching one keeps its bindings, and later candidates are tried with them in place.
      size_t mark = mapping_.Mark();
      bool ok = true;
      for (size_t i = 0; ok && i < params.size(); ++i) ok = IsAssignableWith(mapping_, arg_types[i], params[i]);
      if (!ok) {
        mapping_.Rollback(mark);
        continue;
      }
      ref.overload_ids.push_back(o.id);
      // Substituted here, while this candidate's bindings are known, so that the comparison below
      // sees settled types. Results int, int, uint give int, int and then dyn, which stays
      // whatever follows.
      Type r = Substitute(mapping_, o_result, false);
      if (!result) {
        result = std::move(r);
      } else if (result->kind() != TypeKind::kDyn && *result != r) {
        result = Type::Dyn();
      }
    }
    // Spells the call for the message: a global call reads (int, string), a member call
    // string.(int). Open variables are shown as dyn.
    if (!result) {
      std::string sig;
      size_t first = 0;
      if (target) {
        sig = Substitute(mapping_, arg_types[0], true).ToString() + ".";
        first = 1;
      }
      sig += "(";
      for (size_t i = first; i < arg_types.size(); ++i) {
        if (i > first) sig += ", ";
        sig += Substitute(mapping_, arg_types[i], true).ToString();
      }
      sig += ")";
      Report(e.id, base::Sprintf("found no matching overload for '%s' applied to '%s'", fn.name, sig));
      SetType(e, Type::Error());
      return;
    }
    SetReference(e, std::move(ref));
    SetType(e, std::move(*result));
  }

  // The type of a literal's elements: the common type when they agree, else dyn.
  Type Join(const std::optional<Type>& previous, const Type& current) {
    if (!previous) return current;
    // Matching may bind variables: in [[], [1]] the first element is list(_var0), and meeting
    // list(int) binds _var0 to int, so the literal is list(list(int)).
    if (Assignable(*previous, current)) return MostGeneral(*previous, current);
    return Type::Dyn();
  }

  void CheckList(Expr& e) {
    std::optional<Type> elem;
    for (ExprPtr& x : e.As<ListExpr>()->elements) {
      Check(*x);
      elem = Join(elem, TypeOf(*x));
    }
    // An empty literal gets an open element type, so its later use can still decide it.
    SetType(e, Type::List(elem ? *elem : NewTypeVar()));
  }

  void CheckMap(Expr& e) {
    std::optional<Type> key;
    std::optional<Type> value;
    for (MapExpr::Entry& entry : e.As<MapExpr>()->entries) {
      Check(*entry.key);
      key = Join(key, TypeOf(*entry.key));
      Check(*entry.value);
      value = Join(value, TypeOf(*entry.value));
    }
    SetType(e, Type::Map(key ? *key : NewTypeVar(), value ? *value : NewTypeVar()));
  }

  void CheckStruct(Expr& e) {
    StructExpr& s = *e.As<StructExpr>();
    std::string name(StripDot(s.type_name));
    Type result = Type::Error();
    if (auto t = provider_.FindStructType(name)) {
      result = *t;
      SetReference(e, Reference{name, {}});
    } else if (const VariableDecl* v = env_.FindVariable(name);
               v && v->type.kind() == TypeKind::kType && v->type.num_params() == 1) {
      // Names such as int are declared as variables of type type(int), so they are found here and
      // not by the provider.
      Report(e.id, base::Sprintf("'%s' is not a message type", name));
    } else if (v) {
      Report(e.id, base::Sprintf("'%s' is not a type", name));
    } else {
      ReportUndeclared(e, s.type_name);
    }
    for (StructExpr::Field& f : s.fields) {
      Check(*f.value);
      // Values are checked even when the name did not resolve, so that their own issues appear.
      // Field names are looked up only for struct types; a name the provider maps to another kind,
      // such as nullable(int), stops here.
      if (result.kind() != TypeKind::kStruct) continue;
      auto ft = provider_.FindStructFieldType(name, f.name);
      if (!ft) {
        Report(f.id, base::Sprintf("undefined field '%s'", f.name));
        continue;
      }
      if (!Assignable(ft->type, TypeOf(*f.value))) {
        Report(f.id, base::Sprintf("expected type of field '%s' is '%s' but provided type is '%s'", f.name,
                                   ft->type.ToString(), Substitute(mapping_, TypeOf(*f.value), true).ToString()));
      }
    }
    SetType(e, std::move(result));
  }

  void CheckComprehension(Expr& e) {
    ComprehensionExpr& c = *e.As<ComprehensionExpr>();
    // The range and the initial value are checked before the variables enter scope, so in l.all(l,
    // l > 0) the range is still the declared l.
    Check(*c.iter_range);
    Type range = Substitute(mapping_, TypeOf(*c.iter_range), false);
    const Type& r = range.Unwrapped();
    Type var;
    switch (r.kind()) {
      case TypeKind::kList:
        var = r.elem();
        break;
      case TypeKind::kMap:
        var = r.key();
        break;
      // Reached for the inner range in [].map(x, x.map(y, y)), where x is the unbound element
      // variable of the empty list.
      case TypeKind::kTypeParam:
        Assignable(Type::Dyn(), r);
        var = Type::Dyn();
        break;
      default:
        if (r.is_dyn_like()) {
          var = Type::Dyn();
        } else {
          Report(c.iter_range->id,
                 base::Sprintf("expression of type '%s' cannot be range of a comprehension (must be list, map, or "
                               "dynamic)",
                               r.ToString()));
          var = Type::Error();
        }
    }
    Check(*c.accu_init);
    Type accu = TypeOf(*c.accu_init);
    // The accumulator goes in below the loop variable so that one pop removes just the loop
    // variable: the result may use the accumulator but not the element. Pushes and pops must stay
    // balanced, as outer scopes lie underneath.
    locals_.emplace_back(c.accu_var, accu);
    locals_.emplace_back(c.iter_var, var);
    Check(*c.loop_condition);
    AssertType(*c.loop_condition, Type::Bool());
    Check(*c.loop_step);
    // An initial value of [] makes accu a list with an open element variable. Checking the step
    // against it can bind that variable, and the substitution at the end brings the binding into
    // the result's type.
    AssertType(*c.loop_step, accu);
    locals_.pop_back();
    Check(*c.result);
    locals_.pop_back();
    SetType(e, Substitute(mapping_, TypeOf(*c.result), false));
  }

  void AssertType(const Expr& e, const Type& want) {
    if (!Assignable(want, TypeOf(e))) {
      Report(e.id, base::Sprintf("expected type '%s' but found '%s'", Substitute(mapping_, want, true).ToString(),
                                 Substitute(mapping_, TypeOf(e), true).ToString()));
    }
  }

  const Env& env_;
  const TypeProvider& provider_;
  Ast& ast_;
  std::vector<Issue>* issues_;
  TypeMapping mapping_;
  int next_var_ = 0;
  // Comprehension variables in scope, innermost last.
  std::vector<std::pair<std::string, Type>> locals_;
};

}  // namespace

// Each call gets its own Checker, so bindings and variable numbers do not carry over from one tree
// to the next.
void CheckAst(const Env& env, Ast& ast, std::vector<Issue>* issues) { Checker(env, ast, issues).Run(); }

}  // namespace cel
