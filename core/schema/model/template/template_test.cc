/*
 * Exercises the template machinery end to end with small stand-alone parameters. A template's
 * FillTemplate turns a parameter into a Def holding a type, a parser and sibling variants;
 * VariableOrParseD then runs that parser over Raw input, and for lists a builder combines the item
 * results. Failures come back as an empty std::any plus texts gathered by a Collector, so the
 * parse tests check both the value and the messages. Broken invariants end the process with exit
 * code 2 and are checked as death tests.
 */
#include "core/schema/model/template/template.h"

#include <gtest/gtest.h>

#include "core/operation/node/data/data.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/schema/model/template/listbuilder/parsed.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/templatetest/templatetest.h"
#include "core/schema/model/template/transform/transform.h"

namespace tessaro::template_ {
namespace {

using servervalue::EmbedServerValue;
using servervalue::ExprServerValue;
using servervalue::RelativeDateServerValue;
using servervalue::RelativeTimeServerValue;
using templatetest::Collector;
using transform::ListUpdateTransform;
using transform::UpdateTransform;

// The data input's template of a scalar column.
TypePtr ColumnVariants() {
  // The order here is the order in which siblings are declared, whatever order the parameter lists
  // its kinds in. Variants the parameter doesn't support drop out, so IntParam() leaves just _expr
  // and then _update.
  return Variants::Make(
      {ExprServerValue(), EmbedServerValue(), RelativeTimeServerValue(), RelativeDateServerValue(), UpdateTransform()});
}

std::shared_ptr<const templatetest::Scalar> IntParam() {
  // Both transforms use the field suffix _update, so a template should list only the one that fits
  // its column. Each call makes a new instance, and the tests rely on a value typed by one
  // instance being accepted by a Def filled from another.
  return templatetest::Scalar::Make("Int", {ExprServerValue(), UpdateTransform(), ListUpdateTransform()});
}

// "count: Int, count_expr: Int_Expr, …" of a filled Def.
std::string Declared(const std::string& name, const Def& def) {
  std::string out = name + ": " + def.Type.String();
  for (const VariantDef& v : def.Variants)
    out += ", " + name + v.VariantType->FieldSuffix() + ": " + v.Def->Type.String();
  return out;
}

// The texts of the typed values in a list literal.
std::vector<std::string> Elements(const std::any& v) {
  std::vector<std::string> out;
  // The argument must hold a value::ValuePtr to a valueliteral::List. any_cast throws on an empty
  // std::any, so a failed parse can't be passed here.
  auto list = std::dynamic_pointer_cast<const valueliteral::List>(std::any_cast<value::ValuePtr>(v));
  for (const value::ValuePtr& e : list->Elements) out.push_back(base::Sprintf("%T %v", e, e));
  return out;
}

Raw List(Raw::List items) { return Raw(std::move(items)); }
Raw Obj(Raw::Map fields) { return Raw(std::move(fields)); }

TEST(TemplateFillTest, VariantsDeclareSiblingsInOrder) {
  struct Case {
    std::vector<VariantTypePtr> supported;
    TypePtr t;
    std::string want;
  };
  // In the first case the parameter supports three kinds, but ColumnVariants() names only
  // UpdateTransform among the transforms, so a single x_update: [Int_Update!] appears and the base
  // stays Int. Naming ListUpdateTransform in the template is what turns the base into [Int!].
  const Case cases[] = {
      {{ExprServerValue(), UpdateTransform(), ListUpdateTransform()},
       ColumnVariants(),
       "x: Int, x_expr: Int_Expr, x_update: [Int_Update!]"},
      {{ExprServerValue(), RelativeTimeServerValue(), UpdateTransform()},
       ColumnVariants(),
       "x: Int, x_expr: Int_Expr, x_time: Int_Relative, x_update: [Int_Update!]"},
      {{EmbedServerValue()}, ColumnVariants(), "x: Int, x_embed: Int_Embed"},
      {{}, ColumnVariants(), "x: Int"},
      // A list column: the base becomes the list of the parameter type.
      {{ExprServerValue(), ListUpdateTransform()},
       Variants::Make({ListUpdateTransform()}),
       "x: [Int!], x_update: [Int_ListUpdate!]"},
      // NonNull keeps a Def with variants nullable.
      {{ExprServerValue()}, NonNull::Make(servervalue::ServerValueVariants()), "x: Int, x_expr: Int_Expr"},
      {{ExprServerValue()}, NonNull::Make(Self()), "x: Int!"},
      {{ExprServerValue()}, NonNull::Make(SelfList()), "x: [Int!]!"},
      {{ExprServerValue()}, ListOf::Make(ColumnVariants()), "x: [Int!]"},
      {{ExprServerValue()}, Const::Make("_Metadata"), "x: _Metadata"},
  };
  for (const Case& c : cases) {
    DefPtr def = c.t->FillTemplate(templatetest::Scalar::Make("Int", c.supported));
    // A fatal assertion, because the next line dereferences def.
    ASSERT_NE(def, nullptr) << c.want;
    EXPECT_EQ(Declared("x", *def), c.want);
  }
}

TEST(TemplateFillTest, NoneForUnsupportedInputs) {
  ParamPtr plain = templatetest::Scalar::Make("Int", {});
  // The scalar answers nullptr for a variant kind it wasn't given, and the template passes that
  // on. ListOf does the same for its item, so no list type is made around a missing one.
  EXPECT_EQ(ExprServerValue()->FillTemplate(plain), nullptr);
  EXPECT_EQ(ListOf::Make(UpdateTransform())->FillTemplate(plain), nullptr);
  // A parameter without variant parsers (a table) gets its own type alone.
  EXPECT_EQ(Declared("t", *ColumnVariants()->FillTemplate(std::make_shared<templatetest::Object>("T"))), "t: T");
  // A parameter without a Self input gives nothing for Variants.
  struct NoSelf final : Param {
    DefPtr FillTemplateInParam(const ParamBasedType&) const override { return nullptr; }
  };
  // Variants needs the Self input as its base; without one there is nothing to attach siblings to,
  // and the whole result is nullptr.
  EXPECT_EQ(ColumnVariants()->FillTemplate(std::make_shared<NoSelf>()), nullptr);
}

TEST(TemplateFillTest, ConstAndFixed) {
  // Const takes nothing from the parameter: the type is nullable, carries no source position, and
  // has neither a parser nor siblings.
  DefPtr meta = Const::Make("_Metadata")->FillTemplate(IntParam());
  EXPECT_FALSE(meta->Type.non_null);
  EXPECT_EQ(meta->Type.position.line, 0);
  EXPECT_FALSE(meta->ParseArgs);
  EXPECT_TRUE(meta->Variants.empty());

  // Fixed fills for its own parameter whatever the caller's.
  TypePtr compare = Fixed::Make(templatetest::Scalar::Make("Vector", {EmbedServerValue()}), ColumnVariants());
  // Vector supports only _embed, so that is the one sibling left, although IntParam() supports
  // _expr and _update.
  EXPECT_EQ(Declared("compare", *compare->FillTemplate(IntParam())), "compare: Vector, compare_embed: Vector_Embed");
  // ListOf keeps just the base type of its item: compare_embed has no counterpart in the list
  // form.
  EXPECT_EQ(Declared("ids", *ListOf::Make(compare)->FillTemplate(IntParam())), "ids: [Vector!]");
}

TEST(TemplateFillTest, SiblingDefinitions) {
  DefPtr def =
      servervalue::ServerValueVariants()->FillTemplate(templatetest::Scalar::Make("UUID", {ExprServerValue()}));
  // Fatal, since Variants[0] is read below. ServerValueVariants() offers more kinds, but this UUID
  // supports only _expr.
  ASSERT_EQ(def->Variants.size(), 1u);
  graphql::FieldDefinition id;
  id.name = "id";
  id.description = "The ID.";
  id.type = def->Type;
  // The field gets a directive so that the check below can show that the sibling doesn't inherit
  // it.
  id.directives.emplace_back();
  // The sibling's name is the field's name plus the suffix, its type comes from the variant's own
  // Def, and the original description is quoted inside the new one.
  std::unique_ptr<graphql::FieldDefinition> sibling = def->Variants[0].OfField(id);
  EXPECT_EQ(sibling->name, "id_expr");
  EXPECT_EQ(sibling->type.String(), "UUID_Expr");
  EXPECT_EQ(sibling->description, "✨ `_expr` server value variant of `id` (The ID.)");
  EXPECT_TRUE(sibling->directives.empty());

  graphql::ArgumentDefinition where;
  where.name = "where";
  where.description = "Filter.";
  where.default_value = std::make_unique<graphql::Value>();
  // Arguments follow the same naming and description rules as fields. The default value set above
  // isn't carried over to the sibling.
  std::unique_ptr<graphql::ArgumentDefinition> arg = def->Variants[0].OfArg(where);
  EXPECT_EQ(arg->name, "where_expr");
  EXPECT_EQ(arg->description, "✨ `_expr` server value variant of `where` (Filter.)");
  EXPECT_EQ(arg->default_value, nullptr);
}

TEST(TemplateParseTest, ListItemsCarryTheirIndex) {
  Collector c;
  DefPtr def = ListOf::Make(Self())->FillTemplate(IntParam());
  // A typed value inside Raw stands for a variable: it skips the item parser and reaches the
  // builder as it is.
  auto var = IntParam()->Literal(base::Value(int32_t{7}));
  std::any got =
      VariableOrParseD({}, c.Reporter(), *def, List({Raw(1), Raw("x"), Raw(var), Raw(), Raw(int64_t{3000000000})}));
  // Of five items, 1 and the variable 7 survive; bad items are left out without discarding the
  // list. Item 3 is null and never reaches the item parser, so it has only the builder's message,
  // while items 1 and 4 have two. Item 4 fails because 3000000000 is above the 32-bit maximum of
  // 2147483647.
  EXPECT_EQ(Elements(got), (std::vector<std::string>{"*value.Of 1 (Int)", "*value.Of 7 (Int)"}));
  // A failed item reaches the builder as nothing, which it reports too.
  EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                              "([1]: Int): unexpected value: x with type: string",
                              "([1]: [Int!]): expected value.Value but was <nil> <nil>",
                              "([3]: [Int!]): expected value.Value but was <nil> <nil>",
                              "([4]: Int): cannot represent non 32-bit signed integer value: 3000000000",
                              "([4]: [Int!]): expected value.Value but was <nil> <nil>",
                          }));
}

