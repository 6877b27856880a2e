// Mutation statements run on a real server: rows written, rows read back.

#include <gtest/gtest.h>

#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/mutation/mutation.h"
#include "core/plan/mutation/mutation_testing.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::planmutation {
namespace {

using namespace testing;  // NOLINT

// Fixture that gives each test its own scratch database. Plan turns a node into a prepared
// statement, Run executes it and folds either outcome into one string, and Exec and Rows go around
// the planner with plain SQL, so a test can compare what a mutation reported with what the table
// holds.
class MutationPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // Skipping in SetUp also skips the test body, so db_ may stay null here without being used.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
  }

  // Variables travel in the context and not in the node, so the same node can be run with
  // different ones. The preview flag switches on the debug details that Run appends to each error
  // message.
  request::Context Ctx(base::Object vars = {}) const {
    engineenv::Builder b;
    b.DB = db_;
    b.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), true}};
    return graphenv::With(valuetest::WithVariables(std::move(vars)), b.Build());
  }

  // The root statement of the field, prepared.
  std::shared_ptr<const graphsql::Query> Plan(const gql::FieldSource& source, StandIn p = StandIn(),
                                              std::string* text = nullptr) {
    // PlanRoot must run before Statement: planning hands its CTEs to p, and Statement puts
    // whatever p has collected in front of the read-back. Since p is a copy, the caller's planner
    // collects nothing and can serve several runs.
    plansql::PlannedSQL read = PlanRoot(p, "m", source);
    base::Result<plansql::Template> t = p.Statement(read).Build();
    EXPECT_TRUE(t.ok()) << t.error().Message();
    // EXPECT_TRUE only records the failure, so this return is what keeps the template from being
    // read when there is none.
    if (!t.ok()) return nullptr;
    if (text) *text = t->SQL;
    auto q = graphsql::Prepare({}, *db_, t->SQL, t->Params);
    EXPECT_TRUE(q.ok()) << q.error().Message();
    return q.ok() ? *q : nullptr;
  }

  // The JSON the statement reads back (or the error's message).
  std::string Run(const gql::FieldSource& source, base::Object vars = {}, StandIn p = StandIn()) {
    auto q = Plan(source, std::move(p));
    if (!q) return "<no statement>";
    graph::RunResult r = q->Run(Ctx(std::move(vars)));
    if (!r.ok()) {
      std::string out = "error:";
      // Each final error adds its message and its details to one line, so a test can search the
      // text for the server's own wording.
      for (const auto& e : ev::FinalErrors(r.error())) out += " " + e->message + " " + exts::DebugDetails.Get(*e).value_or("");
      return out;
    }
    return *base::ToJSON(r.value());
  }

  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper, not
  // the calling test.
  void Exec(std::string_view sql) {
    auto r = db_->ExecContext({}, sql, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // The rows of a query as JSON.
  std::string Rows(std::string_view from) {
    // json_agg over no rows is NULL, and coalesce turns that into [] so an empty table has a plain
    // expected value. json_agg also keeps columns in the order the query lists them, which the
    // expected strings rely on.
    auto rows = db_->QueryContext({}, std::string("SELECT coalesce(json_agg(t), '[]') FROM (") + std::string(from) + ") t", {});
    EXPECT_TRUE(rows.ok());
    EXPECT_TRUE((*rows)->Next());
    std::string out = (*rows)->RawColumn(0)->value_or("NULL");
    // json_agg puts a comma, a space, a newline and another space between elements. Cutting the
    // newline and the space after it leaves [{"a":1}, {"a":2}]. A line break inside a text value
    // is escaped in JSON and is not touched.
    for (size_t at; (at = out.find("\n ")) != std::string::npos;) out.erase(at, 2);
    return out;
  }

  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
};

TEST_F(MutationPgTest, InsertWithDefaultsAndOptionalVariables) {
  Exec("CREATE TABLE movie (id uuid PRIMARY KEY, title text NOT NULL, note text, created timestamptz NOT NULL)");
  erm::ColumnPtr id = Col("id"), title = Col("title"), note = Col("note"), created = Col("created");
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "movie", .PKColumns = {id}});
  node::Insert ins;
  ins.Into = table;
  // The column list fixes the order of the inserted columns, while the row is keyed by name. id
  // and created are SQL evaluated by the server, title is a bound parameter, and note depends on a
  // request variable that may be absent.
  ins.Values = Payload({id, title, note, created},
                       Row({{"id", Raw("gen_random_uuid()")},
                            {"title", Param(base::Value("Up"))},
                            {"note", std::make_shared<variable::Variable>("note", valuetest::String())},
                            {"created", Raw("now()")}}));
  Select(ins, {title, note}, gql::ModeSingle);

  // Without the variable, note is written as NULL. It comes before title although it was selected
  // second, because jsonb stores shorter keys first.
  EXPECT_EQ(Run(ins), R"({"note":null,"title":"Up"})");
  EXPECT_EQ(Run(ins, {{"note", base::Value("seen")}}), R"({"note":"seen","title":"Up"})");
  EXPECT_EQ(Rows("SELECT count(DISTINCT id) AS n, bool_and(created <= now()) AS c FROM movie"), R"([{"n":2,"c":true}])");

  // A list read back in list mode.
  node::Insert many;
  many.Into = table;
  many.Values = Payload(
      {id, title, created},
      std::make_shared<valueliteral::List>(
          std::vector<value::ValuePtr>{Row({{"id", Raw("gen_random_uuid()")}, {"title", Param(base::Value("A"))}, {"created", Raw("now()")}}),
                                       Row({{"id", Raw("gen_random_uuid()")}, {"title", Param(base::Value("B"))}, {"created", Raw("now()")}})},
          valuetest::String()));
  Select(many, {title}, gql::ModeList);
  EXPECT_EQ(Run(many), R"([{"title":"A"},{"title":"B"}])");
  // Two single inserts and one insert of two rows make four.
  EXPECT_EQ(Rows("SELECT count(*) FROM movie"), R"([{"count":4}])");
}

