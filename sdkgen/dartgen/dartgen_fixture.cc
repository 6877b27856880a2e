/*
 * Holds the GraphQL schema and the connector source that the Dart generator's tests share, and
 * loads the schema on top of the built-in definitions. The tests expect class, field and file
 * names derived from these texts, so renaming or reordering anything here changes what they must
 * expect.
 */
#include "sdkgen/dartgen/dartgen_fixture.h"

namespace tessaro::dartgentest {

namespace {

// Clash makes names meet: _id turns into id_, and in turns into in_, each of which is a field
// already. MovieFilter reaches StringFilter as studio.code and as studioCode, two paths that
// concatenate to one class name.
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

// OrderDirection and Timestamp are used but not declared in kSchema, so the built-in definitions
// must be loaded with it.
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema() {
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn(), kSchema);
}

}  // namespace tessaro::dartgentest
