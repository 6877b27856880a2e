// Golden statement texts of the read planner, reviewed once and frozen.

#include "core/plan/planner/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/engineapi/env/env.h"
#include "core/operation/check/check.h"
#include "core/operation/operation.h"
#include "core/plan/planner/plannertest.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::plan {
namespace {

using namespace plannertest;  // NOLINT

// The tests compare the exact SQL text the planner produces, without a database. Root plans a tree
// as a root read and returns its statement or the build error's text, so one string comparison
// covers both outcomes. Some tests go past Root and call the planner directly, to see the
// template's count slots or to plan a lone filter or SET list. The expected texts fix quoting,
// spacing and parameter numbers, so any change in the planner's output shows up here. Others check
// the aliases given to nested reads.
class ReadPlannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }

  // The statement of a root read, or the build error's text.
  std::string Root(const node::Select& select, const NonNullValues* non_null = nullptr) {
    // A fresh state per call keeps view names and aliases from depending on earlier reads. A null
    // `non_null` means that no variable is known to be present.
    SQLPlanner state(nullptr, &Statements(), non_null);
    ReadPlanner p(state);
    TableID t = p.TableIDOf(*select.From);
    // Planned before WithCTEs is called, because the views to declare are known only once the body
    // has been planned.
    plansql::PlannedSQL body = p.PlanSelect(TableID{}, t, select);
    auto built = p.WithCTEs(body).Build();
    return built.ok() ? built->SQL : "error: " + built.error().Message();
  }
  Schema s;
};

TEST_F(ReadPlannerTest, ListWithNestedToOneOrderedAndLimited) {
  auto movies = Sel(s.movie, gql::ModeList,
                    {F("title", s.title), F("director", DirectorOf(s, {F("name", s.director_name)}))});
  movies->OrderBy = std::vector<order::Order>{By(s.title, Dir("DESC"))};
  movies->Limit = Int(10);
  // Rows ordered and limited first, carrying only the columns the objects
  // read (the relation's join column included); objects built from them.
  EXPECT_EQ(Root(*movies),
            "SELECT coalesce(json_agg(json_build_object('title', \"title\", 'director', (SELECT "
            "json_build_object('name', \"_1_director\".\"name\") FROM \"public\".\"director\" AS \"_1_director\" "
            "WHERE (\"_1_director\".\"id\") = (\"movie\".\"director_id\")))), '[]') FROM (SELECT \"director_id\", "
            "\"title\" FROM \"public\".\"movie\" ORDER BY \"title\" DESC LIMIT 10) AS \"movie\"");
  // Planning leaves the tree as it was: twice gives the same text.
  EXPECT_EQ(Root(*movies), Root(*movies));
}

