/*
 * Pins the text the JavaScript generator writes by comparing whole files or fragments with literal
 * strings. The fixture-based tests share one path: a connector text is parsed against the fixture
 * schema, a new generator runs over the result, and the test reads the files, their order and the
 * folders. The JsgenFunctionsTest cases call the exported helpers directly with hand-built values.
 * Spaces, punctuation and often the order in the expected strings belong to the check, so a
 * changed emitter needs the matching change here.
 */
#include "sdkgen/jsgen/jsgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "lib/graphql/schema.h"
#include "sdkgen/jsgen/jsgen_fixture.h"
#include "sdkgen/parser/parser.h"

namespace tessaro::jsgen {
namespace {

using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using jsgentest::Generated;

// Holds the schema that FixtureTest loads through LoadFixtureSchema; tests reach it as schema_ and
// parse their connectors against it. Whatever needs a parsed connector belongs in this fixture,
// while helpers that take plain values are tested without it.
class JsgenTest : public sdkgentest::FixtureTest {
 protected:
  JsgenTest() : FixtureTest(jsgentest::LoadFixtureSchema, "shop") {}

  // The package of `ops` (one file of connector "shop") with the options.
  Generated Gen(const std::string& ops, bool react = true, bool quillon = true) {
    auto info = jsgentest::ParseConnector(*schema_, "shop", ops);
    // Gen returns a value, and gtest's ASSERT macros need a function returning void, so a parse
    // error is recorded with EXPECT instead. The early return below keeps *info from being read
    // after an error, and the recorded message tells the cause of the text mismatches that follow
    // in the caller.
    EXPECT_TRUE(info.ok()) << info.error().Message();
    if (!info.ok()) return {};
    // Expected strings further down depend on these values: sdk, the last part of OutputDir, is
    // the folder name the READMEs show, and @shop/sdk stands in the manifests and in the import
    // examples.
    config::SDKOptions options{.OutputDir = "../web/src/sdk", .Package = "@shop/sdk", .React = react, .Quillon = quillon};
    return Files(jsgentest::Generate(*info, options));
  }
};

// Covers the checks made when the output folder is opened: a missing package name first, then
// names that npm refuses or that would be resolved to some other module. OpenedFolder gives either
// the folder or the error, and one options object is reused with a new Package for every case.
TEST_F(JsgenTest, OptionsNeedAPackage) {
  auto info = jsgentest::ParseConnector(*schema_, "shop", jsgentest::kFullConnector);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  config::SDKOptions options{.OutputDir = "out"};
  auto missing = sdkgentest::OpenedFolder<Generator>(*info, options);
  ASSERT_FALSE(missing.ok());
  // The whole message is compared here, including the suggested name, which for the connector shop
  // is @corvanegen/shop-connector. The table below matches parts of messages instead.
  EXPECT_EQ(missing.error().Message(),
            "Javascript SDK package must be specified in the config, consider: @corvanegen/shop-connector");
  options.Package = "@shop/sdk";
  auto prepared = sdkgentest::OpenedFolder<Generator>(*info, options);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(*prepared, "");
  // npm's names, and no name the generated code imports (node's modules
  // come first, and a package resolves its own name to itself).
  struct Case {
    // A std::string rather than a pointer because one row builds its name: 207 letters, one more
    // than the limit of 206, which makes it the shortest name that breaks the length rule.
    std::string package;
    const char* error;  // empty: accepted
  } cases[] = {
      {"shop-sdk", ""},
      {"@shop.io/sdk~2", ""},
      {"@Shop/sdk", "\"@Shop/sdk\" is not an npm package name: it has upper-case letters"},
      {"shop sdk", "is not an npm package name: it has characters other than"},
      {"@shop", "is not an npm package name: a scoped name is @scope/name"},
      {"@shop/", "is not an npm package name: a name is empty"},
      {"_shop", "is not an npm package name: a name starts with"},
      {"@shop/a/b", "is not an npm package name: it has characters other than"},
      {"node_modules", "npm keeps the name node_modules"},
      {std::string(207, 'a'), "is not an npm package name: it is longer than 206 characters"},
      {"fs", "\"fs\" is named like node's built-in module, which node loads in its place"},
      {"util", "\"util\" is named like node's built-in module"},
      {"test", ""},  // node's module is only "node:test"

      {"corvane", "is named like a package the generated code imports"},
      {"@tanstack/react-query", "is named like a package the generated code imports"},
  };
  for (const Case& c : cases) {
    options.Package = c.package;
    auto opened = sdkgentest::OpenedFolder<Generator>(*info, options);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(opened.ok()) << c.package << ": " << opened.error().Message();
    } else {
      // ASSERT ends the test at a name that is wrongly accepted, because the next line reads
      // error(), which needs a failed result. The texts are matched as substrings, so a row may
      // quote just the part that names the broken rule: @shop/a/b, for instance, is refused for
      // its characters and not for its scope.
      ASSERT_FALSE(opened.ok()) << c.package;
      EXPECT_THAT(opened.error().Message(), ::testing::HasSubstr(c.error));
    }
  }
}

// Runs the four combinations of the two flags and compares folders and files as ordered lists, so
// writing the same files in another sequence fails too.
TEST_F(JsgenTest, FilesAndFoldersFollowTheOptions) {
  // The core files in the order they are written. The two framework lists below also have six
  // names each, but there both manifests come before the JavaScript files.
  const std::vector<std::string> core = {"index.d.ts",   "esm/index.esm.js", "esm/package.json",
                                         "index.cjs.js", "package.json",     "README.md"};
  const std::vector<std::string> react = {"react/index.d.ts",   "react/package.json",     "react/esm/package.json",
                                          "react/index.cjs.js", "react/esm/index.esm.js", "react/README.md"};
  const std::vector<std::string> quillon = {"quillon/index.d.ts",   "quillon/package.json",
                                            "quillon/esm/package.json", "quillon/index.cjs.js",
                                            "quillon/esm/index.esm.js", "quillon/README.md"};
  struct Case {
    bool react, quillon;
    std::vector<std::string> dirs;
  };
  // The folder lists name the esm folders, with those of the frameworks before the core one: both
  // flags on gives react/esm, quillon/esm, esm. The parents react and quillon are not entries of
  // their own.
  for (const Case& c : std::vector<Case>{{false, false, {"esm"}},
                                         {true, false, {"react/esm", "esm"}},
                                         {false, true, {"quillon/esm", "esm"}},
                                         {true, true, {"react/esm", "quillon/esm", "esm"}}}) {
    SCOPED_TRACE(::testing::Message() << "react=" << c.react << " quillon=" << c.quillon);
    Generated out = Gen(jsgentest::kFullConnector, c.react, c.quillon);
    EXPECT_EQ(out.dirs, c.dirs);
    // Files run the other way round from the folders: core first, then React, then Quillon.
    // Appending in that sequence gives the expected order, 18 names with both flags on.
    std::vector<std::string> want = core;
    if (c.react) want.insert(want.end(), react.begin(), react.end());
    if (c.quillon) want.insert(want.end(), quillon.begin(), quillon.end());
    EXPECT_EQ(out.order, want);
    // Every esm folder marks its files as ES modules, without a line feed.
    for (const char* p : {"esm/package.json", "react/esm/package.json", "quillon/esm/package.json"}) {
      // A framework that is switched off has no esm/package.json, and at() throws for a missing
      // key, so the guard skips it. Whether the file should be there was already settled by the
      // order check above.
      if (out.files.contains(p)) {
        EXPECT_EQ(out.files.at(p), R"({"type":"module"})") << p;
      }
    }
  }
}

// Every module-level name is the package's own: where one of an operation's
// names is a reserved word, a name the modules import or declare, or one
// another operation took, its base gets "_" appended; the operation's name in
// its reference stays as written.
TEST_F(JsgenTest, OperationsGetJavaScriptNamesOfTheirOwn) {
  // When two operations of one connector clash, neither keeps its plain base; both get "_" and
  // their name as written. The reference of reviews would be reviewsRef, which is also the action
  // of the operation reviewsRef. So the bases become reviews_reviews and reviewsRef_reviewsRef,
  // and the references reviews_reviewsRef and reviewsRef_reviewsRefRef.
  const char* cjs = "index.cjs.js";
  // A row holds the operations, the connector name, the file to read and the texts expected in it;
  // the options after the table apply to every row. ExecuteQuery shows why imported names must be
  // avoided: a function expression named executeQuery would hide the import inside its own body
  // and call itself, whereas executeQuery_ still reaches the imported function.
  sdkgentest::ExpectNaming<Generator>(
      *schema_,
      {
          {"mutation Delete { ping }", "shop", cjs,
           {"const delete_Ref = (dc) => {", "return mutationRef(dcInstance, 'Delete');",
            "exports.delete_ = function delete_(dc) {"}},
          {"query ExecuteQuery { reviews { author } }", "shop", cjs,
           {"exports.executeQuery_ = function executeQuery_(dc) {", "return executeQuery(executeQuery_Ref(dc));"}},
          {"query QueryRef { reviews { author } }", "shop", cjs,
           {"const queryRef_Ref = (dc) => {", "return queryRef(dcInstance, 'QueryRef');",
            "exports.queryRef_ = function queryRef_(dc) {", "return executeQuery(queryRef_Ref(dc));"}},
          {"query ListMovies { reviews { author } } query listMovies { reviews { stars } }", "shop", cjs,
           {"exports.listMovies_ListMovies = function listMovies_ListMovies(dc) {",
            "exports.listMovies_listMovies = function listMovies_listMovies(dc) {",
            "const listMovies_listMoviesRef = (dc) => {"}},
          {"query reviews { reviews { author } } query reviewsRef { reviews { stars } }", "shop", cjs,
           {"const reviews_reviewsRef = (dc) => {",
            "exports.reviewsRef_reviewsRef = function reviewsRef_reviewsRef(dc) {",
            "const reviewsRef_reviewsRefRef = (dc) => {"}},
          {"query ConnectorConfig { reviews { author } }", "shop", cjs,
           {"exports.connectorConfig_ = function connectorConfig_(dc) {"}},
          {"query Undefined { reviews { author } }", "shop", cjs, {"exports.undefined_ = function undefined_(dc) {"}},
          // An ES module namespace that exported then would be a thenable.
          {"query then { reviews { author } }", "shop", "esm/index.esm.js",
           {"export function then_(dc) {"}},
          // The hooks and injectors keep clear of their bindings' names.
          {"query TessaroQuery { reviews { author } }", "shop", "react/index.cjs.js",
           {"exports.useTessaroQuery_ = function useTessaroQuery_(dcOrOptions, options) {"}},
          {"query TessaroQuery { reviews { author } }", "shop", "quillon/index.cjs.js",
           {"exports.injectTessaroQuery_ = function injectTessaroQuery_(options, injector) {"}},
      },
      {.Package = "p", .React = true, .Quillon = true});
}

// Builds the types by hand, without schema or parser. A FieldInfo points to its TypeInfo, so the
// types are locals that outlive the rows using them.
TEST(JsgenFunctionsTest, GetTypeNameOfKeysEnumsListsAndUndeclaredTypes) {
  auto type = [](std::string name, TypeKind kind) { return TypeInfo{.Name = std::move(name), .Kind = kind}; };
  TypeInfo key = type("Movie_Key", TypeKind::kTypeKey);
  TypeInfo mood = type("Mood", TypeKind::kEnum);
  TypeInfo movie = type("Movie", TypeKind::kPartial);
  // The rows take addresses of entries in this map. A std::map leaves its entries in place when
  // others are added, so the pointers stay valid. Every name the rows use must be inserted here
  // first, or operator[] would create a blank TypeInfo and the row would test that.
  std::map<std::string, TypeInfo> scalars;
  for (const char* s : {"Int", "Float", "String", "Boolean", "ID"}) scalars[s] = type(s, TypeKind::kNativeScalar);
  // Any and Money are of the same kind, yet the rows expect unknown for Any and no type name for
  // Money. The result therefore has to depend on the scalar's name and not on its kind alone.
  for (const char* s : {"Any", "Money"}) {
    scalars[s] = type(s, TypeKind::kCustomScalar);
  }
  struct Case {
    TypeInfo* t;
    std::string type_name;  // FieldInfo::TypeName
    bool list, nullable;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {&key, "Movie_Key", false, false, "Movie_Key;"},
           {&key, "Movie_Key", true, true, "Movie_Key[] | null;"},
           {&scalars["Int"], "Int", false, false, "number;"},
           {&scalars["Float"], "Float", true, false, "number[];"},
           {&scalars["Any"], "Any", false, true, "unknown | null;"},
           {&mood, "Mood", false, true, "Mood | null;"},
           {&scalars["String"], "String", true, true, "string[] | null;"},
           // The caller writes an inline object type for these.
           {&scalars["ID"], "ID", false, false, ""},
           {&scalars["Money"], "Money", false, true, ""},
           {&movie, "Movie", true, false, ""},
       }) {
    // Without a type_names map, key types and enums come out under their GraphQL names. The text
    // builds up as base type, then [] for a list, then | null, then the semicolon, so Movie_Key
    // with both flags gives "Movie_Key[] | null;". Where the caller writes an inline object, the
    // flags add nothing, as the nullable Money and the list of Movie show.
    FieldInfo f{.Name = "f", .TypeName = c.type_name, .TypeInfo = c.t, .IsNullable = c.nullable, .IsList = c.list};
    EXPECT_EQ(GetTypeName(f), c.want) << c.t->Name;
  }
}

