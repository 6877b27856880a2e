// The dump's pieces over compiled schemas, with a scripted reader: the
// selection, the insert order with its cycles, the literals, paging and the
// failure texts. Round trips through the engines are in
// core/engine/dump_roundtrip_test.cc.

#include "core/engine/dump/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/cel/env/env.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/plan/step/graph/init/init.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/graphql/error.h"

namespace tessaro::enginedump {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Schema errors are reported as non-fatal failures, so a test whose SDL is wrong still runs on and
// shows its own mismatches too. The embed preview is enabled because many of the schemas here use
// @embed. Model objects and fields are handed around as raw pointers, so each test keeps the
// returned schema in a local for as long as it uses them.
std::shared_ptr<compiler::Schema> Compile(const std::string& sdl) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews = preview::Enable({"embed"});
  std::shared_ptr<compiler::Schema> s = compiler::Parse(b.Build(), {{"schema.gql", sdl}});
  for (const auto& e : s->Errors) ADD_FAILURE() << e->Message();
  return s;
}

// Flattens an order into strings that compare and print easily: a table whose reference a to
// another table was deferred becomes "B -a", a table without deferred references just "A".
std::vector<std::string> Names(const std::vector<Table>& order) {
  std::vector<std::string> out;
  for (const Table& t : order) {
    std::string name = t.Object->Name();
    for (const model::Field* f : t.Deferred) name += " -" + f->Name();
    out.push_back(name);
  }
  return out;
}

// A chain of `levels` embedded types below the table T, E1 … E<levels>.
std::string EmbedChain(int levels) {
  // EmbedChain(2) gives T with e: E1, then "type E1 { v1: Int next: E2 }" and "type E2 { v2: Int
  // }". The last type gets no next, which ends the chain.
  std::string sdl = "type T @table { e: E1 @embed }\n";
  for (int i = 1; i <= levels; ++i) {
    sdl += base::Sprintf("type E%d { v%d: Int", i, i);
    if (i < levels) sdl += base::Sprintf(" next: E%d", i + 1);
    sdl += " }\n";
  }
  return sdl;
}

// The expected texts pin the order of the selection: the implicit id first, then the other fields
// by name, not in the order the SDL declares them.
TEST(DumpSelectTest, ColumnsAndEmbeddedObjects) {
  auto s = Compile(
      "enum Color { RED GREEN }\n"
      "type Movie @table { title: String! tags: [String!] color: Color colors: [Color!] }\n"
      "type Review @table { movie: Movie! text: String note: Note @embed }\n"
      "type Note { body: String lines: [Line] }\n"
      "type Line { n: Int }");
  const model::Model& m = *s->Model;
  EXPECT_EQ(SelectAll(m, *m.FindObject("Movie"), 0), "id color colors tags title");
  // The reference itself is left out; its key column is read.
  EXPECT_EQ(SelectAll(m, *m.FindObject("Review"), 0), "id movieId note { body lines { n } } text");
  EXPECT_EQ(KeyOrder(*m.FindObject("Movie")), "[{id: ASC}]");
}

// E1 is selected at depth 0, so E12 sits at depth 11, one past kMaxEmbedDepth. The selection must
// still reach v12 and carry no __typename marker, unlike the type that embeds itself in the next
// test.
TEST(DumpSelectTest, DistinctEmbeddedTypesAreReadWhole) {
  auto s = Compile(EmbedChain(12));
  std::string want;
  // Built from the inside out: i = 12 starts with "v12", i = 11 wraps it to "next { v12 } v11",
  // and i = 1 ends with v1. next stands before v because fields are sorted by name.
  for (int i = 12; i >= 1; --i) {
    want = i == 12 ? "v12" : base::Sprintf("next { %s } v%d", want, i);
  }
  EXPECT_EQ(SelectAll(*s->Model, *s->Model->FindObject("T"), 0), "id e { " + want + " }");
}

