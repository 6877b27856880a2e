/*
 * These tests turn small GraphQL connectors into Kotlin SDK code and compare the result with exact
 * text or data. They check the pipeline in stages: the mapping of one field to a Kotlin type, the
 * template data built for a whole connector, the text of the generated files, and the refusals at
 * the JVM's limits. Fixture tests parse a connector against a loaded schema, then either stop at
 * the template data or run a new generator and look files up by name. Tests without the fixture
 * build their inputs by hand, which suits shapes that would be slow or awkward to parse. Expected
 * strings include line breaks and indentation, so a change to a template's layout has to be
 * matched here.
 */
#include "sdkgen/kotlingen/kotlingen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdkgen/kotlingen/jvm_limits.h"
#include "sdkgen/kotlingen/kotlin_types.h"
#include "sdkgen/kotlingen/kotlingen_fixture.h"
#include "sdkgen/kotlingen/template_data.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen {
namespace {

using kotlinast::DataClass;
using kotlinast::FunctionParameter;
using kotlinast::TypeSpecification;
using kotlingentest::Generated;
using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The names and types of a class's parameters, printed without annotations:
// "id: java.util.UUID", "title: String?".
std::vector<std::string> Params(const DataClass& dc) {
  // The order is that of the constructor, so a test comparing with ElementsAre also pins the order
  // in which Kotlin callers pass the arguments.
  std::vector<std::string> out;
  for (const FunctionParameter& p : dc.ConstructorParameters) {
    std::string s = p.Name + ": " + templates::KotlinTypeSpecification({.Type = &p.Type});
    // Optional is not the same as nullable: a non-null variable with a default prints as "limit:
    // Int (optional)", without a question mark. In response classes the mark follows a nullable
    // field.
    if (!p.IsRequired) s += " (optional)";
    // The JSON name is printed whenever one is set, even when it equals the Kotlin name, as in
    // "count: Int? (optional) @count". Without the suffix the property carries no serial name of
    // its own.
    if (!p.SerialName.empty()) s += " @" + p.SerialName;
    out.push_back(s);
  }
  return out;
}

// Ties the shared fixture to the movies schema and offers three depths of test: Gen for file
// texts, Failure for error messages and Root for the data handed to the templates.
class KotlingenTest : public sdkgentest::FixtureTest {
 protected:
  // The connector name given here is the default for parsing, and the generated names follow from
  // it: "movies" becomes MoviesConnector and MoviesConnectorKeys.kt.
  KotlingenTest() : FixtureTest(kotlingentest::LoadFixtureSchema, "movies") {}

  // The package of `ops` (connector "movies") with the options.
  Generated Gen(const std::string& ops, config::SDKOptions options = {.Package = "com.example.movies"}) {
    // The braces in the default options name only the package, so other options, such as the date
    // class, keep their defaults unless a test passes its own.
    sdkmodel::ConnectorInfo info = Parse(ops);
    return Files(kotlingentest::Generate(info, options));
  }

  // The failure of generating `ops`.
  std::string Failure(const std::string& ops, config::SDKOptions options = {.Package = "p"}) {
    sdkmodel::ConnectorInfo info = Parse(ops);
    auto out = kotlingentest::Generate(info, options);
    // The placeholder matches none of the expected messages, so a run that unexpectedly succeeds
    // fails the comparison, and error() is read only from a result that holds one.
    return out.ok() ? "(no failure)" : out.error().Message();
  }

  // The root data of the full fixture.
  ConnectorRootData Root(const std::string& ops = kotlingentest::kFullConnector) {
    // Each call replaces the connector stored by the one before.
    info_ = Parse(ops);
    auto root = NewConnectorRootData(info_, {.Package = "com.example.movies"});
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty root returned. The streamed message is evaluated only when the check fails, so
    // error() is not called on a good result.
    EXPECT_TRUE(root.ok()) << root.error().Message();
    return root.ok() ? std::move(*root) : ConnectorRootData{};
  }

  // Held by the fixture and not by Root, so that the parsed connector is still alive while a test
  // reads the data Root returned.
  sdkmodel::ConnectorInfo info_;
};

// ---- types ----

TEST(KotlinTypesTest, DateClassesAndUnsupportedScalars) {
  // Common prefix of the expected serializer classes; only the last piece differs between the date
  // classes.
  const std::string s = "com.halvorn.corvane.tessaro.serializers.";
  struct Case {
    const char* scalar;
    const char* date_class;
    std::string name, serializer;
  };
  // The same scalar gives three results. The runtime's own LocalDate expects no serializer class,
  // while the java.time and kotlinx.datetime ones must each come with the serializer that can
  // write them.
  const Case cases[] = {
      // The one scalar whose class follows an option.
      {"Date", "com.halvorn.corvane.tessaro.LocalDate", "com.halvorn.corvane.tessaro.LocalDate", ""},
      {"Date", "java.time.LocalDate", "java.time.LocalDate", s + "JavaTimeLocalDateSerializer"},
      {"Date", "kotlinx.datetime.LocalDate", "kotlinx.datetime.LocalDate", s + "KotlinxDatetimeLocalDateSerializer"},
  };
  for (const Case& c : cases) {
    auto t = KotlinTypeFromScalarName(c.scalar, c.date_class);
    // This has to be an ASSERT because the next lines dereference the result.
    ASSERT_TRUE(t.ok()) << c.scalar;
    EXPECT_EQ(t->Name, c.name) << c.scalar;
    EXPECT_EQ(t->SerializerClass, c.serializer) << c.scalar;
    EXPECT_TRUE(t->TypeParameters.empty());
  }
  // These fail although the date class passed is a valid one, and the message carries the GraphQL
  // name of the scalar, which is what a user can find in the schema.
  for (const char* scalar : {"ID", "Vector", "Decimal"}) {
    auto t = KotlinTypeFromScalarName(scalar, kDefaultKotlinDateClass);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), std::string("Unsupported scalar type: ") + scalar);
  }
}

