/*
 * Checks the Dart generator by comparing its generated text, file order and error messages with
 * literal expectations. The fixture tests parse connector source against the shared schema, run a
 * new generator and look files up by name; the others call the text helpers directly or build a
 * model by hand. Expected pieces keep the emitters' exact spacing, so a pure formatting change in
 * the generated Dart fails here too. Some tests run the generator twice over one model, because a
 * run must leave the model it was given unchanged.
 */
#include "sdkgen/dartgen/dartgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "sdkgen/dartgen/dartgen_fixture.h"
#include "sdkgen/toolgen/toolgen.h"

namespace tessaro::dartgen {
namespace {

using sdkmodel::TypeKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using dartgentest::Generated;

// Joins parsing and generating into one call for the tests. The base class is given the schema
// loader and a default connector id, and supplies Parse, Files and schema_.
class DartgenTest : public sdkgentest::FixtureTest {
 protected:
  // The id feeds the expected names: movie-connector becomes the file movie_connector.dart and,
  // because "Connector" is appended to its camel case, the class MovieConnectorConnector.
  DartgenTest() : FixtureTest(dartgentest::LoadFixtureSchema, "movie-connector") {}

  // Parses the operations, runs a new generator and unwraps its files. The package stays at the
  // fixture's default, movies_sdk, which is where the library line and the README title expected
  // below come from.
  Generated Gen(const std::string& ops, const std::string& id = "movie-connector") {
    sdkmodel::ConnectorInfo info = Parse(ops, id);
    return Files(dartgentest::Generate(info));
  }

  // The message of a run that must fail.
  std::string Failure(const std::string& ops, const std::string& id = "movie-connector") {
    sdkmodel::ConnectorInfo info = Parse(ops, id);
    auto out = dartgentest::Generate(info);
    return out.ok() ? "(no error)" : out.error().Message();
  }
};

// The names of the classes a file declares, in order.
std::vector<std::string> ClassNames(const std::string& text) {
  // The first group accepts the start of the text or a newline, so a declaration on a later line
  // is found without relying on ^ matching there. Only white space may stand between that point
  // and "class": a declaration such as "sealed class EnumValue" is not listed. The second group is
  // the name.
  static const std::regex decl(R"((^|\n)\s*class (\w+))");
  std::vector<std::string> out;
  // A match ends right after the class name, so the newline before the next declaration is still
  // unread and can start the next match.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[2]);
  }
  return out;
}

// These helpers see one name at a time and know nothing of its neighbours. Both _id and id_ come
// out as id_, so a class that holds the two needs the claiming step of DartFieldNames on top.
// Moving the underscore comes before the reserved-word test: _class becomes class_, which is no
// longer reserved and gets no second underscore, and _in_ becomes in__ for the same reason.
TEST(DartgenVocabularyTest, NamesAndTypes) {
  // The helpers share one signature, a string_view in and a string out, so a plain function
  // pointer per row is enough to run them from one table.
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {DartFileName, "ListMoviesById", "list_movies_by_id"},
      {DartFileName, "ABc", "a_bc"},
      {DartFileName, "MovieConnector", "movie_connector"},
      {DartFileName, "ÉtéÀ", "été_à"},
      {ToIdiomaticDartFieldName, "_id", "id_"},
      {ToIdiomaticDartFieldName, "__x", "x__"},
      {ToIdiomaticDartFieldName, "id_", "id_"},
      {ToIdiomaticDartFieldName, "title", "title"},
      {ToIdiomaticDartFieldName, "in", "in_"},
      {ToIdiomaticDartFieldName, "_class", "class_"},
      {ToIdiomaticDartFieldName, "get", "get_"},
      {ToIdiomaticDartFieldName, "_in_", "in__"},
      {DartType, "ID", "String"},
      {DartType, "UUID", "String"},
      {DartType, "Int64", "int"},
      {DartType, "Float", "double"},
      {DartType, "Boolean", "bool"},
      {DartType, "Date", "DateTime"},
      {DartType, "Any", "AnyValue"},
      {DartType, "Timestamp", "Timestamp"},
      {DartType, "ListMoviesMovies", "ListMoviesMovies"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

// Covers a missing package, a malformed one and reserved words in its dotted parts. The reserved
// set is narrower here than for members: movies.await.get is accepted, although IsDartReservedWord
// counts both await and get. The suggested name is the connector id in snake case with _connector
// added, so movieApp gives movie_app_connector and movie-connector gives
// movie_connector_connector.
TEST_F(DartgenTest, OptionsCheckThePackage) {
  struct Case {
    const char* id;
    const char* package;
    const char* error;  // empty: accepted
  } cases[] = {
      {"movieApp", "", "Dart SDK package must be specified in the config, consider: movie_app_connector"},
      {"movie-connector", "", "Dart SDK package must be specified in the config, consider: movie_connector_connector"},
      {"movies", "@movies/sdk",
       "Dart SDK package \"@movies/sdk\" is not a Dart library name (identifiers joined by dots), consider: "
       "movies_connector"},
      {"movies", "movies.2sdk", "Dart SDK package \"movies.2sdk\" is not a Dart library name"},
      {"movies", "movies.", "Dart SDK package \"movies.\" is not a Dart library name"},
      {"movies", "movies.sdk_2", ""},
      {"movies", "movies.class", "Dart SDK package \"movies.class\" is not a Dart library name: class is a reserved word"},
      {"movies", "in", "Dart SDK package \"in\" is not a Dart library name: in is a reserved word"},
      {"movies", "movies.await.get", ""},
  };
  for (const Case& c : cases) {
    // The operation only has to parse; the id varies by row because the suggestion in the message
    // is built from it.
    sdkmodel::ConnectorInfo info = Parse("query Q { ping: clash { id_ } }", c.id);
    auto prepared =
        sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.OutputDir = "out", .Package = c.package});
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
      // An accepted package adds no subfolder: the empty result means that files go straight into
      // the output folder.
      EXPECT_EQ(*prepared, "");
    } else {
      ASSERT_FALSE(prepared.ok()) << c.package;
      // Compared by prefix, since some rows stop before the suggestion that ends the message, as
      // the one for movies.2sdk does.
      EXPECT_THAT(prepared.error().Message(), StartsWith(c.error));
    }
  }
}

