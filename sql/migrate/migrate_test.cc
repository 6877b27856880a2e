/*
 * Pins down the small rules around migration plans: how a change lists its reverse commands, how
 * plan modes compare, how directives are read from comments, how plan files are named and written,
 * and which changes count as destructive. Each test builds its own values and calls the functions
 * directly, with no database and no shared state. The directive cases run from a table, so a
 * failure prints the text and the name it came from.
 */
#include "sql/migrate/migrate.h"

#include "absl/time/civil_time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlmigrate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChangeTest, ReverseStmts) {
  Change c;
  EXPECT_THAT(*c.ReverseStmts(), IsEmpty());
  // A Reverse that was set to an empty string still counts as one command, unlike the unset one
  // above.
  c.Reverse = std::string();
  EXPECT_THAT(*c.ReverseStmts(), ElementsAre(""));
  c.Reverse = std::vector<std::string>{"a", "b"};
  EXPECT_THAT(*c.ReverseStmts(), ElementsAre("a", "b"));
  c.Reverse = 1;
  EXPECT_EQ(c.ReverseStmts().error().Message(), "sql/migrate: unexpected type int for reverse commands");
}

TEST(PlanModeTest, Is) {
  EXPECT_TRUE(Is(PlanModeUnset, PlanModeUnset));
  // Unset matches itself but is not contained in another mode.
  EXPECT_FALSE(Is(PlanModeInPlace, PlanModeUnset));
  EXPECT_TRUE(Is(PlanModeInPlace, PlanModeInPlace));
  EXPECT_TRUE(Is(static_cast<PlanMode>(3), PlanModeInPlace));
}

// A given prefix has to fit exactly: "--" fails on "-- kelvo:delimiter //" because a space follows
// it, while "-- " matches. With nullopt the lead-in is not checked, which is why the same text is
// found without a prefix.
TEST(DirectiveTest, Cases) {
  struct Case {
    std::string text, name;
    std::optional<std::string> prefix;
    std::string args;
    bool found;
  } cases[] = {
      {"-- kelvo:delimiter //", "delimiter", std::nullopt, "//", true},
      {"-- kelvo:delimiter //", "delimiter", "--", "", false},
      {"-- kelvo:delimiter //", "delimiter", "-- ", "//", true},
      {"-- kelvo:nolint", "nolint", std::nullopt, "", true},
      {"-- kelvo:nolint", "lint", std::nullopt, "", false},
      // The last directive of a line wins.
      {"-- kelvo:a x kelvo:b y", "b", std::nullopt, "y", true},
      {"-- kelvo:a x kelvo:b y", "a", std::nullopt, "", false},
      // Arguments end at the line's end.
      {"# kelvo:txmode none\nSELECT 1", "txmode", "# ", "none", true},
      {"no directive here", "x", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    auto [args, found] =
        directive(c.text, c.name, c.prefix ? std::optional<std::string_view>(*c.prefix) : std::nullopt);
    EXPECT_EQ(found, c.found) << c.text << " / " << c.name;
    EXPECT_EQ(args, c.args) << c.text << " / " << c.name;
  }
}

TEST(NotCleanErrorTest, Text) {
  base::Error err = NewNotCleanError("found schema \"x\"", nullptr);
  EXPECT_EQ(err.Message(), "sql/migrate: connected database is not clean: found schema \"x\"");
  // Stops the test on a null pointer, since the next line dereferences it. Reason holds the bare
  // text, without the words that Message puts before it.
  ASSERT_NE(base::As<NotCleanError>(err), nullptr);
  EXPECT_EQ(base::As<NotCleanError>(err)->Reason, "found schema \"x\"");
}

TEST(PlanFileTest, NameAndContent) {
  Plan p;
  p.Name = "init";
  absl::Time now = absl::FromCivil(absl::CivilSecond(2024, 3, 5, 7, 8, 9), absl::UTCTimeZone());
  // With no Version set, the time supplies one, written from year to second in UTC.
  EXPECT_EQ(PlanFileName(p, now), "20240305070809_init.sql");
  p.Version = "v2";
  p.Name = "";
  // A set Version wins over the time, and an empty Name drops the underscore as well.
  EXPECT_EQ(PlanFileName(p, now), "v2.sql");
  auto c1 = std::make_shared<Change>();
  c1->Cmd = "CREATE TABLE t (a int)";
  c1->Comment = "create \"t\" table";
  auto c2 = std::make_shared<Change>();
  c2->Cmd = "SELECT 1";
  p.Changes = {c1, c2};
  // The comment's first letter is raised, and each command gets a ";" and a line break. c2 has no
  // Comment, so no "--" line is written for it.
  EXPECT_EQ(PlanFileContent(p), "-- Create \"t\" table\nCREATE TABLE t (a int);\nSELECT 1;\n");
}

TEST(PlanOptionsTest, AppliedInOrder) {
  PlanOptions o = NewPlanOptions(
      {[](PlanOptions& o) { o.SchemaQualifier = "a"; }, [](PlanOptions& o) { o.SchemaQualifier = ""; }, nullptr});
  // Separates set-but-empty from unset: the second option overwrites "a" with "", and the null
  // option after it is skipped.
  ASSERT_TRUE(o.SchemaQualifier.has_value());
  EXPECT_EQ(*o.SchemaQualifier, "");
}

}  // namespace
}  // namespace tessaro::sqlmigrate

namespace tessaro::sqlmigrate {
namespace {

TEST(DestructiveTest, DropsOfData) {
  sqlschema::Arena a;
  auto* t = a.New<sqlschema::Table>("t");
  auto stmt = [](std::string cmd, sqlschema::ChangePtr source) {
    Change c;
    c.Cmd = std::move(cmd);
    c.Source = std::move(source);
    return c;
  };
  auto drop_column = std::make_shared<sqlschema::ModifyTable>(
      t, sqlschema::Changes{std::make_shared<sqlschema::DropColumn>(a.New<sqlschema::Column>("c"))});
  auto add_column = std::make_shared<sqlschema::ModifyTable>(
      t, sqlschema::Changes{std::make_shared<sqlschema::AddColumn>(a.New<sqlschema::Column>("c"))});
  EXPECT_TRUE(Destructive(stmt("DROP TABLE t", std::make_shared<sqlschema::DropTable>(t))));
  EXPECT_TRUE(Destructive(stmt("DROP SCHEMA s", std::make_shared<sqlschema::DropSchema>(a.New<sqlschema::Schema>()))));
  EXPECT_TRUE(Destructive(stmt("DROP TYPE e", std::make_shared<sqlschema::DropObject>(a.New<sqlschema::EnumType>()))));
  EXPECT_TRUE(Destructive(stmt("ALTER TABLE t DROP COLUMN c", drop_column)));
  // The source drops a column but the command drops an index, so the command text has to be
  // weighed along with the source.
  EXPECT_FALSE(Destructive(stmt("DROP INDEX i", drop_column)));
  EXPECT_FALSE(Destructive(stmt("ALTER TABLE t ADD COLUMN c int", add_column)));
  EXPECT_FALSE(Destructive(stmt("CREATE TABLE t ()", std::make_shared<sqlschema::AddTable>(t))));
}

}  // namespace
}  // namespace tessaro::sqlmigrate