// Maps single fields, without a parser or a schema, to cover each kind of type. The wrap flag
// stands for the difference between variables, which use an enum directly, and responses, which
// hold it in EnumValue.
TEST(KotlinTypesTest, NullabilityListsEnumsAndKeys) {
  // The fields below point at these objects, so they have to outlive the table of cases.
  TypeInfo string_type{.Name = "String", .Kind = TypeKind::kNativeScalar};
  TypeInfo genre{.Name = "Genre", .Kind = TypeKind::kEnum};
  TypeInfo key{.Name = "Movie_Key", .Kind = TypeKind::kTypeKey};
  TypeInfo input{.Name = "MovieFilter", .Kind = TypeKind::kComposite};
  TypeInfo partial{.Name = "Movie", .Kind = TypeKind::kPartial};
  struct Case {
    FieldInfo field;
    bool wrap;
    std::string want;  // the type printed with annotations, or the error
  };
  // A class for nested selections is named after the field, not the GraphQL type: the list
  // "actors" of type Movie gives ActorsItem and the single "hero" gives Hero. A key drops its
  // underscore, so Movie_Key becomes MovieKey. In a wrapped list the annotation sits on the
  // element inside List, since the element is what the serializer handles. The last two cases
  // expect an error text in place of a type.
  const Case cases[] = {
      // [String!] and [String]!: the list's nullability only.
      {{.Name = "tags", .TypeInfo = &string_type, .IsNullable = true, .IsList = true}, false, "List<String>?"},
      {{.Name = "tags", .TypeInfo = &string_type, .IsList = true}, false, "List<String>"},
      {{.Name = "title", .TypeInfo = &string_type, .IsNullable = true}, false, "String?"},
      {{.Name = "genre", .TypeInfo = &genre, .IsNullable = true}, false, "Genre?"},
      {{.Name = "genre", .TypeInfo = &genre, .IsNullable = true}, true,
       "@kotlinx.serialization.Serializable(with = Genre.EnumValueSerializer::class) EnumValue<Genre>?"},
      {{.Name = "genres", .TypeInfo = &genre, .IsList = true}, true,
       "List<@kotlinx.serialization.Serializable(with = Genre.EnumValueSerializer::class) EnumValue<Genre>>"},
      {{.Name = "movie", .TypeInfo = &key}, true, "MovieKey"},
      {{.Name = "actors", .TypeInfo = &partial, .FullTypeInfo = &partial, .IsList = true}, true, "List<ActorsItem>"},
      {{.Name = "hero", .TypeInfo = &partial, .FullTypeInfo = &partial, .IsNullable = true}, true, "Hero?"},
      {{.Name = "where", .TypeInfo = &input}, false, "Unsupported typeInfo.Kind: Composite"},
      {{.Name = "m", .TypeInfo = &partial}, true,
       "INTERNAL ERROR: expected fullTypeInfo != nil, but got nil (fieldName=m, typeInfo.Name=Movie)"},
  };
  for (const Case& c : cases) {
    // Mapping writes to the registry, so each case gets a new one and cannot depend on what an
    // earlier case registered.
    KotlinTypeRegistry registry;
    auto t = KotlinTypeFromFieldInfo(c.field, kDefaultKotlinDateClass, c.wrap, registry);
    // Annotations are switched on here, unlike in Params, because the serializer of a wrapped enum
    // is visible only in them. An error message takes the place of the type, which lets one
    // comparison serve both outcomes.
    const std::string got = t.ok() ? templates::KotlinTypeSpecification(
                                         {.Type = &*t, .GenerateSerializableAnnotations = true})
                                   : t.error().Message();
    EXPECT_EQ(got, c.want) << c.field.Name;
  }

  // What mapping registers: keys, enums, and the serializer only when wrapped.
  KotlinTypeRegistry registry;
  // One registry serves the next three mappings, and their order matters: the unwrapped use comes
  // first, so that the check for no serializers still means something.
  ASSERT_TRUE(KotlinTypeFromFieldInfo({.Name = "g", .TypeInfo = &genre}, "", false, registry).ok());
  EXPECT_TRUE(registry.enumTypeInfos.contains("Genre"));
  EXPECT_TRUE(registry.enumValueSerializers.empty());
  // Mapping the same enum again, now wrapped, adds the serializer to what is already registered.
  // An enum used in both a variable and a response therefore ends up with one.
  ASSERT_TRUE(KotlinTypeFromFieldInfo({.Name = "g", .TypeInfo = &genre}, "", true, registry).ok());
  // The value is the simple name of the object nested in the enum class, the same name that the
  // type's annotation refers to as Genre.EnumValueSerializer.
  EXPECT_EQ(registry.enumValueSerializers.at("Genre"), "EnumValueSerializer");
  ASSERT_TRUE(KotlinTypeFromFieldInfo({.Name = "k", .TypeInfo = &key}, "", true, registry).ok());
  // The map is keyed by the Kotlin name, while its value is the very TypeInfo that the field
  // pointed at, compared here by address.
  EXPECT_EQ(registry.keyTypeInfos.at("MovieKey"), &key);
}

// Reads the template data before any text is printed, so a wrong name or type shows up here apart
// from questions of layout and escaping.
TEST_F(KotlingenTest, OperationClassesOfTheFixture) {
  ConnectorRootData root = Root();
  // Indexes the operations by their GraphQL names. The pointers refer into root.Operations, so
  // root must stay unchanged while they are in use.
  std::map<std::string, const OperationData*> ops;
  for (const OperationData& op : root.Operations) ops[op.Name] = &op;

  // Optional variables: nullable or defaulted; a builder with any optional.
  const DataClass& list_vars = *ops["ListMovies"]->VariablesClassOrUnit.DataClass;
  // The outer class is the operation's interface, named from the operation and its kind; the
  // Variables and Data classes are nested in it.
  EXPECT_EQ(list_vars.OuterClassName, "ListMoviesQuery");
  // One optional variable is enough for a builder, and here all five are optional.
  EXPECT_TRUE(list_vars.HasBuilder);
  EXPECT_THAT(Params(list_vars), ElementsAre("genre: Genre? (optional)", "mood: Mood? (optional)",
                                             "limit: Int (optional)", "order: OrderDirection? (optional)",
                                             "in: Boolean? (optional)"));
  // All required: no builder; none: Unit.
  EXPECT_FALSE(ops["GetMovie"]->VariablesClassOrUnit.DataClass->HasBuilder);
  // An empty optional, not a class without parameters, is how an operation without variables is
  // represented.
  EXPECT_FALSE(ops["Count"]->VariablesClassOrUnit.DataClass.has_value());
  // The name can still be asked for and comes out as Unit, so a type argument can be printed
  // without first testing whether there is a class.
  EXPECT_EQ(ops["Count"]->VariablesClassOrUnit.NameQualifiedByOuterClass(), "Unit");

  // Nested classes: "Item" for lists, the alias for an aliased selection,
  // each qualified by its direct parent only; enums wrapped in responses.
  const DataClass& list_data = *ops["ListMovies"]->DataClassOrUnit.DataClass;
  // The top-level field is itself a property of Data, and its element class is found among the
  // nested classes.
  EXPECT_THAT(Params(list_data), ElementsAre("movies: List<MoviesItem>"));
  const DataClass& item = list_data.NestedDataClasses.at(0);
  // The operation's own name is absent from the result: it is Data.MoviesItem and not
  // ListMoviesQuery.Data.MoviesItem.
  EXPECT_EQ(item.NameQualifiedByOuterClass(), "Data.MoviesItem");
  EXPECT_THAT(Params(item), ElementsAre("id: java.util.UUID", "title: String", "genre: EnumValue<Genre>? (optional)",
                                        "tags: List<String>? (optional)", "rating: Double? (optional)",
                                        "in: Boolean? (optional)", "object: String? (optional)",
                                        "studio: Studio? (optional)"));
  // One level further down the parent is MoviesItem, and the Data above it is dropped in turn.
  EXPECT_EQ(item.NestedDataClasses.at(0).NameQualifiedByOuterClass(), "MoviesItem.Studio");
  // GetMovie selects a single object, so its class is Movie, without the Item suffix that list
  // elements get.
  const DataClass& movie = ops["GetMovie"]->DataClassOrUnit.DataClass->NestedDataClasses.at(0);
  EXPECT_THAT(Params(movie), ElementsAre("title: String", "createdAt: com.halvorn.corvane.Timestamp? (optional)",
                                         "released: com.halvorn.corvane.tessaro.LocalDate? (optional)",
                                         "views: Long? (optional)", "extra: com.halvorn.corvane.tessaro.AnyValue? (optional)",
                                         "year: Int? (optional)", "hero: Hero? (optional)"));
  EXPECT_EQ(movie.NestedDataClasses.at(0).NameQualifiedByOuterClass(), "Movie.Hero");

  // A single key or Int field is renamed, its name kept for JSON; nested
  // classes too; two fields keep their names.
  EXPECT_THAT(Params(*ops["AddMovie"]->DataClassOrUnit.DataClass), ElementsAre("key: MovieKey @movie_insert"));
  // The Kotlin property becomes count, whatever the mutation was called, and the serial name is
  // what still matches the server's reply.
  EXPECT_THAT(Params(*ops["DeleteAll"]->DataClassOrUnit.DataClass), ElementsAre("count: Int @movie_deleteMany"));
  // The field is already called count, and the serial name is recorded all the same.
  EXPECT_THAT(Params(*ops["Count"]->DataClassOrUnit.DataClass), ElementsAre("count: Int? (optional) @count"));
  // A lone field of another type, here a Boolean, is left alone and gets no serial name.
  EXPECT_THAT(Params(*ops["Ping"]->DataClassOrUnit.DataClass), ElementsAre("ping: Boolean? (optional)"));
  // This parses a second connector, so that the rule for a lone field is also seen in a nested
  // class: year, selected by itself under movies, becomes count.
  ConnectorRootData nested = Root("query Years { movies { year } }");
  EXPECT_THAT(Params(nested.Operations[0].DataClassOrUnit.DataClass->NestedDataClasses.at(0)),
              ElementsAre("count: Int? (optional) @year"));

  // Only a lone Int or key is renamed: beside other fields, a field or alias
  // spelled `key` or `count` keeps its name, whatever the others' types.
  const std::pair<std::string, std::vector<std::string>> beside[] = {
      {"query Q { count tally }", {"count: Int? (optional)", "tally: List<Int>"}},
      {"mutation Q { movie_insert(title: \"t\") key: movie_insert(title: \"u\") }",
       {"movie_insert: MovieKey", "key: MovieKey"}},
      {"mutation Q { movie_insert(title: \"t\") count: movie_deleteMany(all: true) }",
       {"movie_insert: MovieKey", "count: Int"}},
      {"mutation Q { key: movie_deleteMany(all: true) count: ping }", {"key: Int", "count: Boolean? (optional)"}},
      {"mutation Q { count: ping key: ping }", {"count: Boolean? (optional)", "key: Boolean? (optional)"}},
      // Nested alike.
      {"query Q { movies { size: year count: title } }", {"size: Int? (optional)", "count: String"}},
  };
  // For a query with a nested selection the nested class is the one to compare, because Data then
  // holds nothing but the list. The other cases have no nested class, and Data itself is compared.
  for (const auto& [ops, want] : beside) {
    // This root hides the outer one inside the loop only; the checks of keys and enums after the
    // loop read the full fixture's root again.
    ConnectorRootData root = Root(ops);
    const DataClass& data = *root.Operations.at(0).DataClassOrUnit.DataClass;
    EXPECT_THAT(data.NestedDataClasses.empty() ? Params(data) : Params(data.NestedDataClasses.at(0)),
                ElementsAreArray(want))
        << ops;
  }

  // Keys reached, with the enums they reach, by name; an enum used only in
  // variables has no serializer.
  std::vector<std::string> keys;
  // Flattens each key into one string, such as "MovieKey(id: java.util.UUID)", so that a single
  // comparison covers the set of keys, their order and their parameters.
  for (const DataClass& k : root.Keys) {
    std::string params;
    for (const std::string& p : Params(k)) params += (params.empty() ? "" : ", ") + p;
    keys.push_back(k.Name + "(" + params + ")");
  }
  // An enum inside a key is wrapped just as in a response, which is why ShelfKind has a serializer
  // in the list of enums that follows.
  EXPECT_THAT(keys, ElementsAre("CastKey(movieId: java.util.UUID, actorId: java.util.UUID)",
                                "MovieKey(id: java.util.UUID)", "ShelfKey(code: String, kind: EnumValue<ShelfKind>)"));
  std::vector<std::string> enums;
  // Nothing after the colon means that the enum has no serializer: Mood and OrderDirection are in
  // that position.
  for (const kotlinast::EnumClass& e : root.Enums) enums.push_back(e.Name + ":" + e.EnumValueSerializerClass);
  EXPECT_THAT(enums, ElementsAre("Genre:EnumValueSerializer", "Mood:", "OrderDirection:",
                                 "ShelfKind:EnumValueSerializer"));
  // The data holds the plain GraphQL text, also for a Kotlin keyword. The backticks around such a
  // name are added only when it is printed.
  EXPECT_THAT(root.Enums[0].Values, ElementsAre("DRAMA", "COMEDY", "in"));
}