// Feeds the four combinations of query and mutation to the helpers that build import lists. The
// generated files put these lists between the braces of their import lines, so separators and
// order matter.
TEST(JsgenFunctionsTest, ImportListsFollowTheOperationKinds) {
  struct Case {
    OperationsUsed used;
    // One expected list for each helper and framework: js and ts are for the core package, the
    // fields ending in _js and _ts for the Corvane bindings, and those ending in _tq hold what
    // TanstackQueryImportsTS returns.
    std::string js, ts, react_js, react_ts, react_tq, quillon_js, quillon_ts, quillon_tq;
  };
  // Query names come before mutation names, so the row with both kinds joins the two single rows.
  // Shared names appear once: ConnectorConfig and Tessaro at the front, validateReactArgs at the
  // end. ConnectorConfig and validateReactArgs are there even without operations, while the
  // Quillon lists are then empty.
  for (const Case& c : std::vector<Case>{
           {{false, false}, "", "ConnectorConfig", "validateReactArgs", "", "", "", "", ""},
           {{true, false},
            "queryRef, executeQuery",
            "ConnectorConfig, Tessaro, QueryRef, QueryPromise",
            "useTessaroQuery, validateReactArgs",
            "UseTessaroQueryResult, useTessaroQueryOptions",
            "UseQueryResult",
            "injectTessaroQuery",
            "CreateTessaroQueryResult, CreateTessaroQueryOptions",
            "CreateQueryResult"},
           {{false, true},
            "mutationRef, executeMutation",
            "ConnectorConfig, Tessaro, MutationRef, MutationPromise",
            "useTessaroMutation, validateReactArgs",
            "UseTessaroMutationResult, useTessaroMutationOptions",
            "UseMutationResult",
            "injectTessaroMutation",
            "CreateTessaroMutationResult, TessaroMutationOptionsUndefinedMutationFn",
            "CreateMutationResult"},
           {{true, true},
            "queryRef, executeQuery, mutationRef, executeMutation",
            "ConnectorConfig, Tessaro, QueryRef, QueryPromise, MutationRef, MutationPromise",
            "useTessaroQuery, useTessaroMutation, validateReactArgs",
            "UseTessaroQueryResult, useTessaroQueryOptions, UseTessaroMutationResult, useTessaroMutationOptions",
            "UseQueryResult, UseMutationResult",
            "injectTessaroQuery, injectTessaroMutation",
            "CreateTessaroQueryResult, CreateTessaroQueryOptions, CreateTessaroMutationResult, "
            "TessaroMutationOptionsUndefinedMutationFn",
            "CreateQueryResult, CreateMutationResult"},
       }) {
    SCOPED_TRACE(::testing::Message() << "query=" << c.used.Query << " mutation=" << c.used.Mutation);
    EXPECT_EQ(ImportsJS(c.used), c.js);
    EXPECT_EQ(ImportsTS(c.used), c.ts);
    EXPECT_EQ(TanstackQueryCorvaneImportsJS(c.used, "react"), c.react_js);
    EXPECT_EQ(TanstackQueryCorvaneImportsTS(c.used, "react"), c.react_ts);
    EXPECT_EQ(TanstackQueryImportsTS(c.used, "react"), c.react_tq);
    EXPECT_EQ(TanstackQueryCorvaneImportsJS(c.used, "quillon"), c.quillon_js);
    EXPECT_EQ(TanstackQueryCorvaneImportsTS(c.used, "quillon"), c.quillon_ts);
    EXPECT_EQ(TanstackQueryImportsTS(c.used, "quillon"), c.quillon_tq);
    // A framework other than react and quillon gives an empty list, not an error, even for a
    // connector that has operations.
    EXPECT_EQ(TanstackQueryCorvaneImportsJS(c.used, "vue"), "");
    EXPECT_EQ(TanstackQueryImportsTS(c.used, "vue"), "");
  }
}