TEST(TemplateParseTest, ListEdgeCases) {
  DefPtr def = ListOf::Make(Self())->FillTemplate(IntParam());
  {
    // One item not in a list is a list of one.
    Collector c;
    EXPECT_EQ(Elements(VariableOrParseD({}, c.Reporter(), *def, Raw(5))),
              (std::vector<std::string>{"*value.Of 5 (Int)"}));
    EXPECT_TRUE(c.Messages().empty());
  }
  {
    // A variable for the whole list passes unparsed and silently.
    Collector c;
    // The variable is typed Int although it holds a list. It still passes, because
    // VariableOrParseD hands a typed value through without comparing its type with the Def's.
    value::ValuePtr var = IntParam()->Literal(base::Value::NewList());
    std::any got = VariableOrParseD({}, c.Reporter(), *def, Raw(var));
    EXPECT_EQ(std::any_cast<value::ValuePtr>(got), var);
    // Null for the whole input is silent and gives no value, unlike a null item within a list,
    // which the builder reports.
    EXPECT_FALSE(VariableOrParseD({}, c.Reporter(), *def, Raw()).has_value());
    EXPECT_TRUE(c.Messages().empty());
  }
  {
    // An empty list of typed values is no error.
    Collector c;
    // This differs from an update list, where having no items is reported as an error.
    EXPECT_TRUE(Elements(VariableOrParseD({}, c.Reporter(), *def, List({}))).empty());
    EXPECT_TRUE(c.Messages().empty());
  }
  {
    // A list of server values has no builder.
    Collector c;
    // The item "1" is valid for the _expr parser, so the sole message is about the list itself and
    // carries no index.
    DefPtr exprs = ListOf::Make(ExprServerValue())->FillTemplate(IntParam());
    EXPECT_EQ(exprs->Type.String(), "[Int_Expr!]");
    EXPECT_FALSE(VariableOrParseD({}, c.Reporter(), *exprs, List({Raw("1")})).has_value());
    EXPECT_EQ(c.Messages(), std::vector<std::string>{"(: [Int_Expr!]): does not support List"});
  }
  {
    // A list of lists gives the inner results.
    Collector c;
    DefPtr nested = ListOf::Make(ListOf::Make(Self()))->FillTemplate(IntParam());
    EXPECT_EQ(nested->Type.String(), "[[Int!]!]");
    std::any got = VariableOrParseD({}, c.Reporter(), *nested, List({List({Raw(1)}), List({Raw(2), Raw(3)})}));
    // The outer level is a plain std::vector<std::any>, not a typed list value. Each entry holds
    // what the inner ListOf built, which is why Elements can read it.
    auto lists = std::any_cast<std::vector<std::any>>(got);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(Elements(lists[1]), (std::vector<std::string>{"*value.Of 2 (Int)", "*value.Of 3 (Int)"}));
  }
}