// The root read's LIMIT count from a variable is a count slot, written into
// the text at run time, when no list is read below it (a to-one read may
// be); with a nested list every count stays a parameter, as OFFSET always
// does.
TEST_F(ReadPlannerTest, LimitFromAVariableIsACountSlotOnlyAtARootWithoutNestedLists) {
  // Returns the whole template, not just its text, so that the count slots can be inspected.
  auto plan = [&](const node::Select& select) {
    SQLPlanner state(nullptr, &Statements());
    ReadPlanner p(state);
    return p.PlanSelect(TableID{}, p.TableIDOf(*select.From), select).MustBuild();
  };
  auto movies = MoviesOf(s, {F("y", s.year)});
  // The nested limit and both root counts come from variables. They are numbered in the order they
  // appear in the text: the nested limit is $1, the root limit $2 and the offset $3.
  movies->Limit = Var("perDirector", scalar::Int());
  auto directors = Sel(s.director, gql::ModeList, {F("name", s.director_name), F("movies", movies)});
  directors->OrderBy = std::vector<order::Order>{By(s.director_name, Dir("ASC"))};
  directors->Limit = Var("limit", scalar::Int());
  directors->Offset = Var("offset", scalar::Int());
  plansql::Template nested = plan(*directors);
  EXPECT_EQ(nested.SQL,
            R"(SELECT coalesce(json_agg(json_build_object('name', "name", 'movies', (SELECT coalesce(json_agg()"
            R"(json_build_object('y', "_1_movie"."year")), '[]') FROM (SELECT "year" FROM "public"."movie" AS "_1_movie" )"
            R"(WHERE ("_1_movie"."director_id") = ("director"."id") LIMIT  $1 ::integer) AS "_1_movie"))), '[]') )"
            R"(FROM (SELECT "id", "name" FROM "public"."director" ORDER BY "name" ASC LIMIT  $2 ::integer OFFSET  )"
            R"($3 ::integer) AS "director")");
  EXPECT_TRUE(nested.Counts.empty());
  // A list under a to-one read is a nested list too.
  auto through = Sel(s.movie, gql::ModeList, {F("director", DirectorOf(s, {F("movies", MoviesOf(s, {F("y", s.year)}))}))});
  // The root's own relation is to-one, so the nested list is found one level deeper.
  through->Limit = Var("limit", scalar::Int());
  EXPECT_TRUE(plan(*through).Counts.empty());

  auto flat = Sel(s.movie, gql::ModeList, {F("title", s.title), F("director", DirectorOf(s, {F("name", s.director_name)}))});
  flat->OrderBy = std::vector<order::Order>{By(s.title, Dir("ASC"))};
  flat->Offset = Var("offset", scalar::Int());
  flat->Limit = Var("limit", scalar::Int());
  plansql::Template t = plan(*flat);
  // The part both texts share: the template's own and the one with the count written in.
  const std::string head =
      R"(SELECT coalesce(json_agg(json_build_object('title', "title", 'director', (SELECT json_build_object('name', )"
      R"("_1_director"."name") FROM "public"."director" AS "_1_director" WHERE ("_1_director"."id") = )"
      R"(("movie"."director_id")))), '[]') FROM (SELECT "director_id", "title" FROM "public"."movie" ORDER BY "title" )"
      R"(ASC LIMIT )";
  EXPECT_EQ(t.SQL, head + R"( $1 ::integer OFFSET  $2 ::integer) AS "movie")");
  // The slot holds the zero-based index of a parameter, so 0 stands for $1, the limit.
  EXPECT_EQ(t.Counts, (std::vector<int64_t>{0}));
  // Writing 20 in place of the limit removes that parameter, so the offset moves up from $2 to $1.
  EXPECT_EQ(t.CountedText(std::vector<int64_t>{20}), head + R"( 20 ::integer OFFSET  $1 ::integer) AS "movie")");
}

