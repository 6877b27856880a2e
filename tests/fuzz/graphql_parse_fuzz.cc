// libFuzzer target for the GraphQL library: any input must parse or fail with
// a located syntax error, never crash or hang. What parses must print to text
// that parses again and prints identically, and loading it as a schema must
// either succeed, giving SDL that parses, or fail with a located error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/graphql/coercion.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/printer.h"
#include "lib/graphql/schema.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

void CheckDirectiveValues(const graphql::Schema& schema, graphql::DirectiveList& list) {
  for (auto& d : list) {
    if (!d.definition) Die("directive use left unbound", d.name);
    for (auto& a : d.arguments) {
      const graphql::ArgumentDefinition* def = d.definition->FindArgument(a.name);
      if (!def) Die("argument of a bound directive without definition", a.name);
      for (auto rules : {graphql::CoercionRules::kValidation, graphql::CoercionRules::kDirectiveArguments}) {
        a.value->expected_type = &def->type;
        a.value->definition = nullptr;
        graphql::CheckValue(schema, *a.value, rules, [](const graphql::ValueProblem& p) {
          if (p.message.empty()) Die("empty problem message", "");
        });
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto source = graphql::NewSource("fuzz.graphql", text);
  auto doc = graphql::ParseDocument(source);
  if (!doc.ok()) {
    const auto* e = base::As<graphql::GQLError>(doc.error());
    if (!e || e->locations.size() != 1 || e->locations[0].line < 1) Die("unlocated syntax error", text);
    return 0;
  }
  const std::string printed = graphql::Print(*doc);
  auto again = graphql::ParseDocument(graphql::NewSource("printed.graphql", printed));
  if (!again.ok()) Die("printed document does not parse", printed + "\n" + again.error().Message());
  if (graphql::Print(*again) != printed) Die("printing is not stable", printed + "\n----\n" + graphql::Print(*again));
  if (graphql::Print(doc->Clone()) != printed) Die("clone prints differently", printed);

  if (!doc->executable.operations.empty() || !doc->executable.fragments.empty()) return 0;
  const graphql::SourcePtr sources[] = {graphql::StandardSource(), source};
  auto schema = graphql::LoadSchema(sources);
  if (!schema.ok()) {
    const auto* e = base::As<graphql::GQLError>(schema.error());
    if (!e || e->message.empty()) Die("schema error without a message", text);
    return 0;
  }
  graphql::Schema& s = **schema;
  for (const auto& t : s.types()) {
    CheckDirectiveValues(s, t->directives);
    for (auto& f : t->fields) CheckDirectiveValues(s, f->directives);
  }
  const std::string sdl = graphql::FormatSchema(*s.Clone());
  if (sdl != graphql::FormatSchema(s)) Die("clone formats differently", sdl);
  auto reparsed = graphql::ParseSchema(graphql::NewSource("sdl.graphql", sdl));
  if (!reparsed.ok()) Die("formatted SDL does not parse", sdl + "\n" + reparsed.error().Message());
  return 0;
}
