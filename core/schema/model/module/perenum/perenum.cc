/*
 * Builds the two input object declarations that a user enum adds to the generated schema, one to
 * match a single value and one to match a list of values. `All` fixes the arguments once, as two
 * tables of name, template, default and description, and wraps each table in an `InputDef`.
 * `GenerateTypes` then fills such a table with the enum it is given. The definitions are const and
 * hold nothing about a particular enum, so one instance serves any number of them.
 */
#include "core/schema/model/module/perenum/perenum.h"

#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/servervalue/servervalue.h"

namespace tessaro::perenum {
namespace {

// The declaration of one input type of every user enum.
class InputDef final : public module::PerEnumDef {
 public:
  InputDef(label::PerTypePtr per_enum, fields::Args statics)
      : per_enum_(std::move(per_enum)), static_(std::move(statics)) {}

  const label::PerTypePtr& Label() const override { return per_enum_; }

  // The position is the module's to set: it knows where the enum is written.
  std::unique_ptr<graphql::Definition> GenerateTypes(const module::ParamBuilder&,
                                                     const userenum::DefinitionPtr& e) const override {
    auto def = std::make_unique<graphql::Definition>();
    def->kind = graphql::DefinitionKind::kInputObject;
    // Name and description both come from the label, so an enum `Status` under the filter label is
    // declared as `Status_Filter`.
    def->name = per_enum_->Of(e->Name());
    def->description = per_enum_->Description(e->Name());
    def->fields = static_.Fields(e);
    return def;
  }

 private:
  label::PerTypePtr per_enum_;
  // Templates rather than finished fields: they are resolved only against the enum passed to
  // `GenerateTypes`.
  fields::Args static_;
};

}  // namespace

std::vector<module::PerEnumDefPtr> All(const engineenv::Env&) {
  const template_::TypePtr expr = template_::Variants::Make({servervalue::ExprServerValue()});
  const template_::TypePtr list = template_::SelfList();
  // The default of `count`, {gt: 0}: when `count` is left out, one match is enough and zero
  // matches fail.
  base::Object gt_zero;
  gt_zero.Set("gt", base::Value(int32_t{0}));
  fields::Args filter({
      {"eq", expr, std::nullopt, "Match if field is exactly equal to provided value."},
      {"ne", expr, std::nullopt, "Match if field is not equal to provided value."},
      {"isNull", scalar::Boolean(), std::nullopt,
       "When true, match if field `IS NULL`. When false, match if field is `NOT NULL`."},
      {"in", list, std::nullopt, "Match if field value is among the provided list of values."},
      {"nin", list, std::nullopt, "Match if field value is not among the provided list of values."},
      {"gt", expr, std::nullopt,
       "Match if field value is greater than the provided value, based on index ordering of supported enum values."},
      {"ge", expr, std::nullopt, "Match if field is greater than or equal to the provided value."},
      {"lt", expr, std::nullopt,
       "Match if field value is less than the provided value, based on index ordering of supported enum values."},
      {"le", expr, std::nullopt,
       "Match if field is less than or equal to the provided value, based on index ordering of supported enum "
       "values."},
  });
  // `count` is pinned to Int, as it compares a number of matches. `exist` has no such pin and so
  // takes the filter type of the enum being filled in.
  fields::Args list_filter({
      {"includes", expr, std::nullopt, "Match if list field contains the provided value as a member."},
      {"includesAll", list, std::nullopt, "Match if list field contains all of the provided values as members."},
      {"excludes", expr, std::nullopt, "Match if list field does not contain the provided value as a member."},
      {"excludesAll", list, std::nullopt,
       "Match if list field does not contain any of the provided values as members."},
      {"count", template_::Fixed::Make(scalar::Int(), label::pertype::Filter()), base::Value(std::move(gt_zero)),
       "The desired number of enum values that match the condition (defaults to at least one)."},
      {"exist", label::pertype::Filter(), std::nullopt, "Condition of the related objects to filter for."},
  });
  // The header states this order, so keep it when adding a definition. Both tables are moved from
  // here and must not be read afterwards.
  return {
      std::make_shared<const InputDef>(label::pertype::Filter(), std::move(filter)),
      std::make_shared<const InputDef>(label::pertype::ListFilter(), std::move(list_filter)),
  };
}

}  // namespace tessaro::perenum
