/*
 * Builds small operation trees by hand and checks what their nodes derive from them: data types,
 * nested selections, ordering paths, lookup flags and dotted paths. No test runs a query. Types
 * are compared either by printed form or as shared pointers, and the pointer checks pass only if a
 * scalar accessor hands out the same instance on each call.
 */
#include "core/operation/node/node.h"

#include <gtest/gtest.h>

#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::node {
namespace {

class NodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
};

std::shared_ptr<gql::FieldSelect> Leaf(std::string alias, value::DataTypePtr type, bool non_null = false) {
  auto f = std::make_shared<gql::FieldSelect>();
  // The alias is copied here and moved on the next line. In the reverse order Alias would be read
  // from a moved-from string.
  f->Alias = alias;
  f->Name = std::move(alias);
  // Reads the text back from f->Name, because alias has been moved from by now.
  f->Source = erm::Column::Make(f->Name, f->Name, "text", scalar::String());
  f->LeafDataType = std::move(type);
  f->NonNull = non_null;
  return f;
}

TEST_F(NodeTest, SelectionDataTypes) {
  auto posts = std::make_shared<Select>();
  posts->SelectionSet->Mode = gql::ModeList;
  posts->Add(Leaf("a", scalar::Int(), true));
  auto b = Leaf("b", scalar::String());
  // A retired field: the directive map is only compared by identity here.
  static const int retired_marker = 0;
  // The deleter does nothing because the pointer refers to a static int. The default one would
  // call delete on storage that never came from new.
  b->DMap = std::shared_ptr<const dmap::DMap>(reinterpret_cast<const dmap::DMap*>(&retired_marker), [](auto*) {});
  gql::SetRetiredTest([](const dmap::DMap& m) { return &m == reinterpret_cast<const dmap::DMap*>(&retired_marker); });
  b->Redact = true;
  posts->Add(b);

  auto field = std::make_shared<gql::FieldSelect>();
  field->Alias = "posts";
  field->Source = posts;
  value::DataTypePtr type = field->DataType();
  // ModeList gives the "list of" wrapper, and the "!" comes from the true passed to Leaf for a.
  EXPECT_EQ(base::Sprintf("%v", type), "list of {a: Int!, b: String}");
  const auto* list = dynamic_cast<const value::List*>(type.get());
  ASSERT_NE(list, nullptr);
  const auto& entries = dynamic_cast<const value::Object&>(*list->Elem).Entries;
  EXPECT_FALSE(entries[0].Retired);
  EXPECT_TRUE(entries[1].Retired);
  EXPECT_TRUE(entries[1].Redacted);
  // The same field now yields Retired as false, so the flag is worked out on each DataType call
  // and not stored in the selection. Clearing the hook also keeps it from reaching later tests.
  gql::SetRetiredTest(nullptr);
  EXPECT_FALSE(dynamic_cast<const value::Object&>(*dynamic_cast<const value::List&>(*field->DataType()).Elem)
                   .Entries[1]
                   .Retired);

  // A leaf type wins over the source's selection.
  field->LeafDataType = scalar::Int64();
  EXPECT_EQ(field->DataType(), scalar::Int64());
  EXPECT_EQ(posts->Nested(), posts->SelectionSet);
  EXPECT_EQ(posts->SelectionSet->Nested(), posts->SelectionSet);
  EXPECT_EQ(erm::Column::Make("a", "a_col", "text", nullptr)->Nested(), nullptr);
  // With neither a leaf type nor a source there is nothing to derive a type from, and the result
  // is null.
  EXPECT_EQ(gql::FieldSelect{}.DataType(), nullptr);

  posts->SelectionSet->Mode = gql::ModeSingle;
  EXPECT_EQ(base::Sprintf("%v", posts->DataType()), "{a: Int!, b: String}");
}

TEST_F(NodeTest, ClausesLookup) {
  Clauses c;
  EXPECT_FALSE(c.HasLookup());
  // An offset alone does not count as a lookup.
  c.Offset = value::Null();
  EXPECT_FALSE(c.HasLookup());
  c.OrderBy.emplace();
  EXPECT_TRUE(c.HasLookup());
  Clauses limited;
  // Presence is what counts: a limit holding the null value is still a lookup.
  limited.Limit = value::Null();
  EXPECT_TRUE(limited.HasLookup());
  Clauses filtered;
  filtered.Where = std::make_shared<filter::IsNull>(value::Null());
  EXPECT_TRUE(filtered.HasLookup());
}

TEST_F(NodeTest, OrderFieldSources) {
  auto c = erm::Column::Make("c", "c", "int", scalar::Int());
  auto r1 = std::make_shared<Select>();
  auto r2 = std::make_shared<Select>();
  order::Order o{.Field = c, .Parents = {r1, r2}};
  // Parents are nearest first, so {r1, r2} reads r2, r1, c from the outside in.
  EXPECT_EQ(o.FieldSources(), (std::vector<gql::FieldSourcePtr>{r2, r1, c}));
  auto r3 = std::make_shared<Select>();
  order::Order nested = o.NestFieldSource(r3);
  EXPECT_EQ(nested.FieldSources(), (std::vector<gql::FieldSourcePtr>{r3, r2, r1, c}));
  // Nesting worked on a copy, so the original key still has its two parents.
  EXPECT_EQ(o.Parents.size(), 2u);
}

TEST_F(NodeTest, AggregateAndTypeNameTypes) {
  auto price = erm::Column::Make("price", "price", "integer", scalar::Int64());
  struct Case {
    aggregate::Function fn;
    erm::ColumnPtr of;
    value::DataTypePtr want;
  };
  // COUNT is Int with or without a column and AVG is Float even over Int64, while SUM, MIN and MAX
  // keep the column's type.
  std::vector<Case> cases = {
      {"COUNT", nullptr, scalar::Int()}, {"COUNT", price, scalar::Int()}, {"AVG", price, scalar::Float()},
      {"SUM", price, scalar::Int64()},   {"MIN", price, scalar::Int64()}, {"MAX", price, scalar::Int64()},
  };
  for (const Case& c : cases) {
    Aggregate a;
    a.Function = c.fn;
    a.Of = c.of;
    EXPECT_EQ(a.DataType(), c.want) << c.fn;
    EXPECT_EQ(a.Nested(), nullptr);
  }
  TypeName t;
  t.Type = "User";
  EXPECT_EQ(t.DataType(), scalar::String());
}

TEST_F(NodeTest, PathPattern) {
  gql::PathPattern p{"users", "posts", "title"};
  EXPECT_EQ(p.String(), "users.posts.title");
  EXPECT_EQ(graphql::PathString(p.Path()), "users.posts.title");
  EXPECT_EQ(gql::PathPattern{}.String(), "");
}

TEST_F(NodeTest, UnknownAggregateIsABrokenInvariant) {
  Aggregate a;
  a.Function = "median";
  // The call ends the process, so gtest runs it in a child process and matches the message against
  // its stderr.
  EXPECT_EXIT(a.DataType(), testing::ExitedWithCode(2), "Unexpected aggregate function type: median");
}

}  // namespace
}  // namespace tessaro::node