TEST(TemplateParseTest, UpdateSiblingMergesItsItems) {
  DefPtr def = ColumnVariants()->FillTemplate(IntParam());
  // _update is last in ColumnVariants(), so back() picks it; adding a variant after it would
  // change what this test examines. The reference stays valid as long as def does.
  const Def& update = *def->Variants.back().Def;
  ASSERT_EQ(update.Type.String(), "[Int_Update!]");
  {
    Collector c;
    // The first item gives one increment, the second a set and another increment. Merging keeps
    // the only set, 2, and both increments, so Transforms has size 2.
    std::any got = VariableOrParseD({}, c.Reporter(), update,
                                    List({Obj({{"inc", Raw(1)}}), Obj({{"set", Raw(2)}, {"inc", Raw(3)}})}));
    auto merged = std::any_cast<std::shared_ptr<data::Update>>(got);
    EXPECT_EQ(base::Sprintf("%v", merged->Set), "2 (Int)");
    EXPECT_EQ(merged->Transforms.size(), 2u);
    EXPECT_TRUE(c.Messages().empty());
  }
  {
    // Builder reports carry the item's index and the list's type; the item
    // parser's own reports carry the item's type.
    Collector c;
    // The unknown key mul doesn't void its item: the parser still returns an update with set 2,
    // and that collides with the set from item 0. The first set wins, so the result holds 1, and a
    // merged update comes back despite three reports.
    std::any got = VariableOrParseD({}, c.Reporter(), update,
                                    List({Obj({{"set", Raw(1)}}), Obj({{"set", Raw(2)}, {"mul", Raw(3)}}), Raw()}));
    auto merged = std::any_cast<std::shared_ptr<data::Update>>(got);
    EXPECT_EQ(base::Sprintf("%v", merged->Set), "1 (Int)");
    EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                                "([1].mul: Int_Update): unknown key mul",
                                "([1]: [Int_Update!]): duplicate set",
                                "([2]: [Int_Update!]): expected *data.Update but was <nil> <nil>",
                            }));
  }
  {
    Collector c;
    // With no items there is nothing to merge, so the builder reports and no value results.
    EXPECT_FALSE(VariableOrParseD({}, c.Reporter(), update, List({})).has_value());
    EXPECT_EQ(c.Messages(), std::vector<std::string>{"(: [Int_Update!]): empty update list"});
  }
}

