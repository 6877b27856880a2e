// Planned reads run on PostgreSQL over known rows: each statement is
// prepared and run through the statement node, its JSON compared with
// hand-written expectations.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/plan/planner/planner.h"
#include "core/plan/planner/plannertest.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::plan {
namespace {

using namespace plannertest;  // NOLINT

// The tests build select trees by hand, plan them and run the resulting statements against four
// movies, two directors and their cast and reviews. The fixture class loads these rows into a
// scratch database before each test. Plan turns a tree into a statement template, Run executes a
// tree or a template with a set of variables, and ExpectJSON compares the answer. A template can
// be planned once and run with several variable sets. The four movies have different years, so
// many tests project the bare year and use it to tell which rows matched.
constexpr const char* kFixture = R"sql(
CREATE TABLE director (id uuid PRIMARY KEY, name text NOT NULL);
CREATE TABLE movie (id uuid PRIMARY KEY, title text, year integer, rating double precision, views bigint, tags text[],
  released timestamptz, director_id uuid REFERENCES director (id),
  search tsvector GENERATED ALWAYS AS (to_tsvector('english'::regconfig, COALESCE(title, ''::text))) STORED);
CREATE TABLE actor (id uuid PRIMARY KEY, name text NOT NULL);
CREATE TABLE movie_actor (movie_id uuid REFERENCES movie (id), actor_id uuid REFERENCES actor (id), role text,
  PRIMARY KEY (movie_id, actor_id));
CREATE TABLE review (id uuid PRIMARY KEY, movie_id uuid REFERENCES movie (id), stars integer);
INSERT INTO director VALUES ('00000000-0000-0000-0000-0000000000d1', 'Ann'), ('00000000-0000-0000-0000-0000000000d2', 'Bob');
INSERT INTO movie VALUES
  ('00000000-0000-0000-0000-000000000001', 'Up in the air', 2009, 8.5, 9007199254740993, '{a,b}',
   '2024-01-02T03:04:05.123456Z', '00000000-0000-0000-0000-0000000000d1'),
  ('00000000-0000-0000-0000-000000000002', '50% off', 1999, 6.5, 5, '{b}', NULL, '00000000-0000-0000-0000-0000000000d2'),
  ('00000000-0000-0000-0000-000000000003', 'it''s_a \ test; DROP TABLE movie; -- é', 2015, NULL, NULL, NULL, NULL, NULL),
  ('00000000-0000-0000-0000-000000000004', NULL, 2020, 7.0, 7, '{}', NULL, '00000000-0000-0000-0000-0000000000d1');
INSERT INTO actor VALUES ('00000000-0000-0000-0000-0000000000a1', 'Cy'), ('00000000-0000-0000-0000-0000000000a2', 'Di');
INSERT INTO movie_actor VALUES
  ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a1', 'lead'),
  ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a2', 'side'),
  ('00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-0000000000a1', 'cameo');
INSERT INTO review VALUES
  ('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-000000000001', 5),
  ('00000000-0000-0000-0000-0000000000f2', '00000000-0000-0000-0000-000000000001', 3),
  ('00000000-0000-0000-0000-0000000000f3', '00000000-0000-0000-0000-000000000002', 4);
)sql";

class ReadPlannerPgTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp, so literal::Init has been called before any tree is
  // planned.
  static void SetUpTestSuite() { literal::Init(); }
  // Creates a scratch database for each test and loads the fixture one statement at a time. A
  // failed ASSERT here is fatal, so the test body does not run on half-loaded tables.
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // Skipping returns from SetUp with db_ still null. GoogleTest then leaves out the test body,
    // so nothing below has to cope with a missing database.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
    std::string all = kFixture;
    size_t start = 0;
    // Cuts the text at each semicolon followed by a newline and moves past both characters. The
    // semicolons inside the 2015 title are followed by a space, so that INSERT stays whole. Text
    // after the last separator would never be run, so a statement added to the fixture must end
    // its line with a semicolon, and no statement may contain that pair inside it.
    for (size_t end; (end = all.find(";\n", start)) != std::string::npos; start = end + 2) {
      std::string stmt = all.substr(start, end - start);
      if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
      auto r = db_->ExecContext({}, stmt, {});
      ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().Message();
    }
  }

  // The statement of a root read.
  plansql::Template Plan(const node::Select& select) {
    // Each call gets its own planner state, so nothing collected for one read carries over to the
    // next.
    SQLPlanner state(nullptr, &Statements());
    ReadPlanner p(state);
    TableID t = p.TableIDOf(*select.From);
    // PlanSelect is evaluated first, as the argument of WithCTEs, which can then put the views
    // used by the body in front of it. The empty TableID stands for the missing outer read of a
    // root.
    auto built = p.WithCTEs(p.PlanSelect(TableID{}, t, select)).Build();
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    // After a failed build the test is already marked as failed and goes on with an empty
    // template.
    EXPECT_TRUE(built.ok()) << built.error().Message();
    return built.ok() ? *built : plansql::Template("", {});
  }

  // The statement's JSON (as text) run with `vars`; "error: …" on failure.
  std::string Run(const plansql::Template& stmt, base::Object vars = {}) {
    engineenv::Builder b;
    b.DB = db_;
    // One context carries both the variables and the environment holding the database, and it
    // serves preparing as well as running.
    request::Context ctx = graphenv::With(valuetest::WithVariables(std::move(vars)), b.Build());
    auto q = graphsql::Prepare(ctx, *db_, stmt);
    if (!q.ok()) return "error: " + q.error().Message();
    graph::RunResult r = (*q)->Run(ctx);
    if (!r.ok()) return "error: " + r.error().Message();
    auto text = base::ToJSON(*r);
    return text.ok() ? *text : "error: " + text.error().Message();
  }
  // Plans again on every call. Tests that check one statement under several variable sets call
  // Plan once and use the other overload.
  std::string Run(const node::Select& select, base::Object vars = {}) { return Run(Plan(select), std::move(vars)); }

  // Compares JSON by value (object keys unordered, 1 equals 1.0).
  static void ExpectJSON(const std::string& got, const std::string& want, const std::string& what = "") {
    // An error text is not JSON and would make the parser throw, so it is reported as a failure
    // with the case name instead. A JSON string begins with a quote, so it cannot be mistaken for
    // an error.
    if (got.rfind("error: ", 0) == 0) {
      ADD_FAILURE() << what << ": " << got;
      return;
    }
    // Arrays still compare element by element, so row order is part of what is checked.
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(want)) << what << "\n got: " << got;
  }

  Schema s;
  std::unique_ptr<testutil::ScratchDB> scratch_;
  // Declared after scratch_ and therefore destroyed before it, so the handle goes before the
  // scratch database whose pool it was given.
  std::shared_ptr<engineenv::DB> db_;
};

// Builds the variables of a run. A variable left out of the list is absent, which is not the same
// as one listed with an empty base::Value: that one is present and null, and filters treat the two
// differently.
base::Object Vars(std::initializer_list<std::pair<std::string, base::Value>> kv) {
  base::Object o;
  for (const auto& [k, v] : kv) o.Set(k, v);
  return o;
}