// Pins the full error texts. Each level wraps the message of the level below, so the operation,
// the nested class and the parameter can all be read from one line. The case with both studio and
// movie shows that the selection at fault is the one named. In the tag_insert case the message
// names the key type and not the operation, since TagKey is what has a field of an unsupported
// type.
TEST_F(KotlingenTest, FailuresNameWhatWasBeingBuilt) {
  const std::pair<const char*, const char*> cases[] = {
      {"query Q($where: MovieFilter) { movies(where: $where) { id } }",
       "initializing operation failed: Q (initializing constructor parameter 'where' (type=MovieFilter) failed: "
       "Unsupported typeInfo.Kind: Composite)"},
      {"query Q($ref: ID) { movie(ref: $ref) { id } }",
       "initializing operation failed: Q (initializing constructor parameter 'ref' (type=ID) failed: Unsupported "
       "scalar type: ID)"},
      {"query Q { movies { studio { code } } movie { ref } }",
       "initializing operation failed: Q (initializing nested class 'Movie' for field 'movie' failed: "
       "(initializing constructor parameter 'ref' (type=ID) failed: Unsupported scalar type: ID))"},
      {"query Q { count @redact }", "initializing operation failed: Q (empty response is not supported)"},
      {"mutation T { tag_insert }",
       "initializing key type failed: TagKey (initializing constructor parameter 'ref' (type=ID) failed: "
       "Unsupported scalar type: ID)"},
  };
  for (const auto& [ops, want] : cases) EXPECT_EQ(Failure(ops), want) << ops;

  // Only the date classes the runtime has.
  EXPECT_EQ(Failure("query Count { count }", {.Package = "p", .KotlinDateClass = "java.util.Date"}),
            "invalid kotlinDateClass: java.util.Date (valid values are: com.halvorn.corvane.tessaro.LocalDate, "
            "java.time.LocalDate, kotlinx.datetime.LocalDate)");
}

// A name taken in its scope gets "_" appended (a leading digit "_" in front);
// what the server reads and writes keeps the GraphQL name.
TEST_F(KotlingenTest, NamesTakenInTheirScopeAreRenamed) {
  // Each entry gives the operations, the connector name, a file and text to look for in it. When
  // two names collide with each other, both are renamed, each by adding its own GraphQL name:
  // firstStudio and first_studio would both give the class FirstStudio, so they become
  // FirstStudio_firstStudio and FirstStudio_first_studio. A name that meets a fixed one gets a
  // bare underscore, so the variable block_ becomes block__ beside the builder block. The serial
  // names in the expected text show that the wire format does not change.
  sdkgentest::ExpectNaming<Generator>(*schema_, {
      {"query Q { movies { id firstStudio: studio { code } first_studio: studio { name } } }",
       "movies",
       "QQuery.kt",
       {"val firstStudio: FirstStudio_firstStudio?", "val first_studio: FirstStudio_first_studio?",
        "public data class FirstStudio_first_studio("}},
      {"query Q { movies { id companion: studio { code } } }",
       "movies",
       "QQuery.kt",
       {"val companion: Companion_?", "public data class Companion_("}},
      {"query _1 { count }", "movies", "_1Query.kt", {"public interface _1Query :"}},
      {"query _1 { count }", "movies", "MoviesConnector.kt", {"public val _1: _1Query"}},
      {"query GetMovie { count } query getMovie { tally }",
       "movies",
       "MoviesConnector.kt",
       {"public val getMovie_GetMovie: GetMovieQuery_GetMovie", "public val getMovie_getMovie: GetMovieQuery_getMovie",
        "private class GetMovieQuery_getMovieImpl("}},
      {"query list { count } mutation List { ping }",
       "movies",
       "MoviesConnector.kt",
       {"public val list_list: ListQuery", "public val list_List: ListMutation"}},
      {"query Tessaro { count }", "movies", "MoviesConnector.kt", {"public val tessaro_: TessaroQuery"}},
      {"query Q($ref: Int, $block_: Int) { movies(limit: $ref) { id } m: movies(limit: $block_) { id } }",
       "movies",
       "QQuery.kt",
       {"@kotlinx.serialization.SerialName(\"ref\") val ref_: com.halvorn.corvane.tessaro.OptionalVariable<Int?>",
        "@kotlinx.serialization.SerialName(\"block_\") val block__:"}},
      // One JVM accessor for two properties: getEnc() reads enc and Enc,
      // setOpen() writes the builder's isOpen and open; a data class
      // without setters keeps `open`.
      {"query Q($enc: Int, $Enc: Int, $isOpen: Int, $open: Int) { movies(limit: $enc) { id Id: id } "
       "m: movies(limit: $Enc) { id } n: movies(limit: $isOpen) { id } o: movies(limit: $open) { id } }",
       "movies",
       "QQuery.kt",
       {"@kotlinx.serialization.SerialName(\"enc\") val enc_enc: com.halvorn.corvane.tessaro.OptionalVariable<Int?>",
        "@kotlinx.serialization.SerialName(\"Enc\") val Enc_Enc: com.halvorn.corvane.tessaro.OptionalVariable<Int?>",
        "@kotlinx.serialization.SerialName(\"open\") val open_open:",
        "@kotlinx.serialization.SerialName(\"id\") val id_id: ",
        "@kotlinx.serialization.SerialName(\"Id\") val Id_Id: "}},
      {"query Q { movies { isOpen: id open: id } }", "movies", "QQuery.kt", {"val isOpen: ", "val open: "}},
      // Names the annotations of a class name in expressions: the enum of a
      // field (an alias named like it, the field's own or a sibling's) and
      // the first piece of a qualified name beside a UUID.
      {"query Q { movies { Genre: genre Mood: title com: id } }",
       "movies",
       "QQuery.kt",
       {"@kotlinx.serialization.SerialName(\"Genre\") val Genre_: @kotlinx.serialization.Serializable(with = "
        "Genre.EnumValueSerializer::class)",
        "@kotlinx.serialization.SerialName(\"com\") val com_: @kotlinx.serialization.Serializable(with = "
        "com.halvorn.corvane.tessaro.serializers.UUIDSerializer::class) java.util.UUID",
        "val Mood: String"}},
      {"query Count { count }", "2fast", "_2fastConnector.kt", {"public interface _2fastConnector :"}},
      {"query Count { count }", "films.v2", "FilmsV2Connector.kt", {"public interface FilmsV2Connector :"}},
  }, {.Package = "p"});
}

