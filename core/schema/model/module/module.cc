/*
 * Turns the labels of generated fields into their GraphQL definitions, builds the generated input
 * types, and parses request arguments with the same catalogues. Expansion and parsing both start
 * from a label's context: the kind picks the GenFieldDef and ArgsTable picks the object whose
 * param goes with the arguments, so both read one definition. ObjectTypeParam links a template to
 * the model; its parse closures call a per-table definition with the module as ParamBuilder,
 * through which that definition can ask for params of further fields and objects. The closures
 * hold plain pointers, so the Module must outlive the definitions it hands out.
 */
#include "core/schema/model/module/module.h"

#include <utility>

#include "core/operation/node/value/value.h"
#include "core/schema/directive/proto/proto.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/listbuilder/parsed.h"
#include "lib/base/exit.h"

namespace tessaro::module {
namespace {

// An invalid position becomes ev::At(nullptr), so callers can hand over an object's position
// without testing it first.
ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

// The param of a table, view or embedded type position. Made afresh at each
// use; the module and the object outlive every parse it hands out.
class ObjectTypeParam final : public template_::Param {
 public:
  ObjectTypeParam(const Module* m, const model::Object* o) : m_(m), o_(o) {}

  // Tries ID, then a per-table label, then Self. A null result means that the object has no type
  // for this position, for instance when a label's suffix isn't in PerTableDefs.
  template_::DefPtr FillTemplateInParam(const template_::ParamBasedType& t) const override {
    if (const auto* id = dynamic_cast<const template_::ID*>(&t)) return fillTemplateID(*id);
    if (const auto* per_type = dynamic_cast<const label::PerType*>(&t)) {
      auto it = m_->PerTableDefs.find(per_type->Suffix());
      if (it == m_->PerTableDefs.end()) return nullptr;
      auto def = named(per_type->Of(o_->Name()));
      // Captures copies of m_ and o_ instead of `this`, because the param may be gone by the time
      // the closure runs; the shared_ptr keeps the definition alive.
      def->ParseArgs = [m = m_, o = o_, per_table = it->second](const template_::ParseArgsInfo& info,
                                                                const ev::Reporter& r, const template_::Raw& v) {
        return per_table->ParseInput(info, *m, r, *o, v);
      };
      return def;
    }
    if (template_::IsSelf(t)) return named(o_->Name());
    // Object positions never get variants.
    return nullptr;
  }

 private:
  template_::DefPtr named(std::string name) const {
    auto def = std::make_shared<template_::Def>();
    def->Type = graphql::Type::Named(std::move(name));
    def->Type.position = o_->Position();
    return def;
  }

  // The `id` argument: only for a table keyed by the one field `id`.
  template_::DefPtr fillTemplateID(const template_::ID& id) const {
    auto table = o_->DTable();
    // key(0) is read only after key_size() is known to be 1, so an empty key list is never
    // indexed.
    if (table == nullptr || table->key_size() != 1 || table->key(0) != "id") return nullptr;
    model::Field* field = o_->FindField("id");
    if (field == nullptr) return nullptr;
    // A UUID key takes no server-value variants.
    const bool uuid = field->TypeName() == "UUID" && scalar::ColumnScalars().contains("UUID");
    // One arm is a temporary, so the conditional yields a temporary too, and the const reference
    // keeps it alive until the function returns.
    const template_::TypePtr& inner = uuid ? template_::TypePtr(template_::Self()) : id.With;
    template_::DefPtr def = inner->FillTemplate(m_->FieldParam(*field));
    // Puts the parsed scalar into a one-entry row, so that a bare id arrives as row data for the
    // key column and not as a loose value.
    return template_::Wrap(def, [field](const template_::ParseArgsInfo&, const ev::Reporter& r, std::any parsed) {
      const auto* v = std::any_cast<value::ValuePtr>(&parsed);
      // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
      // type and a null value share one report and an empty result.
      if (v == nullptr || *v == nullptr) {
        r({ev::Message("expect value.Value, but got %T %v", listbuilder::Parsed{parsed}, listbuilder::Parsed{parsed})});
        return std::any();
      }
      fields::Ordered row;
      row.Entries.push_back(fields::Entry{field, *v});
      return std::any(row.AsData(r));
    });
  }

