/*
 * Answers __schema, __type and _service while an operation is compiled, by walking the schema in
 * two alternating steps. Resolve and the entries of a node give light references (Ref, TypeRef) to
 * schema elements; ToNode turns a reference into a node with its entries, one level at a time, so
 * a type that refers to itself unfolds only as deep as the query selects. Entries that depend on
 * arguments or cost work are Lazy and capture schema pointers or the resolver, both of which must
 * outlive the walk. Failures travel as error values.
 */
#include "core/operation/introspection.h"

#include <cstdlib>
#include <type_traits>
#include <utility>

#include "core/docgen/docgen.h"
#include "core/operation/operation.h"
#include "core/schema/model/model.h"
#include "core/schema/prelude/prelude.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/printer.h"

namespace tessaro::operation {

namespace {

using static_::Lazy;
using static_::Map;

// The reason of a @deprecated whose reason is not a text.
constexpr char kNoLongerSupported[] = "No longer supported";

// %T of a schema element.
template <class T>
constexpr const char* elementName() {
  if constexpr (std::is_same_v<T, graphql::Definition>) return "*ast.Definition";
  if constexpr (std::is_same_v<T, graphql::FieldDefinition>) return "*ast.FieldDefinition";
  if constexpr (std::is_same_v<T, graphql::ArgumentDefinition>) return "*ast.ArgumentDefinition";
  if constexpr (std::is_same_v<T, graphql::EnumValueDefinition>) return "*ast.EnumValueDefinition";
  if constexpr (std::is_same_v<T, graphql::DirectiveDefinition>) return "*ast.DirectiveDefinition";
  if constexpr (std::is_same_v<T, graphql::Value>) return "*ast.Value";
}

// A schema element; the schema outlives the compilation.
template <class T>
class Ref final : public static_::Opaque {
 public:
  explicit Ref(const T* element) : element(element) {}
  std::string TypeName() const override { return elementName<T>(); }
  std::string String() const override {
    if (element == nullptr) return "<nil>";
    if constexpr (std::is_same_v<T, graphql::Value>) {
      return element->String();
    } else {
      return element->name;
    }
  }
  // A null element is allowed and marks an absent one: an unknown type name, a root type the
  // schema lacks, or a default value not given.
  bool IsZero() const override { return element == nullptr; }

  const T* element;
};

// Keeps only the pointer, so element must belong to the schema or be null.
template <class T>
static_::Value ref(const T* element) {
  return static_::Value(static_::OpaquePtr(std::make_shared<Ref<T>>(element)));
}

// A type reference; `inner` views a non-null type without its non-null mark.
class TypeRef final : public static_::Opaque {
 public:
  TypeRef(const graphql::Type* type, bool inner) : type(type), inner(inner) {}
  std::string TypeName() const override { return "*ast.Type"; }
  std::string String() const override { return type != nullptr ? type->String() : "<nil>"; }
  bool IsZero() const override { return type == nullptr; }

