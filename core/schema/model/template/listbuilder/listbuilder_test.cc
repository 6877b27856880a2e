/*
 * Checks what the builders keep, what they refuse and the messages they give. Most tests feed
 * ready-made items through Build, which reports items under their index and the final result
 * without a path. The merging builders are tested with sequences where an early item decides how
 * later ones are treated, so the order of the items matters. The last test goes through a real
 * list template instead, showing that the element template's builder receives the parsed items.
 */
#include "core/schema/model/template/listbuilder/listbuilder.h"

#include <gtest/gtest.h>

#include "core/operation/node/data/data.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/order/order.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/schema/model/template/listbuilder/parsed.h"
#include "core/schema/model/template/template.h"
#include "core/schema/model/template/templatetest/templatetest.h"

namespace tessaro::listbuilder {
namespace {

using templatetest::Collector;

// Prints as its text followed by the type, such as "a (String)", which the expected messages rely
// on.
value::ValuePtr Str(std::string text) {
  return std::make_shared<value::Of>(std::make_shared<graph::Literal>(base::Value(text)), valuetest::String());
}

// A payload of one row over the named columns, with updates of the columns
// in `updated`.
std::shared_ptr<const data::Data> Row(std::vector<std::string> names, std::vector<std::string> updated = {}) {
  std::vector<erm::ColumnPtr> columns;
  std::map<std::string, value::ValuePtr> fields;
  for (const std::string& n : names) {
    columns.push_back(erm::Column::Make(n, n, "text", valuetest::String()));
    // The value merely repeats the column name; the tests look at names and row counts, not at
    // contents.
    fields[n] = Str(n);
  }
  data::TableUpdate updates;
  for (const std::string& n : updated) {
    // The update itself is empty, because the builder refuses the row on its presence and uses
    // only the column's name in the message.
    updates.push_back(std::make_shared<data::ColumnUpdate>(erm::Column::Make(n, n, "text", valuetest::String()),
                                                           std::make_shared<data::Update>()));
  }
  return std::make_shared<const data::Data>(std::make_shared<const data::ColumnSet>(data::ColumnSet{
                                                columns, std::make_shared<valueliteral::Object>(std::move(fields))}),
                                            std::move(updates));
}

// Adds the items with their index in the argument path, then takes the
// result.
std::any Build(ListBuilder& b, Collector& c, std::vector<std::any> items) {
  for (size_t i = 0; i < items.size(); ++i)
    b.Add(ev::Then(c.Reporter(), {ev::ArgPath({static_cast<int>(i)})}), items[i]);
  // Result gets the reporter without an index, so messages about the list as a whole, such as
  // "empty data list", carry no path.
  return b.Result(c.Reporter());
}

TEST(ListBuilderTest, DataRowsShareTheFirstRowsColumns) {
  Collector c;
  ListBuilderPtr b = NewData();
  // The first row sets the columns to a and b. The second has the same names in another order and
  // is kept. The others lack b, add columns, or both, and are dropped, which leaves two rows.
  std::any got =
      Build(*b, c, {Row({"a", "b"}), Row({"b", "a"}), Row({"a", "c"}), Row({"a"}), Row({"a", "b", "c", "d"})});
  EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                              "([2]: ...): misaligned columns: missing `b` extra `c`",
                              "([3]: ...): misaligned columns: missing `b`",
                              "([4]: ...): misaligned columns: extra `c`,`d`",
                          }));
  auto payload = std::any_cast<std::shared_ptr<const data::Data>>(got);
  ASSERT_EQ(payload->Set->Columns.size(), 2u);
  // The payload keeps the first row's order, not that of the reordered second row.
  EXPECT_EQ(payload->Set->Columns[0]->Name, "a");
  EXPECT_TRUE(payload->Updates.empty());
  auto rows = std::dynamic_pointer_cast<const valueliteral::List>(payload->Set->Val);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->Elements.size(), 2u);
  // The builder makes the list of rows without an element type.
  EXPECT_EQ(rows->Type, nullptr);
}

