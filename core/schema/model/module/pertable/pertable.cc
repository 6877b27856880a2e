/*
 * Declares the generated input types of tables, views and embedded types, and turns values of
 * those types into operation nodes. `All` reads the preview flags, builds the maps from field kind
 * to template and the static arguments, and passes them to `InputDef`, so the input types differ
 * by data and by a wrap function rather than by subclass. `GenerateTypes` and `ParseInput` walk
 * the same sorted fields through the same template function, which keeps the declared fields and
 * the parsed ones in step. Parsing collects static arguments and field entries separately, then
 * the wrap function combines them. `KeyOutputDef` stands apart, as its scalar is refused as input.
 */
#include "core/schema/model/module/pertable/pertable.h"

#include <functional>
#include <map>
#include <utility>

#include "core/operation/node/node.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/module/wrapper/wrapper.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::pertable {
namespace {

using label::FieldKind;
using template_::ListOf;

// The template of a model field's input field; null for none.
using TemplateFunc = std::function<template_::TypePtr(const model::Field& f)>;
// The parsed value of the whole input from its parsed parts.
using WrapFunc = std::function<std::any(const ev::Reporter& r, const fields::Static& s, fields::Ordered& entries)>;

// The returned function owns its map, so the caller's can go away. A kind without an entry yields
// null, which is how a field is left out of an input: with no entry for kEnum in the data map, an
// enum field gets no place in Data.
TemplateFunc PerKind(std::map<FieldKind, template_::TypePtr> kinds) {
  return [kinds = std::move(kinds)](const model::Field& f) -> template_::TypePtr {
    auto it = kinds.find(f.FieldKind());
    return it == kinds.end() ? nullptr : it->second;
  };
}

// A per-table input definition.
class InputDef final : public module::PerTableDef {
 public:
  // `field_template` may be null for a type with static arguments only, as ListFilter and FirstRow
  // have. `wrap` must be set, because `ParseInput` calls it without a test.
  InputDef(label::PerTypePtr per_type, bool for_view, bool for_table, bool for_embed, fields::Args statics,
           TemplateFunc field_template, WrapFunc wrap)
      : per_type_(std::move(per_type)),
        for_view_(for_view),
        for_table_(for_table),
        for_embed_(for_embed),
        static_(std::move(statics)),
        template_(std::move(field_template)),
        wrap_(std::move(wrap)) {}

  const label::PerTypePtr& Label() const override { return per_type_; }

  // The view test comes first, so a view follows `for_view_` even if `IsTable` also holds for it.
  // What is neither view nor table counts as embedded.
  bool NeedsToGenerate(const model::Object& o) const override {
    if (o.IsView()) return for_view_;
    if (o.IsTable()) return for_table_;
    return for_embed_;
  }

  // Static arguments come first, then the model fields in sorted order, each followed by its
  // variants. A model field is skipped when it has no template, no parameter or an empty filled
  // template, so the declaration may end up with fewer fields than the object has.
  std::unique_ptr<graphql::Definition> GenerateTypes(const module::ParamBuilder& b,
                                                     const model::Object& o) const override {
    auto def = std::make_unique<graphql::Definition>();
    def->kind = graphql::DefinitionKind::kInputObject;
    def->name = per_type_->Of(o.Name());
    def->description = per_type_->Description(o.Name());
    def->position = o.Position();
    def->name_position = o.Position();
    def->fields = static_.Fields(b.ObjectParam(o));
    for (model::Field* f : o.SortedFields()) {
      // Calling an empty std::function throws, hence the test for types without per-field inputs.
      template_::TypePtr t = template_ ? template_(*f) : nullptr;
      if (t == nullptr) continue;
      template_::ParamPtr p = b.FieldParam(*f);
      if (p == nullptr) continue;
      template_::DefPtr filled = t->FillTemplate(p);
      if (filled == nullptr) continue;
      auto fd = std::make_unique<graphql::FieldDefinition>();
      fd->name = f->Name();
      fd->type = filled->Type;
      fd->position = f->Position();
      fd->description =
          base::Sprintf("✨ Generated from Field `%s`.`%s` of type `%v`", o.Name(), f->Name(), f->GQLType().String());
      // The reference is to the heap object, not to `fd`, so it stays valid after ownership moves
      // into `def->fields` and while that list grows in the loop below.
      const graphql::FieldDefinition& base = *fd;
      def->fields.push_back(std::move(fd));
      // Variants are derived from the finished base field, so its name, type, position and
      // description have to be set before this point.
      for (const template_::VariantDef& v : filled->Variants) def->fields.push_back(v.OfField(base));
    }
    return def;
  }

