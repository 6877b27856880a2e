// The generated API end to end: schemas compile into their engine schema
// (goldens of the extension documents, checked by the reference GraphQL
// implementation), and generated fields' arguments parse into Static.

#include "core/schema/model/module/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/operation/node/variable/variable.h"
#include "core/schema/model/module/moduletest.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "lib/graphql/parser.h"
#include "tests/tools/gqlcheck/check.h"
#include "core/schema/prelude/prelude.h"
#include "tests/testutil/subprocess.h"

namespace tessaro::module {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using tree::treetest::Reports;
using tree::treetest::ReadFile;

// Only the schema folder is loaded here; the connector operations are read by the validation test
// itself. The keys keep the `schema/` prefix, which the pipeline test strips again when it writes
// the files out.
source::Sources MoviesSources() {
  source::Sources s;
  for (const char* f : {"movies.gql", "reviews.gql"}) {
    s[std::string("schema/") + f] = ReadFile(std::string(TESSARO_MODULE_EXAMPLES "/movies/schema/") + f);
  }
  return s;
}

// A single-file schema, used both for the goldens and as the schema that ParseTest compiles once.
source::Sources FixtureSources() { return {{"fixture.gql", ReadFile(TESSARO_MODULE_TESTDATA "/fixture.gql")}}; }

// The prelude for `env` and the user's files, with the extension documents
// given, built by the reference implementation.
void ExpectReferenceBuilds(const engineenv::Env& env, const std::vector<std::string>& files) {
  // Collects the names that `env` has switched on, so that the script can assemble a matching
  // prelude. Each name is followed by a comma, so two names give `a,b,` with a trailing comma.
  std::string flags;
  for (const auto& s : prelude::Default().Preview()) {
    if (env.Has(s->name)) flags += s->name + ",";
  }
  std::vector<std::string> argv{TESSARO_MODULE_NODE, TESSARO_MODULE_SOURCE "/tests/tree/check_sdl.mjs", "--flags",
                                flags};
  argv.insert(argv.end(), files.begin(), files.end());
  testutil::RunResult run = testutil::Run(argv);
  // Both output streams go into the failure message, since the exit status alone wouldn't tell
  // which definition was refused.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// The whole pipeline on the example project and the fixture: no diagnostics,
// the extension documents as frozen, and the reference implementation builds
// the sources with them on the prelude.
TEST(ModuleTest, PipelineRunsEndToEnd) {
  // With the variable set, each golden is rewritten just before it is compared, so the comparison
  // passes and changes have to be judged from the golden files themselves.
  const bool update = std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, sources] : std::vector<std::pair<std::string, source::Sources>>{
           {"movies", MoviesSources()}, {"fixture", FixtureSources()}}) {
    SCOPED_TRACE(name);
    Reports reports;
    auto env = model::modeltest::Env();
    moduletest::Compiled c = moduletest::Compile(reports, sources, env);
    // A failed ASSERT leaves the whole test, so when `movies` doesn't compile, `fixture` isn't
    // tried at all.
    ASSERT_NE(c.module, nullptr);
    EXPECT_THAT(reports.Texts(), IsEmpty());
    std::map<std::string, std::string> docs = c.tree->Extensions();
    // The loop over the documents visits only what was produced, so a document that vanished would
    // go unnoticed without this count.
    EXPECT_EQ(docs.size(), 5u);

    std::filesystem::path golden = std::filesystem::path(TESSARO_MODULE_TESTDATA) / "golden" / name;
    // One directory per project, so that the sources of `movies` and `fixture` don't mix in the
    // shared temporary directory.
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("module_" + name);
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    for (const auto& [file, text] : sources) {
      // Folders are flattened: `schema/movies.gql` is written as `movies.gql`, so two sources with
      // the same file name would overwrite each other. The temporary stream closes at the end of
      // the statement, which puts the full text on disk before the script reads it.
      std::ofstream(dir / std::filesystem::path(file).filename()) << text;
      files.push_back((dir / std::filesystem::path(file).filename()).string());
    }
    for (const auto& [key, text] : docs) {
      std::filesystem::path path = golden / (key + ".gql");
      if (update) {
        std::filesystem::create_directories(golden);
        std::ofstream(path) << text;
      }
      EXPECT_EQ(text, ReadFile(path.string())) << path;
      // The reference gets the golden file and not the fresh text, so it checks exactly what is
      // stored with the tests.
      files.push_back(path.string());
    }
    // Without node only the reference build is left out; the goldens above have been compared by
    // then, which is why this isn't a skip of the test.
    if (std::string(TESSARO_MODULE_NODE).empty()) continue;
    ExpectReferenceBuilds(*env, files);
  }
}

