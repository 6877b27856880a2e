/*
 * Exercises attribute lookup, comment and check comparison, unquoting and body comparison on small
 * hand-built descriptions. Records come from an arena local to each test, so expectations can
 * compare pointers and show that changes refer to the stored records rather than to copies.
 */
#include "sql/internal/sqlx/attrs.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlx {
namespace {

using namespace sqlschema;

TEST(HasTest, CopiesFirstOfExactKind) {
  Arena a;
  // The leading null must be skipped, and of the two comments the earlier one wins.
  AttrList attrs{nullptr, a.New<Check>("c", "x"), a.New<Comment>("first"), a.New<Comment>("second")};
  Comment target("default");
  EXPECT_TRUE(Has(attrs, &target));
  EXPECT_EQ(target.Text, "first");
  Collation absent("keep");
  EXPECT_FALSE(Has(attrs, &absent));
  EXPECT_EQ(absent.V, "keep");
  EXPECT_EQ(Find<Check>(attrs), attrs[1]);
}

TEST(CommentTest, ChangeComparesRawDiffComparesUnquoted) {
  Arena a;
  AttrList quoted{a.New<Comment>("'it''s'")};
  AttrList plain{a.New<Comment>("it's")};
  AttrList none;
  // Both lists carry the same comment in different notation. The byte comparison reports it, while
  // CommentDiff below decodes 'it''s' to it's and finds nothing to change.
  EXPECT_EQ(CommentChange(quoted, plain), ChangeComment);
  EXPECT_EQ(CommentChange(plain, plain), NoChange);
  EXPECT_EQ(CommentChange(none, plain), ChangeComment);
  EXPECT_EQ(CommentDiff(quoted, plain), nullptr);
  EXPECT_EQ(CommentDiff(none, none), nullptr);
  EXPECT_EQ(CommentDiff(none, AttrList{a.New<Comment>("")}), nullptr);

  auto removed = std::dynamic_pointer_cast<ModifyAttr>(CommentDiff(quoted, none));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->From, quoted[0]);
  // The target of a removal is a real Comment with empty text, not null, so code reading the
  // change can dereference it.
  EXPECT_EQ(dynamic_cast<Comment*>(removed->To)->Text, "");

  auto added = std::dynamic_pointer_cast<AddAttr>(CommentDiff(none, plain));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->A, plain[0]);

  AttrList other{a.New<Comment>("\"other\"")};
  auto changed = std::dynamic_pointer_cast<ModifyAttr>(CommentDiff(plain, other));
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->To, other[0]);  // the comment as stored, still quoted
  // An undecodable text counts as no change.
  EXPECT_EQ(CommentDiff(plain, AttrList{a.New<Comment>(R"("\q")")}), nullptr);
}

TEST(CheckDiffTest, PairsByNameThenExpression) {
  Arena a;
  Table* from = a.New<Table>("t");
  Table* to = a.New<Table>("t");
  Check* c1 = a.New<Check>("c1", "x > 0");
  Check* unnamed = a.New<Check>("", "(x > 0)");
  from->AddChecks({c1});
  to->AddChecks({unnamed});
  // The empty name rules out a match by name, so "x > 0" and "(x > 0)" pair through their wrapped
  // forms. With no comparison function, the pair yields no change.
  EXPECT_TRUE(CheckDiff(from, to).empty());
  // A function that calls every pair unequal shows that the two checks were paired: the outcome is
  // one modification, not a drop and an addition.
  Changes modified = CheckDiff(from, to, [](const Check*, const Check*) { return false; });
  ASSERT_EQ(modified.size(), 1u);
  auto m = std::dynamic_pointer_cast<ModifyCheck>(modified[0]);
  EXPECT_EQ(m->From, c1);
  EXPECT_EQ(m->To, unnamed);

  // Matched by name, expression changed: only the comparison function sees it.
  Table* renamed = a.New<Table>("t");
  Check* by_name = a.New<Check>("c1", "x > 1");
  renamed->AddChecks({by_name, a.New<Check>("c2", "y > 0")});
  Changes changes = CheckDiff(from, renamed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<AddCheck>(changes[0])->C->Name, "c2");
  // Swapping the arguments turns the added c2 into a dropped one, while c1 still pairs by name
  // despite its different expression.
  Changes dropped = CheckDiff(renamed, from);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<DropCheck>(dropped[0])->C->Name, "c2");
}

TEST(UnquoteTest, Forms) {
  // The raw literal holds a backslash and a t, which decoding turns into one tab character.
  EXPECT_EQ(*Unquote(R"("a\tb")"), "a\tb");
  EXPECT_EQ(*Unquote("'it''s'"), "it's");
  EXPECT_EQ(*Unquote("plain"), "plain");
  // An unknown escape inside double quotes is an error, not text passed through unchanged.
  EXPECT_FALSE(Unquote(R"("\q")").ok());
}

TEST(BodyDefChangedTest, IgnoresLayout) {
  // Trimming alone leaves "SELECT 1" against "SELECT\n1", so this case needs the joining of lines;
  // the next one is settled by trimming.
  EXPECT_FALSE(BodyDefChanged("SELECT 1;", "SELECT\n1"));
  EXPECT_FALSE(BodyDefChanged("  SELECT 1 ;\n", "SELECT 1"));
  EXPECT_FALSE(BodyDefChanged("SELECT a,\n\tb\r\nFROM t", "SELECT a, b FROM t"));
  EXPECT_TRUE(BodyDefChanged("SELECT 1", "SELECT 2"));
}

TEST(UnsupportedTypeErrorTest, NamesTheKind) {
  Arena a;
  EXPECT_EQ(NewUnsupportedTypeError(a.New<EnumType>()).Message(), "unsupported type *schema.EnumType");
}

}  // namespace
}  // namespace tessaro::sqlx
