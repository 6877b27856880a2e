/*
 * Checks the PostgreSQL type helpers on literal inputs alone, with no database: serial and integer
 * conversion, catalogue codes, operator names, index storage options and constraint kinds. Nodes
 * come from an Arena local to each test, so the tests share no state and can run in any order.
 */
#include "sql/postgres/types.h"

#include "gtest/gtest.h"

namespace tessaro::postgres {
namespace {

TEST(SerialTypeTest, IntegerMappingIsExact) {
  Arena a;
  struct Case {
    std::string integer, serial;
  };
  for (const Case& c : {Case{"int", "serial"}, Case{"int4", "serial"}, Case{"integer", "serial"},
                        Case{"int2", "smallserial"}, Case{"smallint", "smallserial"}, Case{"int8", "bigserial"},
                        Case{"bigint", "bigserial"}, Case{"INTEGER", "keep"}}) {
    // "keep" is a name no mapping produces, so the "INTEGER" row shows that an unmatched spelling
    // leaves T untouched and that matching is case-sensitive.
    auto* s = a.New<SerialType>("keep");
    s->SetType(a.New<sqlschema::IntegerType>(c.integer));
    EXPECT_EQ(s->T, c.serial) << c.integer;
  }
  // The way back is not a strict inverse: the aliases "serial2" and "smallserial" both give
  // "smallint", and an unknown name falls back to "integer".
  for (auto [serial, integer] : std::vector<std::pair<std::string, std::string>>{{"smallserial", "smallint"},
                                                                                 {"serial2", "smallint"},
                                                                                 {"bigserial", "bigint"},
                                                                                 {"serial8", "bigint"},
                                                                                 {"serial", "integer"},
                                                                                 {"serial4", "integer"},
                                                                                 {"other", "integer"}}) {
    EXPECT_EQ(a.New<SerialType>(serial)->IntegerType()->T, integer) << serial;
  }
}

TEST(ReferenceOptionTest, ScansCatalogueCodes) {
  struct Case {
    std::optional<std::string_view> in;
    std::string want;
  };
  for (const Case& c : {Case{"a", "NO ACTION"}, Case{"c", "CASCADE"}, Case{"C", "CASCADE"}, Case{"d", "SET DEFAULT"},
                        Case{"n", "SET NULL"}, Case{"r", "RESTRICT"}}) {
    ReferenceOption o;
    // The returned error tests false on success; ASSERT stops here so that String() is not checked
    // on an option that was never set.
    ASSERT_FALSE(o.ScanValue(c.in));
    EXPECT_EQ(o.String(), c.want);
  }
  ReferenceOption o;
  // An absent value is reported like empty text, not accepted as a default.
  EXPECT_EQ(o.ScanValue(std::nullopt).Message(), "unknown reference option: \"\"");
  EXPECT_EQ(o.ScanValue("X").Message(), "unknown reference option: \"X\"");
  // The whole text must match: "cc" fails although its first letter is a valid code.
  EXPECT_EQ(o.ScanValue("cc").Message(), "unknown reference option: \"cc\"");
}

TEST(NewOperatorTest, DropsRedundantQualifier) {
  Arena a;
  EXPECT_EQ(NewOperator(a, "", "public.=")->Name, "=");
  // With an empty first argument any single qualifier is dropped; with "s", only "s" and
  // "pg_catalog" are, so "other.&&" stays whole.
  EXPECT_EQ(NewOperator(a, "", "other.&&")->Name, "&&");
  EXPECT_EQ(NewOperator(a, "", "=")->Name, "=");
  EXPECT_EQ(NewOperator(a, "s", "other.&&")->Name, "other.&&");
  EXPECT_EQ(NewOperator(a, "s", "pg_catalog.=")->Name, "=");
  EXPECT_EQ(NewOperator(a, "s", "s.=")->Name, "=");
  // Two dots are more than one qualifier, so the name is kept as given.
  EXPECT_EQ(NewOperator(a, "", "a.b.=")->Name, "a.b.=");
}

TEST(IndexStorageTest, CatalogueOptions) {
  // PostgreSQL keeps the spelling the index was created with.
  auto p = newIndexStorage("{pages_per_range=16,autosummarize=on}");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->PagesPerRange, 16);
  EXPECT_TRUE(p->AutoSummarize);
  EXPECT_FALSE(newIndexStorage("{autosummarize=OFF}")->AutoSummarize);
  EXPECT_TRUE(newIndexStorage("{autosummarize=True}")->AutoSummarize);

  // A well-formed but unknown parameter is ignored and the fields keep false and 0, whereas an
  // entry without "=" is an error.
  auto unknown = newIndexStorage("{fillfactor=70}");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->AutoSummarize);
  EXPECT_EQ(unknown->PagesPerRange, 0);

  EXPECT_EQ(newIndexStorage("{fillfactor}").error().Message(), "invalid index storage parameter: fillfactor");
  EXPECT_EQ(newIndexStorage("{autosummarize=maybe}").error().Message(),
            "failed parsing autosummarize \"maybe\": invalid syntax");
  EXPECT_EQ(newIndexStorage("{pages_per_range=x}").error().Message(),
            "failed parsing pages_per_range \"x\": invalid syntax");
}

TEST(IndexStorageTest, BooleanSpellings) {
  for (const char* t : {"on", "ON", "true", "t", "tr", "yes", "Y", "1"}) {
    EXPECT_EQ(ParseBoolSetting(t), true) << t;
  }
  // Unique prefixes count, so "of" is the shortest form of "off"; "o" alone could also begin "on"
  // and is rejected below.
  for (const char* f : {"off", "of", "false", "F", "no", "n", "0"}) {
    // An empty optional does not equal false, so this also proves that the text was recognised.
    EXPECT_EQ(ParseBoolSetting(f), false) << f;
  }
  for (const char* bad : {"", "o", "onn", "2", "yess", "10"}) {
    EXPECT_EQ(ParseBoolSetting(bad), std::nullopt) << bad;
  }
}

TEST(ConstraintTest, Kinds) {
  // Type codes match in either case: "U" here, "x" in the next line.
  EXPECT_TRUE(Constraint("u1", "U").IsUnique());
  EXPECT_TRUE(Constraint("x1", "x").IsExclude());
  EXPECT_FALSE(Constraint("p", "p").IsUnique());
}

}  // namespace
}  // namespace tessaro::postgres