// The accepted versions narrow with the frameworks: React drops the 10 range, Quillon leaves
// ^11.3.0 alone, and both together give the range they share. The same text appears as the corvane
// peer dependency in package.json and in the React README.
TEST(JsgenFunctionsTest, VersionsAndPaths) {
  EXPECT_EQ(CompatibleCorvaneVersion({}), "^10.14.0 || ^11.3.0 || ^12.0.0");
  EXPECT_EQ(CompatibleCorvaneVersion({.React = true}), "^11.3.0 || ^12.0.0");
  EXPECT_EQ(CompatibleCorvaneVersion({.Quillon = true}), "^11.3.0");
  EXPECT_EQ(CompatibleCorvaneVersion({.React = true, .Quillon = true}), "^11.3.0");
  // Trailing separators go first, then the part after the last remaining one is taken: sdk/ gives
  // sdk and a// gives a. A path that is just a separator stays as it is, since stripping it would
  // leave no name.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {"../web/src/sdk", "sdk"}, {"sdk/", "sdk"}, {"/", "/"}, {"a//", "a"}, {"js", "js"}}) {
    EXPECT_EQ(GetFilepathBase(in), want) << in;
  }
}

// Reads the declarations of the core package alone. The import line is compared as a prefix, which
// also shows that nothing is written before it; the rest is checked by fragments.
TEST_F(JsgenTest, CoreDeclarations) {
  Generated out = Gen(jsgentest::kFullConnector, false, false);
  const std::string& dts = out.files["index.d.ts"];
  EXPECT_TRUE(dts.starts_with(
      "import { ConnectorConfig, Tessaro, QueryRef, QueryPromise, MutationRef, MutationPromise } from "
      "'corvane/tessaro';\n"))
      << dts;
  // The fragments follow from the connector. GetMovie's id is required, so its vars has no
  // question mark; ListMovies can be called without variables, so there it has one; Reviews has
  // none and shows undefined. The key of Review contains the table Movie, whose own key is id, so
  // Review_Key carries movieId with the type of that id.
  for (const char* want : {
           "\nexport const connectorConfig: ConnectorConfig;\n",
           "\nexport type TimestampString = string;\nexport type UUIDString = string;\n"
           "export type Int64String = string;\nexport type DateString = string;\n",
           // A selection of a table with all its key fields selected carries
           // the key type; a nullable inline object also admits null.
           "export interface ListMoviesData {\n"
           "  movies: ({\n"
           "    id: UUIDString;\n"
           "    title: string;\n"
           "    genre?: Genre | null;\n"
           "    tags?: string[] | null;\n"
           "    studio?: ({\n"
           "      code: string;\n"
           "      rating?: Rating | null;\n"
           "    } & Studio_Key) | null;\n"
           "  } & Movie_Key)[];\n"
           "}\n",
           // Aliases name the field; a selection without its key fields has
           // no key type; ID and unknown scalars are empty inline objects.
           "  movie?: ({\n"
           "    title: string;\n"
           "    m?: ({\n"
           "      name?: string | null;\n"
           "    }) | null;\n"
           "    createdAt?: TimestampString | null;\n"
           "    released?: DateString | null;\n"
           "    views?: Int64String | null;\n"
           "    extra?: unknown | null;\n"
           "    ref?: ({\n"
           "    }) | null;\n"
           "  }) | null;\n",
           "export interface Movie_Key {\n  id: UUIDString;\n  __typename?: 'Movie_Key';\n}\n",
           "export interface Review_Key {\n  movieId: UUIDString;\n  author: string;\n  __typename?: 'Review_Key';\n}\n",
           "export interface AddMovieData {\n  movie_insert: Movie_Key;\n}\n",
           "interface ListMoviesRef {\n"
           "  /* Allow users to create refs without passing in Tessaro */\n"
           "  (vars?: ListMoviesVariables): QueryRef<ListMoviesData, ListMoviesVariables>;\n"
           "  /* Allow users to pass in custom Tessaro instances */\n"
           "  (dc: Tessaro, vars?: ListMoviesVariables): QueryRef<ListMoviesData, ListMoviesVariables>;\n"
           "  operationName: string;\n"
           "}\n"
           "export const listMoviesRef: ListMoviesRef;\n",
           "export function listMovies(vars?: ListMoviesVariables): QueryPromise<ListMoviesData, ListMoviesVariables>;\n"
           "export function listMovies(dc: Tessaro, vars?: ListMoviesVariables): QueryPromise<ListMoviesData, "
           "ListMoviesVariables>;\n",
           "  (vars: GetMovieVariables): QueryRef<GetMovieData, GetMovieVariables>;\n",
           "  (): QueryRef<ReviewsData, undefined>;\n  /* Allow users to pass in custom Tessaro instances */\n"
           "  (dc: Tessaro): QueryRef<ReviewsData, undefined>;\n",
           "export function reviews(): QueryPromise<ReviewsData, undefined>;\n"
           "export function reviews(dc: Tessaro): QueryPromise<ReviewsData, undefined>;\n",
           "export function addMovie(dc: Tessaro, vars: AddMovieVariables): MutationPromise<AddMovieData, "
           "AddMovieVariables>;\n",
       }) {
    EXPECT_THAT(dts, HasSubstr(want));
  }
  // Interfaces in byte order of their names: capitals before "_" before
  // lower case.
  EXPECT_LT(dts.find("interface MovieSet_Key"), dts.find("interface Movie_Key")) << dts;
  // M sorts before P, so a key type and an operation's data type stand in one common order rather
  // than in separate groups.
  EXPECT_LT(dts.find("interface Movie_Key"), dts.find("interface PingData")) << dts;
}

