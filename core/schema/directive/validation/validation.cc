/*
 * Fits the arguments of one directive use to the types in its definition: each value is bound to
 * its type, wrapped in a list if needed and checked. Problems go to the reporter, and the use ends
 * up with just the arguments that had none.
 */
#include "core/schema/directive/validation/validation.h"

#include <memory>
#include <utility>

#include "lib/graphql/coercion.h"

namespace tessaro::validation {

namespace {

ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

// A single value written for a list type stands for a one-element list; the
// list takes the value's place, position and bindings.
void WrapInList(std::unique_ptr<graphql::Value>& value) {
  auto list = graphql::Value::NewList();
  list->position = value->position;
  list->expected_type = value->expected_type;
  list->definition = value->definition;
  list->variable_definition = value->variable_definition;
  // Copied first, because value must not be read once it has been moved into the list.
  const graphql::Position position = value->position;
  list->Append(std::move(value));
  list->children.back().position = position;
  value = std::move(list);
}

}  // namespace

void PrepareDirective(const ev::Reporter& r, const graphql::Schema& schema, graphql::Directive& use) {
  if (use.definition == nullptr) return;
  graphql::ArgumentList kept;
  kept.reserve(use.arguments.size());
  for (graphql::Argument& arg : use.arguments) {
    const graphql::ArgumentDefinition* def = use.definition->FindArgument(arg.name);
    if (def == nullptr || !arg.value) continue;
    graphql::Value& value = *arg.value;
    value.expected_type = &def->type;
    value.definition = schema.FindType(def->type.Name());
    // Runs after the two bindings above, since WrapInList copies them to the list.
    if (value.kind != graphql::ValueKind::kList && def->type.IsList()) WrapInList(arg.value);

    // A fresh tracker per argument, so one failed value does not remove the others.
    auto [has_error, reporter] = ev::TrackHasError(ev::Then(
        r, {ev::On({.Directive = use.name, .DirectiveArgument = arg.name}), AtPosition(use.position)}));
    // The check takes *arg.value and not value: after wrapping, value refers to the inner element.
    graphql::CheckValue(schema, *arg.value, graphql::CoercionRules::kDirectiveArguments,
                        [&reporter = reporter](const graphql::ValueProblem& problem) {
                          std::vector<ev::ErrorOption> options;
                          for (int index : problem.indexes) options.push_back(ev::On({.SuffixIndex = index}));
                          // Passed as an argument, so a percent sign inside the problem's text is
                          // not read as a format.
                          options.push_back(ev::Message("%s", problem.message));
                          options.push_back(AtPosition(problem.position));
                          reporter(std::move(options));
                        });
    if (!has_error->load()) kept.push_back(std::move(arg));
  }
  use.arguments = std::move(kept);
}

}  // namespace tessaro::validation
