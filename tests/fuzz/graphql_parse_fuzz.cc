// libFuzzer target for the GraphQL library: any input must parse or fail with
// a located syntax error, never crash or hang. What parses must print to text
// that parses again and prints identically; validating it against a fixed
// schema must give errors with messages and valid locations, the same on a
// copy; and loading it as a schema must either succeed, giving SDL that
// parses, or fail with a located error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/graphql/coercion.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/printer.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validator.h"

namespace {

// Aborting is what makes libFuzzer record the current input as a failure; the detail on stderr
// shows the text involved.
[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Holds for the directives of a schema that has loaded: each use is bound to its definition and
// each argument given is declared there. The values themselves may be wrong under either set of
// coercion rules, since a reported problem is fine as long as it has a message.
void CheckDirectiveValues(const graphql::Schema& schema, graphql::DirectiveList& list) {
  for (auto& d : list) {
    if (!d.definition) Die("directive use left unbound", d.name);
    for (auto& a : d.arguments) {
      const graphql::ArgumentDefinition* def = d.definition->FindArgument(a.name);
      if (!def) Die("argument of a bound directive without definition", a.name);
      for (auto rules : {graphql::CoercionRules::kValidation, graphql::CoercionRules::kDirectiveArguments}) {
        // Set again for each set of rules, so the second pass starts from the same two fields
        // whatever the first left in them. The type pointer borrows from the directive's
        // definition.
        a.value->expected_type = &def->type;
        a.value->definition = nullptr;
        graphql::CheckValue(schema, *a.value, rules, [](const graphql::ValueProblem& p) {
          if (p.message.empty()) Die("empty problem message", "");
        });
      }
    }
  }
}

// A schema with interfaces, unions, input objects, a oneOf input, custom
// scalars and directives, for the documents to be validated against.
const graphql::Schema& ValidationSchema() {
  // Built on the first call and shared by all later inputs; release() gives up ownership, so the
  // schema is never destroyed.
  static const graphql::Schema* schema = [] {
    auto s = graphql::LoadStandaloneSchema(graphql::NewSource("schema.graphql", R"(
      interface Node { id: ID! }
      interface Named { name(lang: String = "en"): String }
      type Dog implements Node & Named { id: ID! name(lang: String = "en"): String barks: Boolean
        owner: Human friends(first: Int, after: String): [Dog!]! tags: [String] }
      type Human implements Node & Named { id: ID! name(lang: String = "en"): String pets: [Pet] }
      union Pet = Dog | Human
      enum Color { RED GREEN }
      scalar Date
      input Filter { name: String color: Color = RED min: Int! nested: Filter when: Date }
      input Point @oneOf { x: Int y: Float }
      type Query { dog(id: ID): Dog node(id: ID!): Node pet: Pet pets(filter: Filter, at: Point): [Pet]
        numbers: [[Int!]] }
      type Mutation { rename(id: ID!, name: String!): Dog }
      type Subscription { barked: Dog ticked: Int }
      directive @tag(name: String!) repeatable on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT | QUERY
      directive @once(n: Int) on FIELD | VARIABLE_DEFINITION | FRAGMENT_DEFINITION
    )"));
    if (!s.ok()) Die("the validation schema does not load", s.error().Message());
    return s->release();
  }();
  return *schema;
}

// One line per error, its message followed by its locations, as in "message 3:7 5:1". The errors
// keep their order, so two lists with the same errors in a different order compare as different.
std::string Describe(const graphql::ErrorList& errors) {
  std::string out;
  for (const auto& e : errors) {
    out += e->message;
    for (const auto& l : e->locations) out += " " + std::to_string(l.line) + ":" + std::to_string(l.column);
    out += "\n";
  }
  return out;
}

// Validates clones only, which leaves the caller's document as parsed for the printing checks that
// follow.
void CheckValidation(const graphql::Document& doc, const std::string& text) {
  graphql::ValidateOptions options;
  options.rules = graphql::StandardRules();
  // Adds the rules from kLoneSchemaDefinition up to kRuleCount to the standard ones. This leans on
  // the order of the enum: a rule declared before kLoneSchemaDefinition runs only if
  // StandardRules() holds it.
  for (size_t i = static_cast<size_t>(graphql::Rule::kLoneSchemaDefinition); i < graphql::kRuleCount; ++i) {
    options.rules.Add(static_cast<graphql::Rule>(i));
  }
  graphql::Document first = doc.Clone();
  const graphql::ErrorList errors = graphql::ValidateDocument(ValidationSchema(), first, options);
  for (const auto& e : errors) {
    if (e->message.empty()) Die("validation error without a message", text);
    for (const auto& l : e->locations) {
      if (l.line < 1 || l.column < 1) Die("validation error with an invalid location", text + "\n" + e->message);
    }
  }
  // Cloned from the document and not from the first clone, so nothing the first run may have
  // written into its tree can sway the second.
  graphql::Document second = doc.Clone();
  if (Describe(graphql::ValidateDocument(ValidationSchema(), second, options)) != Describe(errors)) {
    Die("validation is not deterministic", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto source = graphql::NewSource("fuzz.graphql", text);
  auto doc = graphql::ParseDocument(source);
  if (!doc.ok()) {
    // A syntax error must be a GQLError with exactly one location; an error of another type gives
    // a null pointer here and fails too.
    const auto* e = base::As<graphql::GQLError>(doc.error());
    if (!e || e->locations.size() != 1 || e->locations[0].line < 1) Die("unlocated syntax error", text);
    return 0;
  }
  // Printed before anything else touches the tree; this text is what the reparsed document and the
  // clone are compared with.
  const std::string printed = graphql::Print(*doc);
  CheckValidation(*doc, text);
  auto again = graphql::ParseDocument(graphql::NewSource("printed.graphql", printed));
  if (!again.ok()) Die("printed document does not parse", printed + "\n" + again.error().Message());
  // The input's own layout may differ from the printed form, so the comparison is between the
  // first printing and the second, never with the input.
  if (graphql::Print(*again) != printed) Die("printing is not stable", printed + "\n----\n" + graphql::Print(*again));
  if (graphql::Print(doc->Clone()) != printed) Die("clone prints differently", printed);

  // Only a document without operations and fragments goes on to be loaded as a schema.
  if (!doc->executable.operations.empty() || !doc->executable.fragments.empty()) return 0;
  const graphql::SourcePtr sources[] = {graphql::StandardSource(), source};
  auto schema = graphql::LoadSchema(sources);
  if (!schema.ok()) {
    const auto* e = base::As<graphql::GQLError>(schema.error());
    if (!e || e->message.empty()) Die("schema error without a message", text);
    return 0;
  }
  // A mutable reference, because the directive checks write into the argument values; the result
  // above keeps ownership.
  graphql::Schema& s = **schema;
  for (const auto& t : s.types()) {
    CheckDirectiveValues(s, t->directives);
    for (auto& f : t->fields) CheckDirectiveValues(s, f->directives);
  }
  // The clone is taken after the directive checks, so it and the original are formatted from the
  // same state.
  const std::string sdl = graphql::FormatSchema(*s.Clone());
  if (sdl != graphql::FormatSchema(s)) Die("clone formats differently", sdl);
  // The SDL is only parsed here, not loaded as a schema again.
  auto reparsed = graphql::ParseSchema(graphql::NewSource("sdl.graphql", sdl));
  if (!reparsed.ok()) Die("formatted SDL does not parse", sdl + "\n" + reparsed.error().Message());
  return 0;
}