// Compares the two module formats side by side: the function bodies are the same, and the way of
// importing and exporting differs. GetMovie, ListMovies and Ping stand for required, optional and
// no variables.
TEST_F(JsgenTest, ReferenceAndActionFunctions) {
  Generated out = Gen(jsgentest::kFullConnector, false, false);
  const std::string& cjs = out.files["index.cjs.js"];
  const std::string& esm = out.files["esm/index.esm.js"];
  // validateArgs is added after the names ImportsJS returns. Every reference calls it to settle
  // whether its first argument is a Tessaro instance or already the variables.
  EXPECT_TRUE(cjs.starts_with("const { queryRef, executeQuery, mutationRef, executeMutation, validateArgs } = "
                              "require('corvane/tessaro');\n"));
  EXPECT_TRUE(esm.starts_with(
      "import { queryRef, executeQuery, mutationRef, executeMutation, validateArgs } from 'corvane/tessaro';\n"));
  // The object is the same in both formats, so the shared part is kept once. CommonJS declares a
  // const and then assigns it to exports; the ES module puts export in front of the declaration.
  const std::string config =
      "connectorConfig = {\n  connector: 'shop',\n  service: 'svc',\n  location: 'here'\n};\n";
  EXPECT_THAT(cjs, HasSubstr("\nconst " + config + "exports.connectorConfig = connectorConfig;\n"));
  EXPECT_THAT(esm, HasSubstr("\nexport const " + config));
  // JavaScript has no enums, so one becomes a plain object whose keys and values are the same
  // strings. These must equal the values in index.d.ts, since code is checked against the
  // declarations but runs with this object.
  EXPECT_THAT(cjs, HasSubstr("\nconst Genre = {\n  DRAMA: \"DRAMA\",\n  COMEDY: \"COMEDY\",\n}\n"
                             "exports.Genre = Genre;\n"));
  EXPECT_THAT(esm, HasSubstr("\nexport const Genre = {\n  DRAMA: \"DRAMA\",\n"));

  // Required variables, all optional, none.
  const std::string get_ref =
      "const getMovieRef = (dcOrVars, vars) => {\n"
      "  const { dc: dcInstance, vars: inputVars} = validateArgs(connectorConfig, dcOrVars, vars, true);\n"
      "  dcInstance._useGeneratedSdk();\n"
      "  return queryRef(dcInstance, 'GetMovie', inputVars);\n"
      "}\n"
      "getMovieRef.operationName = 'GetMovie';\n";
  // Cut off after the validateArgs call, where the difference lies: GetMovie passes a final true
  // and ListMovies does not. Its where and order are nullable and limit has the default 10, so no
  // variable has to be given, while GetMovie's id is UUID! without a default.
  const std::string list_ref =
      "const listMoviesRef = (dcOrVars, vars) => {\n"
      "  const { dc: dcInstance, vars: inputVars} = validateArgs(connectorConfig, dcOrVars, vars);\n";
  // Without variables the reference takes only dc, passes undefined in their place and leaves them
  // out of the mutationRef call. operationName keeps the name as written in the connector, Ping,
  // although the function is called pingRef.
  const std::string ping_ref =
      "const pingRef = (dc) => {\n"
      "  const { dc: dcInstance} = validateArgs(connectorConfig, dc, undefined);\n"
      "  dcInstance._useGeneratedSdk();\n"
      "  return mutationRef(dcInstance, 'Ping');\n"
      "}\n"
      "pingRef.operationName = 'Ping';\n";
  // The reference text starts with const in both formats. The line feed in front pins it to the
  // start of a line, bare in CommonJS and after export in the ES module.
  for (const std::string& ref : {get_ref, list_ref, ping_ref}) {
    EXPECT_THAT(cjs, HasSubstr("\n" + ref));
    EXPECT_THAT(esm, HasSubstr("\nexport " + ref));
  }
  // CommonJS exports the reference in a statement of its own after the const, so the action can
  // call getMovieRef by its local name.
  EXPECT_THAT(cjs, HasSubstr("\nexports.getMovieRef = getMovieRef;\n\n"
                             "exports.getMovie = function getMovie(dcOrVars, vars) {\n"
                             "  return executeQuery(getMovieRef(dcOrVars, vars));\n"
                             "};\n"));
  // A mutation goes through executeMutation where a query goes through executeQuery. The action
  // hands its arguments unchanged to the reference, so telling the instance from the variables
  // happens in one place.
  EXPECT_THAT(cjs, HasSubstr("exports.ping = function ping(dc) {\n  return executeMutation(pingRef(dc));\n};\n"));
  EXPECT_THAT(esm, HasSubstr("\nexport function getMovie(dcOrVars, vars) {\n"
                             "  return executeQuery(getMovieRef(dcOrVars, vars));\n}\n"));
}

