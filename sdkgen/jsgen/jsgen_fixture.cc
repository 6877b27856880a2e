/*
 * Holds the GraphQL schema and the connector texts as raw string literals, with a loader that
 * parses the schema together with the built-in definitions. The connector texts use this schema's
 * fields and types, so a test loads the schema first and then parses one of them against it.
 */
#include "sdkgen/jsgen/jsgen_fixture.h"

namespace tessaro::jsgentest {

namespace {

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

// ListMovies selects the studio's key field code, GetMovie only its name, so one text gives a
// nested selection with the key type and one without it.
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

// The types of the schema remain although @retired removes the query.
const char kNoOperations[] = R"(
query Old @retired { reviews { author } }
)";

base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema() {
  // Vector and SearchQueryFormat are switched on so that built-in types exist which no operation
  // here uses.
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn({.Vector = true, .SearchQueryFormat = true}), kSchema);
}

}  // namespace tessaro::jsgentest