TEST_F(ReadPlannerTest, Shapes) {
  struct Case {
    std::string name;
    std::shared_ptr<node::Select> select;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto one = Sel(s.movie, gql::ModeSingle, {F("title", s.title), F("__typename", [] {
                                                auto t = std::make_shared<node::TypeName>();
                                                t->Name = "__typename";
                                                t->Type = "Movie";
                                                return t;
                                              }())});
    // One optional variable takes two parameters: $1 says whether it is present and $2 is its
    // value. When it is absent the CASE gives true, and the condition filters nothing.
    one->Where = On(s.movie_id, Cmp(filter::CmpEq, Var("id", scalar::UUID())));
    cases.push_back({"by id with an optional variable", one,
                     "SELECT json_build_object('title', \"title\", '__typename', 'Movie') FROM \"public\".\"movie\" WHERE "
                     "CASE WHEN ( $1 ::boolean) THEN ((\"id\") = ( $2 ::uuid)) ELSE (true) END"});
  }
  {
    auto view = Sel(s.top_movies, gql::ModeList, {F("title", s.title)});
    auto inner = Sel(s.top_movies_again, gql::ModeList, {F("t", s.title)});
    // The outer and the nested table are different objects over the same view text, yet one WITH
    // entry serves both. The nested use gets the alias _1__view0, which is the level prefix
    // followed by the view's name.
    view->SelectionSet->Add(F("again", inner));
    cases.push_back({"raw SQL view read twice is one view", view,
                     "WITH \"_view0\" AS (SELECT title, year FROM movie WHERE year >= 2000) SELECT "
                     "coalesce(json_agg(json_build_object('title', \"title\", 'again', (SELECT "
                     "coalesce(json_agg(json_build_object('t', \"_1__view0\".\"title\")), '[]') FROM \"_view0\" AS "
                     "\"_1__view0\"))), '[]') FROM \"_view0\""});
  }
  {
    // No column is given, so it becomes COUNT(*). The cast to int is applied in the output object,
    // while HAVING and ORDER BY use the bare aggregate.
    auto count = std::make_shared<node::Aggregate>();
    count->Name = "_count";
    count->Function = std::string(aggregate::Count);
    auto sum = std::make_shared<node::Aggregate>();
    sum->Name = "views_sum";
    sum->Function = std::string(aggregate::Sum);
    // The sum of a bigint column is returned as text, which keeps digits a JSON reader using
    // doubles would lose.
    sum->Of = s.views;
    auto grouped = Sel(s.movie, gql::ModeList, {F("year", s.year), F("_count", count), F("views_sum", sum)});
    grouped->Columns = {s.year};
    grouped->ShouldGroupBy = true;
    grouped->Having = On(count, Cmp(filter::CmpGt, Int(1)));
    // A direction cannot be a parameter in SQL, so the statement has two sort keys, each NULL for
    // every row unless its direction is the one given. The variable fills both $1 and $2. The
    // objects are built inside the grouped subquery, where the aggregates exist, and collected
    // outside it.
    grouped->OrderBy = std::vector<order::Order>{By(count, Var("dir", enum_::OrderDirectionEnum()))};
    cases.push_back({"aggregates grouped, having, ordered by a variable direction", grouped,
                     "SELECT coalesce(json_agg(j), '[]') FROM (SELECT json_build_object('year', \"year\", '_count', "
                     "COUNT(*)::int, 'views_sum', CAST((SUM(\"views\")) AS text)) AS j FROM \"public\".\"movie\" GROUP BY "
                     "\"year\" HAVING (COUNT(*)) > (1) ORDER BY (CASE WHEN  $1 ::text IS NOT DISTINCT FROM 'ASC' "
                     "THEN COUNT(*) END) ASC, (CASE WHEN  $2 ::text IS NOT DISTINCT FROM 'DESC' THEN "
                     "COUNT(*) END) DESC) AS x"});
  }
  {
    auto tiers = Sel(s.movie, gql::ModeList, {F("year", s.year)});
    // PostgreSQL has no equality for json, so DISTINCT needs the object as jsonb. The limit
    // applies after duplicates are removed: it counts different objects, not movies.
    tiers->Distinct = true;
    tiers->Limit = Int(3);
    cases.push_back({"distinct objects compare as jsonb", tiers,
                     "SELECT coalesce(json_agg(j), '[]') FROM (SELECT DISTINCT jsonb_build_object('year', \"year\") "
                     "AS j FROM \"public\".\"movie\" LIMIT 3) AS x"});
  }
  {
    auto movies = MoviesOf(s, {F("y", s.year)});
    // The nested limit needs its own subquery inside the list, separate from the root's LIMIT 1.
    // The root's subquery also carries id, which is not selected but is needed by the nested join.
    movies->Limit = Int(2);
    auto first = Sel(s.director, gql::ModeSingle, {F("name", s.director_name), F("movies", movies)});
    first->OrderBy = std::vector<order::Order>{By(s.director_name, Dir("ASC"))};
    first->Limit = Int(1);
    cases.push_back({"first row of an ordering, its nested list limited", first,
                     R"(SELECT json_build_object('name', "name", 'movies', (SELECT )"
                     R"(coalesce(json_agg(json_build_object('y', "_1_movie"."year")), '[]') FROM (SELECT "year" )"
                     R"(FROM "public"."movie" AS "_1_movie" WHERE ("_1_movie"."director_id") = )"
                     R"(("director"."id") LIMIT 2) AS "_1_movie")) FROM (SELECT "id", "name" FROM )"
                     R"("public"."director" ORDER BY "name" ASC LIMIT 1) AS "director")"});
  }
  // Compares whole texts and carries on after a mismatch, so one run shows each shape that
  // changed.
  for (const auto& c : cases) EXPECT_EQ(Root(*c.select), c.want) << c.name;
  // Past 50 pairs an object is built from several calls joined by ||,
  // which only jsonb has.
  auto wide = Sel(s.movie, gql::ModeSingle, {});
  // Fields f0 to f49 fill the first call with 50 pairs, and f50 is the single pair that forces a
  // second.
  for (int i = 0; i < 51; ++i) wide->Add(F(base::Sprintf("f%d", i), s.year));
  EXPECT_THAT(Root(*wide), testing::StartsWith("SELECT (jsonb_build_object('f0', \"year\""));
  EXPECT_THAT(Root(*wide), testing::HasSubstr("'f49', \"year\") || jsonb_build_object('f50', \"year\"))"));
}