TEST_F(ReadPlannerPgTest, ListsWithRelationsOrderLimitOffset) {
  auto movies = Sel(s.movie, gql::ModeList,
                    {F("year", s.year), F("director", DirectorOf(s, {F("name", s.director_name)}))});
  // By descending year the rows are 2020, 2015, 2009, 1999. The offset drops 2020 and the limit
  // keeps the next two. The 2015 movie has a NULL director_id, so its to-one object is null while
  // the row itself stays.
  movies->OrderBy = std::vector<order::Order>{By(s.year, Dir("DESC"))};
  movies->Limit = Int(2);
  movies->Offset = Int(1);
  ExpectJSON(Run(*movies), R"([{"year": 2015, "director": null}, {"year": 2009, "director": {"name": "Ann"}}])");

  // director -> movies (to-many, empty list for none), three levels deep
  // through the join table.
  auto actors = Sel(s.movie_actor, gql::ModeList,
                    {F("role", s.role), F("actor", [&] {
                       auto a = Sel(s.actor, gql::ModeSingle, {F("name", s.actor_name)});
                       // The first column belongs to the nested read, here actor, and the second
                       // to the row above it, here movie_actor.
                       a->Where = Join(s.actor_id, s.ma_actor);
                       return a;
                     }())});
  // Ties each cast row to the movie it is nested in, so the 2020 movie, which has no cast rows,
  // gets an empty list.
  actors->Where = Join(s.ma_movie, s.movie_id);
  actors->OrderBy = std::vector<order::Order>{By(s.role, Dir("ASC"))};
  auto movies_of = MoviesOf(s, {F("year", s.year), F("cast", actors)});
  movies_of->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  auto directors = Sel(s.director, gql::ModeList, {F("name", s.director_name), F("movies", movies_of)});
  // Ann comes before Bob. The 2015 movie shows up nowhere in this result, since movies are reached
  // through their director and it has none.
  directors->OrderBy = std::vector<order::Order>{By(s.director_name, Dir("ASC"))};
  ExpectJSON(Run(*directors), R"([
    {"name": "Ann", "movies": [
      {"year": 2009, "cast": [{"role": "lead", "actor": {"name": "Cy"}}, {"role": "side", "actor": {"name": "Di"}}]},
      {"year": 2020, "cast": []}]},
    {"name": "Bob", "movies": [{"year": 1999, "cast": [{"role": "cameo", "actor": {"name": "Cy"}}]}]}])");

  // The first row of an ordering, its nested list ordered and limited: each
  // built from the rows kept.
  auto movies_by_year = MoviesOf(s, {F("y", s.year)});
  // Ann directed the movies of 2009 and 2020. Descending order with a limit of one keeps 2020,
  // which shows that the limit is applied after the ordering inside the nested list.
  movies_by_year->OrderBy = std::vector<order::Order>{By(s.year, Dir("DESC"))};
  movies_by_year->Limit = Int(1);
  auto first = Sel(s.director, gql::ModeSingle, {F("name", s.director_name), F("latest", movies_by_year)});
  first->OrderBy = std::vector<order::Order>{By(s.director_name, Dir("ASC"))};
  first->Limit = Int(1);
  ExpectJSON(Run(*first), R"({"name": "Ann", "latest": [{"y": 2020}]})");

  // Nothing matches: [] for a list, null for a single read.
  auto none = Sel(s.movie, gql::ModeList, {F("year", s.year)});
  // The latest year in the fixture is 2020, so no row passes.
  none->Where = On(s.year, Cmp(filter::CmpGt, Int(3000)));
  ExpectJSON(Run(*none), "[]");
  auto one = Sel(s.movie, gql::ModeSingle, {F("year", s.year)});
  one->Where = On(s.year, Cmp(filter::CmpGt, Int(3000)));
  EXPECT_EQ(Run(*one), "null");
  // Ordering and limiting make the planner read the row from a subquery, a different statement
  // shape, and no row must still give null.
  one->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  one->Limit = Int(1);
  EXPECT_EQ(Run(*one), "null");
}

TEST_F(ReadPlannerPgTest, SingleReadsByKey) {
  // The id comes back without dashes. The views value is 2^53 + 1, which a double would round to
  // 9007199254740992, so it is returned as a string. The timestamp must keep its microseconds.
  auto by_id = Sel(s.movie, gql::ModeSingle,
                   {F("id", s.movie_id), F("views", s.views), F("released", s.released), F("tags", s.tags)});
  by_id->Where = On(s.movie_id, Cmp(filter::CmpEq, Var("id", scalar::UUID())));
  ExpectJSON(Run(*by_id, Vars({{"id", base::Value("00000000-0000-0000-0000-000000000001")}})),
             R"({"id": "00000000000000000000000000000001", "views": "9007199254740993",
                 "released": "2024-01-02T03:04:05.123456Z", "tags": ["a", "b"]})");
  auto by_pair = Sel(s.movie_actor, gql::ModeSingle, {F("role", s.role)});
  // Both halves of the key are needed: movie 1 has two cast rows, and actor a2 selects the one
  // with the role "side".
  by_pair->Where = And({On(s.ma_movie, Cmp(filter::CmpEq, Var("m", scalar::UUID()))),
                        On(s.ma_actor, Cmp(filter::CmpEq, Var("a", scalar::UUID())))});
  ExpectJSON(Run(*by_pair, Vars({{"m", base::Value("00000000-0000-0000-0000-000000000001")},
                                 {"a", base::Value("00000000-0000-0000-0000-0000000000a2")}})),
             R"({"role": "side"})");
}