// ---- the generator ----

TEST_F(KotlingenTest, OptionsCheckThePackageAndNameItsFolders) {
  // The camel-case connector name is chosen for the message below, which has to suggest the
  // configuration key in snake case, movie_app.
  sdkmodel::ConnectorInfo info = Parse("query Count { count }", "movieApp");
  // OpenedFolder yields either the folder the generator asks for or its error, so options can be
  // tested without looking at generated files. Here an output folder is set but no package.
  auto missing = sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.OutputDir = "out"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "Kotlin SDK package must be specified in the config, consider: connectors.movie_app");

  // Dots become slashes and nothing else changes. A keyword such as object is a legal folder name,
  // so it is not escaped here, although the package line in the sources does escape it.
  for (const auto& [package, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"com.example.movies", "com/example/movies"},
           {"com.example.object", "com/example/object"},
           {"movies", "movies"},
           {"_internal.v2", "_internal/v2"}}) {
    auto prepared = sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.Package = package});
    ASSERT_TRUE(prepared.ok()) << package << ": " << prepared.error().Message();
    EXPECT_EQ(*prepared, suffix);
  }
  // Pieces become folders: nothing that could leave the output folder.
  for (const char* package : {"com/example", "com..example", "..", ".com", "com.", "com.example.2d", "com.my-app",
                              "com. example", "_", "com.ex\\ample"}) {
    // The list covers separators of both kinds, empty pieces at the start, middle and end, a piece
    // starting with a digit, a hyphen, a space and a lone underscore. A piece is used both as a
    // folder and as a Kotlin identifier, so it has to be valid as each.
    auto refused = sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.Package = package});
    ASSERT_FALSE(refused.ok()) << package;
    EXPECT_THAT(refused.error().Message(), HasSubstr("is not a Kotlin package name")) << package;
  }
  // Packages the compiler or the JVM keep for the platform.
  for (const char* package : {"kotlin", "kotlin.movies", "java.movies"}) {
    // These are well-formed names, and so the refusal must give its own reason and not the one
    // about syntax.
    auto refused = sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.Package = package});
    ASSERT_FALSE(refused.ok()) << package;
    EXPECT_THAT(refused.error().Message(), HasSubstr("which the platform reserves")) << package;
  }
  // The first piece is compared as a whole: kotlinx2 is not a reserved name merely because it
  // begins like one, and java is accepted when it is not the first piece.
  auto own = sdkgentest::OpenedFolder<Generator>(info, config::SDKOptions{.Package = "kotlinx2.java"});
  EXPECT_TRUE(own.ok());
}

// The order is fixed: the connector, the operations by name with queries and mutations mixed, then
// keys, enums, the EnumValue pair if needed, and the README. A stable order keeps repeated runs
// comparable.
TEST_F(KotlingenTest, FilesAndTheirOrder) {
  Generated full = Gen(kotlingentest::kFullConnector);
  EXPECT_EQ(full.suffix, "com/example/movies");
  EXPECT_THAT(full.order, ElementsAre("MoviesConnector.kt", "AddCastMutation.kt", "AddMovieMutation.kt",
                                      "AddShelfMutation.kt", "CountQuery.kt", "DeleteAllMutation.kt",
                                      "GetMovieQuery.kt", "ListCastsQuery.kt", "ListMoviesQuery.kt",
                                      "PingMutation.kt", "ShelvesQuery.kt", "MoviesConnectorKeys.kt",
                                      "MoviesConnectorEnums.kt", "EnumValue.kt", "EnumValueSerializer.kt",
                                      "README.md"));
  // No wrapped enum: no EnumValue files, but the keys and enums files.
  Generated plain = Gen(kotlingentest::kVariablesEnumOnly);
  // The keys file is written even for a connector that reaches no key.
  EXPECT_THAT(plain.order, ElementsAre("MoviesConnector.kt", "ByMoodQuery.kt", "MoviesConnectorKeys.kt",
                                       "MoviesConnectorEnums.kt", "README.md"));
  // Without a serializer the enum has no body after its entries, so the list ends in a comma and
  // not in a semicolon.
  EXPECT_THAT(plain.files["MoviesConnectorEnums.kt"], HasSubstr("public enum class Mood {\n  HAPPY,\n  SAD,\n}\n"));
  // The word must not occur anywhere in the file, which shows that it holds its header and package
  // line but no declaration.
  EXPECT_THAT(plain.files["MoviesConnectorKeys.kt"], Not(HasSubstr("class")));
}

TEST_F(KotlingenTest, HeadersMarkersAndPackageLines) {
  // The last piece of this package is a Kotlin keyword, which makes the difference between escaped
  // and plain uses of the name visible.
  Generated out = Gen(kotlingentest::kFullConnector, {.Package = "com.example.object"});
  const std::string suppress =
      "@file:kotlin.Suppress(\n  \"KotlinRedundantDiagnosticSuppress\",\n  \"LocalVariableName\",\n"
      "  \"MayBeConstant\",\n  \"RedundantVisibilityModifier\",\n  \"RemoveEmptyClassBody\",\n"
      "  \"SpellCheckingInspection\",\n  \"LocalVariableName\",\n  \"unused\",\n)\n\npackage com.example.`object`\n";
  // The markers close each file after a blank line, the README included, and carry the connector's
  // name as configured, not the Kotlin class name.
  const std::string markers =
      "\n// CORVANE_TESSARO_GENERATED_FILE MARKER 42da5e14-69b3-401b-a9f1-e407bee89a78\n"
      "// CORVANE_TESSARO_GENERATED_FILE CONNECTOR movies\n";
  for (const auto& [path, text] : out.files) {
    const bool suppressed = path != "EnumValue.kt" && path != "EnumValueSerializer.kt" && path != "README.md";
    // Compares the two booleans, so it also fails if the header appears in one of the three files
    // meant to go without it.
    EXPECT_EQ(text.starts_with(suppress), suppressed) << path;
    if (path != "README.md") {
      EXPECT_THAT(text, HasSubstr("package com.example.`object`\n")) << path;
    }
    EXPECT_TRUE(text.ends_with(markers)) << path;
  }
  EXPECT_TRUE(out.files["README.md"].starts_with("# Package com.example.`object`\n"));
  // The descriptor names the package as configured; imports escape it.
  const std::string& serializer = out.files["EnumValueSerializer.kt"];
  // Inside a string literal the name is data and needs no backticks, while the same package in an
  // import is code and does.
  EXPECT_THAT(serializer, HasSubstr("PrimitiveSerialDescriptor(\"com.example.object.EnumValue\", PrimitiveKind.STRING)"));
  EXPECT_THAT(serializer, HasSubstr("import com.example.`object`.EnumValue.Known\n"));
  // The dollar expression belongs to the Kotlin template and has to reach the file unescaped, or
  // the message would print it literally.
  EXPECT_THAT(serializer, HasSubstr("\"duplicate value.name in values: ${value.name}\""));
  // The semicolon after the last entry is required by Kotlin because a nested object follows. The
  // base class is written with its package, since the nested object has the same simple name.
  EXPECT_THAT(out.files["MoviesConnectorEnums.kt"],
              HasSubstr("public enum class Genre {\n  DRAMA,\n  COMEDY,\n  `in`;\n\n  public object EnumValueSerializer :\n"
                        "    com.example.`object`.EnumValueSerializer<Genre>(entries)\n}\n"));
  // Mood is used only in variables, so it stays a plain enum even though the package contains the
  // EnumValue files.
  EXPECT_THAT(out.files["MoviesConnectorEnums.kt"], HasSubstr("public enum class Mood {\n  HAPPY,\n  SAD,\n}\n"));
}