// Ties three things together that must agree for Dart to load the library: the files written, the
// part directives in the library file and the part-of line that opens each part.
TEST_F(DartgenTest, OperationFilesArePartsOfTheLibrary) {
  Generated out = Gen(dartgentest::kFullConnector);
  // Operation files come in source order, then the library that names them, then the README.
  // ElementsAre also fails on an extra file, which a lookup by name would not notice.
  EXPECT_THAT(out.order, ElementsAre("list_movies.dart", "get_movie.dart", "add_movie.dart", "ping.dart", "quiet.dart",
                                     "movie_connector.dart", "README.md"));
  // The library's name is the package option, while its file name comes from the connector id.
  const std::string& lib = out.files["movie_connector.dart"];
  EXPECT_THAT(lib, StartsWith("library movies_sdk;\nimport 'package:corvane_tessaro/corvane_tessaro.dart';\n"
                              "import 'dart:convert';\nimport 'package:moravy/foundation.dart';\n"));
  EXPECT_THAT(lib, HasSubstr("part 'list_movies.dart';\npart 'get_movie.dart';\npart 'add_movie.dart';\n"
                             "part 'ping.dart';\npart 'quiet.dart';\n"));
  // A Dart part must name the library it belongs to; here it does so by file name, so this line
  // has to follow the connector id as well.
  for (const char* file : {"list_movies.dart", "get_movie.dart", "add_movie.dart", "ping.dart", "quiet.dart"}) {
    EXPECT_THAT(out.files[file], StartsWith("part of 'movie_connector.dart';\n")) << file;
  }

  // Either spelling of an operation name gives the same file and classes.
  Generated lower = Gen("query listMovies { movies { id } }", "shop");
  // The operation's file name is the snake case of its name, which is list_movies for listMovies
  // and ListMovies alike.
  EXPECT_THAT(lower.order, ElementsAre("list_movies.dart", "shop.dart", "README.md"));
  EXPECT_THAT(ClassNames(lower.files["list_movies.dart"]),
              ElementsAre("ListMoviesVariablesBuilder", "ListMoviesMovies", "ListMoviesData"));
  // Classes take the upper camel case of the operation name, the connector's method the lower one.
  EXPECT_THAT(lower.files["shop.dart"], HasSubstr("ListMoviesVariablesBuilder listMovies () {"));
}

// Nested response classes (each before those inside it), the Data class,
// nested variable classes, the Variables class; a type inside itself is one
// class that names itself.
TEST_F(DartgenTest, ClassesComeInCrawlOrder) {
  Generated out = Gen(dartgentest::kFullConnector);
  // Class names follow the response path as written, aliases included: s: studio under movie gives
  // GetMovieMovieS. The key scalar of the variable gets a class of its own, placed before the
  // Variables class that refers to it.
  EXPECT_THAT(ClassNames(out.files["get_movie.dart"]),
              ElementsAre("GetMovieVariablesBuilder", "GetMovieMovie", "GetMovieMovieS", "GetMovieData",
                          "GetMovieVariablesKey", "GetMovieVariables"));
  const std::string& list = out.files["list_movies.dart"];
  // where.studio.code and where.studioCode: one class of one type.
  EXPECT_THAT(ClassNames(list), ElementsAre("ListMoviesVariablesBuilder", "ListMoviesMovies", "ListMoviesMoviesStudio",
                                            "ListMoviesData", "ListMoviesVariablesWhere",
                                            "ListMoviesVariablesWhereStudio", "ListMoviesVariablesWhereStudioCode",
                                            "ListMoviesVariables"));
  // The field and has the type MovieFilter inside MovieFilter itself. It names the enclosing class
  // again and not a new ListMoviesVariablesWhereAnd, which is what ends the recursion.
  EXPECT_THAT(list, HasSubstr("late Optional<List<ListMoviesVariablesWhere>>and;"));
  EXPECT_THAT(list, HasSubstr("late Optional<ListMoviesVariablesWhereStudioCode>studioCode;"));
  // The path where, studio, code and the path where, studioCode both spell
  // ListMoviesVariablesWhereStudioCode. Sharing the class is possible because both lead to the
  // same input type, StringFilter; declaring it twice would not be valid Dart.
  EXPECT_THAT(list, HasSubstr("late Optional<ListMoviesVariablesWhereStudioCode>code;"));
  EXPECT_THAT(list, HasSubstr("late Optional<List<String>>in_;"));
  // The member is in_ because in is reserved, while the key read from the JSON stays in, as the
  // server writes it.
  EXPECT_THAT(list, HasSubstr("in_.value = json['in'] == null ? null : (json['in'] as List<dynamic>)"));
  // Without variables there is no Variables class, but the builder and the Data class are still
  // made.
  EXPECT_THAT(ClassNames(out.files["ping.dart"]), ElementsAre("PingVariablesBuilder", "PingData"));
}

