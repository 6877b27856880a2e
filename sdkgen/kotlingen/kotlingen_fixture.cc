#include "sdkgen/kotlingen/kotlingen_fixture.h"

namespace tessaro::kotlingentest {

namespace {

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
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn({.Vector = true, .SearchQueryFormat = true}), kSchema);
}

}  // namespace tessaro::kotlingentest
