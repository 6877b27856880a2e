/*
 * Makes the request, the variables, `this` and the response readable from CEL expressions. It
 * works in two halves that must agree on names: Declare gives each name a type for compiling, and
 * Bind gives it a value for evaluation. Both draw on the table built by Aliases, where a dotted
 * name such as "auth.uid" is a variable of its own. Bind attaches lazy producers that share one
 * State, which fetches data through the Binder and caches part of it. The phase in the context
 * decides which names count as unknown. An Activation points to its Input and Binder without
 * owning them, so both must outlive it.
 */
#include "core/cel/bindings/bindings.h"

#include <map>

#include "absl/strings/str_split.h"
#include "core/cel/env/env.h"
#include "core/cel/types/provider.h"
#include "core/execution/graph/env/env.h"
#include "lib/base/format.h"
#include "lib/cel/host.h"
#include "lib/cel/value.h"

namespace tessaro::bindings {

namespace {

constexpr std::string_view kRequest = "request";
constexpr std::string_view kThis = "this";
constexpr std::string_view kResponse = "response";

// Returns a reference into a map that is built on first use and not freed, so the reference stays
// valid for the life of the process.
const value::DataTypePtr& CELOnly(::cel::Type t) {
  // One instance per CEL type the request object uses; the set is fixed.
  static std::map<std::string, value::DataTypePtr>* types = new std::map<std::string, value::DataTypePtr>{
      {"string", std::make_shared<CELOnlyType>(::cel::Type::String())},
      {"google.protobuf.Timestamp", std::make_shared<CELOnlyType>(::cel::Type::Timestamp())},
      {"map(string, dyn)", std::make_shared<CELOnlyType>(::cel::Type::Map(::cel::Type::String(), ::cel::Type::Dyn()))},
  };
  // A type outside the map makes at() throw, so a field of a new CEL type in RequestType needs an
  // entry above first.
  return types->at(t.ToString());
}

// The object type of `request`.
value::Object RequestType(const Input& in) {
  value::Object auth({
      {.Name = "uid", .Type = CELOnly(::cel::Type::String()), .NonNull = true},
      {.Name = "token", .Type = CELOnly(::cel::Type::Map(::cel::Type::String(), ::cel::Type::Dyn())), .NonNull = true},
  });
  // Unlike the other fields, auth is not marked NonNull, because a request without a user has a
  // null auth.
  value::Object request({
      {.Name = "operationName", .Type = CELOnly(::cel::Type::String()), .NonNull = true},
      {.Name = "time", .Type = CELOnly(::cel::Type::Timestamp()), .NonNull = true},
      {.Name = "auth", .Type = std::make_shared<value::Object>(std::move(auth))},
  });
  if (in.hasVars()) {
    request.Entries.push_back({.Name = "variables", .Type = std::make_shared<value::Object>(in.vars())});
  }
  return request;
}

// Whether a variable's bare name stands for it: not a reserved word, not a
// declared variable, not one of the fixed aliases.
bool HasBareAlias(std::string_view name) {
  // A variable named owner can be read as plain owner, while one named auth keeps just its longer
  // names, vars.auth and request.variables.auth, so that it cannot hide the caller.
  return !IsReservedWord(name) && name != kRequest && name != kThis && name != kResponse && name != "auth" &&
         name != "vars";
}

// The alias table: alias name -> "struct@field" below "qtx.".
std::vector<std::pair<std::string, std::string>> Aliases(const Input& in) {
  // In a target the part before '@' is a struct and the part after it a field: "request.auth@uid"
  // means field uid of the struct qtx.request.auth. Declare looks the type up there, so a target
  // must match the object built by RequestType.
  std::vector<std::pair<std::string, std::string>> a = {
      {"request.operationName", "request@operationName"},
      {"request.time", "request@time"},
      {"request.auth", "request@auth"},
      {"request.auth.uid", "request.auth@uid"},
      {"request.auth.token", "request.auth@token"},
      {"auth", "request@auth"},
      {"auth.uid", "request.auth@uid"},
      {"auth.token", "request.auth@token"},
  };
  if (in.hasResponse()) {
    for (const value::ObjectEntry& e : in.response().Entries) a.emplace_back("response." + e.Name, "response@" + e.Name);
  }
  if (in.hasVars()) {
    a.emplace_back("vars", "request@variables");
    // A variable owner gets up to three names, vars.owner, request.variables.owner and owner, all
    // with the type of the same field.
    for (const value::ObjectEntry& e : in.vars().Entries) {
      a.emplace_back("vars." + e.Name, "request.variables@" + e.Name);
      a.emplace_back("request.variables." + e.Name, "request.variables@" + e.Name);
      if (HasBareAlias(e.Name)) a.emplace_back(e.Name, "request.variables@" + e.Name);
    }
  }
  return a;
}

::cel::Value ObjectToCEL(const base::Object& o) {
  std::vector<std::pair<::cel::Value, ::cel::Value>> entries;
  entries.reserve(o.size());
  for (const auto& [k, v] : o) entries.emplace_back(::cel::Value::String(k), ::cel::FromHost(v));
  return ::cel::Value::Map(std::move(entries));
}

// The first entry wins if a name occurs twice. The pointer refers into `o`, and Bind captures it
// in lazy producers, so the object has to outlive them.
const value::ObjectEntry* FindEntry(const value::Object& o, std::string_view name) {
  for (const value::ObjectEntry& e : o.Entries) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

::cel::Value Resolved(const request::Context& ctx, const value::DataType* type, const base::Value& v) {
  // Without a type the value is converted as it stands. A value that its type rejects becomes a
  // CEL error value, so it fails the expression that reads it and not the binding as a whole.
  if (type == nullptr) return ::cel::FromHost(v);
  base::Result<base::Value> r = type->ResolveVar(ctx, v);
  if (!r.ok()) return ::cel::Value::Error(r.error());
  return ::cel::FromHost(*r);
}

}  // namespace

// Compares exactly, including case. A variable with such a name, for example type, loses its bare
// name but is still declared as vars.type.
bool IsReservedWord(std::string_view name) {
  static constexpr std::string_view kReserved[] = {
      "as",      "break", "const",  "continue", "else",   "for",    "function",  "if",       "import",
      "let",     "loop",  "package", "namespace", "return", "var",    "void",      "while",    "int",
      "uint",    "double", "bool",  "string",   "bytes",  "timestamp", "duration", "type",   "dyn",
  };
  for (std::string_view r : kReserved) {
    if (r == name) return true;
  }
  return false;
}

// ---- CELOnlyType ----

base::Result<base::Value> CELOnlyType::ParseCELResult(const ::cel::Value&) const {
  // These types describe values going into an expression; reading an expression's result as one of
  // them is an error.
  return base::Errorf("unimplemented ParseCELResult for type %v in CELOnlyType", Type);
}

base::Result<base::Value> CELOnlyType::ResolveVar(const request::Context&, const base::Value& v) const { return v; }

// ---- Input ----

Input Input::WithVars(value::Object vars) const {
  // The With methods change a copy and leave the original as it was. Copies share the objects
  // behind the pointers, which is cheap because those are const or built once.
  Input out = *this;
  out.vars_ = std::make_shared<const value::Object>(std::move(vars));
  return out;
}

Input Input::WithThis(value::DataTypePtr type, bool non_null) const {
  Input out = *this;
  out.this_type_ = std::move(type);
  out.this_non_null_ = non_null;
  return out;
}

Input Input::WithResponse(value::Object response) const {
  auto r = std::make_shared<Response>();
  r->made = std::make_shared<const value::Object>(std::move(response));
  // Spends the once flag, since the object is already made. Otherwise the first Get would run its
  // builder, which reads `entries`, and that is null here.
  std::call_once(r->made_once, [] {});
  Input out = *this;
  out.response_ = std::move(r);
  return out;
}

// Describes a response as the first `count` entries of a shared list followed by `tail`, without
// copying the list yet. `entries` must not be null and `count` must not exceed its size.
Input Input::WithResponsePrefix(std::shared_ptr<const std::vector<value::ObjectEntry>> entries, size_t count,
                                std::vector<value::ObjectEntry> tail) const {
  auto r = std::make_shared<Response>();
  r->entries = std::move(entries);
  r->count = count;
  r->tail = std::move(tail);
  Input out = *this;
  out.response_ = std::move(r);
  return out;
}

const value::Object& Input::Response::Get() const {
  // Joins the pieces on first use. With entries a, b, c, a count of 2 and the tail d, the object
  // has the fields a, b, d. Copies of an Input share this Response, and call_once makes concurrent
  // first readers wait for a single build.
  std::call_once(made_once, [&] {
    std::vector<value::ObjectEntry> all(entries->begin(), entries->begin() + static_cast<std::ptrdiff_t>(count));
    all.insert(all.end(), tail.begin(), tail.end());
    made = std::make_shared<const value::Object>(std::move(all));
  });
  return *made;
}

// Without variables this is a shared empty object, so the result alone does not tell "none
// declared" from "declared but empty"; hasVars is the test for that.
const value::Object& Input::vars() const {
  static const value::Object* empty = new value::Object();
  return vars_ ? *vars_ : *empty;
}

const value::Object& Input::response() const {
  static const value::Object* empty = new value::Object();
  return response_ ? response_->Get() : *empty;
}

base::Result<std::shared_ptr<const ::cel::Env>> Input::CompilingEnv(const engineenv::Env& env) const {
  if (env.CELEnv == nullptr) return base::New("the engine environment has no CEL environment");
  return Declare(env.CELEnv);
}

base::Result<std::shared_ptr<const ::cel::Env>> Input::Declare(const std::shared_ptr<const ::cel::Env>& parent) const {
  // The new provider wraps the parent's, so struct types known to the parent are meant to stay
  // reachable next to the qtx ones.
  auto provider = std::make_shared<celtypes::QtxTypeProvider>(parent->type_provider());
  ::cel::EnvBuilder b(parent);
  // Filling the provider also registers the struct types that the alias loop looks up, so request
  // and response must be filled before the loop starts.
  b.AddVariable(std::string(kRequest), provider->FillTypesMap("qtx.request", RequestType(*this)));
  if (this_type_ != nullptr) {
    ::cel::Type t = provider->FillTypesMap("qtx.this", *this_type_);
    // A value that may be null is declared nullable, which lets the expression compare it with
    // null.
    b.AddVariable(std::string(kThis), this_non_null_ ? t : ::cel::Type::Nullable(t));
  }
  if (hasResponse()) b.AddVariable(std::string(kResponse), provider->FillTypesMap("qtx.response", response()));
  for (const auto& [alias, target] : Aliases(*this)) {
    std::vector<std::string> parts = absl::StrSplit(target, '@');
    // The target must split into exactly two parts. A variable whose name contains '@' would give
    // three and ends in this error.
    if (parts.size() != 2) {
      return base::Errorf("expected aliases[%q] to be of the format some.type@someField, got %s", alias, target);
    }
    std::string struct_name = "qtx." + parts[0];
    if (!provider->FindStructType(struct_name)) return base::Errorf("struct type %s not found", parts[0]);
    std::optional<::cel::FieldType> field = provider->FindStructFieldType(struct_name, parts[1]);
    if (!field) return base::Errorf("struct type %s does not have field %s", struct_name, parts[1]);
    // The alias is declared under its full dotted name with the type of the field it stands for,
    // so "auth.uid" has the type of request.auth.uid.
    b.AddVariable(alias, field->type);
  }
  // The provider is moved away here, so this has to come after the loop that still queries it.
  b.SetTypeProvider(std::move(provider));
  return b.Build();
}

// Lists what an evaluation must treat as unknown. DryRun hides the time, the caller and the
// variables; DryRun and Validation both hide `this` and the response fields; any other phase gets
// no patterns. The operation name is not listed, so it is known even in a dry run.
std::vector<::cel::AttributePattern> Input::UnknownPatterns(std::string_view phase) const {
  std::vector<::cel::AttributePattern> p;
  if (phase == graphenv::DryRun) {
    // One value needs several patterns because an expression can reach it by several routes. The
    // uid under request is the variable request.auth.uid, the field uid of request.auth, or the
    // path auth, uid below request.
    p = {
        {"request.time", {}},       {"request", {"time"}},       {"auth", {}},
        {"auth.uid", {}},           {"auth", {"uid"}},           {"auth.token", {}},
        {"auth", {"token"}},        {"request.auth", {}},        {"request", {"auth"}},
        {"request.auth.uid", {}},   {"request.auth", {"uid"}},   {"request", {"auth", "uid"}},
        {"request.auth.token", {}}, {"request.auth", {"token"}}, {"request", {"auth", "token"}},
    };
    if (hasVars()) {
      for (const value::ObjectEntry& e : vars().Entries) {
        p.push_back({"vars." + e.Name, {}});
        p.push_back({"vars", {e.Name}});
        p.push_back({"request.variables." + e.Name, {}});
        p.push_back({"request.variables", {e.Name}});
        p.push_back({"request", {"variables", e.Name}});
      }
    }
  } else if (phase != graphenv::Validation) {
    return p;
  }
  if (this_type_ != nullptr) p.push_back({std::string(kThis), {}});
  if (hasResponse()) {
    for (const value::ObjectEntry& e : response().Entries) {
      p.push_back({"response." + e.Name, {}});
      p.push_back({std::string(kResponse), {e.Name}});
    }
  }
  return p;
}

// ---- Bind ----

// What the producers of one evaluation share: the request, and the values
// several names stand for, computed once.
struct Activation::State {
  // Lazy producers hold a raw pointer to this State, so it lives on the heap at a fixed address
  // for as long as its Activation.
  request::Context ctx;
  const Binder* binder = nullptr;
  const Input* input = nullptr;
  std::string operation_name;