// The example's connector operations and a list query validate against the
// engine schema with no errors, in lib/graphql and in the reference
// implementation alike.
TEST(ModuleTest, OperationsValidateAsInTheReference) {
  // Here the whole test is skipped, because its point is the comparison with the reference.
  if (std::string(TESSARO_MODULE_NODE).empty()) GTEST_SKIP() << "node is not installed";
  Reports reports;
  auto env = model::modeltest::Env();
  source::Sources sources = MoviesSources();
  moduletest::Compiled c = moduletest::Compile(reports, sources, env);
  ASSERT_NE(c.module, nullptr);
  // The schema is one string: the prelude, then the user's sources, then the extension documents.
  // Each piece after the prelude ends with a newline, so the last token of one file can't run into
  // the first of the next.
  std::string sdl = prelude::NonBuiltin(*env);
  for (const auto& [file, text] : sources) sdl += text + "\n";
  for (const auto& [key, text] : c.tree->Extensions()) sdl += text + "\n";

  nlohmann::json cases = nlohmann::json::array();
  for (const char* file : {"queries.gql", "mutations.gql"}) {
    cases.push_back({{"schema", sdl}, {"query", ReadFile(std::string(TESSARO_MODULE_EXAMPLES "/movies/connector/") + file)}});
  }
  cases.push_back({{"schema", sdl},
                   {"query", R"(query { movies(where: {title: {contains: "x"}}, orderBy: [{releaseYear: DESC}]) )"
                             R"({ id title reviews_on_movie { rating } } })"}});
  // A wrong one, so that both sides are seen to report.
  cases.push_back({{"schema", sdl}, {"query", "query { movies(orderBy: [{budget: DESC}]) { id } }"}});

  // Both sides get the same `cases` array, so their results can be matched by index.
  base::Result<nlohmann::json> ours = gqlcheck::CheckCases(cases);
  ASSERT_TRUE(ours.ok()) << ours.error().Message();

  std::filesystem::path input = std::filesystem::path(::testing::TempDir()) / "module_gqlcheck.json";
  std::ofstream(input) << cases.dump();
  // The shell is there for the input redirection. Its three extra arguments become $0 (node), $1
  // (the script) and $2 (the input file); as quoted parameters they may contain spaces. `exec`
  // replaces the shell, so the status seen is that of node.
  testutil::RunResult run = testutil::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" check < \"$2\"", TESSARO_MODULE_NODE,
                                           TESSARO_MODULE_SOURCE "/tests/graphql/reference.js", input.string()});
  // Must stop the test here, since json::parse throws when a failed run leaves no valid output.
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json reference = nlohmann::json::parse(run.out);
  // Checked before indexing, because operator[] on a non-const JSON array fills missing places
  // with null instead of failing.
  ASSERT_EQ(reference.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*ours)[i]["errors"], reference[i]["errors"]);
    // Only the last case may have errors. With four cases, i = 0, 1 and 2 expect an empty list and
    // i = 3 expects a filled one. Without this line the two sides could agree by both reporting
    // nothing, or by both refusing a good operation.
    EXPECT_EQ((*ours)[i]["errors"].empty(), i + 1 < cases.size()) << (*ours)[i].dump();
  }
}

// ---- parsing the arguments of generated fields ----

