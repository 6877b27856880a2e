/*
 * Pins the text of generated Swift packages: manifest, client, key types, operations and README.
 * Most tests go through the SwiftgenTest fixture, which parses a connector against the fixture
 * schema, runs Generator and hands back the files by path; they then look for literal blocks or
 * lines in one file. Others call the generator's helper functions directly, or run against the
 * hostile schema to check how colliding names are renamed. Expected text depends on the connector
 * id, the package option and the order of operations and fields in the connector texts.
 */
#include "sdkgen/swiftgen/swiftgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "lib/base/strings.h"
#include "sdkgen/swiftgen/swiftgen_fixture.h"

namespace tessaro::swiftgen {
namespace {

using swiftgentest::Generated;
using swiftgentest::HasBlock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds the shortcuts for the common path from connector text to files. The base class is given
// the schema loader and provides Parse and schema_, so a test only names the connector and the
// options it cares about.
class SwiftgenTest : public sdkgentest::FixtureTest {
 protected:
  // The id given here is the default for Parse. It surfaces in the output in camel case:
  // "movie-connector" becomes MovieConnector in file names and MovieConnectorConnector as the
  // client class.
  SwiftgenTest() : FixtureTest(swiftgentest::LoadFixtureSchema, "movie-connector") {}

  // The package of `ops` as connector `id` with the options (package Movies
  // unless they name one).
  Generated Gen(const std::string& ops, config::SDKOptions options = {}, const std::string& id = "movie-connector") {
    // The generator rejects an empty package name, as the first test shows, so one is filled in
    // for callers that only set other options.
    if (options.Package.empty()) options.Package = "Movies";
    sdkmodel::ConnectorInfo info = Parse(ops, id);
    return Files(swiftgentest::Generate<Generator>(info, options));
  }

  std::string Operations(const std::string& ops, config::SDKOptions options = {}) {
    // The path is that of the default connector id, so this shortcut does not fit a test that
    // passes an id of its own to Gen. The text is returned by value, because the Generated it is
    // taken from is a temporary.
    return Gen(ops, std::move(options)).files["Sources/MovieConnectorOperations.swift"];
  }
};

// Rows pair a package name with the exact message it must give; an empty message means that the
// name is accepted. The connector is the same throughout, so the suggested name in the messages
// stays MovieConnectorConnector.
TEST_F(SwiftgenTest, OptionsNeedAPackageThatIsOneFolderName) {
  sdkmodel::ConnectorInfo info = Parse(swiftgentest::kFullConnector);
  // The common tail of the messages for names that are not a single folder name; the rows put the
  // offending name, quoted, in front.
  const std::string invalid =
      R"( is not a package name: use one folder name of letters, digits, "_", "-" and ".", such as )"
      "MovieConnectorConnector";
  // Some rows mark the edge of a rule. "SwiftKit" passes, so the module check compares whole names
  // and not prefixes. "Tessaro-iOS-SDK" fails against tessaro-ios-sdk, so that comparison ignores
  // case. In `Say"hi` the quote comes back escaped in the message, and ".." fails although it
  // consists of allowed characters.
  for (const auto& [package, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "Swift SDK package must be specified in the config, consider: MovieConnectorConnector"},
           {"Movies", ""},
           {"movie-kit.v2", ""},
           {"..", "Swift SDK package " R"("..")" + invalid},
           {"../escape", "Swift SDK package " R"("../escape")" + invalid},
           {"a/b", "Swift SDK package " R"("a/b")" + invalid},
           {"Say\"hi", "Swift SDK package " R"("Say\"hi")" + invalid},
           // Modules the code sees already, and the client library's package.
           {"Swift", "Swift SDK package \"Swift\" would be the module Swift, which the platform or the client library "
                     "has already, such as MovieConnectorConnector"},
           {"CorvaneTessaro", "Swift SDK package \"CorvaneTessaro\" would be the module CorvaneTessaro, which the "
                              "platform or the client library has already, such as MovieConnectorConnector"},
           {"_Concurrency", "Swift SDK package \"_Concurrency\" would be the module _Concurrency, which the "
                            "platform or the client library has already, such as MovieConnectorConnector"},
           {"Tessaro-iOS-SDK", "Swift SDK package \"Tessaro-iOS-SDK\" is named like the client library's package "
                               "tessaro-ios-sdk, such as MovieConnectorConnector"},
           {"SwiftKit", ""},
           // A module `import` cannot name.
           {"struct", "Swift SDK package \"struct\" would be the module struct, a word Swift reserves, such as "
                      "MovieConnectorConnector"},
           {"Self", "Swift SDK package \"Self\" would be the module Self, a word Swift reserves, such as "
                    "MovieConnectorConnector"},
       }) {
    // Designated initialization leaves the remaining options at their defaults, so the package
    // name alone decides the outcome.
    auto prepared = sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.Package = package});
    if (error.empty()) {
      ASSERT_TRUE(prepared.ok()) << package << ": " << prepared.error().Message();
      // An accepted name is used unchanged as the folder: "movie-kit.v2" keeps its "-" and ".",
      // which are replaced only in the module name that the README imports.
      EXPECT_EQ(*prepared, package);
    } else {
      // ASSERT and not EXPECT, since the next line reads the error, which a successful result
      // would not have.
      ASSERT_FALSE(prepared.ok()) << package;
      EXPECT_EQ(prepared.error().Message(), error);
    }
  }
}

