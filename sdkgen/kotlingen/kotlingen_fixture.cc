#include "sdkgen/kotlingen/kotlingen_fixture.h"

#include "sdkgen/kotlingen/kotlingen.h"
#include "sdkgen/parser/parser.h"

namespace tessaro::kotlingentest {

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
enum Genre { DRAMA COMEDY in }
enum Mood { HAPPY SAD }
enum ShelfKind { WALL FLOOR }
type Studio @table(key: "code") { code: String! name: String }
type Movie @table {
  id: UUID! title: String! genre: Genre tags: [String!] rating: Float studio: Studio year: Int
  createdAt: Timestamp released: Date views: Int64 extra: Any in: Boolean object: String ref: ID vec: Vector
}
type Actor @table { id: UUID! name: String! }
type Cast @table(key: ["movie", "actor"]) { movie: Movie! actor: Actor! role: String }
type Shelf @table(key: ["code", "kind"]) { code: String! kind: ShelfKind! }
type Tag @table(key: "ref") { ref: ID! }
scalar Movie_Key
scalar Studio_Key
scalar Actor_Key
scalar Cast_Key
scalar Shelf_Key
scalar Tag_Key
input MovieFilter { title: String }
type Query {
  movies(genre: Genre, mood: Mood, limit: Int = 10, order: OrderDirection, in: Boolean, where: MovieFilter): [Movie!]!
  movie(id: UUID, ref: ID): Movie
  casts(movie: UUID): [Cast!]!
  count: Int
  shelves: [Shelf!]
  tally: [Int!]!
}
type Mutation {
  movie_insert(title: String!, genre: Genre, released: Date, at: Timestamp, views: Int64, rating: Float, extra: Any, tags: [String!]): Movie_Key!
  shelf_insert(code: String!, kind: ShelfKind!): Shelf_Key!
  cast_insert(movie: UUID!, actor: UUID!, role: String): Cast_Key!
  movie_deleteMany(all: Boolean): Int!
  ping: Boolean
  tag_insert: Tag_Key!
}
)";

}  // namespace

const char kFullConnector[] = R"(
# Lists movies, newest first.
query ListMovies($genre: Genre, $mood: Mood, $limit: Int! = 10, $order: OrderDirection, $in: Boolean) {
  movies(genre: $genre, mood: $mood, limit: $limit, order: $order, in: $in) {
    id title genre tags rating in object
    studio { code name }
  }
}
query GetMovie($id: UUID!) {
  movie(id: $id) {
    title createdAt released views extra year
    hero: studio { name }
  }
}
query ListCasts($movie: UUID) {
  casts(movie: $movie) { role actor { name } movie { id year } }
}
query Count { count }
query Shelves { shelves { code kind } }
mutation AddMovie($title: String!, $genre: Genre, $released: Date, $at: Timestamp, $views: Int64, $rating: Float,
                  $extra: Any, $tags: [String!]) {
  movie_insert(title: $title, genre: $genre, released: $released, at: $at, views: $views, rating: $rating,
               extra: $extra, tags: $tags)
}
mutation AddShelf($code: String!, $kind: ShelfKind!) { shelf_insert(code: $code, kind: $kind) }
mutation AddCast($movie: UUID!, $actor: UUID!, $role: String) { cast_insert(movie: $movie, actor: $actor, role: $role) }
mutation DeleteAll { movie_deleteMany(all: true) }
mutation Ping { ping }
)";

const char kVariablesEnumOnly[] = R"(
query ByMood($mood: Mood) { movies(mood: $mood) { title } }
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
  void MkdirAll(std::string) override {}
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
  kotlingen::Generator g;
  sdkmodel::GeneratorConfig config{.SDKOptions = options};
  BASE_ASSIGN_OR_RETURN(sdkmodel::PrepareResult prepared, g.Prepare(info, config));
  out.suffix = prepared.OutputDirSuffix;
  g.SetCollector(&recorder);
  BASE_RETURN_IF_ERROR(g.GenerateCode(info, config));
  return out;
}

}  // namespace tessaro::kotlingentest