  // A separate flag is needed because a null user is a valid answer and cannot mean "not read
  // yet".
  bool auth_read = false;
  bool admin = false;
  std::shared_ptr<const request::User> user;
  std::optional<::cel::Value> auth;
  std::optional<::cel::Value> token;
  std::shared_ptr<const base::Object> variables;
  std::optional<::cel::Value> all_variables;

  // Asks the binder once, so that the auth names in one evaluation see the same caller.
  void ReadAuth() {
    if (auth_read) return;
    auth_read = true;
    std::tie(admin, user) = binder->GetAuth(ctx);
  }
  ::cel::Value Auth() {
    if (!auth) {
      ReadAuth();
      if (user == nullptr) {
        // Without a user the whole of auth is null, while a name below it, such as auth.uid, gives
        // an error. An expression can therefore test auth itself.
        auth = ::cel::Value::Null();
      } else {
        // The empty name is not used: it would appear in the NoUser error, and the user is known
        // to exist here.
        auth = ::cel::Value::Map({{::cel::Value::String("uid"), ::cel::Value::String(user->UID)},
                                {::cel::Value::String("token"), Token("")}});
      }
    }
    return *auth;
  }
  // The reason a name below auth cannot be read without a user.
  ::cel::Value NoUser(std::string_view name) {
    // The admin flag picks the reason, since an administrator without a user is not the same as an
    // unauthenticated caller.
    return ::cel::Value::Error(base::Errorf("cannot read %s because %s", name,
                                          admin ? "the admin request does not impersonate an end user"
                                                : "the request is unauthenticated"));
  }
  ::cel::Value UID(std::string_view name) {
    ReadAuth();
    if (user == nullptr) return NoUser(name);
    return ::cel::Value::String(user->UID);
  }
  ::cel::Value Token(std::string_view name) {
    ReadAuth();
    if (user == nullptr) return NoUser(name);
    // A user without a token reads as having an empty map of claims, not a null one.
    if (!token) token = user->Token ? ObjectToCEL(*user->Token) : ObjectToCEL(base::Object());
    return *token;
  }
  ::cel::Value Time() { return ::cel::FromHost(base::Value(binder->GetNow(ctx))); }
  const base::Object& Variables() {
    // The binder must return an object, even if it is an empty one, because the result is
    // dereferenced right away.
    if (variables == nullptr) variables = binder->GetVariables(ctx);
    return *variables;
  }
  ::cel::Value AllVariables() {
    if (!all_variables) {
      // Resolves the declared variables together, and a failure there makes the whole map an
      // error. Variable below resolves a single entry, so reading vars.owner does not depend on
      // the others.
      base::Result<base::Value> r = input->vars().ResolveMap(ctx, Variables());
      all_variables = r.ok() ? ::cel::FromHost(*r) : ::cel::Value::Error(r.error());
    }
    return *all_variables;
  }
  ::cel::Value Variable(const value::ObjectEntry& e) {
    const base::Value* v = Variables().Find(e.Name);
    // A declared variable that the request did not supply is an error that wraps ErrMissing, not a
    // null.
    if (v == nullptr) return ::cel::Value::Error(base::Errorf("$%s %w", e.Name, graph::ErrMissing()));
    return Resolved(ctx, e.Type.get(), *v);
  }
  ::cel::Value Request() {
    // Reading `request` as a whole computes its fields at once, including the time and the
    // variables; the dotted aliases compute one of them.
    std::vector<std::pair<::cel::Value, ::cel::Value>> m = {
        {::cel::Value::String("operationName"), ::cel::Value::String(operation_name)},
        {::cel::Value::String("time"), Time()},
        {::cel::Value::String("auth"), Auth()},
    };
    if (input->hasVars()) m.emplace_back(::cel::Value::String("variables"), AllVariables());
    return ::cel::Value::Map(std::move(m));
  }
  ::cel::Value Response() {
    graph::RunResult r = binder->GetResponse(ctx);
    if (!r.ok()) {
      return ::cel::Value::Error(base::Errorf("failed to retrieve response due earlier field error(s): %w", r.error()));
    }
    return Resolved(ctx, &input->response(), *r);
  }
  ::cel::Value ResponseField(const value::ObjectEntry& e) {
    // Asks for this one field, so the error can name the field that failed earlier.
    graph::RunResult r = binder->GetResponseField(ctx, e.Name);
    if (!r.ok()) return ::cel::Value::Error(base::Errorf("response field %s errored earlier: %w", e.Name, r.error()));
    return Resolved(ctx, e.Type.get(), *r);
  }
  ::cel::Value This() {
    graph::RunResult r = binder->GetThis(ctx);
    if (!r.ok()) return ::cel::Value::Error(r.error());
    return Resolved(ctx, input->this_().get(), *r);
  }
};

Activation::Activation() : state_(std::make_unique<State>()) {}
// Defined here, where State is a complete type, as the unique_ptr needs that to delete it.
Activation::~Activation() = default;

const ::cel::Activation& Activation::activation() const {
  // The partial activation exists when Bind found unknown patterns, and then it must be the one
  // used, or the unknowns would be evaluated as real values.
  if (partial_) return *partial_;
  return bindings_;
}

// Lists the names Declare adds for this Input, and Bind uses it as its default list. A name added
// to Declare belongs here too, with a producer in Bind.
std::vector<std::string> Input::Names() const {
  std::vector<std::string> names = {std::string(kRequest)};
  if (this_type_ != nullptr) names.emplace_back(kThis);
  if (hasResponse()) names.emplace_back(kResponse);
  for (auto& [alias, target] : Aliases(*this)) names.push_back(std::move(alias));
  return names;
}

// Prepares the values for one evaluation. `names` limits the work to the names a caller needs;
// null binds the full list from Names. Names that this Input does not declare are skipped
// silently, so reading them fails during evaluation and not here.
base::Result<std::unique_ptr<Activation>> Input::Bind(const request::Context& ctx, const Binder& binder,
                                                      const std::vector<std::string>* names) const {
  std::string_view phase = graphenv::GetPhase(ctx);
  // Rejects an unknown phase up front, since UnknownPatterns would treat it like Execution and
  // mark nothing as unknown.
  if (phase != graphenv::DryRun && phase != graphenv::Validation && phase != graphenv::Execution) {
    return base::Errorf("unknown CEL phase: %s", phase);
  }
  std::unique_ptr<Activation> act(new Activation());
  Activation::State* s = act->state_.get();
  s->ctx = ctx;
  s->binder = &binder;
  s->input = this;
  s->operation_name = binder.GetOperationName(ctx);

  // A dry run gets its own set of function implementations in place of the regular ones.
  for (const celenv::FunctionBinding& f :
       phase == graphenv::DryRun ? celenv::FunctionImplForDryRun(ctx) : celenv::FunctionImpls(ctx)) {
    act->bindings_.BindFunction(f.overload_id, f.impl);
  }

  // Every value but the operation name is computed when first read.
  ::cel::MapActivation& b = act->bindings_;
  auto bind = [&](const std::string& name) {
    using V = ::cel::Value;
    if (name == "request.operationName") {
      b.Bind(name, V::String(s->operation_name));
    } else if (name == kRequest) {
      b.BindLazy(name, [s] { return s->Request(); });
    } else if (name == "request.time") {
      b.BindLazy(name, [s] { return s->Time(); });
    } else if (name == "request.auth" || name == "auth") {
      b.BindLazy(name, [s] { return s->Auth(); });
    } else if (name == "request.auth.uid") {
      b.BindLazy(name, [s] { return s->UID("request.auth.uid"); });
    } else if (name == "auth.uid") {
      b.BindLazy(name, [s] { return s->UID("auth.uid"); });
    } else if (name == "request.auth.token") {
      b.BindLazy(name, [s] { return s->Token("request.auth.token"); });
    } else if (name == "auth.token") {
      b.BindLazy(name, [s] { return s->Token("auth.token"); });
    } else if (name == kThis) {
      if (this_type_ != nullptr) b.BindLazy(name, [s] { return s->This(); });
    } else if (name == kResponse) {
      if (hasResponse()) b.BindLazy(name, [s] { return s->Response(); });
    } else if (name.starts_with("response.")) {
      // Skips the 9 characters of "response.". The captured entry points into the response object
      // that the Input holds.
      if (const value::ObjectEntry* e = hasResponse() ? FindEntry(response(), name.substr(9)) : nullptr) {
        b.BindLazy(name, [s, e] { return s->ResponseField(*e); });
      }
    } else if (!hasVars()) {
      // From here on a name can stand for nothing but a variable, so without variables it stays
      // unbound.
      return;
    } else if (name == "vars" || name == "request.variables") {
      b.BindLazy(name, [s] { return s->AllVariables(); });
    } else {
      std::string_view var = name;
      // Strips the prefix to get the variable's own name: 5 characters for "vars." and 18 for
      // "request.variables.". Both vars.owner and request.variables.owner end up at the entry
      // owner.
      if (var.starts_with("vars.")) {
        var.remove_prefix(5);
      } else if (var.starts_with("request.variables.")) {
        var.remove_prefix(18);
      } else if (!HasBareAlias(var)) {
        // A name without a prefix that is reserved or a fixed alias must not pick up a variable of
        // the same name.
        return;
      }
      if (const value::ObjectEntry* e = FindEntry(vars(), var)) b.BindLazy(name, [s, e] { return s->Variable(*e); });
    }
  };
  if (names != nullptr) {
    b.Reserve(names->size());
    for (const std::string& name : *names) bind(name);
  } else {
    std::vector<std::string> all = Names();
    b.Reserve(all.size());
    for (const std::string& name : all) bind(name);
  }

  std::vector<::cel::AttributePattern> patterns = UnknownPatterns(phase);
  // Wraps the bindings after they are filled. In the Execution phase there are no patterns and the
  // plain bindings are used.
  if (!patterns.empty()) act->partial_.emplace(act->bindings_, std::move(patterns));
  return act;
}

}  // namespace tessaro::bindings