TEST(TemplateParseTest, WrapSeesEveryResult) {
  DefPtr def = ColumnVariants()->FillTemplate(IntParam());
  std::vector<std::string> seen;
  DefPtr wrapped = Wrap(def, [&](const ParseArgsInfo&, const ev::Reporter& r, std::any parsed) {
    // Records the type of each result handed to the callback, so the test can tell which inputs
    // reached it.
    seen.push_back(listbuilder::GoTypeName(listbuilder::Parsed{parsed}));
    // Reporting from the callback doesn't reject the input; the returned value is still used.
    r({ev::Message("checked")});
    return parsed;
  });
  // AlwaysParseArgs is what brings a variable to the callback. Without it VariableOrParseD would
  // pass the variable through and skip the wrapper.
  EXPECT_TRUE(wrapped->AlwaysParseArgs);
  EXPECT_EQ(Declared("x", *wrapped), Declared("x", *def));
  Collector c;
  value::ValuePtr var = IntParam()->Literal(base::Value(int32_t{1}));
  EXPECT_EQ(std::any_cast<value::ValuePtr>(VariableOrParseD({}, c.Reporter(), *wrapped, Raw(var))), var);
  EXPECT_FALSE(VariableOrParseD({}, c.Reporter(), *wrapped, Raw()).has_value());
  EXPECT_FALSE(VariableOrParseD({}, c.Reporter(), *wrapped, Raw("x")).has_value());
  // Wrapping extends to the siblings too: this goes through the _expr parser and then the same
  // callback, whose report carries the type Int_Expr.
  VariableOrParseD({}, c.Reporter(), *wrapped->Variants[0].Def, Raw("a + 1"));
  // Four inputs give two entries, from the variable and the expression. Null isn't parsed at all,
  // and the failed "x" stops before the callback with only its parser's message.
  EXPECT_EQ(seen, (std::vector<std::string>{"*value.Of", "*value.Of"}));
  EXPECT_EQ(c.Messages(),
            (std::vector<std::string>{"(: Int): checked", "(: Int): unexpected value: x with type: string",
                                      "(: Int_Expr): checked"}));
  // A template that filled nothing can be wrapped directly: nullptr comes back and the callback
  // isn't needed.
  EXPECT_EQ(Wrap(nullptr, nullptr), nullptr);
}