// The table's own field n is depth 0 and counts as level one; ten nested child fields bring the
// depth to kMaxEmbedDepth = 10, which makes eleven levels.
TEST(DumpSelectTest, SelfEmbeddingTypeStopsBelowTheEleventhLevel) {
  auto s = Compile("type T @table { n: Node @embed }\ntype Node { v: Int child: Node }");
  const std::string sel = SelectAll(*s->Model, *s->Model->FindObject("T"), 0);
  // Eleven levels of Node, then a marker that only tells whether more is
  // stored.
  std::string want = "child { __typename }";
  // Wraps from the innermost level outwards. The first pass gives "child { child { __typename } v
  // }"; the last, i = 10, is the table's own field and so opens with n instead of child.
  for (int i = 0; i < 11; ++i) want = (i == 10 ? "n { " : "child { ") + want + " v }";
  EXPECT_EQ(sel, "id " + want);
}

TEST(DumpOrderTest, ReferencedTablesFirst) {
  // A case with an error expects InsertOrder to fail with exactly that text, and its order is
  // ignored; a case without one expects the order in the form Names writes.
  struct Case {
    const char* name;
    std::string sdl;
    std::vector<std::string> order;
    const char* error = nullptr;
  };
  // In the nullable-side case A, B and C all wait at first. B.a is the only nullable reference on
  // the cycle, so it is deferred; B is then free, A follows B, and C follows A. In the required
  // cycle Z is placed before the failure, and D only points into the cycle without lying on it, so
  // the message names A, B and C alone.
  for (const Case& c : std::vector<Case>{
           {"type names", "type B @table { x: Int }\ntype A @table { x: Int }", {"A", "B"}},
           {"referencing table sorts first",
            "type Actor @table { movie: Movie! }\ntype Movie @table { title: String }\n"
            "type Zoo @table { x: Int }",
            {"Movie", "Actor", "Zoo"}},
           {"chain", "type A @table { b: B! }\ntype B @table { c: C }\ntype C @table { x: Int }", {"C", "B", "A"}},
           {"self reference needs no break", "type Node @table { parent: Node x: Int }", {"Node"}},
           {"cycle broken at the nullable side",
            "type A @table { b: B! }\ntype B @table { a: A }\ntype C @table { a: A! }",
            {"B -a", "A", "C"}},
           {"first nullable reference of the cycle",
            "type A @table { b: B }\ntype B @table { a: A }", {"A -b", "B"}},
           {"cycle of three", "type A @table { b: B! }\ntype B @table { c: C! }\ntype C @table { a: A }",
            {"C -a", "B", "A"}},
           {"required cycle",
            "type Z @table { x: Int }\ntype A @table { b: B! }\ntype B @table { c: C! }\ntype C @table { a: A! }\n"
            "type D @table { a: A }",
            {},
            "cannot order the dump: the references between A, B, C form a cycle without a nullable reference"},
       }) {
    // Declared before the order and kept to the end of the loop body, because the tables in the
    // order point at objects reached through this schema.
    auto s = Compile(c.sdl);
    auto order = InsertOrder(*s->Model);
    if (c.error != nullptr) {
      ASSERT_FALSE(order.ok()) << c.name;
      EXPECT_EQ(order.error().Message(), c.error) << c.name;
      // A failed result holds no order, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(order.ok()) << c.name << ": " << order.error().Message();
    EXPECT_EQ(Names(*order), c.order) << c.name;
  }
}

// A reader that answers from a script and records what it was asked.
struct Script {
  // One recorded read: the query text and the variables sent with it, copied so that they can be
  // checked after Dump has returned.
  struct Call {
    std::string query;
    base::Object variables;
  };
  std::vector<Call> calls;
  // Has to be set before any read happens; calling an empty std::function throws
  // std::bad_function_call.
  std::function<result::Result(const Call&)> answer;

  // The returned function captures this, so the Script must stay in place and outlive the Dump
  // call that uses it.
  ReadFunc Reader() {
    return [this](const std::string& query, const base::Object& variables) {
      // Recorded before it is answered, so the call is on the list whatever the answer is, and
      // answer can decide by the query or the variables.
      calls.push_back({query, variables});
      return answer(calls.back());
    };
  }
};

// A successful answer: only Data is set, and the errors stay as a default Result has them.
result::Result Data(base::Object data) {
  result::Result r;
  r.Data = std::make_shared<base::Object>(std::move(data));
  return r;
}

// The rows are taken by value so that each object can be moved into the list. No rows give an
// empty list, which is how a table without rows answers, not a null.
base::Value Rows(std::vector<base::Object> rows) {
  base::List list;
  for (auto& r : rows) list.push_back(base::Value(std::move(r)));
  return base::Value(std::move(list));
}

// Two ways to an empty text. Tables that are all empty are queried but leave no mutation around
// nothing; a schema without tables is not queried at all.
TEST(DumpTest, NothingToDump) {
  Script script;
  // Both tables need an entry even though they are empty, since a table missing from the answer is
  // an error (see FailureTexts).
  script.answer = [](const Script::Call&) { return Data({{"movies", Rows({})}, {"reviews", Rows({})}}); };
  auto tables = Compile("type Movie @table { title: String }\ntype Review @table { movie: Movie! }");
  auto text = Dump(*tables, script.Reader());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "");

  // No answer is set here on purpose: this schema has no table, so the reader must not be called,
  // and the empty list of calls proves it.
  Script none;
  auto empty = Compile("type Other { x: Int }");
  text = Dump(*empty, none.Reader());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "");
  EXPECT_THAT(none.calls, IsEmpty());
}