// Aliases of nested reads stay within the 63 bytes PostgreSQL keeps and
// differ from every name above them, whatever the tables are called.
TEST(TableIDTest, ChildAliases) {
  TableID root{.name = "movie", .canOmit = true, .root = "movie"};
  // An alias is made of the nesting level and the table's name: review at level 1 becomes
  // _1_review, and a movie below it _2_movie.
  EXPECT_EQ(root.Child("review").name, "_1_review");
  EXPECT_EQ(root.Child("review").Child("movie").name, "_2_movie");
  const std::string long_name(63, 'x');
  // The name is cut to 40 bytes before the prefix is added, so a 63-byte name ends up as 43 bytes.
  EXPECT_EQ(root.Child(long_name).name, "_1_" + std::string(40, 'x'));
  // Cut before a character that does not fit whole (é is two bytes).
  EXPECT_EQ(root.Child(std::string(39, 'x') + "\xc3\xa9").name, "_1_" + std::string(39, 'x'));
  // A root table named like an alias keeps its name to itself.
  TableID odd{.name = "_1_review", .canOmit = true, .root = "_1_review"};
  // The usual _1_review would hide the root of that name, so an extra underscore is added. One
  // level down, _2_review clashes with nothing and stays as it is.
  EXPECT_EQ(odd.Child("review").name, "_1__review");
  EXPECT_EQ(odd.Child("review").Child("review").name, "_2_review");

  // Starts with the root's own name, so an alias equal to it counts as a repeat as well.
  std::set<std::string> seen{long_name};
  TableID t{.name = long_name, .canOmit = true, .root = long_name};
  // Twelve levels also cover two-digit level numbers, where the prefix is a byte longer. All names
  // are cut to the same 40 bytes, so the level number is what keeps them apart.
  for (int depth = 1; depth <= 12; ++depth) {
    t = t.Child(long_name);
    EXPECT_LE(t.name.size(), 63u) << t.name;
    EXPECT_TRUE(seen.insert(t.name).second) << t.name;
  }
}

