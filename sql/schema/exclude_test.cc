/*
 * Covers exclusion from the bottom up: glob matching, then CSV splitting, then whole patterns
 * applied to a small realm. The fixture gives the same name to objects of several kinds, so each
 * test can show which kinds a pattern reaches and which it leaves. ExcludeRealm edits the realm in
 * place, so later calls within a test start from what earlier ones left.
 */
#include "sql/schema/exclude.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlschema {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MatchGlobTest, Cases) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"*", "users", true},
      {"*", "", true},
      {"u*s", "users", true},
      {"u?ers", "users", true},
      {"U*", "users", false},
      {"*", "a/b", false},
      {"a?b", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"us", "users", false},
      // A star must give way to a class that takes the separator.
      {"*[a/]*b", "aa/b", true},
      {"é?", "éx", true},
  };
  // For "*[a/]*b" against "aa/b" one split works: the first star takes "aa", the class takes "/",
  // the second star takes nothing and "b" matches itself. If the class took an "a", the second
  // star would have to cross the separator.
  for (const Case& c : cases) {
    auto got = MatchGlob(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
  // In order: no class content, a class closed while empty, a range without its upper end, a
  // backslash with nothing to escape, and a negation with nothing after it.
  for (const char* bad : {"[", "[]", "[a-]", "a\\", "[^"}) {
    auto got = MatchGlob(bad, "a");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
  }
}

TEST(ReadCSVTest, DotSeparatedRecords) {
  auto r = ReadCSV(R"("my.schema".t."a""b")", '.');
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(*r, ElementsAre(ElementsAre("my.schema", "t", "a\"b")));
  // Empty text gives no record at all, not one record with an empty field.
  EXPECT_THAT(*ReadCSV("", '.'), IsEmpty());
  EXPECT_EQ(ReadCSV("a.b\nc.d", '.')->size(), 2u);
  EXPECT_EQ(ReadCSV("\na.b\n", '.')->size(), 1u);
  EXPECT_EQ(ReadCSV(R"(a"b)", '.').error().Message(), "parse error on line 1, column 2: bare \" in non-quoted field");
  // The quoted field fills columns 1 to 3, so the stray b is reported at column 4.
  EXPECT_EQ(ReadCSV(R"("a"b)", '.').error().Message(),
            "parse error on line 1, column 4: extraneous or missing \" in quoted-field");
  // The first record has two fields and the second has one.
  EXPECT_EQ(ReadCSV("a.b\nc", '.').error().Message(), "record on line 2: wrong number of fields");
}

// public: users (id, email; index on id, index "id" on email, fk on id, fk
// "id", trigger "id", check "id"), enum users, function users, procedure
// users, view users_v; other: t.
class ExcludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    realm = a.New<Realm>();
    pub = a.New<Schema>("public");
    other = a.New<Schema>("other");
    realm->AddSchemas({pub, other});
    users = a.New<Table>("users");
    id = a.New<Column>("id");
    email = a.New<Column>("email");
    users->AddColumns({id, email});
    // One index and one foreign key use column id under another name, and the other pair is named
    // "id" but uses email. Removal through the column and removal by name can so be told apart.
    idx_on_id = a.New<Index>("users_id_idx")->AddColumns({id});
    idx_named_id = a.New<Index>("id")->AddColumns({email});
    users->AddIndexes({idx_on_id, idx_named_id});
    fk_on_id = a.New<ForeignKey>("users_fk")->AddColumns({id});
    fk_named_id = a.New<ForeignKey>("id")->AddColumns({email});
    users->AddForeignKeys({fk_on_id, fk_named_id});
    users->Triggers.push_back(a.New<Trigger>("id"));
    users->AddChecks({a.New<Check>("id", "id > 0")});
    // Puts a second attribute beside the check, to show that only checks are removed from Attrs.
    users->SetComment("c");
    view = a.New<View>("users_v", "SELECT 1");
    enum_users = a.New<EnumType>("users", std::vector<std::string>{"a"});
    pub->AddTables({users})->AddViews({view})->AddFuncs({a.New<Func>("users")})->AddProcs({a.New<Proc>("users")});
    pub->AddObjects({enum_users});
    other->AddTables({a.New<Table>("t")});
  }

  // Holds the objects that the raw pointers below refer to, so they stay valid for the whole test.
  Arena a;
  Realm* realm;
  Schema *pub, *other;
  Table* users;
  Column *id, *email;
  Index *idx_on_id, *idx_named_id;
  ForeignKey *fk_on_id, *fk_named_id;
  View* view;
  EnumType* enum_users;
};

TEST_F(ExcludeTest, OnePartRemovesSchema) {
  ASSERT_TRUE(ExcludeRealm(realm, {"oth*"}).ok());
  EXPECT_THAT(realm->Schemas, ElementsAre(pub));
}