// Follows one query and its answer through to the mutation. Rows m1 and m2 cover each column with
// a value and, where it may be null, with null; m3 to m6 carry only id and f to pin the printed
// form of floats.
TEST(DumpTest, QueryAndLiterals) {
  auto s = Compile(
      "enum Color { RED GREEN }\n"
      "type Movie @table { title: String color: Color colors: [Color!] big: Int64 f: Float tags: [String] "
      "note: Note @embed }\n"
      "type Note { body: String }\n"
      "type Actor @table { movie: Movie! name: String }\n"
      "type Empty @table { x: Int }");
  Script script;
  // The values probe the literals: a title with quotes, a backslash, control characters and text
  // outside ASCII, and a note body that looks like the end of its own row. The smallest Int64 is
  // written as -9223372036854775807 - 1 because 9223372036854775808 alone does not fit a signed
  // 64-bit literal.
  script.answer = [](const Script::Call&) {
    return Data({
        {"actors", Rows({{{"id", base::Value("a1")}, {"movieId", base::Value("m1")}, {"name", base::Value("Ann")}}})},
        {"empties", Rows({})},
        {"movies",
         Rows({{{"id", base::Value("m1")},
                {"title", base::Value("q\"b\\n\nt\tc\x01\x1f\x7f é 日本 \U0001F600")},
                {"color", base::Value("RED")},
                {"colors", base::Value(base::List{base::Value("GREEN"), base::Value("RED")})},
                {"big", base::Value("9223372036854775807")},
                {"f", base::Value(0.1)},
                {"tags", base::Value(base::List{base::Value(), base::Value("x")})},
                {"note", base::Value(base::Object{{"body", base::Value("}) { evil }")}})}},
               {{"id", base::Value("m2")},
                {"title", base::Value()},
                {"color", base::Value()},
                {"colors", base::Value()},
                {"big", base::Value(int64_t{-9223372036854775807 - 1})},
                {"f", base::Value(-0.0)},
                {"tags", base::Value()},
                {"note", base::Value()}},
               {{"id", base::Value("m3")}, {"f", base::Value(1e-9)}},
               {{"id", base::Value("m4")}, {"f", base::Value(1e300)}},
               {{"id", base::Value("m5")}, {"f", base::Value(2.5)}},
               {{"id", base::Value("m6")}, {"f", base::Value(3.0)}}})},
    });
  };
  auto text = Dump(*s, script.Reader());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // No table filled its page, so one query must do; the assertion also guards the indexing of
  // calls below.
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].query,
            "query {\n"
            "  actors(limit: 10000, orderBy: [{id: ASC}]) { id movieId name }\n"
            "  empties(limit: 10000, orderBy: [{id: ASC}]) { id x }\n"
            "  movies(limit: 10000, orderBy: [{id: ASC}]) { id big color colors f note { body } tags title }\n"
            "}");
  EXPECT_TRUE(script.calls[0].variables.empty());
  // movie comes before actor although actors were queried first, because Actor refers to Movie.
  // Empty has no rows and so gets no line. Columns are sorted by name; a null is written out,
  // while a column absent from the row is left out, as in m3. An Int64 that arrives as a string
  // stays quoted, and one that arrives as a number stays bare.
  EXPECT_EQ(*text,
            "mutation @transaction {\n"
            "  movie_insertMany(data: ["
            "{big:\"9223372036854775807\",color:RED,colors:[GREEN,RED],f:0.1,id:\"m1\",note:{body:\"}) { evil }\"},"
            "tags:[null,\"x\"],title:\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001F\\u007F é 日本 \U0001F600\"},"
            "{big:-9223372036854775808,color:null,colors:null,f:-0.0,id:\"m2\",note:null,tags:null,title:null},"
            "{f:1e-09,id:\"m3\"},{f:1e+300,id:\"m4\"},{f:2.5,id:\"m5\"},{f:3,id:\"m6\"}])\n"
            "  actor_insertMany(data: [{id:\"a1\",movieId:\"m1\",name:\"Ann\"}])\n"
            "}");
}