// Equality needs its null case only when both sides can be null, and a
// value the operation guarantees needs no optional-variable branch: generic
// plans of such statements can use indexes.
TEST_F(ReadPlannerTest, GuaranteedValues) {
  auto id = Var("id", scalar::UUID());
  operation::Operation op;
  // This value is guaranteed by the variable's own non-null type, while the id is guaranteed by
  // the pre-check added next.
  op.VariableDefinitions.Entries.push_back({.Name = "year", .Type = scalar::Int(), .NonNull = true});
  op.PreChecks.push_back(
      std::make_shared<graph::Sequence>(graph::NodeList{std::make_shared<check::GQLNonNull>(id)}));
  const NonNullValues non_null(op);
  // Returns the text after " WHERE ", skipping its seven characters. The read has no ordering or
  // limit, so the condition runs to the end of the statement.
  auto where = [&](filter::FilterPtr f) {
    auto sel = Sel(s.movie, gql::ModeSingle, {F("title", s.title)});
    sel->Where = std::move(f);
    std::string sql = Root(*sel, &non_null);
    return sql.substr(sql.find(" WHERE ") + 7);
  };
  // A key whose value a pre-check requires.
  EXPECT_EQ(where(On(s.movie_id, Cmp(filter::CmpEq, id))), "(\"id\") = ( $1 ::uuid)");
  // A required variable on a nullable column.
  EXPECT_EQ(where(On(s.year, Cmp(filter::CmpEq, Var("year", scalar::Int())))), "(\"year\") = ( $1 ::integer)");
  // An optional one keeps both.
  EXPECT_EQ(where(On(s.year, Cmp(filter::CmpEq, Var("other", scalar::Int())))),
            "CASE WHEN ( $1 ::boolean) THEN ((((\"year\") = ( $2 ::integer)) OR ((\"year\") IS NULL AND ( $3 "
            "::integer) IS NULL))) ELSE (true) END");
  // Other comparisons keep their form.
  EXPECT_EQ(where(On(s.year, Cmp(filter::CmpNe, Var("year", scalar::Int())))),
            "(\"year\") IS DISTINCT FROM ( $1 ::integer)");
}