TEST_F(ReadPlannerPgTest, OptionalVariablesPresentAndAbsent) {
  // One unaliased field projects bare values.
  auto movies = Sel(s.movie, gql::ModeList, {F("", s.year)});
  movies->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  // Reads as: year above `after`, and either the title contains `word` or the rating is at least
  // `min`. Each of the three variables may be missing.
  movies->Where = And({On(s.year, Cmp(filter::CmpGt, Var("after", scalar::Int()))),
                       Or({On(s.title, Pattern(filter::StringContains, Var("word", scalar::String()))),
                           On(s.rating, Cmp(filter::CmpGe, Var("min", scalar::Float())))})});
  // One template serves the four runs below, so the presence of a variable is decided when the
  // statement runs and not when it is planned.
  plansql::Template stmt = Plan(*movies);
  ExpectJSON(Run(stmt), "[1999, 2009, 2015, 2020]", "all absent");
  ExpectJSON(Run(stmt, Vars({{"after", base::Value(2000)}})), "[2009, 2015, 2020]", "after only");
  // With `min` absent its branch must count as false. Were it true, the whole alternative would
  // hold and all four movies would come back.
  ExpectJSON(Run(stmt, Vars({{"word", base::Value("air")}})), "[2009]", "word only");
  // "off" matches the 1999 title and 8.0 lets in the 2009 movie, rated 8.5. The unrated 2015 movie
  // matches neither branch.
  ExpectJSON(Run(stmt, Vars({{"word", base::Value("off")}, {"min", base::Value(8.0)}})), "[1999, 2009]", "or");
}