  const graphql::Type* type;
  bool inner;
};

// Stores the address of type, so the argument must be a type held by the schema and not a
// temporary.
static_::Value typeRef(const graphql::Type& type, bool inner = false) {
  return static_::Value(static_::OpaquePtr(std::make_shared<TypeRef>(&type, inner)));
}

// A literal argument as a value: booleans, texts and integers; null is
// nothing; anything else its GraphQL text.
static_::Value literalValue(const graphql::Value& v) {
  switch (v.kind) {
    case graphql::ValueKind::kNull:
      return {};
    case graphql::ValueKind::kBoolean:
      return v.raw == "true";
    case graphql::ValueKind::kString:
    case graphql::ValueKind::kBlockString:
    case graphql::ValueKind::kEnum:
      return v.raw;
    case graphql::ValueKind::kInt:
      return static_cast<int64_t>(std::strtoll(v.raw.c_str(), nullptr, 10));
    default:
      return v.String();
  }
}

// The argument `name` of the selected field: the literal written, else the
// default of the field definition's argument, else nothing. Variables are not
// known while compiling.
static_::Value argVal(const graphql::Field& field, std::string_view name) {
  // A written null counts as given: literalValue turns it into nothing and the default is not
  // consulted.
  if (const graphql::Argument* arg = field.FindArgument(name)) {
    if (arg->value->HasVariable()) {
      return base::Errorf("introspection API does not yet support variable: (%s: %v)", name, arg->value->String());
    }
    return literalValue(*arg->value);
  }
  if (field.definition != nullptr) {
    const graphql::ArgumentDefinition* def = field.definition->FindArgument(name);
    if (def != nullptr && def->default_value != nullptr) return literalValue(*def->default_value);
  }
  return {};
}

// A boolean argument: false unless it is true; errors pass on.
static_::Value boolField(const graphql::Field& field, std::string_view name) {
  // Nothing, null and non-boolean values all become false, so once a caller has ruled out an
  // error, as_bool on the result is never null.
  static_::Value v = argVal(field, name);
  if (v.as_error() != nullptr) return v;
  const bool* b = v.as_bool();
  return b != nullptr && *b;
}

// The items, in their order, that are not deprecated, or all of them when the
// selected field asks for the deprecated ones too.
template <class T>
Lazy itemsFilter(std::vector<const T*> items) {
  // Needs the selected field, since the answer depends on that selection's own argument: with
  // items A and B where B is deprecated, a plain selection gives [A] and an alias with
  // includeDeprecated: true gives [A, B]. The list is moved into the closure because the caller's
  // vector is gone by then.
  return [items = std::move(items)](const graphql::Field& field) -> static_::Value {
    static_::Value include = boolField(field, "includeDeprecated");
    if (include.as_error() != nullptr) return include;
    std::vector<static_::Value> out;
    for (const T* item : items) {
      if (*include.as_bool() || !graphql::DeprecationOf(item->directives).deprecated) out.push_back(ref(item));
    }
    return out;
  };
}

template <class T>
std::vector<const T*> pointers(const std::vector<std::unique_ptr<T>>& list) {
  std::vector<const T*> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(p.get());
  return out;
}

// The fields a type shows: those not named "__...".
std::vector<const graphql::FieldDefinition*> visibleFields(const graphql::Definition& def) {
  std::vector<const graphql::FieldDefinition*> out;
  for (const auto& f : def.fields) {
    // rfind with start 0 can match only at the front, so __schema is hidden and a name like
    // my__field stays.
    if (f->name.rfind("__", 0) != 0) out.push_back(f.get());
  }
  return out;
}

// Without a deprecation no reason is set, and the missing entry reads as null. With one, an absent
// or null reason becomes the default text, so a deprecated element does not show a null reason.
void attachDeprecationInfo(Map& m, const graphql::DirectiveList& directives) {
  graphql::Deprecation d = graphql::DeprecationOf(directives);
  m.Set("isDeprecated", d.deprecated);
  if (d.deprecated) m.Set("deprecationReason", d.reason.value_or(kNoLongerSupported));
}

// An object of an introspection answer: its entries, and __typename, the
// name of the type it is selected as (__Schema, __Type, __Field,
// __InputValue, ...), which the validator bound to the field.
class Typed final : public static_::Node {
 public:
  explicit Typed(std::shared_ptr<const Map> map) : map_(std::move(map)) {}
  static_::Value Resolve(const graphql::Field& field) const override {
    // The answer comes from the selection and not from the wrapped map, because one element can be
    // shown as two types: a FieldDefinition is a __Field under fields and an __InputValue under
    // inputFields.
    if (field.name == "__typename" && field.object_definition != nullptr) return field.object_definition->name;
    return map_->Resolve(field);
  }
  std::string TypeName() const override { return map_->TypeName(); }