TEST_F(JsgenTest, PackageManifests) {
  Generated both = Gen(jsgentest::kFullConnector, true, true);
  // The author's value contains a closing parenthesis followed by a quote, which would end a raw
  // string without a delimiter, hence json. The manifest is compared whole, so key order,
  // indentation and the final line feed count. With both frameworks on, the corvane peer is
  // ^11.3.0, as CompatibleCorvaneVersion returns for that pair.
  EXPECT_EQ(both.files["package.json"], R"json({
  "name": "@shop/sdk",
  "version": "1.0.0",
  "author": "Corvane <corvane-support@corvane.example> (https://corvane.example)",
  "description": "Generated SDK For shop",
  "license": "Apache-2.0",
  "engines": {
    "node": " >=18.0"
  },
  "typings": "index.d.ts",
  "module": "esm/index.esm.js",
  "main": "index.cjs.js",
  "browser": "esm/index.esm.js",
  "exports": {
    ".": {
      "types": "./index.d.ts",
      "require": "./index.cjs.js",
      "default": "./esm/index.esm.js"
    },
    "./react": {
      "types": "./react/index.d.ts",
      "require": "./react/index.cjs.js",
      "import": "./react/esm/index.esm.js",
      "default": "./react/esm/index.esm.js"
    },
    "./quillon": {
      "types": "./quillon/index.d.ts",
      "require": "./quillon/index.cjs.js",
      "import": "./quillon/esm/index.esm.js",
      "default": "./quillon/esm/index.esm.js"
    },
    "./package.json": "./package.json"
  },
  "peerDependencies": {
    "corvane": "^11.3.0",
    "@tanstack-query-corvane/react": "^2.0.0",
    "@tanstack-query-corvane/quillon": "^1.0.0"
  }
}
)json");
  // The React manifest adds -react to the package name but not to the description, lists main
  // before module, the reverse of the core manifest, and has no exports. Its one peer is the React
  // binding; corvane itself is a peer of the core package.
  EXPECT_EQ(both.files["react/package.json"], R"json({
  "name": "@shop/sdk-react",
  "version": "1.0.0",
  "author": "Corvane <corvane-support@corvane.example> (https://corvane.example)",
  "description": "Generated SDK For shop",
  "license": "Apache-2.0",
  "engines": {
    "node": " >=18.0"
  },
  "typings": "index.d.ts",
  "main": "index.cjs.js",
  "module": "esm/index.esm.js",
  "browser": "esm/index.esm.js",
  "peerDependencies": {
    "@tanstack-query-corvane/react": "^2.0.0"
  }
}
)json");
  // Unlike the React manifest, this one carries the suffix in the description as well and has an
  // exports map. That map has no separate import entry, so ES-module users get the build under
  // default.
  EXPECT_EQ(both.files["quillon/package.json"], R"json({
  "name": "@shop/sdk-quillon",
  "version": "1.0.0",
  "author": "Corvane <corvane-support@corvane.example> (https://corvane.example)",
  "description": "Generated SDK For shop-quillon",
  "license": "Apache-2.0",
  "engines": {
    "node": " >=18.0"
  },
  "typings": "index.d.ts",
  "main": "index.cjs.js",
  "module": "esm/index.esm.js",
  "browser": "esm/index.esm.js",
  "exports": {
    ".": {
      "types": "./index.d.ts",
      "require": "./index.cjs.js",
      "default": "./esm/index.esm.js"
    },
    "./package.json": "./package.json"
  },
  "peerDependencies": {
    "@tanstack-query-corvane/quillon": "^1.0.0"
  }
}
)json");
  // The exports and peers of the other combinations.
  struct Case {
    bool react, quillon;
    std::vector<std::string> exports, peers;
  };
  // Both flags on is covered by the comparison of the whole manifest above, which leaves these
  // three combinations.
  for (const Case& c : std::vector<Case>{
           {false, false, {".", "./package.json"}, {"corvane"}},
           {true, false, {".", "./react", "./package.json"}, {"corvane", "@tanstack-query-corvane/react"}},
           {false, true, {".", "./quillon", "./package.json"}, {"corvane", "@tanstack-query-corvane/quillon"}},
       }) {
    // ordered_json keeps the keys as they stand in the text, where nlohmann's default json type
    // would sort them. The lists collected below therefore check the sequence too: the core entry
    // first, the framework next and ./package.json last.
    auto j = nlohmann::ordered_json::parse(Gen(jsgentest::kFullConnector, c.react, c.quillon).files["package.json"]);
    std::vector<std::string> exports, peers;
    for (const auto& [k, v] : j["exports"].items()) exports.push_back(k);
    for (const auto& [k, v] : j["peerDependencies"].items()) peers.push_back(k);
    EXPECT_EQ(exports, c.exports);
    EXPECT_EQ(peers, c.peers);
  }
}

