// Dumps replayed: a service of either kind is dumped, its dump.gql run as the
// administrator in a fresh service of either kind, and every row of the
// fresh service compared with a service of that kind seeded directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/servicetest/servicetest.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::enginedump {
namespace {

using servicetest::Kind;
using servicetest::KindName;
using servicetest::Options;
using servicetest::TestService;

using ::testing::HasSubstr;

// Embedded objects twelve levels below the table.
std::string Levels() {
  std::string sdl;
  for (int i = 1; i <= 12; ++i) {
    sdl += base::Sprintf("type L%d { v: Int%s }\n", i, i < 12 ? base::Sprintf(" next: L%d", i + 1) : "");
  }
  return sdl;
}
std::string LevelsValue(int from) {
  return from > 12 ? "null" : base::Sprintf("{v: %d, next: %s}", from, LevelsValue(from + 1));
}
std::string LevelsSelection(int from) {
  return from == 12 ? "v" : base::Sprintf("v next { %s }", LevelsSelection(from + 1));
}

const std::string kSchema = R"(
enum Mood { HAPPY SAD }

"Sorts before the table it references."
type Actor @table { movie: Movie! name: String }

type Movie @table(key: "code") {
  code: String!
  title: String
  f: Float
  big: Int64
  n: Int
  ok: Boolean
  mood: Mood
  moods: [Mood!]
  tags: [String]
  at: Timestamp
  day: Date
  uid: UUID
  note: L1 @embed
}

"Refers to itself; a child's key sorts before its parent's."
type Node @table { parent: Node label: String }

"A cycle: the team needs its lead, the person's team may wait."
type Person @table(key: "code") { code: String! team: Team }
type Team @table(key: "name") { name: String! lead: Person! }
)" + Levels();

const std::string kAwkward = "quote \" backslash \\ slash / newline \n return \r tab \t bell \x07 unit \x1f del \x7f "
                             "c1 \xc2\x85 é 日本語 😀 }) { injected } # not a comment";

// The seed, in an order each engine accepts.
std::string Seed() {
  return base::Sprintf(R"(mutation Seed @transaction {
  m1: movie_insert(data: {code: "a\"q", title: %s, f: 0.1, big: "9223372036854775807", n: -2147483648, ok: true,
                          mood: HAPPY, moods: [SAD, HAPPY], tags: ["x", "y z"], at: "2024-02-29T12:34:56.123456Z",
                          day: "2024-02-29", uid: "0b7e2b6e-4a3d-4d6b-9f1e-2f6c9b8a7d10", note: %s})
  m2: movie_insert(data: {code: "b\\", f: 1e-9, big: "-9223372036854775808", n: 2147483647, ok: false, mood: SAD})
  m3: movie_insert(data: {code: "c\n", f: 1e300, big: "-9223372036854775807"})
  m4: movie_insert(data: {code: "d", f: -0.0, big: "9007199254740993"})
  m5: movie_insert(data: {code: "e", f: 2.5, title: ""})
  a1: actor_insert(data: {id: "00000000-0000-0000-0000-000000000001", movieId: "a\"q", name: "Ann"})
  a2: actor_insert(data: {id: "00000000-0000-0000-0000-000000000002", movieId: "c\n", name: null})
  n2: node_insert(data: {id: "00000000-0000-0000-0000-000000000012", label: "root"})
  n1: node_insert(data: {id: "00000000-0000-0000-0000-000000000011", parentId: "00000000-0000-0000-0000-000000000012", label: "child"})
  p1: person_insert(data: {code: "p1"})
  p2: person_insert(data: {code: "p2"})
  t1: team_insert(data: {name: "t1", leadCode: "p1"})
  set: person_update(key: {code: "p1"}, data: {teamName: "t1"})
})",
                       graphql::QuoteString(kAwkward), LevelsValue(1));
}

// Every row of every table, in key order.
std::string ReadAll() {
  return "query {\n"
         "  actors(orderBy: [{id: ASC}]) { id movieId name }\n"
         "  movies(orderBy: [{code: ASC}]) { code title f big n ok mood moods tags at day uid note { " +
         LevelsSelection(1) +
         " } }\n"
         "  nodes(orderBy: [{id: ASC}]) { id parentId label }\n"
         "  people(orderBy: [{code: ASC}]) { code teamName }\n"
         "  teams(orderBy: [{name: ASC}]) { name leadCode }\n"
         "}";
}

class DumpRoundTripTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestService> Make(Kind kind) {
    Options o;
    if (kind == Kind::kPostgres) {
      o.DB = db_;
      o.SchemaName = base::Sprintf("s%d", ++schemas_);
    }
    return TestService::Make(kind, kSchema, o);
  }

  // Dumps a seeded service of each source kind, replays each dump into a
  // fresh service of each target kind and compares it with a seeded one.
  void RoundTrips(const std::vector<Kind>& kinds) {
    const std::string seed = Seed();
    std::map<Kind, std::string> dumps, reads, direct_dumps;
    for (Kind k : kinds) {
      auto s = Make(k);
      ASSERT_EQ(s->RunText(seed).find('\n'), std::string::npos) << KindName(k) << ": " << s->RunText(seed);
      base::Result<std::string> d = s->service->DataDump({});
      ASSERT_TRUE(d.ok()) << KindName(k) << ": " << d.error().Message();
      dumps[k] = *d;
      reads[k] = s->RunText(ReadAll());
      ASSERT_EQ(reads[k].find('\n'), std::string::npos) << KindName(k) << ": " << reads[k];
    }
    for (Kind from : kinds) {
      for (Kind to : kinds) {
        SCOPED_TRACE(KindName(from) + " -> " + KindName(to));
        auto fresh = Make(to);
        const std::string replayed = fresh->RunText(dumps[from]);
        EXPECT_EQ(replayed.find('\n'), std::string::npos) << replayed << "\n" << dumps[from];
        EXPECT_EQ(fresh->RunText(ReadAll()), reads[to]);
        base::Result<std::string> again = fresh->service->DataDump({});
        ASSERT_TRUE(again.ok()) << again.error().Message();
        if (from == to) EXPECT_EQ(*again, dumps[from]);
      }
    }
    // What the dump says of the awkward values (the in-memory service's
    // dump is the first).
    const std::string& d = dumps[kinds.front()];
    EXPECT_THAT(d, HasSubstr("title:" + graphql::QuoteString(kAwkward)));
    EXPECT_THAT(d, HasSubstr("\\u0007"));
    EXPECT_THAT(d, HasSubstr("big:\"9223372036854775807\""));
    EXPECT_THAT(d, HasSubstr("f:1e-09"));
    EXPECT_THAT(d, HasSubstr("f:1e+300"));
    EXPECT_THAT(d, HasSubstr("f:0.1,"));
    EXPECT_THAT(d, HasSubstr("mood:HAPPY,moods:[SAD,HAPPY]"));
    EXPECT_THAT(d, HasSubstr("{next:null,v:12}"));
    // Referenced tables first; the cycle's nullable side is set last.
    const std::vector<std::string> order = {"movie_insertMany", "actor_insertMany", "node_insertMany",
                                            "person_insertMany", "team_insertMany", "update1: person_update"};
    size_t at = 0;
    for (const std::string& line : order) {
      const size_t next = d.find("\n  " + line, at);
      ASSERT_NE(next, std::string::npos) << line << " after " << at << " in\n" << d;
      at = next;
    }
  }

  std::shared_ptr<engineenv::DB> db_;
  int schemas_ = 0;
};

TEST_F(DumpRoundTripTest, InMemory) { RoundTrips({Kind::kMemory}); }

TEST_F(DumpRoundTripTest, EmptyServices) {
  auto s = Make(Kind::kMemory);
  auto d = s->service->DataDump({});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(*d, "");
  auto none = TestService::Make(Kind::kMemory, "type Other { x: Int }", {});
  d = none->service->DataDump({});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(*d, "");
}


class DumpRoundTripPgTest : public DumpRoundTripTest {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
  }
  std::vector<std::string> Query(const std::string& sql) {
    base::Result<pg::Rows> rows = scratch_->pool()->Exec(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (size_t r = 0; r < rows->size(); ++r) out.emplace_back(rows->Get(r, 0));
    }
    return out;
  }

  std::unique_ptr<testutil::ScratchDB> scratch_;
};

TEST_F(DumpRoundTripPgTest, EitherKindIntoEitherKind) { RoundTrips({Kind::kMemory, Kind::kPostgres}); }

// More rows than one page: every row is read, in key order, and replayed.
TEST_F(DumpRoundTripPgTest, TableLargerThanOnePage) {
  const std::string schema = "type Reading @table(key: \"n\") { n: Int! s: String }";
  auto src = TestService::Make(Kind::kPostgres, schema, {.DB = db_, .SchemaName = "big_src"});
  Query("INSERT INTO big_src.reading (n, s) SELECT g, 'r' || g FROM generate_series(1, 25003) g");
  auto dump = src->service->DataDump({});
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  EXPECT_TRUE(dump->starts_with("mutation @transaction {\n  reading_insertMany(data: [{n:1,s:\"r1\"},{n:2,s:\"r2\"},"));
  EXPECT_TRUE(dump->ends_with(",{n:25002,s:\"r25002\"},{n:25003,s:\"r25003\"}])\n}"));

  auto dst = TestService::Make(Kind::kPostgres, schema, {.DB = db_, .SchemaName = "big_dst"});
  const std::string replayed = dst->RunText(*dump);
  EXPECT_EQ(replayed.find('\n'), std::string::npos) << replayed.substr(0, 500);
  EXPECT_EQ(Query("SELECT count(*) FROM big_dst.reading"), std::vector<std::string>{"25003"});
  auto again = dst->service->DataDump({});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(*again == *dump);
}

TEST_F(DumpRoundTripPgTest, FailureTexts) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TestService>()> make;
    std::string error;
    std::string ending = "";
  };
  for (const Case& c : std::vector<Case>{
           {"no schema", [&] { return TestService::Make(Kind::kPostgres, "", {.DB = db_, .SchemaName = "none"}); },
            "schema is not found"},
           {"no schema in memory", [&] { return TestService::Make(Kind::kMemory, "", {}); }, "schema is not found"},
           {"the read fails",
            [&] {
              auto s = TestService::Make(Kind::kPostgres, "type Movie @table { title: String }",
                                         {.DB = db_, .SchemaName = "gone"});
              Query("DROP TABLE gone.movie");
              return s;
            },
            "cannot execute listAllGQL: ",
            "\nGQL: query {\n  movies(limit: 10000, orderBy: [{id: ASC}]) { id title }\n}"},
       }) {
    auto s = c.make();
    auto d = s->service->DataDump({});
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_THAT(d.error().Message(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_THAT(d.error().Message(), ::testing::EndsWith(c.ending)) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::enginedump