TEST_F(ReadPlannerTest, SetLists) {
  // A null `set` means the new value comes from transforms of the current one; an empty transform
  // list means a plain assignment.
  auto update = [](erm::ColumnPtr col, value::ValuePtr set, std::vector<data::TransformPtr> ts) {
    return std::make_shared<data::ColumnUpdate>(col, std::make_shared<data::Update>(std::move(set), std::move(ts)));
  };
  // Takes a callback so that each case sets just the duration parts it is about.
  auto duration = [](std::function<void(graphtime::DurationValue&)> fill) {
    auto d = std::make_shared<graphtime::DurationValue>();
    fill(*d);
    return d;
  };
  // A calendar step on a Timestamp: beyond the years 0001 to 9999 the
  // statement casts the refusal's text, so nothing is stored.
  auto guarded = [](const std::string& step) {
    // The inner select computes the step once as _v, so the range test and the result use the same
    // value. A NULL passes through. Otherwise a year outside 1 to 9999 leads to a cast that fails
    // with the marker text. Appending left(_v::text, 0) adds no characters but ties the text to
    // the row, so PostgreSQL cannot evaluate the cast early as a constant and fail for rows in
    // range.
    return "\"released\"= (SELECT CASE WHEN _v IS NULL OR extract(year FROM _v AT TIME ZONE 'UTC') BETWEEN 1 AND 9999 "
           "THEN _v ELSE ('calendar range refused:timestamp:released' || left(_v::text, 0))::timestamptz END FROM "
           "(SELECT (" + step + ")::timestamptz AS _v) AS _calendar)";
  };
  struct Case {
    std::string name;
    data::TableUpdate updates;
    std::string table;
    bool can_omit;
    std::string want;
  };
  // A NULL counts as 0 when incremented, and an absent variable assigns the column to itself,
  // leaving it unchanged. In the upsert the target is bare, as SET requires, while the current
  // value names its table, because a bare column would be ambiguous with the proposed row. List
  // transforms wrap one another in the order given: append a, prepend b, add c if it is not there
  // yet, remove d. NULL elements are stripped from the operands, and the ordinality keeps the
  // element order.
  std::vector<Case> cases = {
      {"inc by a literal", {update(s.year, nullptr, {std::make_shared<data::Inc>(Int(1))})}, "", false,
       "\"year\"= coalesce(\"year\", 0) + 1"},
      {"inc by an optional variable",
       {update(s.year, nullptr, {std::make_shared<data::Inc>(Var("n", scalar::Int()))})}, "", false,
       "\"year\"= CASE WHEN ( $1 ::boolean) THEN (coalesce(\"year\", 0) +  $2 ::integer) ELSE (\"year\") END"},
      {"upsert: bare target, qualified current value",
       {update(s.title, Var("t", scalar::String()), {}), update(s.year, Int(3), {})}, "movie", true,
       "\"title\"= CASE WHEN ( $1 ::boolean) THEN ( $2 ::text) ELSE (\"movie\".\"title\") END,\"year\"= 3"},
      {"milliseconds alone",
       {update(s.released, nullptr,
               {std::make_shared<data::Inc>(duration([](auto& d) { d.Millisecond = Int(1500); }))})},
       "", false, guarded("coalesce(\"released\",  $1 ::timestamptz) + make_interval(secs => (1500 / 1000::double precision))")},
      {"seconds and milliseconds, hours before days",
       {update(s.released, nullptr, {std::make_shared<data::Dec>(duration([](auto& d) {
                 // The parts are set with the day before the hour, but the text lists hours first.
                 // Seconds and milliseconds merge into one argument: 2 + 500 / 1000 = 2.5. The
                 // divisor is double precision because integer division would turn 500 / 1000 into
                 // 0.
                 d.Second = Int(2);
                 d.Millisecond = Int(500);
                 d.Day = Int(1);
                 d.Hour = Int(2);
               }))})},
       "", false,
       guarded("coalesce(\"released\",  $1 ::timestamptz) - make_interval(secs => (2 + 500 / 1000::double "
               "precision),hours => 2,days => 1)")},
      {"list transforms in order",
       {update(s.tags, nullptr,
               {std::make_shared<data::Append>(StrList({"a"})), std::make_shared<data::Prepend>(StrList({"b"})),
                std::make_shared<data::Add>(StrList({"c"})), std::make_shared<data::Remove>(StrList({"d"}))})},
       "", false,
       "\"tags\"= array(SELECT unnest FROM unnest(array_cat(array_cat(array_remove(ARRAY ['b'], NULL), "
       "array_cat(coalesce(\"tags\", ARRAY[]::text[]), array_remove(ARRAY ['a'], NULL))), array(SELECT unnest FROM "
       "unnest(array_remove(ARRAY ['c'], NULL)) WITH ORDINALITY GROUP BY unnest HAVING (array_position(array_cat("
       "array_remove(ARRAY ['b'], NULL), array_cat(coalesce(\"tags\", ARRAY[]::text[]), array_remove(ARRAY ['a'], "
       "NULL))), unnest) IS NULL) ORDER BY min(ordinality)))) WITH ORDINALITY WHERE array_position(array_remove(ARRAY "
       "['d'], NULL), unnest) IS NULL ORDER BY ordinality)"},
  };
  for (const auto& c : cases) {
    SQLPlanner state(nullptr, &Statements());
    ReadPlanner p(state);
    auto built = p.PlanTableUpdate(c.updates, c.table, c.can_omit).Build();
    // The text can be read only if the build succeeded, so a build error ends the test here, while
    // a mere difference in text lets the other cases run.
    ASSERT_TRUE(built.ok()) << c.name << ": " << built.error().Message();
    EXPECT_EQ(built->SQL, c.want) << c.name;
  }
}

