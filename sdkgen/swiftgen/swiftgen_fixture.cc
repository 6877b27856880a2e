#include "sdkgen/swiftgen/swiftgen_fixture.h"

#include <algorithm>

#include "sdkgen/parser/parser.h"

namespace tessaro::swiftgentest {

namespace {

constexpr char kBuiltIn[] = R"(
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
directive @table(key: [String!], name: String) on OBJECT
directive @redact on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @retired(reason: String) on QUERY | MUTATION | FIELD | VARIABLE_DEFINITION
enum OrderDirection { ASC DESC }
enum Search_QueryFormat { QUERY PLAIN }
)";

constexpr char kSchema[] = R"(
enum Genre { DRAMA COMEDY }
enum Mood { HAPPY SAD }
type Studio @table(key: "code") { code: String name: String founded: Date }
type Movie @table {
  id: UUID! _id: String title: String! genre: Genre genres: [Genre!] tags: [String!] studio: Studio
  createdAt: Timestamp released: Date views: Int64 extra: Any rating: Float seen: Boolean ref: ID
}
type Review @table(key: ["movie", "author"]) { movie: Movie! movieId: UUID! author: String! stars: Int! }
scalar Movie_Key
scalar Studio_Key
scalar Review_Key
input MoodFilter { mood: Mood! and: [MoodFilter!] not: MoodFilter }
input MovieFilter { title: String mood: MoodFilter order: OrderDirection }
type Query {
  movies(where: MovieFilter, limit: Int = 10, order: OrderDirection, genres: [Genre!]): [Movie!]!
  movie(key: Movie_Key, id: UUID): Movie
  reviews(extra: Any, since: Timestamp): [Review!]!
  studios: [Studio!]!
}
type Mutation {
  movie_insert(title: String!, genre: Genre, tags: [String!]): Movie_Key!
  movie_update(id: UUID, title: String): Movie_Key
  ping: Boolean
}
)";

}  // namespace

const char kFullConnector[] = R"(
# Lists movies, newest first.
query ListMovies($where: MovieFilter, $limit: Int! = 10, $order: OrderDirection, $genres: [Genre!]) {
  movies(where: $where, limit: $limit, order: $order, genres: $genres) {
    id _id title genre genres tags rating seen ref studio { code name founded }
  }
}
query GetMovie($key: Movie_Key!) {
  movie(key: $key) { id title m: studio { code name } createdAt released views extra }
}
query ListReviews($extra: Any!, $since: Timestamp) { reviews(extra: $extra, since: $since) { movieId author stars } }
query ListStudios { studios { code name } }
mutation AddMovie($title: String!, $genre: Genre, $tags: [String!]!) {
  movie_insert(title: $title, genre: $genre, tags: $tags)
}
mutation Ping { ping }
mutation Rename($id: UUID, $title: String = "untitled") { movie_update(id: $id, title: $title) }
)";

const char kNoOperations[] = R"(
query Old @retired { reviews { author } }
)";

base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema() {
  graphql::SourcePtr sources[] = {graphql::NewSource("prelude.gql", kBuiltIn, true),
                                  graphql::NewSource("schema.gql", kSchema)};
  return graphql::LoadSchema(sources);
}

base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops) {
  config::Config project;
  project.SpecVersion = "v1";
  project.ServiceID = "svc";
  config::Connector connector;
  connector.ConnectorID = id;
  connector.Files = source::Sources{{"ops.gql", ops}};
  return sdkparser::GenerateConnectorInfo(project, connector, schema, "here");
}

namespace {

std::vector<std::string> TrimmedLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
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
  for (size_t i = 0; i + want.size() <= lines.size(); ++i) {
    if (std::equal(want.begin(), want.end(), lines.begin() + i)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the lines\n" << block << "\nare not in\n" << text;
}

}  // namespace tessaro::swiftgentest