TEST_F(MutationPgTest, Upsert) {
  Exec("CREATE TABLE item (k text PRIMARY KEY, name text, n int NOT NULL DEFAULT 0, kept text)");
  Exec("INSERT INTO item VALUES ('a', 'old', 5, 'keep'), ('b', 'old', 1, 'keep')");
  erm::ColumnPtr k = Col("k"), name = Col("name"), n = Col("n", valuetest::Int());
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "item", .PKColumns = {k}});
  auto row = [&](std::string key, std::string text) {
    // d holds k and name for the insert and an increment of n by 10. n is not among the insert
    // columns, so a new row takes the table default 0 and only a conflicting row gets the
    // increment.
    std::shared_ptr<const data::Data> d = Payload({k, name}, Row({{"k", Param(base::Value(key))}, {"name", Param(base::Value(text))}}),
                                                  {Set(n, nullptr, {std::make_shared<data::Inc>(Param(base::Value(10), valuetest::Int()))})});
    return node::UpsertData{d, d->AsUpsert()};
  };
  node::Upsert ups;
  ups.Table = table;
  ups.OnConflict = {k};
  Select(ups, {k, name, n}, gql::ModeSingle);

  // One row: no per-row statement; only the given columns and the transform change.
  ups.Rows = {row("a", "new")};
  // Row a starts at n = 5, so the conflict gives 5 + 10 = 15.
  EXPECT_EQ(Run(ups), R"({"k":"a","n":15,"name":"new"})");

  ups.SelectionSet->Mode = gql::ModeList;
  // Results follow the order of Rows, not of the keys. a goes from 15 to 25 and b from 1 to 11,
  // while c is new and starts at 0.
  ups.Rows = {row("a", "A"), row("c", "C"), row("b", "B")};
  EXPECT_EQ(Run(ups), R"([{"k":"a","n":25,"name":"A"},{"k":"c","n":0,"name":"C"},{"k":"b","n":11,"name":"B"}])");
  // kept is in neither the insert nor the update, so the old rows hold their value and c has NULL.
  // The snapshot is compared again after the failing statement.
  const std::string before = Rows("SELECT * FROM item ORDER BY k");
  EXPECT_EQ(before, R"([{"k":"a","name":"A","n":25,"kept":"keep"}, )"
                    R"({"k":"b","name":"B","n":11,"kept":"keep"}, )"
                    R"({"k":"c","name":"C","n":0,"kept":null}])");

  // One key twice fails the whole statement and writes nothing.
  ups.Rows = {row("d", "D"), row("a", "X"), row("a", "Y")};
  // PostgreSQL refuses to let ON CONFLICT DO UPDATE change a row twice in one command. The rows
  // share one statement, so the failure on the second a also undoes d, which would have been a
  // valid insert.
  std::string out = Run(ups);
  EXPECT_TRUE(out.starts_with("error: ")) << out;
  EXPECT_NE(out.find("cannot affect row a second time"), std::string::npos) << out;
  EXPECT_EQ(Rows("SELECT * FROM item ORDER BY k"), before);
}

