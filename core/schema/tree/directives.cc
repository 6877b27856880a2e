// Directive maps of every registered element, and the completion of
// input-typed default values.

#include <algorithm>
#include <utility>

#include "core/schema/directive/directive.h"
#include "core/schema/directive/validation/validation.h"
#include "core/schema/tree/internal/internal.h"
#include "core/schema/tree/tree.h"
#include "lib/base/format.h"

namespace tessaro::tree {

namespace {

// A completed default is copied into every default that leaves its field
// out, so defaults that name each other twice or more would double in size
// with every input type on the way. No completed default that is copied may
// hold more values than this.
constexpr size_t kMaxDefaultValues = 100000;

// The number of values in `v`, counting up to `limit`.
size_t CountValues(const graphql::Value& v, size_t limit) {
  size_t n = 1;
  for (const auto& c : v.children) {
    if (n >= limit) break;
    if (c.value) n += CountValues(*c.value, limit - n);
  }
  return n;
}

}  // namespace

base::Error Tree::resolveAllDirectives(const ev::Reporter& r) {
  // Inputs first, so that every input type is expanded before any field
  // argument is completed.
  for (auto& [name, in] : DInputs) {
    if (base::Error err = in->expandDefaultValues()) return err;
    in->DMap = parseDMap(ev::Then(r, {ev::On({.Object = name})}), in->definition->directives);
  }
  for (auto& [name, o] : DObjects) {
    o->DMap = parseDMap(ev::Then(r, {ev::On({.Object = name})}), o->definition->directives);
    for (auto& [field_name, f] : o->DFields) {
      ev::Reporter fr = ev::Then(r, {ev::On({.Object = name, .Field = field_name})});
      resolveArgsDefaultValues(fr, f->definition->arguments);
      f->DMap = parseDMap(fr, f->definition->directives);
      for (auto& [arg_name, a] : f->DArgs) {
        a->DMap = parseDMap(ev::Then(r, {ev::On({.Object = name, .Field = field_name, .Argument = arg_name})}),
                            a->definition->directives);
      }
    }
  }
  return base::Error();
}

dmap::DMap Tree::parseDMap(const ev::Reporter& r, graphql::DirectiveList& directives) {
  for (auto& d : directives) {
    if (d.definition != nullptr) {
      // The loader binds uses to the definitions of this very schema, which
      // the tree owns and completes in place.
      auto* def = const_cast<graphql::DirectiveDefinition*>(d.definition);
      resolveArgsDefaultValues(ev::Then(r, {internal::AtPosition(d.position)}), def->arguments);
    }
    validation::PrepareDirective(r, Schema(), d);
  }
  return directive::ParseDMap(r, directives, this);
}

void Tree::resolveArgsDefaultValues(const ev::Reporter& r, graphql::ArgumentDefinitionList& args) {
  for (auto& arg : args) {
    if (base::Error err = ResolveDefaultValue(arg->default_value.get(), arg->type)) {
      r({ev::Message("resolveArgsDefaultValues fails on %s due to %s", arg->name, err.Message())});
    }
  }
}

base::Error Tree::ResolveDefaultValue(graphql::Value* value, const graphql::Type& type) {
  if (value == nullptr) return base::Error();
  switch (value->kind) {
    case graphql::ValueKind::kList:
      // A list for a type that is not a list fails validation elsewhere; it
      // is left as it is here.
      if (!type.IsList()) return base::Error();
      for (auto& item : value->children) {
        if (base::Error err = ResolveDefaultValue(item.value.get(), *type.elem)) return err;
      }
      return base::Error();
    case graphql::ValueKind::kObject:
      break;
    default:
      return base::Error();
  }
  // A single object given for a list of inputs completes against the
  // element type; an object for a type that is no input (`Any`) stays.
  Input* in = FindInput(type.Name());
  if (in == nullptr) return base::Error();
  if (base::Error err = in->expandDefaultValues()) return err;
  std::vector<graphql::ChildValue> children;
  for (const auto& field : in->definition->fields) {
    auto written = std::find_if(value->children.begin(), value->children.end(),
                                [&](const graphql::ChildValue& c) { return c.name == field->name && c.value; });
    if (written != value->children.end()) {
      children.push_back(std::move(*written));
    } else if (field->default_value) {
      if (CountValues(*field->default_value, kMaxDefaultValues + 1) > kMaxDefaultValues) {
        return base::Error(graphql::ErrorAtPosition(
            in->definition->position, base::Sprintf("the default value of %s.%s expands to more than %d values",
                                                    in->Name(), field->name, kMaxDefaultValues)));
      }
      // The field's default is complete already; the copy is the same value.
      children.push_back(graphql::ChildValue{field->name, field->default_value->Clone(), {}});
    }
  }
  value->children = std::move(children);
  return base::Error();
}

base::Error Input::expandDefaultValues() {
  if (default_value_status_ == 1) {
    return base::Error(graphql::ErrorAtPosition(
        definition->position, "unexpected cycles of default values, the expand value has infinite size"));
  }
  if (default_value_status_ == 2) return base::Error();
  default_value_status_ = 1;
  for (auto& field : definition->fields) {
    if (base::Error err = tree->ResolveDefaultValue(field->default_value.get(), field->type)) return err;
  }
  default_value_status_ = 2;
  return base::Error();
}

}  // namespace tessaro::tree
