/*
 * Checks the SQL text of insert, upsert, update and delete statements, with no database involved.
 * Each case builds a node, plans it through a StandIn and looks at the rendered statement: the
 * mutation sits in a WITH entry named after the alias and returns one JSON object j per row, and
 * the closing SELECT shapes those by mode. Values are given as inline SQL, so they appear in the
 * text. The last test reads errors from the planned result instead.
 */
#include "core/plan/mutation/mutation.h"

#include <gtest/gtest.h>

#include "core/plan/mutation/mutation_testing.h"

namespace tessaro::planmutation {
namespace {

using namespace testing;  // NOLINT

// p gathers the CTEs while PlanRoot runs, and Statement then places them in front. It is not
// reset, so each statement needs a new StandIn; reusing one would repeat the earlier CTEs.
std::string Root(StandIn& p, const std::string& alias, const gql::FieldSource& source) {
  plansql::PlannedSQL read = PlanRoot(p, alias, source);
  return p.Statement(read).String();
}

TEST(MutationSQLTest, Insert) {
  erm::ColumnPtr id = Col("id"), title = Col("title"), year = Col("year", valuetest::Int());
  node::Insert one;
  one.Into = std::make_shared<erm::Table>(erm::Table{.Name = "movie", .PKColumns = {id}});
  one.Values = Payload({id, title, year}, Row({{"id", Raw("uuid_generate_v4()")}, {"title", Raw("'Up'")},
                                               {"year", Raw("2009")}}));
  Select(one, {id}, gql::ModeSingle);
  StandIn p;
  // The alias movie_insert becomes the CTE name movie_insert_temp. Single mode reads the row as it
  // is, with no aggregate around it.
  EXPECT_EQ(Root(p, "movie_insert", one),
            R"(WITH "movie_insert_temp" AS (INSERT INTO "public"."movie" ("id","title","year") VALUES )"
            R"((uuid_generate_v4(),'Up',2009) RETURNING jsonb_build_object('id', "id") AS j) )"
            R"(SELECT * FROM "movie_insert_temp")");

  // Two rows read back as a list; a column missing from a row is null.
  node::Insert many;
  many.Into = one.Into;
  // The second row has no year, but the rows of a VALUES clause share one column list, so its
  // place is filled with null.
  many.Values = Payload({title, year}, std::make_shared<valueliteral::List>(
                                           std::vector<value::ValuePtr>{Row({{"title", Raw("'A'")}, {"year", Raw("1")}}),
                                                                        Row({{"title", Raw("'B'")}})},
                                           valuetest::String()));
  Select(many, {title, year}, gql::ModeList);
  StandIn q;
  EXPECT_EQ(Root(q, "x", many),
            R"(WITH "x_temp" AS (INSERT INTO "public"."movie" ("title","year") VALUES ('A',1),('B',null) )"
            R"(RETURNING jsonb_build_object('title', "title", 'year', "year") AS j) )"
            R"(SELECT coalesce(json_agg(j), '[]') FROM "x_temp")");
}

TEST(MutationSQLTest, InsertTransformsStartFromTheRowValue) {
  erm::ColumnPtr n = Col("n", valuetest::Int());
  node::Insert ins;
  ins.Into = std::make_shared<erm::Table>(erm::Table{.Name = "t"});
  // A new row has no stored n to build on, so the transforms wrap the value from the payload: 1,
  // then 1 + 2, then 1 + 2 + 3. The table has no primary key, and an insert does not need one
  // here.
  ins.Values = Payload({n}, Row({{"n", Raw("1")}}),
                       {Set(n, nullptr, {std::make_shared<data::Inc>(Raw("2")), std::make_shared<data::Inc>(Raw("3"))})});
  Select(ins, {n}, gql::ModeCount);
  StandIn p;
  EXPECT_EQ(Root(p, "i", ins), R"(WITH "i_temp" AS (INSERT INTO "public"."t" ("n") VALUES (1 + 2 + 3) )"
                               R"(RETURNING jsonb_build_object('n', "n") AS j) SELECT COUNT(*) FROM "i_temp")");
}

TEST(MutationSQLTest, Upsert) {
  erm::ColumnPtr id = Col("id"), title = Col("title");
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "movie", .PKColumns = {id}});
  auto row = [&](const char* key, const char* name) {
    std::shared_ptr<const data::Data> d = Payload({id, title}, Row({{"id", Raw(key)}, {"title", Raw(name)}}));
    return node::UpsertData{d, d->AsUpsert()};
  };
  node::Upsert one;
  one.Table = table;
  one.OnConflict = {id};
  one.Rows = {row("'a'", "'A'")};
  Select(one, {id}, gql::ModeSingle);
  StandIn p;
  // excluded is PostgreSQL's name for the row that could not be inserted, so the update takes the
  // new values, the key included. A single row needs no numbered CTE.
  EXPECT_EQ(Root(p, "u", one), R"(WITH "u_temp" AS (INSERT INTO "public"."movie" ("id","title") VALUES ('a','A') )"
                               R"(ON CONFLICT ("id") DO UPDATE SET "id"= excluded."id", "title"= excluded."title" )"
                               R"(RETURNING jsonb_build_object('id', "id") AS j) SELECT * FROM "u_temp")");