TEST(ListBuilderTest, DataRowsCannotCarryUpdates) {
  // The combined payload has no room for per-row updates; dropping them
  // silently would lose the request's intent.
  Collector c;
  ListBuilderPtr b = NewData();
  // Row 0 is refused for its update before it can set the columns, so row 1 becomes the reference
  // and the only row kept. The empty item is not a payload at all, and the last row gets one
  // message for each of its two updates.
  std::any got = Build(*b, c, {Row({"a"}, {"count"}), Row({"a"}), std::any(), Row({"a"}, {"n", "m"})});
  EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                              "([0]: ...): `count_update` is not supported when several rows are given",
                              "([2]: ...): expected *data.Data but was <nil> <nil>",
                              "([3]: ...): `n_update` is not supported when several rows are given",
                              "([3]: ...): `m_update` is not supported when several rows are given",
                          }));
  auto payload = std::any_cast<std::shared_ptr<const data::Data>>(got);
  EXPECT_EQ(std::dynamic_pointer_cast<const valueliteral::List>(payload->Set->Val)->Elements.size(), 1u);

  Collector empty;
  // With no rows there is no payload to return, so the std::any itself is empty.
  EXPECT_FALSE(Build(*NewData(), empty, {}).has_value());
  EXPECT_EQ(empty.Messages(), std::vector<std::string>{"empty data list"});
}

TEST(ListBuilderTest, UpdatesMerge) {
  // These two helpers build opposite halves of an update: set fills Set and has no transforms, inc
  // leaves Set null and has one transform.
  auto set = [](std::string v) { return std::make_shared<data::Update>(Str(v), std::vector<data::TransformPtr>{}); };
  auto inc = [](std::string v) {
    return std::make_shared<data::Update>(nullptr,
                                          std::vector<data::TransformPtr>{std::make_shared<data::Inc>(Str(v))});
  };
  Collector c;
  // Traced in order: inc 1 gives one transform, set a fills Set, set b is refused and leaves a in
  // place, inc 2 gives the second transform. The null pointer has the right type but cannot be
  // merged, and the string value has the wrong type.
  std::any got = Build(*NewUpdate(), c,
                       {std::any(inc("1")), std::any(set("a")), std::any(set("b")), std::any(inc("2")),
                        std::any(std::shared_ptr<data::Update>()), std::any(Str("x"))});
  EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                              "([2]: ...): duplicate set",
                              "([4]: ...): cannot append nil update",
                              "([5]: ...): expected *data.Update but was *value.Of x (String)",
                          }));
  auto update = std::any_cast<std::shared_ptr<data::Update>>(got);
  EXPECT_EQ(base::Sprintf("%v", update->Set), "a (String)");
  EXPECT_EQ(update->Transforms.size(), 2u);

  // Even a failed first merge starts the update.
  Collector nil;
  // The item is a std::any holding a null pointer, not an empty std::any. It passes the type test,
  // so the result has a value, unlike the empty list below.
  EXPECT_TRUE(Build(*NewUpdate(), nil, {std::any(std::shared_ptr<data::Update>())}).has_value());
  Collector empty;
  EXPECT_FALSE(Build(*NewUpdate(), empty, {}).has_value());
  EXPECT_EQ(empty.Messages(), std::vector<std::string>{"empty update list"});
}