TEST_F(KotlingenTest, DataClassesAndBuilders) {
  // A date class other than the default is used here, because only then does the date type carry a
  // serializer annotation that can be looked for.
  Generated out = Gen(kotlingentest::kFullConnector, {.Package = "p", .KotlinDateClass = "java.time.LocalDate"});
  const std::string& add = out.files["AddMovieMutation.kt"];
  // Optional parameters are wrapped in the constructor, plain in Builder and
  // build, and serializer annotations sit on the types.
  EXPECT_THAT(add, HasSubstr(
      "  @kotlinx.serialization.Serializable\n"
      "  public data class Variables(\n"
      "    val title: String,\n"
      "    val genre: com.halvorn.corvane.tessaro.OptionalVariable<Genre?>,\n"
      "    val released: com.halvorn.corvane.tessaro.OptionalVariable<@kotlinx.serialization.Serializable(with = "
      "com.halvorn.corvane.tessaro.serializers.JavaTimeLocalDateSerializer::class) java.time.LocalDate?>,\n"));
  // In the builder a caller assigns plain values such as a Genre or null; the OptionalVariable
  // wrapper stays out of sight. The marker annotation keeps nested builder blocks from reaching an
  // outer receiver by accident.
  EXPECT_THAT(add, HasSubstr("    @kotlin.DslMarker public annotation class BuilderDsl\n\n    @BuilderDsl\n"
                             "    public interface Builder {\n      public var title: String\n"
                             "      public var genre: Genre?\n      public var released: java.time.LocalDate?\n"));
  // The parameter is copied into a local variable of the same name, because Kotlin parameters
  // cannot be reassigned and the builder may set title again. The suppression silences the
  // shadowing warning this causes. Optional values start as Undefined.
  EXPECT_THAT(add, HasSubstr("      @Suppress(\"NAME_SHADOWING\")\n      public fun build(\n        title: String,\n"
                             "        block_: Builder.() -> Unit\n      ): Variables {\n        var title = title\n"
                             "        var genre: com.halvorn.corvane.tessaro.OptionalVariable<Genre?> = "
                             "com.halvorn.corvane.tessaro.OptionalVariable.Undefined\n"));
  // Builder properties can only be set. Reading one throws, since an optional value may not have
  // been given yet and its plain type has no way to say so.
  EXPECT_THAT(add, HasSubstr("            get() = throw UnsupportedOperationException(\"getting builder values is not "
                             "supported\")\n            set(value_) { title = value_ }\n"));
  // Assigning null gives Value(null), which is different from the Undefined of a property that was
  // never assigned. The distinction lets a caller send an explicit null.
  EXPECT_THAT(add, HasSubstr("set(value_) { genre = com.halvorn.corvane.tessaro.OptionalVariable.Value(value_) }\n"));
  // Arguments are passed by name, so the call does not depend on matching the constructor's order.
  EXPECT_THAT(add, HasSubstr("        return Variables(\n          title=title,\n          genre=genre,\n"));
  // The lone key of the mutation is read as key in Kotlin and as movie_insert in JSON.
  EXPECT_THAT(add, HasSubstr("  public data class Data(\n    @kotlinx.serialization.SerialName(\"movie_insert\") "
                             "val key: MovieKey\n  ) {\n  }\n"));
  // Keywords are escaped wherever a name is printed.
  const std::string& list = out.files["ListMoviesQuery.kt"];
  EXPECT_THAT(list, HasSubstr("    val `in`: com.halvorn.corvane.tessaro.OptionalVariable<Boolean?>\n"));
  EXPECT_THAT(list, HasSubstr("      val `object`: String?,\n"));
  // Both sides need the backticks: on the left it is an argument name, on the right the local
  // variable that holds the value.
  EXPECT_THAT(list, HasSubstr("          `in`=`in`,\n"));
  // The key refers to the serializer nested in its enum, so the keys file compiles only together
  // with the enums file and EnumValue.kt.
  EXPECT_THAT(out.files["MoviesConnectorKeys.kt"],
              HasSubstr("public data class ShelfKey(\n  val code: String,\n  val kind: "
                        "@kotlinx.serialization.Serializable(with = ShelfKind.EnumValueSerializer::class) "
                        "EnumValue<ShelfKind>\n) {\n}\n"));
}

TEST_F(KotlingenTest, OperationFunctionsByVariables) {
  // Three operations stand for the three shapes of generated functions: Count has no variables,
  // GetMovie only required ones, and AddCast needs a builder.
  Generated out = Gen(kotlingentest::kFullConnector);
  // No variables: ref passes Unit, no parameters.
  const std::string& count = out.files["CountQuery.kt"];
  // The first type argument is the connector, and the Unit at the end is the variables type that
  // stands in for a Variables class.
  EXPECT_THAT(count, HasSubstr("public interface CountQuery :\n  com.halvorn.corvane.tessaro.generated.GeneratedQuery<"
                               "MoviesConnector, CountQuery.Data, Unit> {\n"));
  // The extension without parameters delegates to the interface's own ref, which takes the
  // variables object.
  EXPECT_THAT(count, HasSubstr("public fun CountQuery.ref(): com.halvorn.corvane.tessaro.QueryRef<CountQuery.Data, "
                               "Unit> =\n  ref(Unit)\n"));
  // Execute goes through the ref function above it, so the variables are built in one place only.
  EXPECT_THAT(count, HasSubstr("public suspend fun CountQuery.execute(): com.halvorn.corvane.tessaro.QueryResult<"
                               "CountQuery.Data, Unit> =\n  ref().execute()\n"));
  // The chain first maps each subscription result to its value or null, then drops the nulls, so a
  // failed result emits nothing and does not end the flow. Only then is the data taken out.
  EXPECT_THAT(count, HasSubstr("public fun CountQuery.flow(): kotlinx.coroutines.flow.Flow<CountQuery.Data> =\n"
                               "  ref().subscribe().flow._flow_map { querySubscriptionResult ->\n"
                               "    querySubscriptionResult.result.getOrNull()\n"
                               "  }._flow_filterNotNull()._flow_map { it.data }\n"));
  // The aliases have to agree with the calls in the flow function. With an alias the extension
  // functions are also kept apart from a generated name such as map.
  EXPECT_THAT(count, HasSubstr("import kotlinx.coroutines.flow.filterNotNull as _flow_filterNotNull\n"
                               "import kotlinx.coroutines.flow.map as _flow_map\n"));
  // These values sit in the operation's interface, where the class implementing it in the
  // connector file picks them up as constructor arguments.
  EXPECT_THAT(count, HasSubstr("    public val operationName: String = \"Count\"\n\n"
                               "    public val dataDeserializer: kotlinx.serialization.DeserializationStrategy<Data> =\n"
                               "      kotlinx.serialization.serializer()\n\n"
                               "    public val variablesSerializer: kotlinx.serialization.SerializationStrategy<Unit> =\n"
                               "      kotlinx.serialization.serializer()\n"));
  // All required: one parameter each, a new Variables with named arguments.
  const std::string& get = out.files["GetMovieQuery.kt"];
  // The trailing comma after each parameter is legal Kotlin, and lets the template print every
  // line alike.
  EXPECT_THAT(get, HasSubstr("public fun GetMovieQuery.ref(\n  id: java.util.UUID,\n): com.halvorn.corvane.tessaro."
                             "QueryRef<GetMovieQuery.Data, GetMovieQuery.Variables> =\n  ref(\n"
                             "    GetMovieQuery.Variables(\n      id=id,\n    )\n  )\n"));
  // The arguments are forwarded by name to ref, just as ref forwards them to the Variables
  // constructor.
  EXPECT_THAT(get, HasSubstr("  ref(\n    id=id,\n  ).execute()\n"));
  // A builder: the required variables and a trailing block, passed to build.
  const std::string& add = out.files["AddCastMutation.kt"];
  // The block defaults to an empty one, so a caller who wants only the required variables can
  // leave it out. It comes last, which permits the trailing lambda syntax.
  EXPECT_THAT(add, HasSubstr("public fun AddCastMutation.ref(\n  movie: java.util.UUID,\n  actor: java.util.UUID,\n"
                             "  block_: AddCastMutation.Variables.Builder.() -> Unit = {},\n"
                             "): com.halvorn.corvane.tessaro.MutationRef<AddCastMutation.Data, "
                             "AddCastMutation.Variables> =\n  ref(\n    AddCastMutation.Variables.build(\n"
                             "      movie=movie,\n      actor=actor,\n      block_\n    )\n  )\n"));
  EXPECT_THAT(add, HasSubstr("public suspend fun AddCastMutation.execute(\n"));
  EXPECT_THAT(add, HasSubstr("com.halvorn.corvane.tessaro.MutationResult<AddCastMutation.Data, "
                             "AddCastMutation.Variables>"));
  // Mutations have no flow.
  EXPECT_THAT(add, Not(HasSubstr("flow")));
}