  const Module* m_;
  const model::Object* o_;
};

// Picks out the kinds whose return type follows one field instead of the whole table.
// ExpandGeneratedField only tests whether there is a result: kSum comes back as kSum, a kind not
// listed as nullopt.
std::optional<label::GenFieldKind> AggregateKind(label::GenFieldKind kind) {
  switch (kind) {
    case label::GenFieldKind::kFieldCount:
    case label::GenFieldKind::kSum:
    case label::GenFieldKind::kAvg:
    case label::GenFieldKind::kMin:
    case label::GenFieldKind::kMax:
      return kind;
    default:
      return std::nullopt;
  }
}

}  // namespace

Module::Module(std::shared_ptr<model::Model> model, std::vector<PerTableDefPtr> per_table,
               std::vector<PerEnumDefPtr> per_enum, GenFieldDefMap gen_fields)
    : Model(std::move(model)), GenFieldDefs(std::move(gen_fields)) {
  // std::move is only a cast here, so the suffix is still read from a live `d` before the
  // assignment empties it.
  for (PerTableDefPtr& d : per_table) PerTableDefs[d->Label()->Suffix()] = std::move(d);
  for (PerEnumDefPtr& d : per_enum) PerEnumDefs[d->Label()->Suffix()] = std::move(d);
}

ModulePtr New(std::shared_ptr<model::Model> model, std::vector<PerTableDefPtr> per_table,
              std::vector<PerEnumDefPtr> per_enum, GenFieldDefMap gen_fields) {
  return std::make_shared<Module>(std::move(model), std::move(per_table), std::move(per_enum), std::move(gen_fields));
}

const GenFieldDef& Module::defOf(label::GenFieldKind kind) const {
  auto it = GenFieldDefs.find(kind);
  // A missing kind and a null entry are treated alike. The dereference below relies on
  // BrokenInvariant not returning.
  if (it == GenFieldDefs.end() || it->second == nullptr) {
    base::BrokenInvariant("no generated field definition of kind %v", kind);
  }
  return *it->second;
}

template_::ParamPtr Module::FieldParam(const model::Field& field) const {
  if (model::Object* o = Model->FindObject(field.TypeName())) return ObjectParam(*o);
  return field.FieldParam();
}

template_::ParamPtr Module::ObjectParam(const model::Object& object) const {
  return std::make_shared<const ObjectTypeParam>(this, &object);
}

// Nothing goes to the Reporter: a missing definition or return type ends in BrokenInvariant.
// Arguments and return type are filled separately, since ArgsTable and Table may name different
// objects.
void Module::ExpandGeneratedField(const ev::Reporter&, tree::Field& field) {
  const label::GeneratedField& label = *field.GeneratedField;
  label::GenFieldContext c = label.GenFieldContext();
  const GenFieldDef& def = defOf(c.Kind);

  model::Object* args_table = Model->FindObject(c.ArgsTable());
  template_::ParamPtr args_param = args_table != nullptr ? ObjectParam(*args_table) : nullptr;
  graphql::ArgumentDefinitionList args = def.Args.Definitions(args_param);

  model::Object* table = Model->FindObject(c.Table);
  template_::ParamPtr type_param;
  // For a sum over `budget` the param is that of the field `budget`; for kinds that aren't
  // aggregates it is that of the table. It stays null when the table or the field isn't found.
  if (AggregateKind(c.Kind)) {
    model::Field* of = table != nullptr ? table->FindField(c.FromField) : nullptr;
    if (of != nullptr) type_param = FieldParam(*of);
  } else if (table != nullptr) {
    type_param = ObjectParam(*table);
  }
  template_::DefPtr type = def.Type->FillTemplate(type_param);
  if (type == nullptr) {
    base::BrokenInvariant("the generated field %s.%s of kind %v has no type", field.object->Name(), field.Name(),
                          c.Kind);
  }

  graphql::FieldDefinition& fd = *field.definition;
  fd.type = std::move(type->Type);
  fd.arguments = std::move(args);
  // `args` has been moved from, so the loop goes over fd.arguments, the list that now holds the
  // definitions whose plain pointers are registered.
  for (const auto& a : fd.arguments) field.RegisterArgument(a.get());
  fd.description = label.Description();

  label::GenFieldContext::Metadata meta = c.GeneratedMetadata();
  auto generated = std::make_shared<directive::proto::QTXGenerated>();
  generated->set_from(meta.From);
  generated->set_purpose(meta.Purpose);
  field.DMap.Set("qtx_generated", generated);
}

std::map<std::string, std::unique_ptr<graphql::Definition>> Module::ExpandGeneratedInputPerTable(
    const ev::Reporter& r, std::string_view type_name) {
  std::map<std::string, std::unique_ptr<graphql::Definition>> out;
  model::Object* o = Model->FindObject(type_name);
  if (o == nullptr) return out;
  for (const auto& [suffix, def] : PerTableDefs) {
    // Asked before the name check, so an input that isn't needed can't cause a report about a
    // taken name.
    if (!def->NeedsToGenerate(*o)) continue;
    std::string name = def->Label()->Of(o->Name());
    // An Error tests true when the name is refused. Only this input is then dropped; the loop goes
    // on with the other labels.
    if (base::Error err = Model->Tree().TypeNameAvailable(name)) {
      r({ev::On({.Object = name}), AtPosition(o->Position()),
         ev::Message("Cannot generate input type because %v", err)});
      continue;
    }
    if (auto generated = def->GenerateTypes(*this, *o)) out[suffix] = std::move(generated);
  }
  return out;
}

std::map<std::string, std::unique_ptr<graphql::Definition>> Module::ExpandGeneratedInputPerEnum(
    const ev::Reporter& r, const userenum::Definition& e) {
  std::map<std::string, std::unique_ptr<graphql::Definition>> out;
  // Needs `e` to be owned by a shared_ptr already; otherwise shared_from_this throws.
  userenum::DefinitionPtr param = e.shared_from_this();
  for (const auto& [suffix, def] : PerEnumDefs) {
    std::string name = def->Label()->Of(e.Name());
    if (base::Error err = Model->Tree().TypeNameAvailable(name)) {
      const std::optional<ev::Position>& pos = e.Position();
      r({ev::On({.Object = name}), ev::At(pos ? &*pos : nullptr),
         ev::Message("Cannot generate input type because %v", err)});
      continue;
    }
    if (auto generated = def->GenerateTypes(*this, param)) {
      // Where the enum is written, so that tools file the input with it.
      if (const graphql::Definition* written = Model->Tree().Author().FindType(e.Name())) {
        generated->position = written->position;
        generated->name_position = written->name_position;
      }
      out[suffix] = std::move(generated);
    }
  }
  return out;
}

fields::Static Module::Parse(const template_::ParseArgsInfo& info, const ev::Reporter& r,
                             const label::GeneratedField& label, template_::Raw::Map args) const {
  label::GenFieldContext c = label.GenFieldContext();
  const GenFieldDef& def = defOf(c.Kind);
  model::Object* args_table = Model->FindObject(c.ArgsTable());
  input::Map m(std::move(args), args_table != nullptr ? ObjectParam(*args_table) : nullptr, info, r);
  fields::Static s = def.Args.Parse(m);
  // Runs after Args.Parse, on the same map. The Static is returned even when something was
  // reported, so callers must look at their reporter before using it.
  m.Check(def.Constraints);
  return s;
}

}  // namespace tessaro::module
