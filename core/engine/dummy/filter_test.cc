/*
 * Checks how condition trees become predicates over stored rows and which field values a read may
 * pin. Small builders wrap the filter nodes, and Matching and Pins pass the trees to ToFilterFunc,
 * then turn the outcome or the build error into one string for the cases to compare. Matching
 * builds each filter twice, without and with pins, so its cases also check that asking for pins
 * does not change the rows kept. Build errors come back in that string, while problems met on
 * single rows go to the reporter of Reported, which the tests inspect separately.
 */
#include <gtest/gtest.h>

#include "core/engine/dummy/dummytest.h"

namespace tessaro::dummy {
namespace {

using namespace test;
using filter::FilterPtr;

const auto kN = Col("n", valuetest::Int());
const auto kS = Col("s", valuetest::String());
const auto kL = Col("l", valuetest::NoSQL());

FilterPtr On(const erm::ColumnPtr& c, FilterPtr f) { return filter::Field::Make(c, std::move(f)); }
FilterPtr Cmp(std::string_view kind, value::ValuePtr v) { return std::make_shared<filter::Cmp>(std::string(kind), std::move(v)); }
FilterPtr Not(FilterPtr f) { return std::make_shared<filter::Not>(std::move(f)); }
FilterPtr And(std::vector<FilterPtr> fs) { return std::make_shared<filter::And>(std::move(fs)); }
FilterPtr Or(std::vector<FilterPtr> fs) { return std::make_shared<filter::Or>(std::move(fs)); }
value::ValuePtr Int(int32_t v) { return Lit(base::Value(v), valuetest::Int()); }
// A literal that is present and null, unlike Missing(), whose condition drops out: `=` with this
// one keeps row 2 alone, `=` with Missing() keeps all four rows.
value::ValuePtr Null() { return Lit(base::Value(), valuetest::Int()); }
// The text may also be `null`, which gives a null operand and not an empty list; a pin case uses
// that to get a build error.
value::ValuePtr List(std::string_view json) { return Lit(JSON(json), std::make_shared<value::List>(valuetest::Int())); }
// Serves In, NotIn, Includes and Excludes, which can each be made from one list value. Repeated
// operands ask for nothing more in the list cases: includes [2,2] keeps row 1 with [1,2] as well
// as row 4 with [2,3,3]. An empty operand still leaves out row 3, which has no list at all.
template <class K>
FilterPtr ListF(std::string_view json) {
  return std::make_shared<K>(List(json));
}
// The text comes as a std::string with its own length, so a case can pass a single NUL byte, where
// a C string would end before it.
FilterPtr Pattern(std::string_view kind, std::string p) {
  return std::make_shared<filter::StringPattern>(std::string(kind), Lit(base::Value(p), valuetest::String()));
}

// Starts with the "error: " that Matching puts before a build error, so it compares with the whole
// returned string.
const std::string kNeedsPostgres =
    "error: pattern filters (like, regex) need PostgreSQL: the in-memory database does not evaluate them; use "
    "contains, startsWith or endsWith, or connect the service to PostgreSQL";
// Expected from the build, so one operand holding NUL fails the whole filter, whatever the rows
// contain.
const std::string kNul = "error: invalid byte sequence for encoding \"UTF8\": 0x00";

// Row 2 has an explicit null in n and an empty list in l, while row 3 lacks s and l entirely, so
// the cases can tell null, empty and absent apart. The percent sign in row 1 separates literal
// text from a wildcard: contains "a%b" must not find the "axxb" of row 2.
const std::vector<std::string_view> kRows = {
    R"({"id":1,"n":1,"s":"xa%by","l":[1,2]})",
    R"({"id":2,"n":null,"s":"axxby","l":[]})",
    R"({"id":3,"n":3})",
    R"({"id":4,"n":2,"s":"A","l":[2,3,3]})",
};

// The ids of the rows the filter keeps, or the build error; the predicate
// built for a read (with its pins) must keep the same rows.
std::string Matching(const request::Context& ctx, const FilterPtr& f,
                     const std::vector<std::string_view>& rows = kRows) {
  auto run = [&](store::Pinned* pinned) -> std::string {
    // Problems are counted once, for the plain predicate.
    request::Context c = pinned == nullptr ? ctx : WithReporter(ctx, [](std::vector<ev::ErrorOption>) {});
    base::Result<store::FilterFunc> fn = ToFilterFunc(c, f, pinned);
    if (!fn.ok()) return "error: " + fn.error().Message();
    // Each id is followed by a space, so rows 1 and 4 read "1 4 " and no match reads as the empty
    // string.
    std::string out;
    for (std::string_view j : rows) {
      store::Row row = Row(j);
      if ((*fn)(row)) out += base::Sprintf("%v ", store::FieldOf(row, "id"));
    }
    return out;
  };
  store::Pinned pinned;
  std::string plain = run(nullptr);
  std::string read = run(&pinned);
  // A difference between the two runs is returned as a text holding both, which equals no expected
  // value and shows in the failure which run kept what.
  return plain == read ? plain : "plain: " + plain + ", with pins: " + read;
}

// The values a read's filter pins, "field=value " each, or the build error.
std::string Pins(const request::Context& ctx, const FilterPtr& f) {
  store::Pinned pinned;
  base::Result<store::FilterFunc> fn = ToFilterFunc(ctx, f, &pinned);
  // After a failed build the pins are not looked at, so a case gets either the error or the pins,
  // never a mixture.
  if (!fn.ok()) return "error: " + fn.error().Message();
  std::string out;
  for (const auto& [field, v] : pinned) out += base::Sprintf("%s=%v ", field, v);
  return out;
}

// The cases fix how null and absent operands behave. A condition on a missing variable disappears,
// also under Not, and a connective left without members keeps every row, even Or. Not flips a
// finished yes or no: In [1] is false for the null of row 2, so its negation keeps rows 2, 3 and
// 4, whereas NotIn [] leaves row 2 out. Ordering against null holds for no row, while = and !=
// treat null as a value like others.
TEST(InMemoryFilterTest, Kinds) {
  struct Case {
    std::string name;
    FilterPtr f;
    std::string want;
  } cases[] = {
      {"no filter", nullptr, "1 2 3 4 "},
      {"empty and", And({}), "1 2 3 4 "},
      {"empty or", Or({}), "1 2 3 4 "},
      {"members that all drop out", Or({On(kN, Cmp("=", Missing())), And({})}), "1 2 3 4 "},
      {"missing variable", On(kN, Cmp("=", Missing())), "1 2 3 4 "},
      {"not of a missing variable", Not(On(kN, Cmp("=", Missing()))), "1 2 3 4 "},
      {"missing member of and", And({On(kN, Cmp("=", Missing())), On(kN, Cmp(">", Int(1)))}), "3 4 "},
      {"eq", On(kN, Cmp("=", Int(1))), "1 "},
      {"eq null", On(kN, Cmp("=", Null())), "2 "},
      {"ne keeps null", On(kN, Cmp("!=", Int(1))), "2 3 4 "},
      {"Int64 1 is not Int 1", On(kN, Cmp("=", Lit(base::Value(int64_t{1}), valuetest::Int64()))), ""},
      {"lt", On(kN, Cmp("<", Int(3))), "1 4 "},
      {"ge", On(kN, Cmp(">=", Int(2))), "3 4 "},
      {"le against null holds for nothing", On(kN, Cmp("<=", Null())), ""},
      {"gt against null holds for nothing", On(kN, Cmp(">", Null())), ""},
      {"is null", On(kN, std::make_shared<filter::IsNull>(Lit(base::Value(true)))), "2 "},
      {"is not null", On(kN, std::make_shared<filter::IsNull>(Lit(base::Value(false)))), "1 3 4 "},
      {"in", On(kN, ListF<filter::In>("[1,3]")), "1 3 "},
      {"in empty", On(kN, ListF<filter::In>("[]")), ""},
      {"nin empty", On(kN, ListF<filter::NotIn>("[]")), "1 3 4 "},
      {"not in keeps null", Not(On(kN, ListF<filter::In>("[1]"))), "2 3 4 "},
      {"in null list", On(kN, std::make_shared<filter::In>(Lit(base::Value()))), "error: is null"},
      {"includes", On(kL, ListF<filter::Includes>("[2,2]")), "1 4 "},
      {"includes empty", On(kL, ListF<filter::Includes>("[]")), "1 2 4 "},
      {"excludes", On(kL, ListF<filter::Excludes>("[1,9]")), "2 4 "},
      {"contains is literal", On(kS, Pattern("contains", "a%b")), "1 "},
      {"starts with", On(kS, Pattern("startsWith", "ax")), "2 "},
      {"ends with, case-sensitive", On(kS, Pattern("endsWith", "a")), ""},
      {"like", On(kS, Pattern("like", "a%")), kNeedsPostgres},
      {"regex", On(kS, Pattern("caseInsensitiveRegex", "a")), kNeedsPostgres},
      {"like of a missing variable is no condition",
       On(kS, std::make_shared<filter::StringPattern>("like", Missing())), "1 2 3 4 "},
      // The database refuses text holding NUL in any operand.
      {"NUL in eq", On(kS, Cmp("=", Lit(base::Value(std::string("a\0b", 3)), valuetest::String()))), kNul},
      {"NUL in a pattern", On(kS, Pattern("contains", std::string("\0", 1))), kNul},
      {"NUL in a list", On(kS, std::make_shared<filter::In>(Lit(JSON(R"(["a","\u0000"])"),
                                                                 std::make_shared<value::List>(valuetest::String())))),
       kNul},
      {"bad comparison", On(kN, Cmp("~", Int(1))), "error: unhandled CmpFilterKind: filter.CmpFilterKind ~"},
      {"full-text search", std::make_shared<filter::FullTextSearchFilter>(nullptr, Lit(base::Value(0.5))),
       "error: unhandled Filter: *filter.FullTextSearchFilter &{<nil> 0.5 (<nil>)}"},
      {"failing value",
       On(kN, Cmp("=", std::make_shared<value::Of>(std::make_shared<graph::Func>([](const request::Context&) {
                                                      // Fails when the value node runs, which is while the
                                                      // predicate is built, so Matching returns the error
                                                      // before it tests a row.
                                                      return graph::RunResult(base::New("no such variable"));
                                                    }),
                                                    nullptr))),
       "error: no such variable"},
  };
  for (const Case& c : cases) {
    // A new reporter for each case keeps the emptiness check below from seeing the reports of an
    // earlier one.
    Reported r;
    EXPECT_EQ(Matching(r.ctx, c.f), c.want) << c.name;
    // The streamed text is evaluated only when the expectation fails, that is when there is at
    // least one report, so index 0 exists then.
    EXPECT_TRUE(r.reports->empty()) << c.name << ": " << (*r.reports)[0];
  }
}

// A read finds rows through a unique index by the values its filter pins:
// only conditions that every matching row meets may pin.
TEST(InMemoryFilterTest, PinnedValues) {
  const auto studio = Col("studio", valuetest::NoSQL());
  // The first column belongs to the tested row and the second to its parent, so the pin has the
  // first one's name and the second one's value.
  auto join = std::make_shared<filter::ColumnEq>(Col("movieId", valuetest::Int()), Col("id", valuetest::Int()));
  struct Case {
    std::string name;
    FilterPtr f;
    std::string want;
  } cases[] = {
      {"eq", On(kN, Cmp("=", Int(1))), "n=1 "},
      {"eq null", On(kN, Cmp("=", Null())), "n=<nil> "},
      {"members of the outermost and", And({On(kN, Cmp("=", Int(1))), On(kS, Cmp("=", Lit(base::Value("a")))),
                                            On(kN, Cmp(">", Int(0)))}),
       "n=1 s=a "},
      {"the first of two values", And({On(kN, Cmp("=", Int(1))), On(kN, Cmp("=", Int(2)))}), "n=1 "},
      {"a member resting on a missing variable", And({On(kN, Cmp("=", Missing())), On(kS, Cmp("=", Lit(base::Value("a"))))}),
       "s=a "},
      {"missing variable", On(kN, Cmp("=", Missing())), ""},
      {"ne", On(kN, Cmp("!=", Int(1))), ""},
      {"or", Or({On(kN, Cmp("=", Int(1)))}), ""},
      {"not", Not(On(kN, Cmp("=", Int(1)))), ""},
      {"nested and", And({And({On(kN, Cmp("=", Int(1)))})}), ""},
      {"a field of a related row", On(studio, On(kN, Cmp("=", Int(1)))), ""},
      {"a failing member pins nothing", And({On(kN, Cmp("=", Int(1))), On(kN, ListF<filter::In>("null"))}),
       "error: is null"},
  };
  // A pin is a promise about every kept row, so !=, Or, Not and a nested And pin nothing, even
  // where the tree comes down to one equality. For n = 1 and n = 2 together the pin n=1 is still
  // true, because no row passes both.
  for (const Case& c : cases) {
    Reported r;
    EXPECT_EQ(Pins(r.ctx, c.f), c.want) << c.name;
  }
  // A join condition pins the parent's value.
  Reported r;
  EXPECT_EQ(Pins(WithRow(r.ctx, Row(R"({"id":7})")), join), "movieId=7 ");
  EXPECT_EQ(Pins(WithRow(r.ctx, Row(R"({"id":7})")), And({join, On(kN, Cmp("=", Int(1)))})), "movieId=7 n=1 ");
}

TEST(InMemoryFilterTest, ProblemsWhileMatchingAreReported) {
  Reported r;
  // An unordered data type: "<" fails and "<=" holds, one report per non-null row.
  EXPECT_EQ(Matching(r.ctx, On(kN, Cmp("<", Lit(base::Value(1), Any())))), "");
  // Rows 1, 3 and 4 have a value in n and give one report each. The second run inside Matching
  // reports into an empty function; otherwise the count would be six.
  EXPECT_EQ(r.reports->size(), 3u);
  // The first report comes from row 1, whose n equals the operand, so both sides read int32 1.
  EXPECT_EQ((*r.reports)[0], "couldn't compare int32 1 vs int32 1 because data type Any is unsupported");
  r.reports->clear();
  // The two results fit a failed comparison that answers 0: 0 < 0 is false and 0 <= 0 is true.
  EXPECT_EQ(Matching(r.ctx, On(kN, Cmp("<=", Lit(base::Value(1), Any())))), "1 3 4 ");
  EXPECT_EQ(r.reports->size(), 3u);

  r.reports->clear();
  EXPECT_EQ(Matching(r.ctx, On(kN, Pattern("contains", "1"))), "");
  EXPECT_EQ(Matching(r.ctx, On(kN, ListF<filter::Includes>("[1]"))), "");
  // n holds a number, so looking for s inside it is a failed cast; it must not pass for an absent
  // field that equals null.
  EXPECT_EQ(Matching(r.ctx, On(kN, On(kS, Cmp("=", Null())))), "");
  // Three filters over three non-null rows give nine reports in the order of the calls, so 0, 3
  // and 6 are the first of each filter. ASSERT ends the test on another count, since the lines
  // below index into the vector.
  ASSERT_EQ(r.reports->size(), 9u);
  EXPECT_EQ((*r.reports)[0],
            "matchStringPattern(&filter.StringPattern{Kind:contains, Pattern:1 (String)}) failed to cast 1 to string: should "
            "be string got int32 1");
  EXPECT_EQ((*r.reports)[3],
            "matchIncludes(&filter.Includes{List:[1] (list of Int)}) failed to cast 1 to []any: should be []interface "
            "{} got int32 1");
  EXPECT_EQ((*r.reports)[6],
            "matchField(&filter.Field{Field:&{s s}, Filter:&{= <nil> (Int)}}) failed to cast 1 to map: should be map[string]interface {} got int32 1");
}

TEST(InMemoryFilterTest, RelationsAndJoins) {
  // Reviews embedded as a list of objects stand in for a to-many relation read.
  const auto reviews = Col("reviews", valuetest::NoSQL());
  const auto stars = Col("stars", valuetest::Int());
  // Builds a condition on how many related rows pass `each`, or on how many there are when `each`
  // is null. For row 1, stars = 5 passes one review of two, so the count is 1: `> 0` holds and `=
  // 0` does not.
  auto exist = [&](std::string_view kind, int32_t n, FilterPtr each) {
    return On(reviews, std::make_shared<filter::Exist>(std::make_shared<filter::Cmp>(std::string(kind), Int(n)),
                                                       std::move(each)));
  };
  const std::vector<std::string_view> rows = {
      R"({"id":1,"reviews":[{"stars":5},{"stars":1}]})",
      R"({"id":2,"reviews":[]})",
      R"({"id":3})",
      R"({"id":4,"reviews":[{"stars":1}]})",
  };
  auto matching = [&](const request::Context& ctx, const FilterPtr& f) { return Matching(ctx, f, rows); };
  Reported r;
  EXPECT_EQ(matching(r.ctx, exist(">", 0, nullptr)), "1 4 ");
  // Row 3 has no reviews entry and counts as zero, just like the empty list of row 2.
  EXPECT_EQ(matching(r.ctx, exist("=", 0, nullptr)), "2 3 ");
  EXPECT_EQ(matching(r.ctx, exist(">", 0, On(stars, Cmp("=", Int(5))))), "1 ");
  // Row 4 joins the others here: it has one review, but none with five stars, so its filtered
  // count is 0.
  EXPECT_EQ(matching(r.ctx, exist("=", 0, On(stars, Cmp("=", Int(5))))), "2 3 4 ");
  // A missing variable inside drops the whole relation condition.
  EXPECT_EQ(matching(r.ctx, exist(">", 0, On(stars, Cmp("=", Missing())))), "1 2 3 4 ");
  // An absent or empty list is ordinary input and must not be reported as a problem.
  EXPECT_TRUE(r.reports->empty());

  // A to-one relation: the related row must exist, even under a negation
  // written inside; a negation around the whole condition holds for it.
  const auto studio = Col("studio", valuetest::NoSQL());
  const auto name = Col("name", valuetest::String());
  // The IsNull(false) member carries the demand that a studio exists: film 2 has none and fails
  // it, whatever the negated name condition answers.
  FilterPtr not_acme = On(studio, And({std::make_shared<filter::IsNull>(Lit(base::Value(false))),
                                       Not(On(name, Cmp("=", Lit(base::Value("acme")))))}));
  const std::vector<std::string_view> films = {R"({"id":1,"studio":{"name":"acme"}})", R"({"id":2})",
                                               R"({"id":3,"studio":{"name":"other"}})"};
  auto films_matching = [&](const request::Context& ctx, const FilterPtr& f) { return Matching(ctx, f, films); };
  EXPECT_EQ(films_matching(r.ctx, not_acme), "3 ");
  // The outer Not flips the finished answer, so film 2, refused above for lack of a studio, is now
  // kept beside film 1, whose studio is acme.
  EXPECT_EQ(films_matching(r.ctx, Not(not_acme)), "1 2 ");

  // A join condition reads the parent row current when it is built; null
  // matches null.
  auto join = std::make_shared<filter::ColumnEq>(Col("movieId", valuetest::Int()), Col("id", valuetest::Int()));
  store::FilterFunc of_parent = *ToFilterFunc(WithRow(r.ctx, Row(R"({"id":7})")), join);
  EXPECT_TRUE(of_parent(Row(R"({"movieId":7})")));
  EXPECT_FALSE(of_parent(Row(R"({"movieId":8})")));
  EXPECT_FALSE(of_parent(Row(R"({"movieId":null})")));
  // With no current row the parent's side is null, so the predicate holds for a null movieId.
  store::FilterFunc no_parent = *ToFilterFunc(r.ctx, join);
  EXPECT_TRUE(no_parent(Row(R"({"movieId":null})")));
  EXPECT_TRUE(r.reports->empty());
}

}  // namespace
}  // namespace tessaro::dummy