TEST_F(ExcludeTest, StarRemovesEveryObjectKeepsSchema) {
  ASSERT_TRUE(ExcludeRealm(realm, {"public.*"}).ok());
  EXPECT_THAT(realm->Schemas, ElementsAre(pub, other));
  EXPECT_THAT(pub->Tables, IsEmpty());
  EXPECT_THAT(pub->Views, IsEmpty());
  EXPECT_THAT(pub->Funcs, IsEmpty());
  EXPECT_THAT(pub->Procs, IsEmpty());
  EXPECT_THAT(pub->Objects, IsEmpty());
  // The first field "public" does not match this schema, so its table stays.
  EXPECT_EQ(other->Tables.size(), 1u);
}

TEST_F(ExcludeTest, ThreePartsRemoveColumnAndWhatUsesIt) {
  ASSERT_TRUE(ExcludeRealm(realm, {"public.users.id"}).ok());
  EXPECT_THAT(pub->Tables, ElementsAre(users));
  EXPECT_THAT(users->Columns, ElementsAre(email));
  // users_id_idx goes because it uses the removed column, and the index "id" goes by its name; the
  // two foreign keys follow the same pattern.
  EXPECT_THAT(users->Indexes, IsEmpty());
  EXPECT_THAT(users->ForeignKeys, IsEmpty());
  EXPECT_THAT(users->Triggers, IsEmpty());
  ASSERT_EQ(users->Attrs.size(), 1u);  // the comment stays, the check goes
  EXPECT_NE(dynamic_cast<Comment*>(users->Attrs[0]), nullptr);
  // Functions and procedures named like the table go; the enum stays.
  EXPECT_THAT(pub->Funcs, IsEmpty());
  EXPECT_THAT(pub->Procs, IsEmpty());
  EXPECT_THAT(pub->Objects, ElementsAre(enum_users));
}

TEST_F(ExcludeTest, SelectorsLimitKinds) {
  ASSERT_TRUE(ExcludeRealm(realm, {"public.users.id[type=column]"}).ok());
  EXPECT_THAT(users->Columns, ElementsAre(email));
  // The selector admits columns only, so the index step never runs and even the index on the
  // removed column stays.
  EXPECT_THAT(users->Indexes, ElementsAre(idx_on_id, idx_named_id));
  EXPECT_THAT(users->ForeignKeys, ElementsAre(fk_on_id, fk_named_id));

  ASSERT_TRUE(ExcludeRealm(realm, {"public.*[type=enum|view]"}).ok());
  // The star matches "users" too, but the selector lists only enum and view.
  EXPECT_THAT(pub->Tables, ElementsAre(users));
  EXPECT_THAT(pub->Views, IsEmpty());
  EXPECT_THAT(pub->Objects, IsEmpty());
}

TEST_F(ExcludeTest, QuotedSchemaNameWithDot) {
  Schema* dotted = a.New<Schema>("my.schema");
  dotted->AddTables({a.New<Table>("t"), a.New<Table>("u")});
  realm->AddSchemas({dotted});
  // The quotes keep "my.schema" as one field. Without them the pattern would have three fields and
  // start with a schema called "my".
  ASSERT_TRUE(ExcludeRealm(realm, {R"("my.schema".t)"}).ok());
  ASSERT_EQ(dotted->Tables.size(), 1u);
  EXPECT_EQ(dotted->Tables[0]->Name, "u");
}

TEST_F(ExcludeTest, Errors) {
  EXPECT_EQ(ExcludeRealm(realm, {""}).error().Message(), "unexpected pattern: \"\"");
  EXPECT_EQ(ExcludeRealm(realm, {"a.b\nc.d"}).error().Message(), "unexpected pattern: \"a.b\\nc.d\"");
  EXPECT_EQ(ExcludeRealm(realm, {"a.b.c.d"}).error().Message(), "too many parts in pattern: \"a.b.c.d\"");
  // This error needs a schema that matches "public", because later parts are parsed as globs only
  // once the schema name has matched.
  EXPECT_EQ(ExcludeRealm(realm, {"public.[x"}).error().Message(), "syntax error in pattern");
  Realm* empty = a.New<Realm>();
  // The number of parts is checked while visiting schemas, and this realm has none.
  EXPECT_TRUE(ExcludeRealm(empty, {"a.b.c.d"}).ok());

  Schema* lone = a.New<Schema>("lone");
  // An empty pattern list returns before the realm is looked at, so a schema without one is
  // accepted.
  EXPECT_TRUE(ExcludeSchema(lone, {}).ok());
  EXPECT_EQ(ExcludeSchema(lone, {"t"}).error().Message(), "missing realm for schema \"lone\"");
}

TEST_F(ExcludeTest, ExcludeSchemaPrefixesName) {
  auto got = ExcludeSchema(pub, {"users_v", "users.email[type=column]"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, pub);
  EXPECT_THAT(pub->Views, IsEmpty());
  EXPECT_THAT(users->Columns, ElementsAre(id));
  EXPECT_EQ(other->Tables.size(), 1u);

  // The name goes in unchanged: its glob characters act as pattern characters.
  Schema* globby = a.New<Schema>("o*");
  realm->AddSchemas({globby});
  // The pattern becomes "o*.t", which also matches the schema "other" and removes its table "t".
  ASSERT_TRUE(ExcludeSchema(globby, {"t"}).ok());
  EXPECT_THAT(other->Tables, IsEmpty());
}

}  // namespace
}  // namespace tessaro::sqlschema
