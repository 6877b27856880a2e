// Dumps replayed: a service of either kind is dumped, its dump.gql run as the
// administrator in a fresh service of either kind, and every row of the
// fresh service compared with a service of that kind seeded directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/engine/servicetest/servicetest.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/value_json.h"
#include "lib/graphql/printer.h"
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
  // Declares L1 to L12, each with its own number and a next field to the following type; L12 has
  // no next and ends the chain.
  std::string sdl;
  for (int i = 1; i <= 12; ++i) {
    sdl += base::Sprintf("type L%d { v: Int%s }\n", i, i < 12 ? base::Sprintf(" next: L%d", i + 1) : "");
  }
  return sdl;
}
// Writes the value for the levels from `from` to 12, so LevelsValue(11) is "{v: 11, next: {v:
// 12}}". The recursion stops only at exactly 12, so `from` must not be larger.
std::string LevelsValue(int from) {
  return from == 12 ? "{v: 12}" : base::Sprintf("{v: %d, next: %s}", from, LevelsValue(from + 1));
}
// The selection that matches LevelsValue level by level: LevelsSelection(11) is "v next { v }".
// The two must reach equally deep, or a loss at the lowest level would go unnoticed when the reads
// are compared.
std::string LevelsSelection(int from) {
  return from == 12 ? "v" : base::Sprintf("v next { %s }", LevelsSelection(from + 1));
}

// PostgreSQL services can neither read embedded objects ("Selecting from
// embedded fields is not supported yet") nor insert them as literals, so
// only the in-memory round trip carries the twelve levels.
std::string Schema(bool embed) {
  // Movie has a column of each scalar kind tested here, and the three relations cover what the
  // insert order has to solve: a table that sorts before the one it needs, a table that refers to
  // itself, and a cycle with one nullable side. Movie, Person and Team declare their own keys, so
  // the columns that refer to them are movieCode, leadCode and teamName.
  return R"(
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
  any: Any
  )" + std::string(embed ? "note: L1 @embed\n  vec: Vector @col(size: 3)" : "") + R"(
}

"Refers to itself; a child's key sorts before its parent's."
type Node @table { parent: Node label: String }

"A cycle: the team needs its lead, the person's team may wait."
type Person @table(key: "code") { code: String! team: Team }
type Team @table(key: "name") { name: String! lead: Person! }
)" + (embed ? Levels() : "");
}

// Besides the escapes it holds U+0085 as its two UTF-8 bytes and text that would end the row or
// start a comment if it ever left its string. A space follows the hex escapes that stand before
// words: \x takes as many hex digits as it finds, so "\x1fdel" would swallow the d and e of del.
const std::string kAwkward = "quote \" backslash \\ slash / newline \n return \r tab \t bell \x07 unit \x1f del \x7f "
                             "c1 \xc2\x85 é 日本語 😀 }) { injected } # not a comment";

// The seed, in an order each engine accepts.
std::string Seed(bool embed) {
  // A Sprintf format with two slots in m1: the quoted awkward title, and the embedded fields,
  // which are there only when embed is set. Rows follow those they refer to: movies before actors,
  // the root node before its child, people before the team, and the update last to close the
  // cycle. The numbers sit at the limits of Int and Int64, and m3 puts numbers into Any that a
  // double would round. The aliases keep repeated fields apart, as GraphQL requires for differing
  // arguments.
  return base::Sprintf(R"(mutation Seed @transaction {
  m1: movie_insert(data: {code: "a\"q", title: %s, f: 0.1, big: "9223372036854775807", n: -2147483648, ok: true,
                          mood: HAPPY, moods: [SAD, HAPPY], tags: ["x", "y z"], at: "2024-02-29T12:34:56.123456Z",
                          day: "2024-02-29", uid: "0b7e2b6e-4a3d-4d6b-9f1e-2f6c9b8a7d10",
                          any: {a: [1, "x\"y", null, 2.5], b: {c: true}}%s})
  m2: movie_insert(data: {code: "b\\", any: "text", f: 1e-9, big: "-9223372036854775808", n: 2147483647, ok: false, mood: SAD})
  m3: movie_insert(data: {code: "c\n", f: 1e300, big: "-9223372036854775807",
                          any: [9007199254740993, 123456789012345678901234567890, 0.10000000000000000001]})
  m4: movie_insert(data: {code: "d", f: -0.0, big: "9007199254740993"})
  m5: movie_insert(data: {code: "e", f: 2.5, title: ""})
  a1: actor_insert(data: {id: "00000000-0000-0000-0000-000000000001", movieCode: "a\"q", name: "Ann"})
  a2: actor_insert(data: {id: "00000000-0000-0000-0000-000000000002", movieCode: "c\n", name: null})
  n2: node_insert(data: {id: "00000000-0000-0000-0000-000000000012", label: "root"})
  n1: node_insert(data: {id: "00000000-0000-0000-0000-000000000011", parentId: "00000000-0000-0000-0000-000000000012", label: "child"})
  p1: person_insert(data: {code: "p1"})
  p2: person_insert(data: {code: "p2"})
  t1: team_insert(data: {name: "t1", leadCode: "p1"})
  set: person_update(key: {code: "p1"}, data: {teamName: "t1"})
})",
                       graphql::QuoteString(kAwkward), embed ? ", note: " + LevelsValue(1) + ", vec: [0.5, -1, 1e-7]" : "");
}

