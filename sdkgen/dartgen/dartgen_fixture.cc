#include "sdkgen/dartgen/dartgen_fixture.h"

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/jsgen/jsgen_fixture.h"

namespace tessaro::dartgentest {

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
)";

constexpr char kSchema[] = R"(
enum Genre { DRAMA COMEDY }
enum Mood { HAPPY SAD }
type Studio @table(key: "code") { code: String! name: String }
type Movie @table {
  id: UUID! title: String! genre: Genre genres: [Genre!] tags: [String!] studio: Studio
  createdAt: Timestamp released: Date views: Int64 extra: Any rating: Float _id: String
}
type Clash { _id: String id_: String in: String in_: String }
scalar Movie_Key
scalar Studio_Key
input StringFilter { eq: String in: [String!] }
input StudioFilter { code: StringFilter }
input MovieFilter { title: String genre: Genre and: [MovieFilter!] studio: StudioFilter studioCode: StringFilter }
type Query {
  movies(where: MovieFilter, limit: Int, order: OrderDirection, genres: [Genre!]): [Movie!]!
  movie(key: Movie_Key!): Movie
  clash: Clash
}
type Mutation {
  movie_insert(title: String!, genre: Genre, extra: Any, tags: [String!], day: Date): Movie_Key!
  ping: Boolean
}
)";

}  // namespace

const char kFullConnector[] = R"(
# Lists movies, newest first.
query ListMovies($where: MovieFilter, $limit: Int = 10, $order: OrderDirection, $genres: [Genre!]) {
  movies(where: $where, limit: $limit, order: $order, genres: $genres) {
    id title genre genres tags createdAt released views extra rating _id
    studio { code name }
  }
}
query GetMovie($key: Movie_Key!) {
  movie(key: $key) { title s: studio { name } }
}
mutation AddMovie($title: String!, $genre: Genre, $extra: Any!, $tags: [String!]!, $day: Date) {
  movie_insert(title: $title, genre: $genre, extra: $extra, tags: $tags, day: $day)
}
mutation Ping { ping }
mutation Quiet { ping @redact }
)";

base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema() {
  graphql::SourcePtr sources[] = {graphql::NewSource("prelude.gql", kBuiltIn, true),
                                  graphql::NewSource("schema.gql", kSchema)};
  return graphql::LoadSchema(sources);
}

base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops) {
  // The JavaScript generator's tests read connectors the same way.
  return jsgentest::ParseConnector(schema, id, ops);
}

namespace {

class Recorder : public sdkmodel::Collector {
 public:
  explicit Recorder(Generated& out) : out_(out) {}
  void MkdirAll(std::string) override {}
  void WriteFile(std::string path, std::string content) override {
    out_.order.push_back(path);
    out_.files[std::move(path)] = std::move(content);
  }

 private:
  Generated& out_;
};

}  // namespace

base::Result<Generated> Generate(sdkmodel::ConnectorInfo& info, const std::string& package) {
  Generated out;
  Recorder recorder(out);
  dartgen::Generator g;
  sdkmodel::GeneratorConfig config{.SDKOptions = config::SDKOptions{.OutputDir = "dart", .Package = package}};
  BASE_ASSIGN_OR_RETURN(sdkmodel::PrepareResult prepared, g.Prepare(info, config));
  (void)prepared;
  g.SetCollector(&recorder);
  BASE_RETURN_IF_ERROR(g.GenerateCode(info, config));
  return out;
}

}  // namespace tessaro::dartgentest