  // Problems go to the reporter, not to the return value: a value that is not a map gives an empty
  // any, while later errors may be reported and still leave a result. The result's type depends on
  // `wrap_`.
  std::any ParseInput(const template_::ParseArgsInfo& info, const module::ParamBuilder& b, const ev::Reporter& r,
                      const model::Object& o, const template_::Raw& v) const override {
    if (!v.is_map()) {
      r({ev::Message("expect an input object of %s, but got %T %v", per_type_->Of(o.Name()), v, v)});
      return {};
    }
    // `m` starts with the object as its parameter because the static arguments are resolved
    // against the object. The loop below replaces the parameter field by field, so `static_.Parse`
    // has to run before it.
    input::Map m(v.map(), b.ObjectParam(o), info, r);
    fields::Static s = static_.Parse(m);
    fields::Ordered entries;
    for (model::Field* f : o.SortedFields()) {
      template_::TypePtr t = template_ ? template_(*f) : nullptr;
      if (t == nullptr) continue;
      m.Param = b.FieldParam(*f);
      // Only fields for which `As` returns a value become entries, so the wrap functions can take
      // an empty entry list to mean that no model field was given.
      if (std::optional<std::any> parsed = m.As(f->Name(), *t)) entries.Entries.push_back({f, std::move(*parsed)});
    }
    // Sorting comes before wrapping because the wrap functions build their conditions in the order
    // of the entries.
    entries.Sort();
    std::any out = wrap_(r, s, entries);
    // Runs last, when the static arguments and the model fields have been read from `m`.
    m.Check();
    return out;
  }

 private:
  label::PerTypePtr per_type_;
  bool for_view_;
  bool for_table_;
  bool for_embed_;
  fields::Args static_;
  // Null when the type has no input field per model field.
  TemplateFunc template_;
  // Combines static arguments and entries into the node that the rest of the pipeline receives.
  WrapFunc wrap_;
};

// The output scalar T_KeyOutput: the key of a written row.
class KeyOutputDef final : public module::PerTableDef {
 public:
  const label::PerTypePtr& Label() const override { return label::pertype::KeyOutput(); }
  // Views are excluded explicitly, since they have no written rows whose key could be returned.
  bool NeedsToGenerate(const model::Object& o) const override { return o.IsTable() && !o.IsView(); }

  std::unique_ptr<graphql::Definition> GenerateTypes(const module::ParamBuilder&,
                                                     const model::Object& o) const override {
    auto def = std::make_unique<graphql::Definition>();
    def->kind = graphql::DefinitionKind::kScalar;
    def->name = Label()->Of(o.Name());
    def->description = base::Sprintf(
        "✨ `%s` returns the primary key fields of table type `%s`.\n\nIt has the same format as `%s`, but is only "
        "used as mutation return value.",
        def->name, o.Name(), label::pertype::Key()->Of(o.Name()));
    def->position = o.Position();
    def->name_position = o.Position();
    return def;
  }