TEST_F(ReadPlannerPgTest, ColumnFiltersWithHostileValues) {
  // Must equal the 2015 title byte for byte: the doubled quote in the SQL is one quote here, the
  // escaped backslash is one backslash, and the last two bytes are é in UTF-8.
  const std::string hostile = "it's_a \\ test; DROP TABLE movie; -- \xc3\xa9";
  // Wraps strings into one list value for the cases whose variable has the list type below.
  auto strs = [](std::vector<std::string> v) {
    base::List l;
    for (auto& x : v) l.push_back(base::Value(x));
    return base::Value(std::move(l));
  };
  auto text_list = std::make_shared<value::List>(scalar::String());
  // One filter with its variables and the years expected in ascending order; the name labels a
  // failure.
  struct Case {
    std::string name;
    filter::FilterPtr where;
    base::Object vars;
    std::string want;
  };
  auto v = [](std::string n, base::Value x) { return Vars({{n, std::move(x)}}); };
  // The NULL columns decide many results. Equality with null finds the untitled 2020 movie, and
  // "not equal" keeps it, since NULL counts as different from "50% off". Not-in drops it, as a
  // NULL title makes the test NULL, and ordering against null matches nothing. Excluding tag "a"
  // keeps the empty list of 2020 but not the NULL list of 2015. In contains and startsWith, % and
  // _ are plain characters: "%" finds just "50% off" and "5_" finds nothing. In like, % stays a
  // wildcard. An empty conjunction is true and an empty disjunction false.
  std::vector<Case> cases = {
      {"eq hostile", On(s.title, Cmp(filter::CmpEq, Var("x", scalar::String()))), v("x", base::Value(hostile)), "[2015]"},
      {"eq null", On(s.title, Cmp(filter::CmpEq, Var("x", scalar::String()))), v("x", base::Value()), "[2020]"},
      {"ne null", On(s.title, Cmp(filter::CmpNe, Var("x", scalar::String()))), v("x", base::Value()), "[1999, 2009, 2015]"},
      {"ne value", On(s.title, Cmp(filter::CmpNe, Str("50% off"))), {}, "[2009, 2015, 2020]"},
      {"lt", On(s.year, Cmp(filter::CmpLt, Int(2009))), {}, "[1999]"},
      {"le", On(s.year, Cmp(filter::CmpLe, Var("x", scalar::Int()))), v("x", base::Value(2009)), "[1999, 2009]"},
      {"gt", On(s.year, Cmp(filter::CmpGt, Int(2009))), {}, "[2015, 2020]"},
      {"ge", On(s.rating, Cmp(filter::CmpGe, Var("x", scalar::Float()))), v("x", base::Value(7.0)), "[2009, 2020]"},
      {"lt null", On(s.year, Cmp(filter::CmpLt, Var("x", scalar::Int()))), v("x", base::Value()), "[]"},
      {"in", On(s.title, std::make_shared<filter::In>(Var("x", text_list))), v("x", strs({"50% off", hostile})),
       "[1999, 2015]"},
      {"nin", On(s.title, std::make_shared<filter::NotIn>(StrList({"50% off"}))), {}, "[2009, 2015]"},
      {"includes", On(s.tags, std::make_shared<filter::Includes>(Var("x", text_list))), v("x", strs({"b"})),
       "[1999, 2009]"},
      {"excludes", On(s.tags, std::make_shared<filter::Excludes>(StrList({"a"}))), {}, "[1999, 2020]"},
      {"is null", On(s.rating, std::make_shared<filter::IsNull>(Bool(true))), {}, "[2015]"},
      {"is not null", On(s.rating, std::make_shared<filter::IsNull>(Var("x", scalar::Boolean()))),
       v("x", base::Value(false)), "[1999, 2009, 2020]"},
      {"like", On(s.title, Pattern(filter::StringLike, Var("x", scalar::String()))), v("x", base::Value("%off")),
       "[1999]"},
      {"regex", On(s.title, Pattern(filter::StringRegex, Str("^Up"))), {}, "[2009]"},
      {"ilike", On(s.title, Pattern(filter::StringCaseInsensitiveLike, Str("up%"))), {}, "[2009]"},
      {"iregex", On(s.title, Pattern(filter::StringCaseInsensitiveRegex, Var("x", scalar::String()))),
       v("x", base::Value("^UP")), "[2009]"},
      {"contains %", On(s.title, Pattern(filter::StringContains, Var("x", scalar::String()))), v("x", base::Value("%")),
       "[1999]"},
      {"contains _", On(s.title, Pattern(filter::StringContains, Var("x", scalar::String()))), v("x", base::Value("_")),
       "[2015]"},
      {"contains backslash", On(s.title, Pattern(filter::StringContains, Var("x", scalar::String()))),
       v("x", base::Value("\\")), "[2015]"},
      {"contains hostile", On(s.title, Pattern(filter::StringContains, Var("x", scalar::String()))),
       v("x", base::Value("'; DROP")), "[]"},
      {"contains hostile literal", On(s.title, Pattern(filter::StringContains, Str("s_a \\ test; DROP"))), {}, "[2015]"},
      {"startsWith", On(s.title, Pattern(filter::StringStartsWith, Var("x", scalar::String()))),
       v("x", base::Value("50%")), "[1999]"},
      {"startsWith wildcard is literal", On(s.title, Pattern(filter::StringStartsWith, Var("x", scalar::String()))),
       v("x", base::Value("5_")), "[]"},
      {"endsWith unicode", On(s.title, Pattern(filter::StringEndsWith, Var("x", scalar::String()))),
       v("x", base::Value("-- \xc3\xa9")), "[2015]"},
      {"not", std::make_shared<filter::Not>(On(s.year, Cmp(filter::CmpEq, Int(1999)))), {}, "[2009, 2015, 2020]"},
      {"empty and", And({}), {}, "[1999, 2009, 2015, 2020]"},
      {"and of absent conditions", And({nullptr, nullptr}), {}, "[1999, 2009, 2015, 2020]"},
      {"empty or", Or({}), {}, "[]"},
  };
  for (auto& c : cases) {
    auto movies = Sel(s.movie, gql::ModeList, {F("", s.year)});
    movies->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
    movies->Where = c.where;
    plansql::Template stmt = Plan(*movies);
    for (const auto& [k, val] : c.vars) {
      // String variables must travel as parameters and not appear in the statement text. Values of
      // up to three characters, such as "%" or "50%", are left out because they could occur there
      // by chance. Lists and nulls are not strings and are passed over too.
      if (val.is_string() && val.string_value().size() > 3) {
        EXPECT_EQ(stmt.SQL.find(val.string_value()), std::string::npos) << c.name << ": " << stmt.SQL;
      }
    }
    ExpectJSON(Run(stmt, c.vars), c.want, c.name);
  }
}

