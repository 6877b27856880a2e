/*
 * Checks the field and definition order on a small table that has a field of every rank. The
 * fixture builds a tree, sets by hand the key and foreign-key facts that ranking reads, and adds
 * generated fields in an order that differs from the expected one. The tests then sort cloned
 * fields, a hand-made input and a list of definitions, and compare the resulting names. The last
 * test expects the process to exit on a kind that has no rank.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/schema/directive/proto/proto.h"
#include "core/schema/tree/tree.h"
#include "core/schema/tree/treetest.h"

namespace tessaro::tree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using treetest::Reports;

std::vector<std::string> Names(const graphql::FieldList& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f->name);
  return out;
}

std::vector<std::string> Names(const std::vector<std::unique_ptr<graphql::Definition>>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d->name);
  return out;
}

// The type is the same for each field because sorting looks at names only.
std::unique_ptr<graphql::FieldDefinition> NewField(std::string name) {
  auto f = std::make_unique<graphql::FieldDefinition>();
  f->name = std::move(name);
  f->type = graphql::Type::Named("Int");
  return f;
}

// A table whose key is [b, a], with fields of every rank, the key and
// foreign-key facts set as the data model sets them, and generated fields.
class OrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = treetest::Build(reports_,
                         "type U @table { id: UUID!, name: String }\n"
                         "type T @table(key: [\"b\", \"a\"]) {\n"
                         "  z: Int\n"
                         "  title: String\n"
                         "  c: String @col(name: \"cc\")\n"
                         "  r: U @ref\n"
                         "  ownerId: UUID\n"
                         "  owner: U @ref\n"
                         "  a: Int!\n"
                         "  b: Int!\n"
                         "}\n");
    // These are fatal assertions: a null tree would be dereferenced by the steps below.
    ASSERT_NE(t_, nullptr);
    ASSERT_THAT(reports_.Texts(), IsEmpty());
    o_ = t_->FindObject("T");
    // `owner` is marked as a key field although the key lists only `b` and `a`. Being a reference
    // it takes rank 1 and never reaches the key lookup.
    for (const char* key : {"a", "b", "owner"}) o_->FindField(key)->PrimaryKey = true;
    // `ownerId` is not marked as a key, so the foreign-key fact alone gives it rank 2.
    o_->FindField("ownerId")->ForeignKeyOf.push_back(o_->FindField("owner"));
    const graphql::Position pos = o_->Position();
    ev::Reporter r = reports_.reporter();
    // The type name goes in first but is expected last among the generated fields, so insertion
    // order cannot pass for the right order.
    o_->GenerateField(r, std::make_shared<label::TypeNameField>("__typename", "T"), pos);
    o_->GenerateField(
        r, std::make_shared<label::AggregateField>("title_count", "T", label::GenFieldKind::kFieldCount, "title"), pos);
    o_->GenerateField(r, std::make_shared<label::AggregateField>("_count", "T", label::GenFieldKind::kTableCount, ""),
                      pos);
    o_->GenerateField(r, std::make_shared<label::MetadataField>("_metadata", "T"), pos);
    // Both fields have the same kind, which leaves the table to decide: `V` has to come before `W`
    // although it is added second.
    o_->GenerateField(r, std::make_shared<label::QueryOneToManyField>("ws_on_t", "t", "W"), pos);
    o_->GenerateField(r, std::make_shared<label::QueryOneToManyField>("vs_on_t", "t", "V"), pos);
    ASSERT_THAT(reports_.Texts(), IsEmpty());
  }

  Reports reports_;
  std::unique_ptr<Tree> t_;
  // Borrowed from `t_`, and valid only as long as that tree lives.
  Object* o_ = nullptr;
};

TEST_F(OrderTest, FieldsOfATable) {
  EXPECT_EQ(o_->FindField("b")->OrderRank("b").number, -2);
  EXPECT_EQ(o_->FindField("a")->OrderRank("a").number, -1);

  // Clones are sorted, so the tree's own field lists keep their order and the comparison below
  // starts from unsorted records.
  graphql::FieldList fields;
  for (const auto& f : o_->definition->fields) fields.push_back(f->Clone());
  for (const auto& f : o_->GeneratedExtension()->fields) fields.push_back(f->Clone());
  o_->SortFields(fields);
  // The ranks behind this list are -2, -1, 1 for `owner`, 2 for `ownerId`, 3 for `r`, 4 for `c`,
  // then the generated kinds, and 100 for `title` and `z`.
  EXPECT_THAT(Names(fields), ElementsAre("b", "a", "owner", "ownerId", "r", "c", "vs_on_t", "ws_on_t", "_metadata",
                                         "_count", "title_count", "__typename", "title", "z"));

  // FieldOrder agrees.
  std::vector<Field*> all;
  for (const auto& [name, f] : o_->DFields) all.push_back(f.get());
  std::stable_sort(all.begin(), all.end(), [](Field* x, Field* y) { return FieldOrder(*x, *y); });
  std::vector<std::string> names;
  for (Field* f : all) names.push_back(f->Name());
  EXPECT_EQ(names, Names(fields));
}

TEST_F(OrderTest, ImplicitKeyRanksFirst) {
  Object* u = t_->FindObject("U");
  // The data model writes the implicit key into the table's message.
  u->DMap.Get<directive::proto::Table>("table")->add_key("id");
  u->FindField("id")->PrimaryKey = true;
  // The key now holds one name, so `id` gets 0 - 1 = -1; without the added key entry the loop
  // would not find it.
  EXPECT_EQ(u->FindField("id")->OrderRank("id").number, -1);
  EXPECT_TRUE(FieldOrder(*u->FindField("id"), *u->FindField("name")));
}

// The fields of an input generated for a table take the places of the
// table's fields; variants follow their field; fields of no table field
// (`_and`, …) come first by name.
TEST_F(OrderTest, FieldsOfAGeneratedInput) {
  graphql::Definition def;
  def.kind = graphql::DefinitionKind::kInputObject;
  def.name = "T_Data";
  // `title_update`, `title_expr` and `title` all get rank 100 and the name `title`, so the listed
  // name settles them. `b_expr` shares -2 with `b` and thereby precedes `a`.
  for (const char* name : {"title_update", "z", "_or", "title_expr", "a", "title", "_and", "ownerId", "b_expr", "b"}) {
    def.fields.push_back(NewField(name));
  }
  t_->SortFields(def);
  EXPECT_THAT(Names(def.fields),
              ElementsAre("_and", "_or", "b", "b_expr", "a", "ownerId", "title", "title_expr", "title_update", "z"));

  // An input of no table, and built-in definitions, stay as they are.
  def.name = "Nothing_Data";
  // Reversing first makes the check meaningful: a sort that ran by mistake would change the names.
  std::reverse(def.fields.begin(), def.fields.end());
  std::vector<std::string> before = Names(def.fields);
  t_->SortFields(def);
  EXPECT_EQ(Names(def.fields), before);
  // The name leads to a table again, so only the built-in flag can keep the fields in place.
  def.name = "T_Data";
  def.built_in = true;
  t_->SortFields(def);
  EXPECT_EQ(Names(def.fields), before);
}

TEST_F(OrderTest, Definitions) {
  std::vector<std::unique_ptr<graphql::Definition>> defs;
  auto add = [&](std::string name, graphql::DefinitionKind kind) {
    auto d = std::make_unique<graphql::Definition>();
    d->name = std::move(name);
    d->kind = kind;
    defs.push_back(std::move(d));
  };
  add("Movie_Key", graphql::DefinitionKind::kInputObject);
  add("Movie_Data", graphql::DefinitionKind::kInputObject);
  add("MovieGenre_Filter", graphql::DefinitionKind::kInputObject);
  add("Movie_KeyOutput", graphql::DefinitionKind::kScalar);
  add("Query", graphql::DefinitionKind::kObject);
  add("Movie", graphql::DefinitionKind::kObject);
  // A prelude name that is never split sorts by its whole name.
  add("Int_Update", graphql::DefinitionKind::kInputObject);
  t_->SortDefinitions(defs);
  // The scalar has kind 1, the two objects kind 2 and the inputs kind 3. Among the inputs the base
  // names compare as `Int_Update`, `Movie`, `MovieGenre`, and the two inputs of `Movie` then sort
  // by full name.
  EXPECT_THAT(Names(defs), ElementsAre("Movie_KeyOutput", "Movie", "Query", "Int_Update", "Movie_Data", "Movie_Key",
                                       "MovieGenre_Filter"));
}

TEST_F(OrderTest, OtherKindsHaveNoRank) {
  std::vector<std::unique_ptr<graphql::Definition>> defs;
  defs.push_back(std::make_unique<graphql::Definition>());
  defs[0]->name = "E";
  defs[0]->kind = graphql::DefinitionKind::kEnum;
  // The statement runs in a child process, so the exit with code 2 does not end the test program.
  EXPECT_EXIT(t_->SortDefinitions(defs), ::testing::ExitedWithCode(2), "no order rank defined for kind ENUM");
}

}  // namespace
}  // namespace tessaro::tree
