// Fields served by custom resolvers: their arguments, and the walk below them,
// which only validates (the resolver's result is taken whole).

#include <utility>

#include "core/operation/node/node.h"
#include "core/operation/operation.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/input/input.h"

namespace tessaro::operation {

namespace {

// The template of an argument: a built-in scalar, or a list of one; none
// for anything else.
template_::TypePtr parseResolverArgType(const graphql::Type& type) {
  // Looks at the type's name and whether it is a list, nothing else: `String` gives the scalar's
  // template, `[String]` that template wrapped in ListOf. Null tells parseResolverArgs to skip the
  // argument.
  auto it = scalar::ColumnScalars().find(type.Name());
  if (it == scalar::ColumnScalars().end()) return nullptr;
  template_::TypePtr t = it->second;
  return type.IsList() ? template_::ListOf::Make(std::move(t)) : t;
}

// Below a custom-resolver field: names and directives are checked, nothing is
// compiled.
class ResolverLoader final : public traverse::Traverser {
 public:
  // Both arguments are kept as references, so the context and the model object must outlive the
  // walk.
  ResolverLoader(LoadContext& lc, const model::Object& object) : lc_(lc), object_(object) {}

  void Inc(const feature::Metric& metric) override { lc_.Inc(metric); }
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool) override {
    // The redact flag parameter is unnamed and unused, because no field of the operation is
    // created at this level.
    dmap::DMap dm = directive::ParseDMap(r, field.directives, this);
    dm.ExpectOnly(r, {"redact"});
    const model::Field* f = object_.FindField(field.name);
    if (f == nullptr) {
      r({ev::Message("unrecognized object field %s.%s", object_.Name(), field.name)});
      return nullptr;
    }
    // A type without a model object has no fields to check, so the walk ends here without an
    // error.
    const model::Object* next = lc_.Model().FindObject(f->TypeName());
    if (next == nullptr) return nullptr;
    // Each level gets its own loader for the field's type. The depth follows the query, so types
    // that refer to each other do not cause an endless walk.
    return std::make_shared<ResolverLoader>(lc_, *next);
  }

 private:
  LoadContext& lc_;
  const model::Object& object_;
};

}  // namespace

// Goes by the arguments of the field's definition, not by the map that was passed in, and collects
// the parsed values by argument name.
std::shared_ptr<const valueliteral::Object> parseResolverArgs(std::shared_ptr<const engineenv::Env> env,
                                                             const bindings::Input& input, const ev::Reporter& r,
                                                             const graphql::FieldDefinition& def,
                                                             template_::Raw::Map args,
                                                             const request::Cancellation* stop) {
  input::Map m(std::move(args), nullptr, template_::ParseArgsInfo{std::move(env), input, stop}, r);
  std::map<std::string, value::ValuePtr> values;
  for (const auto& arg : def.arguments) {
    template_::TypePtr t = parseResolverArgType(arg->type);
    if (t == nullptr) continue;
    // An argument for which the map yields nothing gets no entry, so it is absent from the object
    // and not present as null.
    if (std::optional<input::KeyValue> kv = m.AsValueE(arg->name, *t)) values[arg->name] = kv->Value;
  }
  // Runs after the loop, when every argument that has a template has been asked for.
  m.Check();
  return std::make_shared<const valueliteral::Object>(std::move(values));
}

// Returns the node together with the walker for the selection below it. The walker is null when
// the result type has no fields to select.
std::pair<std::shared_ptr<node::Resolver>, traverse::TraverserPtr> LoadContext::resolverAndTraverser(
    const ev::Reporter& r, const model::Field& field, template_::Raw::Map args) {
  // The operation's variables are part of the input, so arguments can refer to them.
  const bindings::Input input = bindings::Input().WithVars(result().VariableDefinitions);
  auto node = std::make_shared<node::Resolver>();
  node->Args = parseResolverArgs(Model().TreePtr()->Env, input, r, *field.TField().definition, std::move(args),
                                 request::CancellationOf(dryRunCtx()));
  const model::Object* object = Model().FindObject(field.TypeName());
  if (object == nullptr) {
    // A new Resolver already holds a selection set, which is filled in further down; it is removed
    // for a result that is no model object.
    node->SelectionSet = nullptr;
    return {node, nullptr};
  }
  node->SelectionSet->TypeName = object->Name();
  node->SelectionSet->Mode = field.IsArray() ? gql::ModeList : gql::ModeSingle;
  return {node, std::make_shared<ResolverLoader>(*this, *object)};
}

}  // namespace tessaro::operation