// A written value as the operation compiler hands it over.
template_::Raw ToRaw(const graphql::Value& v) {
  // Strings and enum values both become a plain string, so the parser sees no difference between
  // DESC and "DESC". Lists and objects are converted recursively.
  switch (v.kind) {
    case graphql::ValueKind::kInt:
      // stoll throws when the literal doesn't fit into 64 bits, so the operations in these tests
      // have to stay within that range.
      return template_::Raw(static_cast<int64_t>(std::stoll(v.raw)));
    case graphql::ValueKind::kFloat:
      return template_::Raw(std::stod(v.raw));
    case graphql::ValueKind::kString:
    case graphql::ValueKind::kBlockString:
    case graphql::ValueKind::kEnum:
      return template_::Raw(v.raw);
    case graphql::ValueKind::kBoolean:
      return template_::Raw(v.raw == "true");
    case graphql::ValueKind::kList: {
      template_::Raw::List items;
      for (const auto& c : v.children) items.push_back(ToRaw(*c.value));
      return template_::Raw(std::move(items));
    }
    case graphql::ValueKind::kObject: {
      template_::Raw::Map fields;
      // A name written twice in one object keeps its last value, because the assignment overwrites
      // the earlier one.
      for (const auto& c : v.children) fields[c.name] = ToRaw(*c.value);
      return template_::Raw(std::move(fields));
    }
    case graphql::ValueKind::kVariable:
      // Only the variable's name is known at this point; the second argument stays null.
      // EnumArgumentsRefuseVariables depends on this case.
      return template_::Raw(value::ValuePtr(std::make_shared<variable::Variable>(v.raw, nullptr)));
    default:
      // A written null ends up here and becomes an empty Raw, as does a kind not listed above.
      return template_::Raw();
  }
}

// Compiles the fixture once for the whole suite and shares it between the tests, which only read
// it. Each test collects parse reports in a Reports of its own, so reports_ holds just what the
// compilation said.
class ParseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reports_ = new Reports;
    // reports_ has to exist first, since Compile writes into it. TearDownTestSuite deletes the two
    // in the opposite order.
    compiled_ = new moduletest::Compiled(moduletest::Compile(*reports_, FixtureSources()));
  }
  static void TearDownTestSuite() {
    delete compiled_;
    delete reports_;
  }

  // The arguments of the one root field of `operation`, parsed; reports go
  // to `reports`.
  fields::Static Parse(const std::string& operation, Reports& reports) {
    auto doc = graphql::ParseQuery(graphql::NewSource("op.gql", operation));
    EXPECT_TRUE(doc.ok());
    // EXPECT doesn't leave the function, and ASSERT can't be used in one that returns a value, so
    // the early return is written out. Without it the code below would read a document that failed
    // to parse.
    if (!doc.ok()) return {};
    // Only the first operation and its first root field are looked at. The text must therefore
    // contain at least one of each, and the root selection must start with a field, not a
    // fragment.
    const graphql::OperationDefinition& op = *doc->operations.front();
    const graphql::Field& field = *op.selection_set.front()->AsField();
    // Whatever isn't a query is looked up on the Mutation root, so a subscription wouldn't work
    // here.
    model::Object* root = op.operation == graphql::OperationType::kQuery ? compiled_->model->Query
                                                                          : compiled_->model->Mutation;
    model::Field* f = root->FindField(field.name);
    EXPECT_NE(f, nullptr) << field.name;
    if (f == nullptr) return {};
    template_::Raw::Map args;
    // Holds just the arguments that are written out. Defaults are added later by Module::Parse,
    // which is what lets the tests observe them.
    for (const graphql::Argument& a : field.arguments) args[a.name] = ToRaw(*a.value);
    // The label is dereferenced without a test, so `operation` must select a generated field. The
    // raw map is moved in, as the parse consumes it.
    return compiled_->module->Parse(compiled_->model->ParseArgsInfo(reports.reporter()), reports.reporter(),
                                    *f->GenFieldLabel(), std::move(args));
  }

  // Drops the parsed result and keeps the messages in the order in which they were reported, which
  // the table in Messages relies on.
  std::vector<std::string> Reported(const std::string& operation) {
    Reports reports;
    Parse(operation, reports);
    return reports.Texts();
  }

  static Reports* reports_;
  static moduletest::Compiled* compiled_;
};

Reports* ParseTest::reports_ = nullptr;
moduletest::Compiled* ParseTest::compiled_ = nullptr;