// Checks where the tests for present variables go in a tree of conditions. An absent member must
// not affect its siblings, so it gives true beside other requirements and false beside
// alternatives. If all alternatives are absent, false would reject every row, so the root has its
// own test that gives true. In the two-variable case $1 is that root test, $2 and $4 say whether
// `a` and `b` are present, and $3 and $5 are their values.
TEST_F(ReadPlannerTest, BranchTrees) {
  SQLPlanner state(nullptr, &Statements());
    ReadPlanner p(state);
  auto a = Var("a", scalar::Int());
  auto b = Var("b", scalar::Int());
  // The three filters share one planner, yet each text starts again at $1, because numbers are
  // given out per build. A build error is returned as text and shows up in the comparison.
  auto text = [&](filter::FilterPtr f) {
    auto built = p.PlanTableFilter(TableID{}, TableID{"movie", true}, f).Build();
    return built.ok() ? built->SQL : built.error().Message();
  };
  // A literal anywhere makes the member and its ancestors concrete: only the
  // optional member keeps its CASE.
  EXPECT_EQ(text(And({On(s.year, Cmp(filter::CmpGt, a)), On(s.year, Cmp(filter::CmpLt, Int(5)))})),
            "(CASE WHEN ( $1 ::boolean) THEN ((\"year\") > ( $2 ::integer)) ELSE (true) END AND (\"year\") < (5))");
  // Every member optional: each member and the root switch; an Or falls back
  // to false.
  EXPECT_EQ(text(Or({On(s.year, Cmp(filter::CmpGt, a)), On(s.year, Cmp(filter::CmpLt, b))})),
            "CASE WHEN ( $1 ::boolean) THEN ((CASE WHEN ( $2 ::boolean) THEN ((\"year\") > ( $3 ::integer)) ELSE (false) "
            "END OR CASE WHEN ( $4 ::boolean) THEN ((\"year\") < ( $5 ::integer)) ELSE (false) END)) ELSE (true) END");
  // A member equal to its non-root parent gets no CASE of its own.
  EXPECT_EQ(text(And({Or({And({On(s.year, Cmp(filter::CmpGt, a))}), On(s.year, Cmp(filter::CmpLt, Int(1)))})})),
            "((CASE WHEN ( $1 ::boolean) THEN (((\"year\") > ( $2 ::integer))) ELSE (false) END OR (\"year\") < (1)))");
}

// Each case takes a valid list of movies, changes one thing and expects planning to end in an
// error, not in a statement.
TEST_F(ReadPlannerTest, Messages) {
  struct Case {
    std::string name;
    std::function<void(node::Select&)> change;
    std::string want;
  };
  // An order list that is set but empty is refused, unlike one that was never set, which means no
  // ordering. The last case filters a to-many relation by IsNull, where Exist is required.
  std::vector<Case> cases = {
      {"count mode", [](node::Select& sel) { sel.SelectionSet->Mode = gql::ModeCount; }, "unexpected select gql.Mode 2"},
      {"embedded field",
       [](node::Select& sel) { sel.Add(F("embedded", std::make_shared<node::Embed>())); },
       "Selecting from embedded fields is not supported yet."},
      {"empty order list", [](node::Select& sel) { sel.OrderBy = std::vector<order::Order>{}; },
       "planOrderBy must specify > 0 orderings, got none."},
      {"invalid table", [](node::Select& sel) { sel.From = std::make_shared<erm::Table>(); }, "table is invalid"},
      {"direction", [&](node::Select& sel) { sel.OrderBy = std::vector<order::Order>{By(s.year, Dir("UP"))}; },
       "expect ASC or DESC, got UP"},
      {"to-many filter other than Exist",
       [&](node::Select& sel) { sel.Where = On(MoviesOf(s, {}), std::make_shared<filter::IsNull>(Bool(false))); },
       "only supported filter on repeated relation field"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the change modifies the tree in place.
    auto sel = Sel(s.movie, gql::ModeList, {F("year", s.year)});
    c.change(*sel);
    // Matches a part of the text, because Root puts "error: " in front and the message may say
    // more than the expected words.
    EXPECT_THAT(Root(*sel), testing::HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::plan