// Person and Team refer to each other, and Team.lead is required, so Person.team is the reference
// that gets deferred. The update finds its row by code, the key Person declares.
TEST(DumpTest, CycleIsSetByUpdatesAfterTheInserts) {
  auto s = Compile(
      "type Person @table(key: \"code\") { code: String! team: Team }\n"
      "type Team @table { lead: Person! name: String }");
  Script script;
  // p1 has a team and p2 has none. Both are inserted with teamId null, but only p1 needs an update
  // afterwards, so the text ends at update1.
  script.answer = [](const Script::Call&) {
    return Data({
        {"people", Rows({{{"code", base::Value("p1")}, {"teamId", base::Value("t1")}},
                         {{"code", base::Value("p2")}, {"teamId", base::Value()}}})},
        {"teams", Rows({{{"id", base::Value("t1")}, {"leadCode", base::Value("p1")}, {"name", base::Value("x")}}})},
    });
  };
  auto text = Dump(*s, script.Reader());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "mutation @transaction {\n"
            "  person_insertMany(data: [{code:\"p1\",teamId:null},{code:\"p2\",teamId:null}])\n"
            "  team_insertMany(data: [{id:\"t1\",leadCode:\"p1\",name:\"x\"}])\n"
            "  update1: person_update(key: {code:\"p1\"}, data: {teamId:\"t1\"})\n"
            "}");
}

// Three reads are expected. The first two pages of Big are full, which forces another read each
// time; the third holds 3 rows and ends the loop.
TEST(DumpTest, PagesThroughEveryRowInKeyOrder) {
  auto s = Compile(
      "type Big @table(key: [\"a\", \"b\"]) { a: Int! b: String! }\ntype Small @table { x: Int }");
  Script script;
  script.answer = [](const Script::Call& call) {
    const base::Value* offset = call.variables.Find("offset");
    // The first query carries no offset variable and starts at row 0; the later ones ask for 10000
    // and 20000.
    const int from = offset == nullptr ? 0 : offset->int_value();
    // Offsets 0 and 10000 yield a full page and offset 20000 yields 3 rows, 20003 in all.
    const int count = from < 20000 ? kPageSize : 3;
    std::vector<base::Object> rows;
    // Column a equals the row's overall position, so a page that was skipped, repeated or out of
    // place would show in the text.
    for (int i = 0; i < count; ++i) rows.push_back({{"a", base::Value(from + i)}, {"b", base::Value("k")}});
    base::Object data{{"bigs", Rows(std::move(rows))}};
    // Small fits its first page, so the later queries no longer ask for it.
    if (offset == nullptr) data.Set("smalls", Rows({{{"id", base::Value("s")}, {"x", base::Value(1)}}}));
    return Data(std::move(data));
  };
  auto text = Dump(*s, script.Reader());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.calls[0].query,
            "query {\n"
            "  bigs(limit: 10000, orderBy: [{a: ASC}, {b: ASC}]) { a b }\n"
            "  smalls(limit: 10000, orderBy: [{id: ASC}]) { id x }\n"
            "}");
  EXPECT_EQ(script.calls[1].query,
            "query ($offset: Int!) {\n"
            "  bigs(offset: $offset, limit: 10000, orderBy: [{a: ASC}, {b: ASC}]) { a b }\n"
            "}");
  // The query text stays the same from page to page; only the offset variable changes.
  EXPECT_EQ(script.calls[2].query, script.calls[1].query);
  EXPECT_EQ(base::Sprintf("%v", base::Value(script.calls[1].variables)), "map[offset:10000]");
  EXPECT_EQ(base::Sprintf("%v", base::Value(script.calls[2].variables)), "map[offset:20000]");
  // Every row once, in the order read.
  const size_t line = text->find("big_insertMany(data: [");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(text->find("{a:0,b:\"k\"},{a:1,b:\"k\"}"), std::string::npos);
  // The highest position is 20000 + 3 - 1 = 20002, and the closing brackets right after it show
  // that this row is the last.
  EXPECT_NE(text->find("{a:20002,b:\"k\"}])"), std::string::npos);
  EXPECT_EQ(text->find("{a:20003,"), std::string::npos);
  size_t rows = 0;
  // Counts rows by their opening "{a:". The rows of Small open with "{id:" and so do not count.
  for (size_t at = text->find("{a:"); at != std::string::npos; at = text->find("{a:", at + 1)) ++rows;
  EXPECT_EQ(rows, 20003u);
}