TEST_F(ParseTest, ListQueryTakesFreshDefaultsAndFieldFilters) {
  // Checks the compilation itself; if the fixture had been refused, failures in the parse tests
  // would say little.
  ASSERT_THAT(reports_->Texts(), IsEmpty());
  const std::string op = R"(query { movies(where: {title: {contains: "x"}}, orderBy: [{releaseYear: DESC}]) { id title } })";
  Reports reports;
  fields::Static s = Parse(op, reports);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  // `distinct` and `limit` aren't written in the operation and come from the defaults. `offset`
  // and `having` have no default, so they don't appear as keys at all.
  EXPECT_THAT(s.Keys(), ElementsAre("distinct", "limit", "orderBy", "where"));

  value::ValuePtr limit = s.Value(reports.reporter(), "limit");
  const auto* int_limit = dynamic_cast<const literal::Int*>(limit.get());
  ASSERT_NE(int_limit, nullptr);
  EXPECT_EQ(int_limit->Val(), 100);
  EXPECT_FALSE(s.Bool(reports.reporter(), "distinct"));
  // Each parse copies the default anew.
  fields::Static again = Parse(op, reports);
  // Comparing addresses is meaningful because `limit` still owns the first value, so its memory
  // can't have been reused for the second.
  EXPECT_NE(again.Value(reports.reporter(), "limit").get(), limit.get());

  // One condition on one field comes back as a bare filter::Field. A junction appears only when
  // there are several, as the second half of HavingConditionsOverAggregates shows.
  auto where = std::dynamic_pointer_cast<const filter::Field>(s.Filter(reports.reporter(), "where"));
  ASSERT_NE(where, nullptr);
  auto column = std::dynamic_pointer_cast<const erm::Column>(where->Field);
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->Name, "title");
  auto pattern = std::dynamic_pointer_cast<const filter::StringPattern>(where->Filter);
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->Kind, filter::StringContains);

  std::optional<std::vector<order::Order>> orders = s.Orders(reports.reporter(), "orderBy");
  ASSERT_TRUE(orders.has_value());
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<const erm::Column>((*orders)[0].Field)->Name, "releaseYear");
  EXPECT_THAT(reports.Texts(), IsEmpty());
}

TEST_F(ParseTest, Messages) {
  // The quotes are part of the string, so it can be spliced straight into an operation as a
  // literal.
  const std::string uuid = "\"a5a2e0b4-7a39-4c1f-9f5e-1d5b8c1c2f00\"";
  struct Case {
    std::string operation;
    std::vector<std::string> reported;
  };
  // An empty list means that the operation must parse without reports. Some cases come in pairs:
  // `movie_update` needs one of its row selectors while `movie` accepts none, and two orders are
  // refused in one object but accepted as an array. Keys in messages are sorted, hence
  // [releaseYear title] although `title` is written first. The index names the offending row:
  // data[0] where the first row holds `releaseYear_update`, data[1] where the second does. One
  // mistake can give two messages, as the empty `movie: {}` does.
  for (const Case& c : std::vector<Case>{
           {R"(mutation { movie_update(data: {title: "a"}) })", {"one of (id, key, first) must be set"}},
           {"mutation { movie_delete(id: " + uuid + ", first: {}) }", {"only one of (id, first) can be set"}},
           {"query { movie(id: " + uuid + ", key: {id: " + uuid + "}) { id } }",
            {"only one of (id, key) can be set"}},
           {"query { movie { id } }", {}},
           {"query { sequel(id: " + uuid + ") { original { id } } }", {"unknown key id"}},
           {R"(query { movies(orderBy: {title: ASC, releaseYear: DESC}) { id } })",
            {"multiple orderBy fields must be specified as array of objects, not a single Order input object: "
             "[releaseYear title]"}},
           {R"(query { movies(orderBy: [{title: ASC}, {releaseYear: DESC}]) { id } })", {}},
           {R"(query { movies(where: {_or: [{title: {eq: "a"}}], title: {eq: "b"}}) { id } })",
            {"cannot mix  _and/_or/_not with specific fields [_or] and [title]"}},
           {R"(query { movies(where: {_or: [{title: {eq: "a"}}], _not: {}}) { id } })",
            {"cannot mix  _and/_or/_not, keys: [_not _or]"}},
           {R"(query { movies(where: {titel: {eq: "a"}}) { id } })", {"unknown key titel"}},
           {"mutation { review_insert(data: {movie: {id: " + uuid + "}, movieId: " + uuid + ", rating: 1}) }",
            {"only one of `movie` and `movieId` may be specified"}},
           {R"(mutation { movie_insertMany(data: [{title: "a"}, {budget: 1}]) })",
            {"misaligned columns: missing `title` extra `budget`"}},
           {R"(mutation { movie_insertMany(data: [{title: "a", releaseYear: 1, releaseYear_update: [{inc: 1}]}, {title: "b", releaseYear: 2}]) })",
            {"(data[0]: [Movie_Data!]!): `releaseYear_update` is not supported when several rows are given"}},
           {R"(mutation { movie_upsertMany(data: [{title: "b"}, {title: "a", releaseYear_update: [{inc: 1}]}]) })",
            {"(data[1]: [Movie_Data!]!): `releaseYear_update` is not supported when several rows are given"}},
           {R"(mutation { review_insert(data: {rating: 1, movie: {}}) })",
            {"(data.movie: Movie_Key): one of (id, id_expr) must be set",
             "(data.movie: Movie_Key): could not resolve foreign key column id from movie_Key"}},
           {R"(query { movies(having: {_and: [{_count: {gt: 1}}], _distinct: true}) { id } })",
            {"cannot mix  _and/_or/_not/_distinct, keys: [_and _distinct]"}},
           {R"(query { movies(where: {studio: {movies_on_studio: {count: {gt: 1, lt: 5}}}}) { id } })",
            {"(where.studio.movies_on_studio.count: Movie_ListFilter): `count` must be a single comparison such as "
             "{gt: 0}, but got *filter.And &{*filter.Junction<filter.AndTag>}"}},
           {R"(mutation { movie_insert(data: {title: "a", moods: [DRAMA]}) })", {}},
           {R"(query { movies(where: {moods: {count: {gt: 1}}}) { id } })", {"(where.moods.count: Genre_ListFilter): `count` is not supported for enum list filters; use includes, "
             "excludes, includesAll or excludesAll"}},
       }) {
    SCOPED_TRACE(c.operation);
    // Final messages: the argument path and type come first.
    std::vector<::testing::Matcher<std::string>> endings;
    for (const std::string& e : c.reported) endings.push_back(EndsWith(e));
    // Number and order must match too, so a case with an empty list fails on the first report of
    // any kind.
    EXPECT_THAT(Reported(c.operation), ElementsAreArray(endings));
  }
}

