/*
 * Exercises the change records and the helpers around them: bit-flag kinds and their text,
 * skipping changes by kind, searching and trimming a Changes list, and the not-found error. Tests
 * that need schema objects build them in a local Arena and wrap them in shared change records, so
 * list expectations compare the records' pointers and not their contents.
 */
#include "sql/schema/changes.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlschema {
namespace {

using ::testing::ElementsAre;

TEST(ChangeKindTest, NamesAndFallback) {
  EXPECT_EQ(String(NoChange), "NoChange");
  EXPECT_EQ(String(ChangeDeleteAction), "ChangeDeleteAction");
  // Two kinds combined have no name of their own, so the text falls back to the number: the two
  // bits give 16 + 32 = 48.
  EXPECT_EQ(String(ChangeNull | ChangeType), "ChangeKind(48)");
  EXPECT_EQ(static_cast<uint64_t>(ChangeDeleteAction), 16384u);
  EXPECT_EQ(base::Sprintf("%v %d", ChangeParts, ChangeParts), "ChangeParts 512");
}

TEST(ChangeKindTest, IsSharesABitOrEquals) {
  EXPECT_TRUE(Is(NoChange, NoChange));
  EXPECT_FALSE(Is(ChangeNull, NoChange));
  EXPECT_TRUE(Is(ChangeNull | ChangeType, ChangeType));
  EXPECT_FALSE(Is(ChangeNull, ChangeType));
}

TEST(InspectModeTest, IsSharesABit) {
  EXPECT_TRUE(Is(InspectAll, InspectTables));
  EXPECT_FALSE(Is(InspectSchemas, InspectTables));
  // A zero mode shares no bit with anything, so even InspectAll does not match it.
  EXPECT_FALSE(Is(InspectAll, static_cast<InspectMode>(0)));
}

TEST(DiffOptionsTest, SkippedByKindOnly) {
  Arena a;
  DiffOptions none;
  auto drop = std::make_shared<DropTable>(a.New<Table>("x"));
  EXPECT_FALSE(none.Skipped(*drop));

  DiffOptions opts = NewDiffOptions(
      {[&](DiffOptions& o) { o.SkipChanges.push_back(std::make_shared<DropTable>(a.New<Table>("sample"))); }});
  // The configured sample drops table "sample" while this change drops "x"; it is skipped all the
  // same, because only the kind of change is compared.
  EXPECT_TRUE(opts.Skipped(*drop));
  auto add = std::make_shared<AddTable>(a.New<Table>("y"));
  Changes list;
  // Both occurrences of the drop are filtered out and the add goes through.
  opts.AddOrSkip(list, {drop, add, drop});
  EXPECT_THAT(list, ElementsAre(add));
}

TEST(ChangesTest, Searches) {
  Arena a;
  Column* c = a.New<Column>("c");
  Column* renamed = a.New<Column>("c2");
  Changes list{
      std::make_shared<AddTable>(a.New<Table>("t")),           // 0
      std::make_shared<DropTable>(a.New<Table>("t")),          // 1
      std::make_shared<AddTable>(a.New<Table>("t")),           // 2
      std::make_shared<ModifyColumn>(c, renamed, ChangeType),  // 3
      std::make_shared<AddIndex>(a.New<Index>("i")),           // 4
      std::make_shared<DropIndex>(a.New<Index>("i")),          // 5
      std::make_shared<AddColumn>(c),                          // 6
      std::make_shared<DropColumn>(c),                         // 7
  };
  // Table "t" is added at positions 0 and 2, so the first and last searches differ; its single
  // drop at 1 answers both directions.
  EXPECT_EQ(list.IndexAddTable("t"), 0);
  EXPECT_EQ(list.LastIndexAddTable("t"), 2);
  EXPECT_EQ(list.IndexDropTable("t"), 1);
  EXPECT_EQ(list.LastIndexDropTable("t"), 1);
  EXPECT_EQ(list.IndexDropTable("u"), -1);
  // A modification is found by its old name only.
  EXPECT_EQ(list.IndexModifyColumn("c"), 3);
  EXPECT_EQ(list.IndexModifyColumn("c2"), -1);
  EXPECT_EQ(list.IndexAddIndex("i"), 4);
  EXPECT_EQ(list.IndexDropIndex("i"), 5);
  EXPECT_EQ(list.IndexAddColumn("c"), 6);
  EXPECT_EQ(list.IndexDropColumn("c"), 7);
}

TEST(ChangesTest, RemoveIndex) {
  Arena a;
  ChangePtr c0 = std::make_shared<AddColumn>(a.New<Column>("a"));
  ChangePtr c1 = std::make_shared<AddColumn>(a.New<Column>("b"));
  ChangePtr c2 = std::make_shared<AddColumn>(a.New<Column>("c"));
  Changes list{c0, c1, c2};
  list.RemoveIndex({});
  EXPECT_THAT(list, ElementsAre(c0, c1, c2));
  // Position 2 is removed once although it is given twice, and 7 and -1 lie outside the list and
  // are ignored.
  list.RemoveIndex({2, 2, 7, -1});
  EXPECT_THAT(list, ElementsAre(c0, c1));
  // Positions refer to the list as it was before the call. Removing 0 first and then applying 1 to
  // the shortened list would leave c1 behind.
  list.RemoveIndex({0, 1});
  EXPECT_TRUE(list.empty());
}

TEST(ChangesTest, TypeNamesAndOwnedRecords) {
  Arena a;
  ChangePtr c = std::make_shared<ModifySchema>(a.New<Schema>("s"), Changes{});
  EXPECT_EQ(base::Sprintf("%T", c), "*schema.ModifySchema");
  // The type name is the same whether the record is printed through its shared pointer or a raw
  // one.
  EXPECT_EQ(base::Sprintf("%T", c.get()), "*schema.ModifySchema");
  Comment* owned = c->Owned().New<Comment>("");
  // An object made through Owned() lives in the record's own arena, not in the local one.
  EXPECT_EQ(owned->arena(), &c->Owned());
}

TEST(NotExistErrorTest, KeepsTextAndKind) {
  base::Error err = NewNotExistError(base::Errorf("table %q was not found", "t"));
  EXPECT_EQ(err.Message(), "table \"t\" was not found");
  EXPECT_NE(base::As<NotExistError>(err), nullptr);
  // Wrapping with %w must keep the kind reachable, since callers may add context to the error.
  EXPECT_NE(base::As<NotExistError>(base::Errorf("wrapped: %w", err)), nullptr);
  EXPECT_EQ(base::As<NotExistError>(base::New("x")), nullptr);
}

}  // namespace
}  // namespace tessaro::sqlschema
