/*
 * Builds the fixtures and checks that generator tests share. Schema text is loaded as two sources,
 * and operations are parsed against the resulting schema into a ConnectorInfo, which a test then
 * hands to a generator. FixtureTest ties this together: SetUp fills schema_, which Parse reads,
 * while Files unwraps a run's result. The remaining helpers work on generated text, writing it to
 * disk, running a syntax check over it, or matching lines in it.
 */
#include "sdkgen/sdkgentest/sdkgentest.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "sdkgen/parser/parser.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::sdkgentest {

namespace fs = std::filesystem;

std::string BuiltIn(BuiltInExtras extras) {
  std::string out = R"(
scalar Int
scalar Float
scalar String
scalar Boolean
scalar ID
scalar UUID
scalar Int64
scalar Timestamp
scalar Date
scalar Any
)";
  // Each piece ends in a newline, so an optional definition can be appended between the fixed ones
  // without joining its neighbour's line.
  if (extras.Vector) out += "scalar Vector\n";
  out += R"(directive @table(key: [String!], name: String) on OBJECT
directive @redact on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @retired(reason: String) on QUERY | MUTATION | FIELD | VARIABLE_DEFINITION
enum OrderDirection { ASC DESC }
)";
  if (extras.SearchQueryFormat) out += "enum Search_QueryFormat { QUERY PLAIN }\n";
  return out;
}

base::Result<std::unique_ptr<graphql::Schema>> LoadSchema(std::string_view built_in, std::string_view schema) {
  graphql::SourcePtr sources[] = {graphql::NewSource("prelude.gql", std::string(built_in), true),
                                  graphql::NewSource("schema.gql", std::string(schema))};
  return graphql::LoadSchema(sources);
}

base::Result<std::unique_ptr<graphql::Schema>> LoadSharedSchema() {
  // The operations in kSharedConnector select from these types by name, so a field or argument
  // renamed here has to be renamed there too.
  return LoadSchema(BuiltIn(), R"(
enum Genre { DRAMA COMEDY }
enum Mood { HAPPY SAD }
type Studio @table(key: "code") { code: String! name: String }
type Movie @table {
  id: UUID! title: String! genre: Genre tags: [String!] rating: Float year: Int studio: Studio
  createdAt: Timestamp released: Date views: Int64 extra: Any seen: Boolean
}
type Actor @table { id: UUID! name: String! }
type Cast @table(key: ["movie", "actor"]) { movie: Movie! actor: Actor! role: String }
scalar Movie_Key
scalar Studio_Key
scalar Actor_Key
scalar Cast_Key
input MoodFilter { mood: Mood and: [MoodFilter!] }
input MovieFilter { title: String genre: Genre mood: MoodFilter }
type Query {
  movies(where: MovieFilter, limit: Int = 10, order: OrderDirection): [Movie!]!
  movie(key: Movie_Key!): Movie
  casts(movie: UUID): [Cast!]!
  count: Int
}
type Mutation {
  movie_insert(title: String!, genre: Genre, released: Date, at: Timestamp, views: Int64, rating: Float,
               extra: Any, tags: [String!]): Movie_Key!
  cast_insert(movie: UUID!, actor: UUID!, role: String): Cast_Key!
  ping: Boolean
}
)");
}

// A const array at namespace scope has internal linkage by default; the extern declaration in the
// header is what lets other files link to this one.
const char kSharedConnector[] = R"(
# Lists movies, newest first.
query ListMovies($genre: Genre, $limit: Int! = 10, $order: OrderDirection) {
  movies(where: {genre: $genre, mood: {mood: HAPPY}}, limit: $limit, order: $order) {
    id title genre tags studio { code name }
  }
}
query GetMovie($key: Movie_Key!) {
  movie(key: $key) { title s: studio { name } createdAt released views extra rating year seen }
}
query Casts($movie: UUID) { casts(movie: $movie) { movie { id title } actor { id name } role } }
query Count { count hidden: count @redact }
mutation AddMovie($title: String!, $genre: Genre, $released: Date, $at: Timestamp, $views: Int64, $rating: Float,
                  $extra: Any, $tags: [String!]) {
  movie_insert(title: $title, genre: $genre, released: $released, at: $at, views: $views, rating: $rating,
               extra: $extra, tags: $tags)
}
mutation AddCast($movie: UUID!, $actor: UUID!, $role: String = "lead") {
  cast_insert(movie: $movie, actor: $actor, role: $role)
}
mutation Ping { ping }
)";

