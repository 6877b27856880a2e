/*
 * Pins down how a payload answers for its columns: row by row, through its update entries, and
 * when turned into updates or upserts. Small builders make text columns, literals, rows and
 * payloads. Many expectations compare shared pointers, so they ask for the same node back, not
 * merely an equal one; values are run only where the computed result matters. The last test gives
 * malformed shapes to death tests, since a broken invariant ends the process with exit code 2.
 */
#include "core/operation/node/data/data.h"

#include <gtest/gtest.h>

#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/operation/node/variable/variable.h"

namespace tessaro::data {
namespace {

using base::Value;

// The SQL name differs from Name ("a_col" against "a"), so the upsert expectations show which of
// the two reaches the SQL text.
erm::ColumnPtr Col(std::string name) { return erm::Column::Make(name, name + "_col", "text", valuetest::String()); }

// Holds the text twice, as a graph literal that can be run and as SQL that can be rendered.
value::ValuePtr Str(std::string text) {
  return std::make_shared<value::SQLLiteral>(std::make_shared<graph::Literal>(Value(text)),
                                             plansql::StringLiteral(text), valuetest::String());
}

// The keys are column Names such as "a", not SQL names such as "a_col".
std::shared_ptr<const valueliteral::Object> Row(std::map<std::string, value::ValuePtr> fields) {
  return std::make_shared<valueliteral::Object>(std::move(fields));
}

// A null `set` makes an entry with transforms only, which does not count as a value.
std::shared_ptr<const ColumnUpdate> UpdateOf(erm::ColumnPtr col, value::ValuePtr set, std::vector<TransformPtr> ts) {
  return std::make_shared<ColumnUpdate>(std::move(col), std::make_shared<data::Update>(std::move(set), std::move(ts)));
}

Data Payload(std::vector<erm::ColumnPtr> cols, value::ValuePtr val, TableUpdate updates = {}) {
  return Data(std::make_shared<ColumnSet>(ColumnSet{std::move(cols), std::move(val)}), std::move(updates));
}

TEST(PayloadTest, MapRows) {
  erm::ColumnPtr a = Col("a");
  auto rows = std::make_shared<valueliteral::List>(
      std::vector<value::ValuePtr>{Row({{"a", Str("1")}}), Row({{"a", Str("2")}})}, valuetest::String());
  // Column c is not among the given columns, so its update can only arrive by being carried along,
  // both into the payload of each row and into the result.
  TableUpdate updates = {UpdateOf(Col("c"), Str("x"), {})};
  Data many = Payload({a}, rows, updates);
  int calls = 0;
  std::shared_ptr<const Data> mapped = many.MapRows([&](const Data& row) -> value::ValuePtr {
    ++calls;
    EXPECT_EQ(row.Set->Columns, many.Set->Columns);
    EXPECT_EQ(row.Updates, many.Updates);
    // Each row is replaced by a bare value instead of an object, so the rows {a: "1"} and {a: "2"}
    // must come out as the list ["1", "2"].
    return row.ColumnValue(*a);
  });
  EXPECT_EQ(calls, 2);
  auto out = std::dynamic_pointer_cast<const valueliteral::List>(mapped->Set->Val);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Type, valuetest::String());
  EXPECT_TRUE(DeepEqual(*out->Run(request::Context()), Value(base::List{Value("1"), Value("2")})));
  EXPECT_EQ(mapped->Updates, updates);
  // The input is left alone.
  EXPECT_EQ(many.Set->Val, rows);