TEST_F(KotlingenTest, ConnectorFile) {
  Generated out = Gen(kotlingentest::kFullConnector);
  const std::string& conn = out.files["MoviesConnector.kt"];
  // The aliased import keeps the runtime's getInstance distinct from a function of that name in
  // the generated package.
  EXPECT_THAT(conn, HasSubstr("import com.halvorn.corvane.tessaro.getInstance as _qtxGetInstance\n"));
  EXPECT_THAT(conn, HasSubstr("public interface MoviesConnector : com.halvorn.corvane.tessaro.generated."
                              "GeneratedConnector<MoviesConnector> {\n"
                              "  override val tessaro: com.halvorn.corvane.tessaro.CorvaneTessaro\n\n"
                              "  public val addCast: AddCastMutation\n"));
  // The connector, location and service are written into the file as literals, so an application
  // does not repeat them when it asks for an instance.
  EXPECT_THAT(conn, HasSubstr("      connector = \"movies\",\n      location = \"here\",\n      serviceId = \"svc\",\n"));
  // The implementation reads each operation from its group, which makes it
  // on first use.
  EXPECT_THAT(conn, HasSubstr("  private val operations0 = Operations0()\n"));
  // The property has no storage of its own; each read goes to the group object.
  EXPECT_THAT(conn, HasSubstr("  override val getMovie: GetMovieQuery\n    get() = operations0.getMovie\n"));
  EXPECT_THAT(conn, HasSubstr("  private inner class Operations0 {\n"));
  // In this mode threads that meet on first use may each create an object, but all of them see the
  // first one published, and no lock is taken. The qualified this is needed because the code
  // stands in an inner class, where a bare this would be the group.
  EXPECT_THAT(conn, HasSubstr("    val getMovie: GetMovieQuery by lazy(LazyThreadSafetyMode.PUBLICATION) {\n"
                              "      GetMovieQueryImpl(this@MoviesConnectorImpl)\n    }\n"));
  // With a single group its list is returned as it is; a connector with more groups joins their
  // lists.
  EXPECT_THAT(conn, HasSubstr("  override fun queries(): List<com.halvorn.corvane.tessaro.generated.GeneratedQuery<"
                              "MoviesConnector, *, *>> =\n    operations0.queries()\n"));
  // Properties in the order of their names; each kind's list.
  EXPECT_THAT(conn, HasSubstr("      listOf(\n        addCast,\n        addMovie,\n        addShelf,\n"
                              "        deleteAll,\n        ping,\n      )\n"));
  // The query list leaves out the mutations, although both kinds share the one group.
  EXPECT_THAT(conn, HasSubstr("      listOf(\n        count,\n        getMovie,\n        listCasts,\n"
                              "        listMovies,\n        shelves,\n      )\n"));
  // One base class for each kind holds what the operations have in common, which keeps the class
  // for an operation down to a constructor call.
  EXPECT_THAT(conn, HasSubstr("private open class MoviesConnectorGeneratedQueryImpl<Data, Variables>(\n"));
  EXPECT_THAT(conn, HasSubstr("private open class MoviesConnectorGeneratedMutationImpl<Data, Variables>(\n"));
  // The type arguments repeat those of the interface, with Unit for the missing variables, and the
  // other three arguments come from the values shown in CountQuery.kt.
  EXPECT_THAT(conn, HasSubstr("private class CountQueryImpl(\n  connector: MoviesConnector,\n) :\n  CountQuery,\n"
                              "  MoviesConnectorGeneratedQueryImpl<CountQuery.Data, Unit>(\n    connector,\n"
                              "    CountQuery.operationName,\n    CountQuery.dataDeserializer,\n"
                              "    CountQuery.variablesSerializer,\n  )\n"));

  // Names from the configuration are string literals, escaped.
  sdkmodel::ConnectorInfo info = Parse("query Count { count }");
  // This location holds a quote, a dollar sign and a backslash, each of which would change the
  // meaning of a Kotlin string. It is set after parsing because the fixture supplies a plain one.
  info.ServiceInfo.Location = "us\"$x\\";
  auto odd = kotlingentest::Generate(info, {.Package = "p"});
  ASSERT_TRUE(odd.ok());
  EXPECT_THAT(odd->files["MoviesConnector.kt"], HasSubstr("location = \"us\\\"\\$x\\\\\",\n"));
}

TEST(KotlinTemplatesTest, JoinQuotedFunctionParameterNamesWithCommas) {
  // Only the names are filled in, as the function under test quotes and joins names and needs no
  // types.
  auto params = [](std::vector<std::string> names) {
    std::vector<FunctionParameter> out;
    for (auto& n : names) out.push_back({.Name = n});
    return out;
  };
  // An empty list gives empty text, and a single name uses neither a comma nor the conjunction.
  EXPECT_EQ(templates::JoinQuotedFunctionParameterNamesWithCommas(params({}), "and"), "");
  EXPECT_EQ(templates::JoinQuotedFunctionParameterNamesWithCommas(params({"a"}), "and"), "\"a\"");
  // Two names are joined by the conjunction alone; from three names on there is also a comma
  // before it.
  EXPECT_EQ(templates::JoinQuotedFunctionParameterNamesWithCommas(params({"a", "b"}), "and"), "\"a\" and \"b\"");
  // A keyword is shown without backticks, because the result is meant for a sentence and not for
  // code.
  EXPECT_EQ(templates::JoinQuotedFunctionParameterNamesWithCommas(params({"a", "b", "in"}), "and"),
            "\"a\", \"b\", and \"in\"");
  EXPECT_EQ(templates::JoinQuotedFunctionParameterNamesWithCommas(params({"a", "b", "c", "d"}), "or"),
            "\"a\", \"b\", \"c\", or \"d\"");
}