// Follows variables through the three places that pass them on: the connector's method, the
// builder it returns and the Variables class built in ref(). A required variable travels as a
// named constructor argument, an optional one is set later through a chained setter and waits in
// an Optional.
TEST_F(DartgenTest, BuilderAndConnectorText) {
  Generated out = Gen(dartgentest::kFullConnector);
  // The enum rows differ on purpose. A variable of the user enum Genre is read with an inline
  // Genre.values.byName, since genreDeserializer returns the EnumValue wrapper meant for
  // responses; orderDirectionDeserializer returns the plain enum and can be used directly.
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      // Required, optional, Any and list variables.
      {"add_movie.dart", "  String title;\n  Optional<Genre> _genre = Optional.optional((data) => "
                         "Genre.values.byName(data), enumSerializer);\n  AnyValue extra;\n  List<String> tags;\n"},
      {"add_movie.dart", "  AddMovieVariablesBuilder day(DateTime? t) {\n   _day.value = t;\n   return this;\n  }\n"},
      {"add_movie.dart", "AddMovieVariablesBuilder(this._tessaro, {required  this.title,required  this.extra,"
                         "required  this.tags,});"},
      {"add_movie.dart", "Deserializer<AddMovieData> dataDeserializer = (dynamic json)  => "
                         "AddMovieData.fromJson(jsonDecode(json));"},
      {"add_movie.dart", "Serializer<AddMovieVariables> varsSerializer = (AddMovieVariables vars) => "
                         "jsonEncode(vars.toJson());"},
      {"add_movie.dart", "Future<OperationResult<AddMovieData, AddMovieVariables>> execute() {"},
      {"add_movie.dart", "MutationRef<AddMovieData, AddMovieVariables> ref() {\n    AddMovieVariables vars= "
                         "AddMovieVariables(title: title,genre: _genre,extra: extra,tags: tags,day: _day,);\n"
                         "    return _tessaro.mutation(\"AddMovie\", dataDeserializer, varsSerializer, vars);"},
      {"add_movie.dart", "  late Optional<Genre>genre;\n  AnyValue extra;\n"},
      // Without variables.
      {"ping.dart", "PingVariablesBuilder(this._tessaro, );"},
      {"ping.dart", "Future<OperationResult<PingData, void>> execute() {"},
      {"ping.dart", "return _tessaro.mutation(\"Ping\", dataDeserializer, emptySerializer, null);"},
      // All variables optional; built-in enums and lists of enums.
      {"list_movies.dart", "ListMoviesVariablesBuilder(this._tessaro, );"},
      {"list_movies.dart", "Optional<OrderDirection> _order = Optional.optional(orderDirectionDeserializer, "
                           "enumSerializer);"},
      {"list_movies.dart", "Optional<List<Genre>> _genres = Optional.optional(listDeserializer((data) => "
                           "Genre.values.byName(data)), listSerializer(enumSerializer));"},
      {"list_movies.dart", "Optional<ListMoviesVariablesWhere> _where = Optional.optional("
                           "ListMoviesVariablesWhere.fromJson, defaultSerializer);"},
      {"list_movies.dart", "Future<QueryResult<ListMoviesData, ListMoviesVariables>> execute() {"},
      {"list_movies.dart", "QueryRef<ListMoviesData, ListMoviesVariables> ref() {"},
      {"list_movies.dart", "return _tessaro.query(\"ListMovies\", dataDeserializer, varsSerializer, vars);"},
      // The connector class: Any is dynamic here only.
      {"movie_connector.dart", "  AddMovieVariablesBuilder addMovie ({required String title, required dynamic extra, "
                               "required List<String> tags, }) {\n    return AddMovieVariablesBuilder(tessaro, "
                               "title: title,extra: extra,tags: tags,);\n  }\n"},
      {"movie_connector.dart", "  ListMoviesVariablesBuilder listMovies () {\n    return "
                               "ListMoviesVariablesBuilder(tessaro, );\n  }\n"},
      {"movie_connector.dart", "GetMovieVariablesBuilder getMovie ({required GetMovieVariablesKey key, }) {"},
      {"movie_connector.dart", "static ConnectorConfig connectorConfig = ConnectorConfig(\n    'here',\n"
                               "    'movie-connector',\n    'svc',\n  );\n"},
      {"movie_connector.dart", "MovieConnectorConnector({required this.tessaro});"},
      {"movie_connector.dart", "  static MovieConnectorConnector get instance {\n    return MovieConnectorConnector("
                               "tessaro: CorvaneTessaro.instanceFor(connectorConfig: connectorConfig, sdkType: "
                               "CallerSDKType.generated));\n  }\n\n  CorvaneTessaro tessaro;\n}\n"},
  };
  for (const Case& c : cases) EXPECT_THAT(out.files[c.file], HasSubstr(c.text)) << c.file;
  // With no variables there is nothing to serialize, so the builder passes emptySerializer and
  // null, and its variables type is void.
  EXPECT_THAT(out.files["ping.dart"], Not(HasSubstr("varsSerializer")));
  // The space after the name matters: without it the pattern would also match "class
  // PingVariablesBuilder", which this file does contain.
  EXPECT_THAT(out.files["ping.dart"], Not(HasSubstr("class PingVariables ")));
}