  Data one = Payload({a}, Row({{"a", Str("1")}}));
  calls = 0;
  // A lone object row is replaced by the function's result directly, with no list around it.
  std::shared_ptr<const Data> single = one.MapRows([&](const Data& row) {
    ++calls;
    return Str("mapped");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(single->Set->Val->Run(request::Context())->string_value(), "mapped");
}

TEST(PayloadTest, ColumnValue) {
  erm::ColumnPtr a = Col("a"), b = Col("b"), c = Col("c");
  // Field b is Int here although Col makes a String column, which shows that a variable row's
  // value takes its type from the row type and not from the column.
  auto row_type = std::make_shared<value::Object>(std::vector<value::ObjectEntry>{
      {.Name = "a", .Type = valuetest::String()}, {.Name = "b", .Type = valuetest::Int()}});
  auto var = std::make_shared<variable::Variable>("row", row_type);
  Data by_var = Payload({a, b}, var);
  value::ValuePtr va = by_var.ColumnValue(*a);
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(va->DataType(), valuetest::String());
  EXPECT_EQ(va->Run(valuetest::WithVariables({{"row", Value(base::Object{{"a", Value("x")}})}}))->string_value(), "x");
  // A declared field that the variable's object lacks gives the missing error, not a null value.
  EXPECT_EQ(va->Run(valuetest::WithVariables({{"row", Value(base::Object{})}})).error(), graph::ErrMissing());
  EXPECT_EQ(by_var.ColumnValue(*b)->DataType(), valuetest::Int());
  EXPECT_EQ(by_var.ColumnValue(*c), nullptr);

  // Transforms alone do not give a value; an update's Set wins over the row.
  value::ValuePtr row_a = Str("row a");
  value::ValuePtr set_b = Str("set b");
  auto inc = std::make_shared<Inc>(Str("1"));
  // Column a has only transforms, so its value falls back to the row; b has two entries, of which
  // "set b" counts and "later" is ignored; c has transforms but no value from either side.
  Data mixed = Payload({a, b}, Row({{"a", row_a}, {"b", Str("row b")}}),
                       {UpdateOf(a, nullptr, {inc}), UpdateOf(b, set_b, {}), UpdateOf(c, nullptr, {inc}),
                        UpdateOf(b, Str("later"), {})});
  EXPECT_EQ(mixed.ColumnValue(*a), row_a);
  EXPECT_EQ(mixed.ColumnValue(*b), set_b);
  EXPECT_EQ(mixed.ColumnValue(*c), nullptr);
  EXPECT_FALSE(mixed.HasValue(*c));
  EXPECT_TRUE(mixed.HasValueOrTransforms(*c));
  EXPECT_TRUE(mixed.HasValue(*a));
  EXPECT_EQ(mixed.Transforms(*c), std::vector<TransformPtr>{inc});
  EXPECT_TRUE(mixed.Transforms(*b).empty());
  EXPECT_FALSE(Payload({a}, Row({})).HasValueOrTransforms(*b));
  // Several rows: single rows are reached through MapRows.
  Data many = Payload({a}, std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{Row({{"a", row_a}})},
                                                                valuetest::String()));
  EXPECT_EQ(many.ColumnValue(*a), nullptr);
}

TEST(PayloadTest, AsUpdateAndUpsert) {
  erm::ColumnPtr a = Col("a"), b = Col("b"), c = Col("c");
  value::ValuePtr va = Str("va"), vb = Str("vb");
  // Column c is not given, so the two given columns and this one entry make three updates, with
  // this entry last and passed on as the same object.
  std::shared_ptr<const ColumnUpdate> uc = UpdateOf(c, nullptr, {std::make_shared<Append>(Str("x"))});
  Data d = Payload({a, b}, Row({{"a", va}, {"b", vb}}), {uc});
  TableUpdate up = d.AsUpdate();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0]->Column, a);
  EXPECT_EQ(up[0]->Update->Set, va);
  EXPECT_TRUE(up[0]->Update->Transforms.empty());
  EXPECT_EQ(up[1]->Update->Set, vb);
  EXPECT_EQ(up[2], uc);

  TableUpdate ups = d.AsUpsert();
  ASSERT_EQ(ups.size(), 3u);
  // The upsert text names the proposed row, while Node still holds the value from the payload's
  // own row.
  auto excluded = std::dynamic_pointer_cast<const value::SQLLiteral>(ups[0]->Update->Set);
  ASSERT_NE(excluded, nullptr);
  EXPECT_EQ(excluded->Raw.String(), "excluded.\"a_col\"");
  EXPECT_EQ(excluded->Node, va);
  EXPECT_EQ(excluded->Type, a->DataType);
  EXPECT_EQ(value::ToSQL(*engineenv::DefaultEnv(), ups[1]->Update->Set).String(), "excluded.\"b_col\"");
  EXPECT_EQ(ups[2], uc);
}