TEST_F(MutationPgTest, UpdateReadBackModes) {
  Exec("CREATE TABLE t (id int PRIMARY KEY, year int, rating int, note text)");
  Exec("INSERT INTO t VALUES (1, 1990, NULL, 'a'), (2, 1995, 3, 'b'), (3, 2010, 4, 'c')");
  erm::ColumnPtr id = Col("id", valuetest::Int()), rating = Col("rating", valuetest::Int()), note = Col("note");
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "t", .PKColumns = {id}});
  // Builds an update whose bound is given as SQL text. The coalesce lets the increment start from
  // 0 where rating is NULL; NULL + 1 would stay NULL.
  auto update = [&](gql::Mode mode, std::string where) {
    auto u = std::make_shared<node::Update>();
    u->Table = table;
    u->Where = std::make_shared<filter::Cmp>("<", Raw(where));
    u->Set = {Set(rating, Raw("coalesce(\"rating\", 0)"), {std::make_shared<data::Inc>(Param(base::Value(1), valuetest::Int()))}),
              Set(note, std::make_shared<variable::Variable>("note", valuetest::String()))};
    Select(*u, {id, rating}, mode);
    return u;
  };
  // The stand-in's clause tail: "year" below the filter's operand.
  StandIn p;
  // Only the operand of the filter is read; the "<" is part of this text. The lambda refers to the
  // outer p even when called through the copy that Run receives, so p must outlive the runs. A
  // Where that is not a filter::Cmp would leave cmp null.
  p.clauses = [&p](const node::Clauses& c) {
    auto cmp = std::dynamic_pointer_cast<const filter::Cmp>(c.Where);
    return plansql::Format(" WHERE \"year\" < $0", value::ToSQL(p.Env(), cmp->Val));
  };
  // year < 2000 matches ids 1 and 2; year < 1992 matches only id 1.
  auto count = update(gql::ModeCount, "2000");
  auto list = update(gql::ModeList, "1992");
  auto single = update(gql::ModeSingle, "1992");
  auto plan_run = [&](const node::Update& u, base::Object vars) { return Run(u, std::move(vars), p); };
  // Absent optional SET variable: the stand-in binds it as NULL, so the
  // column's own value is the statement planner's business; present sets it.
  EXPECT_EQ(plan_run(*count, {{"note", base::Value("x")}}), "2");
  // The runs build on each other: the count run took id 1 from NULL to 1 and id 2 from 3 to 4,
  // this one takes id 1 to 2, and the next to 3. note ends as the value of the last run that
  // touched the row.
  EXPECT_EQ(plan_run(*list, {{"note", base::Value("y")}}), R"([{"id":1,"rating":2}])");
  EXPECT_EQ(plan_run(*single, {{"note", base::Value("z")}}), R"({"id":1,"rating":3})");
  EXPECT_EQ(Rows("SELECT id, rating, note FROM t ORDER BY id"),
            R"([{"id":1,"rating":3,"note":"z"}, {"id":2,"rating":4,"note":"x"}, {"id":3,"rating":4,"note":"c"}])");

  // No affected row: null, [] and 0.
  auto none_count = update(gql::ModeCount, "0");
  auto none_list = update(gql::ModeList, "0");
  auto none_single = update(gql::ModeSingle, "0");
  // COUNT still returns one row holding 0, and the list falls back to [] through coalesce; the
  // single form has no row at all, which reads as null.
  EXPECT_EQ(plan_run(*none_count, {{"note", base::Value("q")}}), "0");
  EXPECT_EQ(plan_run(*none_list, {{"note", base::Value("q")}}), "[]");
  EXPECT_EQ(plan_run(*none_single, {{"note", base::Value("q")}}), "null");
}