// Compares the two families of classes. Response classes wrap user enums in EnumValue and write
// nullable fields as T?, while classes under the variables use the plain enum and keep optional
// values in Optional, so that an unset value can be told from one set to null.
TEST_F(DartgenTest, DataClassesReadAndWriteEachKindOfField) {
  Generated out = Gen(dartgentest::kFullConnector);
  // ListMovies covers both families in one file: its selection mixes required, nullable, list,
  // enum and scalar fields, and its variables are all optional, with limit also having a default.
  const std::string& list = out.files["list_movies.dart"];
  for (const char* text : {
           // A response class: user enums wrapped, _id declared as id_ under its own key.
           "  String id;\n  String title;\n  EnumValue<Genre>? genre;\n  List<EnumValue<Genre>>? genres;\n",
           "  String? id_;\n",
           "ListMoviesMovies.fromJson(dynamic json):\n    id = nativeFromJson<String>(json['id']),\n",
           "genre = json['genre'] == null ? null : genreDeserializer(json['genre']),",
           "genres = json['genres'] == null ? null : (json['genres'] as List<dynamic>).map((e) => "
           "genreDeserializer(e)).toList(),",
           "createdAt = json['createdAt'] == null ? null : Timestamp.fromJson(json['createdAt']),",
           "extra = json['extra'] == null ? null : AnyValue.fromJson(json['extra']),",
           "id_ = json['_id'] == null ? null : nativeFromJson<String>(json['_id']),",
           "    if (genre != null) {\n      json['genre'] = genreSerializer(genre!);\n    }\n",
           "json['genres'] = genres?.map((e) => genreSerializer(e)).toList();",
           "json['_id'] = nativeToJson<String?>(id_);",
           "json['id'] = nativeToJson<String>(id);",
           "json['studio'] = studio!.toJson();",
           "movies = (json['movies'] as List<dynamic>).map((e) => ListMoviesMovies.fromJson(e)).toList()\n  ;",
           "json['movies'] = movies.map((e) => e.toJson()).toList();",
           "  ListMoviesMovies({\n    required this.id,\n    required this.title,\n    this.genre,\n",
           // The Variables class: optional values stay Optional, enums by name.
           "  late Optional<ListMoviesVariablesWhere>where;\n  late Optional<int>limit;\n",
           "@Deprecated('fromJson is deprecated for Variable classes as they are no longer required for "
           "deserialization.')\n  ListMoviesVariables.fromJson(Map<String, dynamic> json)\n  {\n",
           "    order = Optional.optional(orderDirectionDeserializer, enumSerializer);\n    order.value = "
           "json['order'] == null ? null : OrderDirection.values.byName(json['order']);\n",
           "genres.value = json['genres'] == null ? null : (json['genres'] as List<dynamic>).map((e) => "
           "Genre.values.byName(e)).toList();",
           "    if(limit.state == OptionalState.set) {\n      json['limit'] = limit.toJson();\n    }\n",
           "  ListMoviesVariables({\n    required this.where,\n    required this.limit,\n",
       }) {
    EXPECT_THAT(list, HasSubstr(text));
  }
  // A class under the variables follows the Variables class's rules, whatever its name.
  const std::string& get = out.files["get_movie.dart"];
  // The key's single field is required, so it is set in the initializer list. Optional members are
  // declared late and assigned in a constructor body, as ListMoviesVariables does above.
  EXPECT_THAT(get, HasSubstr("  GetMovieVariablesKey.fromJson(Map<String, dynamic> json):\n    id = "
                             "nativeFromJson<String>(json['id'])\n  ;"));
  // A required variable has no Optional around it, so it is written directly, without the check of
  // its state that limit needs.
  EXPECT_THAT(get, HasSubstr("json['key'] = key.toJson();"));
  // A response class whose name ends like a Variables class is a response class.
  Generated named = Gen("query Get { variables: movies { id genre } }");
  const std::string& get_vars = named.files["get.dart"];
  // The alias variables under the operation Get concatenates to GetVariables. That name is free
  // here because Get takes no variables, so the response class keeps it without a suffix.
  EXPECT_THAT(get_vars, HasSubstr("class GetVariables {\n  String id;\n  EnumValue<Genre>? genre;\n"));
  // The parameter type shows which family was chosen: dynamic for a response class, a Map for one
  // under the variables.
  EXPECT_THAT(get_vars, HasSubstr("  GetVariables.fromJson(dynamic json):\n"));
  EXPECT_THAT(get_vars, HasSubstr("json['genre'] = genreSerializer(genre!);"));
  EXPECT_THAT(get_vars, Not(HasSubstr("@Deprecated")));
  // A response whose only field is hidden still has fromJson, and a constructor Dart accepts.
  EXPECT_THAT(out.files["quiet.dart"], HasSubstr("  QuietData.fromJson(dynamic json);\n"));
  // Dart does not accept an empty pair of braces in a parameter list, so a class without fields
  // must get QuietData() and not QuietData({}).
  EXPECT_THAT(out.files["quiet.dart"], HasSubstr("  QuietData();\n"));
}