TEST_F(ParseTest, EnumArgumentsRefuseVariables) {
  Reports reports;
  // `method` is left out, so INNER_PRODUCT below is the default; the same goes for `queryFormat`
  // and QUERY in the next parse.
  fields::Static s = Parse("query { movies_embedding_similarity(compare: [1, 2, 3]) { id } }", reports);
  EXPECT_EQ(s.VectorSimilarityMethod(reports.reporter(), "method"), "INNER_PRODUCT");
  s = Parse(R"(query { movies_search(query: "x") { id } })", reports);
  EXPECT_EQ(s.QueryFormat(reports.reporter(), "queryFormat"), "QUERY");
  EXPECT_THAT(reports.Texts(), IsEmpty());

  s = Parse("query ($m: VectorSimilarityMethod) { movies_embedding_similarity(method: $m) { id } }", reports);
  // A variable gives the empty string and a report, not the default. Code that uses the result
  // must therefore check the reports, since the string alone doesn't explain what went wrong.
  EXPECT_EQ(s.VectorSimilarityMethod(reports.reporter(), "method"), "");
  s = Parse(R"(query ($f: Search_QueryFormat) { movies_search(query: "x", queryFormat: $f) { id } })", reports);
  EXPECT_EQ(s.QueryFormat(reports.reporter(), "queryFormat"), "");
  // Both refusals land in the one `reports`, in the order of the parses. It was empty before them,
  // so exactly two messages are expected.
  EXPECT_THAT(reports.Texts(),
              ElementsAre(EndsWith("(method: ...): expect VectorSimilarityMethod literal value, but got "
                                   "*variable.Variable $m"),
                          EndsWith("(queryFormat: ...): expect QueryFormat literal value, but got "
                                   "*variable.Variable $f")));
}