TEST_F(ReadPlannerPgTest, RelationFiltersAggregatesAndOrderingThroughRelations) {
  // Movies whose director is Ann (exists), and movies with more than one
  // review (counted to-many).
  auto by_director = Sel(s.movie, gql::ModeList, {F("", s.year)});
  by_director->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  // The IsNull(false) part requires that a director row exists, and the second part compares its
  // name.
  by_director->Where = On(DirectorOf(s, {}), And({std::make_shared<filter::IsNull>(Bool(false)),
                                                   On(s.director_name, Cmp(filter::CmpEq, Var("n", scalar::String())))}));
  // Ann directed the movies of 2009 and 2020. In the run without a name even the 2015 movie
  // returns, though it has no director, so the existence part drops out along with the comparison.
  ExpectJSON(Run(*by_director, Vars({{"n", base::Value("Ann")}})), "[2009, 2020]");
  // The relation condition rests only on the optional name: without it the
  // whole condition drops out, as any other filter on an absent variable.
  ExpectJSON(Run(*by_director), "[1999, 2009, 2015, 2020]", "absent name");

  auto reviews = Sel(s.review, gql::ModeList, {});
  reviews->Where = Join(s.review_movie, s.movie_id);
  auto reviewed = Sel(s.movie, gql::ModeList, {F("", s.year)});
  // The inner filter picks the reviews to count, those with at least 3 stars, and the comparison
  // applies to their number. The 2009 movie has two, rated 5 and 3, and 1999 has one, so just 2009
  // exceeds 1. The cast is there because the argument is a Cmp, while the helper returns a general
  // filter pointer.
  reviewed->Where = On(reviews, std::make_shared<filter::Exist>(
                                    std::static_pointer_cast<const filter::Cmp>(Cmp(filter::CmpGt, Int(1))),
                                    On(s.stars, Cmp(filter::CmpGe, Int(3)))));
  ExpectJSON(Run(*reviewed), "[2009]");

  // Ordering through two to-one relations (movie_actor -> movie -> director)
  // and by an aggregate, with a variable direction.
  auto movie_of = Sel(s.movie, gql::ModeSingle, {});
  movie_of->Where = Join(s.movie_id, s.ma_movie);
  auto director_of = DirectorOf(s, {});
  auto cast = Sel(s.movie_actor, gql::ModeList, {F("", s.role)});
  // The relations are listed from the one that holds the ordering column outwards to the root:
  // director first, then movie. The role breaks ties, since "lead" and "side" belong to the same
  // movie.
  cast->OrderBy = std::vector<order::Order>{By(s.director_name, Var("d", enum_::OrderDirectionEnum()), {director_of, movie_of}),
                                            By(s.role, Dir("ASC"))};
  plansql::Template stmt = Plan(*cast);
  // Bob's movie sorts first when descending, so "cameo" leads; ascending puts Ann's two roles in
  // front.
  ExpectJSON(Run(stmt, Vars({{"d", base::Value("DESC")}})), R"(["cameo", "lead", "side"])");
  ExpectJSON(Run(stmt, Vars({{"d", base::Value("ASC")}})), R"(["lead", "side", "cameo"])");
  // Without a direction the director's name has no effect and the role alone orders the rows. The
  // result equals the descending one because "cameo" is also first alphabetically.
  ExpectJSON(Run(stmt), R"(["cameo", "lead", "side"])", "no direction");
  EXPECT_TRUE(movie_of->SelectionSet->Fields.empty()) << "planning changed the tree";

  auto count = std::make_shared<node::Aggregate>();
  // With no `Of` column set, the function counts rows; avg below names the column it works on.
  count->Function = std::string(aggregate::Count);
  auto avg = std::make_shared<node::Aggregate>();
  avg->Function = std::string(aggregate::Avg);
  avg->Of = s.stars;
  auto per_movie = Sel(s.review, gql::ModeList, {F("movieId", s.review_movie), F("n", count), F("avg", avg)});
  // The grouping column is also the one selected as movieId, so each group gives one object.
  // Movies without reviews form no group and do not appear.
  per_movie->Columns = {s.review_movie};
  per_movie->ShouldGroupBy = true;
  per_movie->OrderBy = std::vector<order::Order>{By(count, Dir("DESC"))};
  // Movie 1 has (5 + 3) / 2 = 4 over two reviews, and movie 2 has a single 4. The averages are
  // equal, so the descending count is what orders them.
  ExpectJSON(Run(*per_movie), R"([{"movieId": "00000000000000000000000000000001", "n": 2, "avg": 4},
                                  {"movieId": "00000000000000000000000000000002", "n": 1, "avg": 4}])");

  // Aggregates in nested to-many rows: grouping columns qualified with the
  // alias.
  auto stars_max = std::make_shared<node::Aggregate>();
  stars_max->Function = std::string(aggregate::Max);
  stars_max->Of = s.stars;
  auto nested = Sel(s.review, gql::ModeList, {F("stars", s.stars), F("max", stars_max)});
  nested->Where = Join(s.review_movie, s.movie_id);
  // Grouping by the star value puts equal ratings together, so the maximum of each group is that
  // rating itself.
  nested->Columns = {s.stars};
  nested->ShouldGroupBy = true;
  nested->OrderBy = std::vector<order::Order>{By(s.stars, Dir("ASC"))};
  auto with_reviews = Sel(s.movie, gql::ModeList, {F("year", s.year), F("reviews", nested)});
  with_reviews->Where = On(s.year, std::make_shared<filter::In>(std::make_shared<valueliteral::List>(
                                       std::vector<value::ValuePtr>{Int(1999), Int(2009)},
                                       std::make_shared<value::List>(scalar::Int()))));
  with_reviews->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  // The reviews of the 2009 movie were inserted as 5, then 3, so the order 3, 5 comes from the
  // nested ordering.
  ExpectJSON(Run(*with_reviews), R"([{"year": 1999, "reviews": [{"stars": 4, "max": 4}]},
    {"year": 2009, "reviews": [{"stars": 3, "max": 3}, {"stars": 5, "max": 5}]}])");
}