// Calls the text helpers on classes built by hand, which lets the test switch field order and
// optionality without a schema for each combination.
TEST(DartgenTextTest, FunctionMapTexts) {
  // The fields below hold pointers to these two records, so the records have to stay alive for the
  // whole test.
  sdkmodel::TypeInfo user_enum{.Name = "Genre", .Kind = TypeKind::kEnum};
  sdkmodel::TypeInfo string{.Name = "String", .Kind = TypeKind::kNativeScalar};
  FieldInfo nullable_enum{.Name = "genre", .TypeName = "Genre", .TypeInfo = &user_enum, .IsNullable = true};
  // Not nullable, but optional all the same: a variable counts as optional when it is nullable or
  // has a default.
  FieldInfo defaulted{.Name = "title", .TypeName = "String", .TypeInfo = &string, .HasDefaultValue = true};
  FieldInfo required_list{.Name = "tags", .TypeName = "String", .TypeInfo = &string, .IsList = true};
  DartTypeInfo response;
  response.Name = "QMovies";
  DartTypeInfo vars;
  vars.Name = "QVariables";
  // This flag alone moves the class to the rules for variables; the name QVariables has no part in
  // it. The response class leaves it false.
  vars.IsPartOfVar = true;
  response.Fields = {nullable_enum};
  vars.Fields = {nullable_enum, defaulted, required_list};
  // The same field record gives two declarations: a nullable wrapper in the response class and, in
  // the next line, a late Optional of the plain enum in the variables class.
  EXPECT_EQ(FieldDeclarationForVarClass(response, 0), "EnumValue<Genre>? genre;");
  EXPECT_EQ(FieldDeclarationForVarClass(vars, 0), "late Optional<Genre>genre;");
  EXPECT_EQ(FieldDeclarationForVarClass(vars, 1), "late Optional<String>title;");
  EXPECT_EQ(FieldDeclarationForVarClass(vars, 2), "List<String> tags;");

  // A defaulted variable's setter takes a non-nullable value; the setters
  // start on a new line only when the first field is optional.
  vars.Fields = {required_list, defaulted};
  // The list holds pointers, so each later assignment to vars.Fields is seen through it without
  // rebuilding the list.
  const ClassList types{&response, &vars};
  // Only title gets a setter. The required tags is passed to the builder's constructor, so there
  // is nothing left to set afterwards.
  EXPECT_EQ(GettersSetters(types, "QVariables", "B"), "  B title(String t) {\n   _title.value = t;\n   return this;\n  }\n");
  vars.Fields = {defaulted, required_list};
  EXPECT_THAT(GettersSetters(types, "QVariables", "B"), StartsWith("\n  B title("));
  // The optional field becomes a private member with an underscore and its own Optional, so the
  // public name stays free for the setter; the required one keeps its plain name and type.
  EXPECT_EQ(FieldDeclarationForBuilder(types, "QVariables"),
            "Optional<String> _title = Optional.optional(nativeFromJson, nativeToJson);\n  List<String> tags;\n");
  // The label before each colon is the field of the Variables class and the value after it is the
  // builder's member, hence title: _title but tags: tags.
  EXPECT_EQ(VarsAssignForBuilder(types, "QVariables"), "QVariables vars= QVariables(title: _title,tags: tags,);");

  // Nothing required, or no such class: no parameters at all.
  vars.Fields = {defaulted, nullable_enum};
  // QVariables is in the list but has nothing required, and Missing is not in the list. Both must
  // give empty text, since a pair of braces with nothing inside would not parse as Dart.
  for (const char* name : {"QVariables", "Missing"}) {
    EXPECT_EQ(RequiredVarsParamsForBuilder(types, name), "") << name;
    EXPECT_EQ(RequiredVarsParamsForConnectorClass(types, name), "") << name;
    EXPECT_EQ(VarsAssignForOperationClass(types, name), "") << name;
  }
  // These two helpers stay out of the loop because they differ for QVariables: its two optional
  // fields do produce setters and arguments. Only the missing class leaves them empty.
  EXPECT_EQ(VarsAssignForBuilder(types, "Missing"), "");
  EXPECT_EQ(GettersSetters(types, "Missing", "B"), "");
}

// Separates two conditions. The EnumValue wrapper classes depend on the connector having a user
// enum at all, whereas an enum's declaration and functions depend on some operation reaching it.
TEST_F(DartgenTest, EnumsAreDeclaredWhenUsed) {
  // The connector's schema has user enums, so the wrapper classes are there,
  // but no operation uses an enum.
  Generated out = Gen("mutation Ping { ping }");
  const std::string& lib = out.files["movie_connector.dart"];
  EXPECT_THAT(lib, HasSubstr("import 'package:moravy/foundation.dart';"));
  EXPECT_THAT(lib, HasSubstr("@immutable\nsealed class EnumValue<T extends Enum> {"));
  EXPECT_THAT(lib, HasSubstr("class Known<T extends Enum> extends EnumValue<T> {"));
  EXPECT_THAT(lib, HasSubstr("class Unknown extends EnumValue<Never> {"));
  EXPECT_THAT(lib, Not(HasSubstr("enum Genre")));
  // The shared enumSerializer comes with the enums in use, so with none declared it must be absent
  // too.
  EXPECT_THAT(lib, Not(HasSubstr("enumSerializer")));

  Generated full = Gen(dartgentest::kFullConnector);
  const std::string& used = full.files["movie_connector.dart"];
  // Built-in enums first, then the user's; Mood is never used.
  EXPECT_THAT(used, HasSubstr("enum OrderDirection {\n  ASC,\n  DESC,\n}\n\nOrderDirection "
                              "orderDirectionDeserializer(dynamic data) {\n  return "
                              "OrderDirection.values.byName(data);\n}\n\nenum Genre {"));
  // A user enum is written through its wrapper's stringValue. OrderDirection, just above, is read
  // with values.byName, which throws in Dart when the name is not a value of the enum.
  EXPECT_THAT(used, HasSubstr("String genreSerializer(EnumValue<Genre> e) {\n  return e.stringValue;\n}"));
  EXPECT_THAT(used, HasSubstr("EnumValue<Genre> genreDeserializer(dynamic data) {\n  switch (data) {\n"
                              "    case 'DRAMA':\n      return const Known(Genre.DRAMA);\n"));
  // A value the library does not know becomes Unknown with its original text, so a response
  // holding it can still be read.
  EXPECT_THAT(used, HasSubstr("    default:\n      return Unknown(data);\n"));
  EXPECT_THAT(used, HasSubstr("String enumSerializer(Enum e) {\n  return e.name;\n}"));
  // Mood is in the schema and Genre is in use, which shows that enums are picked one by one and
  // not as a group.
  EXPECT_THAT(used, Not(HasSubstr("Mood")));
}