TEST(ListBuilderTest, ValuesFiltersOrdersAndAny) {
  // The filter and the order are each the fitting item for one builder, and the filter doubles as
  // the misfit for the value and order builders.
  filter::FilterPtr f = std::make_shared<filter::IsNull>(Str("x"));
  order::Order o{nullptr, {}, Str("ASC")};
  {
    Collector c;
    std::any got = Build(*NewValue(valuetest::String()), c, {std::any(Str("a")), std::any(), std::any(f)});
    auto list = std::dynamic_pointer_cast<const valueliteral::List>(std::any_cast<value::ValuePtr>(got));
    EXPECT_EQ(list->Elements.size(), 1u);
    EXPECT_EQ(list->Type, valuetest::String());
    // The filter has no text of its own, so its type name appears twice: once as the type and once
    // inside the braces.
    EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                                "([1]: ...): expected value.Value but was <nil> <nil>",
                                "([2]: ...): expected value.Value but was *filter.IsNull &{*filter.IsNull}",
                            }));
  }
  {
    Collector c;
    auto got = std::any_cast<std::vector<filter::FilterPtr>>(Build(*NewFilter(), c, {std::any(f), std::any(Str("a"))}));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(c.Messages(),
              std::vector<std::string>{"([1]: ...): expected filter.Filter but was *value.Of a (String)"});
  }
  {
    Collector c;
    auto got = std::any_cast<std::vector<order::Order>>(Build(*NewOrder(), c, {std::any(o), std::any(f)}));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(c.Messages(),
              std::vector<std::string>{"([1]: ...): expected order.Order but was *filter.IsNull &{*filter.IsNull}"});
  }
  {
    Collector c;
    // The by-value cast would throw if Result returned an empty std::any, so this also proves that
    // an empty vector comes back along with the message.
    EXPECT_TRUE(std::any_cast<std::vector<filter::FilterPtr>>(Build(*NewFilter(), c, {})).empty());
    EXPECT_TRUE(std::any_cast<std::vector<order::Order>>(Build(*NewOrder(), c, {})).empty());
    EXPECT_EQ(c.Messages(), (std::vector<std::string>{"empty filter list", "empty order list"}));
  }
  {
    Collector c;
    auto got = std::any_cast<std::vector<std::any>>(Build(*NewAny(), c, {std::any(), std::any(f)}));
    EXPECT_EQ(got.size(), 2u);
    // The null item keeps its place, so positions in the result still match positions in the input
    // list.
    EXPECT_FALSE(got[0].has_value());
    EXPECT_TRUE(c.Messages().empty());
    EXPECT_TRUE(std::any_cast<std::vector<std::any>>(Build(*NewAny(), c, {})).empty());
    // An empty list of values is valid and stays silent, in contrast to filters and orders. The
    // element type may be null here.
    auto values = std::dynamic_pointer_cast<const valueliteral::List>(
        std::any_cast<value::ValuePtr>(Build(*NewValue(nullptr), c, {})));
    EXPECT_TRUE(values->Elements.empty());
    EXPECT_TRUE(c.Messages().empty());
  }
}

// Rows of a table as a template: each item is a map of column names, parsed
// into a one-row payload (updates for keys ending in _update), combined by
// the Data builder.
class Rows final : public template_::Type {
 public:
  template_::DefPtr FillTemplate(const template_::ParamPtr&) const override {
    auto def = std::make_shared<template_::Def>();
    def->Type = graphql::Type::Named("T_Data");
    // The returned std::any holds the pointer to const Data made by Row, which is exactly the form
    // the Data builder casts to.
    def->ParseArgs = [](const template_::ParseArgsInfo&, const ev::Reporter&, const template_::Raw& v) -> std::any {
      std::vector<std::string> names, updated;
      // Only the keys decide the columns. The values are ignored, which is why b_update can be
      // given as null below.
      for (const auto& [k, e] : v.map()) {
        if (k.ends_with("_update")) {
          // 7 is the length of "_update", so "b_update" becomes "b". The ends_with test guarantees
          // at least that many characters, so the subtraction cannot wrap around.
          updated.push_back(k.substr(0, k.size() - 7));
        } else {
          names.push_back(k);
        }
      }
      return Row(names, updated);
    };
    return def;
  }
  // The list template obtains its builder from the element template here; returning the Data
  // builder is what turns a list of T_Data into one payload.
  ListBuilderPtr ListBuilder(const template_::ParamPtr&) const override { return NewData(); }
};

TEST(ListBuilderTest, RowsThroughTheirTemplate) {
  using template_::Raw;
  auto list = template_::ListOf::Make(std::make_shared<Rows>());
  // The parameter can be null because Rows never looks at it.
  template_::DefPtr def = list->FillTemplate(nullptr);
  ASSERT_EQ(def->Type.String(), "[T_Data!]");
  Collector c;
  ev::Reporter r = ev::Then(c.Reporter(), {ev::ArgPath({"data"})});
  // Item 0 sets the columns to a and b. Item 1 is refused for its update before its columns are
  // compared, and item 2 has c in place of b. One row remains, so there is a result despite both
  // messages, whose paths carry the item's index.
  std::any got = template_::VariableOrParseD(
      {}, r, *def,
      Raw(Raw::List{Raw(Raw::Map{{"a", Raw(1)}, {"b", Raw(1)}}), Raw(Raw::Map{{"a", Raw(1)}, {"b_update", Raw()}}),
                    Raw(Raw::Map{{"a", Raw(1)}, {"c", Raw(1)}})}));
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(c.Messages(), (std::vector<std::string>{
                              "(data[1]: [T_Data!]): `b_update` is not supported when several rows are given",
                              "(data[2]: [T_Data!]): misaligned columns: missing `b` extra `c`",
                          }));
}

}  // namespace
}  // namespace tessaro::listbuilder