  node::Upsert three = one;
  // Copying the node shares its selection set, so the set is cloned before the mode changes;
  // otherwise one would switch to list mode as well.
  three.SelectionSet = std::make_shared<gql::SelectionSet>(*one.SelectionSet);
  three.SelectionSet->Mode = gql::ModeList;
  three.Rows = {row("'a'", "'A'"), row("'b'", "'B'"), row("'c'", "'C'")};
  StandIn q;
  std::string sql = Root(q, "x", three);
  // Several rows give one insert each, x_0 to x_2, joined again under x_temp so that the read-back
  // has the same source name as for one row. UNION ALL keeps rows with equal JSON, which plain
  // UNION would merge.
  EXPECT_TRUE(sql.starts_with(R"(WITH "x_0" AS (INSERT INTO "public"."movie" ("id","title") VALUES ('a','A') ON)")) << sql;
  EXPECT_NE(sql.find(R"(), "x_1" AS (INSERT INTO "public"."movie" ("id","title") VALUES ('b','B') ON)"), std::string::npos);
  EXPECT_TRUE(sql.ends_with(R"(AS j), "x_temp" AS (SELECT * FROM "x_0" UNION ALL SELECT * FROM "x_1" UNION ALL )"
                            R"(SELECT * FROM "x_2") SELECT coalesce(json_agg(j), '[]') FROM "x_temp")"))
      << sql;
}

TEST(MutationSQLTest, UpdateAndDeleteLookups) {
  erm::ColumnPtr a = Col("a"), b = Col("b"), n = Col("n", valuetest::Int());
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "pair", .PKColumns = {a, b}});
  StandIn p;
  p.clauses = [](const node::Clauses& c) {
    // The tail is picked by Limit alone; the filter set on the node below is not rendered from its
    // own content.
    if (c.Limit) return plansql::Format(R"( WHERE "n" > 0 ORDER BY "n" ASC LIMIT 1)");
    return plansql::Format(R"( WHERE "n" > 0)");
  };

  // A condition alone filters the target rows directly.
  node::Delete del;
  del.From = table;
  del.Where = std::make_shared<filter::Cmp>(filter::CmpFilterKind{}, Raw("0"));
  Select(del, {a}, gql::ModeCount);
  EXPECT_EQ(Root(p, "d", del), R"(WITH "d_temp" AS (DELETE FROM "public"."pair" WHERE "n" > 0 )"
                               R"(RETURNING jsonb_build_object('a', "a") AS j) SELECT COUNT(*) FROM "d_temp")");

  // A limit picks the rows in a lookup matched on both key columns.
  node::Update upd;
  upd.Table = table;
  // UPDATE takes no LIMIT in PostgreSQL, which is why a limit moves the tail, condition included,
  // into u_lookup.
  upd.Limit = Raw("1");
  upd.OrderBy = std::vector<order::Order>{};
  upd.Set = {Set(n, nullptr, {std::make_shared<data::Inc>(Raw("1"))})};
  Select(upd, {a, b}, gql::ModeSingle);
  StandIn q;
  q.clauses = p.clauses;
  // Inside EXISTS the bare "a" resolves to u_lookup, the nearest table, while "pair"."a" is the
  // row being updated. Both comparisons are needed, as either column alone may repeat.
  EXPECT_EQ(Root(q, "u", upd),
            R"(WITH "u_lookup" AS (SELECT * FROM "public"."pair" WHERE "n" > 0 ORDER BY "n" ASC LIMIT 1), )"
            R"("u_temp" AS (UPDATE "public"."pair" SET "n"= "n" + 1 WHERE EXISTS(SELECT * FROM "u_lookup" WHERE )"
            R"("a" = "pair"."a" AND "b" = "pair"."b") RETURNING jsonb_build_object('a', "a", 'b', "b") AS j) )"
            R"(SELECT * FROM "u_temp")");
}

TEST(MutationSQLTest, Errors) {
  erm::ColumnPtr id = Col("id");
  auto table = std::make_shared<erm::Table>(erm::Table{.Name = "t", .PKColumns = {id}});
  struct Case {
    std::string name;
    std::shared_ptr<gql::FieldSource> source;
    std::string message;
  };
  auto del = std::make_shared<node::Delete>();
  del->From = table;
  auto f = std::make_shared<gql::FieldSelect>();
  f->Alias = "n";
  f->Name = "name";
  // The source is a node::TypeName and not a column, which a mutation refuses as a field.
  f->Source = std::make_shared<node::TypeName>();
  del->Add(f);

  auto bad_mode = std::make_shared<node::Delete>();
  bad_mode->From = table;
  Select(*bad_mode, {id}, static_cast<gql::Mode>(7));

  auto unkeyed = std::make_shared<node::Delete>();
  // The limit calls for a lookup, and the lookup matches rows by primary key, so a table without
  // one is an error.
  unkeyed->From = std::make_shared<erm::Table>(erm::Table{.Name = "v"});
  unkeyed->Limit = Raw("1");
  Select(*unkeyed, {id}, gql::ModeSingle);

  std::vector<Case> cases = {
      {"read", std::make_shared<node::Select>(), "MutationSQL failed: unsupported root mutation gql.FieldSource: *node.Select"},
      {"field", del, "MutationSQL failed: unexpected field source for mutation *gql.FieldSelect: &{Alias:n Name:name"},
      {"mode", bad_mode, "unsupported gql.Mode: 7"},
      {"unkeyed", unkeyed, "MutationSQL failed: table v has no primary key"},
  };
  for (const Case& c : cases) {
    StandIn p;
    plansql::PlannedSQL read = PlanRoot(p, "m", *c.source);
    // Planning errors travel inside the PlannedSQL, so they are read from the result. Only the
    // start of the message is compared, since the one for field goes on with the rest of the
    // printed struct.
    ASSERT_TRUE(read.AsError()) << c.name;
    EXPECT_TRUE(read.AsError().Message().starts_with(c.message)) << c.name << ": " << read.AsError().Message();
  }
  StandIn p;
  EXPECT_EQ(PlanReturning(p, nullptr).AsError().Message(), "RETURN got unexpected nil selection set");
}

}  // namespace
}  // namespace tessaro::planmutation