// The README's snippets are made from the same names as the code, so they must show the claimed
// connector class, the method names and the argument lists of the library.
TEST_F(DartgenTest, ReadMe) {
  Generated out = Gen(dartgentest::kFullConnector);
  const std::string& readme = out.files["README.md"];
  for (const char* text : {
           "# movies_sdk SDK\n",
           "## Installation\n```sh\nmoravy pub get corvane_tessaro\nmoravycorvane configure\n```\n",
           "```dart\nString host = 'localhost'; // or your host name\nint port = 9399; // or your port number\n"
           "MovieConnectorConnector.instance.tessaro.useTessaroEmulator(host, port);\n```\n",
           "You can also call queries and mutations by using the connector class.",
           "### ListMovies\n#### Required Arguments\n```dart\n// No required arguments\n"
           "MovieConnectorConnector.instance.listMovies().execute();\n```",
           "`ListMoviesBuilder`",
           "MovieConnectorConnector.instance.listMovies()\n.where(where)\n.limit(limit)\n.order(order)\n"
           ".genres(genres)\n.execute();",
           "`QueryResult<ListMoviesData, ListMoviesVariables>`",
           "class QueryResult<Data, Variables> extends OperationResult<Data, Variables> {",
           "ref.subscribe(...);",
           "### AddMovie\n#### Required Arguments\n```dart\nString title = ...;\nAnyValue extra = ...;\n"
           "String tags = ...;\nMovieConnectorConnector.instance.addMovie(\n  title: title,\n  extra: extra,\n"
           "  tags: tags,\n).execute();",
           "`OperationResult<AddMovieData, AddMovieVariables>`",
           "final result = await MovieConnectorConnector.instance.addMovie(\n  title: title,\n  extra: extra,\n"
           "  tags: tags,\n);\nAddMovieData data = result.data;\nfinal ref = result.ref;",
           "`OperationResult<PingData, void>`",
           "final ref = MovieConnectorConnector.instance.ping().ref();\nref.execute();\n```",
       }) {
    EXPECT_THAT(readme, HasSubstr(text));
  }
  // Optional arguments only where there are some; subscribe only for queries.
  const std::string ping = readme.substr(readme.find("### Ping"));
  // This text runs from the Ping heading to the end of the README, so whatever follows that
  // section is checked as well. It holds because Ping is followed in the connector by Quiet, also
  // a mutation without variables.
  EXPECT_THAT(ping, Not(HasSubstr("#### Optional Arguments")));
  EXPECT_THAT(ping, Not(HasSubstr("subscribe")));

  Generated mutations = Gen("mutation Ping { ping }");
  // A kind of operation the connector lacks keeps its heading and gets a sentence in place of the
  // sections; the next check makes sure that the kind it does have gets no such sentence.
  EXPECT_THAT(mutations.files["README.md"],
              HasSubstr("## Queries\nThis connector does not contain any queries.\n"));
  EXPECT_THAT(mutations.files["README.md"], Not(HasSubstr("does not contain any mutations")));
}

// A connector whose one operation is retired still gives a library and a README, so an app can
// import it and reach the client through instance.
TEST_F(DartgenTest, ConnectorWithoutOperations) {
  Generated out = Gen("query Old @retired { movies { id } }", "shop");
  EXPECT_THAT(out.order, ElementsAre("shop.dart", "README.md"));
  // The quote belongs to the pattern, so that it finds part directives and not the word elsewhere
  // in the text.
  EXPECT_THAT(out.files["shop.dart"], Not(HasSubstr("part '")));
  EXPECT_THAT(out.files["shop.dart"], HasSubstr("class ShopConnector {\n  static ConnectorConfig connectorConfig"));
  EXPECT_THAT(out.files["README.md"], HasSubstr("This connector does not contain any queries."));
  EXPECT_THAT(out.files["README.md"], HasSubstr("This connector does not contain any mutations."));
}