// A parameter whose inputs already have variants, which no template may nest.
struct NestingParam final : Param {
  DefPtr FillTemplateInParam(const ParamBasedType&) const override {
    auto def = std::make_shared<Def>();
    def->Type = graphql::Type::Named("N");
    def->Variants.push_back(VariantDef{ExprServerValue(), std::make_shared<Def>()});
    return def;
  }
};

TEST(TemplateDeathTest, BrokenInvariants) {
  auto nesting = std::make_shared<NestingParam>();
  // Variants fills Self first as its base, so the check fails there, before any sibling is
  // considered. EXPECT_EXIT runs the statement in a child process and matches the pattern against
  // its stderr.
  EXPECT_EXIT(Variants::Make({ExprServerValue()})->FillTemplate(nesting), ::testing::ExitedWithCode(2),
              "Self.FillTemplate\\(.*\\) created \\*Def with Variants \\[ServerValue\\{_expr _Expr\\}\\] already");
  EXPECT_EXIT(Const::Make("_Metadata")->ListBuilder(IntParam()), ::testing::ExitedWithCode(2),
              "Const\\(_Metadata\\).ListBuilder\\(templatetest.Scalar Int\\) is called with unexpected type");
  // Self can build a list only for a parameter that is also a data type, which Object isn't.
  EXPECT_EXIT(Self()->ListBuilder(std::make_shared<templatetest::Object>("T")), ::testing::ExitedWithCode(2),
              "Self.ListBuilder\\(.*Object.*\\) is called with unexpected type");
}

// A parameter whose own input is plain but whose variant inputs have
// variants.
struct NestedVariantParam final : Param {
  DefPtr FillTemplateInParam(const ParamBasedType& t) const override {
    auto def = std::make_shared<Def>();
    def->Type = graphql::Type::Named("N");
    // Keeping Self plain lets the base pass its check, so the failure comes from filling the
    // sibling instead and names the VariantType.
    if (!IsSelf(t)) def->Variants.push_back(VariantDef{ExprServerValue(), std::make_shared<Def>()});
    return def;
  }
};

TEST(TemplateDeathTest, NestedVariants) {
  EXPECT_EXIT(Variants::Make({ExprServerValue()})->FillTemplate(std::make_shared<NestedVariantParam>()),
              ::testing::ExitedWithCode(2),
              "Cannot nest \\*Def with Variants \\(\\[ServerValue\\{_expr _Expr\\}\\]\\) already under VariantType "
              "\"ServerValue\\{_expr _Expr\\}\".");
}

}  // namespace
}  // namespace tessaro::template_

namespace tessaro::template_ {
namespace {

TEST(RawTest, PrintsAndConvertsAsGoValues) {
  Raw raw = Raw::FromValue(base::Value(base::Object{
      {"b", base::Value(base::List{base::Value(int32_t{1}), base::Value("x"), base::Value()})},
      {"a", base::Value(base::EnumText{"enum.Direction", "ASC"})},
      {"v", base::Value::Vector({0.5})},
  }));
  // Keys print in sorted order, a, b, v, although they were given as b, a, v. The enum prints as
  // its bare text and null as <nil>.
  EXPECT_EQ(base::Sprintf("%T %v", raw, raw), "map[string]interface {} map[a:ASC b:[1 x <nil>] v:[0.5]]");
  EXPECT_EQ(base::Sprintf("%T %T %T", Raw(int64_t{1}), Raw(1.5), Raw()), "int64 float64 <nil>");
  std::optional<base::Value> literal = raw.Literal();
  ASSERT_TRUE(literal);
  // The element went in as int32_t and comes back as int64: Raw widens integers, so the original
  // width is lost.
  EXPECT_TRUE(literal->object()->Find("b")->list()->at(0).is_int64());

  // A variable anywhere inside leaves no literal.
  auto var = templatetest::Scalar::Make("Int", {})->Literal(base::Value(int32_t{1}));
  Raw with_var(Raw::List{Raw(1), Raw(var)});
  EXPECT_FALSE(with_var.Literal());
  EXPECT_EQ(base::Sprintf("%v", with_var), "[1 1 (Int)]");
  // A null ValuePtr counts as null input, not as a variable.
  EXPECT_TRUE(Raw(value::ValuePtr()).is_null());
}

}  // namespace
}  // namespace tessaro::template_
