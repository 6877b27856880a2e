/*
 * Supplies the schema and connector texts that the Swift generator's tests feed in, and turns the
 * schema texts into parsed schemas on request. A test loads a schema first, then parses a
 * connector against it: kHostileConnector belongs to LoadHostileSchema, the other connectors to
 * LoadFixtureSchema. The connector arrays get external linkage from the extern declarations in the
 * included header; a const array defined without one would be private to this file. The tests
 * quote names, field order and nullability from these texts literally, so an edit here usually
 * needs a matching edit in the expected Swift.
 */
#include "sdkgen/swiftgen/swiftgen_fixture.h"

namespace tessaro::swiftgentest {

namespace {

// The key directives decide which fields a generated key struct has. Movie names no key and is
// keyed by id, Studio by the nullable code, and Review by movie and author, where the tests expect
// the reference to appear as movieId: ReviewKey(movieId, author). MoodFilter refers to itself
// through both a list and a plain field.
constexpr char kSchema[] = R"(
enum Genre { DRAMA COMEDY }
enum Mood { HAPPY SAD }
type Studio @table(key: "code") { code: String name: String founded: Date }
type Movie @table {
  id: UUID! _id: String title: String! genre: Genre genres: [Genre!] tags: [String!] studio: Studio
  createdAt: Timestamp released: Date views: Int64 extra: Any rating: Float seen: Boolean ref: ID
  sequelOf: Movie
}
type Word { default: String class: Int where: Boolean self: String in: [String!] is: Float var: ID }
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
  words(default: String, in: Int!, self: Boolean, is: String): [Word!]!
}
type Mutation {
  movie_insert(title: String!, genre: Genre, tags: [String!]): Movie_Key!
  movie_update(id: UUID, title: String): Movie_Key
  ping: Boolean
}
)";

// Here the table MovieKey sits beside Movie, whose key struct is MovieKey as well; the table's own
// key struct is then MovieKeyKey.
constexpr char kHostileSchema[] = R"(
enum Type { A B }
enum RawValue { stringValue intValue X }
enum OperationName { ONE }
enum Mood { Mood String stringValue HAPPY }
type Protocol @table { id: UUID! kind: Type name: String }
type CodingKeys @table { id: UUID! name: String }
type MovieKey @table { id: UUID! raw: RawValue }
type Movie @table { id: UUID! title: String CodecHelper: String MovieKey: String mood: Mood op: OperationName }
scalar Protocol_Key
scalar CodingKeys_Key
scalar MovieKey_Key
scalar Movie_Key
type Query {
  protocols(kind: Type): [Protocol!]!
  codingKeys: [CodingKeys!]!
  movieKeys: [MovieKey!]!
  movies(raw: RawValue, mood: Mood, title: String, alt: String, op: OperationName): [Movie!]!
}
type Mutation { movie_insert(title: String): Movie_Key! }
)";

}  // namespace

// In Find, the variable FindQuery equals the class generated for the operation, and title and
// _title are both optional, which makes them collide through property wrapper storage.
const char kHostileConnector[] = R"(
query ListProtocols($kind: Type) { protocols(kind: $kind) { id kind name } }
query Keys { movies { id title CodecHelper MovieKey mood op } movieKeys { id raw } codingKeys { id name } }
query Find($FindQuery: RawValue!, $title: String, $_title: String, $op: OperationName, $mood: Mood) {
  movies(raw: $FindQuery, title: $title, alt: $_title, op: $op, mood: $mood) { id }
}
mutation Add($title: String) { movie_insert(title: $title) }
)";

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

const char kNestingAndKeywords[] = R"(
query Sequels { movies { id title sequelOf { id title sequelOf { id } } } }
query Aliases {
  firstMovie: movie { title }
  first_movie: movie { id }
  movies { id sequelOf { title } SequelOf: sequelOf { id } }
}
query Words($default: String, $in: Int!, $self: Boolean, $is: String = "x") {
  words(default: $default, in: $in, self: $self, is: $is) { default class where self in is var }
}
)";

const char kNoOperations[] = R"(
query Old @retired { reviews { author } }
)";

// Built with SearchQueryFormat on because the enum test expects that enum beside OrderDirection,
// and kSchema declares neither.
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema() {
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn({.SearchQueryFormat = true}), kSchema);
}

base::Result<std::unique_ptr<graphql::Schema>> LoadHostileSchema() {
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn(), kHostileSchema);
}

}  // namespace tessaro::swiftgentest