  // The type occurs only in mutation results, so whatever value arrives here is reported and
  // nothing is parsed.
  std::any ParseInput(const template_::ParseArgsInfo&, const module::ParamBuilder&, const ev::Reporter& r,
                      const model::Object& o, const template_::Raw&) const override {
    r({ev::Message("unexpected input value: %s. Expect it only be used in output", Label()->Of(o.Name()))});
    return {};
  }
};

// Shared by Key and Data. The static arguments are ignored because both types are declared with
// none.
std::any WrapData(const ev::Reporter& r, const fields::Static&, fields::Ordered& entries) {
  return entries.AsData(r);
}

// The conditions of a Having input: one per aggregate field, over the
// aggregate node, or the one of `_and`, `_or`, `_not`.
std::any WrapHavingInput(const ev::Reporter& r, const fields::Static& s, fields::Ordered& entries) {
  // `_distinct` is read first because it changes the rules below: it is a static key like `_and`,
  // yet it is the one that may stand beside aggregate fields.
  const bool distinct = s.Bool(r, "_distinct");
  std::vector<std::string> keys = s.Keys();
  if (!keys.empty()) {
    // At most one static key is accepted, so `_distinct` cannot be combined with a junction at the
    // same level. It has to go inside the nested conditions.
    if (keys.size() > 1) {
      r({ev::Message("cannot mix  _and/_or/_not/_distinct, keys: %v", keys)});
      return {};
    }
    if (!entries.Entries.empty() && !distinct) {
      r({ev::Message("cannot mix  _and/_or/_not with specific fields %v and %v", keys, entries.Keys())});
      return {};
    }
    // The casts to FilterPtr matter: std::any remembers the exact type stored, and an any_cast to
    // FilterPtr would fail on a pointer to the concrete And, Or or Not.
    if (auto list = s.Filters(r, "_and"); list && !list->empty()) {
      return filter::FilterPtr(std::make_shared<const filter::And>(*list));
    }
    if (auto list = s.Filters(r, "_or"); list && !list->empty()) {
      return filter::FilterPtr(std::make_shared<const filter::Or>(*list));
    }
    if (filter::FilterPtr f = s.Filter(r, "_not")) return filter::FilterPtr(std::make_shared<const filter::Not>(f));
    // Reached with a key that yields no condition, such as `_and: []`, which gives an empty
    // result. With `_distinct: true` control goes on to the aggregate fields instead.
    if (!distinct) return {};
  }
  std::vector<filter::FilterPtr> conditions;
  for (const fields::Entry& e : entries.Entries) {
    FieldKind kind = e.Field->FieldKind();
    // These six kinds match the list `aggregates` in `All`, which decides what Having declares. A
    // new aggregate kind needs an entry in both, or its input is declared and then rejected here.
    switch (kind) {
      case FieldKind::kTableCount:
      case FieldKind::kFieldCount:
      case FieldKind::kAvg:
      case FieldKind::kSum:
      case FieldKind::kMax:
      case FieldKind::kMin:
        break;
      default:
        r({ev::Message("unhandled field kind %v", kind)});
        return {};
    }
    auto agg = std::make_shared<node::Aggregate>();
    agg->Name = e.Field->Name();
    agg->Function = std::string(label::AggregateFunction(kind));
    // An aggregate without a source field leaves `Of` unset.
    if (model::Field* of = e.Field->OfField(); of != nullptr) agg->Of = of->Column();
    // One flag for the whole input: `{_distinct: true}` with two aggregate fields makes both of
    // them distinct.
    agg->Distinct = distinct;
    conditions.push_back(filter::Field::Make(std::move(agg), e.Filter(r)));
  }
  if (conditions.empty()) return {};
  // A lone condition is returned as it is. Two or more are joined, so fields side by side mean
  // AND.
  if (conditions.size() == 1) return conditions.front();
  return filter::FilterPtr(std::make_shared<const filter::And>(std::move(conditions)));
}

}  // namespace