// Covers the declarations first and then the hooks in both module formats. Query hooks take their
// variables when called and mutation hooks do not, which explains most differences between the
// expected texts.
TEST_F(JsgenTest, ReactHooks) {
  Generated out = Gen(jsgentest::kFullConnector, true, false);
  const std::string& dts = out.files["react/index.d.ts"];
  // The type names follow the order of the operations in the connector. Reviews, Ping and Quiet
  // have no variables and add just their Data name; in the signatures undefined or void takes the
  // place of a Variables type.
  EXPECT_TRUE(dts.starts_with(
      "import { ListMoviesData, ListMoviesVariables, GetMovieData, GetMovieVariables, ReviewsData, AddMovieData, "
      "AddMovieVariables, PingData, RenameData, RenameVariables, QuietData } from '../';\n"
      "import { UseTessaroQueryResult, useTessaroQueryOptions, UseTessaroMutationResult, useTessaroMutationOptions } "
      "from '@tanstack-query-corvane/react/tessaro';\n"
      "import { UseQueryResult, UseMutationResult } from '@tanstack/react-query';\n"
      "import { Tessaro } from 'corvane/tessaro';\n"
      "import { CorvaneError } from 'corvane/app';\n"))
      << dts;
  // Mutation variables show up as a type argument of the options, because they are given when the
  // mutation is started. The argument is AddMovieVariables where title is required, void for Ping
  // without variables, and "RenameVariables | void" for Rename, whose id is nullable and whose
  // title has a default, so it may be started with nothing.
  for (const char* want : {
           "export function useListMovies(vars?: ListMoviesVariables, options?: useTessaroQueryOptions<ListMoviesData>): "
           "UseTessaroQueryResult<ListMoviesData, ListMoviesVariables>;\n"
           "export function useListMovies(dc: Tessaro, vars?: ListMoviesVariables, options?: "
           "useTessaroQueryOptions<ListMoviesData>): UseTessaroQueryResult<ListMoviesData, ListMoviesVariables>;\n",
           "export function useGetMovie(vars: GetMovieVariables, ",
           "export function useReviews(options?: useTessaroQueryOptions<ReviewsData>): "
           "UseTessaroQueryResult<ReviewsData, undefined>;\n"
           "export function useReviews(dc: Tessaro, options?: useTessaroQueryOptions<ReviewsData>): "
           "UseTessaroQueryResult<ReviewsData, undefined>;\n",
           "export function useAddMovie(options?: useTessaroMutationOptions<AddMovieData, CorvaneError, "
           "AddMovieVariables>): UseTessaroMutationResult<AddMovieData, AddMovieVariables>;\n",
           "export function usePing(dc: Tessaro, options?: useTessaroMutationOptions<PingData, CorvaneError, void>): "
           "UseTessaroMutationResult<PingData, undefined>;\n",
           "export function useRename(options?: useTessaroMutationOptions<RenameData, CorvaneError, RenameVariables | "
           "void>): UseTessaroMutationResult<RenameData, RenameVariables>;\n",
       }) {
    EXPECT_THAT(dts, HasSubstr(want));
  }

  const std::string& cjs = out.files["react/index.cjs.js"];
  const std::string& esm = out.files["react/esm/index.esm.js"];
  // connectorConfig is imported beside the references because the hooks pass it on when they check
  // their arguments, before they have a Tessaro instance.
  EXPECT_TRUE(cjs.starts_with(
      "const { listMoviesRef, getMovieRef, reviewsRef, addMovieRef, pingRef, renameRef, quietRef, connectorConfig } = "
      "require('../index.cjs.js');\n"
      "const { validateArgs, CallerSdkTypeEnum } = require('corvane/tessaro');\n"
      "const { useTessaroQuery, useTessaroMutation, validateReactArgs } = "
      "require('@tanstack-query-corvane/react/tessaro');\n"))
      << cjs;
  // This file lies in react/esm, one folder deeper than its CommonJS counterpart, so the path
  // climbs two levels and then enters the core package's own esm folder.
  EXPECT_TRUE(esm.starts_with(
      "import { listMoviesRef, getMovieRef, reviewsRef, addMovieRef, pingRef, renameRef, quietRef, connectorConfig } from "
      "'../../esm/index.esm.js';\n"
      "import { validateArgs, CallerSdkTypeEnum } from 'corvane/tessaro';\n"))
      << esm;
  // The two flags that end the validateReactArgs call describe the variables. GetMovie needs them
  // and has true, true; ListMovies may omit them and has true, false; Reviews has none and passes
  // neither flag.
  const std::string get_movie =
      "function useGetMovie(dcOrVars, varsOrOptions, options) {\n"
      "  const { dc: dcInstance, vars: inputVars, options: inputOpts } = validateReactArgs(connectorConfig, dcOrVars, "
      "varsOrOptions, options, true, true);\n"
      "  const ref = getMovieRef(dcInstance, inputVars);\n"
      "  return useTessaroQuery(ref, inputOpts, CallerSdkTypeEnum.GeneratedReact);\n"
      "}";
  // Without variables the first argument is either the instance or the options, so the hook has
  // two parameters instead of three and no inputVars.
  const std::string reviews =
      "function useReviews(dcOrOptions, options) {\n"
      "  const { dc: dcInstance, options: inputOpts } = validateReactArgs(connectorConfig, dcOrOptions, options);\n"
      "  const ref = reviewsRef(dcInstance);\n";
  // The mutation hook calls validateArgs, which knows nothing of options: they travel in the place
  // of the variables and come back as vars, hence "vars: inputOpts". The real variables arrive
  // later through refFactory, which joins them with the instance settled when the hook ran.
  const std::string add_movie =
      "function useAddMovie(dcOrOptions, options) {\n"
      "  const { dc: dcInstance, vars: inputOpts } = validateArgs(connectorConfig, dcOrOptions, options);\n"
      "  function refFactory(vars) {\n"
      "    return addMovieRef(dcInstance, vars);\n"
      "  }\n"
      "  return useTessaroMutation(refFactory, inputOpts, CallerSdkTypeEnum.GeneratedReact);\n"
      "}";
  const std::string ping = "  function refFactory() {\n    return pingRef(dcInstance);\n  }\n";
  // CommonJS assigns the function to exports as a named function expression and the ES module puts
  // export before the same text, so one expected string serves both files.
  EXPECT_THAT(cjs, HasSubstr("exports.useGetMovie = " + get_movie));
  EXPECT_THAT(esm, HasSubstr("export " + get_movie));
  EXPECT_THAT(cjs, HasSubstr("exports.useReviews = " + reviews));
  EXPECT_THAT(cjs, HasSubstr("exports.useAddMovie = " + add_movie));
  EXPECT_THAT(esm, HasSubstr("export " + add_movie));
  EXPECT_THAT(cjs, HasSubstr(ping));
  EXPECT_THAT(cjs, HasSubstr("validateReactArgs(connectorConfig, dcOrVars, varsOrOptions, options, true, false);\n"
                             "  const ref = listMoviesRef(dcInstance, inputVars);\n"));
}

