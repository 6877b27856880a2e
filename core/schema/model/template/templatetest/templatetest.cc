/*
 * Implements the parameters and the message collector that template tests run against.
 * FillTemplateInParam is the core: it looks at the input asked for and returns a Def with a
 * matching type and parser, or nullptr when there is none. Parsers report problems through the
 * Reporter and return an empty std::any on failure; successful scalar parsers return a typed value
 * or a column update for the list builder to combine.
 */
#include "core/schema/model/template/templatetest/templatetest.h"

#include "core/operation/node/data/data.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/coerce/coerce.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::templatetest {

std::shared_ptr<const Scalar> Scalar::Make(std::string name, std::vector<template_::VariantTypePtr> kinds) {
  // Shared ownership is required: Literal, ListBuilder and FillTemplateInParam call
  // shared_from_this(), which throws for an object no shared_ptr owns.
  return std::make_shared<const Scalar>(std::move(name), std::move(kinds));
}

value::ValuePtr Scalar::Literal(base::Value v) const {
  return std::make_shared<value::Of>(std::make_shared<graph::Literal>(std::move(v)), shared_from_this());
}

base::Result<base::Value> Scalar::ParseCELResult(const ::cel::Value&) const {
  return base::New("templatetest.Scalar has no CEL results");
}

// The SQL type is integer whatever the name, even for a scalar called UUID.
plansql::PlannedSQL Scalar::ToSQLDataType() const { return plansql::Format("integer"); }

template_::DefPtr Scalar::FillTemplate(const template_::ParamPtr&) const {
  return FillTemplateInParam(*template_::Self());
}

listbuilder::ListBuilderPtr Scalar::ListBuilder(const template_::ParamPtr&) const {
  return listbuilder::NewValue(shared_from_this());
}

template_::DefPtr Scalar::FillTemplateInParam(const template_::ParamBasedType& t) const {
  // The parsers capture this pointer, so a Def can outlive the caller's handle on the scalar.
  auto self = shared_from_this();
  auto def = std::make_shared<template_::Def>();
  if (template_::IsSelf(t)) {
    def->Type = graphql::Type::Named(name_);
    def->ParseArgs = [self](const template_::ParseArgsInfo&, const ev::Reporter& r,
                            const template_::Raw& v) -> std::any {
      std::optional<base::Value> literal = v.Literal();
      // Input with a variable inside has no literal and is passed to ToInt as a null value.
      base::Result<int32_t> i = coerce::ToInt(literal ? *literal : base::Value());
      if (!i.ok()) {
        ev::Error(r, i.error());
        return {};
      }
      return self->Literal(base::Value(*i));
    };
    return def;
  }
  const auto* kind = dynamic_cast<const template_::VariantType*>(&t);
  if (kind == nullptr) return nullptr;
  bool supported = false;
  // Kinds are compared by key, not by address, so an equal kind built separately also matches. The
  // key separates the two _update transforms by type suffix and list flag.
  for (const template_::VariantTypePtr& k : kinds_) supported = supported || k->Key() == kind->Key();
  if (!supported) return nullptr;
  std::string type = kind->Of(name_);
  def->Type = graphql::Type::Named(type);
  if (dynamic_cast<const transform::Transform*>(kind) == nullptr) {
    // type and suffix are copied into the closure, as kind is only borrowed from the argument.
    // With suffix _expr, the text "a + 1" becomes "_expr:a + 1".
    def->ParseArgs = [self, type, suffix = kind->FieldSuffix()](const template_::ParseArgsInfo&, const ev::Reporter& r,
                                                                const template_::Raw& v) -> std::any {
      if (!v.is_string()) {
        r({ev::Message("%s expect string, but is %T %v", type, v, v)});
        return {};
      }
      return self->Literal(base::Value(suffix + ":" + v.string_value()));
    };
    return def;
  }
  def->ParseArgs = [self](const template_::ParseArgsInfo&, const ev::Reporter& r, const template_::Raw& v) -> std::any {
    if (!v.is_map()) {
      r({ev::Message("expected an update object but was %T %v", v, v)});
      return {};
    }
    auto update = std::make_shared<data::Update>();
    // Keys are handled independently, and an unknown one is reported without stopping the loop, so
    // the update keeps whatever the other keys gave. Values aren't coerced with ToInt as the
    // scalar's own input is.
    for (const auto& [key, e] : v.map()) {
      std::optional<base::Value> literal = e.Literal();
      if (key == "set") {
        update->Set = self->Literal(literal ? *literal : base::Value());
      } else if (key == "inc") {
        update->Transforms.push_back(std::make_shared<data::Inc>(self->Literal(literal ? *literal : base::Value())));
      } else if (key == "append") {
        std::vector<value::ValuePtr> elements;
        // Anything but a list leaves elements empty, yet an Append is still added.
        if (e.is_list()) {
          for (const template_::Raw& x : e.list())
            elements.push_back(self->Literal(x.Literal().value_or(base::Value())));
        }
        update->Transforms.push_back(
            std::make_shared<data::Append>(std::make_shared<valueliteral::List>(std::move(elements), self)));
      } else {
        r({ev::ArgPath({key}), ev::Message("unknown key %s", key)});
      }
    }
    return update;
  };
  return def;
}

template_::DefPtr Object::FillTemplateInParam(const template_::ParamBasedType& t) const {
  if (!template_::IsSelf(t)) return nullptr;
  auto def = std::make_shared<template_::Def>();
  def->Type = graphql::Type::Named(name_);
  def->ParseArgs = [](const template_::ParseArgsInfo&, const ev::Reporter&, const template_::Raw& v) -> std::any {
    // The result is a plain int, with 0 for input that isn't a map.
    return std::any(static_cast<int>(v.is_map() ? v.map().size() : 0));
  };
  return def;
}

ev::Reporter Collector::Reporter() {
  // The reporter holds a pointer to this collector, which must outlive it. Messages are kept in
  // the order reported.
  return [this](std::vector<ev::ErrorOption> options) {
    messages_.push_back(ev::BuildError(std::move(options))->message);
  };
}

}  // namespace tessaro::templatetest