TEST_F(ParseTest, KeysAndPayloads) {
  Reports reports;
  // Studio is keyed by `code`, so its key payload has a single column of that name.
  fields::Static s = Parse(R"(mutation { studio_update(key: {code: "a"}, data: {name: "b"}) })", reports);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  std::shared_ptr<const data::Data> key = s.Data(reports.reporter(), "key");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->Set->Columns.size(), 1u);
  EXPECT_EQ(key->Set->Columns[0]->Name, "code");

  s = Parse(R"(mutation { movie_insert(data: {title: "a", studio: {code: "s"}, budget: 2.5}) })", reports);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  std::shared_ptr<const data::Data> row = s.Data(reports.reporter(), "data");
  ASSERT_NE(row, nullptr);
  std::vector<std::string> columns;
  for (const auto& col : row->Set->Columns) columns.push_back(col->Name);
  // Plain columns by field name, then the foreign key of the reference.
  EXPECT_THAT(columns, ElementsAre("budget", "title", "studioCode"));

  s = Parse(R"(query { movie(first: {where: {title: {eq: "a"}}, orderBy: [{title: ASC}]}) { id } })", reports);
  std::shared_ptr<const node::Clauses> first = s.Clauses(reports.reporter(), "first");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->Where, nullptr);
  ASSERT_TRUE(first->OrderBy.has_value());
  EXPECT_EQ(first->OrderBy->size(), 1u);
  // The operation sets no limit inside `first`; the 1 is supplied by the parser, as the argument
  // stands for a single row.
  EXPECT_EQ(dynamic_cast<const literal::Int*>(first->Limit.get())->Val(), 1);

  // The id argument of a UUID key is the payload of the key column.
  s = Parse("query { movie(id: \"a5a2e0b4-7a39-4c1f-9f5e-1d5b8c1c2f00\") { id } }", reports);
  std::shared_ptr<const data::Data> id = s.Data(reports.reporter(), "id");
  ASSERT_NE(id, nullptr);
  // The scalar has been wrapped into a row, so it is read with Data just like `key`, although only
  // a string was written.
  EXPECT_EQ(id->Set->Columns[0]->Name, "id");
  EXPECT_THAT(reports.Texts(), IsEmpty());
}

TEST_F(ParseTest, HavingConditionsOverAggregates) {
  Reports reports;
  // `_distinct` isn't a condition of its own but changes the aggregate beside it. That leaves one
  // condition, so the result is a filter::Field over SUM and not a junction.
  fields::Static s = Parse("query { movies(having: {_distinct: true, budget_sum: {gt: 10}}) { id } }", reports);
  auto cond = std::dynamic_pointer_cast<const filter::Field>(s.Filter(reports.reporter(), "having"));
  ASSERT_NE(cond, nullptr);
  auto agg = std::dynamic_pointer_cast<const node::Aggregate>(cond->Field);
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->Function, "SUM");
  EXPECT_TRUE(agg->Distinct);
  EXPECT_EQ(agg->Of->Name, "budget");

  s = Parse("query { movies(having: {_distinct: true}) { id } }", reports);
  // With no aggregate to act on, `_distinct` leaves nothing to filter by. The result is null
  // without a report, so a null `having` doesn't by itself mean an error.
  EXPECT_EQ(s.Filter(reports.reporter(), "having"), nullptr);

  // Two aggregates are joined with And; both conditions must hold for a group.
  s = Parse("query { movies(having: {_count: {gt: 1}, budget_avg: {lt: 5.5}}) { id } }", reports);
  auto both = std::dynamic_pointer_cast<const filter::And>(s.Filter(reports.reporter(), "having"));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Filters.size(), 2u);
  EXPECT_THAT(reports.Texts(), IsEmpty());
}

TEST_F(ParseTest, NestedOrdersListRelationsInnermostFirst) {
  Reports reports;
  fields::Static s = Parse("query { reviews(orderBy: [{movie: {studio: {name: DESC}}}, {_count: ASC}]) { id } }",
                           reports);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  std::optional<std::vector<order::Order>> orders = s.Orders(reports.reporter(), "orderBy");
  ASSERT_TRUE(orders.has_value());
  ASSERT_EQ(orders->size(), 2u);
  const order::Order& nested = (*orders)[0];
  // The path movie, studio, name ends in the column `name`, which becomes the order's field; the
  // two relations on the way become its Parents. Index 0 is the relation next to the column,
  // studio, and index 1 the one next to the reviews, movie.
  EXPECT_EQ(std::dynamic_pointer_cast<const erm::Column>(nested.Field)->Name, "name");
  ASSERT_EQ(nested.Parents.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<const node::Select>(nested.Parents[0])->From->Name, "studio");
  EXPECT_EQ(std::dynamic_pointer_cast<const node::Select>(nested.Parents[1])->From->Name, "movie");
  auto count = std::dynamic_pointer_cast<const node::Aggregate>((*orders)[1].Field);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->Function, "COUNT");
  // `_count` counts rows and not the values of a column, so there is no column to point to.
  EXPECT_EQ(count->Of, nullptr);

  // The output scalar of keys is no input.
  compiled_->module->PerTableDefs.at("KeyOutput")
      ->ParseInput(compiled_->model->ParseArgsInfo(reports.reporter()), *compiled_->module, reports.reporter(),
                   *compiled_->model->FindObject("Movie"), template_::Raw(template_::Raw::Map{}));
  // The definition is called directly, past Module::Parse. A single expected message also confirms
  // that reading the orders above reported nothing.
  EXPECT_THAT(reports.Texts(), ElementsAre(EndsWith("unexpected input value: Movie_KeyOutput. Expect it only be used in output")));
}

