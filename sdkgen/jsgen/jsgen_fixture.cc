#include "sdkgen/jsgen/jsgen_fixture.h"

#include "sdkgen/jsgen/jsgen.h"
#include "sdkgen/parser/parser.h"

namespace tessaro::jsgentest {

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
scalar Vector
directive @table(key: [String!], name: String) on OBJECT
directive @redact on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @retired(reason: String) on QUERY | MUTATION | FIELD | VARIABLE_DEFINITION
enum OrderDirection { ASC DESC }
enum Search_QueryFormat { QUERY PLAIN }
)";

constexpr char kSchema[] = R"(
enum Genre { DRAMA COMEDY }
enum Mood { HAPPY SAD }
enum Rating { G PG }
type Studio @table(key: "code") { code: String! name: String rating: Rating }
type Movie @table {
  id: UUID! title: String! genre: Genre tags: [String!] studio: Studio
  createdAt: Timestamp released: Date views: Int64 extra: Any ref: ID
}
type MovieSet @table { id: UUID! label: String }
type Review @table(key: ["movie", "author"]) { movie: Movie! author: String! stars: Int! }
scalar Movie_Key
scalar MovieSet_Key
scalar Studio_Key
scalar Review_Key
input MoodFilter { mood: Mood and: [MoodFilter!] }
input MovieFilter { title: String mood: MoodFilter }
type Query {
  movies(where: MovieFilter, limit: Int = 10, order: OrderDirection): [Movie!]!
  movie(id: UUID!): Movie
  reviews: [Review!]!
}
type Mutation {
  movie_insert(title: String!, genre: Genre): Movie_Key!
  movie_update(id: UUID, title: String): Movie_Key
  ping: Boolean
}
)";

}  // namespace

const char kFullConnector[] = R"(
# Lists movies, newest first.
query ListMovies($where: MovieFilter, $limit: Int! = 10, $order: OrderDirection) {
  movies(where: $where, limit: $limit, order: $order) { id title genre tags studio { code rating } }
}
query GetMovie($id: UUID!) {
  movie(id: $id) { title m: studio { name } createdAt released views extra ref }
}
query Reviews { reviews { movie { id } author stars } }
mutation AddMovie($title: String!, $genre: Genre) { movie_insert(title: $title, genre: $genre) }
mutation Ping { ping }
mutation Rename($id: UUID, $title: String = "untitled") { movie_update(id: $id, title: $title) }
mutation Quiet { ping @redact }
)";

const char kMutationsOnly[] = R"(
mutation AddMovie($title: String!, $genre: Genre) { movie_insert(title: $title, genre: $genre) }
mutation Ping { ping }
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

class Recorder : public sdkmodel::Collector {
 public:
  explicit Recorder(Generated& out) : out_(out) {}
  void MkdirAll(std::string folder) override { out_.dirs.push_back(std::move(folder)); }
  void WriteFile(std::string path, std::string content) override {
    out_.order.push_back(path);
    out_.files[std::move(path)] = std::move(content);
  }

 private:
  Generated& out_;
};

}  // namespace

base::Result<Generated> Generate(sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  Generated out;
  Recorder recorder(out);
  jsgen::Generator g;
  sdkmodel::GeneratorConfig config{.SDKOptions = options};
  BASE_ASSIGN_OR_RETURN(sdkmodel::PrepareResult prepared, g.Prepare(info, config));
  (void)prepared;
  g.SetCollector(&recorder);
  BASE_RETURN_IF_ERROR(g.GenerateCode(info, config));
  return out;
}

}  // namespace tessaro::jsgentest