TEST(KotlinTemplatesTest, SampleValuesOfVariables) {
  using templates::SampleKotlinValueForType;
  // Some types have an expression that makes a value on the spot, so a sample can be pasted
  // without further declarations.
  EXPECT_EQ(SampleKotlinValueForType({.Name = "java.util.UUID"}, "id"), "java.util.UUID.randomUUID()");
  // For a type without a ready value the sample is a made-up variable name, derived from the
  // parameter and not from the type.
  EXPECT_EQ(SampleKotlinValueForType({.Name = "Status"}, "status"), "statusSample");
  // The same type made nullable no longer needs such a name, as null is a valid argument.
  EXPECT_EQ(SampleKotlinValueForType({.Name = "Status", .IsNullable = true}, "status"), "null");
  // The same name and type give the same sample; the name seeds the draws.
  EXPECT_EQ(SampleKotlinValueForType({.Name = "Int"}, "limit"), "9957");
  // The README test relies on the same draws: it expects 9957 for limit and "thud" for title.
  // Changing how the name seeds them changes both tests.
  EXPECT_EQ(SampleKotlinValueForType({.Name = "String"}, "title"), "\"thud\"");
}

// The README's sample operations: the first of a kind; with the most
// required variables (the earliest on a tie); with the most optional ones
// (then fewer required, then the earliest).
TEST(KotlinTemplateDataTest, SampleOperations) {
  using sdkmodel::OperationKind::kMutation;
  using sdkmodel::OperationKind::kQuery;
  // Builds an operation from two counts, which is all the selection looks at. The parameters may
  // share a name for that reason.
  auto op = [](std::string name, sdkmodel::OperationKind kind, int required, int optional) {
    OperationData d{.Name = name, .Kind = kind, .ConnectorVariable = name};
    // With both counts at zero the class stays unset, the same state a parsed operation without
    // variables has.
    if (required + optional > 0) {
      DataClass vars{.Name = "Variables"};
      for (int i = 0; i < required; ++i) vars.ConstructorParameters.push_back({.Name = "r", .IsRequired = true});
      // Nothing is set but the name, and a parameter not marked as required counts as optional.
      for (int i = 0; i < optional; ++i) vars.ConstructorParameters.push_back({.Name = "o"});
      d.VariablesClassOrUnit.DataClass = vars;
    }
    return d;
  };
  ConnectorRootData root;
  // The counts are arranged so that every rule has a tie to settle: a, b and c share two required
  // variables, and c and d share three optional ones.
  root.Operations = {op("a", kQuery, 2, 0), op("b", kQuery, 2, 0), op("c", kQuery, 2, 3),
                     op("d", kQuery, 1, 3), op("e", kQuery, 0, 0), op("f", kMutation, 0, 1)};
  // The plain sample takes the first query whatever its variables are.
  EXPECT_EQ(root.SampleOperation(kQuery)->Name, "a");
  EXPECT_EQ(root.SampleOperation(kMutation)->Name, "f");
  EXPECT_EQ(root.SampleOperationWithNoVariables(kQuery)->Name, "e");
  // The only mutation has an optional variable, so none qualifies, and the README leaves out the
  // subsection when there is no sample.
  EXPECT_EQ(root.SampleOperationWithNoVariables(kMutation), nullptr);
  // Operation c also has two required variables, yet its optional ones do not count in its favour,
  // and a comes first.
  EXPECT_EQ(root.SampleOperationWithRequiredVariables(kQuery)->Name, "a");
  // Having only optional variables gives f zero required ones, and zero is not accepted as the
  // highest count.
  EXPECT_EQ(root.SampleOperationWithRequiredVariables(kMutation), nullptr);
  // Both c and d have three optional variables; d wins with one required variable against two,
  // although it comes later.
  EXPECT_EQ(root.SampleOperationWithOptionalVariables(kQuery)->Name, "d");
  EXPECT_EQ(root.SampleOperationWithOptionalVariables(kMutation)->Name, "f");
  EXPECT_EQ(root.QueryCount(), 5);
  EXPECT_EQ(root.MutationCount(), 1);
}

TEST_F(KotlingenTest, Readme) {
  Generated out = Gen(kotlingentest::kFullConnector);
  const std::string& readme = out.files["README.md"];
  // Each search starts where the previous heading was found, so a heading that exists but stands
  // too early is reported as not found.
  size_t at = 0;
  // The sections in order.
  for (const char* heading :
       {"# Package com.example.movies\n", "## Tessaro SDK Setup\n", "# MoviesConnector - The Main Class\n",
        "## MoviesConnector - Retrieving Instances\n", "## MoviesConnector - Query and Mutation Properties\n",
        "## MoviesConnector - The `tessaro` Property\n", "## Tessaro Debug Logging\n", "# Executing Queries\n",
        "## Executing Queries with No Variables\n", "## Executing Queries with Required Variables\n",
        "## Executing Queries with Optional Variables\n", "# Executing Mutations\n",
        "## Executing Mutations with No Variables\n", "## Executing Mutations with Required Variables\n",
        "## Executing Mutations with Optional Variables\n", "# Epilogue\n"}) {
    const size_t found = readme.find(heading, at);
    EXPECT_NE(found, std::string::npos) << heading;
    // After a failed search the position stays where it was, so one absent heading does not make
    // all the later ones fail too.
    if (found != std::string::npos) at = found;
  }
  EXPECT_THAT(readme, HasSubstr("The connector has 5 queries and 5 mutations, 10 operations in all"));
  // The examples in the prose are the first query and the first mutation in the order of names.
  EXPECT_THAT(readme, HasSubstr("the query \"Count\" is the property [MoviesConnector.count]."));
  EXPECT_THAT(readme, HasSubstr("the mutation \"AddCast\" is the property [MoviesConnector.addCast]."));
  // Count serves twice, as the first query and as the sample without variables. The dollar
  // expression must survive as Kotlin string interpolation.
  EXPECT_THAT(readme, HasSubstr("val queryResult = connector.count.execute()\n"
                                "println(\"Count query returned: ${queryResult.data}\")\n"));
  // With one variable the noun is singular; the AddCast text below covers the plural.
  EXPECT_THAT(readme, HasSubstr("The query \"GetMovie\" has 1 required variable (\"id\"):\n"));
  // The sample argument is the same expression that the test of sample values expects for a UUID.
  EXPECT_THAT(readme, HasSubstr("val queryResult = connector.getMovie.execute(id=java.util.UUID.randomUUID())\n"));
  // ListMovies has the most optional variables; keyword names are escaped.
  EXPECT_THAT(readme, HasSubstr("The query \"ListMovies\" has 5 optional variables (\"genre\", \"mood\", \"limit\", "
                                "\"order\", and \"in\"):\n"));
  // A call with only optional variables has no parentheses and sets each one in the block.
  // Nullable variables are shown as null, while limit is a non-null Int with a default and
  // therefore gets a number.
  EXPECT_THAT(readme, HasSubstr("val queryResult = connector.listMovies.execute {\n  genre = null\n  mood = null\n"
                                "  limit = 9957\n"));
  // Only the escaped name is checked, not the value after it.
  EXPECT_THAT(readme, HasSubstr("  `in` = "));
  // AddCast has two required variables, movie and actor, and is chosen over AddMovie, which has
  // title alone.
  EXPECT_THAT(readme, HasSubstr("The mutation \"AddCast\" has 2 required variables (\"movie\" and \"actor\"):\n"));
  // AddMovie is the sample for optional variables, and its required title has to be passed in
  // parentheses before the block.
  EXPECT_THAT(readme, HasSubstr("val mutationResult = connector.addMovie.execute(title=\"thud\") {\n"));
  EXPECT_THAT(readme, HasSubstr("println(\"AddMovie mutation returned: ${mutationResult.data}\")\n"));

  // Without mutations: the section has no subsections and no sample.
  Generated queries = Gen(kotlingentest::kVariablesEnumOnly);
  const std::string& only = queries.files["README.md"];
  EXPECT_THAT(only, HasSubstr("The connector has 1 queries and 0 mutations, 1 operations in all"));
  EXPECT_THAT(only, Not(HasSubstr("For example, the mutation")));
  const size_t mutations = only.find("# Executing Mutations\n");
  // This must stop the test: with no heading found, the search below would start past the end of
  // the text, find nothing and pass without having checked anything.
  ASSERT_NE(mutations, std::string::npos);
  // No subsection may follow the heading anywhere to the end of the file; the Epilogue after it is
  // a top-level heading and does not match.
  EXPECT_EQ(only.find("## ", mutations), std::string::npos);
  // The only query here filters by an optional mood, so there is no sample for required variables
  // and the whole subsection goes.
  EXPECT_THAT(only, Not(HasSubstr("Executing Queries with Required Variables")));
}