// The flags only add entries to the kind maps. The number and order of definitions stay the same
// whatever the environment.
std::vector<module::PerTableDefPtr> All(const engineenv::Env& env) {
  const bool user_enum = env.Has("user_enum");
  const bool order_by_aggregate = env.Has("order_by_aggregate");
  const template_::TypePtr self = template_::Self();
  const template_::TypePtr key = label::pertype::Key();
  const template_::TypePtr data = label::pertype::Data();
  const template_::TypePtr filter = label::pertype::Filter();
  const template_::TypePtr list_filter = label::pertype::ListFilter();
  const template_::TypePtr having = label::pertype::Having();
  const template_::TypePtr order = label::pertype::Order();
  const template_::TypePtr direction = enum_::OrderDirectionEnum();
  const std::vector<FieldKind> aggregates = {FieldKind::kTableCount, FieldKind::kFieldCount, FieldKind::kSum,
                                             FieldKind::kAvg,        FieldKind::kMin,        FieldKind::kMax};

  // Key: the key fields only.
  const template_::TypePtr key_field = template_::NonNull::Make(servervalue::ServerValueVariants());
  // Non-key fields get no template and so do not appear. The key template is non-null, so a table
  // with a two-column key must be given both parts.
  TemplateFunc key_template = [key_field](const model::Field& f) -> template_::TypePtr {
    return f.IsPrimaryKey() ? key_field : nullptr;
  };

  // Relation kinds are absent, so Data cannot write through them. A reference takes the key of the
  // other row, and embedded values nest their own Data.
  std::map<FieldKind, template_::TypePtr> data_kinds = {
      {FieldKind::kScalar,
       template_::Variants::Make({servervalue::ExprServerValue(), servervalue::EmbedServerValue(),
                                  servervalue::RelativeTimeServerValue(), servervalue::RelativeDateServerValue(),
                                  transform::UpdateTransform()})},
      {FieldKind::kScalarList, template_::Variants::Make({transform::ListUpdateTransform()})},
      {FieldKind::kEmbed, data},
      {FieldKind::kEmbedList, ListOf::Make(data)},
      {FieldKind::kRef, key},
  };
  // The shape follows cardinality: single values and to-one relations take Filter, lists and
  // to-many relations take ListFilter.
  std::map<FieldKind, template_::TypePtr> filter_kinds = {
      {FieldKind::kScalar, filter},
      {FieldKind::kScalarList, list_filter},
      {FieldKind::kEmbed, filter},
      {FieldKind::kEmbedList, list_filter},
      {FieldKind::kRef, filter},
      {FieldKind::kRelationOneToOneField, filter},
      {FieldKind::kRelationOneToManyField, list_filter},
      {FieldKind::kRelationManyToManyField, list_filter},
  };
  // Lists and to-many relations are left out, as they offer no single value to sort by. Embedded
  // types and references nest another Order that ends in a direction.
  std::map<FieldKind, template_::TypePtr> order_kinds = {
      {FieldKind::kScalar, direction},
      {FieldKind::kEmbed, order},
      {FieldKind::kRef, order},
  };
  std::map<FieldKind, template_::TypePtr> having_kinds;
  // The filter applies to the aggregate's result, so `{gt: 5}` on a count keeps groups with 6 or
  // more.
  for (FieldKind k : aggregates) having_kinds[k] = filter;
  // Without the flag, enum fields are missing from Data, Filter and Order alike. Enum lists get no
  // order entry even with it.
  if (user_enum) {
    data_kinds[FieldKind::kEnum] = self;
    data_kinds[FieldKind::kEnumList] = ListOf::Make(self);
    filter_kinds[FieldKind::kEnum] = filter;
    filter_kinds[FieldKind::kEnumList] = list_filter;
    order_kinds[FieldKind::kEnum] = direction;
  }
  // `aggregates` is reused here, so the kinds that can be ordered by and the kinds allowed in
  // Having cannot drift apart.
  if (order_by_aggregate) {
    for (FieldKind k : aggregates) order_kinds[k] = direction;
  }

  // Default {gt: 0} for `count`, which makes a list filter with only `exist` mean that at least
  // one related object matches.
  base::Object gt_zero;
  gt_zero.Set("gt", base::Value(int32_t{0}));
  const fields::Args filter_static({
      {"_and", ListOf::Make(filter), std::nullopt, "Apply multiple filter conditions using `AND` logic."},
      {"_or", ListOf::Make(filter), std::nullopt, "Apply multiple filter conditions using `OR` logic."},
      {"_not", filter, std::nullopt, "Negate the result of the provided filter condition."},
  });
  // `count` is fixed to Int whatever the object is, whereas `exist` filters on the object's own
  // fields.
  const fields::Args list_filter_static({
      {"count", template_::Fixed::Make(scalar::Int(), filter), base::Value(std::move(gt_zero)),
       "The desired number of objects that match the condition (defaults to at least one)."},
      {"exist", filter, std::nullopt, "Condition of the related objects to filter for."},
  });
  const fields::Args having_static({
      {"_and", ListOf::Make(having), std::nullopt, "Apply multiple Having conditions using `AND` logic."},
      {"_or", ListOf::Make(having), std::nullopt, "Apply multiple Having conditions using `OR` logic."},
      {"_not", having, std::nullopt, "Negate the result of the provided Having condition."},
      {"_distinct", scalar::Boolean(), std::nullopt, "Whether to apply DISTINCT to the aggregate function."},
  });
  const fields::Args first_row_static({
      {"where", filter, std::nullopt, "Filters rows based on the specified conditions."},
      {"orderBy", ListOf::Make(order), std::nullopt, "Order the result by the specified fields."},
  });

  // The three flags are view, table, embed in that order. They are plain bools, so a swapped pair
  // compiles and silently generates the type for the wrong objects.
  auto def = [](label::PerTypePtr per_type, bool view, bool table, bool embed, fields::Args statics,
                TemplateFunc t, WrapFunc wrap) -> module::PerTableDefPtr {
    return std::make_shared<const InputDef>(std::move(per_type), view, table, embed, std::move(statics), std::move(t),
                                            std::move(wrap));
  };
  // Key and Data pass false for views, and Having and FirstRow pass false for embedded types. The
  // others built through `def` are generated for all three.
  return {
      std::make_shared<const KeyOutputDef>(),
      def(label::pertype::Key(), false, true, false, {}, key_template, WrapData),
      def(label::pertype::Data(), false, true, true, {}, PerKind(std::move(data_kinds)), WrapData),
      def(label::pertype::Filter(), true, true, true, filter_static, PerKind(std::move(filter_kinds)),
          [](const ev::Reporter& r, const fields::Static& s, fields::Ordered& e) -> std::any {
            // A null filter becomes an empty any. Returning `f` directly would give an any that
            // has a value, namely a null pointer, and a has_value test would then see a condition.
            filter::FilterPtr f = wrapper::FilterInput(r, s, e.Entries);
            if (f == nullptr) return {};
            return f;
          }),
      def(label::pertype::ListFilter(), true, true, true, list_filter_static, nullptr,
          [](const ev::Reporter& r, const fields::Static& s, fields::Ordered&) -> std::any {
            filter::FilterPtr f = wrapper::ListFilterInput(r, s);
            if (f == nullptr) return {};
            return f;
          }),
      def(label::pertype::Having(), true, true, false, having_static, PerKind(std::move(having_kinds)),
          WrapHavingInput),
      def(label::pertype::Order(), true, true, true, {}, PerKind(std::move(order_kinds)),
          [](const ev::Reporter& r, const fields::Static&, fields::Ordered& e) -> std::any {
            // The any holds an Order even after an error. It is then a default one, and the
            // reporter carries the failure.
            return wrapper::OrderInput(r, e.Entries);
          }),
      def(label::pertype::FirstRow(), true, true, false, first_row_static, nullptr,
          [](const ev::Reporter& r, const fields::Static& s, fields::Ordered&) -> std::any {
            auto clauses = std::make_shared<node::Clauses>();
            clauses->Where = s.Filter(r, "where");
            clauses->OrderBy = s.Orders(r, "orderBy");
            // The limit is fixed here and has no argument, so a FirstRow lookup takes one row at
            // most. `orderBy` decides which one when several match `where`.
            clauses->Limit = std::make_shared<const literal::Int>(1);
            // Converted to a pointer to const before it enters the any, because readers must name
            // exactly the stored type.
            return std::shared_ptr<const node::Clauses>(std::move(clauses));
          }),
  };
}

}  // namespace tessaro::pertable
