#pragma once

// Input-type templates: how every generated argument and every field of a
// generated input type is declared and parsed.
//
// A template (Type) is filled for a parameter (Param: a built-in or sized
// scalar, a user enum, or a table of the data model) and gives a Def: the
// GraphQL input type to declare, the function that parses an argument value
// of that type into the operation tree, and the variants, which become sibling
// fields or arguments (`id_expr` beside `id`, `x_update` beside `x`). A
// template that has no input for a parameter gives null, which is no error:
// the caller leaves the field out.
//
//   DefPtr def = template_::NonNull::Make(servervalue::ServerValueVariants())->FillTemplate(param);
//   std::any v = template_::VariableOrParseD(info, r, *def, raw);
//
// Parameter-based templates (ParamBasedType: Self, ID, the variant kinds,
// the schema's per-type labels) leave the choice to the parameter, which
// recognises the templates it supports in FillTemplateInParam and answers
// null for the rest. Parameters keep their variant parsers keyed by
// VariantKey.
//
// Templates are immutable and shared; every fill makes new Def records, which
// the caller owns and may change. Filling and parsing run on the compiling
// thread. Parsed values travel as std::any (listbuilder/parsed.h).

#include <any>
#include <compare>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cel/bindings/bindings.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/request/cancel.h"
#include "core/ev/ev.h"
#include "core/schema/model/template/listbuilder/listbuilder.h"
#include "core/schema/model/template/raw.h"
#include "lib/graphql/ast.h"

namespace tessaro::template_ {

class Param;
class Type;
class ParamBasedType;
class VariantType;
struct Def;

using ParamPtr = std::shared_ptr<const Param>;
using TypePtr = std::shared_ptr<const Type>;
using VariantTypePtr = std::shared_ptr<const VariantType>;
using DefPtr = std::shared_ptr<Def>;

// What every parse function is handed unchanged: the service's engine
// environment and the CEL bindings of the operation being compiled (the
// expression variants compile against them), and the caller's cancellation
// (a long list stops once it is cancelled; none: parse to the end).
struct ParseArgsInfo {
  std::shared_ptr<const engineenv::Env> Env;
  bindings::Input CELInput;
  const request::Cancellation* Stop = nullptr;
};

// Parses a raw argument value: the parsed value, or nothing (an empty
// std::any) or whatever could be built after reporting the problems through
// the reporter.
using ParseArgsFunc = std::function<std::any(const ParseArgsInfo& info, const ev::Reporter& r, const Raw& v)>;
// Applied by Wrap to every non-empty parsed value.
using PostFunc = std::function<std::any(const ParseArgsInfo& info, const ev::Reporter& r, std::any parsed)>;

// A variant of a filled template: its kind and its own Def (which never has
// variants).
struct VariantDef {
  VariantTypePtr VariantType;
  DefPtr Def;

  // The sibling of a field or argument: the name followed by the kind's field
  // suffix, the variant's type, and the description "✨ `_expr` server value
  // variant of `id` (The ID.)". Nothing else is carried over.
  std::unique_ptr<graphql::FieldDefinition> OfField(const graphql::FieldDefinition& def) const;
  std::unique_ptr<graphql::ArgumentDefinition> OfArg(const graphql::ArgumentDefinition& def) const;
};

// A filled template.
struct Def {
  // The input type to declare.
  graphql::Type Type;
  // Parses a raw value of that type; empty for a Def that only declares a
  // type.
  ParseArgsFunc ParseArgs;
  // Parse null and typed values (variables) too, instead of passing them on.
  bool AlwaysParseArgs = false;
  // In the order of the template's variant kinds.
  std::vector<VariantDef> Variants;
};

class Type {
 public:
  virtual ~Type() = default;
  // The Def of this template for `p`; null when `p` has no such input.
  virtual DefPtr FillTemplate(const ParamPtr& p) const = 0;
  // The builder of lists of this template's values for `p`; null for none.
  virtual listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const = 0;
};

// A template whose input type the parameter chooses: filling it asks the
// parameter (FillTemplateInParam).
class ParamBasedType : public Type {
 public:
  DefPtr FillTemplate(const ParamPtr& p) const override;
};

class Param {
 public:
  virtual ~Param() = default;
  // The Def of a parameter-based template for this parameter; null for the
  // templates it does not support.
  virtual DefPtr FillTemplateInParam(const ParamBasedType& t) const = 0;
};

// The identity of a variant kind: kinds are plain values, equal when these
// fields are.
struct VariantKey {
  std::string Kind;  // "ServerValue" or "Transform"
  std::string FieldSuffix;
  std::string TypeSuffix;
  bool ForList = false;
  friend auto operator<=>(const VariantKey&, const VariantKey&) = default;
};

// Another way to give a value than the plain literal: a server value standing
// in for it, or a transform decorating it (servervalue/, transform/).
class VariantType : public ParamBasedType {
 public:
  // The suffix of the sibling's name ("_expr").
  virtual const std::string& FieldSuffix() const = 0;
  // The variant's input type for a parameter type ("Int" → "Int_Expr").
  virtual std::string Of(std::string_view type_name) const = 0;
  // Filled in a list ([Int_Update!]).
  virtual bool IsList() const = 0;
  // Turns the base of a Variants template into the list of the parameter
  // type.
  virtual bool ForSelfList() const = 0;
  virtual VariantKey Key() const = 0;
  // "ServerValue{_expr _Expr}".
  virtual std::string String() const = 0;
};

// ---- the generic template kinds ----

// A named output type (`_Metadata`): a nullable type without position and
// without parse function. Has no list builder (a broken invariant).
class Const final : public Type {
 public:
  explicit Const(std::string name) : Name(std::move(name)) {}
  static TypePtr Make(std::string name) { return std::make_shared<const Const>(std::move(name)); }
  const std::string Name;