// Every row of every table, in key order.
std::string ReadAll(bool embed) {
  // Ordering each table by its key makes the answers of two services comparable as plain text. The
  // reference columns are read as well, so a lost link, such as a teamName never set by its
  // update, shows up as a difference.
  return "query {\n"
         "  actors(orderBy: [{id: ASC}]) { id movieCode name }\n"
         "  movies(orderBy: [{code: ASC}]) { code title f big n ok mood moods tags at day uid any" +
         (embed ? " vec note { " + LevelsSelection(1) + " }" : "") +
         " }\n"
         "  nodes(orderBy: [{id: ASC}]) { id parentId label }\n"
         "  people(orderBy: [{code: ASC}]) { code teamName }\n"
         "  teams(orderBy: [{name: ASC}]) { name leadCode }\n"
         "}";
}

// Shared by the in-memory and the PostgreSQL tests. On its own it can only make in-memory
// services, since db_ is filled in by the derived fixture.
class DumpRoundTripTest : public ::testing::Test {
 protected:
  // PostgreSQL services of one test share a database, so each gets a schema name of its own: s1,
  // s2 and so on. In-memory services need neither option.
  std::unique_ptr<TestService> Make(Kind kind, bool embed) {
    Options o;
    if (kind == Kind::kPostgres) {
      o.DB = db_;
      o.SchemaName = base::Sprintf("s%d", ++schemas_);
    }
    return TestService::Make(kind, Schema(embed), o);
  }