base::Result<sdkmodel::ConnectorInfo> ParseConnectorFiles(const graphql::Schema& schema, const std::string& id,
                                                          source::Sources files) {
  config::Config project;
  project.SpecVersion = "v1";
  project.ServiceID = "svc";
  config::Connector connector;
  connector.ConnectorID = id;
  connector.Files = std::move(files);
  return sdkparser::GenerateConnectorInfo(project, connector, schema, "here");
}

base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops) {
  return ParseConnectorFiles(schema, id, source::Sources{{"ops.gql", ops}});
}

void FixtureTest::SetUp() {
  auto schema = load_();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so Parse can dereference schema_
  // without checking it.
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  schema_ = std::move(*schema);
}

sdkmodel::ConnectorInfo FixtureTest::Parse(const std::string& ops, const std::string& id) {
  auto info = ParseConnector(*schema_, id, ops);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
  // EXPECT_TRUE records the failure and the test goes on with an empty model.
  EXPECT_TRUE(info.ok()) << info.error().Message();
  return info.ok() ? std::move(*info) : sdkmodel::ConnectorInfo{};
}

Generated FixtureTest::Files(base::Result<Generated> run) {
  EXPECT_TRUE(run.ok()) << run.error().Message();
  return run.ok() ? std::move(*run) : Generated{};
}

ScratchDir::ScratchDir(std::string_view prefix) {
  // mkdtemp needs the name to end in six X characters and overwrites them in place, hence a
  // mutable string. The prefix "swift" gives a name such as "/tmp/swift-XXXXXX" before the call.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // With an error_code, remove_all reports a failed removal through ec instead of throwing a
  // filesystem error out of the destructor. The result is ignored.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::vector<std::string> WriteFiles(const fs::path& folder, const std::map<std::string, std::string>& files,
                                    std::string_view ext) {
  std::vector<std::string> out;
  // The map iterates in path order, so the returned list is sorted by relative path, not by the
  // order of generation.
  for (const auto& [path, content] : files) {
    const fs::path file = folder / path;
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before anything reads it. Binary mode keeps newlines as given.
    std::ofstream(file, std::ios::binary) << content;
    if (path.ends_with(ext)) out.push_back(file.string());
  }
  return out;
}

::testing::AssertionResult OnlyBrokenFileFails(const std::string& source_dir, const std::string& language,
                                               std::vector<std::string> files, const fs::path& broken,
                                               std::string_view broken_text, int passed) {
  // The folder of the broken file must already exist, as it is not created here.
  std::ofstream(broken) << broken_text;
  files.push_back(broken.string());
  testutil::RunResult r = testutil::CheckSyntax(source_dir, language, files);
  // With passed = 3 the output must contain "3 passed, 1 failed"; the count leaves out the broken
  // file.
  const std::string summary = std::to_string(passed) + " passed, 1 failed";
  // The broken file goes last in the list, yet the output has to start with its path and a colon,
  // so a report on another file ahead of it fails the check.
  if (r.status != 1 || r.out.find(summary) == std::string::npos || !r.out.starts_with(broken.string() + ":")) {
    return ::testing::AssertionFailure() << "expected status 1, \"" << summary << "\" and " << broken
                                         << " first; got status " << r.status << ":\n"
                                         << r.out << r.err;
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Turns "a\n\n  b \r\n" into {"a", "b"}. Blanks inside a line are kept.
std::vector<std::string> TrimmedLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

::testing::AssertionResult HasBlock(std::string_view text, std::string_view block) {
  const std::vector<std::string> lines = TrimmedLines(text);
  const std::vector<std::string> want = TrimmedLines(block);
  if (want.empty()) return ::testing::AssertionSuccess();
  // Adding on the left avoids an unsigned underflow when the text has fewer lines than the block.
  // With 5 lines and a block of 2, i runs from 0 to 3.
  for (size_t i = 0; i + want.size() <= lines.size(); ++i) {
    // Whole lines are compared, so a block line that is just part of a longer text line does not
    // match.
    if (std::equal(want.begin(), want.end(), lines.begin() + i)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the lines\n" << block << "\nare not in\n" << text;
}

}  // namespace tessaro::sdkgentest