// Checks the file list and the client class. From the id "movie-connector" come the file prefix
// MovieConnector, the class MovieConnectorConnector and the static property
// movieConnectorConnector, while connectorConfig keeps the id as written.
TEST_F(SwiftgenTest, FilesFollowTheConnectorId) {
  Generated out = Gen(swiftgentest::kFullConnector);
  // ElementsAre also fixes the order: the manifest first, the README last and the sources between
  // them.
  EXPECT_THAT(out.order, ElementsAre("Package.swift", "Sources/MovieConnectorClient.swift",
                                     "Sources/MovieConnectorKeys.swift", "Sources/MovieConnectorOperations.swift",
                                     "README.md"));
  // The entries run parallel to the file list, one folder per file, which is why "Sources" stands
  // here three times.
  EXPECT_THAT(out.dirs, ElementsAre(".", "Sources", "Sources", "Sources", "."));
  // A reference is enough here because `out` is a named variable that outlives it; tests that take
  // a file straight from Gen's result copy the string instead.
  const std::string& client = out.files["Sources/MovieConnectorClient.swift"];
  // Expected blocks are written without the indentation and blank lines that the generated text
  // has, so what they pin is the sequence of lines. This one stops inside init, after the first
  // two operations.
  EXPECT_TRUE(HasBlock(client, R"(
import Foundation
import CorvaneCore
import CorvaneTessaro
public extension Tessaro {
static let movieConnectorConnector: MovieConnectorConnector = {
let dc = Tessaro.tessaro(connectorConfig: MovieConnectorConnector.connectorConfig, callerSDKType: .generated)
return MovieConnectorConnector(tessaro: dc)
}()
}
public class MovieConnectorConnector {
let tessaro: Tessaro
public static let connectorConfig = ConnectorConfig(serviceId: "svc", location: "here", connector: "movie-connector")
init(tessaro: Tessaro) {
self.tessaro = tessaro
// init operations
self.listMoviesQuery = ListMoviesQuery(tessaro: tessaro)
self.getMovieQuery = GetMovieQuery(tessaro: tessaro)
)"));
  // Picks up at the last assignment of init. Operations are assigned and declared in connector
  // order, so Rename, the last one, closes the list and ListMovies opens the declarations.
  EXPECT_TRUE(HasBlock(client, R"(
self.renameMutation = RenameMutation(tessaro: tessaro)
}
public func useEmulator(host: String = Tessaro.EmulatorDefaults.host, port: Int = Tessaro.EmulatorDefaults.port) {
self.tessaro.useEmulator(host: host, port: port)
}
// MARK: Operations
public let listMoviesQuery: ListMoviesQuery
)"));
  // The closing brace right after the property shows that Rename is also the last member of the
  // class.
  EXPECT_TRUE(HasBlock(client, "public let renameMutation: RenameMutation\n}"));
}

// The manifest depends on three independent choices: the publisher sets the minimum platforms, the
// SDK location and version set the dependency line, and the tools version sets the first line.
TEST_F(SwiftgenTest, PackageManifestFollowsTheOptions) {
  struct Case {
    config::SDKOptions options;
    std::string platforms;
    std::string dependency;
    std::string tools;
  };
  // The observable macro comes from Swift's Observation framework, which needs iOS 17 and macOS
  // 14; ObservableObject works on older systems, hence the lower set. Neither string ends in a
  // newline, because the text that follows it in the expected manifest begins with one.
  const std::string v17 = ".iOS(.v17),\n.macOS(.v14),\n.watchOS(.v10),\n.tvOS(.v17)";
  const std::string v15 = ".iOS(.v15),\n.macOS(.v12),\n.watchOS(.v8),\n.tvOS(.v15)";
  const std::string remote = R"(.package(url: "https://tessaro.example/tessaro-ios-sdk", from: "11.3.0-beta"),)";
  for (const Case& c : std::vector<Case>{
           {{}, v17, remote, "5.9"},
           {{.ObservablePublisher = "observableMacro"}, v17, remote, "5.9"},
           {{.ObservablePublisher = "somethingElse"}, v17, remote, "5.9"},
           {{.SwiftToolsVersion = "6.0", .ObservablePublisher = "observableObject"}, v15, remote, "6.0"},
           {{.CoreSdkPackageLocation = "https://example.com/sdk", .CoreSdkPackageMinimumVersion = "12.0.0"},
            v17,
            R"(.package(url: "https://example.com/sdk", from: "12.0.0"),)",
            "5.9"},
           {{.CoreSdkPackageLocation = "../local/sdk", .CoreSdkPackageMinimumVersion = "12.0.0"},
            v17,
            R"(.package(path: "../local/sdk"),)",
            "5.9"},
           {{.CoreSdkPackageLocation = "http://example.com/sdk"}, v17, R"(.package(path: "http://example.com/sdk"),)",
            "5.9"},
       }) {
    // Names the failing row by the two options that vary most; the first row, with neither set,
    // shows up as a single space.
    SCOPED_TRACE(c.options.ObservablePublisher + " " + c.options.CoreSdkPackageLocation);
    const std::string manifest = Gen(swiftgentest::kFullConnector, c.options).files["Package.swift"];
    // Joins the row's tools version, platforms and dependency with the fixed rest, so the whole
    // manifest is compared and not just the lines that vary.
    EXPECT_TRUE(HasBlock(manifest, "// swift-tools-version: " + c.tools + R"(
// The swift-tools-version declares the minimum version of Swift required to build this package.
import PackageDescription
let package = Package(
name: "Movies",
platforms: [)" + "\n" + c.platforms +
                                       R"(
],
products: [
.library(
name: "Movies",
targets: ["Movies"]
),
],
dependencies: [
)" + c.dependency + R"(
],
targets: [
.target(
name: "Movies",
dependencies: [
.product(name:"CorvaneTessaro", package:"tessaro-ios-sdk")
],
path: "Sources"
)
]
)
)"));
  }
}

// These helpers need neither schema nor connector, so the test uses plain TEST and builds its
// FieldInfo values by hand.
TEST(SwiftgenFunctionsTest, TypeNamesAndFieldFilters) {
  // A "." or "_" separates words, and the words are joined in camel case: "Movie.favorite" gives
  // Movie + Favorite. The all-capitals "ID" becomes "Id", which is why fields of that type are
  // declared as Id in the operations file.
  for (const auto& [gql, swift] : std::vector<std::pair<std::string, std::string>>{
           // ID has no Swift type of its own: it is named like any other.
           {"ID", "Id"},
           {"Movie.favorite", "MovieFavorite"},
           {"Movie_Key", "MovieKey"},
           {"Search_QueryFormat", "SearchQueryFormat"},
       }) {
    EXPECT_EQ(GQLTypeToSwiftType(gql), swift) << gql;
  }
  using sdkmodel::FieldInfo;
  // Covers the ways a field can be optional. "a" and "d" are neither nullable nor defaulted and so
  // required; "b" is optional because it is nullable, "c" because it has a default although it is
  // not nullable.
  const std::vector<FieldInfo> fields = {{.Name = "a"},
                                         {.Name = "b", .IsNullable = true},
                                         {.Name = "c", .HasDefaultValue = true},
                                         {.Name = "d"}};
  // Appending both filter results to one list checks them together: required a, d and then
  // optional b, c. A field that was lost, counted twice or moved out of its relative order would
  // change the list.
  std::vector<std::string> names;
  for (const FieldInfo& f : FilterRequiredFields(fields)) names.push_back(f.Name);
  for (const FieldInfo& f : FilterOptionalFields(fields)) names.push_back(f.Name);
  EXPECT_THAT(names, ElementsAre("a", "d", "b", "c"));
  // With "a" alone there is nothing optional, and with "b" and "c" nothing required, so both
  // questions must be answered with false.
  EXPECT_FALSE(HasOptionalFields({fields[0]}));
  EXPECT_FALSE(HasRequiredFields({fields[1], fields[2]}));
  // Only a field named exactly "id" gives the struct the property Identifiable asks for. "movieId"
  // and "ID" do not count, so support is missing there; "id" beside "code" is enough.
  EXPECT_TRUE(IsMissingIdentifiableSupport({.Fields = {{.Name = "movieId"}, {.Name = "ID"}}}));
  EXPECT_FALSE(IsMissingIdentifiableSupport({.Fields = {{.Name = "code"}, {.Name = "id"}}}));
}

// Key structs carry their own Codable, Equatable and Hashable code, written out field by field,
// because they are used as variables, as response fields and as results of the key helpers in
// response structs.
TEST_F(SwiftgenTest, KeyTypesFile) {
  // Copies the text, since the Generated that Gen returns is gone at the end of the statement.
  const std::string keys = Gen(swiftgentest::kFullConnector).files["Sources/MovieConnectorKeys.swift"];
  // MovieKey is checked in full, as the key with a single required field. For ReviewKey the
  // declaration suffices to show two fields in key order, with the movie reference flattened to
  // movieId.
  EXPECT_TRUE(HasBlock(keys, R"(
import Foundation
import CorvaneTessaro
public struct MovieKey {
public private(set) var id: UUID
enum CodingKeys: String, CodingKey {
case id
}
}
extension MovieKey : Codable {
public init(from decoder: any Decoder) throws {
var container = try decoder.container(keyedBy: CodingKeys.self)
let codecHelper = CodecHelper<CodingKeys>()
self.id = try codecHelper.decode(UUID.self, forKey: .id, container: &container)
}
public func encode(to encoder: Encoder) throws {
var container = encoder.container(keyedBy: CodingKeys.self)
let codecHelper = CodecHelper<CodingKeys>()
try codecHelper.encode(id, forKey: .id, container: &container)
}
}
extension MovieKey : Equatable {
public static func == (lhs: MovieKey, rhs: MovieKey) -> Bool {
if lhs.id != rhs.id {
return false
}
return true
}
}
extension MovieKey : Hashable {
public func hash(into hasher: inout Hasher) {
hasher.combine(self.id)
}
}
extension MovieKey : Sendable {}
public struct ReviewKey {
public private(set) var movieId: UUID
public private(set) var author: String
)"));
  // A nullable key field is an optional value, sent only when it has one.
  EXPECT_TRUE(HasBlock(keys, R"(
public struct StudioKey {
public private(set) var code: String?
)"));
  // The type passed to decode carries the question mark, so a missing or null code is read as nil
  // and not reported as an error.
  EXPECT_TRUE(HasBlock(keys, "self.code = try codecHelper.decode(String?.self, forKey: .code, container: &container)"));
  // The shorthand `if let code` tests the value itself, because a key field is a plain optional.
  EXPECT_TRUE(HasBlock(keys, "if let code { try codecHelper.encode(code, forKey: .code, container: &container) }"));
  // `.isSet` belongs to properties wrapped in @OptionalVariable. Key structs have none, so `$code`
  // would not exist and the Swift would not compile.
  EXPECT_THAT(keys, Not(HasSubstr(".isSet")));

  // Without key types only the imports remain.
  sdkmodel::ConnectorInfo info = Parse(swiftgentest::kFullConnector);
  // Emptying the parsed model reaches this case without a second connector; the operations still
  // refer to the keys, but only the keys file is looked at.
  info.KeyTypes.clear();
  auto out = swiftgentest::Generate<Generator>(info, {.Package = "Movies"});
  ASSERT_TRUE(out.ok());
  // The whole file is compared, blank line and final newline included. It is still written, so the
  // list of files does not depend on whether there are key types.
  EXPECT_EQ(out->files["Sources/MovieConnectorKeys.swift"], "import Foundation\n\nimport CorvaneTessaro\n");
}

// Two kinds of enum are generated: common ones as plain String enums, and the connector's own with
// an extra _UNKNOWN case that keeps decoding from failing on a value the code does not know.
TEST_F(SwiftgenTest, EnumsOfTheOperationsFile) {
  const std::string ops = Operations(swiftgentest::kFullConnector);
  // A Genre "HORROR" decodes to ._UNKNOWN("HORROR"), and rawValue gives back "HORROR", so equality
  // and hashing, which go through rawValue, tell two unknown values apart. Encoding writes the
  // word "_UNKNOWN" instead of the stored text. Mood is generated too, although no operation names
  // it directly: ListMovies reaches it through MovieFilter and then MoodFilter.
  EXPECT_TRUE(HasBlock(ops, R"(
import Foundation
import CorvaneCore
import CorvaneTessaro
// MARK: Common Enums
public enum OrderDirection: String, Codable, Sendable {
case ASC = "ASC"
case DESC = "DESC"
}
public enum SearchQueryFormat: String, Codable, Sendable {
case QUERY = "QUERY"
case PLAIN = "PLAIN"
}
// MARK: Connector Enums
public enum Genre: Codable, Equatable, Hashable, RawRepresentable, Sendable {
public typealias RawValue = String
case DRAMA
case COMEDY
case _UNKNOWN(String) /// Sending _UNKNOWN as a Variable to server in a mutation is an error.
public var rawValue: String {
switch self {
case .DRAMA: return "DRAMA"
case .COMEDY: return "COMEDY"
case ._UNKNOWN(let value): return value
}
}
public init?(rawValue: String) {
switch rawValue {
case "DRAMA": self = .DRAMA
case "COMEDY": self = .COMEDY
default: self = ._UNKNOWN(rawValue)
}
}
public init(from decoder: Decoder) throws {
let value = try decoder.singleValueContainer().decode(String.self)
if let _self = Genre(rawValue: value) {
self = _self
} else {
self = ._UNKNOWN(value)
}
}
public func encode(to encoder: Encoder) throws {
var container = encoder.singleValueContainer()
switch self {
case ._UNKNOWN(_): try container.encode("_UNKNOWN")
default: try container.encode(rawValue)
}
}
public static func == (lhs: Genre, rhs: Genre) -> Bool {
return lhs.rawValue == rhs.rawValue
}
public func hash(into hasher: inout Hasher) {
hasher.combine(rawValue)
}
}
public enum Mood: Codable, Equatable, Hashable, RawRepresentable, Sendable {
)"));
  // The enum section closes with a marker comment, and the first operation class follows at once.
  // The test for a connector without operations relies on the same marker.
  EXPECT_TRUE(HasBlock(ops, "}\n}\n// End enum definitions\npublic class ListMoviesQuery {"));
}

// A query whose variables are all optional, with input types nested in
// Variables (the one that contains itself declared once) and a response
// struct identified by its id field.
TEST_F(SwiftgenTest, QueryClass) {
  // The checks below walk through ListMoviesQuery from top to bottom: input types, variables,
  // response structs, then ref and execute.
  const std::string ops = Operations(swiftgentest::kFullConnector);
  // MoodFilter has a required field, so its init takes mood and then the closure for optional
  // ones; MovieFilter has none and takes the closure alone. MoodFilter stands inside MovieFilter,
  // where it is first needed, and its own `and` and `not` refer back to it. Optional fields are
  // encoded when the wrapper reports them as set (`$and.isSet`), while mood is encoded
  // unconditionally.
  EXPECT_TRUE(HasBlock(ops, R"(
public class ListMoviesQuery {
let tessaro: Tessaro
init(tessaro: Tessaro) {
self.tessaro = tessaro
}
public static let OperationName = "ListMovies"
public typealias Ref = QueryRefObservation<ListMoviesQuery.Data,ListMoviesQuery.Variables>
public struct Variables: OperationVariable {
public struct MovieFilter: OperationVariable {
@OptionalVariable
public var title: String?
public struct MoodFilter: OperationVariable {
public var mood: Mood
@OptionalVariable
public var and: [MoodFilter]?
@OptionalVariable
public var not: MoodFilter?
public init (mood: Mood,_ optionalVars: ((inout MoodFilter)->())? = nil) {
self.mood = mood
if let optionalVars {
optionalVars(&self)
}
}
public static func == (lhs: MoodFilter, rhs: MoodFilter) -> Bool {
return (lhs.mood == rhs.mood&&lhs.and == rhs.and&&lhs.not == rhs.not)
}
public func hash(into hasher: inout Hasher) {
hasher.combine(mood)
hasher.combine(and)
hasher.combine(not)
}
enum CodingKeys: String, CodingKey {
case mood
case and
case not
}
public func encode(to encoder: Encoder) throws {
var container = encoder.container(keyedBy: CodingKeys.self)
let codecHelper = CodecHelper<CodingKeys>()
try codecHelper.encode(mood, forKey: .mood, container: &container)
if $and.isSet { try codecHelper.encode(and, forKey: .and, container: &container) }
if $not.isSet { try codecHelper.encode(not, forKey: .not, container: &container) }
}
}
@OptionalVariable
public var mood: MoodFilter?
@OptionalVariable
public var order: OrderDirection?
public init (_ optionalVars: ((inout MovieFilter)->())? = nil) {
if let optionalVars {
optionalVars(&self)
}
}
)"));
  // Counts declarations by searching on from one character past the last match until find returns
  // npos. The pattern has no terminator, so a second copy renamed to something like MoodFilter_
  // would be counted as well.
  size_t structs = 0;
  for (size_t at = ops.find("public struct MoodFilter"); at != std::string::npos;
       at = ops.find("public struct MoodFilter", at + 1)) {
    ++structs;
  }
  // Three fields mention the type (mood, and, not), yet it must be declared a single time.
  EXPECT_EQ(structs, 1u);
  // The connector declares limit as `Int! = 10`; having a default makes it optional here, so it is
  // an `Int?` behind the wrapper and the init takes no arguments but the closure. `where` is a
  // Swift keyword and needs backticks as an identifier; limit, order and genres do not.
  EXPECT_TRUE(HasBlock(ops, R"(
@OptionalVariable
public var limit: Int?
@OptionalVariable
public var order: OrderDirection?
@OptionalVariable
public var genres: [Genre]?
public init (_ optionalVars: ((inout Variables)->())? = nil) {
if let optionalVars {
optionalVars(&self)
}
}
public static func == (lhs: Variables, rhs: Variables) -> Bool {
return lhs.`where` == rhs.`where` && lhs.limit == rhs.limit && lhs.order == rhs.order && lhs.genres == rhs.genres
}
public func hash(into hasher: inout Hasher) {
hasher.combine(`where`)
)"));
  // Properties follow the order of the selection, and nullability follows the schema: `id: UUID!`
  // is plain, `genres: [Genre!]` becomes `[Genre]?`. Float turns into Double and Boolean into
  // Bool. The struct for studio is declared right before the property that uses it.
  EXPECT_TRUE(HasBlock(ops, R"(
if $genres.isSet { try codecHelper.encode(genres, forKey: .genres, container: &container) }
}
}
public struct Data: Decodable, Sendable {
public struct Movie: Decodable, Sendable,Hashable, Equatable, Identifiable {
public var id: UUID
public var _id: String?
public var title: String
public var genre: Genre?
public var genres: [Genre]?
public var tags: [String]?
public var rating: Double?
public var seen: Bool?
public var ref: Id?
public struct Studio: Decodable, Sendable,Hashable, Equatable, Identifiable {
)"));
  // Identity rests on the key alone: two Movies with equal id compare equal and hash alike even
  // when their titles differ. Hashing must use the same fields as ==, or equal values could land
  // apart in a Set.
  EXPECT_TRUE(HasBlock(ops, R"(
public var studio: Studio?
public var movieKey: MovieKey {
return MovieKey(id: id)
}
public func hash(into hasher: inout Hasher) {
hasher.combine(id)
}
public static func == (lhs: Movie, rhs: Movie) -> Bool {
return lhs.id == rhs.id
}
enum CodingKeys: String, CodingKey {
)"));
  // For nullable lists the question mark belongs to the list and not to its elements, in the
  // decode call just as in the declaration.
  EXPECT_TRUE(HasBlock(ops, R"(
self.genres = try codecHelper.decode([Genre]?.self, forKey: .genres, container: &container)
self.tags = try codecHelper.decode([String]?.self, forKey: .tags, container: &container)
)"));
  // Both methods start from empty Variables and let the caller's closure fill them in place. The
  // publisher argument and the type in the cast have to agree, here .observableMacro with
  // QueryRefObservation, because the forced cast traps at run time on a mismatch. execute builds
  // its own ref instead of calling the method above it.
  EXPECT_TRUE(HasBlock(ops, R"(
public var movies: [Movie]
}
public func ref(_ optionalVars: ((inout ListMoviesQuery.Variables)->())? = nil) -> QueryRefObservation<ListMoviesQuery.Data,ListMoviesQuery.Variables>  {
var variables = ListMoviesQuery.Variables()
if let optionalVars {
optionalVars(&variables)
}
let ref = tessaro.query(name: "ListMovies", variables: variables, resultsDataType:ListMoviesQuery.Data.self, publisher: .observableMacro)
return ref as! QueryRefObservation<ListMoviesQuery.Data,ListMoviesQuery.Variables>
}
@MainActor
public func execute(_ optionalVars: (@MainActor (inout ListMoviesQuery.Variables)->())? = nil) async throws -> OperationResult<ListMoviesQuery.Data> {
var variables = ListMoviesQuery.Variables()
if let optionalVars {
optionalVars(&variables)
}
let ref = tessaro.query(name: "ListMovies", variables: variables, resultsDataType:ListMoviesQuery.Data.self, publisher: .observableMacro)
let refCast = ref as! QueryRefObservation<ListMoviesQuery.Data,ListMoviesQuery.Variables>
return try await refCast.execute()
}
}
)"));
}

// Covers how key fields shape the generated structs: a key used as a variable, a key without an id
// field, a key of two fields, and a selection that leaves part of the key out.
TEST_F(SwiftgenTest, KeysAliasesAndIdentity) {
  const std::string ops = Operations(swiftgentest::kFullConnector);
  // A key-typed variable refers to the key struct; no struct of its own.
  EXPECT_TRUE(HasBlock(ops, R"(
public struct Variables: OperationVariable {
public var key: MovieKey
public init (key: MovieKey) {
self.key = key
}
public static func == (lhs: Variables, rhs: Variables) -> Bool {
return lhs.key == rhs.key
}
)"));
  // An aliased selection is named after type and alias; a key without an id
  // field makes the struct its own identity.
  EXPECT_TRUE(HasBlock(ops, R"(
public struct StudioM: Decodable, Sendable,Hashable, Equatable, Identifiable {
public var code: String?
public var name: String?
public var studioMKey: StudioKey {
return StudioKey(code: code)
}
public func hash(into hasher: inout Hasher) {
hasher.combine(code)
}
public static func == (lhs: StudioM, rhs: StudioM) -> Bool {
return lhs.code == rhs.code
}
public var id: Self { self }
)"));
  // With two key fields, the hash combines both and == joins both comparisons with &&. The
  // selection is movieId, author and stars; stars is not part of the key and so appears in
  // neither.
  EXPECT_TRUE(HasBlock(ops, R"(
public struct Review: Decodable, Sendable,Hashable, Equatable, Identifiable {
public var movieId: UUID
public var author: String
public var stars: Int
public var reviewKey: ReviewKey {
return ReviewKey(movieId: movieId,author: author)
}
public func hash(into hasher: inout Hasher) {
hasher.combine(movieId)
hasher.combine(author)
}
public static func == (lhs: Review, rhs: Review) -> Bool {
return lhs.movieId == rhs.movieId && lhs.author == rhs.author
}
public var id: Self { self }
)"));
  // Only Movie's key has a field named id: the four other keyed structs
  // are their own identity.
  size_t self_ids = 0;
  // The trailing brace in the pattern keeps other id properties out of the count, such as `public
  // var id: UUID`.
  for (size_t at = ops.find("public var id: Self { self }"); at != std::string::npos;
       at = ops.find("public var id: Self { self }", at + 1)) {
    ++self_ids;
  }
  // They are Studio in ListMovies, StudioM in GetMovie, Review in ListReviews and Studio in
  // ListStudios. The two Movie structs select id and use that.
  EXPECT_EQ(self_ids, 4u);
  // A selection without all key fields is not identifiable.
  EXPECT_TRUE(HasBlock(Operations("query Q { reviews { stars } }"),
                       "public struct Review: Decodable, Sendable {\npublic var stars: Int"));
}

// Mutations share the layout of queries but differ at the end: the ref is a MutationRef, the call
// takes no publisher, and the cast needs no force.
TEST_F(SwiftgenTest, MutationClass) {
  const std::string ops = Operations(swiftgentest::kFullConnector);
  // AddMovie declares title, genre, tags. Parameters list the required ones first, so init, ref
  // and execute take title, tags and then the closure, while properties, ==, hash and coding keys
  // keep the declared order. Required values travel through the Variables init; the closure then
  // changes that copy before the operation is created, so it must run before the tessaro.mutation
  // call.
  EXPECT_TRUE(HasBlock(ops, R"(
public typealias Ref = MutationRef<AddMovieMutation.Data,AddMovieMutation.Variables>
public struct Variables: OperationVariable {
public var title: String
@OptionalVariable
public var genre: Genre?
public var tags: [String]
public init (title: String,tags: [String],_ optionalVars: ((inout Variables)->())? = nil) {
self.title = title
self.tags = tags
if let optionalVars {
optionalVars(&self)
}
}
public static func == (lhs: Variables, rhs: Variables) -> Bool {
return lhs.title == rhs.title && lhs.genre == rhs.genre && lhs.tags == rhs.tags
}
public func hash(into hasher: inout Hasher) {
hasher.combine(title)
hasher.combine(genre)
hasher.combine(tags)
}
enum CodingKeys: String, CodingKey {
case title
case genre
case tags
}
public func encode(to encoder: Encoder) throws {
var container = encoder.container(keyedBy: CodingKeys.self)
let codecHelper = CodecHelper<CodingKeys>()
try codecHelper.encode(title, forKey: .title, container: &container)
if $genre.isSet { try codecHelper.encode(genre, forKey: .genre, container: &container) }
try codecHelper.encode(tags, forKey: .tags, container: &container)
}
}
public struct Data: Decodable, Sendable {
public var movie_insert: MovieKey
}
public func ref(title: String,tags: [String],_ optionalVars: ((inout AddMovieMutation.Variables)->())? = nil) -> MutationRef<AddMovieMutation.Data,AddMovieMutation.Variables>  {
var variables = AddMovieMutation.Variables(title:title,tags:tags)
if let optionalVars {
optionalVars(&variables)
}
let ref = tessaro.mutation(name: "AddMovie", variables: variables, resultsDataType:AddMovieMutation.Data.self)
return ref as MutationRef<AddMovieMutation.Data,AddMovieMutation.Variables>
}
@MainActor
public func execute(title: String,tags: [String],_ optionalVars: (@MainActor (inout AddMovieMutation.Variables)->())? = nil) async throws -> OperationResult<AddMovieMutation.Data> {
var variables = AddMovieMutation.Variables(title:title,tags:tags)
if let optionalVars {
optionalVars(&variables)
}
let ref = tessaro.mutation(name: "AddMovie", variables: variables, resultsDataType:AddMovieMutation.Data.self)
return try await ref.execute()
}
}
)"));
  // Without variables: an empty Variables struct, no parameters.
  EXPECT_TRUE(HasBlock(ops, R"(
public typealias Ref = MutationRef<PingMutation.Data,PingMutation.Variables>
public struct Variables: OperationVariable {
}
public struct Data: Decodable, Sendable {
public var ping: Bool?
}
public func ref() -> MutationRef<PingMutation.Data,PingMutation.Variables>  {
var variables = PingMutation.Variables()
let ref = tessaro.mutation(name: "Ping", variables: variables, resultsDataType:PingMutation.Data.self)
return ref as MutationRef<PingMutation.Data,PingMutation.Variables>
}
@MainActor
public func execute() async throws -> OperationResult<PingMutation.Data> {
)"));
  // A defaulted variable is optional.
  EXPECT_TRUE(HasBlock(ops, "@OptionalVariable\npublic var id: UUID?\n@OptionalVariable\npublic var title: String?"));
}

// The publisher option has to reach the typealias, the publisher argument, the casts in ref and
// execute, and the README; one place left behind would mix two reference types.
TEST_F(SwiftgenTest, ObservableObjectPublisher) {
  const std::string ops = Operations(swiftgentest::kFullConnector, {.ObservablePublisher = "observableObject"});
  // GetMovie is used here, but the choice applies to the whole file, as the absence check further
  // down confirms.
  EXPECT_TRUE(HasBlock(ops, "public typealias Ref = QueryRefObservableObject<GetMovieQuery.Data,GetMovieQuery.Variables>"));
  EXPECT_TRUE(HasBlock(ops, R"(
let ref = tessaro.query(name: "GetMovie", variables: variables, resultsDataType:GetMovieQuery.Data.self, publisher: .observableObject)
return ref as! QueryRefObservableObject<GetMovieQuery.Data,GetMovieQuery.Variables>
)"));
  // execute casts on a line of its own, so it is checked apart from ref.
  EXPECT_TRUE(HasBlock(ops, "let refCast = ref as! QueryRefObservableObject<GetMovieQuery.Data,GetMovieQuery.Variables>"));
  // The searched word is not part of QueryRefObservableObject (they part after "QueryRefObserva"),
  // so a hit can only come from the macro style.
  EXPECT_THAT(ops, Not(HasSubstr("QueryRefObservation")));
  // Mutations publish nothing to observe, so their reference type does not change with the option.
  EXPECT_TRUE(HasBlock(ops, "public typealias Ref = MutationRef<PingMutation.Data,PingMutation.Variables>"));

  // The option is passed again because Gen starts from fresh options on every call.
  const std::string readme = Gen(swiftgentest::kFullConnector, {.ObservablePublisher = "observableObject"}).files["README.md"];
  // A SwiftUI view has to hold an ObservableObject in a wrapper such as @StateObject to be redrawn
  // on changes; with the macro, the README shows a plain `var` instead.
  EXPECT_TRUE(HasBlock(
      readme, "@StateObject var getMovieQueryRef = Tessaro.movieConnectorConnector.getMovieQuery.ref(...)"));
}

// The package name and the imported module can differ: in "2movie-kit.v2" the "-" and "." turn
// into "_", and since a Swift identifier cannot start with a digit, another "_" goes in front,
// which gives _2movie_kit_v2.
TEST_F(SwiftgenTest, Readme) {
  // The import names the package's module, which holds no "-" or ".".
  EXPECT_TRUE(HasBlock(Gen(swiftgentest::kFullConnector, {.Package = "2movie-kit.v2"}).files["README.md"],
                       "import CorvaneTessaro\nimport _2movie_kit_v2\n```"));
  const std::string readme = Gen(swiftgentest::kFullConnector).files["README.md"];
  // Here the package name "Movies" is a valid identifier already and is imported as it stands,
  // while the text still quotes the connector id in its original spelling.
  EXPECT_TRUE(HasBlock(readme, R"(
This Swift package contains the generated Swift code for the connector `movie-connector`.
You can use this package by adding it as a local Swift package dependency in your project.
# Accessing the connector
Add the necessary imports
```swift
import CorvaneTessaro
import Movies
```
The connector can be accessed using the following code:
```swift
let connector = Tessaro.movieConnectorConnector
```
## Connecting to the local Emulator
By default, the connector will connect to the production service.
)"));
  // The emulator section ends where the queries begin, and ListMovies, the first query of the
  // connector, comes first.
  EXPECT_TRUE(HasBlock(readme, "```swift\nconnector.useEmulator()\n```\n# Queries\n## ListMoviesQuery"));
  // GetMovie has one variable, and it is required, so the section goes from the required list
  // straight to the query reference with no heading for optional ones. The sample view uses a
  // plain `var`, as the default publisher is the macro.
  EXPECT_TRUE(HasBlock(readme, R"(
## GetMovieQuery
### Variables
#### Required
```swift
let key: MovieKey = ...
```
### Using the Query Reference
```swift
struct MyView: View {
var getMovieQueryRef = Tessaro.movieConnectorConnector.getMovieQuery.ref(...)
var body: some View {
VStack {
if let data = getMovieQueryRef.data {
)"));
  // The sample starts the query from `.task`, because execute is async and throws, which a view's
  // body cannot handle directly.
  EXPECT_TRUE(HasBlock(readme, R"(
Text("Loading...")
}
}
.task {
do {
let _ = try await getMovieQueryRef.execute()
)"));
  // The second way to run a query, without keeping a reference; for mutations it is the one the
  // README shows.
  EXPECT_TRUE(HasBlock(readme, R"(
### One-shot execute
```swift
Tessaro.movieConnectorConnector.getMovieQuery.execute(...)
```
)"));
  // AddMovie has both kinds of variables and so both headings, with required ones first although
  // genre is declared between title and tags. Ping has no variables, and its section goes directly
  // to the execute example.
  EXPECT_TRUE(HasBlock(readme, R"(
# Mutations
## AddMovieMutation
### Variables
#### Required
```swift
let title: String = ...
let tags: String = ...
```
#### Optional
```swift
let genre: Genre = ...
```
### One-shot execute
```swift
Tessaro.movieConnectorConnector.addMovieMutation.execute(...)
```
## PingMutation
### One-shot execute
)"));
  // Cuts the text at the mutations heading first, since the queries above it do contain the
  // phrase. Without that heading, find would return npos and substr would throw.
  EXPECT_THAT(readme.substr(readme.find("# Mutations")), Not(HasSubstr("Query Reference")));
}

// Swift resolves a type name to the innermost struct of that name, so a
// struct nested in one of its own name would make the outer one's `==` and
// fields name the inner type: a nested selection of the same table is named
// after its field. Two structs of one name side by side do not compile
// either: aliases that camel-case alike (firstMovie, first_movie; an alias
// SequelOf beside a sequelOf) each take "_" and their own name.
TEST_F(SwiftgenTest, NestedSelectionsOfTheSameTableGetNamesOfTheirOwn) {
  // The text is checked in two ways: a scan by indentation that holds for whatever structs it
  // meets, then the exact names expected for this connector.
  const std::string ops = Operations(swiftgentest::kNestingAndKeywords);
  // One open class or struct during the scan. The indentation tells when it ends, and the set of
  // inner names shows duplicates among siblings.
  struct Scope {
    size_t indent;
    std::string name;
    std::set<std::string> inner;  // the structs declared directly in it
  };
  // A stack with the innermost scope last. The file entry at the bottom has no name and is not
  // popped, so back() is valid on every line.
  std::vector<Scope> open{{0, "", {}}};  // the file, then each class or struct the line is in
  std::vector<std::string> structs;
  for (std::string_view line : base::Split(ops, "\n")) {
    // Blank lines have no first non-space character and are skipped; they must not count as a
    // return to indentation zero, which would close scopes too early. For other lines, scopes
    // indented as far as the line or further are closed: a line at 4 ends a struct that began at 4
    // or 8, but not one at 0.
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    while (open.size() > 1 && open.back().indent >= indent) open.pop_back();
    std::string_view rest = line.substr(indent);
    const bool is_struct = rest.starts_with("public struct ");
    // Classes are scopes too, since two operations may each have a Movie of their own, but the
    // name checks below apply to structs.
    if (!is_struct && !rest.starts_with("public class ")) continue;
    // 14 and 13 are the lengths of "public struct " and "public class ", so what is left begins
    // with the name.
    rest.remove_prefix(is_struct ? 14 : 13);
    // The name ends at a colon, space or brace, whichever comes first: "Movie: Decodable,
    // Sendable" gives "Movie".
    const std::string name(rest.substr(0, rest.find_first_of(": {")));
    if (is_struct) {
      // Starts at 1 to pass over the file entry, which has no name to compare with.
      for (size_t i = 1; i < open.size(); ++i) {
        EXPECT_NE(open[i].name, name) << "struct " << name << " inside a struct of its name";
      }
      // insert reports false for a name that the enclosing scope already holds, which catches
      // siblings; the loop before it catches enclosing structs.
      EXPECT_TRUE(open.back().inner.insert(name).second) << "two structs " << name << " in " << open.back().name;
      structs.push_back(name);
    }
    // Pushed after the checks, or a struct would be compared with itself. The lines that follow
    // with deeper indentation then belong to it.
    open.push_back({indent, name, {}});
  }
  // Guards against a scan that finds nothing and so passes. In Sequels, the first sequelOf inside
  // Movie gives MovieSequelOf; the one inside that would get the same name and takes "_". In
  // Aliases, firstMovie and first_movie both give MovieFirstMovie, so both are extended by their
  // alias, and neither keeps the short name.
  EXPECT_THAT(structs, ::testing::IsSupersetOf({"Movie", "MovieSequelOf", "MovieSequelOf_",
                                                "MovieFirstMovie_firstMovie", "MovieFirstMovie_first_movie",
                                                "MovieSequelOf_sequelOf", "MovieSequelOf_SequelOf"}));
  // The struct name is extended, but the property keeps the alias, since no other property in Data
  // has that name.
  EXPECT_THAT(ops, HasSubstr("public var firstMovie: MovieFirstMovie_firstMovie?"));
  EXPECT_THAT(ops, HasSubstr("public var first_movie: MovieFirstMovie_first_movie?"));
  EXPECT_THAT(ops, HasSubstr("public var SequelOf: MovieSequelOf_SequelOf?"));
  // Decoding must name the renamed struct as well, while the coding key stays the alias that the
  // response uses.
  EXPECT_THAT(ops, HasSubstr("self.SequelOf = try codecHelper.decode(MovieSequelOf_SequelOf?.self, forKey: .SequelOf"));
  // This block is the body of MovieSequelOf: its field has the type with "_", while its own ==
  // still names MovieSequelOf. With equal names, the operands of == would be read as the inner
  // struct.
  EXPECT_TRUE(HasBlock(ops, R"(
public var sequelOf: MovieSequelOf_?
public var movieKey: MovieKey {
return MovieKey(id: id)
}
public func hash(into hasher: inout Hasher) {
hasher.combine(id)
}
public static func == (lhs: MovieSequelOf, rhs: MovieSequelOf) -> Bool {
)"));
  EXPECT_TRUE(HasBlock(ops, "public static func == (lhs: Movie, rhs: Movie) -> Bool {"));
  // The same step one level up, where Movie decodes its sequelOf as MovieSequelOf without the "_".
  EXPECT_THAT(ops, HasSubstr("self.sequelOf = try codecHelper.decode(MovieSequelOf?.self, forKey: .sequelOf"));
  EXPECT_THAT(ops, HasSubstr("public var movies: [Movie]"));
}

// Keywords as names are escaped wherever they stand as identifiers; the
// coding keys keep the JSON names and `$name` needs no escaping. `self`
// cannot be freed by backticks (`hasher.combine(`self`)` hashes the struct
// itself): it is self_ with the JSON key "self".
TEST_F(SwiftgenTest, KeywordsAreEscaped) {
  const std::string ops = Operations(swiftgentest::kNestingAndKeywords);
  // Of the four variables only `in` is required, so it alone appears in the init and in the call
  // that creates Variables; `is` has a default and counts as optional. The last lines come from
  // the response struct, where `class`, `var` and `where` are field names. The entries are looked
  // up one at a time, so their order here does not matter.
  for (const char* line : {
           "public var `default`: String?",
           "public var `in`: Int",
           "public init (`in`: Int,_ optionalVars: ((inout Variables)->())? = nil) {",
           "self.`in` = `in`",
           "return lhs.`default` == rhs.`default` && lhs.`in` == rhs.`in` && lhs.self_ == rhs.self_ && lhs.`is` == rhs.`is`",
           "hasher.combine(self_)",
           "case self_ = \"self\"",
           "if $self_.isSet { try codecHelper.encode(self_, forKey: .self_, container: &container) }",
           "case `default`",
           "if $default.isSet { try codecHelper.encode(`default`, forKey: .`default`, container: &container) }",
           "var variables = WordsQuery.Variables(`in`:`in`)",
           "public var `class`: Int?",
           "public var `var`: Id?",
           "self.`where` = try codecHelper.decode(Bool?.self, forKey: .`where`, container: &container)",
       }) {
    EXPECT_THAT(ops, HasSubstr(line));
  }
}

// A name taken in its scope gets "_" appended; the coding keys and raw
// values keep what the server writes.
TEST_F(SwiftgenTest, NamesTakenInTheirScopeAreRenamed) {
  // Each row gives connector text, connector id, file and the lines expected in it. Two operations
  // that would share a class name both take "_" and their own spelling. studioKey and id give way
  // to the struct's own members. hasher is the parameter of hash(into:), and variables a local in
  // ref. The id "2films" gets a leading "_", after which property and class would both be
  // _2filmsConnector, so the property takes one more "_".
  sdkgentest::ExpectNaming<Generator>(*schema_, {
      {"query listStudios { studios { code } }\nquery ListStudios { studios { name } }",
       "movie-connector",
       "Sources/MovieConnectorClient.swift",
       {"public let listStudiosQuery_listStudios: ListStudiosQuery_listStudios",
        "public let listStudiosQuery_ListStudios: ListStudiosQuery_ListStudios"}},
      // The key helper and the `Identifiable` id are the struct's own.
      {"query Q { studios { code name studioKey: name id: name } }",
       "movie-connector",
       "Sources/MovieConnectorOperations.swift",
       {"public var studioKey_: String?", "public var id_: String?", "case studioKey_ = \"studioKey\"",
        "case id_ = \"id\"", "public var id: Self { self }", "return StudioKey(code: code)"}},
      // A root field named like the coding keys: the Data struct declares
      // its keys then.
      {"query Q { CodingKeys: studios { code } }",
       "movie-connector",
       "Sources/MovieConnectorOperations.swift",
       {"public var CodingKeys_: [StudioCodingKeys]", "case CodingKeys_ = \"CodingKeys\""}},
      {"query Q($hasher: Int!, $variables: Int) { movies(limit: $hasher) { title } m: movies(limit: $variables) { title } }",
       "movie-connector",
       "Sources/MovieConnectorOperations.swift",
       {"public var hasher_: Int", "public var variables_: Int?", "hasher.combine(hasher_)",
        "var variables = QQuery.Variables(hasher_:hasher_)"}},
      {"query Q { studios { code } }", "2films", "Sources/_2filmsClient.swift",
       {"public class _2filmsConnector {", "static let _2filmsConnector_: _2filmsConnector = {"}},
      {"query Q { studios { code } }", "films.v2", "Sources/FilmsV2Client.swift", {"public class FilmsV2Connector {"}},
  }, {.Package = "Movies"});
}

// Names a project chooses that the generated code declares or names itself,
// one row per shape: the user's name is claimed in its scope and renamed
// ("_" appended), every reference follows, and the wire name stays; what the
// generated code names keeps meaning its own declaration.
TEST(SwiftgenScopesTest, NamesTheGeneratedCodeDeclaresOrNamesAreClaimed) {
  // Loaded once for all rows; parsing a connector only reads from it.
  auto schema = swiftgentest::LoadHostileSchema();
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  // Describes one collision by connector text and by lines that must or must not appear, instead
  // of whole blocks, so that a row shows just the names it is about.
  struct Row {
    const char* shape;
    const char* ops;
    std::vector<const char*> present;
    // The old names, each ended by a character that the renamed form lacks there. "struct
    // Protocol:" does not match "struct Protocol_:", and "case Mood\n" does not match "case
    // Mood_\n"; without the ending, the correct output would be reported as wrong.
    std::vector<const char*> absent;
    // Lines of the README, whose examples name what the code declares.
    std::vector<const char*> readme = {};
  };
  // The last row is the least obvious. @OptionalVariable makes Swift store the property title as
  // _title, which is also the other variable's name. Both are renamed to name, "_", name: title
  // becomes title_title, and _title becomes _title__title. Their storage is then _title_title and
  // __title__title, and neither meets a declared property. The coding key keeps "_title" for the
  // server.
  const std::vector<Row> rows = {
      {"a table named Protocol, a word Swift reads as a type",
       "query Q { protocols { id } }",
       {"public struct Protocol_: Decodable", "public var protocols: [Protocol_]",
        "public static func == (lhs: Protocol_, rhs: Protocol_) -> Bool", "return ProtocolKey(id: id)"},
       {"struct Protocol:", "[Protocol]"}},
      {"an enum named OperationName, the operation class's member",
       "query Q($op: OperationName) { movies(op: $op) { op } }",
       {"public enum OperationName_: Codable", "public var op: OperationName_?",
        "codecHelper.decode(OperationName_?.self, forKey: .op", "public static let OperationName = \"Q\""},
       {"OperationName?.self", "enum OperationName:"}},
      {"a table named like a key type: its nested struct would hide the key",
       "query Q { movies { id } movieKeys { id } }",
       {"public struct MovieKey_: Decodable", "public var movieKeys: [MovieKey_]",
        "public var movieKey: MovieKey {\n        return MovieKey(id: id)", "return MovieKeyKey(id: id)"},
       {"struct MovieKey:"}},
      {"an enum named Type", "query Q($kind: Type) { protocols(kind: $kind) { kind } }",
       {"public enum Type_: Codable", "public var kind: Type_?", "if let _self = Type_(rawValue: value)"},
       {"enum Type:", ": Type?"}},
      {"enum values named like a coding key's members",
       "query Q($raw: RawValue!) { movies(raw: $raw) { id } }",
       {"case stringValue_\n", "case intValue_\n", "case \"stringValue\": self = .stringValue_",
        "case .intValue_: return \"intValue\""},
       {"case stringValue\n", "case intValue\n"}},
      {"an enum named RawValue, the type alias every enum declares",
       "query Q($raw: RawValue!) { movies(raw: $raw) { id } }",
       {"public enum RawValue_: Codable", "public typealias RawValue = String",
        "public static func == (lhs: RawValue_, rhs: RawValue_) -> Bool", "public var raw: RawValue_"},
       {"enum RawValue:", "(lhs: RawValue,"}},
      {"a table named CodingKeys, the coding keys of every struct",
       "query Q { codingKeys { id name } }",
       {"public struct CodingKeys_: Decodable", "public var codingKeys: [CodingKeys_]",
        "public static func == (lhs: CodingKeys_, rhs: CodingKeys_) -> Bool", "enum CodingKeys: String, CodingKey {"},
       {"struct CodingKeys:", "[CodingKeys]"}},
      {"fields named like types the struct's code names (a key type, CodecHelper)",
       "query Q { movies { id CodecHelper MovieKey } }",
       {"public var CodecHelper_: String?", "public var MovieKey_: String?", "case CodecHelper_ = \"CodecHelper\"",
        "case MovieKey_ = \"MovieKey\"", "let codecHelper = CodecHelper<CodingKeys>()", "return MovieKey(id: id)"},
       {"public var CodecHelper:", "public var MovieKey:"}},
      {"enum values named like their enum and like String, which the enum's code names",
       "query Q($mood: Mood) { movies(mood: $mood) { id } }",
       {"case Mood_\n", "case String_\n", "case \"Mood\": self = .Mood_", "case .String_: return \"String\"",
        "if let _self = Mood(rawValue: value)", "decode(String.self)"},
       {"case Mood\n", "case String\n"}},
      {"a variable named like its operation's class, which `ref` names",
       "query Find($FindQuery: RawValue!) { movies(raw: $FindQuery) { id } }",
       {"public var FindQuery_: RawValue_", "case FindQuery_ = \"FindQuery\"",
        "var variables = FindQuery.Variables(FindQuery_:FindQuery_)"},
       {"public var FindQuery:"},
       {"let FindQuery_: RawValue_ = ..."}},
      {"an optional variable named like another's wrapper storage",
       "query Q($title: String, $_title: String) { movies(title: $title, alt: $_title) { id } }",
       {"public var title_title: String?", "public var _title__title: String?",
        "case _title__title = \"_title\"", "if $_title__title.isSet"},
       {"public var _title: String?", "public var title: String?"}},
  };
  for (const Row& row : rows) {
    // Adds the description of the row to each failure message below, as the rows share the same
    // checks.
    SCOPED_TRACE(row.shape);
    auto info = swiftgentest::ParseConnector(**schema, "hostile", row.ops);
    // An ASSERT leaves the whole test, so after a row that fails to parse the later rows do not
    // run.
    ASSERT_TRUE(info.ok()) << info.error().Message();
    auto out = swiftgentest::Generate<Generator>(*info, {.Package = "Hostile"});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    // The connector id "hostile" gives the file prefix Hostile. The reference stays valid because
    // `out` lives until the end of this pass of the loop.
    const std::string& ops = out->files["Sources/HostileOperations.swift"];
    for (const char* line : row.present) EXPECT_THAT(ops, HasSubstr(line));
    // The absent lines matter as much as the present ones: a declaration could be renamed in one
    // place and still be used under its old name in another.
    for (const char* line : row.absent) EXPECT_THAT(ops, Not(HasSubstr(line)));
    // The README samples name variables and types, so they have to follow a renaming as well; the
    // other rows leave this list empty.
    for (const char* line : row.readme) EXPECT_THAT(out->files["README.md"], HasSubstr(line));
  }
}

// With the single query retired, nothing is left to generate a class for, but all the files are
// still expected to have their fixed frame.
TEST_F(SwiftgenTest, ConnectorWithoutOperations) {
  Generated out = Gen(swiftgentest::kNoOperations);
  const std::string& ops = out.files["Sources/MovieConnectorOperations.swift"];
  // Checked first because the next line cuts the text at this marker.
  EXPECT_TRUE(HasBlock(ops, "// End enum definitions"));
  // After the marker come the operation classes, so the word must not occur there; searching the
  // whole file would also look at the enums before it.
  EXPECT_THAT(ops.substr(ops.find("// End enum definitions")), Not(HasSubstr("class")));
  // Both README headings stay, one directly after the other with no section between them.
  EXPECT_TRUE(HasBlock(out.files["README.md"], "# Queries\n# Mutations"));
  // The closing brace right after the comment shows an init that assigns nothing but its tessaro
  // property.
  EXPECT_TRUE(HasBlock(out.files["Sources/MovieConnectorClient.swift"], "// init operations\n}"));
}

}  // namespace
}  // namespace tessaro::swiftgen
