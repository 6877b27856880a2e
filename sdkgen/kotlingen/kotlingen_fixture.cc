/*
 * Supplies the schemas and operation texts that the generator's tests parse and generate from. The
 * movie schema goes with two fixed connectors, while the limits schema goes with small text
 * builders whose counts set the size of the generated classes. Text from RowFields and AddRow
 * names fields and arguments by number, so it parses only while its counts stay within those
 * LoadLimitsSchema declares.
 */
#include "sdkgen/kotlingen/kotlingen_fixture.h"

#include "lib/base/format.h"

namespace tessaro::kotlingentest {

namespace {

// The names in and object are Kotlin hard keywords, used here as fields, an argument and an enum
// value so that escaping is exercised. Mood is only ever an argument type, whereas Genre is also a
// field and ShelfKind part of a key.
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

// Covers operations with required, optional and defaulted variables and with none (Count, Shelves,
// DeleteAll, Ping). The alias hero gives a nested object a name other than its field's.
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

// Mood occurs only as a variable and the response selects just title, so no response or key class
// wraps an enum and the EnumValue helpers are not needed.
const char kVariablesEnumOnly[] = R"(
query ByMood($mood: Mood) { movies(mood: $mood) { title } }
)";

// Movie.vec has the type Vector, hence the option; the limits schema has no such field and takes
// the defaults.
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema() {
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn({.Vector = true, .SearchQueryFormat = true}), kSchema);
}

namespace {

// The range excludes end: Names("V", 1, 4) gives "V1 V2 V3", and begin >= end gives an empty
// string.
std::string Names(const char* prefix, int begin, int end, const char* sep = " ") {
  std::string out;
  for (int i = begin; i < end; ++i) {
    if (!out.empty()) out += sep;
    out += base::Sprintf("%s%d", prefix, i);
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<graphql::Schema>> LoadLimitsSchema() {
  // AtLimit has 4094 values, "name" and V1 to V4093; PastLimit has one more, V0 to V4094. "name"
  // also needs a renamed entry, as every enum class has a member of that name.
  std::string schema = "enum AtLimit { name " + Names("V", 1, 4094) + " }\n";
  schema += "enum PastLimit { " + Names("V", 0, 4095) + " }\n";
  schema += "type Row @table {\n  id: UUID!\n  atLimit: AtLimit\n  pastLimit: PastLimit\n";
  for (int i = 0; i < 250; ++i) schema += base::Sprintf("  s%d: String\n", i);
  // Non-null numbers can be JVM primitives, and a double or long then takes two parameter slots;
  // nullable ones would be boxed and take one.
  for (int i = 0; i < 70; ++i) schema += base::Sprintf("  d%d: Float!\n  l%d: Int64!\n", i, i);
  schema += "}\nscalar Row_Key\ntype Query { rows: [Row!]! }\n";
  // The separator carries the type of each argument but the last, whose type is appended: two
  // names would give "s0: String, s1: String".
  schema += "type Mutation { row_add(" + Names("s", 0, 250, ": String, ") + ": String): Row_Key! }\n";
  return sdkgentest::LoadSchema(sdkgentest::BuiltIn(), schema);
}

std::string RowFields(int strings, int floats, int longs) {
  std::string out = Names("s", 0, strings);
  // A space is added only between two non-empty parts: RowFields(2, 1, 0) gives "s0 s1 d0".
  for (const std::string& more : {Names("d", 0, floats), Names("l", 0, longs)}) {
    if (!out.empty() && !more.empty()) out += " ";
    out += more;
  }
  return out;
}

// Required variables come first: AddRow(1, 1) declares $s0: String! and $s1: String. The sum must
// be between 1 and 250.
std::string AddRow(int required, int optional) {
  std::string vars, args;
  for (int i = 0; i < required + optional; ++i) {
    vars += base::Sprintf("%s$s%d: String%s", i == 0 ? "" : ", ", i, i < required ? "!" : "");
    args += base::Sprintf("%ss%d: $s%d", i == 0 ? "" : ", ", i, i);
  }
  return "mutation AddRow(" + vars + ") { row_add(" + args + ") }\n";
}

std::string Queries(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += base::Sprintf("query Q%d { rows { id } }\n", i);
  return out;
}

std::string AtLimitConnector() {
  // For Strings, copy$default takes 245 parameters, the receiver, 8 int masks (one per 32
  // parameters) and a marker: 255 slots, the JVM's maximum. Wide reaches 255 too: 3 + 2 * 123 =
  // 249, plus receiver, 4 masks and marker. Subtracting the 4 operations written out makes 101 in
  // total.
  return "query Strings { rows { " + RowFields(245) + " } }\n" +  //
         "query Wide { rows { " + RowFields(3, 61, 62) + " } }\n" +  //
         "query Kinds { rows { atLimit } }\n" + AddRow(243, 1) + Queries(101 - 4);
}

}  // namespace tessaro::kotlingentest