// Each case makes one stage fail: the read itself, the shape of its answer, the literals, the
// depth of embedded objects, or a schema that was never compiled.
TEST(DumpTest, FailureTexts) {
  auto s = Compile("type Movie @table { f: Float }");
  auto deep = Compile("type T @table { n: Node @embed }\ntype Node { v: Int child: Node }");
  // The errors of a failed read quote the query, so it is spelled out here exactly as Dump lays it
  // out.
  const std::string query = "query {\n  movies(limit: 10000, orderBy: [{id: ASC}]) { id f }\n}";
  // Eleven levels of stored nodes and a twelfth below them.
  base::Value node(base::Object{{"__typename", base::Value("Node")}});
  // Starts from an object holding just the __typename marker and wraps it eleven times, so the
  // outermost node has v = 10 and the marker sits at level twelve. Finding it there is what tells
  // Dump that more is stored than it selected.
  for (int i = 0; i < 11; ++i) node = base::Value(base::Object{{"v", base::Value(i)}, {"child", node}});

  struct Case {
    const char* name;
    std::shared_ptr<compiler::Schema> schema;
    // A function and not a ready result, so each answer is built when the reader asks for it. Some
    // of them capture ge and node by reference, which both outlive the loop.
    std::function<result::Result()> answer;
    std::string error;
  };
  auto ge = std::make_shared<graphql::GQLError>("boom");
  for (const Case& c : std::vector<Case>{
           {"status", s, [] { return result::Statusf(grpc::StatusCode::UNAVAILABLE, "db down"); },
            "cannot execute listAllGQL: rpc error: code = Unavailable desc = db down\nGQL: " + query},
           {"GraphQL errors", s,
            [&] {
              result::Result r;
              r.Errors.push_back(ge);
              return r;
            },
            "cannot execute listAllGQL: input: boom\n\nGQL: " + query},
           {"missing table", s, [] { return Data({{"other", Rows({})}}); },
            "cannot find \"movies\" in listAllGQL response: map[other:[]]"},
           {"no literal", s,
            [] { return Data({{"movies", Rows({{{"f", base::Value(std::nan(""))}}})}}); },
            "cannot convert [map[f:NaN]] to GQL literal: at[0]=map[f:NaN]: at[f]=NaN: directive.ToValue(_, \"Float\", "
            "NaN): no GraphQL literal holds a number that is not finite"},
           {"deeper than the selection", deep, [&] { return Data({{"ts", Rows({{{"n", node}}})}}); },
            "holds embedded objects nested deeper than 11 levels"},
           {"no schema", std::make_shared<compiler::Schema>(), [] { return result::Result(); },
            "schema is not found"},
       }) {
    Script script;
    script.answer = [&](const Script::Call&) { return c.answer(); };
    auto text = Dump(*c.schema, script.Reader());
    ASSERT_FALSE(text.ok()) << c.name << ": " << *text;
    EXPECT_THAT(text.error().Message(), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::enginedump
