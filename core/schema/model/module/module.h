#pragma once

// The generated API module: joins the normalised data model to the API that
// clients call.
//
//   auto m = module::New(model, pertable::All(env), perenum::All(env), genfield::All(env));
//   tree.ExpandGeneratedLabels(r, *m);               // fields, per-table and per-enum inputs
//   fields::Static s = m->Parse(info, r, label, raw_args);
//
// It holds three catalogues (per-table inputs, per-enum inputs, generated
// fields by kind) and
//   * expands every generated-field label into its type, arguments,
//     description and `@qtx_generated(from:, purpose:)`,
//   * generates the input types of every table, view, embedded type and user
//     enum, refusing names the schema already uses,
//   * parses the arguments of a generated field into a Static (defaults,
//     templates, constraints),
//   * is the template parameter of object positions: `Filter` for the table
//     Movie is `Movie_Filter` parsed by the per-table definition.
//
// Threads: made and used for expansion on the compiling thread; afterwards
// read-only, and Parse runs on request threads (each parse owns its raw map
// and what it builds).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ev/ev.h"
#include "core/schema/model/fields/fields.h"
#include "core/schema/model/model.h"
#include "core/schema/model/template/input/input.h"
#include "core/schema/model/template/template.h"
#include "core/schema/tree/label/label.h"
#include "core/schema/tree/label/pertype.h"
#include "core/schema/tree/tree.h"

namespace tessaro::module {

// One generated-field kind: its return type, arguments and the constraints
// checked after the arguments are parsed.
struct GenFieldDef {
  template_::TypePtr Type;
  fields::Args Args;
  std::vector<input::Constraint> Constraints;
};
using GenFieldDefPtr = std::shared_ptr<const GenFieldDef>;
using GenFieldDefMap = std::map<label::GenFieldKind, GenFieldDefPtr>;

// What the per-table and per-enum definitions ask of the module.
class ParamBuilder {
 public:
  virtual ~ParamBuilder() = default;
  // The object of the model the field's type names, else the field's own
  // param (a scalar, a sized scalar, a user enum or none).
  virtual template_::ParamPtr FieldParam(const model::Field& field) const = 0;
  virtual template_::ParamPtr ObjectParam(const model::Object& object) const = 0;
};

// The input types of one label for tables, views and embedded types.
class PerTableDef {
 public:
  virtual ~PerTableDef() = default;
  virtual std::unique_ptr<graphql::Definition> GenerateTypes(const ParamBuilder& b, const model::Object& o) const = 0;
  virtual const label::PerTypePtr& Label() const = 0;
  virtual bool NeedsToGenerate(const model::Object& o) const = 0;
  // The parsed value of a raw value of the type "<o>_<label>"; nothing after
  // reporting.
  virtual std::any ParseInput(const template_::ParseArgsInfo& info, const ParamBuilder& b, const ev::Reporter& r,
                              const model::Object& o, const template_::Raw& v) const = 0;
};
using PerTableDefPtr = std::shared_ptr<const PerTableDef>;

// The input types of one label for user enums.
class PerEnumDef {
 public:
  virtual ~PerEnumDef() = default;
  virtual std::unique_ptr<graphql::Definition> GenerateTypes(const ParamBuilder& b,
                                                             const userenum::DefinitionPtr& e) const = 0;
  virtual const label::PerTypePtr& Label() const = 0;
};
using PerEnumDefPtr = std::shared_ptr<const PerEnumDef>;

class Module final : public tree::GeneratedLabelExpander, public ParamBuilder {
 public:
  Module(std::shared_ptr<model::Model> model, std::vector<PerTableDefPtr> per_table,
         std::vector<PerEnumDefPtr> per_enum, GenFieldDefMap gen_fields);

  const std::shared_ptr<model::Model> Model;
  // By label suffix; a later definition of one label replaces an earlier one.
  std::map<std::string, PerTableDefPtr, std::less<>> PerTableDefs;
  std::map<std::string, PerEnumDefPtr, std::less<>> PerEnumDefs;
  const GenFieldDefMap GenFieldDefs;

  // ---- tree::GeneratedLabelExpander ----
  void ExpandGeneratedField(const ev::Reporter& r, tree::Field& field) override;
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerEnum(
      const ev::Reporter& r, const userenum::Definition& e) override;
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerTable(
      const ev::Reporter& r, std::string_view type_name) override;

  // Parses the arguments of a generated field: defaults, each argument
  // through its template, then "unknown key %s" for what is left and the
  // kind's constraints. `args` is consumed.
  fields::Static Parse(const template_::ParseArgsInfo& info, const ev::Reporter& r,
                       const label::GeneratedField& label, template_::Raw::Map args) const;

  // ---- ParamBuilder ----
  template_::ParamPtr FieldParam(const model::Field& field) const override;
  template_::ParamPtr ObjectParam(const model::Object& object) const override;

 private:
  const GenFieldDef& defOf(label::GenFieldKind kind) const;
};

using ModulePtr = std::shared_ptr<Module>;

ModulePtr New(std::shared_ptr<model::Model> model, std::vector<PerTableDefPtr> per_table,
              std::vector<PerEnumDefPtr> per_enum, GenFieldDefMap gen_fields);

}  // namespace tessaro::module