  // Dumps a seeded service of each source kind, replays each dump into a
  // fresh service of each target kind and compares it with a seeded one.
  void RoundTrips(const std::vector<Kind>& kinds) {
    // Embedded objects are left out as soon as PostgreSQL takes part, and the schema, the seed and
    // the read all follow this one flag so that they agree.
    const bool embed = kinds.size() == 1 && kinds[0] == Kind::kMemory;
    const std::string seed = Seed(embed);
    std::map<Kind, std::string> dumps, reads, direct_dumps;
    // Dumps and reads of every kind are collected before any replay, because the pairs below need
    // the reads of the target as well as the dump of the source.
    for (Kind k : kinds) {
      auto s = Make(k, embed);
      // These tests take a line break in the text of an answer as the sign that the operation
      // failed, here and after each replay.
      ASSERT_EQ(s->RunText(seed).find('\n'), std::string::npos) << KindName(k) << ": " << s->RunText(seed);
      base::Result<std::string> d = s->service->DataDump({});
      ASSERT_TRUE(d.ok()) << KindName(k) << ": " << d.error().Message();
      dumps[k] = *d;
      reads[k] = s->RunText(ReadAll(embed));
      ASSERT_EQ(reads[k].find('\n'), std::string::npos) << KindName(k) << ": " << reads[k];
    }
    // Two kinds give four pairs, including each kind into itself.
    for (Kind from : kinds) {
      for (Kind to : kinds) {
        SCOPED_TRACE(KindName(from) + " -> " + KindName(to));
        auto fresh = Make(to, embed);
        const std::string replayed = fresh->RunText(dumps[from]);
        // On a failure the dump is printed too, since the statement that did not replay is
        // somewhere in it.
        EXPECT_EQ(replayed.find('\n'), std::string::npos) << replayed << "\n" << dumps[from];
        // A stored -0 reads back as -0 on either kind, so the dump keeps it.
        EXPECT_EQ(fresh->RunText(ReadAll(embed)), reads[to]);
        // The replayed service is dumped once more. Only for a pair of the same kind must the
        // second dump equal the first byte for byte; across kinds it only has to succeed, and the
        // rows are judged by the read above, against a seeded service of the target's own kind.
        base::Result<std::string> again = fresh->service->DataDump({});
        ASSERT_TRUE(again.ok()) << again.error().Message();
        if (from == to) {
          EXPECT_EQ(*again, dumps[from]);
        }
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
    // Numbers inside Any that no double holds, digit for digit.
    EXPECT_THAT(d, HasSubstr("any:[9007199254740993,123456789012345678901234567890,0.10000000000000000001]"));
    EXPECT_THAT(d, HasSubstr("mood:HAPPY,moods:[SAD,HAPPY]"));
    if (embed) {
      // The two innermost levels. next stands before v because the fields of an object are written
      // in name order.
      EXPECT_THAT(d, HasSubstr("{next:{v:12},v:11}"));
    }
    // Referenced tables first; the cycle's nullable side is set last.
    const std::vector<std::string> order = {"movie_insertMany", "actor_insertMany", "node_insertMany",
                                            "person_insertMany", "team_insertMany", "update1: person_update"};
    // Each search starts where the previous line was found, so the loop proves the order and not
    // just the presence of the lines. The leading line break and indent tie a match to the start
    // of a line; a line break inside a text is escaped and cannot imitate one.
    size_t at = 0;
    for (const std::string& line : order) {
      const size_t next = d.find("\n  " + line, at);
      ASSERT_NE(next, std::string::npos) << line << " after " << at << " in\n" << d;
      at = next;
    }
  }

  // Stays null in the in-memory tests; DumpRoundTripPgTest sets it in SetUp before the test body
  // runs.
  std::shared_ptr<engineenv::DB> db_;
  // GoogleTest builds a new fixture for each test, so the count starts at 0 every time.
  int schemas_ = 0;
};

// The one round trip that carries the vector and the twelve embedded levels, because in-memory is
// its only kind.
TEST_F(DumpRoundTripTest, InMemory) { RoundTrips({Kind::kMemory}); }

// The same two empty cases as in the unit test of Dump, here through a real service: tables
// without rows, and a schema without tables.
TEST_F(DumpRoundTripTest, EmptyServices) {
  auto s = Make(Kind::kMemory, true);
  auto d = s->service->DataDump({});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(*d, "");
  auto none = TestService::Make(Kind::kMemory, "type Other { x: Int }", {});
  d = none->service->DataDump({});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(*d, "");
}


// A type that embeds itself is read eleven levels deep; a row holding more
// fails the dump instead of losing the rest.
TEST_F(DumpRoundTripTest, SelfEmbeddingBeyondTheLimitFails) {
  auto s = TestService::Make(Kind::kMemory, "type T @table { n: Node @embed }\ntype Node { v: Int child: Node }", {});
  // Builds a node chain from the inside out: nested(2) is "{v: 1, child: {v: 2, child: null}}".
  // The explicit null ends the chain at exactly the wanted level.
  auto nested = [](int levels) {
    std::string v = "null";
    for (int i = levels; i >= 1; --i) v = base::Sprintf("{v: %d, child: %s}", i, v);
    return v;
  };
  const std::string insert = "mutation { t_insert(data: {id: \"00000000-0000-0000-0000-000000000001\", n: " +
                             nested(11) + "}) }";
  // Eleven levels are just what the selection reads. The child of the eleventh node is null, so
  // nothing deeper is reported and the dump must succeed.
  ASSERT_EQ(s->RunText(insert).find('\n'), std::string::npos) << s->RunText(insert);
  auto d = s->service->DataDump({});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto fresh = TestService::Make(Kind::kMemory, "type T @table { n: Node @embed }\ntype Node { v: Int child: Node }", {});
  ASSERT_EQ(fresh->RunText(*d).find('\n'), std::string::npos) << fresh->RunText(*d);
  auto again = fresh->service->DataDump({});
  ASSERT_TRUE(again.ok());
  // An equal second dump shows that the eleventh level survived the replay.
  EXPECT_EQ(*again, *d);

  // One level more, in a second row beside the first. Its id ends in 2, so it comes second in key
  // order and the error names it ts[1].
  const std::string deeper = "mutation { t_insert(data: {id: \"00000000-0000-0000-0000-000000000002\", n: " +
                             nested(12) + "}) }";
  ASSERT_EQ(s->RunText(deeper).find('\n'), std::string::npos) << s->RunText(deeper);
  d = s->service->DataDump({});
  ASSERT_FALSE(d.ok());
  // The path leads to the node that was too deep: n is level one and every child adds a level,
  // down to the twelfth.
  EXPECT_THAT(d.error().Message(),
              HasSubstr("ts[1].n.child.child.child.child.child.child.child.child.child.child.child holds embedded objects "
                        "nested deeper than 11 levels"));
}

// Executors that, once the gate is closed, wait at Execute until it opens.
struct Gate {
  // Guards both flags. The two kinds of waiter, an executor waiting for the gate to open and the
  // test waiting for one to arrive, share one condition variable, so every change wakes all of
  // them and each checks its own condition again.
  std::mutex mu;
  std::condition_variable cv;
  // The gate starts open, so the test can insert its row unhindered. entered is never reset, so a
  // Gate serves for one closing.
  bool closed = false, entered = false;

  // Passes straight through while the gate is open. Otherwise it reports its arrival before it
  // waits; the wait releases the mutex, which lets Set open the gate.
  void Pass() {
    std::unique_lock lock(mu);
    if (!closed) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !closed; });
  }
  // Returns at once if an executor has already arrived, so it does not matter which thread gets
  // here first.
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Set(bool c) {
    std::lock_guard lock(mu);
    closed = c;
    cv.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// Forwards everything to the real executor and holds back only Execute, so a read can be stopped
// in the middle of a dump while planning and explaining go on as usual.
class GatedExecutor final : public engine::Executor {
 public:
  GatedExecutor(std::shared_ptr<engine::Executor> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  base::Error Close() override { return inner_->Close(); }
  result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) override {
    gate_->Pass();
    return inner_->Execute(ctx, req);
  }
  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context& ctx, std::string_view query,
                                                                std::string_view name) override {
    return inner_->Explain(ctx, query, name);
  }
  const step::OperationPlan* Plan() const override { return inner_->Plan(); }
  engine::OperationType Type() const override { return inner_->Type(); }

 private:
  std::shared_ptr<engine::Executor> inner_;
  std::shared_ptr<Gate> gate_;
};

class GatedSource final : public engine::DataSource {
 public:
  GatedSource(std::shared_ptr<const engine::DataSource> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx, const compiler::Schema& schema,
                                                      const source::Sources& sources) const override {
    // The real connector is compiled first and its executors are then replaced in place by gated
    // ones. They all share one gate, including those of a connector compiled by a later update.
    std::shared_ptr<engine::Connector> c = inner_->CompileConnector(ctx, schema, sources);
    for (auto& [_, e] : c->Executors) e = std::make_shared<GatedExecutor>(e, gate_);
    return c;
  }