 private:
  std::shared_ptr<const Map> map_;
};

// Objects are wrapped here so that __typename works at each nested level; the root resolver is not
// wrapped, so there __typename is an unsupported field.
static_::Value node(std::shared_ptr<Map> m) {
  return static_::Value(static_::NodePtr(std::make_shared<Typed>(std::move(m))));
}

}  // namespace

void IntrospectionResolver::Inc(const feature::Metric& metric) {
  if (source_.Metrics != nullptr) source_.Metrics->Inc(metric);
}

static_::Value IntrospectionResolver::Resolve(const graphql::Field& field) const {
  if (field.name == "__schema") return schemaNode();
  if (field.name == "_service") return serviceNode();
  if (field.name == "__type") {
    static_::Value name = argVal(field, "name");
    if (name.as_error() != nullptr) return name;
    const std::string* text = name.as_string();
    // A null name gives a null answer and no error, the same as a name the schema does not define.
    if (text == nullptr) return {};
    return ref(source_.Schema->FindType(*text));
  }
  return base::Errorf("Unsupported introspection Query.%s", field.name);
}

// Sorted on first use and kept; the optional is never reset, so the returned reference stays good
// as long as the resolver. The cache is unsynchronized.
const std::vector<const graphql::Definition*>& IntrospectionResolver::computedTypes() const {
  if (!computed_types_) computed_types_ = graphql::SortedTypes(*source_.Schema);
  return *computed_types_;
}

const std::vector<const graphql::DirectiveDefinition*>& IntrospectionResolver::computedDirectives() const {
  if (!computed_directives_) computed_directives_ = graphql::SortedDirectives(*source_.Schema);
  return *computed_directives_;
}

// types and directives are Lazy so that sorting happens only when they are selected. The root
// types are plain references, and one the schema lacks is a null reference, which reads as null.
static_::Value IntrospectionResolver::schemaNode() const {
  const graphql::Schema& schema = *source_.Schema;
  auto m = std::make_shared<Map>();
  m->Set("description", schema.description);
  m->Set("types", Lazy([this](const graphql::Field&) -> static_::Value {
    std::vector<static_::Value> out;
    for (const graphql::Definition* def : computedTypes()) out.push_back(ref(def));
    return out;
  }));
  m->Set("queryType", ref<graphql::Definition>(schema.query));
  m->Set("mutationType", ref<graphql::Definition>(schema.mutation));
  m->Set("subscriptionType", ref<graphql::Definition>(schema.subscription));
  m->Set("directives", Lazy([this](const graphql::Field&) -> static_::Value {
    std::vector<static_::Value> out;
    for (const graphql::DirectiveDefinition* def : computedDirectives()) out.push_back(ref(def));
    return out;
  }));
  return node(std::move(m));
}

static_::Value IntrospectionResolver::serviceNode() const {
  auto m = std::make_shared<Map>();
  const model::Model* model = source_.Model;
  auto noModel = [] { return static_::Value(base::New("the schema has no data model")); };
  // Arguments are read before the model is checked, so a variable is reported even without a
  // model. Of the two flags, omitDescription changes how the model is printed, while omitBuiltin
  // drops the prelude text put in front of it.
  m->Set("sdl", Lazy([this, model, noModel](const graphql::Field& field) -> static_::Value {
    static_::Value omit_builtin = boolField(field, "omitBuiltin");
    if (omit_builtin.as_error() != nullptr) return omit_builtin;
    static_::Value omit_description = boolField(field, "omitDescription");
    if (omit_description.as_error() != nullptr) return omit_description;
    if (model == nullptr) return noModel();
    std::vector<graphql::SDLOption> options;
    if (*omit_description.as_bool()) options.push_back(graphql::WithoutDescriptions());
    base::Result<std::string> sdl = model->SDL(options);
    if (!sdl.ok()) return sdl.error();
    if (*omit_builtin.as_bool()) return *sdl;
    return prelude::NonBuiltin(*source_.Env) + *sdl;
  }));
  m->Set("schema", Lazy([model, noModel](const graphql::Field&) -> static_::Value {
    if (model == nullptr) return noModel();
    std::string text;
    // Sources are kept by file name, so they join in name order.
    for (const auto& [name, source] : model->Sources) text += source + "\n\n";
    return text;
  }));
  m->Set("docs", Lazy([this](const graphql::Field&) -> static_::Value {
    // The pages cover the whole schema, so they are made once and reused when docs is selected
    // again under another alias. A failure is kept as well: the second selection gets the same
    // error without another run.
    if (!computed_docs_) {
      base::Result<docgen::Pages> pages = docgen::GenerateMarkDown(*source_.Schema);
      if (!pages.ok()) {
        computed_docs_ = static_::Value(base::Errorf("failed to generate markdown files: %v", pages.error()));
      } else {
        std::vector<static_::Value> out;
        for (const auto& [page, markdown] : *pages) {
          auto doc = std::make_shared<Map>();
          doc->Set("page", page).Set("markdown", markdown);
          out.push_back(node(std::move(doc)));
        }
        computed_docs_ = static_::Value(std::move(out));
      }
    }
    return *computed_docs_;
  }));
  return node(std::move(m));
}

// The switch decides which entries exist: setting fields outside it, say, would turn the null that
// a scalar or union gives into [].
static_::Value IntrospectionResolver::definitionNode(const graphql::Definition& def) const {
  const graphql::Schema& schema = *source_.Schema;
  auto m = std::make_shared<Map>();
  m->Set("name", def.name);
  m->Set("kind", std::string(graphql::KindName(def.kind)));
  m->Set("description", def.description);
  // Both references are to objects of the schema and not to locals, so the lambda can run after
  // this method has returned.
  auto interfaces = [&schema, &def](const graphql::Field&) -> static_::Value {
    std::vector<static_::Value> out;
    for (const graphql::NameRef& name : def.interfaces) out.push_back(ref(schema.FindType(name.name)));
    return out;
  };
  switch (def.kind) {
    case graphql::DefinitionKind::kObject:
      m->Set("fields", itemsFilter(visibleFields(def)));
      m->Set("interfaces", Lazy(interfaces));
      break;
    case graphql::DefinitionKind::kInterface:
      m->Set("fields", itemsFilter(visibleFields(def)));
      m->Set("interfaces", Lazy(interfaces));
      m->Set("possibleTypes", Lazy([&schema, &def](const graphql::Field&) -> static_::Value {
        std::vector<static_::Value> out;
        for (const graphql::Definition* t : schema.PossibleTypes(def.name)) {
          // An interface can itself implement this one, but only object types count as possible
          // types. With Entity implementing Named, Named lists the objects and leaves Entity out.
          if (t->kind == graphql::DefinitionKind::kObject) out.push_back(ref(t));
        }
        return out;
      }));
      break;
    case graphql::DefinitionKind::kUnion: {
      std::vector<static_::Value> out;
      for (const graphql::Definition* t : schema.PossibleTypes(def.name)) out.push_back(ref(t));
      m->Set("possibleTypes", std::move(out));
      break;
    }
    case graphql::DefinitionKind::kEnum:
      m->Set("enumValues", itemsFilter(pointers(def.enum_values)));
      break;
    case graphql::DefinitionKind::kInputObject:
      m->Set("inputFields", itemsFilter(visibleFields(def)));
      break;
    case graphql::DefinitionKind::kScalar:
      if (std::optional<std::string> url = graphql::SpecifiedByURL(def)) m->Set("specifiedByURL", *url);
      break;
  }
  return node(std::move(m));
}

// One level of unfolding: a reference becomes a node whose own entries are again references.
// Elements are told apart by a dynamic_cast on the wrapper type. A reference passed in must not be
// zero (IsZero), because its element is dereferenced.
static_::Value IntrospectionResolver::ToNode(const static_::Value& value) {
  const static_::OpaquePtr* opaque = value.as_opaque();
  if (opaque == nullptr || *opaque == nullptr) return value;
  const static_::Opaque* o = opaque->get();

  if (const auto* r = dynamic_cast<const Ref<graphql::Definition>*>(o)) return definitionNode(*r->element);
  if (const auto* r = dynamic_cast<const TypeRef*>(o)) {
    const graphql::Type& t = *r->type;
    // A non-null Type object is visited twice: first for the NON_NULL wrapper, then as inner for
    // what it wraps. [String!]! gives NON_NULL, then LIST through inner, then NON_NULL for the
    // element, then inner again for the scalar String. Without the flag each ofType would give
    // NON_NULL again.
    if (t.non_null && !r->inner) {
      auto m = std::make_shared<Map>();
      m->Set("kind", "NON_NULL").Set("ofType", typeRef(t, true));
      return node(std::move(m));
    }
    if (t.IsList()) {
      auto m = std::make_shared<Map>();
      m->Set("kind", "LIST").Set("ofType", typeRef(*t.elem));
      return node(std::move(m));
    }
    const graphql::Definition* def = source_.Schema->FindType(t.named);
    if (def == nullptr) return base::Errorf("unknown type %s", t.named);
    return definitionNode(*def);
  }
  if (const auto* r = dynamic_cast<const Ref<graphql::FieldDefinition>*>(o)) {
    const graphql::FieldDefinition& f = *r->element;
    auto m = std::make_shared<Map>();
    m->Set("name", f.name).Set("description", f.description);
    m->Set("args", itemsFilter(pointers(f.arguments)));
    // One node serves output fields and input fields: args matters to the former and defaultValue
    // to the latter, and a query can select only those its type defines.
    m->Set("type", typeRef(f.type)).Set("defaultValue", ref(f.default_value.get()));
    attachDeprecationInfo(*m, f.directives);
    return node(std::move(m));
  }
  if (const auto* r = dynamic_cast<const Ref<graphql::ArgumentDefinition>*>(o)) {
    const graphql::ArgumentDefinition& a = *r->element;
    auto m = std::make_shared<Map>();
    m->Set("name", a.name).Set("description", a.description);
    m->Set("type", typeRef(a.type)).Set("defaultValue", ref(a.default_value.get()));
    attachDeprecationInfo(*m, a.directives);
    return node(std::move(m));
  }
  if (const auto* r = dynamic_cast<const Ref<graphql::EnumValueDefinition>*>(o)) {
    const graphql::EnumValueDefinition& e = *r->element;
    auto m = std::make_shared<Map>();
    m->Set("name", e.name).Set("description", e.description);
    attachDeprecationInfo(*m, e.directives);
    return node(std::move(m));
  }
  if (const auto* r = dynamic_cast<const Ref<graphql::DirectiveDefinition>*>(o)) {
    const graphql::DirectiveDefinition& d = *r->element;
    std::vector<static_::Value> locations;
    for (graphql::DirectiveLocation loc : d.locations) locations.emplace_back(std::string(graphql::LocationName(loc)));
    auto m = std::make_shared<Map>();
    m->Set("name", d.name).Set("description", d.description).Set("locations", std::move(locations));
    m->Set("args", itemsFilter(pointers(d.arguments)));
    m->Set("isRepeatable", d.repeatable);
    return node(std::move(m));
  }
  // Default values are written as GraphQL literals, which clients parse again.
  if (const auto* r = dynamic_cast<const Ref<graphql::Value>*>(o)) return graphql::PrintValue(*r->element);
  return value;
}

traverse::TraverserPtr NewIntrospection(LoadContext& lc) {
  // The resolver is passed twice because it plays both parts, root node and encoder. lc is held by
  // plain pointer as the metrics consumer and its result receives the answers, so the collector
  // must not outlive lc.
  auto resolver = std::make_shared<IntrospectionResolver>(IntrospectionSource{
      .Schema = &lc.loader().Schema(), .Model = &lc.Model(), .Env = lc.Model().Tree().Env, .Metrics = &lc});
  return std::make_shared<static_::JSONCollector>(resolver, resolver, &lc.result().Literal);
}

}  // namespace tessaro::operation