TEST_F(ReadPlannerPgTest, FullTextSearchWithThresholdAndRank) {
  // The same search node serves the filter, the ordering and the metadata field, so all three
  // refer to one query on one column.
  auto search = std::make_shared<search::FullTextSearch>(Var("q", scalar::String()), "search", "english",
                                                         std::make_shared<enum_::QueryFormat>("QUERY"));
  auto meta = std::make_shared<node::Metadata>();
  meta->Add(F("relevance", search));
  auto found = Sel(s.movie, gql::ModeList, {F("year", s.year), F("_metadata", meta)});
  found->Where = std::make_shared<filter::FullTextSearchFilter>(search, std::make_shared<literal::Float>(0.01));
  found->OrderBy = std::vector<order::Order>{By(search, Dir("DESC"))};
  std::string got = Run(*found, Vars({{"q", base::Value("air OR test")}}));
  // Stops before the parse, which would throw on an error text.
  ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
  auto json = nlohmann::json::parse(got);
  // "air" matches the 2009 title and "test" the 2015 one. Which of them ranks higher is not
  // checked, just that the first has a positive relevance.
  ASSERT_EQ(json.size(), 2u) << got;
  EXPECT_GT(json[0]["_metadata"]["relevance"].get<double>(), 0.0);

  // Each query format, with the default threshold 0.
  for (const std::string format : {"QUERY", "PLAIN", "PHRASE", "ADVANCED"}) {
    auto fts = std::make_shared<search::FullTextSearch>(Str("air"), "search", "english",
                                                        std::make_shared<enum_::QueryFormat>(format));
    auto hits = Sel(s.movie, gql::ModeList, {F("", s.year)});
    hits->Where = std::make_shared<filter::FullTextSearchFilter>(fts, std::make_shared<literal::Float>(0));
    // The single word "air" means the same in the four formats, so each must find the one title
    // that contains it.
    ExpectJSON(Run(*hits), "[2009]", format);
  }

  auto undefined = std::make_shared<search::FullTextSearch>(Str("x"), "search", "english",
                                                            std::make_shared<enum_::QueryFormat>("QUERY_FORMAT_UNDEFINED"));
  auto bad = Sel(s.movie, gql::ModeList, {F("year", s.year)});
  bad->Where = std::make_shared<filter::FullTextSearchFilter>(undefined, Int(0));
  // Planned by hand because the fixture's Plan would record the expected build error as a test
  // failure.
  SQLPlanner state(nullptr, &Statements());
    ReadPlanner p(state);
  auto built = p.PlanSelect(TableID{}, p.TableIDOf(*bad->From), *bad).Build();
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().Message().find("QueryFormatUndefined is not a valid QueryFormat"), std::string::npos);
}

TEST_F(ReadPlannerPgTest, SixtyFieldsInOneObject) {
  auto wide = Sel(s.movie, gql::ModeSingle, {});
  // Sixty pairs would need 120 arguments, more than the 100 PostgreSQL allows in one call by
  // default, so the object has to be put together from several calls.
  for (int i = 0; i < 60; ++i) wide->Add(F(base::Sprintf("f%d", i), s.year));
  wide->Where = On(s.year, Cmp(filter::CmpEq, Int(1999)));
  std::string got = Run(*wide);
  ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
  auto json = nlohmann::json::parse(got);
  EXPECT_EQ(json.size(), 60u);
  // The last field comes from the second of the joined parts, so this fails if that part is lost.
  EXPECT_EQ(json["f59"], 1999);
}

}  // namespace
}  // namespace tessaro::plan