 private:
  std::shared_ptr<const engine::DataSource> inner_;
  std::shared_ptr<Gate> gate_;
};

// The dump holds the read lock from its first step to its last: an update
// that arrives while the dump reads ends only after the dump.
TEST_F(DumpRoundTripTest, UpdatesWaitForTheDump) {
  // Declared before the service, since the lambda below captures it by reference.
  auto gate = std::make_shared<Gate>();
  Options o{.WrapSource = [&](std::shared_ptr<const engine::DataSource> inner) {
    return std::make_shared<GatedSource>(std::move(inner), gate);
  }};
  const std::string schema = "type Movie @table { title: String }";
  auto s = TestService::Make(Kind::kMemory, schema, o);
  ASSERT_EQ(s->RunText(R"(mutation { movie_insert(data: {title: "Alien"}) })").find('\n'), std::string::npos);

  // Closed only after the insert, which would otherwise wait here for good, and before the dump
  // starts, so that the dump's read is the one that stops.
  gate->Set(true);
  // Starts as true, so the expectation at the end holds only if the update really finished and
  // then found the gate open.
  std::atomic<bool> updated_while_reading{true};
  // Written by the dumper thread and read only after its join, so it needs no lock.
  base::Result<std::string> dump = std::string();
  std::thread dumper([&] { dump = s->service->DataDump({}); });
  // Without this wait the update could start before the dump has reached its read, and the order
  // of the two would prove nothing.
  gate->WaitEntered();
  std::thread updater([&] {
    s->service->UpdateResources({}, source::Service{{{{"schema.gql", schema + "\ntype Actor @table { name: String }"}}}, {}});
    // Runs once the update has returned. If the update had to wait for the dump, the gate must
    // have been opened by then; if it got past, the gate is still closed and this records true.
    updated_while_reading = gate->Closed();
  });
  // Give the update every chance to overtake the dump.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Lets the dump finish, which in turn frees the waiting update. It has to come before the joins,
  // or both threads would wait forever.
  gate->Set(false);
  dumper.join();
  updater.join();
  EXPECT_FALSE(updated_while_reading);
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  // Only the start of the row is checked, since its id was generated on insert.
  EXPECT_THAT(*dump, HasSubstr("movie_insertMany(data: [{id:"));
}

class DumpRoundTripPgTest : public DumpRoundTripTest {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // A skip in SetUp also keeps the test body from running, so no test here meets a null db_.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
  }
  // Runs SQL directly, past the service, and returns the first column of each row as text. A
  // failed statement is recorded as a test failure and gives an empty list instead of stopping the
  // test.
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

// With two kinds the embedded fields are left out. In-memory is named first because the literal
// checks in RoundTrips look at the dump of the first kind.
TEST_F(DumpRoundTripPgTest, EitherKindIntoEitherKind) { RoundTrips({Kind::kMemory, Kind::kPostgres}); }

// More rows than one page: every row is read, in key order, and replayed.
TEST_F(DumpRoundTripPgTest, TableLargerThanOnePage) {
  const std::string schema = "type Reading @table(key: \"n\") { n: Int! s: String }";
  auto src = TestService::Make(Kind::kPostgres, schema, {.DB = db_, .SchemaName = "big_src"});
  // Fills the table in one statement behind the service's back. At 10000 rows per page, 25003 rows
  // take three reads: two full pages and one of 5003.
  Query("INSERT INTO big_src.reading (n, s) SELECT g, 'r' || g FROM generate_series(1, 25003) g");
  auto dump = src->service->DataDump({});
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  // The first two and the last two rows show that the pages were joined in the numeric order of n
  // and that nothing follows the final one.
  EXPECT_TRUE(dump->starts_with("mutation @transaction {\n  reading_insertMany(data: [{n:1,s:\"r1\"},{n:2,s:\"r2\"},"));
  EXPECT_TRUE(dump->ends_with(",{n:25002,s:\"r25002\"},{n:25003,s:\"r25003\"}])\n}"));

  auto dst = TestService::Make(Kind::kPostgres, schema, {.DB = db_, .SchemaName = "big_dst"});
  const std::string replayed = dst->RunText(*dump);
  // The dump is large, so a failure message is cut to 500 characters.
  EXPECT_EQ(replayed.find('\n'), std::string::npos) << replayed.substr(0, 500);
  EXPECT_EQ(Query("SELECT count(*) FROM big_dst.reading"), std::vector<std::string>{"25003"});
  auto again = dst->service->DataDump({});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two dumps of 25003 rows each.
  EXPECT_TRUE(*again == *dump);
}

TEST_F(DumpRoundTripPgTest, FailureTexts) {
  struct Case {
    const char* name;
    // The service is built inside the loop, so a case's preparation, such as dropping a table,
    // happens only when its turn comes.
    std::function<std::unique_ptr<TestService>()> make;
    std::string error;
    std::string ending = "";
  };
  // The errors are checked at their start and end only, because what the database says in between
  // is its own wording.
  for (const Case& c : std::vector<Case>{
           {"no schema", [&] { return TestService::Make(Kind::kPostgres, "", {.DB = db_, .SchemaName = "none"}); },
            "schema is not found"},
           {"no schema in memory", [&] { return TestService::Make(Kind::kMemory, "", {}); }, "schema is not found"},
           {"the read fails",
            [&] {
              auto s = TestService::Make(Kind::kPostgres, "type Movie @table { title: String }",
                                         {.DB = db_, .SchemaName = "gone"});
              // Dropped after the service was made, so the compiled schema still lists Movie and
              // the dump goes as far as reading it.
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