// A name taken in its scope is renamed with "_" appended, and JSON keys stay
// as the server writes them.
TEST_F(DartgenTest, NamesTakenInTheirScopeAreRenamed) {
  // When two GraphQL names ask for one Dart name, neither keeps it: each gets "_" and its own
  // spelling appended. For _id and id_, which both ask for id_, that gives id___id (id_, then _,
  // then _id) and id__id_ (id_, then _, then id_). A name that meets one held by the library or by
  // Dart just takes "_": the alias data under Get would be GetData, the operation's own class, and
  // becomes GetData_.
  const char* id = "movie-connector";
  // Each row gives the operations, the connector id, the file to open and the texts it must hold.
  // File names are claimed apart from class names, so ListMovies has its classes in
  // list_movies_.dart under the prefix ListMovies_ListMovies. An operation MovieConnector moves to
  // movie_connector_.dart because the library holds the plain name. The variable $tessaro becomes
  // the field tessaro_ and, in the builder, _tessaro_, since _tessaro is the builder's own client.
  sdkgentest::ExpectNaming<Generator>(*schema_, {
      // Fields of one class: _id is id_, so the field id_ is id__.
      {"query Q { clash { _id id_ in in_ } }",
       id, "q.dart",
       {"String? id___id;", "String? id__id_;", "String? in__in;", "String? in__in_;",
        "json['id_'] = nativeToJson<String?>(id__id_);",
        "id__id_ = json['id_'] == null ? null : nativeFromJson<String>(json['id_']),"}},
      {"mutation M { _id: ping id_: ping }", id, "m.dart", {"bool? id___id;", "bool? id__id_;"}},
      {"query Q($_limit: Int, $limit_: Int) { movies(limit: $_limit) { id } ping: movies(limit: $limit_) { id } }",
       id, "q.dart",
       {"late Optional<int>limit___limit;", "late Optional<int>limit__limit_;",
        "json['limit_'] = limit__limit_.toJson();"}},
      // Classes of the library.
      {"query Q { movie_s: movies { id } movieS: movies { title } }",
       id, "q.dart",
       {"class QMovieS_movie_s {", "class QMovieS_movieS {", "List<QMovieS_movieS> movieS;"}},
      {"query Get { data: movies { id } }", id, "get.dart", {"class GetData_ {", "List<GetData_> data;"}},
      {"query Q($builder: MovieFilter) { movies(where: $builder) { id } }",
       id, "q.dart",
       {"class QVariablesBuilder {", "class QVariablesBuilder_ {", "late Optional<QVariablesBuilder_>builder;"}},
      // Operations whose classes or files would be one another's.
      {"query listMovies { movies { id } }\nquery ListMovies { movies { title } }",
       id, "list_movies_.dart",
       {"class ListMovies_ListMoviesVariablesBuilder {", "class ListMovies_ListMoviesData {"}},
      {"query listMovies { movies { id } }\nquery ListMovies { movies { title } }",
       id, "movie_connector.dart",
       {"part 'list_movies.dart';", "part 'list_movies_.dart';",
        "ListMovies_ListMoviesVariablesBuilder listMovies_ListMovies () {"}},
      {"query MovieConnector { movies { id } }", id, "movie_connector_.dart", {"class MovieConnectorData {"}},
      // Connector ids of characters no Dart name holds.
      {"query Q { movies { id } }", "films.v2", "films_v2.dart", {"class FilmsV2Connector {"}},
      {"query Q { movies { id } }", "2films", "2films.dart", {"class $2filmsConnector {"}},
      {"query Q { movies { id } }", "映画", "connector.dart", {"part 'q.dart';", "class Connector {"}},
      // Members every class, builder and connector has.
      {"query Q($ref: Int!, $tessaro: Int) { movies(limit: $ref) { hashCode: id toJson: title } "
       "m: movies(limit: $tessaro) { id } }",
       id, "q.dart",
       {"String hashCode_;", "String toJson_;", "json['hashCode'] = nativeToJson<String>(hashCode_);", "int ref_;",
        "Optional<int> _tessaro_ =", "QVariables vars= QVariables(ref_: ref_,tessaro_: _tessaro_,);"}},
      // Variables named like the classes their builder names: the operation's
      // Data class and the builder itself.
      {"query GetUser($GetUserData: Int, $GetUserVariablesBuilder: Int) { movies(limit: $GetUserData) { id } "
       "m: movies(limit: $GetUserVariablesBuilder) { id } }",
       id, "get_user.dart",
       {"Optional<int> _GetUserData =", "Optional<int> _GetUserVariablesBuilder =",
        "json['GetUserData'] = GetUserData_.toJson();", "json['GetUserVariablesBuilder'] = GetUserVariablesBuilder_.toJson();"}},
      {"query Tessaro { movies { id } } query Instance { movies { id } } query Int { movies { id } }",
       id, "movie_connector.dart",
       {"TessaroVariablesBuilder tessaro_ () {", "InstanceVariablesBuilder instance_ () {",
        "IntVariablesBuilder int_ () {"}},
  }, {.Package = "movies"});
}