// Requests parse on many threads at once: the module and the catalogues'
// defaults are only read.
TEST_F(ParseTest, ConcurrentParsesAgree) {
  // The operation mixes a nested filter, a list filter, an order through a relation, a `having`
  // and two defaults, so that many definitions and shared default values are read at the same
  // time.
  const std::string op =
      R"(query { movies(where: {_or: [{title: {contains: "x"}}, {moods: {includes: DRAMA}}]}, )"
      R"(orderBy: [{studio: {name: ASC}}], having: {_count: {gt: 1}}) { id } })";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Captures `op` and `failures` by reference, which holds because the threads are joined before
    // either goes out of scope.
    threads.emplace_back([&] {
      // Four threads with 50 rounds each make 200 parses. Every round has its own Reports and
      // Static, so the compiled fixture is what the threads share.
      for (int i = 0; i < 50; ++i) {
        Reports reports;
        fields::Static s = Parse(op, reports);
        auto limit = std::dynamic_pointer_cast<const literal::Int>(s.Value(reports.reporter(), "limit"));
        auto orders = s.Orders(reports.reporter(), "orderBy");
        // Any deviation counts as one failure: a report, a limit other than the default 100, an
        // order without exactly one parent (studio), or a missing filter. The null tests come
        // before the dereferences and short-circuit them.
        if (!reports.errs.empty() || limit == nullptr || limit->Val() != 100 || !orders || orders->size() != 1 ||
            (*orders)[0].Parents.size() != 1 || s.Filter(reports.reporter(), "where") == nullptr ||
            s.Filter(reports.reporter(), "having") == nullptr) {
          ++failures;
        }
      }
    });
  }
  // All threads must have finished before the counter is read, and destroying a thread that is
  // still joinable would end the program.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ModuleUnitTest, AuthoredInputBesideTableKeepsTheOtherInputs) {
  Reports reports;
  auto env = model::modeltest::Env();
  // The second definition takes the name User_Filter, which the per-table catalogue would generate
  // for User.
  model::modeltest::Normalized n = model::modeltest::Normalize(
      reports, "type User @table { name: String }\ninput User_Filter { name: String }", env);
  ASSERT_NE(n.model, nullptr);
  // The tree refuses the authored input; the module is asked anyway here.
  reports.errs.clear();
  model::AddGenerateLabels(*n.model);
  ModulePtr m = New(n.model, pertable::All(*env), perenum::All(*env), genfield::All(*env));
  std::map<std::string, std::unique_ptr<graphql::Definition>> inputs =
      m->ExpandGeneratedInputPerTable(reports.reporter(), "User");
  // Must be an ASSERT, because the lines below index the first error.
  ASSERT_EQ(reports.errs.size(), 1u);
  EXPECT_EQ(reports.errs[0]->Message(),
            "schema.gql:1:1: On User_Filter: Cannot generate input type because User_Filter conflicts with an "
            "existing input type");
  ASSERT_FALSE(reports.errs[0]->locations.empty());
  EXPECT_EQ(reports.errs[0]->locations[0].line, 1);
  std::vector<std::string> generated;
  for (const auto& [suffix, def] : inputs) generated.push_back(suffix);
  // `Filter` is missing, and the labels that sort after it are still there, so the clash didn't
  // end the loop. The order is that of the map's keys.
  EXPECT_THAT(generated, ElementsAre("Data", "FirstRow", "Having", "Key", "KeyOutput", "ListFilter", "Order"));
  // A name that isn't an object of the model gives an empty map, since the lookup fails before any
  // label is tried.
  EXPECT_TRUE(m->ExpandGeneratedInputPerTable(reports.reporter(), "Nobody").empty());
}

}  // namespace
}  // namespace tessaro::module
