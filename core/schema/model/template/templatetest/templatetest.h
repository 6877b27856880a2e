#pragma once

// A small scalar parameter for tests of the template machinery: a data type
// that declares its own input (integers, coerced as Int) and the variants
// it is given, each with a parser of its own.

#include <memory>
#include <string>
#include <vector>

#include "core/operation/node/value/value.h"
#include "core/schema/model/template/template.h"

namespace tessaro::templatetest {

class Scalar final : public value::SQLDataType,
                     public template_::Param,
                     public template_::Type,
                     public std::enable_shared_from_this<Scalar> {
 public:
  static constexpr std::string_view kGoTypeName = "templatetest.Scalar";

  // `name` declares the own input; `kinds` the supported variants:
  //   server values   a text gives the value "<suffix>:<text>" (typed as this
  //                   scalar); anything else reports "<Type> expect string,
  //                   but is %T %v"
  //   transforms      an object {set: Int, inc: Int, append: [Int]} gives a
  //                   column update (std::shared_ptr<data::Update>); other
  //                   keys report "unknown key %s"
  static std::shared_ptr<const Scalar> Make(std::string name, std::vector<template_::VariantTypePtr> kinds);

  Scalar(std::string name, std::vector<template_::VariantTypePtr> kinds)
      : name_(std::move(name)), kinds_(std::move(kinds)) {}

  // Self: the type `name`, parsing integers with coerce::ToInt (errors are
  // reported); a supported variant kind: its type and parser; else none.
  template_::DefPtr FillTemplateInParam(const template_::ParamBasedType& t) const override;
  // As a template: its own input, whatever the parameter.
  template_::DefPtr FillTemplate(const template_::ParamPtr& p) const override;
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override;

  // A typed value of this scalar that runs to `v`.
  value::ValuePtr Literal(base::Value v) const;

  std::optional<::cel::Type> CELType() const override { return std::nullopt; }
  base::Result<base::Value> ParseCELResult(const ::cel::Value&) const override;
  base::Result<base::Value> ResolveVar(const request::Context&, const base::Value& v) const override { return v; }
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view) const override { return expr; }
  value::SQLFormatterFunc SQLFormatter() const override { return nullptr; }
  plansql::PlannedSQL ToSQLDataType() const override;
  std::string String() const override { return name_; }
  std::string_view TypeName() const override { return kGoTypeName; }

 private:
  std::string name_;
  std::vector<template_::VariantTypePtr> kinds_;
};

// A parameter that is not a data type (as a table is): Self gives the type
// `name` whose parse yields the raw map's size as an Int literal.
class Object final : public template_::Param {
 public:
  explicit Object(std::string name) : name_(std::move(name)) {}
  template_::DefPtr FillTemplateInParam(const template_::ParamBasedType& t) const override;

 private:
  std::string name_;
};

// Collects diagnostics as their final texts, argument prefix included
// ("(count_update[0]: [Int_Update!]): duplicate set").
class Collector {
 public:
  ev::Reporter Reporter();
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

}  // namespace tessaro::templatetest