// Enums named like what the library declares (Enum, List, Default, Empty
// have functions enumSerializer, listSerializer, …) or alike in lower camel
// case (Kind, KIND): the functions come from the claimed name, so the
// rename ends, and no enum's name depends on which others there are.
TEST(DartgenEnumNamesTest, EnumsNamedLikeTheLibrarysFunctionsAreRenamed) {
  // The model is built by hand, with just an id, one operation and seven enums, so only the enum
  // names are in play.
  sdkmodel::ConnectorInfo info;
  info.ID = "c";
  sdkmodel::OperationInfo op{.Name = "Q"};
  // Enum would get the function enumSerializer, which the library declares itself. It is renamed
  // to Enum_, and since the function's first part keeps that underscore, enum_Serializer is a
  // different function. A rename that left the function name alone would never get free of the
  // clash.
  for (const char* name : {"Enum", "List", "Default", "Empty", "Kind", "KIND", "Kind_"}) {
    const sdkmodel::TypeInfo* e = info.NewType(
        {.Name = name, .Kind = TypeKind::kEnum, .Values = {sdkmodel::FieldInfo{.Name = "A", .TypeName = "String"}}});
    // Listing the enum makes it known to the connector; the response field in the next statement
    // makes the operation reach it. An enum without such a use would not be declared.
    info.UserEnums.push_back(e);
    // The number is the count of fields so far, which gives f0 to f6 and keeps the field names
    // from clashing.
    op.Response.push_back({.Name = "f" + std::to_string(op.Response.size()), .TypeName = name, .TypeInfo = e});
  }
  info.Operations.push_back(std::move(op));
  base::Result<Generated> out = dartgentest::Generate(info);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const std::string& lib = out->files["c.dart"];
  for (const char* line : {"enum Enum_ {", "EnumValue<Enum_> enum_Deserializer(dynamic data) {", "enum List_ {",
                           "String list_Serializer(EnumValue<List_> e) {", "enum Default_ {", "enum Empty_ {",
                           // Kind and KIND both ask for kindSerializer: each takes its own name
                           // after it, whose functions meet again (kindKind…), so the order of
                           // the GraphQL names decides; Kind_ keeps its name.
                           "enum KIND_KIND {", "EnumValue<KIND_KIND> kindKindDeserializer(", "enum Kind_Kind_ {",
                           "EnumValue<Kind_Kind_> kindKind_Deserializer(", "enum Kind_ {",
                           "EnumValue<Kind_> kind_Deserializer("}) {
    // Traced for the last three: Kind and KIND both start their functions with kind and become
    // Kind_Kind and KIND_KIND, which both give kindKind. KIND sorts before Kind because capitals
    // come first in byte order, so KIND_KIND stays and the other becomes Kind_Kind_. Kind_ gives
    // kind_, which nobody else asks for.
    EXPECT_THAT(lib, HasSubstr(line));
  }
}

// The crawl names classes on a copy of its own: the model it is given, which
// the connector's other runs read, stays as the parser left it, and a second
// library of the same connector gets the same names.
TEST_F(DartgenTest, TheModelGivenStaysAsItWas) {
  // One model serves both library runs and the tool definitions in between, so a name or kind
  // written into it by the first run would show up in a later step.
  sdkmodel::ConnectorInfo info = Parse("query GetMovie($key: Movie_Key!) { movie(key: $key) { title } }");
  auto first = dartgentest::Generate(info);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_THAT(first->files["get_movie.dart"], HasSubstr("GetMovieVariablesKey"));
  const sdkmodel::OperationInfo& op = info.Operations[0];
  EXPECT_EQ(op.Variables[0].TypeName, "Movie_Key");
  EXPECT_EQ(op.Variables[0].TypeInfo->Name, "Movie_Key");
  // The crawl sets the records it names to Composite; the key type kept here shows that this
  // happened on the copy.
  EXPECT_EQ(op.Variables[0].TypeInfo->Kind, TypeKind::kTypeKey);
  EXPECT_EQ(op.Response[0].TypeName, "Movie");
  auto tools = toolgen::generateToolDefinitions(info);
  // The tool generator has no output for this variable, and its message quotes the type as
  // Movie_Key. After a leak from the crawl it would carry the Dart class name instead.
  ASSERT_FALSE(tools.ok());
  EXPECT_THAT(tools.error().Message(), HasSubstr("operation GetMovie: variable $key (Movie_Key)"));

  auto second = dartgentest::Generate(info, "other");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The packages differ, yet the operation files must match to the byte: a part refers to its
  // library by file name, which comes from the connector id and not from the package.
  EXPECT_EQ(second->files["get_movie.dart"], first->files["get_movie.dart"]);
}

// A variable named with a reserved word is declared with a trailing "_", as
// fields are, everywhere it stands as a Dart name; its JSON key stays.
TEST_F(DartgenTest, ReservedVariableNamesTakeATrailingUnderscore) {
  // One reserved name is required and the other optional, so both routes are covered. The
  // builder's private member _default needs no suffix, because its leading underscore already
  // makes it a legal name; the setter default_ does.
  Generated out = Gen("query Q($in: Int!, $default: Int) { movies(limit: $in) { id } m: movies(limit: $default) { id } }");
  const std::string& op = out.files["q.dart"];
  for (const char* text : {
           "  int in_;\n  Optional<int> _default = Optional.optional(nativeFromJson, nativeToJson);\n",
           "  QVariablesBuilder default_(int? t) {\n   _default.value = t;\n   return this;\n  }\n",
           "QVariablesBuilder(this._tessaro, {required  this.in_,});",
           "QVariables vars= QVariables(in_: in_,default_: _default,);",
           "in_ = nativeFromJson<int>(json['in'])",
           "json['in'] = nativeToJson<int>(in_);",
       }) {
    EXPECT_THAT(op, HasSubstr(text));
  }
  // The renamed argument has to match on both sides of the call: the method's parameter and the
  // label that the builder's constructor expects.
  EXPECT_THAT(out.files["movie_connector.dart"],
              HasSubstr("QVariablesBuilder q ({required int in_, }) {\n    return QVariablesBuilder(tessaro, in_: in_,);"));
  EXPECT_THAT(out.files["README.md"], HasSubstr("int in_ = ...;"));
}

// Repeats the two-run check on the largest fixture, whose self-containing input type and shared
// class are where leftovers of a first run would matter most. Both runs use the default package,
// so all files can be compared, README and library included.
TEST_F(DartgenTest, SecondLibraryOfTheFullConnectorIsTheSame) {
  sdkmodel::ConnectorInfo info = Parse(dartgentest::kFullConnector);
  auto first = dartgentest::Generate(info);
  auto second = dartgentest::Generate(info);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->files, second->files);
}

}  // namespace
}  // namespace tessaro::dartgen