// Injectors differ from the hooks in where the instance comes from: they take it from Quillon's
// injector and not from an argument, so no signature here has a dc parameter.
TEST_F(JsgenTest, QuillonInjectors) {
  Generated out = Gen(jsgentest::kFullConnector, false, true);
  const std::string& dts = out.files["quillon/index.d.ts"];
  // The core type names are the list ImportsTS returns, but they are taken from the Quillon
  // wrapper of corvane and not from corvane/tessaro. CorvaneError still comes from corvane/app.
  EXPECT_TRUE(dts.starts_with(
      "import { ListMoviesData, ListMoviesVariables, GetMovieData, GetMovieVariables, ReviewsData, AddMovieData, "
      "AddMovieVariables, PingData, RenameData, RenameVariables, QuietData } from '../';\n"
      "import { ConnectorConfig, Tessaro, QueryRef, QueryPromise, MutationRef, MutationPromise } from "
      "'@quillon/corvane/tessaro';\n"
      "import { CreateQueryResult, CreateMutationResult } from '@tanstack/quillon-query-experimental';\n"
      "import { CreateTessaroQueryResult, CreateTessaroQueryOptions, CreateTessaroMutationResult, "
      "TessaroMutationOptionsUndefinedMutationFn } from '@tanstack-query-corvane/quillon/tessaro';\n"
      "import { CorvaneError } from 'corvane/app';\n"
      "import { Injector } from '@quillon/core';\n"))
      << dts;
  // Query arguments may be a value or a function returning one, which the Args type spells out.
  // args is mandatory for GetMovie and optional for ListMovies, and Reviews has neither the
  // parameter nor the type. The Options type of a query is exported; the Args type and the Options
  // of AddMovie and Ping are not.
  for (const char* want : {
           "\ntype GetMovieArgs = GetMovieVariables | (() => GetMovieVariables);\n"
           "export type GetMovieOptions = () => Omit<CreateTessaroQueryOptions<GetMovieData, GetMovieVariables>, "
           "'queryFn'>;\n"
           "export function injectGetMovie(args: GetMovieArgs, options?: GetMovieOptions, injector?: Injector): "
           "CreateTessaroQueryResult<GetMovieData, GetMovieVariables>;\n",
           "export function injectListMovies(args?: ListMoviesArgs, ",
           "\nexport type ReviewsOptions = () => Omit<CreateTessaroQueryOptions<ReviewsData, undefined>, 'queryFn'>;\n"
           "export function injectReviews(options?: ReviewsOptions, injector?: Injector): "
           "CreateTessaroQueryResult<ReviewsData, undefined>;\n",
           "\ntype AddMovieOptions = TessaroMutationOptionsUndefinedMutationFn<AddMovieData, CorvaneError, "
           "AddMovieVariables>;\n"
           "export function injectAddMovie(options?: AddMovieOptions, injector?: Injector): "
           "CreateTessaroMutationResult<AddMovieData, AddMovieVariables, AddMovieVariables>;\n",
           // Without variables the third type argument is void, never empty.
           "\ntype PingOptions = TessaroMutationOptionsUndefinedMutationFn<PingData, CorvaneError, undefined>;\n"
           "export function injectPing(options?: PingOptions, injector?: Injector): "
           "CreateTessaroMutationResult<PingData, undefined, void>;\n",
           "type RenameOptions = TessaroMutationOptionsUndefinedMutationFn<RenameData, CorvaneError, RenameVariables | "
           "void>;\n",
           "CreateTessaroMutationResult<RenameData, RenameVariables, RenameVariables | void>;\n",
       }) {
    EXPECT_THAT(dts, HasSubstr(want));
  }
  // An empty last type argument would leave a comma, a blank and the closing bracket, which is not
  // valid TypeScript. The whole file is searched, so the check covers every operation in it.
  EXPECT_THAT(dts, Not(HasSubstr(", >")));

  const std::string& cjs = out.files["quillon/index.cjs.js"];
  const std::string& esm = out.files["quillon/esm/index.esm.js"];
  // No connectorConfig here, unlike in the React files: the instance is looked up in the injector,
  // so the injectors have no use for the configuration.
  const std::string imports = "{ listMoviesRef, getMovieRef, reviewsRef, addMovieRef, pingRef, renameRef, quietRef }";
  // CommonJS may ask for the folder '../' and let the package's manifest pick the file. The ES
  // module below names the file in full, since node does not resolve folders in ES-module imports.
  EXPECT_TRUE(cjs.starts_with("const " + imports + " = require('../');\n"
                              "const { Tessaro, CallerSdkTypeEnum } = require('@quillon/corvane/tessaro');\n"
                              "const { injectTessaroQuery, injectTessaroMutation } = "
                              "require('@tanstack-query-corvane/quillon/tessaro');\n"
                              "const { inject, EnvironmentInjector } = require('@quillon/core');\n"))
      << cjs;
  EXPECT_TRUE(esm.starts_with("import " + imports + " from '../../esm/index.esm.js';\n"
                              "import { Tessaro, CallerSdkTypeEnum } from '@quillon/corvane/tessaro';\n"))
      << esm;
  // varsFactoryFn makes a function of args in either case and is called inside queryFn, so a
  // factory is asked again when the query runs. The spread of addOpn comes after queryFn and would
  // win over it; the declared options type excludes that by omitting queryFn. Without options
  // addOpn is undefined, and spreading undefined adds nothing.
  const std::string get_movie =
      "function injectGetMovie(args, options, injector) {\n"
      "  const finalInjector = injector || inject(EnvironmentInjector);\n"
      "  const dc = finalInjector.get(Tessaro);\n"
      "  const varsFactoryFn = (typeof args === 'function') ? args : () => args;\n"
      "  return injectTessaroQuery(() => {\n"
      "    const addOpn = options && options();\n"
      "    return {\n"
      "      queryFn: () => getMovieRef(dc, varsFactoryFn()),\n"
      "      ...addOpn\n"
      "    };\n"
      "  }, finalInjector, CallerSdkTypeEnum.GeneratedQuillon);\n"
      "}";
  EXPECT_THAT(cjs, HasSubstr("exports.injectGetMovie = " + get_movie));
  EXPECT_THAT(esm, HasSubstr("export " + get_movie));
  EXPECT_THAT(cjs, HasSubstr("exports.injectReviews = function injectReviews(options, injector) {\n"
                             "  const finalInjector = injector || inject(EnvironmentInjector);\n"
                             "  const dc = finalInjector.get(Tessaro);\n"
                             "  return injectTessaroQuery(() => {\n"));
  // With no variables there is no varsFactoryFn either, and the reference is built from the
  // instance alone.
  EXPECT_THAT(cjs, HasSubstr("      queryFn: () => reviewsRef(dc),\n"));
  // A mutation injector passes on the reference function itself, uncalled, because the variables
  // are not known yet. It also forwards injector as given, without looking up a default. The
  // parameter named args here is the one the declarations call options.
  EXPECT_THAT(esm, HasSubstr("export function injectAddMovie(args, injector) {\n"
                             "  return injectTessaroMutation(addMovieRef, args, injector, "
                             "CallerSdkTypeEnum.GeneratedQuillon);\n}"));
}

// With one kind of operation missing, its names must vanish from the import lists and the README
// has to say that nothing was generated for it.
TEST_F(JsgenTest, ConnectorWithOneKindOfOperation) {
  // Gen leaves React and Quillon on by default, so one run gives the files of both frameworks.
  Generated mutations = Gen(jsgentest::kMutationsOnly);
  EXPECT_THAT(mutations.files["react/index.cjs.js"],
              HasSubstr("const { useTessaroMutation, validateReactArgs } = "
                        "require('@tanstack-query-corvane/react/tessaro');\n"));
  EXPECT_THAT(mutations.files["quillon/index.cjs.js"],
              HasSubstr("const { injectTessaroMutation } = require('@tanstack-query-corvane/quillon/tessaro');\n"));
  EXPECT_THAT(mutations.files["README.md"], HasSubstr("No Queries were generated for the `shop` connector."));

  Generated queries = Gen("query Reviews { reviews { author } }");
  // validateArgs is gone from the corvane import, as it is the mutation hooks that call it.
  // CallerSdkTypeEnum stays because query hooks pass it as well.
  EXPECT_THAT(queries.files["react/index.cjs.js"],
              HasSubstr("const { reviewsRef, connectorConfig } = require('../index.cjs.js');\n"
                        "const { CallerSdkTypeEnum } = require('corvane/tessaro');\n"
                        "const { useTessaroQuery, validateReactArgs } = "
                        "require('@tanstack-query-corvane/react/tessaro');\n"));
  EXPECT_THAT(queries.files["react/README.md"], HasSubstr("No Mutations were generated for the `shop` connector."));
}