TEST(PayloadTest, CombiningUpdates) {
  auto inc = std::make_shared<Inc>(Str("1"));
  Update transforms_only(nullptr, {inc});
  value::ValuePtr existing = Str("v");
  base::Result<std::any> combined = transforms_only.Transform(std::any(existing));
  ASSERT_TRUE(combined.ok()) << combined.error().Message();
  // any_cast needs the exact type held, so a result wrapped as a pointer to const Update would
  // throw here.
  auto u = std::any_cast<std::shared_ptr<data::Update>>(*combined);
  EXPECT_EQ(u->Set, existing);
  EXPECT_EQ(u->Transforms, std::vector<TransformPtr>{inc});

  EXPECT_EQ(Update(Str("s"), {}).Transform(std::any(existing)).error().Message(), "duplicate set");
  EXPECT_EQ(transforms_only.Transform(std::any()).error().Message(), "existing value <nil> is not a value.Value");
  EXPECT_EQ(transforms_only.Transform(std::any(7)).error().Message(), "existing value (int) is not a value.Value");
  // Calls through the base class, the way code that knows only decorative variants reaches the
  // override.
  const value::DecorativeVariant& decorative = transforms_only;
  EXPECT_TRUE(decorative.Transform(std::any(existing)).ok());

  Update acc(nullptr, {inc});
  auto dec = std::make_shared<Dec>(Str("2"));
  EXPECT_EQ(acc.AppendUpdate(nullptr).Message(), "cannot append nil update");
  // The receiver has no Set yet, so it takes over this one, and its transforms grow from [inc] to
  // [inc, dec].
  EXPECT_TRUE(acc.AppendUpdate(std::make_shared<Update>(existing, std::vector<TransformPtr>{dec})).is_nil());
  EXPECT_EQ(acc.Set, existing);
  EXPECT_EQ(acc.Transforms, (std::vector<TransformPtr>{inc, dec}));
  // The receiver now has a Set, so a second one is refused and both its Set and its two transforms
  // must stay as they were.
  EXPECT_EQ(acc.AppendUpdate(std::make_shared<Update>(Str("again"), std::vector<TransformPtr>{})).Message(),
            "duplicate set");
  EXPECT_EQ(acc.Set, existing);
  EXPECT_EQ(acc.Transforms.size(), 2u);
}

TEST(PayloadDeathTest, ImpossibleShapesAreBrokenInvariants) {
  erm::ColumnPtr a = Col("a");
  // The type is a list but the node is a variable, and MapRows can only split a list literal into
  // rows.
  auto list_var = std::make_shared<variable::Variable>("rows", std::make_shared<value::List>(valuetest::String()));
  EXPECT_EXIT(Payload({a}, list_var).MapRows([](const Data&) { return value::Null(); }), testing::ExitedWithCode(2),
              "In MapRows, \\*Data.Val has unexpected type: \\*variable.Variable \\$rows");
  // The first element is a valid row, so the failure has to name index 1.
  auto bad_rows = std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{Row({}), Str("x")},
                                                       std::make_shared<value::Object>());
  EXPECT_EXIT(Payload({a}, bad_rows).MapRows([](const Data&) { return value::Null(); }), testing::ExitedWithCode(2),
              "its element\\[1\\] has unexpected type: \\*value.SQLLiteral");
  // The row type has no entries while column a is given, so no field can be found for it.
  auto obj_var = std::make_shared<variable::Variable>("row", std::make_shared<value::Object>());
  EXPECT_EXIT(Payload({a}, obj_var).ColumnValue(*a), testing::ExitedWithCode(2),
              "mismatch between columns and DataType: value.Object\\{\\}");
  // Typed as an object, yet neither a variable nor an object literal, so there is no way to take a
  // field from it.
  auto typed =
      std::make_shared<value::Of>(std::make_shared<graph::Literal>(Value()), std::make_shared<value::Object>());
  EXPECT_EXIT(Payload({a}, typed).ColumnValue(*a), testing::ExitedWithCode(2),
              "\\*data.Data for key has unexpected Val: \\*value.Of &value.Of\\{Node:");
}

}  // namespace
}  // namespace tessaro::data