TEST_F(MutationPgTest, DeleteByCompositeKeyThroughLookup) {
  Exec("CREATE TABLE pair (a int, b text, n int, PRIMARY KEY (a, b))");
  // The values are chosen so that both key columns matter. The two smallest n belong to (1, y) and
  // (2, x); matching on a alone or on b alone would delete all four rows.
  Exec("INSERT INTO pair VALUES (1, 'x', 30), (1, 'y', 10), (2, 'x', 20), (2, 'y', 40)");
  erm::ColumnPtr a = Col("a", valuetest::Int()), b = Col("b"), n = Col("n", valuetest::Int());
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "pair", .PKColumns = {a, b}});

  // Ordered and limited: the two smallest n, matched on both key columns.
  node::Delete del;
  del.From = table;
  // DELETE takes no ORDER BY or LIMIT in PostgreSQL, so the rows are picked in a lookup first. The
  // order itself comes from the clause text below, and this list stays empty.
  del.OrderBy = std::vector<order::Order>{};
  del.Limit = Raw("2");
  Select(del, {a, b, n}, gql::ModeList);
  StandIn p;
  // Fixed text that ignores the node: the 2 written here does the limiting and has to agree with
  // del.Limit.
  p.clauses = [](const node::Clauses&) { return plansql::Format(" ORDER BY \"n\" ASC LIMIT 2"); };
  EXPECT_EQ(Run(del, {}, p), R"([{"a":1,"b":"y","n":10},{"a":2,"b":"x","n":20}])");
  EXPECT_EQ(Rows("SELECT a, b FROM pair ORDER BY a, b"), R"([{"a":1,"b":"x"}, {"a":2,"b":"y"}])");

  // Update with order and limit goes the same way.
  node::Update upd;
  upd.Table = table;
  upd.OrderBy = std::vector<order::Order>{};
  upd.Limit = Raw("1");
  // Left over are n = 30 and n = 40. Descending order with limit 1 picks (2, y), and RETURNING
  // shows the new n, 0.
  upd.Set = {Set(n, Raw("0"))};
  Select(upd, {a, b, n}, gql::ModeSingle);
  StandIn q;
  q.clauses = [](const node::Clauses&) { return plansql::Format(" ORDER BY \"n\" DESC LIMIT 1"); };
  EXPECT_EQ(Run(upd, {}, q), R"({"a":2,"b":"y","n":0})");

  // Delete-many of every row.
  node::Delete all;
  // Without conditions the default clause tail is empty, so the statement removes both remaining
  // rows.
  all.From = table;
  Select(all, {a}, gql::ModeCount);
  EXPECT_EQ(Run(all), "2");
  EXPECT_EQ(Rows("SELECT * FROM pair"), "[]");
}