  DefPtr FillTemplate(const ParamPtr& p) const override;
  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;
};

// Template Type filled for its own Param, whatever the caller's.
class Fixed final : public Type {
 public:
  Fixed(ParamPtr param, TypePtr type) : Param(std::move(param)), Type(std::move(type)) {}
  static TypePtr Make(ParamPtr param, TypePtr type) {
    return std::make_shared<const Fixed>(std::move(param), std::move(type));
  }
  const ParamPtr Param;
  const TypePtr Type;

  DefPtr FillTemplate(const ParamPtr& p) const override;
  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;
};

// The key input of a table; the parameter builds it from With.
class ID final : public ParamBasedType {
 public:
  explicit ID(TypePtr with) : With(std::move(with)) {}
  static TypePtr Make(TypePtr with) { return std::make_shared<const ID>(std::move(with)); }
  const TypePtr With;

  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;
};

// A list of Elem ([Elem!]); its values are parsed item by item and combined
// by Elem's list builder. The element's variants are dropped.
class ListOf final : public Type {
 public:
  explicit ListOf(TypePtr elem) : Elem(std::move(elem)) {}
  static TypePtr Make(TypePtr elem) { return std::make_shared<const ListOf>(std::move(elem)); }
  const TypePtr Elem;

  DefPtr FillTemplate(const ParamPtr& p) const override;
  // A new Any builder: a list of lists gives the list of the inner results.
  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;

  // The parse of a list value of `elem` for `p`: a non-list value is a list
  // of one item; each item is parsed with its index appended to the argument
  // path and handed to the builder. "does not support List" when `elem` has
  // no builder or no Def for `p`.
  static std::any Parse(const TypePtr& elem, const ParseArgsInfo& info, const ev::Reporter& r, const ParamPtr& p,
                        const Raw& v);
};

// Type, declared non-null unless it has variants (then the argument map
// demands the key or one of its variant siblings).
class NonNull final : public Type {
 public:
  explicit NonNull(TypePtr type) : Type(std::move(type)) {}
  static TypePtr Make(TypePtr type) { return std::make_shared<const NonNull>(std::move(type)); }
  const TypePtr Type;

  DefPtr FillTemplate(const ParamPtr& p) const override;
  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;
};

// The parameter's own input type (the shared value Self()).
class SelfType final : public ParamBasedType {
 public:
  // A Value builder whose element type is the parameter as a data type; a
  // parameter that is not a data type is a broken invariant.
  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;
};

const std::shared_ptr<const SelfType>& Self();
// ListOf(Self()): the parameter's type as a list.
const TypePtr& SelfList();
bool IsSelf(const Type& t);

// The parameter's own type with the variants it supports among Kinds, in
// order. A kind with ForSelfList makes the base the list [T!].
class Variants final : public Type {
 public:
  explicit Variants(std::vector<VariantTypePtr> kinds) : Kinds(std::move(kinds)) {}
  static TypePtr Make(std::vector<VariantTypePtr> kinds) { return std::make_shared<const Variants>(std::move(kinds)); }
  const std::vector<VariantTypePtr> Kinds;

  DefPtr FillTemplate(const ParamPtr& p) const override;
  // As Self's.
  listbuilder::ListBuilderPtr ListBuilder(const ParamPtr& p) const override;
};

// ---- parsing ----

// The one way a raw value is parsed through a Def: unless AlwaysParseArgs,
// null and typed values (variables) pass unchanged and silently (null as
// nothing, a node as value::ValuePtr); otherwise ParseArgs runs with the
// reporter setting the argument type to the Def's type.
std::any VariableOrParseD(const ParseArgsInfo& info, const ev::Reporter& r, const Def& def, const Raw& v);

// A Def that parses through `def` and applies `post` to every non-empty
// result (also a variable that `def` passed on); its variants are wrapped the
// same way. Null for a null `def`.
DefPtr Wrap(const DefPtr& def, PostFunc post);

// For messages: a parameter's text (%v) and kind name (%T).
std::string ParamText(const Param& p);
std::string ParamTypeName(const Param& p);

}  // namespace tessaro::template_