// A connector without operations is still a valid package: generation succeeds, and the
// configuration and the key types remain usable.
TEST_F(JsgenTest, ConnectorWithoutOperations) {
  Generated out = Gen(jsgentest::kNoOperations);
  EXPECT_THAT(out.files["index.d.ts"], HasSubstr("import { ConnectorConfig } from 'corvane/tessaro';\n\n"
                                                 "export const connectorConfig: ConnectorConfig;\n"));
  // Key types come from the schema rather than from the operations, so Movie_Key is declared
  // although nothing selects a movie.
  EXPECT_THAT(out.files["index.d.ts"], HasSubstr("export interface Movie_Key {\n"));
  // The whole file is compared. It has no require line, because there is no reference or action to
  // need one, and no enum objects, because no operation reaches an enum of the schema.
  EXPECT_EQ(out.files["index.cjs.js"],
            "const connectorConfig = {\n  connector: 'shop',\n  service: 'svc',\n  location: 'here'\n};\n"
            "exports.connectorConfig = connectorConfig;\n");
  EXPECT_EQ(out.files["esm/index.esm.js"],
            "export const connectorConfig = {\n  connector: 'shop',\n  service: 'svc',\n  location: 'here'\n};\n");
  // The import lines are written even when their lists are empty. The blanks inside the braces
  // belong to the line and not to the list, which is why two of them stand side by side.
  EXPECT_EQ(out.files["react/index.d.ts"],
            "import {  } from '../';\n"
            "import {  } from '@tanstack-query-corvane/react/tessaro';\n"
            "import {  } from '@tanstack/react-query';\n"
            "import { Tessaro } from 'corvane/tessaro';\n"
            "import { CorvaneError } from 'corvane/app';\n");
  for (const char* f : {"react/index.cjs.js", "react/esm/index.esm.js", "quillon/index.d.ts", "quillon/index.cjs.js",
                        "quillon/esm/index.esm.js"}) {
    EXPECT_EQ(out.files[f], "") << f;
  }
}

TEST_F(JsgenTest, EnumsReachedAnywhereAreDeclared) {
  // Genre through a selected field, Rating only through a nested
  // selection, Mood only through an input object inside a variable's type;
  // OrderDirection is a used built-in enum, Search_QueryFormat an unused one.
  Generated out = Gen(jsgentest::kFullConnector, false, false);
  const std::string& dts = out.files["index.d.ts"];
  // Collects the position of each declaration, with the names listed in the order expected, so
  // correct output gives ascending numbers.
  std::vector<size_t> at;
  for (const char* e : {"export enum OrderDirection {", "export enum Genre {", "export enum Mood {",
                        "export enum Rating {"}) {
    // The search text includes "export enum" and the brace, so it finds the declaration and not a
    // field that merely uses the type.
    at.push_back(dts.find(e));
    EXPECT_NE(at.back(), std::string::npos) << e;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "built-in enums first, then the user's by name";
  EXPECT_THAT(dts, HasSubstr("export enum Mood {\n  HAPPY = \"HAPPY\",\n  SAD = \"SAD\",\n}\n"));
  // The fixture schema is loaded with SearchQueryFormat switched on, so this enum is there to be
  // picked up; it stays out because no operation uses it.
  EXPECT_THAT(dts, Not(HasSubstr("Search_QueryFormat")));
  // Each declared enum also needs its object in the JavaScript. Otherwise code using Mood.HAPPY
  // would pass the type check and then fail at run time.
  for (const char* e : {"Genre", "Mood", "Rating", "OrderDirection"}) {
    EXPECT_THAT(out.files["index.cjs.js"], HasSubstr(std::string("exports.") + e + " = " + e + ";")) << e;
  }
  // The input type that contains itself is expanded once, then `unknown`.
  EXPECT_THAT(dts, HasSubstr("export interface ListMoviesVariables {\n"
                             "  where?: ({\n"
                             "    title?: string | null;\n"
                             "    mood?: ({\n"
                             "      mood?: Mood | null;\n"
                             "      and?: unknown[] | null;\n"
                             "    }) | null;\n"
                             "  }) | null;\n"
                             "  limit?: number;\n"
                             "  order?: OrderDirection | null;\n"
                             "}\n"));
}

// Samples each of the three READMEs: the title, the links to the others and some of the usage
// examples, whose form depends on the variables and results of the operations.
TEST_F(JsgenTest, ReadmesPointAtEachOther) {
  Generated out = Gen(jsgentest::kFullConnector, true, true);
  const std::string& core = out.files["README.md"];
  EXPECT_TRUE(core.starts_with("# Generated TypeScript README\n"));
  // The text of the link starts with sdk, the last part of OutputDir, while its target is relative
  // to the README that contains it. That is why the React README below links back with
  // ../README.md.
  EXPECT_THAT(core, HasSubstr("[`sdk/react/README.md`](./react/README.md)"));
  EXPECT_THAT(core, HasSubstr("[`sdk/quillon/README.md`](./quillon/README.md)"));
  // The anchor is the heading in lower case, as Markdown renderers such as GitHub's build it,
  // while the visible name keeps its spelling.
  EXPECT_THAT(core, HasSubstr("  - [*ListMovies*](#listmovies)\n"));
  EXPECT_THAT(core, HasSubstr("connectTessaroEmulator(tessaro, 'localhost', 9399);"));
  EXPECT_THAT(core, HasSubstr("import { connectorConfig } from '@shop/sdk';"));
  EXPECT_THAT(core, HasSubstr("The `ListMovies` query has an optional argument of type `ListMoviesVariables`"));
  // The example prints movies, the root field that ListMovies selects.
  EXPECT_THAT(core, HasSubstr("console.log(data.movies);"));
  // Quiet's only field is redacted, so there is no result field to print and the example reports
  // completion instead.
  EXPECT_THAT(core, HasSubstr("console.log('Finished executing Quiet!');"));

  const std::string& react = out.files["react/README.md"];
  EXPECT_TRUE(react.starts_with("# Generated React README\n"));
  EXPECT_THAT(react, HasSubstr("[`sdk/README.md`](../README.md)"));
  EXPECT_THAT(react, HasSubstr("[`sdk/quillon/README.md`](../quillon/README.md)"));
  EXPECT_THAT(react, HasSubstr("npm i --save @tanstack/react-query @tanstack-query-corvane/react\n"));
  // The version note carries the same range as the corvane peer dependency; it is ^11.3.0 here
  // because Quillon is on as well.
  EXPECT_THAT(react, HasSubstr("npm i --save corvane@latest # Note: React has a peer dependency on ^11.3.0\n"));
  EXPECT_THAT(react, HasSubstr("export default function ListMoviesComponent() {"));
  // ListMovies can run without variables, but options come after them, so the example has to pass
  // undefined to hold the place.
  EXPECT_THAT(react, HasSubstr("const query = useListMovies(undefined, options);"));
  EXPECT_THAT(react, HasSubstr("console.log(mutation.data.movie_insert);"));

  const std::string& quillon = out.files["quillon/README.md"];
  EXPECT_TRUE(quillon.starts_with("# Generated Quillon README\n"));
  EXPECT_THAT(quillon, HasSubstr("[`sdk/react/README.md`](../react/README.md)"));
  EXPECT_THAT(quillon, HasSubstr("connectTessaroEmulator(tessaro, 'localhost', 9399);"));
  // GetMovie's variables are required, so the example has to pass them to the injector.
  EXPECT_THAT(quillon, HasSubstr("query = injectGetMovie(this.getMovieVars);"));
  // For a mutation the variables go to mutateAsync and not to the injector, in line with
  // injectAddMovie, which accepts only options and an injector.
  EXPECT_THAT(quillon, HasSubstr("this.mutation.mutateAsync(addMovieVars);"));
  EXPECT_THAT(quillon, Not(HasSubstr("Configuring TanStack Query")));
}

}  // namespace
}  // namespace tessaro::jsgen