TEST_F(MutationPgTest, HostileValuesAreBoundNotWritten) {
  Exec("CREATE TABLE h (k text PRIMARY KEY, v text, n int)");
  const std::vector<std::string> values = {"it's", "back\\slash", "100%", "'; DROP TABLE h; --", "ünï\u2603\"q\""};
  erm::ColumnPtr k = Col("k"), v = Col("v"), n = Col("n", valuetest::Int());
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "h", .PKColumns = {k}});
  auto check_text = [&](const gql::FieldSource& source) {
    std::string text;
    auto q = Plan(source, StandIn(), &text);
    // A failed plan leaves text empty and this search would pass, so callers also assert that the
    // returned query is not null.
    for (const std::string& hostile : values) EXPECT_EQ(text.find(hostile), std::string::npos) << text;
    return q;
  };
  // Inserted one by one, the number moved by a transform.
  for (size_t i = 0; i < values.size(); ++i) {
    node::Insert ins;
    ins.Into = table;
    // n is inserted as 1 + i, which numbers the rows 1 to 5 in the order of values.
    ins.Values = Payload({k, v, n},
                         Row({{"k", Param(base::Value(values[i]))}, {"v", Param(base::Value(values[i]))},
                              {"n", Param(base::Value(1), valuetest::Int())}}),
                         {Set(n, nullptr, {std::make_shared<data::Inc>(Param(base::Value(int(i)), valuetest::Int()))})});
    Select(ins, {k, v}, gql::ModeSingle);
    auto q = check_text(ins);
    ASSERT_NE(q, nullptr);
    graph::RunResult r = q->Run(Ctx());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().object()->Find("v")->string_value(), values[i]);
  }
  // Upserted all at once onto the same keys: v becomes the key twice.
  node::Upsert ups;
  ups.Table = table;
  ups.OnConflict = {k};
  for (const std::string& value : values) {
    // This payload has no n and no transform, so the conflict update leaves the row numbers alone.
    std::shared_ptr<const data::Data> d =
        Payload({k, v}, Row({{"k", Param(base::Value(value))}, {"v", Param(base::Value(value + value))}}));
    ups.Rows.push_back({d, d->AsUpsert()});
  }
  Select(ups, {k}, gql::ModeCount);
  auto q = check_text(ups);
  ASSERT_NE(q, nullptr);
  graph::RunResult r = q->Run(Ctx());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // All five keys already exist; rows that were updated count just as inserted ones do.
  EXPECT_EQ(*base::ToJSON(r.value()), "5");

  // Ordering by n brings back insertion order, so row i belongs to values[i]. Columns are read as
  // text, so n is compared as a string.
  auto rows = db_->QueryContext({}, "SELECT k, v, n FROM h ORDER BY n", {});
  ASSERT_TRUE(rows.ok());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ((*rows)->RawColumn(0)->value_or(""), values[i]);
    EXPECT_EQ((*rows)->RawColumn(1)->value_or(""), values[i] + values[i]);
    EXPECT_EQ((*rows)->RawColumn(2)->value_or(""), std::to_string(1 + i));
  }
}

TEST_F(MutationPgTest, TransactionRollsBackBothInserts) {
  Exec("CREATE TABLE one (k text PRIMARY KEY)");
  Exec("CREATE TABLE two (k text PRIMARY KEY)");
  Exec("INSERT INTO two VALUES ('taken')");
  erm::ColumnPtr k = Col("k");
  auto insert = [&](std::string table, std::string key) {
    node::Insert ins;
    ins.Into = std::make_shared<erm::Table>(erm::Table{.Name = table, .PKColumns = {k}});
    ins.Values = Payload({k}, Row({{"k", Param(base::Value(key))}}));
    Select(ins, {k}, gql::ModeSingle);
    // Only plans and prepares; nothing is written until the transaction runs the query.
    return Plan(ins);
  };
  // Step a succeeds by itself and step b hits the key already in two. The order matters, since a
  // has to be written first for there to be something to roll back.
  graph::NodeList steps = {std::make_shared<graphstep::At>("a", insert("one", "new")),
                           std::make_shared<graphstep::At>("b", insert("two", "taken"))};
  graphsql::Transaction root(std::make_shared<graphstep::Root>(steps, true));
  graph::RunResult r = root.Run(Ctx());
  // A failed run still carries a value: both fields are null, including a, whose insert had
  // worked.
  EXPECT_EQ(*base::ToJSON(r.value()), R"({"a":null,"b":null})");
  ev::ErrorList errs = ev::FinalErrors(r.error());
  // The violation comes first, then one entry for the step that was undone. two_pkey is the name
  // PostgreSQL gives an unnamed primary key on two.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0]->message, "violates SQL unique constraint: two_pkey");
  EXPECT_EQ(errs[1]->message, "(rolled back)");
  EXPECT_EQ(Rows("SELECT * FROM one"), "[]");
  EXPECT_EQ(Rows("SELECT * FROM two"), R"([{"k":"taken"}])");
}

}  // namespace
}  // namespace tessaro::planmutation