// ---- the JVM's limits ----

class KotlingenLimitsTest : public sdkgentest::FixtureTest {
 protected:
  // Uses the schema built around the large Row table. The connector is called rows, so the files
  // begin with RowsConnector.
  KotlingenLimitsTest() : FixtureTest(kotlingentest::LoadLimitsSchema, "rows") {}

  // Hands back the result unopened, because one test needs the files and the other the error.
  base::Result<Generated> Run(const std::string& ops) {
    return kotlingentest::Generate(Parse(ops), {.Package = "com.example.limits"});
  }
};

// Each class at its limit generates (the check test compiles and loads it);
// the connector's operations come in groups, a group's operations made by
// the group.
TEST_F(KotlingenLimitsTest, EachClassAtItsLimitGenerates) {
  // The connector has 101 operations: AddRow, Kinds, Strings, Wide and the queries Q0 to Q96.
  // Ordered by name, the first hundred fill group 0, and Wide, the last, is alone in group 1.
  Generated out = Files(Run(kotlingentest::AtLimitConnector()));
  const std::string& conn = out.files["RowsConnector.kt"];
  EXPECT_THAT(conn, HasSubstr("  override val q96: Q96Query\n    get() = operations0.q96\n"));
  EXPECT_THAT(conn, HasSubstr("  override val wide: WideQuery\n    get() = operations1.wide\n"));
  // With two groups the lists are joined in group order, which keeps the overall list in the order
  // of the names.
  EXPECT_THAT(conn, HasSubstr("  override fun queries(): List<com.halvorn.corvane.tessaro.generated.GeneratedQuery<"
                              "RowsConnector, *, *>> =\n    operations0.queries() +\n    operations1.queries()\n"));
  EXPECT_THAT(conn, HasSubstr("  private inner class Operations1 {\n    val wide: WideQuery by lazy("));
  // Shows that the second group is also the last, so no empty group is made.
  EXPECT_THAT(conn, Not(HasSubstr("Operations2")));
  // The renamed entry of the enum at its limit keeps its text in the
  // serializer's map.
  EXPECT_THAT(out.files["RowsConnectorEnums.kt"], HasSubstr("mapOf(AtLimit.name_ to \"name\")"));
}

// One past each limit, the run is refused before its first file, naming
// the class, its count and the limit.
TEST_F(KotlingenLimitsTest, OnePastEachLimitIsRefused) {
  // Every string in says must occur in the message. Fragments are used so that the test pins the
  // class, the counts and the advice without fixing the whole sentence.
  struct Case {
    std::string ops;
    std::vector<std::string> says;
  };
  // For a data class the widest method is the synthetic one behind copy. It takes the receiver,
  // the properties, one int of flags for every 32 properties and a marker object: 246 strings give
  // 1 + 246 + 8 + 1 = 256. Doubles and Longs take two slots, so 123 of them and 4 strings give 1 +
  // 250 + 4 + 1 = 256. For execute with 244 required variables it is receiver, variables, block,
  // continuation, flags and marker: 1 + 244 + 1 + 1 + 8 + 1 = 256. Optional variables share the
  // one block.
  const Case cases[] = {
      {"query Strings { rows { " + kotlingentest::RowFields(246) + " } }",
       {"the Kotlin class StringsQuery.Data.RowsItem has 246 properties (0 of them a non-null Double or Long",
        "take 256 parameter slots", "the JVM's limit of 255 a method"}},
      {"query Wide { rows { " + kotlingentest::RowFields(4, 61, 62) + " } }",
       {"the Kotlin class WideQuery.Data.RowsItem has 127 properties (123 of them", "take 256 parameter slots"}},
      // A Variables class tells to declare fewer variables.
      {kotlingentest::AddRow(0, 246),
       {"the Kotlin class AddRowMutation.Variables has 246 properties", "take 256 parameter slots",
        "declare fewer variables in AddRow"}},
      // The class fits (244 properties, 254 slots); execute$default does not.
      {kotlingentest::AddRow(244, 1),
       {"the Kotlin function AddRowMutation.execute takes 256 parameter slots, past the JVM's limit of 255",
        "244 required variables", "declare fewer required variables in AddRow"}},
      {"query Kinds { rows { pastLimit } }",
       {"the Kotlin enum class PastLimit has 4095 values, past the 4094 an enum class holds"}},
  };
  for (const Case& c : cases) {
    base::Result<Generated> out = Run(c.ops);
    // The first fragment identifies the case in the output. The test must stop here because
    // error() is read next.
    ASSERT_FALSE(out.ok()) << c.says[0];
    for (const std::string& part : c.says) EXPECT_THAT(out.error().Message(), HasSubstr(part));
  }
}

// A connector holds as many operations as its implementation's constant
// pool takes, counted whatever the operations are (as many operations parse
// and generate for tens of seconds).
TEST(KotlinJvmLimitsTest, OperationsOfAConnector) {
  // The operations are empty objects, since this check depends on how many there are and not on
  // what they contain.
  ConnectorRootData root;
  // Both names appear in the message: the configured one as the user wrote it and the class name
  // with Impl added.
  root.Connector = {.Name = "rows", .KotlinClass = "RowsConnector"};
  root.Operations.resize(kMaxOperations);
  // The returned error converts to false when there is none, so exactly the maximum number is
  // still accepted.
  EXPECT_FALSE(CheckJvmLimits(root));
  // One more empty operation takes the count from 10000 to 10001.
  root.Operations.emplace_back();
  EXPECT_THAT(CheckJvmLimits(root).Message(),
              HasSubstr("the connector \"rows\" has 10001 operations, past the 10000 its Kotlin package holds: the "
                        "class implementing the connector (RowsConnectorImpl) names every operation"));
}

// An enum's entries keep clear of what its serializer's body names: the
// enum itself (Kind.name_ would read the entry Kind) and the package's first
// piece (com.example.EnumValueSerializer).
TEST(KotlinTemplateDataTest, EnumEntriesKeepClearOfWhatTheEnumsBodyNames) {
  // The model is assembled by hand, so the test needs no schema for an enum with these particular
  // values.
  sdkmodel::ConnectorInfo info;
  info.ID = "c";
  // The four values cover the enum's own name, the name property that every Kotlin enum inherits,
  // the first piece of the package used below, and one that collides with nothing.
  const sdkmodel::TypeInfo* kind = info.NewType({.Name = "Kind",
                                                 .Kind = sdkmodel::TypeKind::kEnum,
                                                 .Values = {{.Name = "Kind", .TypeName = "String"},
                                                            {.Name = "name", .TypeName = "String"},
                                                            {.Name = "com", .TypeName = "String"},
                                                            {.Name = "PLAIN", .TypeName = "String"}}});
  // The same pointer is listed here and used by the response field, so both refer to one enum.
  info.UserEnums.push_back(kind);
  sdkmodel::OperationInfo op{.Name = "Q"};
  // Selecting the enum in a response is what gives it a serializer, and with it the body whose
  // references the entries could hide.
  op.Response.push_back({.Name = "k", .TypeName = "Kind", .TypeInfo = kind});
  info.Operations.push_back(std::move(op));
  base::Result<ConnectorRootData> root = NewConnectorRootData(info, {.Package = "com.example"});
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // Guards the index in the next line.
  ASSERT_EQ(root->Enums.size(), 1u);
  // Three entries get an underscore and PLAIN keeps its name, in the declared order. The extra
  // parentheses around the vector are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(root->Enums[0].Entries, (std::vector<std::string>{"Kind_", "name_", "com_", "PLAIN"}));
}

}  // namespace
}  // namespace tessaro::kotlingen
